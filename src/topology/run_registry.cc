/*
 * Registers this process's run in a memory block shared with other processes, decides whether it
 * may start or must wait, and hands out CPUs and drive slot numbers. Public operations take the
 * internal mutex, and those that work on the block's contents then bracket them with LockBlock and
 * UnlockBlock. RegisterRun first surveys the entries, which also drops dead runs, then finds or
 * appends its own entry and settles its state. Leaving the registry reverses this through DropOwn.
 * UnlockBlock wakes waiters when the run or share count has changed, and WaitForChange sleeps on
 * that same word.
 */
#include "topology/run_registry.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/clock.h"
#include "os/thread.h"
#include "topology/cpu_assignment.h"
#include "topology/drive_table.h"
#include "util/debug.h"

namespace topology {

namespace {

// How long a step that cannot simply try again later (a slot lookup, a
// forced start, leaving the registry) waits for the block's lock. It is
// held for microseconds at a time; a holder that died has lost it.
constexpr uint32_t kBriefWaitMs = 20;
// The 32-bit word that changes as runs register and leave: the run count
// and, beside it, the share count.
constexpr size_t kChangeWordAt = 8;
// Two runs and one share give 0x00010002. seen_word_ is filled both from here and from LoadWord,
// so the two must agree on the byte order.
uint32_t ChangeWord(const uint8_t* p) {
  return uint32_t(p[8]) | uint32_t(p[9]) << 8 | uint32_t(p[10]) << 16 | uint32_t(p[11]) << 24;
}
// Run ids tried before a registration gives up.
constexpr int kIdTries = 64;

// Id 26 gives "ollivex_1a". Registering and probing must build the same name, or live runs would
// look dead.
std::string RunLockName(uint16_t id) {
  char name[32];
  std::snprintf(name, sizeof name, "ollivex_%x", unsigned(id));
  return name;
}

}  // namespace

RunRegistry::RunRegistry() : now_([] { return uint32_t(os::TickMs()); }) {}

RunRegistry::~RunRegistry() { CloseRegistry(); }

bool RunRegistry::OpenRegistry() {
  util::MutexLock l(mu_);
  if (map_.IsOpen()) return true;
  refused_ = false;
  why_.clear();
  std::string dir;
  if (!os::RuntimeDir(&dir)) {
    refused_ = errno == EACCES;
    why_ = std::string("no private runtime directory: ") + std::strerror(errno);
    DBG("run registry not used: %s\n", why_.c_str());
    return false;
  }
  std::string why;
  const os::SharedFileMap::Status st = map_.Open(dir, kBlockName, RegistryBlock::kSize, &why);
  if (st != os::SharedFileMap::Status::kOk) {
    refused_ = st == os::SharedFileMap::Status::kUnsafe;
    why_ = why;
    DBG("run registry not used: %s\n", why_.c_str());
    return false;
  }
  if (!guard_.Open(kGuardName)) {
    why_ = std::string(kGuardName) + ": " + std::strerror(errno);
    DBG("run registry not used: %s\n", why_.c_str());
    // The other methods test only map_, so it must not stay open without the guard.
    map_.Close();
    return false;
  }
  // Only noted here: the block may be reset only under its lock, so the next LockBlock does it.
  rebuild_ = map_.repaired();
  return true;
}

bool RunRegistry::IsOpen() const {
  util::MutexLock l(mu_);
  return map_.IsOpen();
}

bool RunRegistry::refused() const {
  util::MutexLock l(mu_);
  return refused_;
}

std::string RunRegistry::why() const {
  util::MutexLock l(mu_);
  return why_;
}

void RunRegistry::SetDriveTable(const DriveTable* table) {
  util::MutexLock l(mu_);
  table_ = table;
}

void RunRegistry::SetClock(std::function<uint32_t()> now) {
  util::MutexLock l(mu_);
  now_ = std::move(now);
}

int RunRegistry::state() const {
  util::MutexLock l(mu_);
  return state_;
}

uint16_t RunRegistry::run_id() const {
  util::MutexLock l(mu_);
  return id_;
}

int RunRegistry::cpu(int i) const {
  util::MutexLock l(mu_);
  return i == 0 || i == 1 ? cpus_[i] : -1;
}

bool RunRegistry::LockBlock(uint32_t wait_ms) {
  if (!map_.IsOpen()) return false;
  // Measured with the system clock, not now_, so a clock set by a test cannot stretch the wait.
  // With wait_ms 0 there is a single try.
  const uint64_t start = os::TickMs();
  while (!guard_.TryLock()) {
    if (errno != EAGAIN || os::TickMs() - start >= wait_ms) return false;
    os::SleepMs(1);
  }
  bool resized = false;
  // Must come before the block is read: touching mapped pages past the end of a truncated file
  // raises SIGBUS.
  if (!map_.ResizeIfNeeded(&resized)) {
    DBG("run registry: %s: %s\n", map_.path().c_str(), std::strerror(errno));
    guard_.Unlock();
    return false;
  }
  RegistryBlock b(map_.data());
  if (resized || rebuild_ || !b.Valid()) {
    DBG("run registry rebuilt (%s)\n", resized    ? "it was of another size"
                                       : rebuild_ ? "others could write it"
                                                  : "another layout");
    b.Init();
    rebuild_ = false;
  }
  // Taken after any rebuild, so UnlockBlock compares with the block as this lock handed it out.
  word_at_lock_ = ChangeWord(map_.data());
  return true;
}

void RunRegistry::UnlockBlock() {
  // Read while still locked, since another process may alter the counts right after. The wake
  // follows the unlock, so woken runs do not find this process holding the lock.
  const bool changed = ChangeWord(map_.data()) != word_at_lock_;
  guard_.Unlock();
  // Runs waiting in other processes look again at once.
  if (changed) map_.WakeAll(kChangeWordAt);
}

bool RunRegistry::WaitForChange(uint32_t timeout_ms) {
  const os::SharedFileMap* map;
  uint32_t seen;
  {
    util::MutexLock l(mu_);
    if (!map_.IsOpen()) return false;
    map = &map_;
    seen = seen_word_;
  }
  // Without the lock, so that the controller can go on; the mapping stays
  // until CloseRegistry, which is not called while a wait may go on.
  if (!map->WaitWhile(kChangeWordAt, seen, timeout_ms)) return false;
  util::MutexLock l(mu_);
  // Without this the next call would return at once for the same change.
  if (map_.IsOpen()) seen_word_ = map_.LoadWord(kChangeWordAt);
  return true;
}

void RunRegistry::CancelWait() {
  util::MutexLock l(mu_);
  map_.WakeAll(kChangeWordAt);
}

// A missing lock file means dead. If the lock can be taken, its owner is gone and the leftover
// file is removed; EAGAIN means it is still held.
bool RunRegistry::RunAlive(uint16_t id) {
  os::NamedLock probe;
  if (!probe.OpenExisting(RunLockName(id))) return false;
  if (probe.TryLock()) {
    // Nobody holds it: the run's process is gone.
    probe.Remove();
    probe.Close();
    return false;
  }
  return errno == EAGAIN;
}

// With no table the result is an empty function, and the survey compares the masks as they are.
std::function<uint64_t(uint64_t)> RunRegistry::Expander() const {
  if (!table_) return nullptr;
  const DriveTable* t = table_;
  return [t](uint64_t m) { return t->ExpandMask(m); };
}

void RunRegistry::DropOwn(RegistryBlock* b) {
  const int i = b->FindRun(id_);
  if (i >= 0) {
    // A waiting run was never given CPUs, so only a running one returns them.
    if (state_ == RegistryBlock::kRunning) ReleaseCpus(b->cpu_uses(), cpus_);
    b->RemoveRun(i);
  }
  // Without its entry (a rebuilt block) the counts were not this run's to
  // give back.
  cpus_[0] = cpus_[1] = -1;
  b->ClearCpuUsesIfNoneRuns();
  own_lock_.Remove();
  own_lock_.Close();
  id_ = 0;
  state_ = 0;
}

bool RunRegistry::RegisterRun(uint64_t drive_mask, int cpu_count, int max_runs, int start_mode,
                              RunStats* stats) {
  util::MutexLock l(mu_);
  *stats = RunStats();
  if (!map_.IsOpen() || state_ == RegistryBlock::kRunning) return false;
  if (!LockBlock(start_mode == kStartForced ? kBriefWaitMs : 0)) return false;
  RegistryBlock b(map_.data());
  const uint32_t now = now_();
  b.SurveyRuns(now, id_, drive_mask, false, RunAlive, Expander(), stats);
  b.ClearCpuUsesIfNoneRuns();
  // The entry vanished, for instance in a rebuild. DropOwn sets id_ to 0, which leads into the new
  // registration below.
  if (id_ != 0 && stats->own_index < 0) {
    DBG("run registry: entry %x was lost; registering again\n", unsigned(id_));
    DropOwn(&b);
  }
  if (id_ == 0) {
    // The next id whose lock is free: after a rebuild the numbers start
    // again while older runs still hold theirs.
    uint16_t id = b.last_id();
    for (int tries = 0; tries < kIdTries && id_ == 0; ++tries) {
      // Skips 0, which means unregistered, when the 16-bit number wraps, and ids already in the
      // block. If a rebuild reset the last id to 0 while run 1 lives, id 1 fails on its lock and 2
      // is taken.
      do {
        ++id;
      } while (id == 0 || b.FindRun(id) >= 0);
      if (own_lock_.Open(RunLockName(id)) && own_lock_.TryLock()) {
        id_ = id;
      } else {
        DBG("run registry: %s: %s\n", RunLockName(id).c_str(), std::strerror(errno));
        own_lock_.Close();
      }
    }
    if (id_ == 0) {
      UnlockBlock();
      return false;
    }
    b.set_last_id(id_);
  }
  int index = stats->own_index;
  if (index < 0) {
    // Appended as waiting to take its place at the end of the queue; SetRun below writes the final
    // state.
    if (!b.AppendRun({id_, RegistryBlock::kWaiting, now, drive_mask})) {
      DBG("run registry full\n");
      DropOwn(&b);
      UnlockBlock();
      return false;
    }
    index = b.run_count() - 1;
    stats->own_index = index;
  }
  bool run = true;
  if (start_mode != kStartForced) {
    // A limit of 0 or less counts as 1, so a lone run can still start.
    const bool at_limit = stats->running >= std::max(max_runs, 1);
    // Only waiters ahead in the queue hold a run back. With a waiter for slot 1 at index 1, a new
    // run for slot 1 at index 2 waits; the waiter itself is not held by the later one.
    const bool held = start_mode == kStartNormal &&
                      (stats->running_conflicts > 0 ||
                       (stats->blocking_waiter >= 0 && stats->blocking_waiter < index));
    run = !at_limit && !held;
  }
  // Also renews the tick, so each time a waiting run asks again its entry stays fresh.
  b.SetRun(index, {id_, run ? RegistryBlock::kRunning : RegistryBlock::kWaiting, now, drive_mask});
  state_ = run ? RegistryBlock::kRunning : RegistryBlock::kWaiting;
  if (run && cpu_count > 0) {
    if (!cpu_order_known_) {
      const std::vector<int> cpus = os::AllowedCpus();
      cpu_order_ = CpuVisitOrder(cpus, os::CpuThreadRanks(cpus));
      cpu_order_known_ = true;
    }
    // cpus_ has two places, hence the cap. Places left without a CPU become -1.
    AssignCpus(b.cpu_uses(), cpu_order_, std::min(cpu_count, 2), cpus_);
  }
  // Includes this run's own registration, so its next WaitForChange does not wake for that.
  seen_word_ = ChangeWord(map_.data());
  DBG("run registry: run %x %s (running %d, waiting %d, conflicts %d/%d, mask %llx)\n",
      unsigned(id_), run ? "starts" : "waits", stats->running, stats->waiting,
      stats->running_conflicts, stats->waiting_conflicts, (unsigned long long)drive_mask);
  UnlockBlock();
  return run;
}

int RunRegistry::OtherRuns() {
  util::MutexLock l(mu_);
  if (!map_.IsOpen() || !LockBlock(kBriefWaitMs)) return -1;
  RegistryBlock b(map_.data());
  RunStats stats;
  // The survey leaves out this run's own entry, so the sum covers other runs only. Mask 0
  // conflicts with nothing.
  b.SurveyRuns(now_(), id_, 0, false, RunAlive, Expander(), &stats);
  UnlockBlock();
  return stats.running + stats.waiting;
}

void RunRegistry::UnregisterRun() {
  util::MutexLock l(mu_);
  if (id_ == 0) return;
  if (LockBlock(kBriefWaitMs)) {
    RegistryBlock b(map_.data());
    DropOwn(&b);
    UnlockBlock();
    return;
  }
  // The entry goes once another run sees that its lock is free.
  own_lock_.Remove();
  own_lock_.Close();
  cpus_[0] = cpus_[1] = -1;
  id_ = 0;
  state_ = 0;
}

void RunRegistry::CloseRegistry() {
  // Takes mu_ itself, so it must run before the lock below, and it needs the map and guard still
  // open.
  UnregisterRun();
  util::MutexLock l(mu_);
  map_.Close();
  guard_.Close();
}

int RunRegistry::Slot(RegistryBlock::Table table, uint64_t key) {
  if (key == 0 || !LockBlock(kBriefWaitMs)) return -1;
  RegistryBlock b(map_.data());
  const uint32_t now = now_();
  const uint16_t own = id_;
  // The callback runs only when stale slots are to be freed, and returns the slots that must be
  // kept. Passing true counts this run's own entry too; otherwise its slots could go to another
  // key.
  const int slot = b.SlotFor(table, key, now, [&b, now, own] {
    RunStats st;
    b.SurveyRuns(now, own, 0, true, RunAlive, nullptr, &st);
    return st.registered_union;
  });
  UnlockBlock();
  return slot;
}

int RunRegistry::DiskSlot(uint64_t key) {
  util::MutexLock l(mu_);
  return Slot(RegistryBlock::Table::kDisks, key);
}

int RunRegistry::ShareSlot(uint64_t key) {
  util::MutexLock l(mu_);
  return Slot(RegistryBlock::Table::kShares, key);
}

int64_t RunRegistry::LastUpdateCheck() {
  util::MutexLock l(mu_);
  if (!LockBlock(kBriefWaitMs)) return 0;
  const int64_t t = RegistryBlock(map_.data()).last_update_check();
  UnlockBlock();
  return t;
}

}  // namespace topology
