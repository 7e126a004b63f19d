#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "os/delete_ops.h"

namespace os {

bool RandomBytes(void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= size_t(n);
  }
  return true;
}

bool RenameNoReplaceAt(int dirfd, const char* oldname, const char* newname) {
  if (::renameat2(dirfd, oldname, dirfd, newname, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the no-replace flag: check first (a race with
  // another creator of the same random name is harmless for its purpose).
  struct stat st;
  if (::fstatat(dirfd, newname, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  if (errno != ENOENT) return false;
  return ::renameat(dirfd, oldname, dirfd, newname) == 0;
}

bool OpenForOverwriteAt(int dirfd, const char* name, UniqueFd* out, EntryInfo* info) {
  int fd = ::openat(dirfd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  UniqueFd f(fd);
  if (!StatFd(fd, info)) return false;
  if (!S_ISREG(info->mode)) {
    errno = EINVAL;
    return false;
  }
  *out = std::move(f);
  return true;
}

int64_t PwriteFull(int fd, const void* buf, size_t len, uint64_t offset) {
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(fd, p + done, len - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    done += size_t(n);
  }
  return int64_t(done);
}

bool DirWatch::Watch(int dirfd, const char* name) {
  // The watch is set through a descriptor of the directory itself, so a
  // symlink put in its place is never followed.
  int dfd = ::openat(dirfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return false;
  UniqueFd d(dfd);
  int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return false;
  UniqueFd i(ifd);
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", dfd);
  const uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
  if (::inotify_add_watch(ifd, proc, mask) < 0) return false;
  ifd_ = std::move(i);
  return true;
}

int DirWatch::Wait(uint32_t timeout_ms) {
  if (!ifd_) {
    errno = EBADF;
    return -1;
  }
  pollfd p{ifd_.get(), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, int(timeout_ms));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  if (r == 0) return 0;
  alignas(inotify_event) char buf[4096];
  while (::read(ifd_.get(), buf, sizeof buf) > 0) {
  }
  return 1;
}

bool RemoveDirWaiting(int dirfd, const char* name, bool wait) {
  if (RemoveAt(dirfd, name, true)) return true;
  if (!wait || errno != ENOTEMPTY) return false;
  DirWatch w;
  if (!w.Watch(dirfd, name)) {
    errno = ENOTEMPTY;
    return false;
  }
  if (RemoveAt(dirfd, name, true)) return true;
  for (int changes = 0;;) {
    if (errno != ENOTEMPTY) break;
    if (w.Wait(100) != 1 || ++changes >= 10) break;
    if (RemoveAt(dirfd, name, true)) return true;
  }
  return RemoveAt(dirfd, name, true);
}

}  // namespace os
