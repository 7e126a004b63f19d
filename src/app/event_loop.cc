/*
 * Runs queued handlers and timers on whichever thread calls Run. One lock, cond_, guards the
 * queue, the timers and the state flags; Run gives it up while a handler runs or while it waits,
 * so handlers may call back into the loop. Queued events go before timers. Once quit_ or ended_ is
 * set, Post and Send refuse new handlers.
 */
#include "app/event_loop.h"

#include <utility>

#include "os/clock.h"

namespace app {

bool EventLoop::Post(Handler h) {
  util::ConditionLock lock(cond_);
  if (ended_ || quit_) return false;
  queue_.push_back(Event{std::move(h), nullptr});
  cond_.Notify();
  return true;
}

bool EventLoop::Send(Handler h) {
  // Queueing here would wait forever, as this thread is the one that empties the queue.
  // OnLoopThread takes cond_ itself, so it is asked before the lock below.
  if (OnLoopThread()) {
    h();
    return true;
  }
  SendState state;
  util::ConditionLock lock(cond_);
  if (ended_ || quit_) return false;
  queue_.push_back(Event{std::move(h), &state});
  cond_.Notify();
  while (!state.done) cond_.Wait();
  return state.ran;
}

void EventLoop::SetTimer(int id, uint32_t interval_ms, Handler h) {
  util::ConditionLock lock(cond_);
  Timer& t = timers_[id];
  t.interval_ms = interval_ms;
  t.due_ms = os::TickMs() + interval_ms;
  t.fn = std::move(h);
  cond_.Notify();
}

void EventLoop::KillTimer(int id) {
  util::ConditionLock lock(cond_);
  timers_.erase(id);
}

void EventLoop::Quit(int code) {
  util::ConditionLock lock(cond_);
  // The first code wins. After a Quit that came before Run, Run returns at once.
  if (quit_ || ended_) return;
  quit_ = true;
  exit_code_ = code;
  DropQueueLocked();
  cond_.Notify();
}

void EventLoop::DropQueueLocked() {
  for (Event& e : queue_) {
    if (e.send) e.send->done = true;
  }
  queue_.clear();
}

bool EventLoop::OnLoopThread() const {
  util::ConditionLock lock(cond_);
  return running_ && loop_tid_ == os::ThreadId();
}

int EventLoop::Run() {
  util::ConditionLock lock(cond_);
  running_ = true;
  loop_tid_ = os::ThreadId();
  while (!quit_) {
    if (!queue_.empty()) {
      Event e = std::move(queue_.front());
      queue_.pop_front();
      cond_.UnLock();
      e.fn();
      cond_.Lock();
      // The sender's stack holds this state and stays in Send until `done`. Quit inside the
      // handler cannot mark the event dropped, as it has left the queue.
      if (e.send) {
        e.send->ran = true;
        e.send->done = true;
        cond_.Notify();
      }
      continue;
    }
    // No queued event: the earliest due timer fires; otherwise sleep until the
    // next one is due or an event arrives.
    uint64_t now = os::TickMs();
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (next == timers_.end() || it->second.due_ms < next->second.due_ms) next = it;
    }
    if (next == timers_.end()) {
      cond_.Wait();
      continue;
    }
    if (next->second.due_ms > now) {
      cond_.Wait(uint32_t(next->second.due_ms - now));
      continue;
    }
    // Re-armed before the handler runs, so that the handler may kill or
    // restart its own timer.
    Handler fn = next->second.fn;
    // Counted from now, not from the missed due time: due 1000, interval 100, now 1250 gives 1350.
    next->second.due_ms = now + next->second.interval_ms;
    cond_.UnLock();
    fn();
    cond_.Lock();
  }
  running_ = false;
  ended_ = true;
  DropQueueLocked();
  cond_.Notify();
  return exit_code_;
}

}  // namespace app
