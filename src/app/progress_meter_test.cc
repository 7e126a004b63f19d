#include "app/progress_meter.h"

#include <gtest/gtest.h>

#include <cmath>

namespace app {

namespace {

// A copy of `files` files whose total was counted beside it, at time `ms`.
engine::ProgressInfo Counted(uint64_t files, uint64_t bytes, bool complete) {
  engine::ProgressInfo pi;
  pi.countState = complete ? engine::COUNT_COMPLETE : engine::COUNT_RUNNING;
  pi.countFiles = files;
  pi.countBytes = bytes;
  return pi;
}

void Done(engine::ProgressInfo* pi, uint64_t files, uint64_t bytes, uint32_t ms) {
  pi->total.writeFiles = files;
  pi->total.writeTrans = bytes;
  pi->execMs = pi->elapsedMs = ms;
}

TEST(ProgressMeterTest, PercentagesOnlyOnceTheTotalIsFinalAndNeverBackwards) {
  ProgressMeter m;
  m.Reset(engine::MODE_COPY, 0, false);
  engine::ProgressInfo pi = Counted(100, 1000, false);
  Done(&pi, 10, 500, 1000);
  ProgressReading r = m.Update(pi);
  EXPECT_TRUE(r.has_total);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.files_pct, -1);
  EXPECT_FALSE(r.has_left);

  pi = Counted(200, 2000, true);
  Done(&pi, 50, 1000, 2000);
  r = m.Update(pi);
  EXPECT_EQ(r.files_pct, 25);
  EXPECT_EQ(r.bytes_pct, 50);
  // Fewer done than before (a file that failed and is counted differently,
  // a snapshot a moment old): what is shown stays.
  Done(&pi, 40, 900, 2500);
  r = m.Update(pi);
  EXPECT_EQ(r.files_pct, 25);
  EXPECT_EQ(r.bytes_pct, 50);
  // More done than counted: the total is raised, never past 100%.
  Done(&pi, 250, 2500, 3000);
  r = m.Update(pi);
  EXPECT_EQ(r.files_total, 250u);
  EXPECT_EQ(r.files_pct, 100);
  EXPECT_EQ(r.bytes_pct, 100);
  // No total at all.
  m.Reset(engine::MODE_COPY, 0, false);
  pi = engine::ProgressInfo();
  Done(&pi, 5, 5, 1000);
  EXPECT_FALSE(m.Update(pi).has_total);
}

TEST(ProgressMeterTest, TotalsByCommand) {
  struct Case {
    const char* what;
    int mode;
    uint32_t verify_flags;
    bool estimated;
    void (*fill)(engine::ProgressInfo*);
    int files_pct, bytes_pct;
  } cases[] = {
      // The estimate pass counted 200 files of 4000 bytes to write.
      {"estimate pass", engine::MODE_COPY, 0, true,
       [](engine::ProgressInfo* pi) {
         pi->preTotal.writeFiles = 200;
         pi->preTotal.writeTrans = 4000;
         pi->total.writeFiles = 50;
         pi->total.writeTrans = 3000;
       },
       25, 75},
      // Every byte written is read back once: written all, verified half.
      {"verified copy", engine::MODE_COPY, engine::VF_VERIFY, false,
       [](engine::ProgressInfo* pi) {
         *pi = Counted(10, 1000, true);
         pi->total.writeFiles = 10;
         pi->total.writeTrans = 1000;
         pi->total.verifyDstTrans = 500;
       },
       100, 75},
      // Read back on both sides.
      {"copy verified against the source", engine::MODE_COPY, engine::VF_VERIFY_SRC, false,
       [](engine::ProgressInfo* pi) {
         *pi = Counted(10, 1000, true);
         pi->total.writeFiles = 10;
         pi->total.writeTrans = 1000;
         pi->total.verifySrcTrans = 1000;
         pi->total.verifyDstTrans = 1000;
       },
       100, 100},
      {"failed files are done too", engine::MODE_COPY, 0, false,
       [](engine::ProgressInfo* pi) {
         *pi = Counted(10, 1000, true);
         pi->total.writeFiles = 4;
         pi->total.rErrFiles = 1;
         pi->total.writeTrans = 400;
         pi->total.rErrTrans = 100;
       },
       50, 50},
      {"verify command reads both sides", engine::MODE_VERIFY, 0, false,
       [](engine::ProgressInfo* pi) {
         *pi = Counted(10, 1000, true);
         pi->total.verifyFiles = 5;
         pi->total.verifySrcTrans = 500;
         pi->total.verifyDstTrans = 500;
       },
       50, 50},
      {"delete", engine::MODE_DELETE, 0, false,
       [](engine::ProgressInfo* pi) {
         *pi = Counted(10, 1000, true);
         pi->total.deleteFiles = 3;
         pi->total.deleteTrans = 900;
       },
       30, 90},
      {"record check counts outcomes, no bytes", engine::MODE_VERIFY_CHECK, 0, false,
       [](engine::ProgressInfo* pi) {
         *pi = Counted(10, 1000, true);
         pi->checkKinds[2] = 6;  // VerifyOK
         pi->checkKinds[4] = 1;  // VerifyNG
       },
       70, -1},
      {"nothing to do", engine::MODE_COPY, 0, false,
       [](engine::ProgressInfo* pi) { *pi = Counted(0, 0, true); }, 100, -1},
  };
  for (const Case& c : cases) {
    ProgressMeter m;
    m.Reset(c.mode, c.verify_flags, c.estimated);
    engine::ProgressInfo pi;
    c.fill(&pi);
    ProgressReading r = m.Update(pi);
    EXPECT_EQ(r.files_pct, c.files_pct) << c.what;
    EXPECT_EQ(r.bytes_pct, c.bytes_pct) << c.what;
  }
}

// Replays a copy whose true costs are 20 ms a file and 10 ns a byte: first
// 1000 small files of 1 KiB, then 20 large ones of 100 MiB.
TEST(ProgressMeterTest, TimeLeftWeighsFilesAndBytesAsMeasured) {
  const double per_file = 0.02, per_byte = 1e-8;
  struct File {
    uint64_t size;
  };
  std::vector<uint64_t> sizes(1000, 1024);
  sizes.insert(sizes.end(), 20, 100ull << 20);
  uint64_t total_bytes = 0;
  for (uint64_t s : sizes) total_bytes += s;
  const double total_time = per_file * double(sizes.size()) + per_byte * double(total_bytes);

  ProgressMeter m;
  m.Reset(engine::MODE_COPY, 0, false);
  engine::ProgressInfo pi = Counted(sizes.size(), total_bytes, true);
  double t = 0;
  uint64_t files = 0, bytes = 0;
  ProgressReading r;
  for (uint64_t s : sizes) {
    t += per_file + per_byte * double(s);
    ++files;
    bytes += s;
    Done(&pi, files, bytes, uint32_t(t * 1000));
    r = m.Update(pi);
  }
  double a = 0, b = 0;
  ASSERT_TRUE(m.Costs(&a, &b));
  EXPECT_NEAR(a, per_file, per_file * 0.05);
  EXPECT_NEAR(b, per_byte, per_byte * 0.05);

  // Half-way through the large files, the time left is what is left.
  m.Reset(engine::MODE_COPY, 0, false);
  t = 0;
  files = bytes = 0;
  for (size_t i = 0; i < 1010; ++i) {
    t += per_file + per_byte * double(sizes[i]);
    ++files;
    bytes += sizes[i];
    Done(&pi, files, bytes, uint32_t(t * 1000));
    r = m.Update(pi);
  }
  ASSERT_TRUE(r.has_left);
  EXPECT_NEAR(double(r.left_sec), total_time - t, (total_time - t) * 0.1);
}

TEST(ProgressMeterTest, FilesAndBytesInStepStillGiveATime) {
  // Every file the same size: the two costs cannot be told apart, and
  // either one alone predicts the rest. Two seconds went by before the first
  // file was done (the walk's start): they are not spent again.
  ProgressMeter m;
  m.Reset(engine::MODE_COPY, 0, false);
  engine::ProgressInfo pi = Counted(100, 100 << 20, true);
  ProgressReading r;
  for (uint32_t i = 1; i <= 40; ++i) {
    Done(&pi, i, uint64_t(i) << 20, 2000 + i * 500);
    r = m.Update(pi);
  }
  ASSERT_TRUE(r.has_left);
  EXPECT_EQ(r.left_sec, 30u);  // 60 files at half a second
  EXPECT_EQ(r.files_pct, 40);
}

}  // namespace

}  // namespace app
