// Time and thread identity.
#pragma once

#include <cstdint>

namespace os {

// Milliseconds of CLOCK_MONOTONIC. Any thread.
uint64_t TickMs();
// Microseconds of CLOCK_MONOTONIC. Any thread.
uint64_t TickUs();
// Kernel thread id of the calling thread.
int ThreadId();
// Sleeps the calling thread.
void SleepMs(uint32_t ms);

}  // namespace os
