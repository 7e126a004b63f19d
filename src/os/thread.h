// Threads with chosen stack sizes, CPU binding and background priority.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace os {

// A started thread. The owner joins it; destroying a Thread that has not been
// joined joins it (waiting as long as it takes). Join and the destructor are
// called by one owning thread at a time.
class Thread {
 public:
  virtual ~Thread() = default;
  // Waits up to `timeout_ms` for the thread to end. True when it has ended
  // (and is joined); false on time-out.
  virtual bool Join(uint32_t timeout_ms) = 0;
};

// Starts `fn` on a new thread with `stack_size` bytes of stack (0: the
// system default). Returns null with errno set when the thread cannot be
// created.
std::unique_ptr<Thread> StartThread(std::function<void()> fn, size_t stack_size = 0);

// Number of CPUs the process may run on (sched_getaffinity), at least 1.
int AllowedCpuCount();
// Binds the calling thread to the `index`-th CPU of the process's allowed
// set (0-based, wrapping). False with errno kept on failure.
bool BindCurrentThreadToCpu(int index);

// Switches the calling thread into background mode (nice 19 and the idle I/O
// class) or back to the priority it had before. False with errno kept when
// the system refuses.
bool SetCurrentThreadBackground(bool on);

}  // namespace os
