// Threads with chosen stack sizes, CPU binding and background priority.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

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
// system default). It may run on the CPUs the process may use, also when
// the calling thread is bound to one. Returns null with errno set when the thread cannot be
// created.
std::unique_ptr<Thread> StartThread(std::function<void()> fn, size_t stack_size = 0);

// Number of CPUs the process may run on (sched_getaffinity), at least 1.
int AllowedCpuCount();
// Binds the calling thread to the `index`-th CPU of the process's allowed
// set (0-based, wrapping). False with errno kept on failure.
bool BindCurrentThreadToCpu(int index);

// The CPU numbers the process may run on (sched_getaffinity as the process
// started), ascending.
std::vector<int> AllowedCpus();
// Which hardware thread of its core each CPU of `cpus` is: 0 for the first
// of its siblings (thread_siblings_list in sysfs), 1 for the second...; -1
// where the topology cannot be read. All 0 without simultaneous
// multithreading.
std::vector<int> CpuThreadRanks(const std::vector<int>& cpus);
// The rank of `cpu` within a sibling list such as "0,4", "0-1" or "3": how
// many of the listed CPUs are numbered below it.
int SiblingRank(std::string_view list, int cpu);
// Binds the calling thread to the CPU numbered `cpu`. Threads it starts from
// then on may run on every CPU of the process again. False with errno kept
// when the number is out of range or the system refuses.
bool BindCurrentThreadToCpuNumber(int cpu);

// Switches the calling thread into background mode (nice 19 and the idle I/O
// class) or back to the priority it had before. False with errno kept when
// the system refuses.
bool SetCurrentThreadBackground(bool on);

}  // namespace os
