#include "engine/move_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "os/fs_ops.h"

namespace engine {
namespace {

// Records what a sweep deletes; HelpOutcomes runs a test's callback, as the
// reader hands requests to the writer.
class FakeSweeper : public MoveSweeper {
 public:
  void DeleteSource(MoveRecord& rec) override { deleted.push_back(rec.name); }
  void HelpOutcomes(size_t) override {
    helps++;
    if (on_help) on_help();
  }
  std::vector<std::string> deleted;
  int helps = 0;
  std::function<void()> on_help;
};

struct Fixture {
  explicit Fixture(size_t capacity = 1 << 20, bool serial = false, size_t max_dirs = 1000)
      : list(
            capacity, serial, max_dirs, [this] { return aborted.load(); },
            [this](const char* text) { fatals.push_back(text); }) {}
  bool Add(uint64_t id, const std::string& name, int state, uint32_t mode = S_IFREG) {
    MoveRecord r;
    r.id = id;
    r.name = name;
    r.state = state;
    r.mode = mode;
    r.dir = dir;
    return list.Add(std::move(r), &sweeper);
  }
  std::atomic<bool> aborted{false};
  std::vector<std::string> fatals;
  MoveList list;
  FakeSweeper sweeper;
  std::shared_ptr<const MoveDir> dir;
};

using Names = std::vector<std::string>;

TEST(MoveListTest, FinalSweepDeletesGoodSourcesInOrderAndKeepsFailedOnes) {
  Fixture f;
  ASSERT_TRUE(f.Add(1, "a", kMoveWaiting));
  ASSERT_TRUE(f.Add(2, "skipped", kMoveDone));
  ASSERT_TRUE(f.Add(3, "failed", kMoveWaiting));
  ASSERT_TRUE(f.Add(4, "late", kMoveWaiting));
  ASSERT_TRUE(f.Add(5, "dir", kMoveDone, S_IFDIR));
  // Roomy and not serial: adding swept nothing.
  EXPECT_TRUE(f.sweeper.deleted.empty());
  // Outcomes arrive out of order; the last one only while the sweep waits.
  f.list.SetStatus(3, kMoveFailed);
  f.list.SetStatus(1, kMoveDone);
  f.sweeper.on_help = [&] { f.list.SetStatus(4, kMoveDone); };
  ASSERT_TRUE(f.list.Flush(true, &f.sweeper));
  EXPECT_EQ(f.sweeper.deleted, (Names{"a", "skipped", "late", "dir"}));
  EXPECT_EQ(f.list.Count(), 0u);
  EXPECT_GE(f.sweeper.helps, 1);
}

TEST(MoveListTest, SweepStopsAtTheFirstOutcomeNotKnown) {
  Fixture f(1 << 20, /*serial=*/true);
  ASSERT_TRUE(f.Add(1, "a", kMoveDone));
  ASSERT_TRUE(f.Add(2, "b", kMoveWaiting));
  ASSERT_TRUE(f.Add(3, "c", kMoveDone));
  // Serial: every add swept once, up to the waiting record.
  EXPECT_EQ(f.sweeper.deleted, (Names{"a"}));
  f.list.SetStatus(2, kMoveReadFailed);
  ASSERT_TRUE(f.Add(4, "d", kMoveDone));
  EXPECT_EQ(f.sweeper.deleted, (Names{"a"}));
  f.list.SetStatus(2, kMoveFailed);
  ASSERT_TRUE(f.Add(5, "e", kMoveDone));
  EXPECT_EQ(f.sweeper.deleted, (Names{"a", "c", "d", "e"}));
  EXPECT_TRUE(f.fatals.empty());
}

TEST(MoveListTest, OutcomeBeforeItsRecordIsKept) {
  Fixture f;
  f.list.SetStatus(7, kMoveDone);  // the writer was faster than the reader
  ASSERT_TRUE(f.Add(7, "small", kMoveWaiting));
  ASSERT_TRUE(f.list.Flush(true, &f.sweeper));
  EXPECT_EQ(f.sweeper.deleted, (Names{"small"}));

  // A second early outcome waits until the first one's record is there.
  Fixture g;
  g.list.SetStatus(1, kMoveFailed);
  std::atomic<bool> second_done{false};
  std::thread t([&] {
    g.list.SetStatus(2, kMoveDone);
    second_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(second_done.load());
  ASSERT_TRUE(g.Add(1, "one", kMoveWaiting));
  ASSERT_TRUE(g.Add(2, "two", kMoveWaiting));
  t.join();
  ASSERT_TRUE(g.list.Flush(true, &g.sweeper));
  EXPECT_EQ(g.sweeper.deleted, (Names{"two"}));
}

TEST(MoveListTest, DoneOnARecordWhoseReadFailedStopsTheRun) {
  Fixture f;
  ASSERT_TRUE(f.Add(1, "a", kMoveReadFailed));
  f.list.SetStatus(1, kMoveDone);
  ASSERT_EQ(f.fatals.size(), 1u);
  EXPECT_EQ(f.fatals[0], std::string("Internal Error(SetMoveStatus)"));
  // The record kept its state: its source is not deleted.
  f.list.SetStatus(1, kMoveFailed);
  ASSERT_TRUE(f.list.Flush(true, &f.sweeper));
  EXPECT_TRUE(f.sweeper.deleted.empty());
}

TEST(MoveListTest, LowRoomSweepsUntilThereIsRoomAgain) {
  // Room for the low-water margin and a few records of 1,000 bytes.
  const std::string name(1000 - MoveList::kRecordBytes - 1, 'n');
  const size_t capacity = MoveList::kLowWater + 28 + 3 * 1000 + 500;
  Fixture f(capacity);
  ASSERT_TRUE(f.Add(1, name, kMoveDone));
  ASSERT_TRUE(f.Add(2, name, kMoveDone));
  ASSERT_TRUE(f.Add(3, name, kMoveDone));
  EXPECT_TRUE(f.sweeper.deleted.empty());
  // The fourth takes the list below the margin: the sweep makes room.
  ASSERT_TRUE(f.Add(4, name, kMoveWaiting));
  EXPECT_EQ(f.sweeper.deleted.size(), 3u);
  EXPECT_EQ(f.list.Count(), 1u);
  // Below the margin with the head waiting: the sweep asks for outcomes
  // until it can go on.
  ASSERT_TRUE(f.Add(5, name, kMoveDone));
  ASSERT_TRUE(f.Add(6, name, kMoveDone));
  f.sweeper.on_help = [&] { f.list.SetStatus(4, kMoveDone); };
  ASSERT_TRUE(f.Add(7, name, kMoveWaiting));
  EXPECT_EQ(f.sweeper.deleted.size(), 6u);
  EXPECT_GT(f.list.FreeBytes(), MoveList::kLowWater);
}

TEST(MoveListTest, RecordThatCannotFitIsRefusedAndAbortEndsAWait) {
  Fixture f(200);
  EXPECT_FALSE(f.Add(1, std::string(200, 'x'), kMoveDone));
  EXPECT_EQ(f.list.Count(), 0u);

  Fixture g;
  ASSERT_TRUE(g.Add(1, "never", kMoveWaiting));
  g.sweeper.on_help = [&] { g.aborted = true; };
  EXPECT_FALSE(g.list.Flush(true, &g.sweeper));
  EXPECT_TRUE(g.sweeper.deleted.empty());
}

TEST(MoveListTest, OpenDirectoriesBeyondTheLimitAreSweptAway) {
  Fixture f(1 << 20, false, /*max_dirs=*/2);
  for (int i = 0; i < 3; i++) {
    os::UniqueFd fd;
    ASSERT_TRUE(os::OpenDirAt(AT_FDCWD, "/", true, &fd));
    f.dir = f.list.MakeDir(std::move(fd), "/d" + std::to_string(i) + "/");
    ASSERT_TRUE(f.Add(uint64_t(i + 1), "f", kMoveDone));
  }
  // The third directory's record took the count over the limit: the sweep
  // dropped the records holding the first two.
  f.dir.reset();
  EXPECT_EQ(f.sweeper.deleted.size(), 3u);
  EXPECT_EQ(f.list.OpenDirs(), 0u);
}

// A source is deleted only while it is the entry that was read: the same
// file, unchanged. Its change time counts only while it has one name, since
// removing its other names (also by this move) moves it.
TEST(MoveListTest, StillAsReadByWhatChanged) {
  MoveRecord rec;
  rec.mode = S_IFREG | 0644;
  rec.dev = 1;
  rec.ino = 2;
  rec.size = 100;
  rec.write_time = 5000;
  rec.write_rem = 7;
  rec.nlink = 1;
  rec.change_time = 900;
  os::EntryInfo same;
  same.mode = rec.mode;
  same.dev = 1;
  same.ino = 2;
  same.size = 100;
  same.mtime = 5000;
  same.mtime_rem = 7;
  same.ctime_ns = 900;
  struct Case {
    const char* label;
    void (*change)(os::EntryInfo*, MoveRecord*);
    bool still;
  } cases[] = {
      {"unchanged", [](os::EntryInfo*, MoveRecord*) {}, true},
      {"another file at the name", [](os::EntryInfo* e, MoveRecord*) { e->ino = 3; }, false},
      {"another volume", [](os::EntryInfo* e, MoveRecord*) { e->dev = 9; }, false},
      {"grown", [](os::EntryInfo* e, MoveRecord*) { e->size = 108; }, false},
      {"written", [](os::EntryInfo* e, MoveRecord*) { e->mtime = 5001; }, false},
      {"written within 100 ns", [](os::EntryInfo* e, MoveRecord*) { e->mtime_rem = 8; }, false},
      {"changed in place", [](os::EntryInfo* e, MoveRecord*) { e->ctime_ns = 901; }, false},
      {"a further name removed",
       [](os::EntryInfo* e, MoveRecord* r) {
         r->nlink = 2;
         e->ctime_ns = 901;
       },
       true},
      {"now a directory", [](os::EntryInfo* e, MoveRecord*) { e->mode = S_IFDIR | 0755; }, false},
      {"a directory whose contents went",
       [](os::EntryInfo* e, MoveRecord* r) {
         r->mode = e->mode = S_IFDIR | 0755;
         e->mtime = 6000;
         e->ctime_ns = 1000;
         e->size = 4096;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    os::EntryInfo now = same;
    MoveRecord r = rec;
    c.change(&now, &r);
    EXPECT_EQ(StillAsRead(r, now), c.still);
  }
}

}  // namespace
}  // namespace engine
