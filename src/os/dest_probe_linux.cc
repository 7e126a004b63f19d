#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "os/dest_probe.h"
#include "os/extents.h"
#include "os/fd.h"

namespace os {
namespace {

bool Understood(int dirfd, const char* attr) {
  char buf[1];
  if (::fgetxattr(dirfd, attr, buf, 0) >= 0) return true;
  return errno != ENOTSUP && errno != EOPNOTSUPP;
}

}  // namespace

bool ProbeHardLinks(int dirfd, bool* links) {
  static std::atomic<unsigned> counter{0};
  struct stat dst;
  if (::fstat(dirfd, &dst) != 0) return false;
  unsigned n = counter.fetch_add(1);
  std::string a = ".olx-probe-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  std::string b = a + "-link";
  UniqueFd f(::openat(dirfd, a.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
  if (!f) return false;
  // Closed before removal: a network file system keeps an open removed file
  // as a visible .nfsXXXX entry.
  f.Reset();
  bool decided = true;
  int err = 0;
  if (::linkat(dirfd, a.c_str(), dirfd, b.c_str(), 0) == 0) {
    *links = true;
    ::unlinkat(dirfd, b.c_str(), 0);
  } else if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOSYS) {
    *links = false;
  } else {
    decided = false;
    err = errno;
  }
  ::unlinkat(dirfd, a.c_str(), 0);
  struct timespec times[2] = {dst.st_atim, dst.st_mtim};
  ::futimens(dirfd, times);
  if (!decided) {
    errno = err;
    return false;
  }
  return true;
}

namespace {

// Sets the modification time of `fd` to `sec`.`nsec` and reads back what
// was stored.
bool StoredAs(int fd, int64_t sec, long nsec, struct timespec* got) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(sec), nsec}};
  struct stat st;
  if (::futimens(fd, times) != 0 || ::fstat(fd, &st) != 0) return false;
  *got = st.st_mtim;
  return true;
}

bool MeasureTimes(int fd, TimeLimits* out) {
  // An odd second just before the next: each candidate step truncates it
  // to a different value.
  constexpr int64_t kSec = 1577836801;  // 2020-01-01 00:00:01 UTC
  constexpr long kNsec = 999999999;
  struct timespec got;
  if (!StoredAs(fd, kSec, kNsec, &got)) return false;
  const __int128 in = __int128(kSec) * 1000000000 + kNsec;
  const __int128 stored = __int128(got.tv_sec) * 1000000000 + got.tv_nsec;
  for (int64_t step = 1; step <= 2000000000; step *= step == 1000000000 ? 2 : 10) {
    if (in - in % step == stored) {
      out->granularity_ns = step;
      break;
    }
  }
  // Far beyond any bound a file system has (years 3058 and 881 BC): what
  // comes back is the bound. A file system that refuses such a time instead
  // is taken as unbounded.
  constexpr int64_t kFar = int64_t(1) << 35;
  struct timespec hi, lo;
  if (StoredAs(fd, kFar, 0, &hi) && StoredAs(fd, -kFar, 0, &lo) &&
      (hi.tv_sec < kFar || lo.tv_sec > -kFar)) {
    out->bounded = true;
    out->max_sec = hi.tv_sec;
    out->min_sec = lo.tv_sec;
  }
  return true;
}

}  // namespace

bool ProbeTimeLimits(int dirfd, bool named_ok, TimeLimits* out) {
  *out = TimeLimits();
  UniqueFd f(::openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (f) {
    if (MeasureTimes(f.get(), out)) return true;
    const int err = errno;
    *out = TimeLimits();
    errno = err;
    return false;
  }
  if (!named_ok) return false;
  static std::atomic<unsigned> counter{0};
  struct stat dir;
  if (::fstat(dirfd, &dir) != 0) return false;
  const std::string name =
      ".olx-time-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  f.Reset(::openat(dirfd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
  if (!f) return false;
  bool ok = MeasureTimes(f.get(), out);
  const int err = errno;
  f.Reset();
  ::unlinkat(dirfd, name.c_str(), 0);
  struct timespec times[2] = {dir.st_atim, dir.st_mtim};
  ::futimens(dirfd, times);
  if (!ok) {
    *out = TimeLimits();
    errno = err;
  }
  return ok;
}

bool ProbeDestCaps(const std::string& dir, DestCaps* out) {
  *out = DestCaps();
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return false;
  out->posix_acl = Understood(d.get(), "system.posix_acl_access");
  out->user_xattr = Understood(d.get(), "user.olx_probe");
  out->security_xattr = Understood(d.get(), "security.olx_probe");
  out->trusted_xattr = Understood(d.get(), "trusted.olx_probe");
  bool links = false;
  if (!ProbeHardLinks(d.get(), &links)) return false;
  out->hard_links = links;
  bool holes = false;
  if (!ProbeHoles(d.get(), &holes)) return false;
  out->holes = holes;
  return true;
}

}  // namespace os
