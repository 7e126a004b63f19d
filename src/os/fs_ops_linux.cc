/*
 * Carries out single file-system operations through Linux calls that take descriptors; the
 * functions returning bool report failure as false with errno set. StatAt fills an EntryInfo
 * through FromStatx, which splits the access and write times into a FILETIME and a remainder.
 * SetTimesFd and SetTimesAt join the two again through ToTimespec, so copied times keep their
 * nanoseconds. No state is kept between calls.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "os/fs_ops.h"

namespace os {
namespace {

void FromStatx(const struct statx& s, EntryInfo* out) {
  out->mode = s.stx_mode;
  out->kind = EntryTypeFromMode(s.stx_mode);
  out->size = s.stx_size;
  out->mtime = FileTimeFromUnix(s.stx_mtime.tv_sec, s.stx_mtime.tv_nsec);
  out->atime = FileTimeFromUnix(s.stx_atime.tv_sec, s.stx_atime.tv_nsec);
  // The FILETIME drops what lies below 100 ns: tv_nsec 123456789 gives 1234567 units, and the 89
  // left over is kept here.
  out->mtime_rem = uint8_t(s.stx_mtime.tv_nsec % 100);
  out->atime_rem = uint8_t(s.stx_atime.tv_nsec % 100);
  out->btime =
      (s.stx_mask & STATX_BTIME) ? FileTimeFromUnix(s.stx_btime.tv_sec, s.stx_btime.tv_nsec) : 0;
  out->dev = makedev(s.stx_dev_major, s.stx_dev_minor);
  out->ino = s.stx_ino;
  out->nlink = s.stx_nlink;
  out->uid = s.stx_uid;
  out->gid = s.stx_gid;
  out->rdev = makedev(s.stx_rdev_major, s.stx_rdev_minor);
  out->ctime_ns = int64_t(s.stx_ctime.tv_sec) * 1000000000 + s.stx_ctime.tv_nsec;
}

constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_BTIME;

// A negative ft becomes UTIME_OMIT, which makes the kernel leave that time alone; 0 is still a
// real time, the start of 1601.
timespec ToTimespec(int64_t ft, uint32_t rem) {
  timespec ts;
  if (ft < 0) {
    ts.tv_sec = 0;
    ts.tv_nsec = UTIME_OMIT;
    return ts;
  }
  int64_t sec, nsec;
  UnixFromFileTime(ft, &sec, &nsec);
  ts.tv_sec = time_t(sec);
  // nsec is a multiple of 100 and at most 999999900, so a rem up to 99 keeps the sum below one
  // second; a larger rem is ignored.
  ts.tv_nsec = long(nsec) + long(rem < 100 ? rem : 0);
  return ts;
}

}  // namespace

int64_t FileTimeFromUnix(int64_t sec, int64_t nsec) {
  return sec * 10000000 + nsec / 100 + kFileTimeUnixEpoch;
}

void UnixFromFileTime(int64_t ft, int64_t* sec, int64_t* nsec) {
  int64_t rel = ft - kFileTimeUnixEpoch;
  int64_t s = rel / 10000000, r = rel % 10000000;
  // Floors times before 1970: rel -5 becomes s -1 and r 9999995, so nsec is never negative, as a
  // timespec requires.
  if (r < 0) {
    r += 10000000;
    s -= 1;
  }
  *sec = s;
  *nsec = r * 100;
}

int64_t NowFileTime() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FileTimeFromUnix(ts.tv_sec, ts.tv_nsec);
}

bool StatAt(int dirfd, const char* name, bool follow, EntryInfo* out) {
  struct statx s;
  int flags =
      AT_STATX_SYNC_AS_STAT | (follow ? 0 : AT_SYMLINK_NOFOLLOW) | (*name ? 0 : AT_EMPTY_PATH);
  if (::statx(dirfd, name, flags, kStatxMask, &s) != 0) return false;
  FromStatx(s, out);
  return true;
}

bool StatFd(int fd, EntryInfo* out) { return StatAt(fd, "", false, out); }

bool OpenDirAt(int dirfd, const char* name, bool nofollow, UniqueFd* out) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0));
  if (fd < 0) return false;
  // Reset runs only after a successful open, so on failure the caller's descriptor is untouched.
  out->Reset(fd);
  return true;
}

bool OpenForWriteAt(int dirfd, const char* name, UniqueFd* out) {
  int fd = ::openat(dirfd, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  out->Reset(fd);
  return true;
}

bool MakeDirAt(int dirfd, const char* name, uint32_t mode) {
  return ::mkdirat(dirfd, name, mode_t(mode)) == 0;
}

bool RemoveAt(int dirfd, const char* name, bool dir) {
  return ::unlinkat(dirfd, name, dir ? AT_REMOVEDIR : 0) == 0;
}

bool RenameAt(int olddirfd, const char* oldname, int newdirfd, const char* newname) {
  return ::renameat(olddirfd, oldname, newdirfd, newname) == 0;
}

bool RenameNoReplaceAt(int olddirfd, const char* oldname, int newdirfd, const char* newname) {
  if (::renameat2(olddirfd, oldname, newdirfd, newname, RENAME_NOREPLACE) == 0) return true;
  // These two errors are taken to mean that the flag or the call is unsupported. Any other, EEXIST
  // among them, is the final answer.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system that cannot rename without replacing: a new name that
  // exists makes the link fail, so nothing is replaced.
  if (::linkat(olddirfd, oldname, newdirfd, newname, 0) != 0) {
    // Directories and file systems without hard links end up here; the caller sees the single code
    // EINVAL.
    if (errno == EPERM || errno == EOPNOTSUPP) errno = EINVAL;
    return false;
  }
  // The new name exists before the old one goes. If this unlink fails, the result is false and
  // both names remain.
  return ::unlinkat(olddirfd, oldname, 0) == 0;
}

bool SymlinkAt(const std::string& target, int dirfd, const char* name) {
  return ::symlinkat(target.c_str(), dirfd, name) == 0;
}

bool ReadLinkAt(int dirfd, const char* name, std::string* target) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlinkat(dirfd, name, buf.data(), buf.size());
    if (n < 0) return false;
    // readlinkat cuts a long target without an error, so a result that fills the buffer may be
    // incomplete. A target of exactly 256 bytes is read again with 1024.
    if (size_t(n) < buf.size()) {
      target->assign(buf.data(), size_t(n));
      return true;
    }
    if (buf.size() >= 65536) {
      errno = ENAMETOOLONG;
      return false;
    }
    buf.resize(buf.size() * 4);
  }
}

bool MakeNodeAt(int dirfd, const char* name, uint32_t mode, uint64_t rdev) {
  return ::mknodat(dirfd, name, mode_t(mode), dev_t(rdev)) == 0;
}

bool LinkAt(int olddirfd, const char* oldname, int newdirfd, const char* newname) {
  return ::linkat(olddirfd, oldname, newdirfd, newname, 0) == 0;
}

bool Preallocate(int fd, uint64_t size) {
  if (::fallocate(fd, 0, 0, off_t(size)) == 0) return true;
  // Only missing support falls back to ftruncate. ENOSPC must reach the caller, because ftruncate
  // reserves nothing and the shortage would show up only in later writes.
  if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
  return ::ftruncate(fd, off_t(size)) == 0;
}

bool TruncateFd(int fd, uint64_t size) { return ::ftruncate(fd, off_t(size)) == 0; }

bool SetTimesFd(int fd, int64_t atime, int64_t mtime, uint32_t atime_rem, uint32_t mtime_rem) {
  timespec ts[2] = {ToTimespec(atime, atime_rem), ToTimespec(mtime, mtime_rem)};
  return ::futimens(fd, ts) == 0;
}

bool SetTimesAt(int dirfd, const char* name, int64_t atime, int64_t mtime, uint32_t atime_rem,
                uint32_t mtime_rem) {
  timespec ts[2] = {ToTimespec(atime, atime_rem), ToTimespec(mtime, mtime_rem)};
  return ::utimensat(dirfd, name, ts, AT_SYMLINK_NOFOLLOW) == 0;
}

// The mask lets a full st_mode be passed: 0100644 becomes 0644, while the set-id and sticky bits
// stay.
bool SetModeFd(int fd, uint32_t mode) { return ::fchmod(fd, mode_t(mode & 07777)) == 0; }

bool SetModeAt(int dirfd, const char* name, uint32_t mode) {
  // With flags 0 a final link is followed, so its target changes, unlike in SetTimesAt and
  // SetOwnerAt.
  return ::fchmodat(dirfd, name, mode_t(mode & 07777), 0) == 0;
}

bool SetOwnerFd(int fd, uint32_t uid, uint32_t gid) { return ::fchown(fd, uid, gid) == 0; }

bool SetOwnerAt(int dirfd, const char* name, uint32_t uid, uint32_t gid) {
  return ::fchownat(dirfd, name, uid, gid, AT_SYMLINK_NOFOLLOW) == 0;
}

// fdatasync also flushes metadata needed to read the data back, such as a new size, but not
// necessarily the times.
bool SyncData(int fd) { return ::fdatasync(fd) == 0; }

void AdviseSequential(int fd) { ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

bool SetDirect(int fd, bool on) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return false;
  int want = on ? (fl | O_DIRECT) : (fl & ~O_DIRECT);
  // F_SETFL replaces the status flags as a set, so the ones read above are passed back with only
  // O_DIRECT changed.
  return want == fl || ::fcntl(fd, F_SETFL, want) == 0;
}

bool SyncFileSystem(int fd) { return ::syncfs(fd) == 0; }

}  // namespace os
