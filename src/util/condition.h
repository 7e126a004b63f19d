// A lock with a condition: Lock/UnLock around the shared state, Wait with a
// millisecond time-out (false on time-out), Notify wakes every waiter. Used for
// every producer/consumer hand-over in the engine. Any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "util/thread_annotations.h"

namespace util {

class ConditionQueue;

class CAPABILITY("mutex") Condition {
 public:
  static constexpr uint32_t kInfinite = 0xffffffffu;

  void Lock() ACQUIRE() { mu_.lock(); }
  void UnLock() RELEASE() { mu_.unlock(); }
  // Caller holds the lock. Returns false when `timeout_ms` passed without a
  // notification (kInfinite waits for ever). Spurious wake-ups return true.
  bool Wait(uint32_t timeout_ms = kInfinite) REQUIRES(this);
  // As Wait, on the further wait queue `q`, which must be one of this
  // Condition's.
  bool Wait(ConditionQueue& q, uint32_t timeout_ms = kInfinite) REQUIRES(this);
  void Notify() { cv_.notify_all(); }

 private:
  friend class ConditionQueue;
  std::mutex mu_;
  std::condition_variable cv_;
};

// A further wait queue on a Condition's lock, for hand-overs where one kind
// of waiter (say, a pool's idle workers) must be woken without waking the
// other: each piece of work wakes one worker instead of the whole pool. Any
// thread; waited on through its Condition (Condition::Wait(queue)) with the
// lock held.
class ConditionQueue {
 public:
  explicit ConditionQueue(Condition& c) : c_(&c) {}
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  friend class Condition;
  const Condition* c_;
  std::condition_variable cv_;
};

// Holds a Condition's lock for a scope.
class SCOPED_CAPABILITY ConditionLock {
 public:
  explicit ConditionLock(Condition& c) ACQUIRE(c) : c_(c) { c_.Lock(); }
  ~ConditionLock() RELEASE() { c_.UnLock(); }
  ConditionLock(const ConditionLock&) = delete;
  ConditionLock& operator=(const ConditionLock&) = delete;

 private:
  Condition& c_;
};

// Plain annotated mutex.
class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.Lock(); }
  ~MutexLock() RELEASE() { m_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

}  // namespace util
