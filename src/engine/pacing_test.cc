/*
 * Runs WaitCheck against the real clock, so the limits leave slack for scheduling. Each test that
 * installs a stack-allocated record clears the thread's pointer before returning, or a later test
 * on this thread would use a dead record.
 */
#include "engine/pacing.h"

#include <gtest/gtest.h>

#include <thread>

#include "os/clock.h"

namespace engine {

namespace {

TEST(PacingTest, LevelOneThrottlesPriorityButNeverSleeps) {
  PacingControl ctl;
  std::atomic<bool> abort{false};
  PacingRecord rec;
  InstallPacing(&rec);
  ctl.waitTick = 1;
  for (int i = 0; i < 50; i++) {
    WaitCheck(ctl, abort);
    // Lets time pass between calls, so that a level that sleeps would have work to charge.
    os::SleepMs(2);
  }
  EXPECT_EQ(rec.sleeps, 0u);
  EXPECT_TRUE(rec.background);
  ctl.waitTick = 0;
  WaitCheck(ctl, abort);
  EXPECT_FALSE(rec.background);
  InstallPacing(nullptr);
}

TEST(PacingTest, HighLevelSleepsMostOfTheTime) {
  PacingControl ctl;
  std::atomic<bool> abort{false};
  PacingRecord rec;
  rec.fsFlags = 0x20;  // no seek penalty: sleep about the level's share
  InstallPacing(&rec);
  ctl.waitTick = 75;
  uint64_t t0 = os::TickMs();
  uint64_t busy = 0;
  while (os::TickMs() - t0 < 800) {
    uint64_t w0 = os::TickMs();
    while (os::TickMs() - w0 < 5) {
    }
    busy += os::TickMs() - w0;
    WaitCheck(ctl, abort);
  }
  uint64_t total = os::TickMs() - t0;
  // Level 75 owes about 15 ms of sleep for 5 ms of work, a busy share near 25%.
  EXPECT_LT(busy * 100 / total, 50u) << "busy " << busy << " of " << total;
  InstallPacing(nullptr);
}

TEST(PacingTest, SuspendedSleepsUntilTheValueChangesOrAbort) {
  PacingControl ctl;
  std::atomic<bool> abort{false};
  ctl.waitTick = kWaitTickSuspend;
  std::thread changer([&] {
    os::SleepMs(400);
    ctl.waitTick = 0;
  });
  PacingRecord rec;
  InstallPacing(&rec);
  uint64_t t0 = os::TickMs();
  WaitCheck(ctl, abort);
  EXPECT_GE(os::TickMs() - t0, 350u);
  changer.join();

  // The value now stays suspended, so abort alone can end the wait.
  ctl.waitTick = kWaitTickSuspend;
  std::thread stopper([&] {
    os::SleepMs(300);
    abort = true;
  });
  t0 = os::TickMs();
  WaitCheck(ctl, abort);
  EXPECT_GE(os::TickMs() - t0, 250u);
  stopper.join();
  InstallPacing(nullptr);
}

TEST(PacingTest, ThreadWithoutRecordIsNotPaced) {
  PacingControl ctl;
  std::atomic<bool> abort{false};
  // Suspended with no abort coming: WaitCheck would never return if it did not check for a missing
  // record first.
  ctl.waitTick = kWaitTickSuspend;
  uint64_t t0 = os::TickMs();
  WaitCheck(ctl, abort);
  EXPECT_LT(os::TickMs() - t0, 100u);
}

}  // namespace

}  // namespace engine
