#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "os/fd.h"
#include "os/whole_file.h"

namespace os {

namespace {

// write() may take only part of the data, so the rest is tried again from where it stopped. Empty
// data succeeds without a call.
bool WriteAll(int fd, const char* p, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool ReadWholeFile(const std::string& path, size_t max_size, std::string* out) {
  out->clear();
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal before its type is
  // checked.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return false;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > max_size) {
    errno = EFBIG;
    return false;
  }
  out->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  for (;;) {
    // With 100 bytes and a limit of 1000, the full buffer grows to 1000, the next read returns 0,
    // and the final resize trims it to 100.
    if (got == out->size()) {
      // The file may have grown since fstat; read on up to the limit.
      if (out->size() >= max_size) {
        char extra;
        ssize_t n = read(fd.get(), &extra, 1);
        if (n > 0) {
          errno = EFBIG;
          return false;
        }
        break;
      }
      out->resize(std::min(max_size, out->size() + 65536));
    }
    ssize_t n = read(fd.get(), out->data() + got, out->size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out->resize(got);
  return true;
}

namespace {

// The file `path` stands for, into `*target`: itself, or where a symbolic
// link there leads; `*exists` and `*st` describe it. False (EISDIR) for a
// directory, which is never replaced.
bool ReplaceTarget(const std::string& path, std::string* target_out, bool* exists,
                   struct stat* st) {
  std::string& target = *target_out;
  target = path;
  *exists = false;
  if (lstat(path.c_str(), st) == 0) {
    if (S_ISLNK(st->st_mode)) {
      std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
      if (real) {
        target = real.get();
        *exists = stat(target.c_str(), st) == 0;
      }
    } else {
      *exists = true;
    }
  }
  if (*exists && S_ISDIR(st->st_mode)) {
    errno = EISDIR;
    return false;
  }
  return true;
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// An unnamed file in `dir`, or an invalid descriptor with errno set
// (EOPNOTSUPP and the like where the file system has none).
UniqueFd OpenUnnamed(const std::string& dir, mode_t mode) {
  return UniqueFd(open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
}

bool NoUnnamedFiles(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// Gives the new file `fd` its mode and `data`, flushed to the disk.
bool FillSynced(int fd, mode_t mode, std::string_view data) {
  return fchmod(fd, mode) == 0 && WriteAll(fd, data.data(), data.size()) && fdatasync(fd) == 0;
}

// Renames `from` over `to`; `from` is removed when that fails.
bool RenameOrDrop(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  int saved = errno;
  unlink(from.c_str());
  errno = saved;
  return false;
}

}  // namespace

bool ReplaceFile(const std::string& path, std::string_view data, mode_t new_mode) {
  struct stat st;
  bool exists = false;
  std::string target;
  if (!ReplaceTarget(path, &target, &exists, &st)) return false;
  mode_t mode = exists ? (st.st_mode & 07777) : new_mode;
  std::string tmp = target + ".tmpXXXXXX";
  // Written unnamed first where the file system allows: a process killed
  // while writing leaves nothing behind. The file gets its temporary name
  // only once it is complete, just before the rename.
  UniqueFd fd = OpenUnnamed(DirOf(target), mode);
  if (fd) {
    if (!FillSynced(fd.get(), mode, data)) return false;
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string name = tmp;
      int raw = mkostemp(name.data(), O_CLOEXEC);  // a free name, taken at once
      if (raw < 0) return false;
      close(raw);
      unlink(name.c_str());
      if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return RenameOrDrop(name, target);
      if (errno != EEXIST) break;  // no /proc: write it named below
    }
  } else if (!NoUnnamedFiles(errno)) {
    return false;
  }
  int raw = mkostemp(tmp.data(), O_CLOEXEC);
  if (raw < 0) return false;
  fd = UniqueFd(raw);
  if (!FillSynced(fd.get(), mode, data) || close(fd.release()) != 0) {
    int saved = errno;
    unlink(tmp.c_str());
    errno = saved;
    return false;
  }
  return RenameOrDrop(tmp, target);
}

bool CheckReplaceable(const std::string& path) {
  if (path.empty() || path.back() == '/') {
    errno = path.empty() ? ENOENT : EISDIR;
    return false;
  }
  struct stat st;
  bool exists = false;
  std::string target;
  if (!ReplaceTarget(path, &target, &exists, &st)) return false;
  if (exists && !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  const std::string dir = DirOf(target);
  struct stat dst;
  if (stat(dir.c_str(), &dst) != 0) return false;
  if (!S_ISDIR(dst.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  UniqueFd probe = OpenUnnamed(dir, 0600);
  if (!probe) {
    if (!NoUnnamedFiles(errno)) return false;
    if (access(dir.c_str(), W_OK | X_OK) != 0) return false;
  }
  if (exists) {
    const uid_t me = geteuid();
    if ((dst.st_mode & S_ISVTX) && me != 0 && st.st_uid != me && dst.st_uid != me) {
      errno = EPERM;
      return false;
    }
    UniqueFd f(open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    int attr = 0;
    if (f && ioctl(f.get(), FS_IOC_GETFLAGS, &attr) == 0 &&
        (attr & (FS_IMMUTABLE_FL | FS_APPEND_FL))) {
      errno = EPERM;
      return false;
    }
  }
  return true;
}

}  // namespace os
