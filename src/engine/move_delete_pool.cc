#include "engine/move_delete_pool.h"

#include <sys/stat.h>

#include <utility>

namespace engine {

MoveDeletePool::MoveDeletePool(DeleteFn del, AbortFn aborted)
    : del_(std::move(del)), aborted_(std::move(aborted)) {}

MoveDeletePool::~MoveDeletePool() {
  Settle();
  {
    util::ConditionLock l(cond_);
    quit_ = true;
  }
  work_q_.NotifyAll();
  threads_.clear();  // joins
}

bool MoveDeletePool::Start(int threads) {
  for (int i = 0; i < threads; ++i) {
    auto t = os::StartThread([this] { Loop(); }, 256 * 1024);
    if (!t) break;
    threads_.push_back(std::move(t));
  }
  return !threads_.empty();
}

void MoveDeletePool::Hand(MoveRecord* rec) {
  util::ConditionLock l(cond_);
  while (count_ == kSlots) {
    if (aborted_()) return;
    cond_.Wait(100);
  }
  // Swapped in, so that the slot's old string room goes back to the caller.
  std::swap(slots_[(head_ + count_) % kSlots], *rec);
  ++count_;
  work_q_.NotifyOne();
}

void MoveDeletePool::Settle() {
  util::ConditionLock l(cond_);
  while (count_ > 0 || busy_ > 0) {
    if (aborted_()) {
      // Not deleted: the sources stay.
      for (; count_ > 0; --count_, head_ = (head_ + 1) % kSlots) slots_[head_].dir.reset();
    }
    cond_.Wait(100);
  }
}

bool MoveDeletePool::CanTake() const {
  if (count_ == 0 || in_dir_) return false;
  return !S_ISDIR(slots_[head_].mode) || busy_ == 0;
}

void MoveDeletePool::Loop() {
  MoveRecord rec;  // this thread's record; its string room is kept
  util::ConditionLock l(cond_);
  for (;;) {
    while (!CanTake() && !quit_) cond_.Wait(work_q_);
    if (!CanTake()) return;  // quit, and nothing left
    std::swap(rec, slots_[head_]);
    head_ = (head_ + 1) % kSlots;
    --count_;
    ++busy_;
    const bool dir = S_ISDIR(rec.mode);
    in_dir_ = dir;
    cond_.UnLock();
    if (!aborted_()) del_(rec);
    rec.dir.reset();  // the directory's descriptor may close now
    cond_.Lock();
    --busy_;
    if (dir) {
      in_dir_ = false;
      // The records behind the directory may all go now.
      if (count_ > 1) work_q_.NotifyAll();
    }
    cond_.Notify();
  }
}

}  // namespace engine
