/*
 * Checks who runs posted work and what Wait returns when a consumer takes it, when it is left to
 * the producer, and when the run aborts meanwhile.
 */
#include "engine/side_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace engine {

namespace {

TEST(SideTaskTest, ConsumerRunsThePostedWorkAndTheProducerGetsItsResult) {
  std::atomic<bool> abort{false};
  std::atomic<int> wakes{0};
  SideTask side(&abort, [&wakes] { wakes++; });
  std::atomic<bool> ran_on_consumer{false};
  // The consumer starts before anything is posted, so RunPosted returns false until Post has
  // stored the work.
  std::thread consumer([&] {
    while (!side.RunPosted()) std::this_thread::yield();
  });
  const std::thread::id producer = std::this_thread::get_id();
  side.Post([&] {
    ran_on_consumer = std::this_thread::get_id() != producer;
    return true;
  });
  consumer.join();
  EXPECT_TRUE(side.Wait());
  EXPECT_TRUE(ran_on_consumer);
  EXPECT_EQ(1, wakes.load());
  // Taken once: nothing is left for the consumer.
  EXPECT_FALSE(side.Posted());
  EXPECT_FALSE(side.RunPosted());
}

TEST(SideTaskTest, WorkNotTakenIsRunByTheProducerWithItsOwnResult) {
  std::atomic<bool> abort{false};
  SideTask side(&abort, nullptr);
  // Two rounds on one object also show that Wait leaves it ready for the next Post.
  for (bool result : {false, true}) {
    int runs = 0;
    side.Post([&] {
      runs++;
      return result;
    });
    EXPECT_TRUE(side.Posted());
    EXPECT_EQ(result, side.Wait());
    EXPECT_EQ(1, runs);
    EXPECT_FALSE(side.Posted());
  }
  // Nothing posted: no result.
  EXPECT_FALSE(side.Wait());
}

TEST(SideTaskTest, AnAbortedRunWaitsForTheRunningWorkAndFails) {
  std::atomic<bool> abort{false};
  SideTask side(&abort, nullptr);
  std::atomic<bool> started{false}, finished{false};
  side.Post([&] {
    started = true;
    abort = true;
    // Longer than the 100 ms wait step, so a Wait that gave up after one step would return before
    // finished is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    finished = true;
    return true;
  });
  // The producer holds back until the work has started; otherwise Wait could find it still posted
  // and run it itself.
  std::thread consumer([&] { side.RunPosted(); });
  while (!started) std::this_thread::yield();
  EXPECT_FALSE(side.Wait());
  // The producer never leaves while the consumer still runs its work.
  EXPECT_TRUE(finished);
  consumer.join();
}

}  // namespace

}  // namespace engine
