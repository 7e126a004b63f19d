/*
 * Queues the sources of a move run and deletes them from the head as the outcomes of their copies
 * arrive. Add appends a record and sweeps through Flush, SetStatus fills in outcomes from other
 * threads, and Flush pops records that HeadReady lets go and hands good ones to the sweeper. With
 * a syncer, Stamp numbers the good outcomes and SyncLoop raises durable_ to the number a finished
 * flush covers; HeadReady compares the two. The queue and these numbers are guarded by cond_,
 * which is released around flushes, deletions and callbacks.
 */
#include "engine/move_list.h"

#include <sys/stat.h>

#include <cerrno>

#include "engine/confirm_err.h"
#include "engine/list_buf.h"
#include "os/clock.h"
#include "os/delete_ops.h"
#include "os/fs_ops.h"
#include "util/debug.h"

namespace engine {

namespace {

// The counters are plain integers, so atomic_ref makes the addition atomic in place. Relaxed order
// is enough for totals that publish no other data.
void Add(uint64_t& counter, uint64_t n = 1) {
  std::atomic_ref<uint64_t>(counter).fetch_add(n, std::memory_order_relaxed);
}

}  // namespace

MoveList::MoveList(size_t capacity, bool serial, size_t max_dirs, AbortFn aborted, FatalFn fatal)
    : capacity_(capacity),
      serial_(serial),
      max_dirs_(max_dirs),
      aborted_(std::move(aborted)),
      fatal_(std::move(fatal)),
      open_dirs_(std::make_shared<std::atomic<size_t>>(0)) {}

MoveList::~MoveList() { StopSyncer(); }

bool MoveList::StartSyncer(SyncFn sync) {
  sync_ = std::move(sync);
  {
    ConditionLock lock(cond_);
    // Set before the thread exists, so that no sweep lets a source go unflushed while the thread
    // is starting; taken back below if the start fails.
    syncing_ = true;
    stop_sync_ = false;
  }
  syncer_ = os::StartThread([this] { SyncLoop(); });
  if (syncer_) return true;
  ConditionLock lock(cond_);
  syncing_ = false;
  return false;
}

void MoveList::StopSyncer() {
  if (!syncer_) return;
  {
    ConditionLock lock(cond_);
    stop_sync_ = true;
    cond_.Notify();
  }
  while (!syncer_->Join(1000)) {
  }
  syncer_.reset();
}

bool MoveList::SyncFailed(int* err, uint64_t* kept) {
  ConditionLock lock(cond_);
  if (err) *err = sync_err_;
  if (kept) *kept = kept_unsynced_;
  return sync_failed_;
}

void MoveList::SyncLoop() {
  ConditionLock lock(cond_);
  while (!stop_sync_ && !aborted_()) {
    if (done_count_ <= durable_) {
      cond_.Wait(100);
      continue;
    }
    const uint64_t now = os::TickMs();
    // With the last flush at 1000 and now at 1050, this waits the remaining 150 ms, unless a sweep
    // has set sync_now_.
    if (!sync_now_ && now - last_sync_ms_ < kSyncIntervalMs) {
      cond_.Wait(uint32_t(kSyncIntervalMs - (now - last_sync_ms_)));
      continue;
    }
    // Everything the outcomes so far stand for has been written: a flush
    // that begins now covers them.
    const uint64_t target = done_count_;
    sync_now_ = false;
    // Outcomes may arrive during the flush. If target is 7 and outcomes 8 and 9 come in meanwhile,
    // durable_ becomes 7 and those two wait for the next flush.
    cond_.UnLock();
    const bool ok = sync_();
    // Saved before Lock, which may change errno.
    const int err = errno;
    cond_.Lock();
    last_sync_ms_ = os::TickMs();
    if (!ok) {
      // The sources waiting for it stay; no later flush is trusted either.
      sync_failed_ = true;
      sync_err_ = err;
      cond_.Notify();
      break;
    }
    if (target > durable_) durable_ = target;
    cond_.Notify();
  }
}

void MoveList::Stamp(MoveRecord* r) {
  // Numbers start at 1 and 0 means unstamped, so stamping a record again during a lookup keeps its
  // first number.
  if (r->state == kMoveDone && r->done_seq == 0) r->done_seq = ++done_count_;
}

bool MoveList::HeadReady(bool urgent) {
  const MoveRecord& r = recs_.front();
  if (r.state == kMoveWaiting || r.state == kMoveReadFailed) return false;
  // True means the record may leave the list, not that its source is deleted: a failed copy passes
  // here too, and after a failed flush Flush drops the undurable records without deleting.
  if (r.state != kMoveDone || !syncing_ || sync_failed_ || r.done_seq <= durable_) return true;
  if (urgent && !sync_now_) {
    sync_now_ = true;
    cond_.Notify();
  }
  return false;
}

bool MoveDir::MakeWritable() const {
  MutexLock l(mu);
  if (made_writable) return true;
  os::EntryInfo st;
  // An owner who already has all three permission bits was refused for another reason, so a retry
  // would not help. A mode of 0555 goes on and becomes 0755, with 0555 kept in old_mode.
  if (!fd.valid() || !os::StatFd(fd.get(), &st) || (st.mode & S_IRWXU) == S_IRWXU) return false;
  if (!os::SetModeFd(fd.get(), (st.mode & 07777) | S_IRWXU)) return false;
  old_mode = st.mode & 07777;
  made_writable = true;
  return true;
}

MoveDir::~MoveDir() {
  MutexLock l(mu);
  // The destructor body runs before the members are destroyed, so the descriptor is still open for
  // putting the mode back.
  if (made_writable && fd.valid()) os::SetModeFd(fd.get(), old_mode);
}

std::shared_ptr<const MoveDir> MoveList::MakeDir(os::UniqueFd fd, std::string path) {
  // The deleter holds its own reference to the counter, so a directory that outlives the list can
  // still count itself down.
  auto counter = open_dirs_;
  const bool counted = fd.valid();
  if (counted) counter->fetch_add(1);
  return std::shared_ptr<const MoveDir>(new MoveDir{std::move(fd), std::move(path)},
                                        [counter, counted](const MoveDir* d) {
                                          delete d;
                                          if (counted) counter->fetch_sub(1);
                                        });
}

size_t MoveList::Count() {
  ConditionLock lock(cond_);
  return recs_.size();
}

size_t MoveList::FreeBytes() {
  ConditionLock lock(cond_);
  return capacity_ > used_ + 28 ? capacity_ - used_ - 28 : 0;
}

bool MoveList::Roomy() {
  // Testing before subtracting keeps the unsigned result from wrapping. With capacity 100000 and
  // 30000 used, 69972 bytes are free, which is below kLowWater (73728), so a sweep is due.
  const size_t free = capacity_ > used_ + 28 ? capacity_ - used_ - 28 : 0;
  return free > kLowWater && open_dirs_->load() <= max_dirs_;
}

void MoveList::TakeEarly(MoveRecord* r) {
  if (early_id_ != 0 && r->id == early_id_) {
    r->state = early_state_;
    early_id_ = 0;
  }
}

bool MoveList::Add(MoveRecord rec, MoveSweeper* sweeper) {
  {
    ConditionLock lock(cond_);
    const size_t need = BytesOf(rec);
    if (used_ + need + 28 > capacity_) {
      errno = ENOMEM;
      return false;
    }
    TakeEarly(&rec);
    // Must follow TakeEarly: an early good outcome gets its number here, and without one HeadReady
    // would take done_seq 0 as already durable.
    Stamp(&rec);
    used_ += need;
    recs_.push_back(std::move(rec));
    cond_.Notify();
  }
  return Flush(false, sweeper);
}

void MoveList::SetStatus(uint64_t id, int state) {
  bool internal = false;
  {
    ConditionLock lock(cond_);
    for (;;) {
      const size_t n = recs_.size();
      if (cursor_ >= n) cursor_ = 0;
      size_t found = n;
      for (size_t k = 0; k < n; k++) {
        // The search starts after the last record found and wraps around: with 5 records and
        // cursor_ at 3 it visits 3, 4, 0, 1, 2. Outcomes that come in list order are found at
        // once.
        const size_t i = (cursor_ + k) % n;
        MoveRecord& r = recs_[i];
        TakeEarly(&r);
        Stamp(&r);
        if (r.id == id) {
          found = i;
          break;
        }
      }
      if (found < n) {
        MoveRecord& r = recs_[found];
        cursor_ = found + 1;
        // A good outcome contradicts a read that failed, so the state is left alone and the source
        // stays. The fatal callback runs once, after the lock is released.
        if (state == kMoveDone && r.state == kMoveReadFailed) {
          DBG("move id=%llu state=%d name=%s\n", (unsigned long long)r.id, r.state, r.name.c_str());
          internal = !fatal_sent_;
          fatal_sent_ = true;
          break;
        }
        r.state = state;
        Stamp(&r);
        cond_.Notify();
        return;
      }
      if (early_id_ == 0) {
        early_id_ = id;
        early_state_ = state;
        return;
      }
      // The early slot is taken by another id. Waiting releases the lock so that Add can append
      // records and empty the slot; then the search starts over, as this record may have arrived
      // too.
      if (aborted_()) return;
      cond_.Wait(100);
    }
  }
  if (internal && fatal_) fatal_("Internal Error(SetMoveStatus)");
}

bool MoveList::Flush(bool final, MoveSweeper* sweeper) {
  bool single = false;
  cond_.Lock();
  if (!final && Roomy()) {
    if (!serial_) {
      cond_.UnLock();
      return true;
    }
    // A serial list with room makes one pass over the ready records and does not wait for the
    // rest.
    single = true;
  }
  bool idle = false;
  while (!recs_.empty() && !aborted_()) {
    if (idle) cond_.Wait(50);
    size_t deleted = 0;
    bool progress = false;
    while (!recs_.empty() && !aborted_()) {
      if (!HeadReady(final || !Roomy())) break;
      MoveRecord r = std::move(recs_.front());
      recs_.pop_front();
      used_ -= BytesOf(r);
      // Popping the front moves the remaining records down by one index, so the cursor moves with
      // them.
      if (cursor_ > 0) cursor_--;
      progress = true;
      // A copy that could not be made durable keeps its source.
      if (r.state == kMoveDone && syncing_ && r.done_seq > durable_) {
        kept_unsynced_++;
        continue;
      }
      if (r.state == kMoveDone) {
        // The record is already out of the list, so the slow removal can run without holding up
        // SetStatus or the syncer. Its directory is let go before locking again, since the last
        // holder may change a mode and close a descriptor.
        cond_.UnLock();
        sweeper->DeleteSource(r);
        r.dir.reset();
        cond_.Lock();
        deleted++;
      }
    }
    if (recs_.empty() || single || aborted_()) break;
    if (!final && Roomy()) break;
    // Released because the outcomes being asked for come in through SetStatus, which needs this
    // lock.
    cond_.UnLock();
    sweeper->HelpOutcomes(deleted);
    cond_.Lock();
    // A pass that popped nothing makes the next one wait up to 50 ms first, instead of spinning.
    idle = !progress;
  }
  const bool ok = !aborted_();
  cond_.UnLock();
  return ok;
}

namespace {

// Runs `remove` (an entry of `dir`); when the directory's owner may not
// change it, makes it writable and tries once more. errno is the first
// failure's unless the second try was made.
template <typename Remove>
bool RemoveInWritable(const MoveDir& dir, Remove remove) {
  if (remove()) return true;
  // MakeWritable makes system calls that can overwrite errno, so the first failure is kept for the
  // report.
  const int e = errno;
  if (e != EACCES || !dir.MakeWritable()) {
    errno = e;
    return false;
  }
  return remove();
}

}  // namespace

bool StillAsRead(const MoveRecord& rec, const os::EntryInfo& now) {
  if (now.dev != rec.dev || now.ino != rec.ino) return false;
  if ((now.mode & S_IFMT) != (rec.mode & S_IFMT)) return false;
  // Removing a directory's contents changes its times, so comparing them would keep directories
  // the sweep itself emptied.
  if (S_ISDIR(rec.mode)) return true;
  if (S_ISREG(rec.mode) && now.size != rec.size) return false;
  if (now.mtime != rec.write_time || now.mtime_rem != rec.write_rem) return false;
  // Removing another name of the file moves its change time too.
  return rec.nlink > 1 || now.ctime_ns == rec.change_time;
}

bool DeleteMoveSource(const MoveRecord& rec, bool execute, bool* wait, TransCounters& c,
                      const MoveDeleteOps& ops) {
  std::string path = rec.dir ? rec.dir->path : std::string();
  path += rec.name;
  const int dirfd = rec.dir && rec.dir->fd.valid() ? rec.dir->fd.get() : -1;
  const char* name = rec.name.c_str();
  // Looked at just before it goes: an entry that is not the one copied (a
  // new version saved over it, data appended) stays.
  os::EntryInfo now;
  // If the lookup itself fails, the removal is still tried and its own error gets reported.
  if (execute && dirfd >= 0 && os::StatAt(dirfd, name, false, &now) && !StillAsRead(rec, now)) {
    Add(S_ISDIR(rec.mode) ? c.dErrDirs : c.dErrFiles);
    ops.report(S_ISDIR(rec.mode) ? "RemoveDirectory(move)" : "DeleteFile(move)", path.c_str(),
               CE_MODIFIED | CE_NOSYSMSG);
    return false;
  }
  if (S_ISDIR(rec.mode)) {
    if (execute) {
      const bool w = *wait;
      if (dirfd < 0) errno = EBADF;
      if (dirfd < 0 ||
          !RemoveInWritable(*rec.dir, [&] { return os::RemoveDirWaiting(dirfd, name, w); })) {
        const int e = errno;
        Add(c.dErrDirs);
        // Later directories then fail at once instead of each waiting for entries that may never
        // go.
        if (e == ENOTEMPTY && w) *wait = false;
        errno = e;
        ops.report("RemoveDirectory(move)", path.c_str(), 0);
        return false;
      }
    }
    // Also reached without execute, where nothing was touched, so such a pass gives the same lines
    // and counts as successful removals.
    ops.list(path, LK_DELETED | LK_DIR, rec.write_time, -1);
    Add(c.deleteDirs);
    return true;
  }
  if (execute) {
    if (dirfd < 0) errno = EBADF;
    if (dirfd < 0 ||
        !RemoveInWritable(*rec.dir, [&] { return os::RemoveAt(dirfd, name, false); })) {
      Add(c.dErrFiles);
      ops.report("DeleteFile(move)", path.c_str(), 0);
      return false;
    }
  }
  ops.list(path, S_ISLNK(rec.mode) ? (LK_DELETED | LK_SYMLINK) : LK_DELETED, rec.write_time,
           int64_t(rec.size));
  Add(c.deleteFiles);
  Add(c.deleteTrans, rec.size);
  return true;
}

}  // namespace engine
