/*
 * Checks the text blocks that go into a run's log and the naming of the log file itself. The first
 * two tests compare complete strings from BuildJobText and FormatLogFooter, so spacing, CRLF line
 * ends and the order of lines are all pinned down. The last test opens real logs under a temporary
 * directory at one fixed local time, which leaves the counter as the only part of an automatic
 * name that can differ.
 */
#include "app/file_log.h"

#include <gtest/gtest.h>

#include "engine/run_params.h"
#include "testutil/testutil.h"

namespace app {

namespace {

// The date is fixed at 2024-05-01, so expected names and footers can be written as literals.
os::LocalTime Time(int h, int m, int s) {
  os::LocalTime t;
  t.year = 2024;
  t.month = 5;
  t.day = 1;
  t.hour = h;
  t.minute = m;
  t.second = s;
  return t;
}

TEST(FileLogTest, JobText) {
  JobTextFields f;
  // Paths are joined with "; ", and only a path holding a space or a semicolon is quoted, since it
  // could not be told apart otherwise.
  f.sources = {"/data", "/my docs", "/a;b"};
  f.destination = "/backup/";
  f.mode = engine::MODE_COPY;
  f.command_name = "Diff (Size/Date)";
  // VF_XXH3 is set but adds no word to the option list; only "Verify" is expected.
  f.verify_flags = engine::VF_VERIFY | engine::VF_XXH3;
  EXPECT_EQ(BuildJobText(f),
            "<Source>  /data; \"/my docs\"; \"/a;b\"\r\n<DestDir> /backup/\r\n"
            "<Command> Diff (Size/Date) (with Verify)\r\n");

  // Filters show only when the filter is on; every option in its order.
  f.sources = {"/data"};
  // Both filters are filled in while filter_on is still false, so the next expected text has no
  // <Include> or <Exclude> line.
  f.include = "*.txt";
  f.exclude = "tmp\\";
  f.flags = engine::CF_WITH_ACL | engine::CF_WITH_ALTSTREAM;
  f.verify_flags = engine::VF_VERIFY_SRC;
  f.job_name = "nightly";
  EXPECT_EQ(BuildJobText(f),
            "<Source>  /data\r\n<DestDir> /backup/\r\n"
            "<Command> Diff (Size/Date) (with PerfectVerify ACL AltStream)\r\n"
            "<JobName> nightly\r\n");
  f.filter_on = true;
  // An empty job name drops the <JobName> line, and with both flag words zero the whole "(with
  // ...)" part goes.
  f.job_name.clear();
  f.flags = 0;
  f.verify_flags = 0;
  EXPECT_EQ(BuildJobText(f),
            "<Source>  /data\r\n<DestDir> /backup/\r\n<Include> *.txt\r\n<Exclude> tmp\\\r\n"
            "<Command> Diff (Size/Date)\r\n");

  // Delete runs: no destination, wipe options instead of verify ones.
  JobTextFields d;
  d.sources = {"/old"};
  d.destination = "/ignored";
  d.mode = engine::MODE_DELETE;
  d.command_name = "Delete all";
  // CF_WITH_ACL is set as well, to show that a delete run leaves it out of the options.
  d.flags = engine::CF_OVERWRITE_DELETE | engine::CF_WITH_ACL;
  d.verify_flags = engine::VF_VERIFY;
  EXPECT_EQ(BuildJobText(d), "<Source>  /old\r\n<Command> Delete all (with OverWrite)\r\n");

  // The verify command names no options; a listing with file log says so.
  JobTextFields v;
  v.sources = {"/s"};
  v.destination = "/d";
  v.mode = engine::MODE_VERIFY;
  v.command_name = "Verify";
  v.verify_flags = engine::VF_VERIFY;
  v.listing_with_file_log = true;
  EXPECT_EQ(BuildJobText(v), "<Source>  /s\r\n<DestDir> /d\r\n<Command> Verify (Listing only)\r\n");
}

TEST(FileLogTest, Footer) {
  os::LocalTime end = Time(10, 0, 42);
  // The first argument decides whether a line end comes before the text, the second whether " No
  // Errors" is printed.
  EXPECT_EQ(FormatLogFooter(false, true, "TotalFiles = 1", "(ErrFiles : 0 / ErrDirs : 0)", end),
            " No Errors\r\n\r\nTotalFiles = 1\r\n\r\nResult : (ErrFiles : 0 / ErrDirs : 0)"
            " at 2024/05/01 10:00:42\r\n\r\n");
  EXPECT_EQ(FormatLogFooter(true, true, "S", "R", end),
            "\r\n No Errors\r\n\r\nS\r\n\r\nResult : R at 2024/05/01 10:00:42\r\n\r\n");
  EXPECT_EQ(FormatLogFooter(true, false, "---- Cancelled. ----", "R", end),
            "\r\n---- Cancelled. ----\r\n\r\nResult : R at 2024/05/01 10:00:42\r\n\r\n");
}

TEST(FileLogTest, AutomaticNamesAndGivenName) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path();
  const os::LocalTime t = Time(9, 3, 7);
  EXPECT_EQ(FileLogAutoName(t, 12), "20240501-090307-12.log");

  // Both logs open at the same second while the other is in use, so the second must move on to
  // counter 1.
  FileLog a, b;
  ASSERT_TRUE(a.Open(1, "", dir, t));  // creates Log/
  ASSERT_TRUE(b.Open(1, "", dir, t));
  EXPECT_EQ(a.name(), dir + "/Log/20240501-090307-0.log");
  EXPECT_EQ(b.name(), dir + "/Log/20240501-090307-1.log");
  a.Append("one\r\n");
  a.Close();
  // Close empties name(), so the path of a finished log has to be taken from last_name().
  EXPECT_TRUE(a.name().empty());
  EXPECT_EQ(a.last_name(), dir + "/Log/20240501-090307-0.log");
  EXPECT_EQ(testutil::ReadFile(dir + "/Log/20240501-090307-0.log"), "one\r\n");
  b.Close();

  // A given bare name lives in Log/ and is appended to.
  for (const char* text : {"first\r\n", "second\r\n"}) {
    // A fresh object each round makes the second Open meet a file that already has content.
    FileLog g;
    ASSERT_TRUE(g.Open(2, "name.log", dir, t));
    EXPECT_EQ(g.name(), dir + "/Log/name.log");
    g.Append(text);
    g.Close();
  }
  EXPECT_EQ(testutil::ReadFile(dir + "/Log/name.log"), "first\r\nsecond\r\n");

  // All hundred automatic names taken: no file log.
  for (int i = 2; i < 100; ++i) testutil::WriteFile(dir + "/Log/" + FileLogAutoName(t, i), "");
  // Counters 0 and 1 were used by a and b above, and the loop fills 2 to 99.
  FileLog full;
  EXPECT_FALSE(full.Open(1, "", dir, t));
  EXPECT_FALSE(full.IsOpen());
  EXPECT_TRUE(full.name().empty());
}

}  // namespace

}  // namespace app
