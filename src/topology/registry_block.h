// The run registry's shared block: 8192 bytes that every running olx process
// of one user maps, and the rules by which runs queue behind each other,
// share slots are numbered and CPUs are handed out.
//
// Layout (little-endian):
//   0  u32 total size (8192)         4  u32 layout version (1)
//   8  u16 run entries in use       10  u16 share slots in use
//  12  u16 last run id handed out   14  u16 disk slots in use
//  16  i64 newest update check (seconds since 1970, 0 = none)
//  24  40 bytes reserved (zero)
//  64  38 share slots of 16 bytes: u64 name hash (0 = free), u32 tick of
//      last use, u32 reserved
// 672  428 run entries of 16 bytes: u16 run id, u16 state (1 running,
//      2 waiting), u32 tick of the last sign of life, u64 drive mask
// 7520 26 disk slots, laid out as the share slots
// 7936 256 CPU use counts, one byte per CPU number
// Run entries stay packed in the order of registration, so that an entry's
// index is its place in the queue. Ticks are milliseconds of the system's
// monotonic clock, shared by all processes of the machine.
//
// A RegistryBlock only interprets bytes it does not own; the caller holds
// the lock that guards them between processes. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace topology {

// What a survey of the registered runs found, from one run's point of view.
struct RunStats {
  int running = 0;                // running runs (other than this one)
  int waiting = 0;                // waiting runs
  int running_conflicts = 0;      // running runs that share a device with this one
  int waiting_conflicts = 0;      // waiting runs that share one
  int blocking_waiter = -1;       // index of the first waiting run that holds this one back
  int own_index = -1;             // index of this run's entry
  uint64_t running_union = 0;     // union of the running runs' drive masks
  uint64_t registered_union = 0;  // union of every registered run's mask
};

class RegistryBlock {
 public:
  static constexpr size_t kSize = 8192;
  static constexpr uint32_t kVersion = 1;
  static constexpr size_t kShareSlotsAt = 64;
  static constexpr int kShareSlots = 38;
  static constexpr int kShareSlotBase = 26;  // drive slot of share slot 0
  static constexpr size_t kRunsAt = 672;
  static constexpr int kMaxRuns = 428;
  static constexpr size_t kDiskSlotsAt = 7520;
  static constexpr int kDiskSlots = 26;
  static constexpr size_t kCpusAt = 7936;
  static constexpr int kCpus = 256;
  // An entry or slot not heard of for longer than this is checked (runs) or
  // may be given away (slots).
  static constexpr uint32_t kStaleMs = 3000;

  static constexpr uint16_t kRunning = 1;
  static constexpr uint16_t kWaiting = 2;

  struct RunEntry {
    uint16_t id = 0;
    uint16_t state = 0;
    uint32_t tick = 0;
    uint64_t mask = 0;
  };

  // Slot tables.
  enum class Table { kShares, kDisks };

  explicit RegistryBlock(uint8_t* base) : p_(base) {}

  // True when the header and every entry are of this layout.
  bool Valid() const;
  // Zeroes the block and writes the header.
  void Init();

  uint16_t run_count() const { return Get16(8); }
  uint16_t last_id() const { return Get16(12); }
  void set_last_id(uint16_t id) { Put16(12, id); }
  int64_t last_update_check() const;
  void set_last_update_check(int64_t t);

  RunEntry Run(int i) const;
  void SetRun(int i, const RunEntry& e);
  // Appends an entry; false when the table is full.
  bool AppendRun(const RunEntry& e);
  // Removes entry `i`; the later ones move down.
  void RemoveRun(int i);
  // Index of the entry with `id`, or -1.
  int FindRun(uint16_t id) const;

  uint8_t cpu_use(int cpu) const { return p_[kCpusAt + size_t(cpu)]; }
  uint8_t* cpu_uses() { return p_ + kCpusAt; }
  // Zeroes the CPU use counts once no run is running (only running runs
  // hold CPUs): the counts of runs that died running are never given back
  // otherwise.
  void ClearCpuUsesIfNoneRuns();

  // Walks the run entries as seen by run `own_id` with drive mask `mask`
  // at `now`. An entry of another run not heard of for kStaleMs is checked
  // with `alive(id)`: removed when its process is gone, else its tick is
  // renewed. `expand` widens masks to their device groups (may be empty).
  // With `refresh_own` this run's entry is renewed and counted like the
  // others; otherwise it is only located.
  void SurveyRuns(uint32_t now, uint16_t own_id, uint64_t mask, bool refresh_own,
                  const std::function<bool(uint16_t)>& alive,
                  const std::function<uint64_t(uint64_t)>& expand, RunStats* stats);

  // The drive slot of the device whose name hashes to `key` (non-zero) in
  // `table`, taken when it has none. A full table first frees the slots
  // not used for kStaleMs whose drive slot is not in `in_use()` (called
  // only then). -1 when none is free.
  int SlotFor(Table table, uint64_t key, uint32_t now, const std::function<uint64_t()>& in_use);

  // Raw slot fields, for tests and traces.
  uint64_t SlotKey(Table table, int index) const;
  uint16_t slot_count(Table table) const;

 private:
  uint16_t Get16(size_t off) const;
  uint32_t Get32(size_t off) const;
  uint64_t Get64(size_t off) const;
  void Put16(size_t off, uint16_t v);
  void Put32(size_t off, uint32_t v);
  void Put64(size_t off, uint64_t v);

  uint8_t* p_;
};

}  // namespace topology
