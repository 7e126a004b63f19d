// A small file mapped shared into the process: state that the running
// processes of one user keep together (the run registry).
//
// The file lives in a directory that only its user can write (the per-user
// runtime directory). It is refused when another user could have written it:
// a directory open to others, a file that is not a regular file owned by the
// user. A file of the user's own that others could write, or of another size,
// is made private and brought to its size; the caller then treats its
// content as lost (repaired()).
//
// Ownership and threads: one object owns the descriptor and the mapping and
// unmaps on destruction. It is used by one thread at a time; what the bytes
// mean, and the lock that guards them between processes, belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "os/fd.h"

namespace os {

class SharedFileMap {
 public:
  enum class Status {
    kOk,
    kUnsafe,  // another user could write the directory or the file
    kFailed,  // a system call failed (errno kept)
  };

  SharedFileMap() = default;
  ~SharedFileMap() { Close(); }
  SharedFileMap(const SharedFileMap&) = delete;
  SharedFileMap& operator=(const SharedFileMap&) = delete;

  // Opens or creates (mode 0600) the file `name` in `dir` and maps `size`
  // bytes of it shared. Sets `*why` to the reason unless the result is kOk.
  // The bytes may be touched only after ResizeIfNeeded, with the caller's
  // lock held: a file shorter than the mapping would fault.
  Status Open(const std::string& dir, const std::string& name, size_t size, std::string* why);
  // With the caller's lock between the processes held: brings the file to
  // the mapped size when another size is found (the caller then treats the
  // content as lost). It is never cut below the mapping, so that no process
  // touching its mapping meanwhile faults. True when it is of that size now;
  // `*changed` tells whether it had to be changed. False with errno when the
  // file cannot be measured or resized.
  bool ResizeIfNeeded(bool* changed);
  void Close();

  // A 32-bit word of the mapping as a futex shared with the other processes
  // that map the file. WaitWhile blocks the calling thread while the word
  // at `offset` holds `value`, for up to `timeout_ms`: true when woken or
  // the word differs, false on time-out. The word is compared by the
  // kernel, so the caller needs no lock. WakeAll wakes every waiter.
  bool WaitWhile(size_t offset, uint32_t value, uint32_t timeout_ms) const;
  void WakeAll(size_t offset) const;
  // The word's value now (0 when the offset is out of range).
  uint32_t LoadWord(size_t offset) const;

  bool IsOpen() const { return data_ != nullptr; }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  const std::string& path() const { return path_; }
  // Open made the file private again (it was open to the group or others):
  // its content cannot be trusted.
  bool repaired() const { return repaired_; }

 private:
  UniqueFd fd_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  std::string path_;
  bool repaired_ = false;
};

}  // namespace os
