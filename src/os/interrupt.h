// Console interrupts: SIGINT, SIGTERM and SIGHUP.
//
// The first interrupt calls the handler given to InstallInterruptHandler on a
// thread of its own (never inside a signal handler), so the handler may
// take locks and post to the controller. Any later interrupt ends the process
// at once, as the signal's default action would. The signals are taken by a
// thread of their own and blocked in every other thread, so that they are
// seen at once whatever the other threads wait for; a signal that was
// ignored when the program started (nohup) stays ignored.
#pragma once

#include <functional>

namespace os {

// Installs the handler for the life of the process; a second call replaces
// the function (the first-interrupt state is kept). Call it before any other
// thread starts: threads inherit the blocked signals. Returns false with
// errno set when the signals cannot be caught.
bool InstallInterruptHandler(std::function<void(int signo)> handler);

// Number of interrupts received so far.
int InterruptCount();

// Ends the process at once with `status`: no destructor, no buffered output,
// nothing written any more. Any thread.
[[noreturn]] void ExitAtOnce(int status);

}  // namespace os
