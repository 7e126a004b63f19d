// Counts what a run has to do — the files and bytes a copy will write, the
// pairs a verify run will compare, what a delete run will remove — by a walk
// of its own over the sources (and the destination, where the overwrite rule
// needs it), beside the run, so that a progress display can show how much of
// the whole job is done and how long the rest takes.
//
// The walk takes the decisions the run takes, in a simpler form: the same
// filter, the same overwrite rule and time tolerance, links followed or not,
// the destination left out when it lies inside a source. It writes nothing,
// reads no file data and reports nothing: what it cannot read it leaves
// uncounted, and the run reports it. The figures only grow; `state` says
// when the walk is over.
//
// Threads: the counter owns its thread (Start); Stop, the accessors and the
// destructor may be called from any one other thread. Run is the walk itself,
// for the thread or for a caller that counts on its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/compare_rules.h"
#include "engine/dir_snapshot.h"
#include "engine/run_params.h"
#include "filter/date_size_filter.h"
#include "filter/path_filter.h"
#include "os/fs_ops.h"
#include "os/thread.h"

namespace engine {

class TotalCounter {
 public:
  // What the walk needs of the run; copied before the counter starts.
  struct Setup {
    int32_t mode = MODE_COPY;
    int32_t over_write = OW_DIFF;
    bool follow = false;               // links are followed, not copied as links
    bool fold = false;                 // names compare without regard to letter case
    bool linkdest = false;             // further names of a file become links: no bytes
    bool dup_rename = false;           // every file is written under a new name
    bool copy_dir_itself = false;      // a source directory is copied as itself
    std::vector<std::string> sources;  // absolute, as the run was given them
    std::string dst_path;              // ending in '/'; empty when the run has none
    CompareSetup cmp;
    std::vector<std::string> include, exclude;  // filter items, already split
    filter::DateSizeLimits limits;
  };

  // `wait_runnable`, when given, is called before each directory: it holds
  // the walk while the run is suspended.
  explicit TotalCounter(Setup setup, std::function<void()> wait_runnable = {});
  ~TotalCounter();
  TotalCounter(const TotalCounter&) = delete;
  TotalCounter& operator=(const TotalCounter&) = delete;

  // Starts the walk on a thread of its own. False when none can be made
  // (state stays COUNT_NONE).
  bool Start();
  // Asks the walk to stop at its next entry; the figures stay incomplete.
  void Stop() { stop_.store(true, std::memory_order_relaxed); }
  // The walk over every source.
  void Run();

  int32_t state() const { return state_.load(std::memory_order_acquire); }
  uint64_t files() const { return files_.load(std::memory_order_relaxed); }
  uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  enum class Select { kAll, kName, kPattern };
  // A subdirectory of the level being walked, entered once its files are
  // counted.
  struct Sub {
    size_t name_off;
    int state;     // its filter state
    bool has_dst;  // the destination has a directory of that name
  };

  bool Stopped() const { return stop_.load(std::memory_order_relaxed); }
  // One directory: `fd` the source side, `dst_fd` its destination
  // counterpart (-1 none). The names of its entries begin at `level_len` in
  // path_.
  void Walk(int fd, int dst_fd, size_t level_len, int parent_state, Select sel,
            const std::string& sel_text, size_t index);
  // Reads the destination listing of a level into dst_snap_ and its lookup
  // index; false when there is none to compare with.
  bool ListDestination(int dst_fd);
  // The destination entry of `name` at this level, or null.
  const os::EntryInfo* FindDst(const char* name, int dst_fd, os::EntryInfo* followed);
  // Counts the file `info` (regular file, link or special file) when the
  // run will handle it; `dst` is its destination counterpart or null.
  void CountFile(const os::EntryInfo& info, const os::EntryInfo* dst);
  bool NeedsDestination() const;

  const Setup setup_;
  std::function<void()> wait_runnable_;
  filter::PathFilter filter_;
  bool filter_active_ = false;
  filter::DepthStack depth_;
  std::string path_;  // the current level's source path
  DirSnapshot src_snap_{false};
  DirSnapshot dst_snap_{false};
  // The destination listing of the current level, sorted by lookup name.
  std::vector<std::pair<std::string_view, size_t>> dst_index_;
  std::string dst_folded_;  // lookup names when names fold
  std::string fold_scratch_;
  // (dev, ino) of the directories above the current one, against loops
  // through followed links, and of the destination.
  std::vector<std::pair<uint64_t, uint64_t>> ancestors_;
  bool dst_known_ = false;
  uint64_t dst_dev_ = 0, dst_ino_ = 0;
  struct IdHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& id) const {
      return std::hash<uint64_t>()(id.first * 0x9e3779b97f4a7c15ULL ^ id.second);
    }
  };
  // Files of several names met so far (linkdest): a further name is a link.
  std::unordered_set<std::pair<uint64_t, uint64_t>, IdHash> linked_;

  std::atomic<bool> stop_{false};
  std::atomic<int32_t> state_{COUNT_NONE};
  std::atomic<uint64_t> files_{0}, bytes_{0};
  std::unique_ptr<os::Thread> thread_;
};

}  // namespace engine
