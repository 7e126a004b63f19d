/*
 * Checks the exact header text, the appending of whole blocks under contention, and the behaviour
 * of a log that is off or cannot be opened. The file tests work in a temporary directory and read
 * the log back from disk, so they cover the lock, the open and the append together.
 */
#include "app/run_log.h"

#include <gtest/gtest.h>

#include <thread>

#include "testutil/testutil.h"

namespace app {

namespace {

// One-digit month, day, hour, minute and second make missing zero padding show up in the expected
// text.
LogHeaderFields Fields() {
  LogHeaderFields h;
  h.start.year = 2024;
  h.start.month = 5;
  h.start.day = 1;
  h.start.hour = 9;
  h.start.minute = 3;
  h.start.second = 7;
  h.version = "1.0";
  return h;
}

const std::string kEq(49, '=');
const std::string kDash(49, '-');

TEST(RunLogTest, HeaderForms) {
  LogHeaderFields h = Fields();
  const std::string first = kEq + "\r\nolx(ver1.0) start at 2024/05/01 09:03:07\r\n";
  EXPECT_EQ(FormatLogHeader(h, true), first);

  h.title_suffix = " (Admin)";
  h.file_log_name = "/l/x.log";
  // Without the file log flag the name line goes, and with no job text or post-process title the
  // dashed line goes too.
  EXPECT_EQ(FormatLogHeader(h, false),
            kEq + "\r\nolx(ver1.0 (Admin)) start at 2024/05/01 09:03:07\r\n");
  EXPECT_EQ(FormatLogHeader(h, true), kEq +
                                          "\r\nolx(ver1.0 (Admin)) start at 2024/05/01 "
                                          "09:03:07\r\n<FileLog> /l/x.log\r\n" +
                                          kDash + "\r\n");
  h = Fields();
  h.job_text = "<Source>  /a\r\n<Command> Diff (Size/Date)\r\n";
  h.postproc_title = "Standby";
  EXPECT_EQ(FormatLogHeader(h, true),
            first + h.job_text + "<PostPrc> Standby\r\n" + kDash + "\r\n");
}

TEST(RunLogTest, MessagesAppendWholeBlocksFromManyWriters) {
  testutil::TempDir tmp;
  std::string path = tmp / "Ollivex.log";
  // Text already in the file shows that Open appends and does not truncate.
  testutil::WriteFile(path, "old\r\n");
  constexpr int kThreads = 4, kEach = 20;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      // Each thread has its own RunLog, so the lock is what keeps a begin/end pair together.
      RunLog log;
      log.Configure(path, true);
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(log.Open());
        log.Append("begin " + std::to_string(t) + "\r\n");
        log.Append("end " + std::to_string(t) + "\r\n");
        log.Close();
      }
    });
  }
  for (auto& th : ts) th.join();
  auto lines = testutil::Lines(testutil::ReadFile(path));
  // One old line plus 4 threads of 20 blocks with 2 lines each gives 161.
  ASSERT_EQ(lines.size(), 1u + 2 * kThreads * kEach);
  EXPECT_EQ(lines[0], "old\r");
  // Pairs start at odd indexes. The count is odd, so `i + 1` stays in range: the last pair is 159
  // and 160.
  for (size_t i = 1; i < lines.size(); i += 2) {
    ASSERT_EQ(lines[i].substr(0, 6), "begin ");
    EXPECT_EQ(lines[i + 1], "end " + lines[i].substr(6));
  }
}

TEST(RunLogTest, ConsoleMessageBlockAndOffSwitch) {
  testutil::TempDir tmp;
  std::string path = tmp / "Ollivex.log";
  RunLog log;
  log.Configure(path, true);
  ConsoleMessage(&log, Fields(), 3, "Illegal Command: /x is not recognized.");
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(testutil::ReadFile(path), kEq +
                                          "\r\nolx(ver1.0) start at 2024/05/01 09:03:07\r\n"
                                          "Illegal Command: /x is not recognized.\r\n\r\n");

  log.Configure(tmp / "off.log", false);
  EXPECT_FALSE(log.Open());
  ConsoleMessage(&log, Fields(), 3, "text");
  EXPECT_FALSE(testutil::Exists(tmp / "off.log"));

  // A log that cannot be opened leaves the lock free for the next writer.
  log.Configure(tmp / "no_dir/x.log", true);
  EXPECT_FALSE(log.Open());
  RunLog other;
  other.Configure(path, true);
  // Open waits without limit, so a lock kept by the failed Open could show up as a hang here.
  EXPECT_TRUE(other.Open());
}

}  // namespace

}  // namespace app
