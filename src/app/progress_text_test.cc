/*
 * Checks the formatters, the statistics text, the remaining-time estimate and the progress line
 * against literal expected output. Snapshots are filled in by hand, so no engine runs and every
 * figure can be worked out from the counters. CopyRun and Step supply the two recurring runs, and
 * several tests change one snapshot or context step by step, so the order of the blocks within a
 * test matters. The status line functions are not exercised.
 */
#include "app/progress_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace app {

namespace {

TEST(ProgressTextTest, NumberFormats) {
  // The values sit on both sides of the 10 MiB limit: one byte below still rounds to "10.0", the
  // limit itself has no decimal.
  struct {
    uint64_t bytes;
    const char* want;
  } mib[] = {{0, "0.0"},       {3670016, "3.5"},      {10485759, "10.0"},
             {10485760, "10"}, {1073741824, "1,024"}, {1048576ull * 1234567, "1,234,567"},
             {1048575, "1.0"}};
  for (const auto& c : mib) EXPECT_EQ(FmtMiB(c.bytes), c.want) << c.bytes;

  struct {
    uint64_t n;
    const char* want;
  } counts[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}};
  for (const auto& c : counts) EXPECT_EQ(FmtCount(c.n), c.want);

  // 9.994 and 9.999 show that the number of decimals is chosen before rounding.
  struct {
    double v;
    const char* want;
  } rates[] = {{0, "0.00"},       {9.994, "9.99"}, {9.999, "10.00"},         {10, "10.0"},
               {999.94, "999.9"}, {1000, "1,000"}, {1234567.4, "1,234,567"}, {25.6, "25.6"}};
  for (const auto& c : rates) EXPECT_EQ(FmtRate(c.v), c.want) << c.v;

  // 59999 and 60000 ms are the two sides of the switch from seconds to "mm:ss"; the last value
  // shows hours running past 24.
  struct {
    uint64_t ms;
    const char* want;
  } durations[] = {{1, "0.0 sec"},        {42000, "42.0 sec"}, {59999, "60.0 sec"},
                   {60000, "01:00"},      {3599999, "59:59"},  {3600000, "01:00:00"},
                   {90061000, "25:01:01"}};
  for (const auto& c : durations) EXPECT_EQ(FmtDuration(c.ms), c.want) << c.ms;
  EXPECT_EQ(FmtRemain(0), "00:00");
  EXPECT_EQ(FmtRemain(3661), "01:01:01");
}

// One GiB copied and verified in 42 s: 1073741824 bytes / 42 s is 25.6 MB/s or 24.4 MiB/s, and
// 1200 files / 42 s is 28.6 files/s.
engine::ProgressInfo CopyRun() {
  engine::ProgressInfo pi;
  pi.total.readTrans = 1073741824;
  pi.total.writeTrans = 1073741824;
  pi.total.writeFiles = 1200;
  pi.total.writeDirs = 35;
  pi.total.verifyFiles = 1200;
  pi.total.verifyDstTrans = 1073741824;
  pi.elapsedMs = 42000;
  pi.execMs = 42000;
  return pi;
}

TEST(ProgressTextTest, CopyStatisticsMatchTheLogExample) {
  StatsContext ctx;
  ctx.mode = engine::MODE_COPY;
  // VF_VERIFY alone brings the two verify lines; VF_XXH3 adds nothing to the text.
  ctx.verify_flags = engine::VF_VERIFY | engine::VF_XXH3;
  ctx.final_update = true;
  EXPECT_EQ(StatisticsText(CopyRun(), ctx),
            "TotalRead  = 1,024 MiB\r\nTotalWrite = 1,024 MiB\r\nTotalFiles = 1,200 (35)\r\n"
            "TotalTime  = 42.0 sec\r\nTransRate  = 25.6 MB/s\r\nFileRate   = 28.6 files/s\r\n"
            "VerifyRead = 1,024 MiB\r\nVerifyFiles= 1,200");
  ctx.notate2 = true;
  // The snapshot still holds verify counts, but without the flags their lines are left out.
  ctx.verify_flags = 0;
  EXPECT_EQ(StatisticsText(CopyRun(), ctx),
            "TotalRead  = 1,024 MiB\r\nTotalWrite = 1,024 MiB\r\nTotalFiles = 1,200 (35)\r\n"
            "TotalTime  = 42.0 sec\r\nTransRate  = 24.4 MiB/s\r\nFileRate   = 28.6 files/s");
}

TEST(ProgressTextTest, SkipDeleteAndLinkBlocks) {
  StatsContext ctx;
  ctx.mode = engine::MODE_SYNC;
  ctx.final_update = true;
  engine::ProgressInfo pi = CopyRun();
  pi.total.skipFiles = 7;
  // 2048 bytes are far below a tenth of a MiB, so the size shows as "0.0" although the block is
  // present.
  pi.total.skipTrans = 2048;
  pi.total.deleteFiles = 3;
  pi.total.deleteDirs = 1;
  pi.total.deleteTrans = 5 * 1048576;
  std::string s = StatisticsText(pi, ctx);
  EXPECT_NE(s.find("TotalFiles = 1,200 (35)\r\nTotalSkip  = 0.0 MiB\r\nSkipFiles  = 7 (0)\r\n"
                   "TotalDel   = 5.0 MiB\r\nDelFiles   = 3 (1)\r\nTotalTime  = 42.0 sec"),
            std::string::npos)
      << s;
  // The phase changes only the label: 'D' replaces the space and the counts stay the same.
  pi.isDelPhase = 1;
  EXPECT_NE(StatisticsText(pi, ctx).find("TotalSkipD = 0.0 MiB\r\nSkipFilesD = 7 (0)"),
            std::string::npos);

  // A plain copy has neither block; with link destinations the link count
  // joins the file count.
  ctx.mode = engine::MODE_COPY;
  ctx.flags = engine::CF_LINKDEST;
  // A fresh snapshot drops the skip and delete counts. It is the zero counters that hide those
  // blocks, not the mode.
  pi = CopyRun();
  pi.total.linkFiles = 12;
  s = StatisticsText(pi, ctx);
  EXPECT_EQ(s.find("Skip"), std::string::npos);
  EXPECT_EQ(s.find("TotalDel"), std::string::npos);
  EXPECT_NE(s.find("TotalFiles = 1,200/12 (35)\r\n"), std::string::npos);
}

TEST(ProgressTextTest, OtherModes) {
  engine::ProgressInfo pi;
  pi.elapsedMs = 2000;
  pi.execMs = 2000;
  pi.total.deleteFiles = 10;
  pi.total.deleteDirs = 2;
  pi.total.deleteTrans = 3670016;
  // Set from the start but shown only once CF_OVERWRITE_DELETE is given below: 4000000 bytes in 2
  // s are 2.00 MB/s.
  pi.total.writeTrans = 4000000;
  StatsContext ctx;
  ctx.mode = engine::MODE_DELETE;
  ctx.final_update = true;
  EXPECT_EQ(StatisticsText(pi, ctx),
            "TotalDel   = 3.5 MiB\r\nDelFiles   = 10 (2)\r\nTotalTime  = 2.0 sec\r\n"
            "FileRate   = 5.00 files/s");
  ctx.flags = engine::CF_OVERWRITE_DELETE;
  EXPECT_EQ(StatisticsText(pi, ctx),
            "TotalDel   = 3.5 MiB\r\nDelFiles   = 10 (2)\r\nTotalTime  = 2.0 sec\r\n"
            "FileRate   = 5.00 files/s\r\nOverWrite  = 2.00 MB/s");

  // Verify command: listing only, with the listing end marker.
  ctx = StatsContext();
  ctx.mode = engine::MODE_VERIFY;
  ctx.flags = engine::CF_LISTING_ONLY;
  ctx.verify_flags = engine::VF_VERIFY;
  ctx.final_update = true;
  // The delete counts from above are still in the snapshot and must not show up in the verify
  // text.
  pi.total.verifyFiles = 4;
  pi.total.verifyDstTrans = 1048576;
  EXPECT_EQ(StatisticsText(pi, ctx),
            "VerifyRead = 1.0 MiB\r\nVerifyFiles= 4\r\n---- Listing (verify) Done ----");

  // Test mode measures the read side when it read anything.
  ctx = StatsContext();
  ctx.mode = engine::MODE_TEST;
  pi = engine::ProgressInfo();
  pi.elapsedMs = pi.execMs = 1000;
  pi.total.readTrans = 50000000;
  // writeTrans is 0 here, so 50.0 can only come from the 50000000 bytes read in one second.
  EXPECT_NE(StatisticsText(pi, ctx).find("TransRate  = 50.0 MB/s"), std::string::npos);

  // The estimate pass.
  ctx = StatsContext();
  pi = engine::ProgressInfo();
  // Switches the source of the figures to preTotal; 100 files in 500 ms make 200.0 files/s.
  pi.isPreSearch = 1;
  pi.elapsedMs = 500;
  pi.preTotal.readFiles = 100;
  pi.preTotal.readDirs = 3;
  pi.preTotal.readTrans = 20 * 1048576;
  EXPECT_EQ(StatisticsText(pi, ctx),
            "---- Estimating ... ----\r\nPreTrans = 20 MiB\r\nPreFiles = 100 (3)\r\n"
            "PreTime  = 0.5 sec\r\nPreRate  = 200.0 files/s");
}

TEST(ProgressTextTest, RemainLineAndRecentRates) {
  engine::ProgressInfo pi = CopyRun();
  engine::ProgressInfo older = pi;
  // One second before the newer snapshot, so the byte differences below are the rates per second.
  // The verify counters are equal in both and cancel out.
  older.execMs = 41000;
  older.total.readTrans -= 30000000;
  older.total.writeTrans -= 20000000;
  StatsContext ctx;
  ctx.has_remain = true;
  ctx.remain_sec = 75;
  ctx.fraction = 0.456;
  // All three bits: read, write and their sum.
  ctx.info_rate = 7;
  ctx.older = &older;
  std::string s = StatisticsText(pi, ctx);
  // rfind with position 0 matches only at the start, so this also proves that the remaining time
  // comes first. 45.6% is truncated to 45.
  EXPECT_EQ(s.rfind("--Remain 01:15 (45%)--\r\n", 0), 0u) << s;
  EXPECT_NE(s.find("TransRate  = 25.6 (30.0 / 20.0 / 50.0) MB/s"), std::string::npos) << s;
  // The final text has neither.
  ctx.final_update = true;
  s = StatisticsText(pi, ctx);
  EXPECT_EQ(s.find("Remain"), std::string::npos);
  EXPECT_NE(s.find("TransRate  = 25.6 MB/s"), std::string::npos);
}

TEST(ProgressTextTest, ResultLine) {
  engine::ProgressInfo pi;
  pi.total.errFiles = 1234;
  pi.total.errDirs = 1;
  // isPreSearch is not set, so the errors come from `total`.
  EXPECT_EQ(ResultLine(pi), "(ErrFiles : 1,234 / ErrDirs : 1)");
}

// A run whose estimate pass found 100 files of 100 MiB, replayed at one file
// per second.
engine::ProgressInfo Step(int i) {
  // The estimated bytes come to 100 MiB over 100 files, 1 MiB each, and step `i` has done `i` of
  // them in `i` seconds. Every file is counted as read and as written, in the estimate and in the
  // progress alike, so the entry ratio is still i/100.
  engine::ProgressInfo pi;
  pi.preTotal.readFiles = 100;
  pi.preTotal.writeFiles = 100;
  pi.preTotal.writeTrans = 100ull << 20;
  pi.total.readFiles = uint64_t(i);
  pi.total.writeFiles = uint64_t(i);
  pi.total.writeTrans = uint64_t(i) << 20;
  pi.execMs = uint32_t(i * 1000);
  return pi;
}

TEST(RemainEstimatorTest, UnsmoothedForFourCallsThenSmoothed) {
  RemainEstimator est;
  uint64_t remain;
  double frac;
  // Steady progress: the estimate is exact from the first call on.
  for (int i = 1; i <= 4; ++i) {
    est.Estimate(Step(i * 10), engine::MODE_COPY, 0, &remain, &frac);
    EXPECT_NEAR(frac, i * 0.1, 0.001);
    // The 0.01 inside the estimator keeps the fraction just below i/10, so the projected total
    // truncates to 100 and not to 99.
    EXPECT_EQ(remain, uint64_t(100 - i * 10)) << i;  // 100 s in total
  }
  // A sudden stall (no progress for 40 s): unsmoothed this would jump the
  // total to 200 s; smoothed (remaining >= 30 s) it moves an eighth of that.
  engine::ProgressInfo stall = Step(40);
  // 40% done after 80 s projects to 200 s in total, while 100 s are stored from the fourth call.
  stall.execMs = 80000;
  est.Estimate(stall, engine::MODE_COPY, 0, &remain, &frac);
  EXPECT_EQ(est.calls(), 5);
  EXPECT_NEAR(frac, 0.4, 0.001);
  // 100 / 8 is 12 in whole numbers, so the total is 112 s and 32 s remain.
  EXPECT_EQ(remain, 100u + (200u - 100u) / 8 - 80u);

  // A new run starts unsmoothed again.
  est.ResetRun();
  est.Estimate(stall, engine::MODE_COPY, 0, &remain, &frac);
  // The same snapshot is now the first call of a run, so the raw 200 s count and the stored total
  // has no effect.
  EXPECT_EQ(remain, 200u - 80u);
}

TEST(RemainEstimatorTest, DeleteCountsAndNeverNegative) {
  // One estimator serves all three steps; the delete branch does not smooth, so they do not
  // influence each other.
  RemainEstimator est;
  engine::ProgressInfo pi;
  pi.preTotal.deleteFiles = 1000;
  pi.total.deleteFiles = 250;
  pi.execMs = 10000;
  uint64_t remain;
  double frac;
  est.Estimate(pi, engine::MODE_DELETE, 0, &remain, &frac);
  EXPECT_NEAR(frac, 0.25, 0.0001);
  EXPECT_EQ(remain, 30u);  // 40 s in total - 10 s
  // More done than estimated: nothing remains.
  pi.total.deleteFiles = 2000;
  est.Estimate(pi, engine::MODE_DELETE, 0, &remain, &frac);
  // Twice the estimate in 10 s projects to 5 s in total, which is less than the time spent and is
  // held at zero.
  EXPECT_EQ(remain, 0u);
  // Nothing done yet: no division by zero, a long remaining time.
  pi.total.deleteFiles = 0;
  est.Estimate(pi, engine::MODE_DELETE, 0, &remain, &frac);
  // The floor of 0.0001 turns 10 s into a total of about 100000 s.
  EXPECT_GT(remain, 1000u);
}

TEST(ProgressTextTest, ProgressLineByWhatIsKnownOfTheTotal) {
  StatsContext ctx;
  engine::ProgressInfo pi = CopyRun();
  ProgressReading r;
  // The rate comes from data_done over the snapshot's 42 s, which gives 25.6 MB/s in each row of
  // the table.
  r.files_done = 1200;
  r.data_done = pi.total.writeTrans;
  struct Case {
    const char* what;
    bool has_total, complete;
    int files_pct, bytes_pct;
    bool has_left;
    const char* want;
  } cases[] = {
      {"no total", false, false, -1, -1, false, "1,200 files  1,024 MiB  25.6 MB/s  42.0 sec"},
      {"counting", true, false, -1, -1, false,
       "1,024/2,048+ MiB  1,200/3,000+ files  25.6 MB/s  total still growing"},
      {"complete", true, true, 40, 50, true,
       "50% 1,024/2,048 MiB  40% 1,200/3,000 files  25.6 MB/s  01:01 left"},
      {"complete, too early for a time", true, true, 40, 50, false,
       "50% 1,024/2,048 MiB  40% 1,200/3,000 files  25.6 MB/s"},
  };
  for (const Case& c : cases) {
    r.has_total = c.has_total;
    r.complete = c.complete;
    r.files_total = c.has_total ? 3000 : 0;
    r.data_total = c.has_total ? 2048ull << 20 : 0;
    r.files_pct = c.files_pct;
    r.bytes_pct = c.bytes_pct;
    r.has_left = c.has_left;
    // Set for every case, so the rows without has_left also show that the value alone prints
    // nothing.
    r.left_sec = 61;
    EXPECT_EQ(ProgressLine(pi, ctx, r, 0), c.want) << c.what;
  }
  // Errors so far come last.
  r.has_left = true;
  // Only errFiles and errDirs are added up for the line; rErrFiles is set as well and must not
  // make it 4.
  pi.total.rErrFiles = pi.total.errFiles = 2;
  EXPECT_EQ(ProgressLine(pi, ctx, r, 0),
            "50% 1,024/2,048 MiB  40% 1,200/3,000 files  25.6 MB/s  01:01 left  2 errors");
  // A delete run counts what it deletes; a record check has no bytes.
  ctx.mode = engine::MODE_DELETE;
  // This clears the errors too, so the count is gone from the next lines. The totals and
  // percentages stay, as they come from `r`, which still holds the last row.
  pi.total = {};
  pi.total.deleteFiles = 1200;
  // The rate of a delete is taken from this counter and not from `r`: 1 GiB in 42 s is again 25.6.
  pi.total.deleteTrans = 1ull << 30;
  EXPECT_EQ(ProgressLine(pi, ctx, r, 0),
            "50% 1,024/2,048 MiB  40% 1,200/3,000 files deleted  25.6 MB/s  01:01 left");
  ctx.mode = engine::MODE_VERIFY_CHECK;
  r.bytes_pct = -1;
  // Neither bytes nor a rate appear, although `r` still has byte totals.
  EXPECT_EQ(ProgressLine(pi, ctx, r, 0), "40% 1,200/3,000 files checked  01:01 left");
}

TEST(ProgressTextTest, ProgressLineFitsTheTerminal) {
  StatsContext ctx;
  engine::ProgressInfo pi = CopyRun();
  ProgressReading r;
  r.files_done = 1200;
  r.data_done = pi.total.writeTrans;
  // Taken while curPath is still empty; the checks below measure their widths from this line's
  // length.
  const std::string bare = ProgressLine(pi, ctx, r, 0);
  pi.curPath = "/data/photos/2024/summer/holiday/IMG_0001.jpg";
  // Room for all of the name.
  std::string line = ProgressLine(pi, ctx, r, 200);
  EXPECT_EQ(line, bare + "  " + pi.curPath);
  // Less room: the name is shortened in the middle to the last column but one.
  for (size_t width : {bare.size() + 20, bare.size() + 15}) {
    // The smaller width leaves 14 columns, exactly the two spaces and the 12 for a name: one
    // column less and the name would be dropped.
    line = ProgressLine(pi, ctx, r, width);
    EXPECT_EQ(line.size(), width - 1) << line;
    EXPECT_EQ(line.substr(0, bare.size() + 2), bare + "  ");
    EXPECT_NE(line.find("..."), std::string::npos) << line;
    EXPECT_EQ(line.back(), 'g') << "the name's end stays: " << line;
  }
  // No room for a useful name: none; no room for the figures: cut.
  EXPECT_EQ(ProgressLine(pi, ctx, r, bare.size() + 5), bare);
  // Width 10 leaves 9 characters, as the last column is kept free.
  EXPECT_EQ(ProgressLine(pi, ctx, r, 10), bare.substr(0, 9));
  // What a name holds never reaches the terminal as control bytes.
  pi.curPath = "/d/a\x1b[2Jb\nc\xff\xfe.txt";
  line = ProgressLine(pi, ctx, r, 200);
  EXPECT_EQ(line, bare + "  /d/a?[2Jb?c??.txt");
}

TEST(ProgressTextTest, TerminalSafeAndShortenMiddle) {
  size_t cols = 0;
  // The accented letter has two bytes but takes one column; the two last characters have three
  // bytes each and take two columns.
  EXPECT_EQ(TerminalSafe("caf\xc3\xa9 \xe5\x86\x99\xe7\x9c\x9f", &cols),
            "caf\xc3\xa9 \xe5\x86\x99\xe7\x9c\x9f");
  EXPECT_EQ(cols, 9u) << "4 + 1 + two wide characters";
  // The last two bytes form one control character, U+0085, and so give one '?' and not two.
  EXPECT_EQ(TerminalSafe("a\tb\x7f\xc2\x85", &cols), "a?b??");
  // Beside the dots, 7 columns leave 4, split 2 and 2, and 8 leave 5, split 2 and 3. The wide text
  // takes 8 columns, so at 7 one character fits on each side.
  struct {
    const char* text;
    size_t cols;
    const char* want;
  } cases[] = {
      {"abcdefghij", 10, "abcdefghij"},
      {"abcdefghij", 7, "ab...ij"},
      {"abcdefghij", 8, "ab...hij"},
      {"abcdefghij", 3, "..."},
      {"abcdefghij", 2, ".."},
      // Wide characters are never split and count as two columns.
      {"\xe5\x86\x99\xe7\x9c\x9f\xe5\x86\x99\xe7\x9c\x9f", 7, "\xe5\x86\x99...\xe7\x9c\x9f"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortenMiddle(c.text, c.cols), c.want) << c.text;
}

}  // namespace

}  // namespace app
