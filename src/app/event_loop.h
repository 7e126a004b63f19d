// The controller's event loop: one thread handles events one at a time, in
// the order they were queued. Other threads post events (asynchronous) or send
// them (the sender waits until the event has been handled), and the loop runs
// timers when no queued event is waiting, re-arming each after it fired.
//
// The thread that calls Run() is the loop thread; every handler runs there.
// Post, Send, SetTimer, KillTimer and Quit may be called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>

#include "util/condition.h"

namespace app {

class EventLoop {
 public:
  using Handler = std::function<void()>;

  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Queues `h` behind every event already queued. False once the loop has
  // ended (the handler is dropped).
  bool Post(Handler h);

  // Queues `h` and waits until the loop thread has run it. On the loop thread
  // itself `h` runs at once. False when the loop ended before `h` ran.
  bool Send(Handler h);

  // Starts (or restarts) timer `id`: `h` runs every `interval_ms` once no
  // queued event is waiting. A timer never fires twice for one late interval.
  void SetTimer(int id, uint32_t interval_ms, Handler h);
  void KillTimer(int id);

  // Makes Run() return `code` after the handler that is running (if any).
  // Events still queued are dropped; waiting senders are released.
  void Quit(int code);

  // Handles events until Quit. Returns the code given to Quit.
  int Run();

  // True on the thread that is inside Run().
  bool OnLoopThread() const;

 private:
  // A sent event's sender waits until `done`; `ran` tells whether the
  // handler ran or the event was dropped when the loop ended.
  struct SendState {
    bool done = false;
    bool ran = false;
  };
  struct Event {
    Handler fn;
    SendState* send = nullptr;
  };
  struct Timer {
    uint32_t interval_ms = 0;
    uint64_t due_ms = 0;
    Handler fn;
  };

  // Releases every waiting sender; caller holds cond_.
  void DropQueueLocked() REQUIRES(cond_);

  mutable util::Condition cond_;
  std::deque<Event> queue_ GUARDED_BY(cond_);
  std::map<int, Timer> timers_ GUARDED_BY(cond_);
  bool running_ GUARDED_BY(cond_) = false;
  bool ended_ GUARDED_BY(cond_) = false;
  bool quit_ GUARDED_BY(cond_) = false;
  int exit_code_ GUARDED_BY(cond_) = 0;
  int loop_tid_ GUARDED_BY(cond_) = 0;
};

}  // namespace app
