/*
 * Small wrappers over POSIX calls for finding and preparing a directory. A check describes the
 * path only at that moment, so the steps that create something also cope with an entry that
 * appears in between, through O_EXCL or by accepting EEXIST.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "os/dst_file.h"
#include "os/fd.h"
#include "os/settings_dir.h"

namespace os {

bool ProgramDir(std::string* dir) {
  std::vector<char> buf(PATH_MAX + 1);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return false;
    // readlink neither terminates the text nor reports truncation, so a completely filled buffer
    // counts as too small and is doubled.
    if (static_cast<size_t>(n) < buf.size()) {
      std::string p(buf.data(), static_cast<size_t>(n));
      size_t slash = p.rfind('/');
      if (slash == std::string::npos) {
        errno = ENOENT;
        return false;
      }
      *dir = slash == 0 ? "/" : p.substr(0, slash);
      return true;
    }
    if (buf.size() > 65536) {
      errno = ENAMETOOLONG;
      return false;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string HomeDir() {
  const char* h = getenv("HOME");
  if (h && *h) return h;
  struct passwd pw, *res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir)
    return res->pw_dir;
  return "";
}

bool IsAdmin() { return geteuid() == 0; }

bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsWritableDir(const std::string& dir) {
  return IsDirectory(dir) && access(dir.c_str(), W_OK | X_OK) == 0;
}

bool MakeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) {
    errno = ENOENT;
    return false;
  }
  if (IsDirectory(dir)) return true;
  size_t slash = dir.find_last_of('/');
  // Parents come first: for "/a/b/c" the recursion climbs to an existing directory, then mkdir
  // runs on the way back. A slash at offset 0 ends it, as the parent is then the root.
  if (slash != std::string::npos && slash > 0) {
    std::string parent = dir.substr(0, slash);
    if (!MakeDirs(parent, mode)) return false;
  }
  // EEXIST is no failure yet: another process may have been quicker, or `dir` ends in a slash and
  // the call for its parent already made it.
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return false;
  if (!IsDirectory(dir)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

bool CopyFileNoReplace(const std::string& from, const std::string& to) {
  // O_NONBLOCK keeps open from waiting for a writer when `from` is a FIFO; the regular-file check
  // then rejects it.
  UniqueFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return false;
  struct stat st;
  if (fstat(in.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  UniqueFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return false;
  uint64_t copied = 0;
  if (CopyFileData(in.get(), out.get(), &copied) && fsync(out.get()) == 0) return true;
  // Closing and unlinking can change errno, so the error of the copy is kept across the cleanup.
  const int saved = errno;
  out.Reset();
  unlink(to.c_str());
  errno = saved;
  return false;
}

bool RenamePath(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0;
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool SymlinkIfAbsent(const std::string& target, const std::string& link) {
  if (PathExists(link)) return true;
  return symlink(target.c_str(), link.c_str()) == 0 || errno == EEXIST;
}

}  // namespace os
