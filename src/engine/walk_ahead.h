// Lists the directories a tree walk is about to enter before it gets there,
// so that the inode and directory-block reads of a cold disk happen several
// at once and on every CPU instead of one after another on the walking
// thread. A listing read ahead is handed to the walk when it enters that
// directory, so nothing is read twice; the walk lists a directory itself
// when no listing is ready for it. What the walk sees, and in which order,
// does not change.
//
// The walk hints each level's subdirectories in the order it will enter
// them (source and destination side by side); the crew reads a few of them
// ahead of the walk, nearest first. On a warm cache the same work is merely
// shared out over more threads. One thread (the walk) calls the methods,
// except Release, which the thread that used the listing calls; the crew
// threads belong to this object and are joined by its destructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/dir_snapshot.h"
#include "os/fd.h"
#include "os/thread.h"
#include "util/condition.h"

namespace engine {

class WalkAhead {
 public:
  // The subdirectories of one level, filled by the walk with Add, handed
  // over by Hint, ended by Done.
  class Level {
   public:
    // The next subdirectory in the walk's order, known as (dev, ino) from
    // the level's listing; `dst_name` null when the destination has no
    // counterpart to read.
    void Add(const char* src_name, uint64_t src_dev, uint64_t src_ino, const char* dst_name,
             uint64_t dst_dev, uint64_t dst_ino);
    size_t Count() const { return items_.size(); }

   private:
    friend class WalkAhead;
    struct Item {
      uint32_t src_off;
      int32_t dst_off;  // -1: none
      uint64_t dev[2], ino[2];
    };
    // What became of one side of one item.
    enum State : uint8_t { kQueued, kRunning, kReady, kTaken, kDropped };
    struct Slot {
      State state = kQueued;
      DirSnapshot* snap = nullptr;  // kReady: the listing
    };
    os::UniqueFd fd_[2];  // source, destination
    std::string names_;
    std::vector<Item> items_;
    std::vector<Slot> slots_;  // 2 per item: source, destination
    size_t next_ = 0;          // the first item the walk has not entered
    bool done_ = false;
  };

  WalkAhead();
  ~WalkAhead();
  WalkAhead(const WalkAhead&) = delete;
  WalkAhead& operator=(const WalkAhead&) = delete;

  // Lets the crew start: its threads are made when the first level is
  // hinted, so that a walk without subdirectories makes none. When none
  // can be made, the object stays idle. Always true.
  bool Start();

  // A fresh level to fill with Add; `src_fd`/`dst_fd` (-1: none) are the
  // level's directories, opened again here so that the crew may go on using
  // them after the walk has left the level.
  std::shared_ptr<Level> NewLevel(int src_fd, int dst_fd);
  // Hands a filled level to the crew.
  void Hint(const std::shared_ptr<Level>& level);
  // The walk enters item `i` of `level`: earlier items are no longer read
  // ahead, and their listings are given back.
  void Entered(Level* level, size_t i);
  // The listing of item `i`'s source (`dst` false) or destination side
  // when the crew read it; waits while it is being read. Null when the walk
  // must list the directory itself. A listing returned stays valid until
  // Release.
  const DirSnapshot* Take(Level* level, size_t i, bool dst);
  // Take for the directory the walk has opened, known as (`dev`, `ino`): a
  // listing of another directory (the name was given to a new one since the
  // crew read it) is dropped, and the walk lists the directory itself. The
  // `fd` form looks at the open directory first.
  const DirSnapshot* TakeFor(Level* level, size_t i, bool dst, uint64_t dev, uint64_t ino);
  const DirSnapshot* TakeFor(Level* level, size_t i, bool dst, int fd);
  void Release(const DirSnapshot* snap);
  // The walk leaves the level: what was not taken is dropped.
  void Done(Level* level);
  // Waits until the crew has no job it could take now (the rest waits for
  // the walk to move on); false on time-out.
  bool WaitIdle(uint32_t timeout_ms);

 private:
  struct Job {
    std::shared_ptr<Level> level;
    uint32_t slot;
  };
  // Takes jobs until quit_ and lists each job's directory.
  void CrewLoop();
  // Keeps a listing no longer used for the next job.
  void GiveBack(DirSnapshot* snap) REQUIRES(cond_);
  // With `wake`, wakes one crew thread waiting for the walk to move on or
  // for a listing. Called without the lock.
  void WakeWaiter(bool wake) EXCLUDES(cond_);

  // The walk waits on cond_ itself for a listing being read; the crew
  // waits on crew_q_ for jobs, for the walk to move on or to give a listing back.
  util::Condition cond_;
  util::ConditionQueue crew_q_{cond_};
  int window_waiters_ GUARDED_BY(cond_) = 0;
  int running_ GUARDED_BY(cond_) = 0;
  // Jobs as a stack: the newest level (the deepest, nearest the walk) is
  // read first, each level's items in the walk's order.
  std::vector<Job> jobs_ GUARDED_BY(cond_);
  // Listings not in use; more are made while fewer than the crew and the
  // walk's look-ahead need exist.
  std::vector<DirSnapshot*> spare_ GUARDED_BY(cond_);
  std::vector<std::unique_ptr<DirSnapshot>> all_ GUARDED_BY(cond_);  // owns them
  bool quit_ GUARDED_BY(cond_) = false;
  // Makes the crew on first use; false when it has none.
  bool StartCrew();
  bool enabled_ = false;      // Start was called
  bool crew_failed_ = false;  // no thread could be made
  std::vector<std::unique_ptr<os::Thread>> threads_;
};

// Gives a listing taken from a WalkAhead back when the scope ends.
class HeldListing {
 public:
  HeldListing(WalkAhead* ahead, const DirSnapshot* snap) : ahead_(ahead), snap_(snap) {}
  ~HeldListing() {
    if (snap_) ahead_->Release(snap_);
  }
  HeldListing(const HeldListing&) = delete;
  HeldListing& operator=(const HeldListing&) = delete;

 private:
  WalkAhead* ahead_;
  const DirSnapshot* snap_;
};

}  // namespace engine
