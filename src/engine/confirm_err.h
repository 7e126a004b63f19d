// The engine's error reporter as other engine components see it. Every engine
// thread reports a problem through one ConfirmErrFn (Ollivex::ConfirmErr): it
// composes the error line, appends it to the run's error text, decides whether
// the run goes on, and sets the abort flag when it must stop.
#pragma once

#include <cstdint>
#include <functional>

namespace engine {

// Severity flags (third argument).
constexpr uint32_t CE_FATAL = 0x1;       // the run stops whatever the answer
constexpr uint32_t CE_NOSYSMSG = 0x2;    // no errno text: the code is neither looked up nor shown
constexpr uint32_t CE_MODIFIED = 0x4;    // add "(file is modified)" after the operation text
constexpr uint32_t CE_STORED_ERR = 0x8;  // take the code from the thread's stored error slot

// Results.
constexpr int CE_STOP = 0;      // stop the current operation and unwind; never retry
constexpr int CE_CONTINUE = 2;  // go on

// ConfirmErr(operation text, path or null, severity flags) -> CE_STOP or
// CE_CONTINUE. Unless CE_NOSYSMSG or CE_STORED_ERR is given the error code is
// the calling thread's errno at the moment of the call, so call it right after
// the failing os:: function. Any engine thread; may block while the
// controller answers.
using ConfirmErrFn = std::function<int(const char* text, const char* path, uint32_t flags)>;

// The calling thread's stored error slot (CE_STORED_ERR). I/O routines that
// finish a failed operation later than the failing call (async completions)
// store the code here. Thread-local; 0 = none.
void SetThreadErr(int err);
int ThreadErr();

}  // namespace engine
