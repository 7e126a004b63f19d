/*
 * Finds or makes the per-user directory, turns a lock name into a file in it, and takes or drops a
 * write lock on that file's first byte. A lock can be taken only after a successful open, and
 * held_ together with fd_ decides what the lock, unlock and close paths do.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/lock_file.h"

namespace os {

namespace {

// With ".lock" added, a cut name comes to 205 bytes, under the usual 255-byte limit for one file
// name.
constexpr size_t kMaxLockName = 200;

bool CheckOwnDir(const std::string& dir) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return false;
  // Because lstat does not follow links, a symlink fails the directory test. Group or other write
  // permission also refuses it: 0755 & 022 is 0, but 0775 & 022 is 020.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    errno = EACCES;
    return false;
  }
  return true;
}

bool SetLock(int fd, short type, bool wait) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  // The open-file-description commands fail with EINVAL unless this is 0.
  fl.l_pid = 0;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EACCES) errno = EAGAIN;
    return false;
  }
}

}  // namespace

bool RuntimeDir(std::string* dir) {
  const char* xdg = getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg) {
    std::string d = xdg;
    struct stat st;
    if (stat(d.c_str(), &st) != 0) {
      // A test (or a fresh session) may name a directory that is not there
      // yet; make it private.
      if (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return false;
      if (stat(d.c_str(), &st) != 0) return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
    *dir = d;
    return true;
  }
  std::string d = "/tmp/olx-" + std::to_string(geteuid());
  if (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return false;
  if (!CheckOwnDir(d)) return false;
  *dir = d;
  return true;
}

bool NamedLock::OpenFile(std::string_view name, int flags) {
  std::string dir;
  if (!RuntimeDir(&dir)) return false;
  std::string n(name.substr(0, kMaxLockName));
  for (char& c : n) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (n.empty() || n == "." || n == "..") n = "_" + n;
  std::string path = dir + "/" + n + ".lock";
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | flags, 0600);
  if (fd < 0) return false;
  // The old lock is given up only once the new file is open, so a failed open leaves it held. This
  // must precede Reset, which replaces the descriptor that Unlock needs.
  Unlock();
  fd_.Reset(fd);
  path_ = std::move(path);
  return true;
}

bool NamedLock::Open(std::string_view name) { return OpenFile(name, O_CREAT); }

bool NamedLock::OpenExisting(std::string_view name) { return OpenFile(name, 0); }

bool NamedLock::Remove() {
  if (path_.empty()) {
    errno = EBADF;
    return false;
  }
  return unlink(path_.c_str()) == 0;
}

void NamedLock::Close() {
  Unlock();
  fd_.Reset();
  path_.clear();
}

bool NamedLock::Lock() {
  if (!fd_.valid()) {
    errno = EBADF;
    return false;
  }
  // Locks do not nest: a repeated call succeeds at once, and a single Unlock releases.
  if (held_) return true;
  held_ = SetLock(fd_.get(), F_WRLCK, true);
  return held_;
}

bool NamedLock::TryLock() {
  if (!fd_.valid()) {
    errno = EBADF;
    return false;
  }
  if (held_) return true;
  held_ = SetLock(fd_.get(), F_WRLCK, false);
  return held_;
}

void NamedLock::Unlock() {
  if (!held_ || !fd_.valid()) return;
  int saved = errno;
  SetLock(fd_.get(), F_UNLCK, false);
  errno = saved;
  held_ = false;
}

}  // namespace os
