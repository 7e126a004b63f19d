/*
 * Runs functions on pthreads and adjusts the calling thread's CPU binding and priority. The new
 * thread works on the PosixThread object itself, so the object must outlive it; the destructor
 * sees to that by joining. Background mode keeps its state in thread-local variables, so a thread
 * restores its own saved priority.
 */
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "os/thread.h"

namespace os {
namespace {

constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioWhoProcess = 1;  // with a thread id: that thread only

class PosixThread : public Thread {
 public:
  explicit PosixThread(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~PosixThread() override {
    if (started_ && !joined_) pthread_join(tid_, nullptr);
  }

  bool Start(size_t stack_size) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
      errno = rc;
      return false;
    }
    if (stack_size) rc = pthread_attr_setstacksize(&attr, stack_size);
    if (rc == 0) rc = pthread_create(&tid_, &attr, &PosixThread::Main, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      errno = rc;
      return false;
    }
    started_ = true;
    return true;
  }

  bool Join(uint32_t timeout_ms) override {
    if (!started_ || joined_) return true;
    timespec ts;
    // pthread_timedjoin_np takes an absolute CLOCK_REALTIME time. For 1500 ms at 10.7 s the sums
    // are 11 s and 1200000000 ns, which carry over to 12.2 s.
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += timeout_ms / 1000;
    ts.tv_nsec += long(timeout_ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
      ts.tv_sec++;
      ts.tv_nsec -= 1000000000L;
    }
    int rc = pthread_timedjoin_np(tid_, nullptr, &ts);
    if (rc == 0) {
      joined_ = true;
      return true;
    }
    errno = rc;
    return false;
  }

 private:
  static void* Main(void* arg) {
    static_cast<PosixThread*>(arg)->fn_();
    return nullptr;
  }

  std::function<void()> fn_;
  pthread_t tid_{};
  // Together with joined_ this ensures that only a thread that was really created is joined, and
  // only once.
  bool started_ = false;
  bool joined_ = false;
};

// Priority saved by the first switch into background mode on this thread.
thread_local bool t_background = false;
thread_local int t_saved_nice = 0;
thread_local int t_saved_ioprio = 0;

}  // namespace

std::unique_ptr<Thread> StartThread(std::function<void()> fn, size_t stack_size) {
  auto t = std::make_unique<PosixThread>(std::move(fn));
  if (!t->Start(stack_size)) return nullptr;
  return t;
}

int AllowedCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

bool BindCurrentThreadToCpu(int index) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return false;
  int n = CPU_COUNT(&allowed);
  if (n <= 0) {
    errno = EINVAL;
    return false;
  }
  int want = (index < 0 ? 0 : index) % n;
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    // Counts down over the allowed CPUs. With 2, 3, 6 and 7 allowed, index 5 gives want 1: CPU 2
    // uses it up and CPU 3 is bound.
    if (want-- > 0) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    int rc = pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
    if (rc != 0) {
      errno = rc;
      return false;
    }
    return true;
  }
  errno = EINVAL;
  return false;
}

bool SetCurrentThreadBackground(bool on) {
  // Without this a second switch into background mode would save nice 19 as the value to go back
  // to.
  if (on == t_background) return true;
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  bool ok = true;
  if (on) {
    // -1 is also a valid nice value, so only errno tells it from a failure, and it must be cleared
    // first.
    errno = 0;
    int cur = getpriority(PRIO_PROCESS, tid);
    t_saved_nice = (cur == -1 && errno != 0) ? 0 : cur;
    long io = syscall(SYS_ioprio_get, kIoprioWhoProcess, tid);
    t_saved_ioprio = io < 0 ? 0 : static_cast<int>(io);
    if (setpriority(PRIO_PROCESS, tid, 19) != 0) ok = false;
    // The class sits above 13 bits of class data, so the value passed is 3 << 13 = 24576.
    if (syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, kIoprioClassIdle << kIoprioClassShift) != 0)
      ok = false;
  } else {
    // Lowering nice back needs no privilege only within RLIMIT_NICE; a
    // refusal leaves the thread slower but correct.
    if (setpriority(PRIO_PROCESS, tid, t_saved_nice) != 0) ok = false;
    if (syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, t_saved_ioprio) != 0) ok = false;
  }
  // Recorded even when a step was refused, so that the switch back still runs and restores the
  // part that did change.
  t_background = on;
  return ok;
}

}  // namespace os
