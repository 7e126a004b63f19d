#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "os/dst_file.h"

namespace os {

namespace {

// Takes the write lock of the whole file. True also where the file system
// keeps no such locks; false with EBUSY when another holder has one.
bool LockForWriting(int fd) {
  struct flock l = {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &l) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) {
    errno = EBUSY;
    return false;
  }
  return errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS;
}

// Whether another process holds a lock on the regular file `name`.
bool LockedByOther(int dirfd, const char* name) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  UniqueFd guard(fd);
  struct flock l = {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
}

// Removes the regular file `name` holding its write lock, so that a run
// writing it (which holds the lock) never loses it: EBUSY then.
bool UnlinkLocked(int dirfd, const char* name) {
  const int fd = ::openat(dirfd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  UniqueFd guard(fd);
  if (fd >= 0) {
    if (!LockForWriting(fd)) return false;
  } else if (LockedByOther(dirfd, name)) {
    // Not writable for us: it can only be asked about.
    errno = EBUSY;
    return false;
  }
  return ::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT;
}

// Locks the file `fd` just opened and makes sure it is still linked: a run
// that removed it meanwhile (holding its lock, as every removal here does)
// has put a file of its own at the name, and holds that (EBUSY). `*st` gets
// the file's status.
bool Claim(int fd, struct stat* st) {
  if (!LockForWriting(fd)) return false;
  if (::fstat(fd, st) != 0) return false;
  if (st->st_nlink == 0) {
    errno = EBUSY;
    return false;
  }
  return true;
}

bool IsSource(const DstCreate& how, const struct stat& st) {
  return how.has_src && uint64_t(st.st_dev) == how.src_dev && uint64_t(st.st_ino) == how.src_ino;
}

}  // namespace

bool CreateRegularAt(int dirfd, const char* name, DstCreate* how, UniqueFd* out) {
  // O_NONBLOCK keeps an open of a FIFO from waiting for a reader; it has no
  // effect on a regular file's writes but is cleared again below because
  // io_uring would then refuse to wait for the disk. An exclusive create
  // never opens what exists, so it goes without.
  const int base = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  how->fresh = how->same_file = false;
  auto open_with = [&](int extra) {
    if (how->direct) {
      int fd = ::openat(dirfd, name, base | extra | O_DIRECT, how->mode);
      if (fd >= 0 || errno != EINVAL) {
        how->is_direct = fd >= 0;
        return fd;
      }
    }
    how->is_direct = false;
    return ::openat(dirfd, name, base | extra, how->mode);
  };
  for (int attempt = 0;; attempt++) {
    // Most names are new: an exclusive create proves a fresh regular file
    // without looking at it again. An existing entry is opened as it is and
    // checked before anything of it changes.
    int fd = open_with(O_CREAT | O_EXCL);
    struct stat st;
    if (fd >= 0) {
      UniqueFd guard(fd);
      if (!Claim(fd, &st)) return false;
      how->fresh = true;
      how->made_mode = uint32_t(st.st_mode) & 07777;
      *out = std::move(guard);
      return true;
    }
    if (errno != EEXIST) return false;
    if (how->only_new || (how->replace && attempt < 2)) {
      if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT && attempt < 2) continue;
        return false;
      }
      if (IsSource(*how, st)) {
        how->same_file = true;
        errno = EEXIST;
        return false;
      }
      if (how->only_new) {
        errno = EEXIST;
        return false;
      }
      if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
      }
      if (S_ISREG(st.st_mode) ? !UnlinkLocked(dirfd, name)
                              : ::unlinkat(dirfd, name, 0) != 0 && errno != ENOENT)
        return false;
      continue;
    }
    fd = open_with(O_NONBLOCK);
    if (fd < 0) {
      // Gone since the create found it: make it anew.
      if (errno == ENOENT && attempt < 2) continue;
      return false;
    }
    UniqueFd guard(fd);
    if (!Claim(fd, &st)) return false;
    if (!S_ISREG(st.st_mode)) {
      errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
      return false;
    }
    if (IsSource(*how, st)) {
      how->same_file = true;
      errno = EEXIST;
      return false;
    }
    if (st.st_nlink > 1 && attempt < 2) {
      // Its other names (a source file among them, perhaps) keep their data:
      // this name gets a file of its own.
      if (::unlinkat(dirfd, name, 0) != 0) return false;
      continue;
    }
    if (::ftruncate(fd, 0) != 0) return false;
    // Of the flags F_SETFL changes only O_DIRECT was asked for.
    if (::fcntl(fd, F_SETFL, how->is_direct ? O_DIRECT : 0) != 0) return false;
    *out = std::move(guard);
    return true;
  }
}

bool ReopenForWrite(int fd, UniqueFd* out) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const int again = ::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (again < 0) return false;
  out->Reset(again);
  return true;
}

bool CreateUnnamedAt(int dirfd, const char* name, DstCreate* how, UniqueFd* out, bool* named) {
  *named = false;
  how->fresh = how->same_file = false;
  const int base = O_TMPFILE | O_WRONLY | O_CLOEXEC;
  int fd = -1;
  if (how->direct) fd = ::openat(dirfd, ".", base | O_DIRECT, 0600);
  how->is_direct = fd >= 0;
  if (fd < 0 && (!how->direct || errno == EINVAL)) fd = ::openat(dirfd, ".", base, 0600);
  if (fd >= 0) {
    how->fresh = true;
    out->Reset(fd);
    return true;
  }
  // EISDIR: a kernel without unnamed files; EOPNOTSUPP (or ENOSYS, EINVAL
  // from some FUSE servers): a file system without them.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != ENOSYS && errno != EINVAL) return false;
  UniqueFd made;
  if (!CreateRegularAt(dirfd, name, how, &made)) return false;
  struct stat st;
  // The name goes only while it is still this file's.
  if (::fstat(made.get(), &st) != 0 ||
      !IsFileAt(dirfd, name, uint64_t(st.st_dev), uint64_t(st.st_ino)) ||
      ::unlinkat(dirfd, name, 0) != 0) {
    const int err = errno ? errno : EEXIST;
    made.Reset();
    errno = err;
    return false;
  }
  *named = true;
  *out = std::move(made);
  return true;
}

bool IsFileAt(int dirfd, const char* name, uint64_t dev, uint64_t ino) {
  struct stat st;
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && uint64_t(st.st_dev) == dev &&
         uint64_t(st.st_ino) == ino;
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
