// Deletion of file trees: the delete mode's walk over its targets, the
// removal of destination entries that sync finds without a source, and the
// source side of a move.
//
// One walking thread enumerates a directory, decides every entry by the
// run's filter and hands the files to a pool of worker threads (kWorkers)
// through a fixed set of records (max_open_files of them); once every file of
// the directory is gone it goes down into the subdirectories one by one, and
// removes each directory after its contents (bottom-up). While it works in
// one subdirectory, a crew (WalkAhead) lists and stats the next few, so that
// the walker finds their listings ready and the workers do not wait for the
// disk's inode reads between directories; a listing is used only when the
// directory the walker opens is the one that was listed. With wiping (delete
// mode) the walker does everything itself: each file is overwritten in place
// with random bytes (one pass, or three: random, other random, zeros),
// truncated, renamed to a random name of the same length and then removed;
// a directory gets a random name before it is removed.
//
// Everything works through directory descriptors: a directory is opened
// relative to its parent's descriptor without following a final symlink, and
// every entry is examined and removed relative to its directory's
// descriptor. A symbolic link is removed as a link, never followed, and a
// directory replaced by a link between the scan and its removal is not
// entered. The path text kept alongside serves messages and the file list.
//
// Ownership and threads: the engine (or a test) owns a TreeDeleter for one
// run and its DeleteHost outlives it. Start and Stop are called by the
// owner; DeleteTarget, DeleteDir and DeleteFile by one walking thread at a
// time (the delete thread, the reader or the writer). The worker threads
// call the host's ConfirmErr, Cur, List and IsAborted; the walking thread
// also calls FilterCheck and WaitCheck. The read-ahead crew makes no calls
// to the host.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/dir_snapshot.h"
#include "engine/file_stat.h"
#include "engine/run_params.h"
#include "engine/walk_ahead.h"
#include "filter/path_filter.h"
#include "os/thread.h"
#include "util/condition.h"
#include "util/recycle_list.h"

namespace engine {

// The fatal message when a deletion target is the system's root directory.
inline constexpr const char kRefuseRootText[] = "Can not delete the root directory";
// The message when a mirror's deletion reaches one of the run's sources.
inline constexpr const char kMsgKeepSource[] = "A source of this run lies here (not deleted)";

// What a deletion target given as an absolute path is.
enum class DeleteTargetKind {
  kRefused,   // the system's root directory: never deleted, not even by contents
  kContents,  // the root of another volume: its contents are deleted, it stays
  kItself,    // a directory, or a link to one, deleted as a whole
  kMatch,     // a file, a link, or a name pattern matched inside the parent
};
// Decides `full` (absolute, lexically folded, no trailing '/' except on "/").
DeleteTargetKind ClassifyDeleteTarget(const std::string& full);

// What the deleter needs of a run. Filled by the owner before Start.
struct DeleteConfig {
  int32_t mode = MODE_DELETE;    // MODE_DELETE, MODE_SYNC or MODE_MOVE
  uint64_t flags = 0;            // CF_*: wiping, CF_WIPE_SYSRANDOM, CF_USE_OSCACHE_WRITE,
                                 // CF_DELDIR_WITH_FILTER
  uint32_t filter_mode = 0;      // FM_* of the run's filter
  int32_t max_open_files = 256;  // records handed to the workers at once
  uint32_t max_write = 1 << 20;  // largest single wipe write
  uint32_t sector = 4096;        // O_DIRECT length unit of the volume deleted on
  // Files of at least this size are wiped with O_DIRECT (unless the run uses
  // the page cache for writing).
  int64_t nb_min_size = INT64_MAX;
  // A mirror's deletion: whether a directory met (given open) is a mount
  // that shows a source of the run; it stays, with everything in it.
  std::function<bool(int fd)> shows_source;
  // Directories (device, inode; sorted) that are never entered or removed:
  // a mirror's sources and the directories holding them, which a deletion
  // could otherwise reach through a bind mount in the destination.
  std::vector<std::pair<uint64_t, uint64_t>> keep_dirs;
};

// The engine side the deleter reports to.
class DeleteHost {
 public:
  virtual ~DeleteHost() = default;
  // The engine's error reporter (confirm_err.h).
  virtual int ConfirmErr(const char* text, const char* path, uint32_t flags) = 0;
  virtual TransCounters& Cur() = 0;
  // The filter's decision (filter::PathFilter::FilterCheck) for the entry
  // whose name ends `path`.
  virtual int FilterCheck(const std::string& path, const filter::DepthStack& depth, bool is_dir,
                          int64_t write_time, int64_t size, int parent_state, size_t src) = 0;
  // One line of the file list for a deleted entry (LK_DELETED kinds); does
  // nothing when the run has no list. `size` < 0 is left out.
  virtual void ListDeleted(const std::string& path, uint32_t kind, int64_t write_time,
                           int64_t size) = 0;
  virtual bool IsAborted() const = 0;
  // The pacing point (speed setting, pause).
  virtual void WaitCheck() = 0;
  // The run removes and writes (false in listing and estimate passes).
  virtual bool IsExecute() const = 0;
};

class TreeDeleter {
 public:
  static constexpr int kWorkers = 10;
  // Random-name alphabet: 64 characters, 6 bits each.
  static constexpr char kNameChars[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz@$";

  // Points where a test may look at (or change) the tree while the deleter
  // works; see SetTestHook.
  enum class HookPoint {
    kEnterDir,      // a directory's contents are about to be scanned
    kBeforeRmdir,   // a directory (under its final name) is about to be removed
    kWipePassDone,  // one wipe pass over the file has been written and flushed
    kBeforeUnlink,  // a file (under its final name) is about to be removed
  };
  using TestHook = std::function<void(HookPoint point, const std::string& path)>;

  TreeDeleter(DeleteHost* host, const DeleteConfig& cfg);
  ~TreeDeleter();
  TreeDeleter(const TreeDeleter&) = delete;
  TreeDeleter& operator=(const TreeDeleter&) = delete;

  // Starts the worker threads. Without them (not started, or Start failed)
  // every file is deleted by the walking thread. False with errno set.
  bool Start();
  // Stops accepting work and joins the workers and the read-ahead crew.
  void Stop();

  // Deletes the target `name` of the directory `base_dir` (absolute, ending
  // in '/'): "*" for its contents, a name, or a name pattern. `state` is the
  // filter state of the target's level, `src` the target's index.
  bool DeleteTarget(const std::string& base_dir, const std::string& name, int state, size_t src);

  // Deletes the directory `name` of `parent_fd` with everything in it.
  // `path` holds the parent's path ending in '/', `depth` the filter depth
  // stack of that path (may be null when the run has no path patterns); both
  // are returned as they were. `mode` is the entry's st_mode as the caller
  // saw it (a symlink is removed as a link).
  bool DeleteDir(int parent_fd, std::string* path, filter::DepthStack* depth, const char* name,
                 uint32_t mode, int64_t write_time, int state, size_t src);
  // Deletes the non-directory `name` of `parent_fd`; `path` as above.
  bool DeleteFile(int parent_fd, std::string* path, const char* name, uint32_t mode, uint64_t size,
                  int64_t write_time);

  // As DeleteFile, but hands the file to the worker threads when there are
  // any (and no wiping): `parent_fd` must then stay open until Settle.
  bool QueueFile(int parent_fd, std::string* path, const char* name, uint32_t mode, uint64_t size,
                 int64_t write_time);
  // Waits until every file queued is deleted or failed; false on abort.
  bool Settle() { return WaitIdle(); }

  // Called at the hook points, from the thread doing the work; tests only.
  void SetTestHook(TestHook hook) { hook_ = std::move(hook); }
  // Waits until the read-ahead crew has listed what it may list now (false
  // on time-out); tests only, from the walking thread (a hook).
  bool WaitReadAhead(uint32_t timeout_ms) { return !ahead_ || ahead_->WaitIdle(timeout_ms); }

  bool Wiping() const { return wipe_; }
  int Passes() const { return passes_; }

 private:
  // One file handed to a worker.
  struct DelDat {
    std::string path;  // full path, the name at name_pos
    size_t name_pos = 0;
    int dirfd = -1;  // the directory's descriptor, open until the scan ends
    uint32_t mode = 0;
    uint64_t size = 0;
    int64_t write_time = 0;
  };

  // A directory level being scanned.
  struct Level {
    int fd;             // its descriptor (not owned)
    std::string* path;  // ends in '/'
    filter::DepthStack* depth;
  };

  // A subdirectory the crew may have listed: item `index` of `level`.
  struct Ahead {
    WalkAhead::Level* level;
    size_t index;
  };

  // Prepares the stack of subdirectory records on first use.
  bool EnsureDirStack();
  // Starts the read-ahead crew on first use; null when it cannot run.
  WalkAhead* EnsureAhead();
  // `pre`: the directory's listing read ahead, or null to list it here;
  // given back once the scan is over.
  bool DeleteDirProc(const Level& lv, const char* pattern, int state, size_t src,
                     const DirSnapshot* pre);
  bool DeleteScan(const Level& lv, const char* pattern, int state, size_t src,
                  const DirSnapshot* pre);
  // DeleteDir, with the directory's place among the ones read ahead (null:
  // none).
  bool DeleteDirAt(int parent_fd, std::string* path, filter::DepthStack* depth, const char* name,
                   uint32_t mode, int64_t write_time, int state, size_t src, const Ahead* ahead);
  bool DeleteFileProc(int dirfd, std::string* path, size_t name_pos, uint32_t mode, uint64_t size,
                      int64_t write_time);
  // Overwrites the file at the end of `path` in place; false with errno set.
  bool WriteRandomData(int dirfd, const std::string& path, size_t name_pos, uint64_t size);
  // Renames the entry at the end of `path` to a random name of the same
  // length; on success `path` holds the new name.
  bool RenameRandom(int dirfd, std::string* path, size_t name_pos);
  // Hands one file to the workers; false when the run stopped first.
  bool Dispatch(int dirfd, const std::string& path, size_t name_pos, const os::EntryInfo& info);
  // Waits until every record is back; false on abort.
  bool WaitIdle();
  void WorkerMain();
  bool PrepareWipeBuffer();
  int Report(const char* text, const std::string& path, uint32_t flags = 0);
  // An entry that is no longer there (another deletion took it, or its
  // directory, first) has reached what its removal is for: it is neither
  // an error nor counted as deleted by this run.
  static bool Gone(int err) { return err == ENOENT; }
  void Hook(HookPoint p, const std::string& path) {
    if (hook_) hook_(p, path);
  }
  static void Count(uint64_t& counter, uint64_t n = 1) {
    std::atomic_ref<uint64_t>(counter).fetch_add(n, std::memory_order_relaxed);
  }
  static uint64_t Read(uint64_t& counter) {
    return std::atomic_ref<uint64_t>(counter).load(std::memory_order_relaxed);
  }
  // Counts a failed removal, or an entry the filter kept, in the run's
  // counter and in this deleter's own.
  void CountErr(uint64_t& counter) {
    Count(counter);
    own_errs_.fetch_add(1, std::memory_order_relaxed);
  }
  void CountSkip(uint64_t& counter) {
    Count(counter);
    own_skips_.fetch_add(1, std::memory_order_relaxed);
  }

  DeleteHost* host_;
  DeleteConfig cfg_;
  bool wipe_ = false;
  int passes_ = 1;
  // Run-wide removal bits: kWaitBit = wait for late removals inside a
  // directory; cleared for good after the first directory that stayed
  // non-empty while waiting.
  static constexpr uint32_t kWaitBit = 4;
  uint32_t rmdir_bits_ = kWaitBit;

  // Walker state.
  std::string own_path_;
  filter::DepthStack own_depth_;
  FileStatBuf dir_stack_;  // subdirectories found by the scans, a stack across levels
  bool dir_stack_ready_ = false;
  DirSnapshot snap_;
  // Lists subdirectories ahead of the walk; started by the first directory
  // with two subdirectories or more.
  std::unique_ptr<WalkAhead> ahead_;
  bool ahead_tried_ = false;

  // Wipe data: `passes_` regions of region_ bytes (random, random, zeros).
  std::unique_ptr<uint8_t[]> wipe_mem_;
  uint8_t* wipe_buf_ = nullptr;  // aligned start in wipe_mem_
  size_t region_ = 0;

  // Worker pool.
  // The walker waits on pool_ for records to come back; idle workers wait
  // on work_q_, so that each record handed over wakes one of them.
  util::Condition pool_;
  util::ConditionQueue work_q_{pool_};
  util::TRecycleListEx<DelDat> recs_ GUARDED_BY(pool_);
  bool accepting_ GUARDED_BY(pool_) = false;
  std::vector<std::unique_ptr<os::Thread>> workers_;

  TestHook hook_;
  // Failures and filter skips of this deleter (workers add to the first).
  std::atomic<uint64_t> own_errs_{0}, own_skips_{0};
};

}  // namespace engine
