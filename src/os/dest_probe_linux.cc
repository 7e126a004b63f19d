#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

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
