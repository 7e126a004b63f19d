/*
 * Drives the event loop with real threads and the real clock, covering event order, the release of
 * waiting senders and repeating timers. Run is called on the test's own thread, so events and
 * timers can be set up beforehand and plain variables read once it has returned.
 */
#include "app/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "os/clock.h"

namespace app {

namespace {

TEST(EventLoopTest, PostedEventsRunInOrderOnTheLoopThread) {
  EventLoop loop;
  std::vector<int> seen;
  int loop_tid = 0;
  for (int i = 0; i < 5; ++i) {
    loop.Post([&, i] {
      seen.push_back(i);
      loop_tid = os::ThreadId();
      // An event posted from a handler goes behind those already queued.
      if (i == 1) loop.Post([&] { seen.push_back(100); });
    });
  }
  // Handler 1 puts the 100 behind this event, so calling Quit directly here would drop it. Posting
  // Quit from the handler places it behind the 100.
  loop.Post([&] { loop.Post([&] { loop.Quit(7); }); });
  EXPECT_EQ(loop.Run(), 7);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 100}));
  EXPECT_EQ(loop_tid, os::ThreadId());
  // After the end nothing more is accepted.
  EXPECT_FALSE(loop.Post([] {}));
  EXPECT_FALSE(loop.Send([] {}));
}

TEST(EventLoopTest, SendWaitsForTheHandlerAndKeepsOrderWithPosts) {
  EventLoop loop;
  std::vector<int> seen;  // touched only on the loop thread
  std::atomic<int> answer{0};
  std::thread sender([&] {
    loop.Post([&] { seen.push_back(1); });
    bool ok = loop.Send([&] {
      seen.push_back(2);
      answer = 42;
    });
    // The handler has run by the time Send returns.
    EXPECT_TRUE(ok);
    EXPECT_EQ(answer.load(), 42);
    loop.Post([&] { loop.Quit(0); });
  });
  loop.Run();
  sender.join();
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(EventLoopTest, SendOnTheLoopThreadRunsAtOnce) {
  EventLoop loop;
  std::vector<int> seen;
  loop.Post([&] {
    loop.Post([&] { seen.push_back(2); });
    // Overtakes the post queued just before, so 1 is recorded ahead of 2.
    loop.Send([&] { seen.push_back(1); });
    loop.Post([&] { loop.Quit(0); });
  });
  loop.Run();
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(EventLoopTest, QuitReleasesASenderWhoseEventWasDropped) {
  EventLoop loop;
  std::atomic<bool> blocked{false};
  std::atomic<int> send_result{-1};
  std::thread sender;
  loop.Post([&] {
    sender = std::thread([&] {
      blocked = true;
      send_result = loop.Send([] { ADD_FAILURE() << "dropped event ran"; }) ? 1 : 0;
    });
    while (!blocked) os::SleepMs(1);
    // Leaves the sender time to get from setting blocked into its wait.
    os::SleepMs(20);  // the send is queued behind this handler
    loop.Quit(3);
  });
  EXPECT_EQ(loop.Run(), 3);
  sender.join();
  EXPECT_EQ(send_result.load(), 0);
}

TEST(EventLoopTest, TimersRepeatYieldToEventsAndCanBeKilled) {
  EventLoop loop;
  int ticks = 0;
  int other = 0;
  uint64_t start = os::TickMs();
  loop.SetTimer(1, 10, [&] {
    ++ticks;
    if (ticks == 3) {
      loop.KillTimer(1);
      // A short timer started later still fires after a queued event.
      loop.Post([&] {
        EXPECT_EQ(other, 0);
        ++other;
      });
      loop.SetTimer(2, 1, [&] {
        // The posted event has run first, as timers get their turn only when the queue is empty.
        EXPECT_EQ(other, 1);
        loop.KillTimer(2);
        loop.Quit(0);
      });
    }
  });
  loop.Run();
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(other, 1);
  // The first tick is due after 10 ms and each re-arm adds at least 10 more, so three need 30.
  EXPECT_GE(os::TickMs() - start, 30u);
}

TEST(EventLoopTest, SetTimerRestartsAnExistingTimer) {
  EventLoop loop;
  int a = 0, b = 0;
  loop.SetTimer(5, 5, [&] { ++a; });
  loop.SetTimer(5, 5, [&] {
    ++b;
    loop.Quit(0);
  });
  loop.Run();
  // The second SetTimer replaced the handler before the loop started.
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
}

}  // namespace

}  // namespace app
