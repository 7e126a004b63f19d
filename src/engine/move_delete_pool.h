// Removes the sources of a move run's sweep on several threads: the removal
// of one file can wait on the disk for milliseconds (freeing its blocks), and
// a sweep of thousands of files would otherwise wait for each in turn.
// Records are taken in the order handed over. Files run side by side; a
// directory is a fence: it is taken only once every record handed over
// before it is done, and nothing handed over after it is taken until it is
// done. So a directory still goes after its contents and before whatever
// follows it, while the owner goes on with its own work instead of waiting.
//
// Ownership and threads: the reader owns the pool and is the only caller of
// Hand and Settle; the pool's threads run the delete function given to the
// constructor, which must be safe to run on several threads at once for
// files (it runs for one directory at a time, with nothing else running).
// Records hold the descriptor of their directory, so it stays open until the
// entry is gone. The destructor settles and joins.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "engine/move_list.h"
#include "os/thread.h"
#include "util/condition.h"

namespace engine {

class MoveDeletePool {
 public:
  using DeleteFn = std::function<void(const MoveRecord&)>;
  using AbortFn = std::function<bool()>;

  MoveDeletePool(DeleteFn del, AbortFn aborted);
  ~MoveDeletePool();
  MoveDeletePool(const MoveDeletePool&) = delete;
  MoveDeletePool& operator=(const MoveDeletePool&) = delete;

  // Starts `threads` threads; false when none could be started (the caller
  // then deletes on its own).
  bool Start(int threads);
  // Hands one record over (moved from); waits while every slot is taken.
  // After an abort, records not yet taken are dropped: their sources stay.
  void Hand(MoveRecord* rec);
  // Waits until every record handed over was dealt with.
  void Settle();

 private:
  static constexpr size_t kSlots = 16384;
  void Loop();
  // The record at the head may be taken now.
  bool CanTake() const REQUIRES(cond_);

  const DeleteFn del_;
  const AbortFn aborted_;
  util::Condition cond_;
  util::ConditionQueue work_q_{cond_};  // the threads wait here for records
  // A ring of records waiting (head_, count_) in the order handed over; the
  // slots keep their strings' room from one record to the next.
  std::vector<MoveRecord> slots_ GUARDED_BY(cond_) = std::vector<MoveRecord>(kSlots);
  size_t head_ GUARDED_BY(cond_) = 0;
  size_t count_ GUARDED_BY(cond_) = 0;
  size_t busy_ GUARDED_BY(cond_) = 0;      // records being deleted
  bool in_dir_ GUARDED_BY(cond_) = false;  // a directory is being removed
  bool quit_ GUARDED_BY(cond_) = false;
  std::vector<std::unique_ptr<os::Thread>> threads_;
};

}  // namespace engine
