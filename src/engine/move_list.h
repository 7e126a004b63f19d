// The move list: every source entry a move run may delete, in the order the
// reader handled it, with the outcome of its copy. A sweep deletes sources
// from the head of the list as soon as their outcome is known, so sources go
// in the order they were read and a directory (added after everything inside
// it) goes after its contents. A source whose copy failed stays.
//
// Records name their entry by the descriptor of the directory holding it
// (MoveDir, shared by the records of that directory) and the entry's name,
// so deleting a source never resolves a path again.
//
// The list is bounded by a byte budget (the records' size, paths included).
// Add sweeps before the budget runs low; when no room can be made the caller
// reports the failure.
//
// A source goes only once its copy is durable, not only written: with a
// syncer (StartSyncer) every outcome that lets a source go waits for the
// next flush of the destination's file system after it, which the syncer
// thread makes at most every kSyncIntervalMs while outcomes wait (at once
// when the list runs full or the sweep is final). So a crash or a power
// loss after a move never finds a source gone and its copy not on the
// disk. A flush that fails keeps the sources it would have let go.
//
// Ownership and threads: the engine owns one MoveList per move run. Add and
// Flush are called by the reader only (deletion happens on that thread,
// outside the lock); SetStatus by the writer and the verify thread; the
// syncer's flush on its own thread. The sweeper passed to Add and Flush
// belongs to the reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "engine/run_params.h"
#include "os/fd.h"
#include "os/fs_ops.h"
#include "os/thread.h"
#include "util/condition.h"
#include "util/thread_annotations.h"

namespace engine {

// A source directory whose entries are recorded. Its descriptor stays open
// while any record of the directory (or the reader) holds it.
struct MoveDir {
  os::UniqueFd fd;
  std::string path;  // ends in '/'; for messages and the file list

  // A directory read-only for its owner keeps its entries: MakeWritable
  // gives the owner write and search permission once (any thread), and the
  // mode it had is put back when the last holder lets go, so a directory
  // that stays (not everything in it could go) is left as it was. True when
  // the directory is writable for its owner now and was not before.
  bool MakeWritable() const;
  ~MoveDir();

  mutable Mutex mu;
  mutable bool made_writable GUARDED_BY(mu) = false;
  mutable uint32_t old_mode GUARDED_BY(mu) = 0;
};

enum MoveState : int {
  kMoveWaiting = 1,     // handed to the writer, outcome not known yet
  kMoveDone = 2,        // the copy is good: delete the source
  kMoveReadFailed = 3,  // reading failed after data went out; the writer's report is due
  kMoveFailed = 4,      // the copy failed: keep the source
};

struct MoveRecord {
  uint64_t id = 0;  // the file id the reader gave the source record
  uint64_t size = 0;
  int64_t write_time = 0;
  uint32_t mode = 0;  // st_mode of the source entry
  int state = kMoveWaiting;
  std::shared_ptr<const MoveDir> dir;
  std::string name;
  // The entry as it was read: only that very entry, unchanged, is deleted.
  uint64_t dev = 0, ino = 0;
  uint8_t write_rem = 0;    // nanoseconds below write_time's unit
  uint32_t nlink = 0;       // its other names' removal moves its change time
  int64_t change_time = 0;  // ns since 1970
  // The order of the outcome that let it go: it goes once a flush of the
  // destination made after that outcome has finished.
  uint64_t done_seq = 0;
};

// Whether `now` is still the entry `rec` was made from: the same file,
// with the size, last-write time and (for a single name) change time it had.
// A directory only needs to be the same one.
bool StillAsRead(const MoveRecord& rec, const os::EntryInfo& now);

// The reader's part of a sweep.
class MoveSweeper {
 public:
  virtual ~MoveSweeper() = default;
  // Deletes (or, in a pass that does not execute, counts and lists) one
  // source whose copy is good, now or soon (a directory only after every
  // source handed over before it). Failures are reported and counted
  // there. `rec` may be moved from.
  virtual void DeleteSource(MoveRecord& rec) = 0;
  // The sweep waits at a record whose outcome has not arrived: make the
  // outcomes come (hand queued requests to the writer). `deleted` is the
  // number of sources the last sweep deleted.
  virtual void HelpOutcomes(size_t deleted) = 0;
};

class MoveList {
 public:
  // Free bytes below which Add sweeps before the reader goes on.
  static constexpr size_t kLowWater = 0x12000;
  // Least time between two flushes of the destination while outcomes wait.
  static constexpr uint32_t kSyncIntervalMs = 200;
  // Makes everything written to the destination so far durable; false (with
  // errno) when that failed.
  using SyncFn = std::function<bool()>;
  // Bytes a record takes besides its path.
  static constexpr size_t kRecordBytes = 40;

  using AbortFn = std::function<bool()>;
  // Called once for an internal inconsistency; the run stops.
  using FatalFn = std::function<void(const char* text)>;

  // `capacity` bytes of records; with `serial` every Add sweeps once.
  // `max_dirs` bounds the directory descriptors records keep open: beyond
  // it Add sweeps as when the budget runs low.
  MoveList(size_t capacity, bool serial, size_t max_dirs, AbortFn aborted, FatalFn fatal);
  ~MoveList();
  MoveList(const MoveList&) = delete;
  MoveList& operator=(const MoveList&) = delete;

  // Starts the thread that makes the copies durable before their sources
  // go (see above). Without it (not started, or failed to start) sources go
  // as soon as their outcome is known. False when the thread could not be
  // started.
  bool StartSyncer(SyncFn sync);
  // Stops and joins it (also done by the destructor).
  void StopSyncer();
  // Whether a flush failed; errno of the failure and the number of sources
  // kept for it.
  bool SyncFailed(int* err, uint64_t* kept);

  // Takes the descriptor of a source directory for records of its entries.
  std::shared_ptr<const MoveDir> MakeDir(os::UniqueFd fd, std::string path);

  // Appends a record (taking an early outcome that matches its id), then
  // sweeps when room runs low. False when the record does not fit even after
  // sweeping, or the run was aborted.
  bool Add(MoveRecord rec, MoveSweeper* sweeper);
  // Sets the outcome of record `id`. An outcome that arrives before its
  // record is kept for it (one at a time; a second one waits).
  void SetStatus(uint64_t id, int state);
  // Sweeps. Not final: only when room runs low (or once, when serial);
  // final: until the list is empty. False when the run was aborted.
  bool Flush(bool final, MoveSweeper* sweeper);

  size_t Count();
  size_t FreeBytes();
  size_t OpenDirs() const { return open_dirs_->load(); }

 private:
  static size_t BytesOf(const MoveRecord& r) {
    return kRecordBytes + (r.dir ? r.dir->path.size() : 0) + r.name.size() + 1;
  }
  bool Roomy() REQUIRES(cond_);
  void TakeEarly(MoveRecord* r) REQUIRES(cond_);
  // Stamps a record whose state became `state` (kMoveDone: the order of
  // its outcome).
  void Stamp(MoveRecord* r) REQUIRES(cond_);
  // Whether the head record may go now: its outcome is known and, with a
  // syncer, durable. `final` or a full list asks the syncer to flush at
  // once.
  bool HeadReady(bool urgent) REQUIRES(cond_);
  void SyncLoop();

  const size_t capacity_;
  const bool serial_;
  const size_t max_dirs_;
  AbortFn aborted_;
  FatalFn fatal_;
  std::shared_ptr<std::atomic<size_t>> open_dirs_;

  Condition cond_;
  std::deque<MoveRecord> recs_ GUARDED_BY(cond_);
  size_t used_ GUARDED_BY(cond_) = 0;
  size_t cursor_ GUARDED_BY(cond_) = 0;  // where the last status lookup found its record
  uint64_t early_id_ GUARDED_BY(cond_) = 0;
  int early_state_ GUARDED_BY(cond_) = 0;
  bool fatal_sent_ GUARDED_BY(cond_) = false;

  // Durability: outcomes are numbered as they let sources go; a flush that
  // began after outcome N makes everything up to N durable.
  SyncFn sync_;
  std::unique_ptr<os::Thread> syncer_;
  bool syncing_ GUARDED_BY(cond_) = false;    // a syncer runs
  bool stop_sync_ GUARDED_BY(cond_) = false;  // it is to end
  bool sync_now_ GUARDED_BY(cond_) = false;   // a sweep waits for a flush
  bool sync_failed_ GUARDED_BY(cond_) = false;
  int sync_err_ GUARDED_BY(cond_) = 0;
  uint64_t done_count_ GUARDED_BY(cond_) = 0;
  uint64_t durable_ GUARDED_BY(cond_) = 0;
  uint64_t last_sync_ms_ GUARDED_BY(cond_) = 0;
  uint64_t kept_unsynced_ GUARDED_BY(cond_) = 0;
};

// Deletes one move source through its directory's descriptor, never
// following a link; in a pass that does not execute it only counts and
// lists. Counts deleteFiles/deleteTrans/deleteDirs (dErrFiles/dErrDirs on
// failure, reported as "DeleteFile(move)" / "RemoveDirectory(move)" with
// errno kept) and lists the entry ('-' lines). A source that is no longer
// the entry that was read (replaced, written to, grown since) is kept and
// reported as modified ("DeleteFile(move)(file is modified)", dErrFiles).
// `wait` (in, out) is the run-wide permission to wait for late removals
// inside a directory; it is cleared after the first directory that stayed
// non-empty while waiting.
struct MoveDeleteOps {
  std::function<int(const char* text, const char* path, uint32_t flags)> report;
  std::function<void(const std::string& path, uint32_t kind, int64_t write_time, int64_t size)>
      list;
};
bool DeleteMoveSource(const MoveRecord& rec, bool execute, bool* wait, TransCounters& c,
                      const MoveDeleteOps& ops);

}  // namespace engine
