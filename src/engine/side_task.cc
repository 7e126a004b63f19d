/*
 * Passes one piece of work between two threads through a state kept under one lock: whichever side
 * first finds it posted runs it, and the producer then collects the result and resets the state.
 */
#include "engine/side_task.h"

namespace engine {

namespace {
constexpr uint32_t kWaitMs = 100;
}  // namespace

void SideTask::Post(std::function<bool()> work) {
  {
    util::ConditionLock lock(cond_);
    work_ = std::move(work);
    state_ = State::kPosted;
    result_ = false;
  }
  if (wake_) wake_();
}

bool SideTask::Wait() {
  util::ConditionLock lock(cond_);
  for (;;) {
    if (state_ == State::kDone || state_ == State::kNone) break;
    if (state_ == State::kPosted) {
      // Not taken yet (the consumer is busy writing): done here rather than
      // waited for.
      RunLocked();
      continue;
    }
    // An abort does not cut short work that is already running, so its end is still awaited before
    // returning.
    if (Aborted()) {
      while (state_ == State::kRunning) cond_.Wait(kWaitMs);
      break;
    }
    cond_.Wait(kWaitMs);
  }
  const bool r = state_ == State::kDone && result_;
  state_ = State::kNone;
  work_ = nullptr;
  return r && !Aborted();
}

bool SideTask::Posted() {
  util::ConditionLock lock(cond_);
  return state_ == State::kPosted;
}

bool SideTask::RunPosted() {
  util::ConditionLock lock(cond_);
  if (state_ != State::kPosted) return false;
  RunLocked();
  return true;
}

void SideTask::RunLocked() {
  // Leaving kPosted before the lock is dropped keeps the other thread from running the same work
  // again.
  state_ = State::kRunning;
  std::function<bool()> work = work_;
  cond_.UnLock();
  const bool r = work();
  cond_.Lock();
  result_ = r;
  state_ = State::kDone;
  cond_.Notify();
}

}  // namespace engine
