/*
 * Runs callables on pthreads and adjusts the CPU binding and priorities of the calling thread.
 * StartThread wraps the callable in a PosixThread, whose Start creates the thread and whose Join
 * or destructor reaps it. Both ways of binding end in BindCurrentThreadToCpuNumber, which sets a
 * thread-local flag; Start reads that flag and gives the new thread the CPU set captured at
 * process start. The background state is thread-local too, so it is switched on and off from the
 * same thread.
 */
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "os/thread.h"

namespace os {
namespace {

// An I/O priority keeps its class above the low 13 bits, so the idle class is 3 << 13 = 24576.
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioWhoProcess = 1;  // with a thread id: that thread only

// The CPUs the process may use, as the first thread had them: a thread bound
// to one CPU would otherwise pass that binding on to every thread it starts.
const cpu_set_t& ProcessCpus() {
  static const cpu_set_t set = [] {
    cpu_set_t s;
    CPU_ZERO(&s);
    // A failed query leaves the set empty; Start then sets no affinity and AllowedCpus returns an
    // empty list.
    if (sched_getaffinity(0, sizeof(s), &s) != 0) CPU_ZERO(&s);
    return s;
  }();
  return set;
}
// Taken while the process starts, before any thread is bound.
const bool g_process_cpus_known = (ProcessCpus(), true);

// The calling thread was bound to one CPU.
thread_local bool t_bound = false;

// The running thread holds a raw pointer to this object and calls fn_ in it, so the object has to
// outlive the run.
class PosixThread : public Thread {
 public:
  explicit PosixThread(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~PosixThread() override {
    // Waits without a limit, also after a Join that timed out, because joined_ is still false
    // then.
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
    // A new pthread inherits its creator's mask, so only a bound creator has to name the wider
    // set.
    if (rc == 0 && t_bound && CPU_COUNT(&ProcessCpus()) > 0)
      rc = pthread_attr_setaffinity_np(&attr, sizeof(cpu_set_t), &ProcessCpus());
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
    clock_gettime(CLOCK_REALTIME, &ts);
    // The join takes an absolute deadline. For 1500 ms with tv_nsec at 700000000 the sums are 1 s
    // and 1200000000 ns, which the carry turns into 2 s and 200000000 ns; a tv_nsec of a full
    // second or more is invalid.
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

// Reads the calling thread's own mask, so a bound thread gets 1, while AllowedCpus still lists the
// CPUs from process start.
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
  // The index counts positions in the current mask and wraps. With CPUs 2, 4 and 6 allowed, index
  // 4 gives 4 % 3 = 1, so CPU 2 is passed over and CPU 4 is bound.
  int want = (index < 0 ? 0 : index) % n;
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    if (want-- > 0) continue;
    return BindCurrentThreadToCpuNumber(cpu);
  }
  errno = EINVAL;
  return false;
}

std::vector<int> AllowedCpus() {
  std::vector<int> out;
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
    if (CPU_ISSET(cpu, &ProcessCpus())) out.push_back(cpu);
  return out;
}

namespace {

// The first line of a small sysfs file; empty when it cannot be read.
std::string SysLine(const std::string& path) {
  char buf[256];
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return "";
  return std::string(buf, size_t(n));
}

int ThreadRank(int cpu) {
  if (cpu < 0) return -1;
  const std::string list = SysLine("/sys/devices/system/cpu/cpu" + std::to_string(cpu) +
                                   "/topology/thread_siblings_list");
  return list.empty() ? -1 : SiblingRank(list, cpu);
}

}  // namespace

int SiblingRank(std::string_view list, int cpu) {
  const std::string text(list);
  int rank = 0;
  const char* p = text.c_str();
  while (*p >= '0' && *p <= '9') {
    char* end = nullptr;
    long lo = strtol(p, &end, 10);
    long hi = lo;
    if (*end == '-') hi = strtol(end + 1, &end, 10);
    // Counts the listed CPUs below cpu. For "0-1,8-9" and CPU 8, the first range adds 2 and the
    // second none, so the rank is 2.
    for (long c = lo; c <= hi && c < cpu; c++) rank++;
    p = *end == ',' ? end + 1 : end;
  }
  return rank;
}

std::vector<int> CpuThreadRanks(const std::vector<int>& cpus) {
  // One file tells when no core runs a second thread.
  if (SysLine("/sys/devices/system/cpu/smt/active").compare(0, 1, "0") == 0)
    return std::vector<int>(cpus.size(), 0);
  std::vector<int> ranks;
  ranks.reserve(cpus.size());
  for (int c : cpus) ranks.push_back(ThreadRank(c));
  return ranks;
}

bool BindCurrentThreadToCpuNumber(int cpu) {
  if (cpu < 0 || cpu >= CPU_SETSIZE) {
    errno = EINVAL;
    return false;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  int rc = pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  // Nothing here clears the flag, so it lasts as long as the thread.
  t_bound = true;
  return true;
}

bool SetCurrentThreadBackground(bool on) {
  // Without this, a second switch on would save the lowered priority as the one to restore.
  if (on == t_background) return true;
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  bool ok = true;
  if (on) {
    errno = 0;
    // -1 is also a valid nice value, so errno, cleared just before, tells it from a failure.
    int cur = getpriority(PRIO_PROCESS, tid);
    t_saved_nice = (cur == -1 && errno != 0) ? 0 : cur;
    long io = syscall(SYS_ioprio_get, kIoprioWhoProcess, tid);
    t_saved_ioprio = io < 0 ? 0 : static_cast<int>(io);
    if (setpriority(PRIO_PROCESS, tid, 19) != 0) ok = false;
    if (syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, kIoprioClassIdle << kIoprioClassShift) != 0)
      ok = false;
  } else {
    // Lowering nice back needs no privilege only within RLIMIT_NICE; a
    // refusal leaves the thread slower but correct.
    if (setpriority(PRIO_PROCESS, tid, t_saved_nice) != 0) ok = false;
    if (syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, t_saved_ioprio) != 0) ok = false;
  }
  // Recorded even after a refusal, so that a partly failed switch on can still be undone.
  t_background = on;
  return ok;
}

}  // namespace os
