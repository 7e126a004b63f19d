#include "verify/ordered_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <vector>

namespace verify {
namespace {

// The owner publishes a random mix of slots with and without work and takes
// them in order, holding each taken slot for a moment. Each slot's work must
// run exactly once per publication, and never while the owner holds the
// slot: a worker that comes late to a slot needing no work, after the owner
// took it and published new work there, must not run that work a second
// time.
TEST(OrderedWorkersTest, EachPublishedSlotIsWorkedOnceAndNeverWhileTheOwnerHoldsIt) {
  for (uint32_t workers : {1u, 3u}) {
    SCOPED_TRACE(workers);
    constexpr size_t kSlots = 2;
    std::vector<std::atomic<int>> runs(kSlots);
    std::vector<std::atomic<bool>> held(kSlots);
    std::atomic<int> while_held{0};
    OrderedWorkers w;
    ASSERT_TRUE(w.Start(workers, kSlots, [&](uint32_t, size_t slot) {
      if (held[slot].load()) while_held++;
      runs[slot]++;
    }));
    std::mt19937 rng(7);
    std::vector<bool> work(kSlots, false);
    int wrong_runs = 0;
    for (int i = 0; i < 20000; ++i) {
      while (!w.Full()) {
        const size_t s = w.NextSlot();
        held[s] = false;
        runs[s] = 0;
        work[s] = rng() % 2 == 0;
        w.Add(work[s]);
      }
      const size_t s = w.Take();
      held[s] = true;
      for (volatile int spin = 0; spin < 200; spin = spin + 1) {
      }
      if (runs[s].load() != (work[s] ? 1 : 0)) wrong_runs++;
    }
    w.Drain();
    w.Stop();
    EXPECT_EQ(while_held.load(), 0);
    EXPECT_EQ(wrong_runs, 0);
  }
}

TEST(OrderedWorkersTest, TakeWaitsForTheOldestSlotEvenWhenLaterOnesAreDone) {
  std::atomic<bool> release{false};
  std::atomic<int> order{0};
  std::vector<int> finished(3, -1);
  OrderedWorkers w;
  ASSERT_TRUE(w.Start(3, 3, [&](uint32_t, size_t slot) {
    if (slot == 0)
      while (!release.load()) {
      }
    finished[slot] = order++;
  }));
  for (int i = 0; i < 3; ++i) w.Add(true);
  while (order.load() < 2) {
  }
  release = true;
  EXPECT_EQ(w.Take(), 0u);
  EXPECT_EQ(finished[0], 2) << "slot 0 was taken before its work ended";
  EXPECT_EQ(w.Take(), 1u);
  EXPECT_EQ(w.Take(), 2u);
  w.Stop();
}

}  // namespace
}  // namespace verify
