// The process's scheduling class (idle, normal, high): the nice value of
// every thread of the process. Idle is nice 19; going back up from it needs
// the right to raise priority (root, or RLIMIT_NICE), and a refusal leaves
// the process slower but correct.
#pragma once

namespace os {

enum class PriorityClass { kIdle, kNormal, kHigh };

// Applies `cls` to every thread of the process. False with errno kept when
// the system refused it for any thread.
bool SetProcessPriorityClass(PriorityClass cls);

}  // namespace os
