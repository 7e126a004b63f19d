// A buffer whose address range is reserved once at its maximum size (plus one
// 4 KiB guard page) and committed in steps as it fills. Growth past the
// maximum fails. The start address is page aligned and never moves, so the
// buffer can hold O_DIRECT data and pointers into it stay valid.
//
// Not thread-safe: the owner serialises Grow/Release; data may be read and
// written by any thread once committed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace util {

class VBuf {
 public:
  VBuf() = default;
  ~VBuf() { Release(); }
  VBuf(const VBuf&) = delete;
  VBuf& operator=(const VBuf&) = delete;

  // Reserves `max_size` bytes and commits the first `initial` of them. With
  // `for_io` the range starts on a huge-page boundary and is backed by huge
  // pages where the system has them (buffers for direct I/O), except for its
  // first `small_head` bytes (see os::ReserveIoMemory).
  bool Init(size_t max_size, size_t initial = 0, bool for_io = false, size_t small_head = 0);
  // Commits up to `size` bytes (rounded up to pages). False past max_size or
  // when the system refuses; the committed part stays as it was.
  bool Grow(size_t size);
  // Commits `more` bytes past `used`, i.e. Grow(used() + more).
  bool AddUsedSize(size_t more);
  void Release();

  uint8_t* Buf() const { return buf_; }
  size_t Size() const { return committed_; }
  size_t MaxSize() const { return max_size_; }
  size_t UsedSize() const { return used_; }
  void SetUsedSize(size_t n) { used_ = n; }
  uint8_t* UsedEnd() const { return buf_ + used_; }
  size_t RemainSize() const { return committed_ - used_; }

 private:
  uint8_t* buf_ = nullptr;
  size_t max_size_ = 0;
  size_t reserved_ = 0;
  size_t committed_ = 0;
  size_t used_ = 0;
};

}  // namespace util
