// Per-user named locks between processes.
//
// A lock named N is the file "<runtime dir>/N.lock", locked with an
// open-file-description lock on its first byte range. The runtime directory
// is $XDG_RUNTIME_DIR when set, else /tmp/olx-<uid>, created with mode 0700
// and refused unless it is a directory owned by the user and not open to
// others. The kernel drops the lock when its holder dies. Locks are exclusive
// between every NamedLock object, also two in one process.
#pragma once

#include <string>
#include <string_view>

#include "os/fd.h"

namespace os {

// The per-user runtime directory (created when it is /tmp/olx-<uid>).
// Returns false with errno set when it cannot be made or is not safe.
bool RuntimeDir(std::string* dir);

// One named lock. Open once, then Lock/TryLock and Unlock any number of
// times. The object is used by one thread at a time; destruction releases
// the lock.
class NamedLock {
 public:
  NamedLock() = default;
  ~NamedLock() = default;
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // Opens (creating with mode 0600) the lock file for `name`. A '/' or NUL in
  // the name is replaced by '_'; an over-long name is cut. False with errno.
  bool Open(std::string_view name);
  // Opens the lock file for `name` only when it exists. False with errno
  // (ENOENT when there is none).
  bool OpenExisting(std::string_view name);
  bool IsOpen() const { return fd_.valid(); }
  // Removes the lock file from the directory; a lock held stays held until
  // Close. False with errno.
  bool Remove();
  // Releases the lock and closes the file.
  void Close();
  // Waits without time limit for the lock. False with errno set.
  bool Lock();
  // Takes the lock only when it is free now (zero time-out). False with errno
  // EAGAIN when another holder has it.
  bool TryLock();
  void Unlock();
  bool held() const { return held_; }
  const std::string& file_path() const { return path_; }

 private:
  bool OpenFile(std::string_view name, int flags);

  UniqueFd fd_;
  std::string path_;
  bool held_ = false;
};

// Holds a NamedLock for a scope (when it could be taken: check ok()).
class NamedLockGuard {
 public:
  explicit NamedLockGuard(NamedLock& l) : l_(l), ok_(l.Lock()) {}
  ~NamedLockGuard() {
    if (ok_) l_.Unlock();
  }
  NamedLockGuard(const NamedLockGuard&) = delete;
  NamedLockGuard& operator=(const NamedLockGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  NamedLock& l_;
  bool ok_;
};

}  // namespace os
