#include "engine/walk_ahead.h"

#include <algorithm>
#include <cerrno>

#include "os/clock.h"
#include "os/dir.h"
#include "os/fs_ops.h"

namespace engine {

namespace {

// Crew threads: more than the CPUs, so that a cold disk has several reads
// in flight while others run the kernel's part of a lookup.
constexpr int kThreads = 3;
// How many of a level's subdirectories are read beyond the one the walk
// is in; further ones wait for the walk.
constexpr size_t kAhead = 8;
// A directory with more entries is left to the walk; together with the
// number of listings this bounds the memory the listings hold (their blocks
// are kept for reuse): about 100 bytes and a name per entry.
constexpr size_t kMaxEntries = 8192;
constexpr size_t kMaxListings = 32;
}  // namespace

void WalkAhead::Level::Add(const char* src_name, uint64_t src_dev, uint64_t src_ino,
                           const char* dst_name, uint64_t dst_dev, uint64_t dst_ino) {
  Item it{uint32_t(names_.size()), -1, {src_dev, dst_dev}, {src_ino, dst_ino}};
  names_.append(src_name);
  names_.push_back('\0');
  if (dst_name) {
    it.dst_off = int32_t(names_.size());
    names_.append(dst_name);
    names_.push_back('\0');
  }
  items_.push_back(it);
}

WalkAhead::WalkAhead() = default;

WalkAhead::~WalkAhead() {
  {
    util::ConditionLock l(cond_);
    quit_ = true;
    jobs_.clear();
  }
  crew_q_.NotifyAll();
  threads_.clear();  // joins
}

bool WalkAhead::Start() {
  enabled_ = true;
  return true;
}

bool WalkAhead::StartCrew() {
  if (!threads_.empty()) return true;
  if (!enabled_ || crew_failed_) return false;
  for (int i = 0; i < kThreads; ++i) {
    auto t = os::StartThread([this] { CrewLoop(); }, 256 * 1024);
    if (!t) break;
    threads_.push_back(std::move(t));
  }
  crew_failed_ = threads_.empty();
  return !crew_failed_;
}

std::shared_ptr<WalkAhead::Level> WalkAhead::NewLevel(int src_fd, int dst_fd) {
  auto level = std::make_shared<Level>();
  // A side whose directory cannot be opened again is not read ahead; the
  // walk does not depend on it.
  if (src_fd >= 0) os::OpenDirAt(src_fd, ".", true, &level->fd_[0]);
  if (dst_fd >= 0) os::OpenDirAt(dst_fd, ".", true, &level->fd_[1]);
  return level;
}

void WalkAhead::Hint(const std::shared_ptr<Level>& level) {
  if (level->items_.empty() || !StartCrew()) return;
  {
    util::ConditionLock l(cond_);
    level->slots_.assign(level->items_.size() * 2, Level::Slot{});
    // Last item first onto the stack, so that the first is taken first;
    // the source and destination sides are separate jobs, read at once.
    for (size_t i = level->items_.size(); i-- > 0;) {
      const bool dst = level->items_[i].dst_off >= 0 && level->fd_[1].valid();
      if (dst)
        jobs_.push_back({level, uint32_t(2 * i + 1)});
      else
        level->slots_[2 * i + 1].state = Level::kDropped;
      if (level->fd_[0].valid())
        jobs_.push_back({level, uint32_t(2 * i)});
      else
        level->slots_[2 * i].state = Level::kDropped;
    }
  }
  crew_q_.NotifyAll();
}

void WalkAhead::GiveBack(DirSnapshot* snap) { spare_.push_back(snap); }

void WalkAhead::Entered(Level* level, size_t i) {
  bool wake = false;
  {
    util::ConditionLock l(cond_);
    if (level->slots_.empty()) return;
    for (size_t k = 2 * level->next_; k < 2 * i; ++k) {
      Level::Slot& s = level->slots_[k];
      if (s.state == Level::kReady) {
        GiveBack(s.snap);
        s.snap = nullptr;
      }
      if (s.state != Level::kRunning) s.state = Level::kDropped;
    }
    level->next_ = std::max(level->next_, i);
    wake = window_waiters_ > 0;
  }
  WakeWaiter(wake);
}

void WalkAhead::WakeWaiter(bool wake) {
  // One thread: it passes the wake-up on while jobs are left for the
  // others. Woken after the lock is let go, so that it does not wake only
  // to wait for the lock.
  if (wake) crew_q_.NotifyOne();
}

const DirSnapshot* WalkAhead::Take(Level* level, size_t i, bool dst) {
  util::ConditionLock l(cond_);
  if (level->slots_.empty()) return nullptr;
  Level::Slot& s = level->slots_[2 * i + (dst ? 1 : 0)];
  while (s.state == Level::kRunning) cond_.Wait();
  if (s.state != Level::kReady) {
    s.state = Level::kDropped;
    return nullptr;
  }
  s.state = Level::kTaken;
  DirSnapshot* snap = s.snap;
  s.snap = nullptr;
  return snap;
}

const DirSnapshot* WalkAhead::TakeFor(Level* level, size_t i, bool dst, uint64_t dev,
                                      uint64_t ino) {
  const DirSnapshot* snap = Take(level, i, dst);
  if (!snap) return nullptr;
  const Level::Item& it = level->items_[i];
  if (dev == it.dev[dst] && ino == it.ino[dst]) return snap;
  Release(snap);
  return nullptr;
}

const DirSnapshot* WalkAhead::TakeFor(Level* level, size_t i, bool dst, int fd) {
  os::EntryInfo self;
  if (!os::StatFd(fd, &self)) {
    Release(Take(level, i, dst));
    return nullptr;
  }
  return TakeFor(level, i, dst, self.dev, self.ino);
}

void WalkAhead::Release(const DirSnapshot* snap) {
  if (!snap) return;
  bool wake;
  {
    util::ConditionLock l(cond_);
    GiveBack(const_cast<DirSnapshot*>(snap));
    wake = window_waiters_ > 0;
  }
  WakeWaiter(wake);
}

void WalkAhead::Done(Level* level) {
  bool wake;
  {
    util::ConditionLock l(cond_);
    level->done_ = true;
    for (Level::Slot& s : level->slots_) {
      if (s.state == Level::kReady) {
        GiveBack(s.snap);
        s.snap = nullptr;
      }
      if (s.state != Level::kRunning) s.state = Level::kDropped;
    }
    wake = window_waiters_ > 0;
  }
  WakeWaiter(wake);
}

bool WalkAhead::WaitIdle(uint32_t timeout_ms) {
  util::ConditionLock l(cond_);
  const uint64_t end = os::TickMs() + timeout_ms;
  while (running_ > 0 || (!jobs_.empty() && window_waiters_ < int(threads_.size()))) {
    const uint64_t now = os::TickMs();
    if (now >= end) return false;
    cond_.Wait(uint32_t(std::min<uint64_t>(end - now, 10)));
  }
  return true;
}

void WalkAhead::CrewLoop() {
  os::DirReader dir;  // keeps its buffer from one directory to the next
  util::ConditionLock l(cond_);
  for (;;) {
    while (jobs_.empty() && !quit_) cond_.Wait(crew_q_);
    if (quit_) return;
    Job& top = jobs_.back();
    Level* lv = top.level.get();
    const size_t item = top.slot / 2;
    if (lv->done_ || item < lv->next_ || lv->slots_[top.slot].state != Level::kQueued) {
      jobs_.pop_back();  // the walk is there, past it, or did it itself
      continue;
    }
    if (item > lv->next_ + kAhead || (spare_.empty() && all_.size() >= kMaxListings)) {
      // Far enough ahead, or every listing is held: look again when the
      // walk moved on or gave one back.
      ++window_waiters_;
      cond_.Wait(crew_q_);
      --window_waiters_;
      continue;
    }
    Job job = std::move(top);
    jobs_.pop_back();
    const bool pass_on = !jobs_.empty() && window_waiters_ > 0;
    Level::Slot& slot = lv->slots_[job.slot];
    slot.state = Level::kRunning;
    ++running_;
    DirSnapshot* snap;
    if (!spare_.empty()) {
      snap = spare_.back();
      spare_.pop_back();
    } else {
      // Stat helpers of its own would multiply the threads: the crew is
      // the parallelism here.
      all_.push_back(std::make_unique<DirSnapshot>(false));
      snap = all_.back().get();
    }
    cond_.UnLock();
    WakeWaiter(pass_on);

    const bool dst = job.slot & 1;
    const Level::Item& it = lv->items_[item];
    const char* name = lv->names_.data() + (dst ? uint32_t(it.dst_off) : it.src_off);
    os::EntryInfo self;
    // The directory must still be the one the walk listed.
    bool ok = dir.Open(lv->fd_[dst].get(), name, true) && os::StatFd(dir.fd(), &self) &&
              self.dev == it.dev[dst] && self.ino == it.ino[dst] &&
              snap->Load(&dir, nullptr, kMaxEntries);
    dir.Close();

    cond_.Lock();
    bool gave_back = false;
    if (ok && !lv->done_ && slot.state == Level::kRunning) {
      slot.state = Level::kReady;
      slot.snap = snap;
    } else {
      slot.state = Level::kDropped;
      GiveBack(snap);
      gave_back = window_waiters_ > 0;
    }
    job.level.reset();  // may close the level's descriptors
    --running_;
    // The walk may wait for this listing: woken with the lock let go.
    cond_.UnLock();
    cond_.Notify();
    WakeWaiter(gave_back);
    cond_.Lock();
  }
}

}  // namespace engine
