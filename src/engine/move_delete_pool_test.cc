#include "engine/move_delete_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace engine {
namespace {

MoveRecord Rec(const std::shared_ptr<const MoveDir>& dir, int i) {
  MoveRecord r;
  r.id = uint64_t(i) + 1;
  r.mode = 0100644;
  r.dir = dir;
  r.name = "f" + std::to_string(i);
  return r;
}

// Every record handed over is deleted once, Settle returns only after all
// of them, and no record keeps its directory afterwards.
TEST(MoveDeletePoolTest, EveryRecordIsDeletedOnceBeforeSettleReturns) {
  auto dir = std::make_shared<const MoveDir>();
  std::mutex mu;
  std::multiset<std::string> deleted;
  MoveDeletePool pool(
      [&](const MoveRecord& r) {
        std::lock_guard<std::mutex> l(mu);
        deleted.insert(r.name);
      },
      [] { return false; });
  ASSERT_TRUE(pool.Start(4));
  constexpr int kCount = 1000;  // many times the slots
  for (int i = 0; i < kCount; ++i) {
    MoveRecord r = Rec(dir, i);
    pool.Hand(&r);
  }
  pool.Settle();
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(deleted.size(), size_t(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(deleted.count("f" + std::to_string(i)), 1u) << i;
  EXPECT_EQ(dir.use_count(), 1);
}

// A directory is removed after every record handed over before it and
// before any handed over after it, while files run side by side.
TEST(MoveDeletePoolTest, DirectoryGoesBetweenWhatCameBeforeAndAfterIt) {
  auto dir = std::make_shared<const MoveDir>();
  std::mutex mu;
  int clock = 0;
  struct Span {
    int start = -1, end = -1;
  };
  std::vector<Span> spans(45);
  int running = 0, most = 0;
  MoveDeletePool pool(
      [&](const MoveRecord& r) {
        const size_t i = size_t(r.id - 1);
        {
          std::lock_guard<std::mutex> l(mu);
          spans[i].start = clock++;
          most = std::max(most, ++running);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        std::lock_guard<std::mutex> l(mu);
        spans[i].end = clock++;
        --running;
      },
      [] { return false; });
  ASSERT_TRUE(pool.Start(4));
  // 20 files, a directory, 20 files, a directory, 3 files.
  const std::set<int> dirs = {20, 41};
  for (int i = 0; i < 45; ++i) {
    MoveRecord r = Rec(dir, i);
    if (dirs.count(i)) r.mode = 040755;
    pool.Hand(&r);
  }
  pool.Settle();
  std::lock_guard<std::mutex> l(mu);
  for (int d : dirs) {
    ASSERT_GE(spans[size_t(d)].start, 0) << d;
    for (int i = 0; i < 45; ++i) {
      ASSERT_GE(spans[size_t(i)].end, 0) << i;
      if (i < d) EXPECT_LT(spans[size_t(i)].end, spans[size_t(d)].start) << i << " before " << d;
      if (i > d) EXPECT_GT(spans[size_t(i)].start, spans[size_t(d)].end) << i << " after " << d;
    }
  }
  EXPECT_GT(most, 1);  // the files did run side by side
}

// After an abort the records not yet taken are dropped (their sources
// stay) and Settle does not wait for them.
TEST(MoveDeletePoolTest, AbortDropsWhatWasNotTaken) {
  auto dir = std::make_shared<const MoveDir>();
  std::atomic<bool> aborted{false};
  std::atomic<bool> release{false};
  std::atomic<int> calls{0};
  MoveDeletePool pool(
      [&](const MoveRecord&) {
        ++calls;
        while (!release) std::this_thread::yield();
      },
      [&] { return aborted.load(); });
  ASSERT_TRUE(pool.Start(1));
  for (int i = 0; i < 10; ++i) {
    MoveRecord r = Rec(dir, i);
    pool.Hand(&r);
  }
  while (calls == 0) std::this_thread::yield();  // the one thread holds a record
  aborted = true;
  release = true;
  pool.Settle();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(dir.use_count(), 1);
}

}  // namespace
}  // namespace engine
