/*
 * Wraps the monotonic clock, the thread id and sleeping, and also defines UniqueFd::Reset.
 */
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "os/clock.h"
#include "os/fd.h"

namespace os {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) {
    // close may change errno; keeping it lets a caller release a descriptor on an error path and
    // still report the first failure.
    int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

uint64_t TickMs() { return TickUs() / 1000; }

uint64_t TickUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

int ThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }

void SleepMs(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep stores the time left in ts, so an interrupted sleep resumes with the remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace os
