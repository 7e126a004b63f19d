/*
 * Checks the engine from outside: which settings registration accepts, how errors are worded,
 * asked about and capped, and how runs start, pause, abort and end. A test adjusts the fixture's
 * settings first and then registers them with the engine. Error tests go on to call ConfirmErr
 * directly without starting threads, while run tests call Start, usually wait for the posted
 * NOTIFY_END, and finish with End. Error text and records are drained when read, so a check sees
 * just what came since the last one.
 */
#include "engine/ollivex.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "engine/run_test_util.h"
#include "os/clock.h"
#include "testutil/testutil.h"

namespace engine {

namespace {

constexpr uint32_t kMiB = 1 << 20;

// engine_ is declared last and therefore destroyed first, while the notifier and the settings it
// was given still exist.
class EngineTest : public ::testing::Test {
 protected:
  // The defaults satisfy the buffer rule: 32 MiB where 1 MiB x 8 slots need 17 MiB, so a test that
  // fails to register does so for its own settings.
  EngineTest() {
    testutil::MakeDirs(tmp_ / "src");
    testutil::MakeDirs(tmp_ / "dst");
    params_.mode = MODE_COPY;
    params_.overWrite = OW_DIFF;
    params_.maxOvlSize = kMiB;
    params_.maxOvlNum = 8;
    params_.bufSize = 32 * kMiB;
    params_.maxOpenFiles = 16;
    params_.maxClusterSize = 64 << 10;
    params_.minClusterSize = 512;
    params_.notify = &notify_;
  }

  // An empty dst stands for the default destination, so tests that need a run with no destination
  // call RegisterInfo themselves.
  bool Register(std::vector<std::string> dst = {}) {
    if (dst.empty()) dst = {tmp_ / "dst"};
    return engine_.RegisterInfo({tmp_ / "src"}, dst, &params_);
  }
  std::string ErrText() {
    std::string s;
    engine_.TakeErrText(&s);
    return s;
  }
  TransCounters Total() {
    ProgressInfo pi;
    engine_.GetProgress(&pi);
    return pi.total;
  }

  testutil::TempDir tmp_;
  RunNotify notify_;
  RunParams params_;
  Ollivex engine_;
};

TEST_F(EngineTest, MainBufferSizeRule) {
  // 1 MiB x 8 slots need ceil(2 x (1 MiB + 16 KiB) x 8 / 1 MiB) = 17 MiB.
  struct Case {
    uint32_t buf;
    bool ok;
  } cases[] = {
      {17 * kMiB, true},    {16 * kMiB, false}, {1024 * kMiB, true},
      {1025 * kMiB, false}, {511 << 10, false},
  };
  // ConfirmErr returns silently once aborted, so the message of a second refused size appears only
  // if registration clears the abort the previous one left.
  for (const Case& c : cases) {
    params_.bufSize = c.buf;
    EXPECT_EQ(Register(), c.ok) << c.buf;
    std::string err = ErrText();
    if (c.ok) {
      EXPECT_EQ(err, "") << c.buf;
    } else {
      EXPECT_EQ(err,
                "Too large or small Main Buffer.\r\n need 17MB or over and under 1023MB : \r\n")
          << c.buf;
    }
  }
  // Fatal setup errors reach the controller as errors that cannot be ignored.
  EXPECT_EQ(notify_.Allow(), std::vector<int>(3, 0));

  // Runs that move no data take any buffer size.
  params_.bufSize = 1 * kMiB;
  params_.flags = CF_LISTING_ONLY;
  EXPECT_TRUE(Register());
  params_.flags = 0;
  params_.mode = MODE_DELETE;
  EXPECT_TRUE(engine_.RegisterInfo({tmp_ / "src"}, {}, &params_));
  params_.flags = CF_OVERWRITE_DELETE;
  EXPECT_FALSE(engine_.RegisterInfo({tmp_ / "src"}, {}, &params_));
}

TEST_F(EngineTest, FollowingLinksIsRefusedWhenSourcesAreChanged) {
  params_.flags = CF_FOLLOW_REPARSE;
  for (int mode : {MODE_MOVE, MODE_DELETE}) {
    params_.mode = mode;
    EXPECT_FALSE(engine_.RegisterInfo(
        {tmp_ / "src"},
        mode == MODE_DELETE ? std::vector<std::string>{} : std::vector<std::string>{tmp_ / "dst"},
        &params_));
    EXPECT_EQ(ErrText(), "Illegal Flags (junction/symlink) : \r\n") << mode;
  }
  params_.mode = MODE_COPY;
  EXPECT_TRUE(Register());
  EXPECT_EQ(ErrText(), "");
}

TEST_F(EngineTest, ErrorLineFormat) {
  // Answers each nonfatal error with continue, so the four calls log without asking.
  params_.ctrlFlags = EF_IGNORE_ERR;
  ASSERT_TRUE(Register());
  errno = ENOENT;
  EXPECT_EQ(engine_.ConfirmErr("OpenFile", "/data/a.txt", 0), CE_CONTINUE);
  errno = EACCES;
  engine_.ConfirmErr("WriteFile", "/data/b", CE_MODIFIED | CE_NOSYSMSG);
  // With errno cleared, the 28 in the third line can come only from the thread's stored error.
  errno = 0;
  SetThreadErr(ENOSPC);
  engine_.ConfirmErr("WriteFile(st)", "/data/c", CE_STORED_ERR);
  engine_.ConfirmErr("Note", nullptr, CE_NOSYSMSG);
  EXPECT_EQ(ErrText(),
            "OpenFile(No such file or directory 2) : /data/a.txt\r\n"
            "WriteFile(file is modified) : /data/b\r\n"
            "WriteFile(st)(No space left on device 28) : /data/c\r\n"
            "Note : \r\n");
  EXPECT_TRUE(notify_.Confirms().empty());
  EXPECT_FALSE(engine_.IsAborted());
  // Each error is also kept as its parts.
  std::vector<ErrorRecord> records;
  uint64_t more = 7;
  engine_.TakeErrRecords(&records, &more);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(more, 0u);
  EXPECT_EQ(records[0].line, "OpenFile(No such file or directory 2) : /data/a.txt");
  EXPECT_EQ(records[0].operation, "OpenFile");
  EXPECT_EQ(records[0].path, "/data/a.txt");
  EXPECT_EQ(records[0].code, uint32_t(ENOENT));
  EXPECT_EQ(records[1].code, 0u) << "no system text, no code";
  EXPECT_EQ(records[2].code, uint32_t(ENOSPC));
  EXPECT_EQ(records[3].path, "");
  // Taken records are appended to the vector, so it must be empty for the check that nothing is
  // left.
  records.clear();
  engine_.TakeErrRecords(&records, &more);
  EXPECT_TRUE(records.empty()) << "taken once";
}

TEST_F(EngineTest, ConfirmErrDecisions) {
  // answer is what the notifier replies. In the auto stop case it is 2, continue, yet the run
  // stops because ConfirmErr does not ask. Fatal cases abort without the abort line and leave
  // abortCnt unchanged, since abort_ is set before Abort() could run.
  struct Case {
    const char* name;
    uint32_t ctrl;
    uint32_t severity;
    int answer;
    int want_result;
    int want_confirms;
    bool want_abort;
    uint64_t want_abort_cnt;
    std::string want_text;
  } cases[] = {
      {"ignore", EF_IGNORE_ERR, 0, 0, CE_CONTINUE, 0, false, 0, "E : /p\r\n"},
      {"ask, continue", 0, 0, 2, CE_CONTINUE, 1, false, 0, "E : /p\r\n"},
      {"ask, stop", 0, 0, 0, CE_STOP, 1, true, 1, "E : /p\r\n Aborted by User\r\n"},
      {"auto stop", EF_AUTO_STOP, 0, 2, CE_STOP, 0, true, 1,
       "E : /p\r\n Aborted by User (automatic)\r\n"},
      {"fatal, answered continue", 0, CE_FATAL, 2, CE_STOP, 1, true, 0, "E : /p\r\n"},
      {"fatal, answered ignore", 0, CE_FATAL, 1, CE_STOP, 1, true, 0, "E : /p\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunNotify notify;
    notify.answer = c.answer;
    params_.notify = &notify;
    params_.ctrlFlags = c.ctrl;
    ASSERT_TRUE(Register());
    uint64_t aborts_before = Total().abortCnt;  // counters restart with Start only
    EXPECT_EQ(engine_.ConfirmErr("E", "/p", c.severity | CE_NOSYSMSG), c.want_result);
    EXPECT_EQ(notify.Confirms().size(), size_t(c.want_confirms));
    EXPECT_EQ(engine_.IsAborted(), c.want_abort);
    EXPECT_EQ(Total().abortCnt - aborts_before, c.want_abort_cnt);
    EXPECT_EQ(engine_.StoppedByFatalError(), (c.severity & CE_FATAL) != 0);
    EXPECT_EQ(ErrText(), c.want_text);
    // Once stopped the reporter stays silent for the rest of the run.
    if (c.want_abort) {
      // Returns at the abort check, ahead of the logging, so the text stays empty.
      EXPECT_EQ(engine_.ConfirmErr("later", "/q", CE_NOSYSMSG), CE_STOP);
      EXPECT_EQ(ErrText(), "");
    }
    engine_.End();
  }
}

TEST_F(EngineTest, IgnoreAllAnswerSilencesLaterErrors) {
  // Answer 1 sets EF_IGNORE_ERR. The second error then returns before the question but after the
  // logging, which gives one confirmation and two lines.
  notify_.answer = 1;
  ASSERT_TRUE(Register());
  EXPECT_EQ(engine_.ConfirmErr("first", "/a", CE_NOSYSMSG), CE_CONTINUE);
  EXPECT_EQ(engine_.ConfirmErr("second", "/b", CE_NOSYSMSG), CE_CONTINUE);
  EXPECT_EQ(notify_.Confirms(), std::vector<std::string>{"first : /a"});
  ProgressInfo pi;
  engine_.GetProgress(&pi);
  EXPECT_EQ(pi.ctrlFlags & EF_IGNORE_ERR, EF_IGNORE_ERR);
  EXPECT_EQ(ErrText(), "first : /a\r\nsecond : /b\r\n");
}

TEST_F(EngineTest, EstimatePassErrorsLeaveNoTrace) {
  // Registration alone already puts the engine in the estimate pass, so ConfirmErr can be tried
  // without Start.
  params_.flags = CF_PRE_SEARCH;
  ASSERT_TRUE(Register());
  EXPECT_EQ(engine_.ConfirmErr("E", "/p", 0), CE_CONTINUE);
  EXPECT_EQ(ErrText(), "");
  EXPECT_TRUE(notify_.Confirms().empty());
  // A fatal one still stops the run.
  EXPECT_EQ(engine_.ConfirmErr("F", "/p", CE_FATAL | CE_NOSYSMSG), CE_STOP);
  EXPECT_TRUE(engine_.IsAborted());
}

TEST_F(EngineTest, ErrorTextStopsGrowingAtFourMiB) {
  params_.ctrlFlags = EF_IGNORE_ERR;
  ASSERT_TRUE(Register());
  const std::string path(1000, 'x');
  size_t written = 0;
  // The call comes before the count is tested, so the loop ends after 5001 calls with written at
  // 5000. Each line takes 8 + 3 + 1000 + 2 = 1013 bytes, about 5 MB in all, which passes the
  // limit.
  while (engine_.ConfirmErr("OpenFile", path.c_str(), CE_NOSYSMSG) == CE_CONTINUE && written < 5000)
    written++;
  EXPECT_EQ(written, 5000u) << "a full error text does not stop the run";
  EXPECT_FALSE(engine_.IsAborted());
  std::string text = ErrText();
  EXPECT_LE(text.size(), size_t(Ollivex::kErrTextMax));
  // The first refused line finds fewer than 1013 + 66 = 1079 bytes free, so the text ends well
  // within 2000 bytes of the limit.
  EXPECT_GT(text.size(), size_t(Ollivex::kErrTextMax) - 2000);
  const std::string marker = " Too Many Errors...\r\n";
  ASSERT_GE(text.size(), marker.size());
  EXPECT_EQ(text.substr(text.size() - marker.size()), marker);
  EXPECT_EQ(text.find(marker), text.size() - marker.size()) << "the marker is written once";
  std::vector<ErrorRecord> records;
  uint64_t more = 0;
  engine_.TakeErrRecords(&records, &more);
  EXPECT_EQ(records.size(), Ollivex::kMaxErrRecords);
  EXPECT_EQ(more, 5001 - Ollivex::kMaxErrRecords) << "the rest is counted";
}

TEST_F(EngineTest, RunWithoutWorkEndsWithTheEndNotification) {
  ASSERT_TRUE(Register());
  ProgressInfo out;
  ASSERT_TRUE(engine_.Start(&out));
  EXPECT_TRUE(engine_.IsStarting());
  // The reader thread posts this after the other workers are joined, so the counters read next are
  // final.
  ASSERT_TRUE(notify_.WaitPost(NOTIFY_END, 5000));
  TransCounters t = Total();
  EXPECT_EQ(t.writeFiles, 0u);
  EXPECT_EQ(t.readFiles, 0u);
  EXPECT_TRUE(engine_.IsStarting()) << "until End";
  EXPECT_TRUE(engine_.End());
  EXPECT_FALSE(engine_.IsStarting());
  EXPECT_EQ(ErrText(), "");
}

TEST_F(EngineTest, StartTwiceWithoutEndIsAnInternalError) {
  ASSERT_TRUE(Register());
  ASSERT_TRUE(engine_.Start());
  ASSERT_TRUE(notify_.WaitPost(NOTIFY_END, 5000));
  // The first run is over but End has not been called, so the engine still counts as started. The
  // refusal also posts NOTIFY_CLOSE.
  EXPECT_FALSE(engine_.Start());
  EXPECT_EQ(ErrText(), "Internal error(Start(1/0/0)) : \r\n");
  EXPECT_TRUE(notify_.WaitPost(NOTIFY_CLOSE, 1000));
  engine_.End();
  // After End the engine takes the next run.
  ASSERT_TRUE(Register());
  EXPECT_TRUE(engine_.Start());
  // No wait for NOTIFY_END here: End has to finish a run that may still be going.
  EXPECT_TRUE(engine_.End());
}

TEST_F(EngineTest, PausedTimeIsNotRunTime) {
  ASSERT_TRUE(Register());
  // The suspended speed setting keeps the reader waiting: the run stays alive.
  engine_.SetWaitTick(kWaitTickSuspend);
  ASSERT_TRUE(engine_.Start());
  EXPECT_FALSE(engine_.Resume()) << "not paused";
  os::SleepMs(100);
  ASSERT_TRUE(engine_.Suspend());
  EXPECT_FALSE(engine_.Suspend()) << "already paused";
  os::SleepMs(1000);
  ProgressInfo during;
  engine_.GetProgress(&during);
  ASSERT_TRUE(engine_.Resume());
  os::SleepMs(100);
  ProgressInfo after;
  engine_.GetProgress(&after);
  // About 1200 ms pass, of which 1000 are paused, leaving roughly 200 to count. The lower bound
  // allows for timer slack, and the upper one fails if the pause is counted.
  EXPECT_GE(after.elapsedMs, 180u);
  EXPECT_LT(after.elapsedMs, 800u) << "the paused second must not count";
  EXPECT_LT(after.execMs, 800u);
  EXPECT_LT(during.elapsedMs, 700u);
  EXPECT_TRUE(notify_.Posts().empty()) << "the run is still waiting";

  // Releasing the speed setting lets the run finish.
  engine_.SetWaitTick(0);
  EXPECT_TRUE(notify_.WaitPost(NOTIFY_END, 5000));
  engine_.End();
  EXPECT_FALSE(engine_.Suspend()) << "no threads";
}

// A run started suspended takes no step until it is resumed, however small
// it is and however long its controller takes to get round to it.
TEST_F(EngineTest, RunStartedSuspendedCopiesNothingUntilResumed) {
  testutil::WriteFile(tmp_ / "src/a.txt", "alpha");
  ASSERT_TRUE(Register({tmp_ / "dst/"}));
  // The second argument starts the run suspended: workers wait in WaitRunnable before they enter
  // their entry points, so not even a five-byte file is copied during the sleep.
  ASSERT_TRUE(engine_.Start(nullptr, true));
  EXPECT_FALSE(engine_.Suspend()) << "already paused";
  os::SleepMs(300);
  EXPECT_TRUE(notify_.Posts().empty());
  EXPECT_FALSE(testutil::Exists(tmp_ / "dst/src/a.txt"));
  ProgressInfo held;
  engine_.GetProgress(&held);
  EXPECT_LT(held.elapsedMs, 100u) << "held time is not run time";
  ASSERT_TRUE(engine_.Resume());
  ASSERT_TRUE(notify_.WaitPost(NOTIFY_END, 5000));
  engine_.End();
  EXPECT_EQ(testutil::ReadFile(tmp_ / "dst/src/a.txt"), "alpha");
}

TEST_F(EngineTest, AbortEndsASuspendedRun) {
  ASSERT_TRUE(Register());
  engine_.SetWaitTick(kWaitTickSuspend);
  ASSERT_TRUE(engine_.Start());
  os::SleepMs(300);
  EXPECT_TRUE(notify_.Posts().empty());
  // The speed setting stays at suspend, so only the abort can free the reader. NOTIFY_END then
  // shows that the workers have been joined.
  engine_.Abort(false);
  EXPECT_TRUE(notify_.WaitPost(NOTIFY_END, 5000));
  EXPECT_EQ(ErrText(), " Aborted by User\r\n");
  engine_.End();
}

TEST_F(EngineTest, EstimatePassThenMainPass) {
  params_.flags = CF_PRE_SEARCH;
  ASSERT_TRUE(Register());
  ProgressInfo out;
  engine_.SetWaitTick(kWaitTickSuspend);  // hold the reader in its first pass
  ASSERT_TRUE(engine_.Start(&out));
  EXPECT_EQ(out.isPreSearch, 1);
  os::SleepMs(300);
  engine_.SetWaitTick(0);
  ASSERT_TRUE(notify_.WaitPost(NOTIFY_END, 5000));
  ProgressInfo end;
  engine_.GetProgress(&end);
  EXPECT_EQ(end.isPreSearch, 0);
  // The 300 ms hold falls in the estimate, so it counts as elapsed time but not as execution time;
  // 250 leaves a margin.
  EXPECT_GE(end.elapsedMs, 250u);
  EXPECT_LT(end.execMs, end.elapsedMs) << "execution time starts after the estimate";
  engine_.End();
}

}  // namespace

}  // namespace engine
