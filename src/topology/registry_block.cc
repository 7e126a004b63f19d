/*
 * Reads and writes the registry's bytes in place: the queue of runs, the two slot tables and the
 * CPU counts. SurveyRuns drops dead runs and tells a run what stands in its way, while SlotFor
 * gives devices the bit positions that the runs' masks are made of. The block keeps no copies, so
 * each call sees what other processes wrote, and a change made of several steps holds together
 * only under the caller's lock.
 */
#include "topology/registry_block.h"

#include <cstring>

namespace topology {

namespace {

struct TableShape {
  size_t at;        // offset of the first slot
  size_t count_at;  // offset of the in-use count
  int capacity;     // slots in the table
  int grow_freely;  // slots taken before stale ones are given away
  int base;         // drive slot of the table's first slot
};

// Both tables grow freely to half their capacity, 19 of 38 and 13 of 26. Disk slots start at bit 0
// of a mask, share slots at 26.
TableShape ShapeOf(RegistryBlock::Table t) {
  if (t == RegistryBlock::Table::kShares)
    return {RegistryBlock::kShareSlotsAt, 10, RegistryBlock::kShareSlots, 19,
            RegistryBlock::kShareSlotBase};
  return {RegistryBlock::kDiskSlotsAt, 14, RegistryBlock::kDiskSlots, 13, 0};
}

bool Meets(uint64_t a, uint64_t b) { return (a & b) != 0; }

}  // namespace

// Built byte by byte, low byte first, so the layout does not depend on the machine's byte order or
// on alignment: 0x34, 0x12 reads as 0x1234. The wider forms put two halves together in the same
// way.
uint16_t RegistryBlock::Get16(size_t off) const { return uint16_t(p_[off] | p_[off + 1] << 8); }

uint32_t RegistryBlock::Get32(size_t off) const {
  return uint32_t(Get16(off)) | uint32_t(Get16(off + 2)) << 16;
}

uint64_t RegistryBlock::Get64(size_t off) const {
  return uint64_t(Get32(off)) | uint64_t(Get32(off + 4)) << 32;
}

void RegistryBlock::Put16(size_t off, uint16_t v) {
  p_[off] = uint8_t(v);
  p_[off + 1] = uint8_t(v >> 8);
}

void RegistryBlock::Put32(size_t off, uint32_t v) {
  Put16(off, uint16_t(v));
  Put16(off + 2, uint16_t(v >> 16));
}

void RegistryBlock::Put64(size_t off, uint64_t v) {
  Put32(off, uint32_t(v));
  Put32(off + 4, uint32_t(v >> 32));
}

bool RegistryBlock::Valid() const {
  if (Get32(0) != kSize || Get32(4) != kVersion) return false;
  // The counts are checked before the entries are walked, which keeps the loop below inside the
  // block: 672 + 428 * 16 is 7520, where the disk slots start.
  if (run_count() > kMaxRuns || slot_count(Table::kShares) > kShareSlots ||
      slot_count(Table::kDisks) > kDiskSlots)
    return false;
  for (int i = 0; i < run_count(); ++i) {
    const RunEntry e = Run(i);
    if (e.id == 0 || (e.state != kRunning && e.state != kWaiting)) return false;
  }
  return true;
}

void RegistryBlock::Init() {
  std::memset(p_, 0, kSize);
  Put32(0, kSize);
  Put32(4, kVersion);
}

int64_t RegistryBlock::last_update_check() const { return int64_t(Get64(16)); }

void RegistryBlock::set_last_update_check(int64_t t) { Put64(16, uint64_t(t)); }

RegistryBlock::RunEntry RegistryBlock::Run(int i) const {
  const size_t at = kRunsAt + size_t(i) * 16;
  return RunEntry{Get16(at), Get16(at + 2), Get32(at + 4), Get64(at + 8)};
}

void RegistryBlock::SetRun(int i, const RunEntry& e) {
  const size_t at = kRunsAt + size_t(i) * 16;
  Put16(at, e.id);
  Put16(at + 2, e.state);
  Put32(at + 4, e.tick);
  Put64(at + 8, e.mask);
}

bool RegistryBlock::AppendRun(const RunEntry& e) {
  const int n = run_count();
  if (n >= kMaxRuns) return false;
  SetRun(n, e);
  Put16(8, uint16_t(n + 1));
  return true;
}

// With five entries, removing entry 1 moves entries 2 to 4 down by one and zeroes the last, so the
// queue keeps its order and has no gaps.
void RegistryBlock::RemoveRun(int i) {
  const int n = run_count();
  if (i < 0 || i >= n) return;
  std::memmove(p_ + kRunsAt + size_t(i) * 16, p_ + kRunsAt + size_t(i + 1) * 16,
               size_t(n - i - 1) * 16);
  std::memset(p_ + kRunsAt + size_t(n - 1) * 16, 0, 16);
  Put16(8, uint16_t(n - 1));
}

int RegistryBlock::FindRun(uint16_t id) const {
  for (int i = 0; i < run_count(); ++i)
    if (Run(i).id == id) return i;
  return -1;
}

// A dead run's entry counts as running until SurveyRuns removes it, so the survey has to come
// first for the counts to be cleared.
void RegistryBlock::ClearCpuUsesIfNoneRuns() {
  for (int i = 0; i < run_count(); ++i)
    if (Run(i).state == kRunning) return;
  std::memset(p_ + kCpusAt, 0, kCpus);
}

// Needs two passes: whether a waiter could start depends on the devices of all running runs, which
// are known only after the first. No entry is removed in the second, so the indexes it reports
// hold.
void RegistryBlock::SurveyRuns(uint32_t now, uint16_t own_id, uint64_t mask, bool refresh_own,
                               const std::function<bool(uint16_t)>& alive,
                               const std::function<uint64_t(uint64_t)>& expand, RunStats* st) {
  *st = RunStats();
  // Entries of runs not heard of for a while are checked; a dead run's
  // entry goes, and the entry that moves into its place is looked at next.
  uint64_t busy = 0;
  for (int i = 0; i < run_count();) {
    RunEntry e = Run(i);
    // The unsigned difference stays right when the tick wraps: now 100 and tick 0xFFFFFF00 give
    // 356 ms.
    if (e.id != own_id && uint32_t(now - e.tick) > kStaleMs) {
      // Without an `alive` function a stale entry counts as dead.
      if (!alive || !alive(e.id)) {
        RemoveRun(i);
        continue;
      }
      e.tick = now;
      SetRun(i, e);
    }
    if (e.id != own_id && e.state == kRunning) busy |= e.mask;
    ++i;
  }
  const uint64_t busy_x = expand ? expand(busy) : busy;
  // Widening one side of a comparison is enough, so the entries' own masks are used as they stand.
  const uint64_t mine = expand ? expand(mask) : mask;

  for (int i = 0; i < run_count(); ++i) {
    RunEntry e = Run(i);
    if (e.id == own_id) {
      st->own_index = i;
      if (!refresh_own) continue;
      e.tick = now;
      SetRun(i, e);
    }
    st->registered_union |= e.mask;
    const bool conflict = mine != 0 && Meets(mine, e.mask);
    if (e.state == kRunning) {
      ++st->running;
      if (conflict) ++st->running_conflicts;
      st->running_union |= e.mask;
    } else {
      ++st->waiting;
      if (!conflict) continue;
      // Say a running run holds disk 0 and a waiter wants 0 and 1. A run that wants 1 may pass it,
      // as the waiter is stuck anyway; a run that wants 0 is held back.
      ++st->waiting_conflicts;
      // A waiter holds this run back when it could start itself (its
      // devices are free), or when this run's devices are busy anyway; one
      // that is held up by a running run does not.
      if (st->blocking_waiter < 0 && (!Meets(e.mask, busy_x) || Meets(busy_x, mine)))
        st->blocking_waiter = i;
    }
  }
}

uint16_t RegistryBlock::slot_count(Table table) const { return Get16(ShapeOf(table).count_at); }

uint64_t RegistryBlock::SlotKey(Table table, int index) const {
  return Get64(ShapeOf(table).at + size_t(index) * 16);
}

// Looks for the key first, then a hole, then free growth, and only then frees stale slots. The key
// must be sought in the whole table before a hole is taken, or a device could end up with two
// slots.
int RegistryBlock::SlotFor(Table table, uint64_t key, uint32_t now,
                           const std::function<uint64_t()>& in_use) {
  const TableShape s = ShapeOf(table);
  auto key_at = [&](int k) { return Get64(s.at + size_t(k) * 16); };
  auto tick_at = [&](int k) { return Get32(s.at + size_t(k) * 16 + 8); };
  auto store = [&](int k, uint64_t h) {
    Put64(s.at + size_t(k) * 16, h);
    // A freed slot loses its tick along with its key.
    Put32(s.at + size_t(k) * 16 + 8, h ? now : 0);
  };
  int n = Get16(s.count_at);
  for (int k = 0; k < n; ++k) {
    if (key_at(k) == key) {
      store(k, key);
      return s.base + k;
    }
  }
  int take = -1;
  for (int k = 0; k < n && take < 0; ++k)
    if (key_at(k) == 0) take = k;
  if (take < 0 && n < s.grow_freely) take = n;
  if (take < 0) {
    // Give away the slots that nobody used lately and no registered run
    // names in its mask.
    const uint64_t used = in_use ? in_use() : 0;
    for (int k = 0; k < n; ++k) {
      // An age of exactly kStaleMs still counts as recent.
      if (key_at(k) == 0 || uint32_t(now - tick_at(k)) <= kStaleMs) continue;
      // A slot named in a registered mask stays and has its tick renewed, because reusing its bit
      // would make that run seem to hold another device.
      if (used & (uint64_t(1) << (s.base + k))) {
        store(k, key_at(k));
      } else {
        store(k, 0);
      }
    }
    while (n > 0 && key_at(n - 1) == 0) --n;
    // The sweep may have left holes and a lower count, so holes are tried again before the table
    // grows to its full capacity.
    for (int k = 0; k < n && take < 0; ++k)
      if (key_at(k) == 0) take = k;
    if (take < 0 && n < s.capacity) take = n;
  }
  if (take < 0) {
    Put16(s.count_at, uint16_t(n));
    return -1;
  }
  store(take, key);
  // Filling a hole leaves the count alone; only a slot taken at the end raises it.
  if (take >= n) n = take + 1;
  Put16(s.count_at, uint16_t(n));
  return s.base + take;
}

}  // namespace topology
