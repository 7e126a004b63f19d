#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/dst_file.h"

namespace os {

bool CreateRegularAt(int dirfd, const char* name, bool direct, UniqueFd* out, bool* is_direct) {
  // O_NONBLOCK keeps an open of a FIFO from waiting for a reader; it has no
  // effect on a regular file's writes but is cleared again below because
  // io_uring would then refuse to wait for the disk.
  const int base = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = -1;
  *is_direct = false;
  if (direct) {
    fd = ::openat(dirfd, name, base | O_DIRECT, 0600);
    if (fd >= 0)
      *is_direct = true;
    else if (errno != EINVAL)
      return false;
  }
  if (fd < 0) fd = ::openat(dirfd, name, base, 0600);
  if (fd < 0) return false;
  UniqueFd guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    return false;
  }
  // Of the flags F_SETFL changes only O_DIRECT was asked for.
  if (::fcntl(fd, F_SETFL, *is_direct ? O_DIRECT : 0) != 0) return false;
  *out = std::move(guard);
  return true;
}

bool MakeSymlinkAt(const char* target, int dirfd, const char* name) {
  return ::symlinkat(target, dirfd, name) == 0;
}

bool IsDirAt(int dirfd, const char* name) {
  struct stat st;
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace os
