#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/file.h"
#include "os/file_time.h"
#include "os/page_cache.h"

namespace os {

bool OpenForRead(int dirfd, const char* path, bool direct, uint32_t max_align, bool nofollow,
                 ReadFile* out, bool cached_stays_buffered) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (nofollow ? O_NOFOLLOW : 0);
  int fd = -1;
  bool is_direct = false;
  // Asking the page cache needs the file open: it is opened buffered and
  // switched to O_DIRECT afterwards when its data is not in memory.
  const bool direct_later = direct && cached_stays_buffered;
  if (direct && !direct_later) {
    fd = ::openat(dirfd, path, flags | O_DIRECT);
    if (fd >= 0)
      is_direct = true;
    else if (errno != EINVAL)
      return false;
  }
  if (fd < 0) {
    fd = ::openat(dirfd, path, flags);
    if (fd < 0) return false;
  }
  out->fd.Reset(fd);
  struct statx stx;
  unsigned mask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_SIZE | STATX_MTIME |
                  (direct ? STATX_DIOALIGN : 0);
  if (::statx(fd, "", AT_EMPTY_PATH, mask, &stx) != 0) {
    int saved = errno;
    out->fd.Reset();
    errno = saved;
    return false;
  }
  out->size = stx.stx_size;
  out->mtime = FileTimeFromUnix(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
  out->mode = stx.stx_mode;
  out->uid = stx.stx_uid;
  out->gid = stx.stx_gid;
  out->offset_align = 0;
  if (direct_later && S_ISREG(stx.stx_mode) && !MostlyCached(fd, stx.stx_size)) is_direct = true;
  if (is_direct && S_ISREG(stx.stx_mode)) {
    if (stx.stx_mask & STATX_DIOALIGN) {
      // Zero alignments mean this file cannot do direct I/O (inline data,
      // journalled data, encrypted files ...).
      bool ok = stx.stx_dio_offset_align != 0 && stx.stx_dio_mem_align != 0 &&
                stx.stx_dio_offset_align <= max_align && stx.stx_dio_mem_align <= kDirectMemAlign;
      if (!ok)
        is_direct = false;
      else
        out->offset_align = stx.stx_dio_offset_align;
    } else {
      out->offset_align = 4096;
    }
  } else {
    is_direct = false;
  }
  // One call sets the status flags the reads need: O_DIRECT or not, and
  // O_NONBLOCK cleared (regular-file reads never block on it, but io_uring
  // would fail them with EAGAIN instead of waiting). The open added none of
  // the other flags that F_SETFL changes.
  if (::fcntl(fd, F_SETFL, is_direct ? O_DIRECT : 0) != 0) {
    // A file system without direct I/O refuses the switch.
    is_direct = false;
    out->offset_align = 0;
    ::fcntl(fd, F_SETFL, 0);
  }
  out->direct = is_direct;
  return true;
}

bool ModTimeOf(int fd, int64_t* mtime) {
  struct statx stx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MTIME, &stx) != 0) return false;
  *mtime = FileTimeFromUnix(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
  return true;
}

int64_t RaiseOpenFileLimit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  if (rl.rlim_cur < rl.rlim_max) {
    rlim_t want = rl.rlim_max;
    rl.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0 && ::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  }
  return rl.rlim_cur == RLIM_INFINITY ? INT64_MAX : int64_t(rl.rlim_cur);
}

int64_t PreadFull(int fd, void* buf, size_t len, uint64_t offset) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, static_cast<char*>(buf) + done, len - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  return int64_t(done);
}

}  // namespace os
