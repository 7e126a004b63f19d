// One piece of work the reader hands to the writer while the writer waits
// for requests: a destination listing, or a destination file's digest on
// another drive, so that both drives work at once.
//
// The producer posts the work (Post) and later waits for its result (Wait);
// the consumer runs it from its wait for the next request (ReqQueue::Next,
// through Posted and RunPosted). Work the consumer has not taken by the time
// the producer waits is run by the producer itself, so the result never
// depends on whether the consumer was free. At most one piece of work is
// posted at a time.
//
// Ownership and threads: the run owns one SideTask (RunContext::Side). Post
// and Wait are the reader's; Posted and RunPosted the writer's. The lock is
// a leaf lock; `wake` (the ring's WakeAll) is called without it.
#pragma once

#include <atomic>
#include <functional>

#include "util/condition.h"

namespace engine {

class SideTask {
 public:
  // `abort` belongs to the run and outlives the hand-over; `wake` wakes the
  // consumer from its wait for requests.
  SideTask(const std::atomic<bool>* abort, std::function<void()> wake)
      : abort_(abort), wake_(std::move(wake)) {}
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;

  // Producer: hands `work` over and wakes the consumer.
  void Post(std::function<bool()> work);
  // Producer: the result of the posted work, running it here when the
  // consumer has not taken it; false when nothing was posted or the run
  // aborts. Waits in 100 ms steps while the consumer runs it.
  bool Wait();

  // Consumer: whether work waits to be taken.
  bool Posted();
  // Consumer: runs the posted work, if it is still there; true when it ran.
  bool RunPosted();

 private:
  enum class State { kNone, kPosted, kRunning, kDone };

  bool Aborted() const { return abort_->load(std::memory_order_relaxed); }
  // Takes the posted work and runs it without the lock.
  void RunLocked() REQUIRES(cond_);

  const std::atomic<bool>* abort_;
  const std::function<void()> wake_;
  util::Condition cond_;
  std::function<bool()> work_ GUARDED_BY(cond_);
  State state_ GUARDED_BY(cond_) = State::kNone;
  bool result_ GUARDED_BY(cond_) = false;
};

}  // namespace engine
