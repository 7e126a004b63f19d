// Work on numbered slots by a fixed set of threads, handed back in the
// order it was handed out.
//
// The owner fills the slot NextSlot() names and publishes it with Add; a
// worker claims published slots in order and runs the work function on one
// without the lock; the owner takes slots back with Take, oldest first,
// waiting for each until its work is done. At most `slots` are published and
// not taken, so the owner's slot array is a ring that is never reallocated.
//
// Threads: Start, Add, Take, Drain, Stop and the destructor belong to one
// owning thread. A slot belongs to the owner until Add and again after Take
// returned it (or Drain passed it); in between, to at most one worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "os/thread.h"
#include "util/condition.h"

namespace verify {

class OrderedWorkers {
 public:
  // Runs on a worker thread: `worker` is its number (0-based), `slot` the
  // slot to work on.
  using WorkFn = std::function<void(uint32_t worker, size_t slot)>;

  OrderedWorkers() = default;
  ~OrderedWorkers() { Stop(); }
  OrderedWorkers(const OrderedWorkers&) = delete;
  OrderedWorkers& operator=(const OrderedWorkers&) = delete;

  // Starts `workers` threads over a ring of `slots` slots (at least one
  // each). False with errno kept when a thread cannot be had; nothing is
  // left running then.
  bool Start(uint32_t workers, size_t slots, WorkFn fn);
  // Ends the workers once the slots they are working on are done; published
  // slots not yet claimed are dropped.
  void Stop();

  size_t Slots() const { return done_.size(); }
  // Published and not yet taken.
  size_t Pending() const { return size_t(added_ - taken_); }
  bool Full() const { return Pending() >= done_.size(); }
  // The slot the next Add publishes.
  size_t NextSlot() const { return size_t(added_ % done_.size()); }

  // Publishes NextSlot(). With `work` false the slot needs no work and
  // counts as done at once (it keeps its place in the order). Must not be
  // called when Full().
  void Add(bool work = true);
  // Waits until the oldest published slot is done and returns its number;
  // it is the owner's until the next Add. Must not be called when Pending()
  // is 0.
  size_t Take();
  // Waits until every published slot is done and takes them all.
  void Drain();

 private:
  void Main(uint32_t worker);

  WorkFn fn_;
  std::vector<std::unique_ptr<os::Thread>> threads_;
  util::Condition cond_;              // guards the counters, done_ and stop_
  util::ConditionQueue idle_{cond_};  // idle workers wait here; the owner on cond_
  std::vector<char> done_;            // per slot: its work is done
  std::vector<char> work_;            // per slot: it needs work
  uint64_t added_ = 0;
  uint64_t claimed_ = 0;
  uint64_t taken_ = 0;
  bool stop_ = false;
};

}  // namespace verify
