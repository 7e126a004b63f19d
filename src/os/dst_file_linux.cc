#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/dst_file.h"

namespace os {

bool CreateRegularAt(int dirfd, const char* name, bool direct, UniqueFd* out, bool* is_direct,
                     bool only_new, bool* fresh) {
  // O_NONBLOCK keeps an open of a FIFO from waiting for a reader; it has no
  // effect on a regular file's writes but is cleared again below because
  // io_uring would then refuse to wait for the disk. An exclusive create
  // never opens what exists, so it goes without.
  const int base = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  auto open_with = [&](int extra) {
    if (direct) {
      int fd = ::openat(dirfd, name, base | extra | O_DIRECT, 0600);
      if (fd >= 0 || errno != EINVAL) {
        *is_direct = fd >= 0;
        return fd;
      }
    }
    *is_direct = false;
    return ::openat(dirfd, name, base | extra, 0600);
  };
  // Most names are new: an exclusive create proves a fresh regular file
  // without looking at it again. An existing entry is opened as it is and
  // checked.
  int fd = open_with(O_EXCL);
  const bool is_fresh = fd >= 0;
  if (fresh) *fresh = is_fresh;
  if (is_fresh) {
    out->Reset(fd);
    return true;
  }
  if (errno != EEXIST || only_new) return false;
  fd = open_with(O_TRUNC | O_NONBLOCK);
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

bool CopyFileData(int in, int out, uint64_t* copied) {
  *copied = 0;
  bool kernel_copy = true;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = -1;
    if (kernel_copy) {
      n = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
      if (n < 0 && *copied == 0 &&
          (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS)) {
        kernel_copy = false;
        continue;
      }
    } else {
      n = ::read(in, buf, sizeof buf);
      for (ssize_t done = 0; n > 0 && done < n;) {
        const ssize_t w = ::write(out, buf + done, size_t(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          if (w == 0) errno = EIO;
          return false;
        }
        done += w;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    *copied += uint64_t(n);
  }
}

bool MakeSymlinkAt(const char* target, int dirfd, const char* name) {
  return ::symlinkat(target, dirfd, name) == 0;
}

bool IsDirAt(int dirfd, const char* name) {
  struct stat st;
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace os
