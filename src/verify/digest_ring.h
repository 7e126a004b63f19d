// A first-in first-out ring of variable-size entries in one fixed region,
// handing work from producer threads to a consumer thread (the writer's list
// of written files for the verify thread, for instance).
//
// The region is set up once by Init; entries are carved out of it in order
// and given back in the same order, so nothing is allocated per entry. Each
// entry is contiguous and 16-byte aligned. A producer reserves an entry,
// fills it without the lock and commits it; the consumer sees entries in
// reservation order and only once committed, works on the front entry
// without the lock and pops it when done. Several entries may be reserved
// before they are committed (committed out of order, they are still seen in
// reservation order).
//
// The ring owns its lock and condition; nobody outside touches them. Every
// wait is taken in steps of 100 ms, and between steps the caller's abort
// predicate is asked whether to give up.
//
// Threads: Reserve and Commit from any producer thread; Front and Pop from
// one consumer thread at a time; everything else from any thread. Init and
// the destructor when no other thread uses the ring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "util/condition.h"

namespace verify {

// Asked between wait steps: true gives up the wait. May be empty (never).
using AbortFn = std::function<bool()>;

class DigestRing {
 public:
  // Room kept free beyond every entry; an entry is placed only when its size
  // plus this fits into the free space.
  static constexpr size_t kSlack = 28;
  // Free space (less kSlack) at or below which the ring counts as nearly
  // full, so that the producer asks the consumer to catch up.
  static constexpr size_t kNearlyFullFree = 0x12000;
  // Length of one wait step.
  static constexpr uint32_t kWaitStepMs = 100;

  DigestRing() = default;
  ~DigestRing();
  DigestRing(const DigestRing&) = delete;
  DigestRing& operator=(const DigestRing&) = delete;

  // Sets up a region of `capacity` bytes (rounded up to the page size).
  // False with errno kept when the memory cannot be had.
  bool Init(size_t capacity);
  size_t Capacity() const { return capacity_; }

  // Largest payload a single entry can have in this ring.
  size_t MaxEntrySize() const;

  // Reserves an entry of `size` bytes and returns its payload, waiting while
  // the ring is full. Null with errno set when the entry can never fit
  // (E2BIG), the ring is closed (EPIPE) or `aborted` said to give up
  // (ECANCELED).
  void* Reserve(size_t size, const AbortFn& aborted);
  // Publishes an entry returned by Reserve and wakes the consumer.
  void Commit(void* entry);

  // The oldest entry and its payload size, or null: with `wait`, waits until
  // it is committed, and returns null only when the ring is closed and
  // empty, or `aborted` says so; without, returns null when it is not there
  // yet. The entry stays in the ring until Pop.
  void* Front(bool wait, const AbortFn& aborted, size_t* size = nullptr);
  // Gives the front entry back (it must have been returned by Front) and
  // wakes the producers and anyone waiting in WaitEmpty.
  void Pop();
  // The entry `index` places behind the front (0: the front) and its
  // payload size, without waiting: null when there is no such entry or it
  // is not committed yet. For the consumer, which may work on entries
  // ahead of the front; they stay in the ring until popped in turn.
  void* Peek(size_t index, size_t* size = nullptr) const;

  // Whether the free space, less kSlack, is at most kNearlyFullFree.
  bool NearlyFull() const;
  // Entries reserved and not yet popped.
  size_t Count() const;
  bool Empty() const { return Count() == 0; }
  // Waits until every entry has been popped; false when `aborted` gave up
  // first.
  bool WaitEmpty(const AbortFn& aborted);

  // Wakes every waiter so that it asks its abort predicate at once.
  void Wake();
  // Refuses further reservations and wakes every waiter. The consumer still
  // sees the entries committed before.
  void Close();
  bool Closed() const;

 private:
  struct Header;

  size_t FreeLocked() const REQUIRES(cond_) { return capacity_ - (head_ - tail_); }
  Header* At(uint64_t pos) const;
  // Steps the tail over padding left at the end of the region.
  void SkipPaddingLocked() REQUIRES(cond_);

  mutable util::Condition cond_;
  uint8_t* base_ = nullptr;  // the region, owned
  size_t capacity_ = 0;
  // Byte positions that only grow; their difference is the space in use
  // (entries and padding), position % capacity_ the place in the region.
  uint64_t head_ GUARDED_BY(cond_) = 0;
  uint64_t tail_ GUARDED_BY(cond_) = 0;
  size_t count_ GUARDED_BY(cond_) = 0;
  bool closed_ GUARDED_BY(cond_) = false;
};

}  // namespace verify
