/*
 * Turns the speed setting into sleeping time, using a thread-local pointer to the calling thread's
 * record. WaitCheck takes the time since the record's last tick as work, computes the sleep owed
 * for it and keeps the remainder or oversleep as carry for the next call. PacingAddWait moves that
 * tick forward, which shortens the measured work. Without an installed record both do nothing.
 */
#include "engine/pacing.h"

#include <algorithm>

#include "os/clock.h"
#include "os/thread.h"

namespace engine {

namespace {

constexpr uint32_t kFsNet = 0x10;  // network volume
constexpr uint32_t kFsSsd = 0x20;  // no seek penalty

thread_local PacingRecord* t_pacing = nullptr;

}  // namespace

void InstallPacing(PacingRecord* rec) { t_pacing = rec; }
PacingRecord* CurrentPacing() { return t_pacing; }

void PacingAddWait(uint64_t waited_ms) {
  if (t_pacing && t_pacing->lastTick) t_pacing->lastTick += waited_ms;
}

void WaitCheck(const PacingControl& ctl, const std::atomic<bool>& abort) {
  PacingRecord* rec = t_pacing;
  if (!rec) return;
  int32_t wait_tick = ctl.waitTick.load(std::memory_order_relaxed);
  bool throttled = wait_tick != 0 || ctl.lowIo.load(std::memory_order_relaxed);
  if (throttled != rec->background) {
    os::SetCurrentThreadBackground(throttled);
    rec->background = throttled;
  }
  if (wait_tick < 2) return;

  // Suspended: sleep until the value changes or the run is aborted. (The
  // share formula below gives no sleep at all for this value.)
  if (wait_tick == kWaitTickSuspend) {
    while (!abort.load(std::memory_order_relaxed) &&
           ctl.waitTick.load(std::memory_order_relaxed) == kWaitTickSuspend) {
      os::SleepMs(200);
      rec->sleeps++;
    }
    rec->lastTick = os::TickMs();
    rec->carry = 0;
    return;
  }

  uint64_t now = os::TickMs();
  if (rec->lastTick == 0 || now == rec->lastTick) {
    rec->lastTick = now;
    return;
  }
  // A long gap between calls is charged as at most one second of work.
  uint64_t elapsed = std::min<uint64_t>(now - rec->lastTick, 1000);
  rec->lastTick = now;

  // Levels run from 2 to 99.
  double x = (100.0 - std::min(wait_tick, 99)) / 100.0;
  if (rec->fsFlags & kFsNet) {
    x = x / 1.4;
  } else if (!(rec->fsFlags & kFsSsd)) {
    x = x * 0.5;
  }
  // x is the share of time left for work. At level 75 with kFsSsd and no carry, x is 0.25, so 100
  // ms of work owes 300 ms of sleep.
  int64_t due = rec->carry - static_cast<int64_t>((x - 1) * double(elapsed) / x);
  int64_t step = std::min<int64_t>(due, 700);
  if (due >= 0 && step != 0) {
    uint64_t prev = now;
    while (!abort.load(std::memory_order_relaxed)) {
      os::SleepMs(step <= 200 ? 1 : 200);
      rec->sleeps++;
      uint64_t t = os::TickMs();
      // Time spent suspended pays off none of the sleep, so the loop lasts until resumption or
      // abort.
      if (ctl.waitTick.load(std::memory_order_relaxed) != kWaitTickSuspend) {
        step -= static_cast<int64_t>(t - prev);
        if (step < -500) step = 0;
      }
      prev = t;
      if (step <= 0) break;
    }
    rec->lastTick = prev;
  }
  // Negative after oversleeping, which shortens the next sleep.
  rec->carry = static_cast<int32_t>(step);
}

}  // namespace engine
