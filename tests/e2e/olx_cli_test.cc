// Black-box tests of the olx front door: banner, help and version, option
// errors, "/no_ui" without a run, the run log, "/ini=", "/selfinfo" and bad
// input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace {

using testutil::Run;
using testutil::RunResult;

using testutil::Contains;
using testutil::Count;

// Puts the path of the olx binary in front of `args` and runs it with no extra environment entries
// and a limit of 120 seconds. Tests that inspect `r.out` leave `stdout_file` empty; a path there
// sends standard output to that file, to be read back afterwards.
RunResult Olx(const std::vector<std::string>& args, const std::string& stdout_file = "") {
  std::vector<std::string> argv{testutil::BinPath("olx")};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, {}, stdout_file, 120);
}

TEST(OlxCliTest, NoArgumentsPrintsBannerAndUsage) {
  testutil::TempDir tmp;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"/INSTALL"}}) {
    RunResult r = Olx(args);
    EXPECT_EQ(r.status, 0);
    // `rfind(text, 0)` can match only at index 0, so comparing its result with 0 is a prefix test:
    // the banner has to be the very first output. Text found further in gives `npos` and fails.
    EXPECT_EQ(r.out.rfind("olx ver", 0), 0u) << r.out;
    EXPECT_TRUE(Contains(r.out, "xxHash"));
    EXPECT_TRUE(Contains(r.out, "Usage: olx\r\n"));
    EXPECT_TRUE(Contains(r.out, "from_file_or_dir  [/to=dest_dir]"));
    EXPECT_EQ(r.err, "");
  }
  // Standard output on a regular file gets CRLF line ends throughout.
  std::string file = tmp / "out.txt";
  ASSERT_EQ(Olx({}, file).status, 0);
  std::string text = testutil::ReadFile(file);
  // Each CRLF contains one LF, so equal counts mean that no bare LF is left. An empty file would
  // pass too with 0 == 0, which the minimum of more than 30 lines below rules out.
  EXPECT_EQ(Count(text, "\n"), Count(text, "\r\n"));
  EXPECT_GT(Count(text, "\r\n"), 30u);
}

TEST(OlxCliTest, UnknownOptionGoesToStderrAndRunLog) {
  // Olx() is never handed `tmp`, yet the run log turns up under `tmp.home()`. The TempDir
  // therefore has to exist before the first run and outlive the reading of the log.
  testutil::TempDir tmp;
  RunResult r = Olx({"/x"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out.rfind(std::string(49, '=') + "\r\nolx(ver", 0), 0u) << r.out;
  EXPECT_EQ(r.err.rfind("olx: Illegal Command: /x is not recognized.\r\n\r\nUsage: olx", 0), 0u)
      << r.err;

  RunResult r2 = Olx({"--bogus=1"});
  EXPECT_EQ(r2.status, 255);
  EXPECT_TRUE(Contains(r2.err, "olx: Illegal Command: --bogus=1 is not recognized."));

  std::string log = testutil::ReadFile(tmp.home() + "/Ollivex.log");
  // Both runs share one home, so two headings show that the second run appended to the log instead
  // of replacing it.
  EXPECT_EQ(Count(log, std::string(49, '=') + "\r\nolx(ver"), 2u) << log;
  EXPECT_TRUE(Contains(log, " start at "));
  EXPECT_TRUE(Contains(log, "\r\nIllegal Command: /x is not recognized.\r\n"));
  EXPECT_TRUE(Contains(log, "\r\nIllegal Command: --bogus=1 is not recognized.\r\n"));
}

TEST(OlxCliTest, HelpAndVersionExitZero) {
  testutil::TempDir tmp;
  // The last case puts `-h` between a command without a source and the unknown `/x`. Alone, `/x`
  // ends with 255, so status 0 and an empty stderr show that help takes precedence over both.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"-h"},
        std::vector<std::string>{"/cmd=sync", "-h", "/x"}}) {
    RunResult r = Olx(args);
    EXPECT_EQ(r.status, 0) << args[0] << "\n" << r.err;
    EXPECT_EQ(r.out.rfind("Usage: olx\r\n", 0), 0u) << r.out;
    EXPECT_TRUE(Contains(r.out, "[--help | -h] [--version]\r\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "from_file_or_dir  [/to=dest_dir]"));
    EXPECT_EQ(r.err, "");
  }

  RunResult v = Olx({"--version"});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out.rfind("olx ver", 0), 0u) << v.out;
  EXPECT_TRUE(Contains(v.out, "xxHash"));
  EXPECT_FALSE(Contains(v.out, "Usage:"));
  EXPECT_EQ(v.err, "");

  // Near misses stay unknown options.
  for (const char* bad : {"--helpme", "--versions", "--HELP"}) {
    // The first two would pass if olx compared only the beginning of an option, the third if it
    // ignored case.
    RunResult r = Olx({bad});
    EXPECT_EQ(r.status, 255) << bad;
    EXPECT_TRUE(
        Contains(r.err, std::string("olx: Illegal Command: ") + bad + " is not recognized."))
        << r.err;
  }
}

TEST(OlxCliTest, NoUiNoExecSucceedsWithoutRunning) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "src/a", "data");
  // `dst` is never created here, so its absence after each run is the proof that nothing was
  // copied.
  const std::string dst = tmp / "dst";
  const std::vector<std::vector<std::string>> cases = {
      {"/no_ui", "/no_exec", tmp / "src", "/to=" + dst},
      {"/no_ui=2", "/no_exec", tmp / "src", "/to=" + dst},
      {"/no_ui", tmp / "src"},
      {"/no_ui"},
  };
  for (const auto& args : cases) {
    RunResult r = Olx(args);
    EXPECT_EQ(r.status, 0) << args.size() << " " << args[1] << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(testutil::Exists(dst));
    EXPECT_EQ(testutil::ReadFile(tmp / "src/a"), "data");
  }
  // In console use the same command line prints the usage text and fails.
  RunResult r = Olx({"/no_exec", tmp / "src", "/to=" + dst});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(Contains(r.err, "Usage: olx")) << r.err;
  EXPECT_FALSE(testutil::Exists(dst));
}

TEST(OlxCliTest, RunLogOptionsApplyToTheMessage) {
  testutil::TempDir tmp;
  std::string own = tmp / "own.log";
  RunResult r = Olx({"/logfile=" + own, "/x"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(Contains(testutil::ReadFile(own), "Illegal Command: /x is not recognized."));
  // Checked before the next run because that one uses the same home: a default log left over from
  // here would make the `/log=FALSE` check fail for the wrong reason.
  EXPECT_FALSE(testutil::Exists(tmp.home() + "/Ollivex.log"));

  r = Olx({"/log=FALSE", "/x"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(Contains(r.err, "/x is not recognized."));
  EXPECT_FALSE(testutil::Exists(tmp.home() + "/Ollivex.log"));
}

TEST(OlxCliTest, IniOption) {
  testutil::TempDir tmp;
  RunResult r = Olx({"/ini=sub/x.ini"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(Contains(r.err, "olx: msg: /ini= option can't contain dirname. fname only."))
      << r.err;
  // A refused name must leave no trace, not even the directory it mentions.
  EXPECT_FALSE(testutil::Exists(tmp.home() + "/sub"));

  // A bare name selects that file in the settings directory; alone it names
  // no run.
  r = Olx({"/ini=other.ini"});
  EXPECT_EQ(r.status, 255);
  // The settings file is created although the run itself fails with 255. The default file must be
  // missing after both runs, since they share this home.
  EXPECT_TRUE(testutil::Exists(tmp.home() + "/other.ini"));
  EXPECT_FALSE(testutil::Exists(tmp.home() + "/Ollivex2.ini"));
}

TEST(OlxCliTest, SelfInfo) {
  testutil::TempDir tmp;
  RunResult r = Olx({"/selfinfo"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("olx ver", 0), 0u) << r.out;
  EXPECT_TRUE(Contains(r.out, "System: Linux"));
  // The XXH3 variant depends on the build, so one of the four names is enough.
  bool build_named = Contains(r.out, "XXH3: scalar") || Contains(r.out, "XXH3: SSE2") ||
                     Contains(r.out, "XXH3: AVX2") || Contains(r.out, "XXH3: AVX-512");
  EXPECT_TRUE(build_named) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(OlxCliTest, BadInputEndsWithAnErrorNeverACrash) {
  testutil::TempDir tmp;
  std::string big = tmp / "big.lst";
  // 50u << 20 is 52,428,800 bytes of pattern data, given to olx as if it were a list of source
  // paths.
  testutil::WriteFile(big, testutil::PatternData(50u << 20, 3));
  const std::vector<std::vector<std::string>> cases = {
      {"/srcfile=" + big},
      {"/cmd="},
      {"/job="},
      {"/srcfile="},
      {"/include=", "/exclude=", "/from_date=", "/bufsize=", "/speed=", "/to="},
      {"/linkdest=", "/filelog=", "/disk_mode=", "/postproc=", "/time_allow="},
      {tmp.path(), "/to=", "/verify"},
  };
  for (const auto& args : cases) {
    RunResult r = Olx(args);
    // The exact status matters: a run killed by a signal is reported as 128 plus the signal
    // number, such as 137 for signal 9, and so cannot pass for an orderly refusal.
    EXPECT_EQ(r.status, 255) << args[0] << "\n" << r.err;
    EXPECT_TRUE(r.err.rfind("olx: ", 0) == 0) << args[0] << "\n" << r.err;
  }
}

}  // namespace
