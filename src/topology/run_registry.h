// The run registry: how concurrent olx runs of one user find each other.
//
// Every run registers with the devices it touches (its drive mask, from the
// drive table); it starts only while fewer than the allowed number of runs
// are running and, in the normal start mode, no running run and no run
// queued before it waits for one of its devices. The others wait and ask
// again. The same block hands out CPUs for the reader and writer threads
// and numbers disks and network shares, so that every process gives a
// device the same drive slot.
//
// Between processes: the block is the file "OllivexInfoMMap" in the
// per-user runtime directory ($XDG_RUNTIME_DIR, else /tmp/olx-UID), mapped
// shared, guarded by the lock "OllivexInfoMutex" and always taken without
// waiting (or, where a lookup would otherwise lose its answer, for a few
// milliseconds at most). Each registered run holds its own lock
// "ollivex_<id in hex>" for as long as it is registered; the kernel drops
// it when the process dies, which is how others tell a dead run's entry
// from a live one. A block that is not of this layout is rebuilt; one that
// another user could have written is not used at all.
//
// Ownership and threads: one registry per controller. Its operations may be
// called from any thread (the controller's, and the reader's for slot
// lookups of later sources); an internal mutex orders them. The drive table
// given to SetDriveTable must outlive the registry's use of it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "os/lock_file.h"
#include "os/shared_file_map.h"
#include "topology/drive_slot_source.h"
#include "topology/registry_block.h"
#include "util/condition.h"

namespace topology {

class DriveTable;

// Start modes of RegisterRun.
constexpr int kStartNormal = 0;  // wait for the run limit and for busy devices
constexpr int kStartForced = 1;  // start at once, whatever runs
constexpr int kStartLimit = 2;   // wait for the run limit only

class RunRegistry final : public DriveSlotSource {
 public:
  // File and lock names in the runtime directory.
  static constexpr const char* kBlockName = "OllivexInfoMMap";
  static constexpr const char* kGuardName = "OllivexInfoMutex";

  RunRegistry();
  ~RunRegistry() override;
  RunRegistry(const RunRegistry&) = delete;
  RunRegistry& operator=(const RunRegistry&) = delete;

  // Opens the block. False when it cannot be used; why() says why, and
  // refused() tells whether that is because another user could write it.
  bool OpenRegistry() EXCLUDES(mu_);
  bool IsOpen() const EXCLUDES(mu_);
  bool refused() const EXCLUDES(mu_);
  std::string why() const EXCLUDES(mu_);
  // Unregisters (when the lock can be had) and closes everything.
  void CloseRegistry() EXCLUDES(mu_);

  // Widens masks to their device groups in the surveys.
  void SetDriveTable(const DriveTable* table) EXCLUDES(mu_);
  // The clock, in milliseconds (tests move time on); default the system's
  // monotonic clock.
  void SetClock(std::function<uint32_t()> now) EXCLUDES(mu_);

  // Registers this run with `drive_mask`, or looks again at a waiting one.
  // True when it may start now: it is then registered as running and holds
  // up to `cpu_count` CPUs (0-2; see cpu()). `max_runs` is the number of
  // runs allowed at once; `start_mode` kStartNormal, kStartForced or
  // kStartLimit. False also when the block cannot be locked at once (ask
  // again later), when this run is already running, and when the registry
  // is full. `stats` receives the survey behind the answer.
  bool RegisterRun(uint64_t drive_mask, int cpu_count, int max_runs, int start_mode,
                   RunStats* stats) EXCLUDES(mu_);
  // Gives back this run's CPUs and entry and drops its lock.
  void UnregisterRun() EXCLUDES(mu_);
  // How many other runs (running or waiting, their processes alive) are
  // registered; -1 when the registry is not open or cannot be locked.
  int OtherRuns() EXCLUDES(mu_);

  // 0 unregistered, RegistryBlock::kRunning or kWaiting.
  int state() const EXCLUDES(mu_);
  uint16_t run_id() const EXCLUDES(mu_);
  // The CPUs this run was given: 0 for the reader, 1 for the writer; -1
  // none.
  int cpu(int i) const EXCLUDES(mu_);

  // DriveSlotSource.
  int DiskSlot(uint64_t key) override EXCLUDES(mu_);
  int ShareSlot(uint64_t key) override EXCLUDES(mu_);

  // The newest update check any process recorded (0: none or no block).
  int64_t LastUpdateCheck() EXCLUDES(mu_);

  // For a waiting run: blocks the calling thread (not the controller's)
  // until the registered runs have changed since this run's last
  // RegisterRun or the last change seen here (one came or went), for up to
  // `timeout_ms`. True when they changed or CancelWait was called; false on
  // time-out or without a block. Not to be called once CloseRegistry may
  // run.
  bool WaitForChange(uint32_t timeout_ms) EXCLUDES(mu_);
  // Releases WaitForChange callers (those of other processes look once more
  // and wait again).
  void CancelWait() EXCLUDES(mu_);

 private:
  // Takes the block's lock, waiting up to `wait_ms`, and makes sure the
  // block is of this layout (rebuilding it when not). False when it could
  // not be had.
  bool LockBlock(uint32_t wait_ms) REQUIRES(mu_);
  void UnlockBlock() REQUIRES(mu_);
  // Whether the run with `id` still holds its lock.
  static bool RunAlive(uint16_t id);
  // Drops this run's entry, CPUs and lock; the block is locked.
  void DropOwn(RegistryBlock* b) REQUIRES(mu_);
  int Slot(RegistryBlock::Table table, uint64_t key) REQUIRES(mu_);
  std::function<uint64_t(uint64_t)> Expander() const REQUIRES(mu_);

  mutable util::Mutex mu_;
  os::SharedFileMap map_ GUARDED_BY(mu_);
  os::NamedLock guard_ GUARDED_BY(mu_);
  os::NamedLock own_lock_ GUARDED_BY(mu_);
  bool refused_ GUARDED_BY(mu_) = false;
  bool rebuild_ GUARDED_BY(mu_) = false;  // the next lock starts the block afresh
  std::string why_ GUARDED_BY(mu_);
  const DriveTable* table_ GUARDED_BY(mu_) = nullptr;
  std::function<uint32_t()> now_ GUARDED_BY(mu_);
  // The word of the block that changes as runs come and go (the run and
  // share counts), as the last lock left it and as this run last saw it.
  uint32_t word_at_lock_ GUARDED_BY(mu_) = 0;
  uint32_t seen_word_ GUARDED_BY(mu_) = 0;
  uint16_t id_ GUARDED_BY(mu_) = 0;
  int state_ GUARDED_BY(mu_) = 0;
  int cpus_[2] GUARDED_BY(mu_) = {-1, -1};
  std::vector<int> cpu_order_ GUARDED_BY(mu_);
  bool cpu_order_known_ GUARDED_BY(mu_) = false;
};

}  // namespace topology
