// Console interrupts: SIGINT, SIGTERM and SIGHUP.
//
// The first interrupt calls the handler given to InstallInterruptHandler on a
// thread of its own (never inside the signal handler), so the handler may
// take locks and post to the controller. Any later interrupt ends the process
// at once, as the signal's default action would.
#pragma once

#include <functional>

namespace os {

// Installs the handler for the life of the process; a second call replaces
// the function (the first-interrupt state is kept). Returns false with errno
// set when the signals cannot be caught.
bool InstallInterruptHandler(std::function<void(int signo)> handler);

// Number of interrupts received so far.
int InterruptCount();

}  // namespace os
