// The writer on a destination that fills up: a small tmpfs mounted by the
// test (root only; skipped elsewhere).
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "engine/writer_test_harness.h"
#include "testutil/testutil.h"

namespace engine {

namespace {

constexpr uint32_t kMiB = 1 << 20;
constexpr int64_t kT = 132592359671234567LL;

class DiskFullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dst_ = tmp_ / "small/";
    testutil::MakeDirs(dst_);
    if (mount("tmpfs", dst_.c_str(), "tmpfs", 0, "size=4m") != 0)
      GTEST_SKIP() << "mounting a tmpfs is not permitted";
    mounted_ = true;
    // Most of the volume is taken by a file that must survive untouched.
    keep_ = testutil::PatternData(3 * kMiB + kMiB / 2, 5);
    testutil::WriteFile(dst_ + "keep", keep_);
  }
  void TearDown() override {
    if (mounted_) umount2(dst_.c_str(), MNT_DETACH);
    unsetenv("OLX_NO_URING");
  }

  // Runs the writer over `files` (name, size) with `ovl` writes in flight.
  void Run(const std::vector<std::pair<std::string, size_t>>& files, uint32_t ovl,
           int64_t allow_cont, uint32_t max_read = 0) {
    ReqQueueConfig qc;
    qc.maxOvlSize = kMiB;
    qc.maxOvlNum = ovl;
    ASSERT_TRUE(host_.Queue().Init(16 * kMiB, qc));
    host_.Queue().SetGeometry(4096, 4096);
    if (max_read) host_.Queue().SetMaxRead(max_read);
    host_.config.dst_path = dst_;
    host_.config.sector = 4096;
    host_.config.max_write = kMiB;
    host_.config.max_ovl_num = ovl;
    host_.config.nb_min_size = 4096;
    host_.config.allow_cont_fsize = allow_cont;
    FakeReader reader(&host_.Queue());
    std::thread t([&] {
      Writer w(&host_, host_.config);
      result_ = w.Run();
      host_.Queue().ReleaseCurrent();
    });
    uint32_t seed = 1;
    // A file the writer refuses is given up; the reader goes on with the next.
    for (auto& [name, size] : files)
      reader.File(reader.Record(name, 0100644, size, kT), testutil::PatternData(size, seed++));
    reader.Send(ReqEnd);
    t.join();
  }

  testutil::TempDir tmp_;
  std::string dst_, keep_;
  bool mounted_ = false;
  TestRunContext host_;
  bool result_ = false;
};

TEST_F(DiskFullTest, PreallocationBelowLimitStopsTheRun) {
  Run({{"big", 8 * kMiB}, {"after", 10}}, 4, 1LL << 30);
  EXPECT_FALSE(result_);
  auto reps = host_.Reports();
  ASSERT_EQ(reps.size(), 1u);
  EXPECT_EQ(reps[0].text, "SetEndOfFile");
  EXPECT_EQ(reps[0].code, ENOSPC);
  EXPECT_TRUE(reps[0].flags & CE_FATAL);
  EXPECT_EQ(reps[0].path, dst_ + "big");
  EXPECT_FALSE(testutil::Exists(dst_ + "big"));
  EXPECT_FALSE(testutil::Exists(dst_ + "after"));  // the run stopped
  EXPECT_TRUE(testutil::ReadFile(dst_ + "keep") == keep_);
  EXPECT_EQ(host_.counters_.wErrFiles, 1u);
}

TEST_F(DiskFullTest, PreallocationSyncPathStopsTheRun) {
  setenv("OLX_NO_URING", "1", 1);
  Run({{"big", 8 * kMiB}, {"after", 10}}, 4, 1LL << 30);
  EXPECT_FALSE(result_);
  auto reps = host_.Reports();
  ASSERT_EQ(reps.size(), 1u);
  EXPECT_EQ(reps[0].text, "SetEndOfFile");
  EXPECT_TRUE(reps[0].flags & CE_FATAL);
  EXPECT_FALSE(testutil::Exists(dst_ + "big"));
  EXPECT_TRUE(testutil::ReadFile(dst_ + "keep") == keep_);
}

// A first request large enough to hold the whole file: no preallocation,
// the writes themselves find the volume full.
struct WriteCase {
  const char* name;
  uint32_t ovl;
  uint32_t max_read;
  size_t size;
};

class DiskFullWriteTest : public DiskFullTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(DiskFullWriteTest, WriteBelowLimitStopsTheRun) {
  const WriteCase c = GetParam();
  if (c.ovl == 1) setenv("OLX_NO_URING", "1", 1);
  Run({{"mid", c.size}, {"after", 10}}, c.ovl, 1LL << 30, c.max_read);
  EXPECT_FALSE(result_);
  auto reps = host_.Reports();
  ASSERT_EQ(reps.size(), 1u);
  EXPECT_EQ(reps[0].text, "WriteFile");
  EXPECT_EQ(reps[0].code, ENOSPC);
  EXPECT_TRUE(reps[0].flags & CE_FATAL);
  EXPECT_FALSE(testutil::Exists(dst_ + "mid"));
  EXPECT_FALSE(testutil::Exists(dst_ + "after"));
  EXPECT_TRUE(testutil::ReadFile(dst_ + "keep") == keep_);
}

INSTANTIATE_TEST_SUITE_P(Paths, DiskFullWriteTest,
                         ::testing::Values(WriteCase{"sync", 1, 0, 900 * 1024},
                                           WriteCase{"in_flight", 2, 4 * kMiB, 2 * kMiB}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiskFullTest, AtOrAboveLimitOnlyTheFileFails) {
  // Files at least allow_cont_fsize large fail alone; smaller ones that
  // still fit are copied after them.
  Run({{"big", 8 * kMiB}, {"mid", 900 * 1024}, {"small", 1000}}, 1, 4096);
  EXPECT_TRUE(result_);
  auto reps = host_.Reports();
  std::string all;
  for (auto& r : reps) all += r.text + "(" + std::to_string(r.code) + ") " + r.path + "\n";
  ASSERT_EQ(reps.size(), 2u) << all;
  EXPECT_EQ(reps[0].text, "SetEndOfFile");
  EXPECT_EQ(reps[1].text, "WriteFile");
  for (auto& r : reps) EXPECT_FALSE(r.flags & CE_FATAL);
  EXPECT_FALSE(testutil::Exists(dst_ + "big"));
  EXPECT_FALSE(testutil::Exists(dst_ + "mid"));
  EXPECT_EQ(testutil::ReadFile(dst_ + "small"), testutil::PatternData(1000, 3));
  EXPECT_TRUE(testutil::ReadFile(dst_ + "keep") == keep_);
  EXPECT_EQ(host_.counters_.wErrFiles, 2u);
  EXPECT_EQ(host_.counters_.writeFiles, 1u);
}

struct HeldCase {
  const char* name;
  size_t big;  // held in the first request: no preallocation
};

class DiskFullHeldTest : public DiskFullTest, public ::testing::WithParamInterface<HeldCase> {};

// A large file fails with writes of its still pending (2 MiB: all of them;
// 3 MiB: the failure is seen while the second is pending). The small files
// after it must not be judged against the space its partial copy holds.
TEST_P(DiskFullHeldTest, SmallFilesAfterLargeFailureArrive) {
  host_.io_factory = [](uint32_t depth) -> std::unique_ptr<os::AsyncIo> {
    if (depth == 1) return os::NewSyncIo(1);
    return std::make_unique<HeldIo>(depth, 0, 0);
  };
  Run({{"big", GetParam().big}, {"a", 10}, {"b", 6000}, {"c", 1}}, 2, kMiB, 4 * kMiB);
  auto reps = host_.Reports();
  std::string all;
  for (auto& r : reps) all += r.text + "(" + std::to_string(r.code) + ") " + r.path + "\n";
  ASSERT_EQ(reps.size(), 1u) << all;
  EXPECT_EQ(reps[0].text, "WriteFile");
  EXPECT_EQ(reps[0].code, ENOSPC);
  EXPECT_EQ(reps[0].path, dst_ + "big");
  EXPECT_FALSE(reps[0].flags & CE_FATAL);
  EXPECT_TRUE(result_);
  EXPECT_FALSE(testutil::Exists(dst_ + "big"));
  EXPECT_TRUE(testutil::ReadFile(dst_ + "a") == testutil::PatternData(10, 2));
  EXPECT_TRUE(testutil::ReadFile(dst_ + "b") == testutil::PatternData(6000, 3));
  EXPECT_TRUE(testutil::ReadFile(dst_ + "c") == testutil::PatternData(1, 4));
  EXPECT_TRUE(testutil::ReadFile(dst_ + "keep") == keep_);
  EXPECT_EQ(host_.counters_.wErrFiles, 1u);
  EXPECT_EQ(host_.counters_.writeFiles, 3u);
}

INSTANTIATE_TEST_SUITE_P(Pending, DiskFullHeldTest,
                         ::testing::Values(HeldCase{"all_writes", 2 * kMiB},
                                           HeldCase{"second_write", 3 * kMiB}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace engine
