/*
 * Threads share a ring through three counts, reduced modulo its size to find a slot: Add advances
 * added_, Main claimed_ and Take taken_, with 2 slots count 5 being slot 1.
 */
#include "verify/ordered_workers.h"

#include <algorithm>
#include <cerrno>

namespace verify {

bool OrderedWorkers::Start(uint32_t workers, size_t slots, WorkFn fn) {
  // Joins earlier threads first, since the vectors and counts below are reset without the lock.
  Stop();
  fn_ = std::move(fn);
  // At least one slot, so the modulo never divides by zero.
  done_.assign(std::max<size_t>(slots, 1), 0);
  work_.assign(done_.size(), 0);
  added_ = claimed_ = taken_ = 0;
  stop_ = false;
  for (uint32_t i = 0; i < std::max<uint32_t>(workers, 1); ++i) {
    auto t = os::StartThread([this, i] { Main(i); });
    if (!t) {
      const int err = errno;
      Stop();
      errno = err;
      return false;
    }
    threads_.push_back(std::move(t));
  }
  return true;
}

void OrderedWorkers::Stop() {
  {
    util::ConditionLock l(cond_);
    stop_ = true;
  }
  idle_.NotifyAll();
  // Joined without the lock: a worker needs it again to leave Main.
  for (auto& t : threads_) t->Join(util::Condition::kInfinite);
  threads_.clear();
}

void OrderedWorkers::Add(bool work) {
  {
    util::ConditionLock l(cond_);
    const size_t i = size_t(added_ % done_.size());
    done_[i] = !work;
    work_[i] = work;
    ++added_;
  }
  // A slot without work wakes nobody; Take finds it done.
  if (work) idle_.NotifyOne();
}

size_t OrderedWorkers::Take() {
  util::ConditionLock l(cond_);
  const size_t i = size_t(taken_ % done_.size());
  while (!done_[i]) cond_.Wait();
  ++taken_;
  return i;
}

void OrderedWorkers::Drain() {
  while (Pending() > 0) Take();
}

void OrderedWorkers::Main(uint32_t worker) {
  util::ConditionLock l(cond_);
  while (!stop_) {
    // Slots the owner took before any worker came to them needed no work;
    // their places may hold newer work by now, which is claimed at its own
    // place, never at theirs.
    if (claimed_ < taken_) claimed_ = taken_;
    if (claimed_ == added_) {
      cond_.Wait(idle_);
      continue;
    }
    const size_t i = size_t(claimed_ % done_.size());
    // Advanced before unlocking, so no other worker claims this slot.
    ++claimed_;
    if (!work_[i]) continue;
    cond_.UnLock();
    fn_(worker, i);
    cond_.Lock();
    done_[i] = 1;
    // Wakes the owner, which rechecks its own slot in Take.
    cond_.Notify();
  }
}

}  // namespace verify
