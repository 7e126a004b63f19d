/*
 * Maps a small file so that several processes share its bytes, and uses words in it as futexes to
 * sleep and wake across them. Open checks the directory and then the opened file before mapping
 * it; ResizeIfNeeded must then give the file its mapped length before the bytes are touched. The
 * descriptor is kept for that resizing.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "os/shared_file_map.h"

namespace os {

SharedFileMap::Status SharedFileMap::Open(const std::string& dir, const std::string& name,
                                          size_t size, std::string* why) {
  Close();
  const uid_t me = geteuid();
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    *why = dir + ": " + std::strerror(errno);
    return Status::kFailed;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != me || (st.st_mode & 022) != 0) {
    *why = dir + " is not a directory of this user closed to others";
    errno = EACCES;
    return Status::kUnsafe;
  }
  std::string path = dir + "/" + name;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    const int e = errno;
    // A symlink in its place (ELOOP), or a file of another user's that this
    // one may not open.
    *why = path + ": " + std::strerror(e);
    errno = e;
    return e == ELOOP || e == EACCES || e == EPERM ? Status::kUnsafe : Status::kFailed;
  }
  if (::fstat(fd.get(), &st) != 0) {
    *why = path + ": " + std::strerror(errno);
    return Status::kFailed;
  }
  // Checked on the open descriptor, so the answer concerns the very file that gets mapped, even if
  // the name is replaced meanwhile.
  if (!S_ISREG(st.st_mode) || st.st_uid != me) {
    *why = path + " is not a regular file of this user";
    errno = EACCES;
    return Status::kUnsafe;
  }
  repaired_ = false;
  if ((st.st_mode & 077) != 0) {
    if (::fchmod(fd.get(), 0600) != 0) {
      *why = path + ": " + std::strerror(errno);
      return Status::kFailed;
    }
    repaired_ = true;
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) {
    *why = path + ": " + std::strerror(errno);
    return Status::kFailed;
  }
  // Members are set only after the mapping has succeeded; on the earlier returns the local
  // descriptor closes itself and the object stays closed.
  fd_ = std::move(fd);
  data_ = static_cast<uint8_t*>(p);
  size_ = size;
  path_ = std::move(path);
  return Status::kOk;
}

bool SharedFileMap::ResizeIfNeeded(bool* changed) {
  *changed = false;
  if (!fd_) {
    errno = EBADF;
    return false;
  }
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return false;
  // A newly created file has length 0, so with a nonzero mapped size it is extended, reads as
  // zeros and is reported as changed.
  if (static_cast<uint64_t>(st.st_size) == size_) return true;
  // Shorter: the mapping would fault past the end. Longer: not this layout.
  if (::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0) return false;
  *changed = true;
  return true;
}

bool SharedFileMap::WaitWhile(size_t offset, uint32_t value, uint32_t timeout_ms) const {
  if (!data_ || offset + 4 > size_ || offset % 4 != 0) {
    errno = EINVAL;
    return false;
  }
  struct timespec ts;
  ts.tv_sec = timeout_ms / 1000;
  // 2500 ms becomes 2 s and 500,000,000 ns, which keeps tv_nsec below one second.
  ts.tv_nsec = long(timeout_ms % 1000) * 1000000L;
  long rc = ::syscall(SYS_futex, data_ + offset, FUTEX_WAIT, value, &ts, nullptr, 0);
  // EAGAIN means the word already differed and EINTR that a signal arrived, so true does not prove
  // a change and callers have to look at the word again.
  return rc == 0 || errno == EAGAIN || errno == EINTR;
}

uint32_t SharedFileMap::LoadWord(size_t offset) const {
  if (!data_ || offset + 4 > size_ || offset % 4 != 0) return 0;
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(data_ + offset), __ATOMIC_RELAXED);
}

// The word has to be changed before this call; otherwise a woken waiter that checks it finds the
// old value and sleeps again.
void SharedFileMap::WakeAll(size_t offset) const {
  if (!data_ || offset + 4 > size_ || offset % 4 != 0) return;
  ::syscall(SYS_futex, data_ + offset, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void SharedFileMap::Close() {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  fd_.Reset();
  path_.clear();
}

}  // namespace os
