/*
 * Reserves the whole address range in Init, then commits pages from its start as Grow and
 * AddUsedSize ask for more. Release gives the range back and resets every field, so Init can be
 * called again.
 */
#include "util/vbuf.h"

#include <cerrno>

#include "os/memory.h"

namespace util {

namespace {
size_t RoundUpPage(size_t n) { return (n + os::kPageSize - 1) & ~(os::kPageSize - 1); }
}  // namespace

bool VBuf::Init(size_t max_size, size_t initial, bool for_io, size_t small_head) {
  Release();
  if (max_size == 0 || max_size > (SIZE_MAX / 2)) {
    errno = EINVAL;
    return false;
  }
  // Grow commits at most RoundUpPage(max_size_), so this extra page stays uncommitted as the
  // guard.
  reserved_ = RoundUpPage(max_size) + os::kPageSize;
  void* p = for_io ? os::ReserveIoMemory(reserved_, small_head) : os::ReserveMemory(reserved_);
  if (!p) {
    reserved_ = 0;
    return false;
  }
  buf_ = static_cast<uint8_t*>(p);
  max_size_ = max_size;
  if (initial && !Grow(initial)) {
    // Release may change errno, so the reason for the failed Grow is carried across it.
    int saved = errno;
    Release();
    errno = saved;
    return false;
  }
  return true;
}

bool VBuf::Grow(size_t size) {
  if (!buf_ || size > max_size_) {
    errno = ENOMEM;
    return false;
  }
  if (size <= committed_) return true;
  size_t want = RoundUpPage(size);
  if (!os::CommitMemory(buf_ + committed_, want - committed_)) return false;
  committed_ = want;
  return true;
}

bool VBuf::AddUsedSize(size_t more) {
  // Comparing by subtraction keeps used_ + more from wrapping around.
  if (more > max_size_ || used_ > max_size_ - more) {
    errno = ENOMEM;
    return false;
  }
  if (!Grow(used_ + more)) return false;
  used_ += more;
  return true;
}

void VBuf::Release() {
  if (buf_) os::ReleaseMemory(buf_, reserved_);
  buf_ = nullptr;
  max_size_ = reserved_ = committed_ = used_ = 0;
}

}  // namespace util
