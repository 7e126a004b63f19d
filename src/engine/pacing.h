// Per-thread pacing of engine I/O under the speed setting. Each worker thread
// installs its own PacingRecord; WaitCheck after each read, write or open
// turns the wait value into sleeping time, and waits on the request queue add
// their waiting time to the record so that they do not count as work.
#pragma once

#include <atomic>
#include <cstdint>

namespace engine {

constexpr int32_t kWaitTickSuspend = 0x7ffffff;

struct PacingRecord {
  uint64_t lastTick = 0;  // ms; 0 = not yet
  int32_t carry = 0;      // ms
  bool background = false;
  uint32_t fsFlags = 0;  // volume flags of the thread's volume
  uint64_t sleeps = 0;   // sleeps taken by WaitCheck, for diagnostics
};

// The speed setting, written by the controller, read by every worker.
struct PacingControl {
  std::atomic<int32_t> waitTick{0};
  std::atomic<bool> lowIo{false};
};

// Installs `rec` (owned by the caller, may be null) as the calling thread's
// record.
void InstallPacing(PacingRecord* rec);
PacingRecord* CurrentPacing();
// Adds `waited_ms` to the calling thread's last tick, if it has one.
void PacingAddWait(uint64_t waited_ms);

// Applies the speed setting on the calling thread (see the engine's run
// model): switches background mode, sleeps the share of time the wait value
// asks for, and returns early once `abort` is set. A wait value of
// kWaitTickSuspend sleeps until it changes or the run is aborted.
void WaitCheck(const PacingControl& ctl, const std::atomic<bool>& abort);

}  // namespace engine
