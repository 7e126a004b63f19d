/*
 * Passes variable-size entries between threads through one region by moving two growing byte
 * positions under a single lock. Reserve writes a header at the head and counts the entry at once,
 * Commit only flips the header's state, and Front, Peek and Pop walk from the tail by adding each
 * header's span. Payloads are filled and read outside the lock, so the state change made under it
 * is what hands the bytes over.
 */
#include "verify/digest_ring.h"

#include <cerrno>

#include "os/memory.h"

namespace verify {

namespace {

constexpr size_t kAlign = 16;

size_t RoundUp(size_t n, size_t a) { return (n + a - 1) / a * a; }

}  // namespace

// Placed in front of every entry and every stretch of padding.
struct DigestRing::Header {
  enum State : uint32_t { kReserved = 1, kCommitted = 2, kPadding = 3 };
  uint32_t span;     // bytes from this header to the next one
  uint32_t state;    // State
  uint64_t payload;  // payload bytes asked for
};

DigestRing::~DigestRing() { os::ReleaseMemory(base_, capacity_); }

bool DigestRing::Init(size_t capacity) {
  capacity = RoundUp(capacity < os::kPageSize ? os::kPageSize : capacity, os::kPageSize);
  void* p = os::ReserveMemory(capacity);
  if (!p) return false;
  if (!os::CommitMemory(p, capacity)) {
    int saved = errno;
    os::ReleaseMemory(p, capacity);
    errno = saved;
    return false;
  }
  // The old region goes only once the new one is fully committed, so a failed Init leaves the ring
  // as it was.
  os::ReleaseMemory(base_, capacity_);
  base_ = static_cast<uint8_t*>(p);
  capacity_ = capacity;
  util::ConditionLock l(cond_);
  head_ = tail_ = 0;
  count_ = 0;
  closed_ = false;
  return true;
}

// With 4096 bytes, 4096 - 28 - 16 = 4052 rounds down to 4048; header, payload and slack then take
// 4092.
size_t DigestRing::MaxEntrySize() const {
  size_t room = capacity_ - kSlack - sizeof(Header);
  return room / kAlign * kAlign;
}

DigestRing::Header* DigestRing::At(uint64_t pos) const {
  return reinterpret_cast<Header*>(base_ + pos % capacity_);
}

void* DigestRing::Reserve(size_t size, const AbortFn& aborted) {
  // Testing base_ first matters: with no region, the subtraction in MaxEntrySize would wrap
  // around.
  if (!base_ || size > MaxEntrySize()) {
    errno = E2BIG;
    return nullptr;
  }
  static_assert(sizeof(Header) == kAlign);
  const size_t need = sizeof(Header) + RoundUp(size, kAlign);
  util::ConditionLock l(cond_);
  for (;;) {
    if (closed_) {
      errno = EPIPE;
      return nullptr;
    }
    // An empty ring starts over at the beginning of the region, so that any
    // entry up to MaxEntrySize fits into it without padding.
    if (count_ == 0) head_ = tail_ = RoundUp(head_, capacity_);
    // Entries never straddle the end. With 4096 bytes, head_ at 3584 and need 528, only 512
    // remain, so 512 become padding and the entry starts at offset 0. Positions and spans are
    // multiples of 16, so the remainder can hold a header.
    const size_t room_to_end = capacity_ - head_ % capacity_;
    const size_t pad = room_to_end < need ? room_to_end : 0;
    if (pad + need + kSlack <= FreeLocked()) {
      if (pad) {
        Header* p = At(head_);
        p->span = static_cast<uint32_t>(pad);
        p->state = Header::kPadding;
        p->payload = 0;
        head_ += pad;
      }
      Header* h = At(head_);
      h->span = static_cast<uint32_t>(need);
      h->state = Header::kReserved;
      h->payload = size;
      head_ += need;
      ++count_;
      return h + 1;
    }
    // The predicate runs with the ring's lock held.
    if (aborted && aborted()) {
      errno = ECANCELED;
      return nullptr;
    }
    cond_.Wait(kWaitStepMs);
  }
}

void DigestRing::Commit(void* entry) {
  Header* h = static_cast<Header*>(entry) - 1;
  {
    util::ConditionLock l(cond_);
    h->state = Header::kCommitted;
  }
  cond_.Notify();
}

void* DigestRing::Front(bool wait, const AbortFn& aborted, size_t* size) {
  util::ConditionLock l(cond_);
  for (;;) {
    if (count_ > 0) {
      Header* h = At(tail_);
      if (h->state == Header::kCommitted) {
        if (size) *size = h->payload;
        return h + 1;
      }
    }
    // After Close, an entry reserved but not yet committed still keeps a waiting consumer here.
    if (!wait || (closed_ && count_ == 0)) return nullptr;
    if (aborted && aborted()) return nullptr;
    cond_.Wait(kWaitStepMs);
  }
}

// Keeps the tail on a real entry, as Front expects. The head_ test comes first because the bytes
// at head_ may be a stale header.
void DigestRing::SkipPaddingLocked() {
  while (tail_ != head_ && At(tail_)->state == Header::kPadding) tail_ += At(tail_)->span;
}

void DigestRing::Pop() {
  {
    util::ConditionLock l(cond_);
    if (count_ == 0) return;
    tail_ += At(tail_)->span;
    --count_;
    SkipPaddingLocked();
  }
  cond_.Notify();
}

void* DigestRing::Peek(size_t index, size_t* size) const {
  util::ConditionLock l(cond_);
  size_t seen = 0;
  for (uint64_t pos = tail_; pos != head_; pos += At(pos)->span) {
    Header* h = At(pos);
    if (h->state == Header::kPadding) continue;
    // Uncommitted entries count too, so an index always means a place in reservation order.
    if (seen++ < index) continue;
    if (h->state != Header::kCommitted) return nullptr;
    if (size) *size = h->payload;
    return h + 1;
  }
  return nullptr;
}

bool DigestRing::NearlyFull() const {
  util::ConditionLock l(cond_);
  return FreeLocked() <= kSlack + kNearlyFullFree;
}

size_t DigestRing::Count() const {
  util::ConditionLock l(cond_);
  return count_;
}

// Reserved entries count before their commit, so they hold up this wait as well.
bool DigestRing::WaitEmpty(const AbortFn& aborted) {
  util::ConditionLock l(cond_);
  while (count_ > 0) {
    if (aborted && aborted()) return false;
    cond_.Wait(kWaitStepMs);
  }
  return true;
}

void DigestRing::Wake() { cond_.Notify(); }

void DigestRing::Close() {
  {
    util::ConditionLock l(cond_);
    closed_ = true;
  }
  cond_.Notify();
}

bool DigestRing::Closed() const {
  util::ConditionLock l(cond_);
  return closed_;
}

}  // namespace verify
