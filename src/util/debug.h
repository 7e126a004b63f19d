// Debug output. Off unless the environment variable OLX_DEBUG is set:
// OLX_DEBUG=1 writes to standard error, any other value names a file that the
// lines are appended to. Every line starts with the time since the process
// started ("%04d.%02d", seconds and hundredths) and the thread id, and is at
// most 4095 bytes long. Any thread may call.
#pragma once

#include <cstdarg>

namespace util {

bool DebugEnabled();
void DebugPrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void DebugVPrint(const char* fmt, va_list ap);

}  // namespace util

#define DBG(...)                                                 \
  do {                                                           \
    if (::util::DebugEnabled()) ::util::DebugPrint(__VA_ARGS__); \
  } while (0)
