// Black-box tests of olx copy runs: console header and result block, the run
// log block, the file log, exit status after errors, interrupts and the
// /progress status line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testutil/scratch_fs.h"
#include "testutil/testutil.h"

extern char** environ;

namespace {

using testutil::Run;
using testutil::RunResult;
using testutil::WaitForFile;

using testutil::Contains;
using testutil::Count;

RunResult Olx(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{testutil::BinPath("olx")};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, env, "", 120);
}

// Escapes `s` for use inside a regular expression.
std::string Quote(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

const std::string kEq(49, '=');
const std::string kDash(49, '-');
const std::string kTime = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)";

// A small tree: three files in three directories.
struct Tree {
  explicit Tree(const testutil::TempDir& tmp) : src(tmp / "src"), dst(tmp / "dst") {
    testutil::WriteFile(src + "/a.txt", std::string(100, 'a'));
    testutil::WriteFile(src + "/sub/b.bin", testutil::PatternData(200000, 1));
    testutil::WriteFile(src + "/sub/deep/c.txt", "0123456789");
    testutil::MakeDirs(dst);
  }
  std::string src, dst;
};

// The first header's start time, "YYYY/MM/DD HH:MM:SS".
std::string StartTime(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("start at (" + kTime + ")\r\n"))) return "";
  return m[1];
}

std::string FileLogName(const std::string& start) {
  // "2024/05/01 10:00:00" -> "20240501-100000"
  std::string s;
  for (char c : start)
    if (c >= '0' && c <= '9') s += c;
  return s.substr(0, 8) + "-" + s.substr(8);
}

TEST(OlxRunTest, CopyCommandsPrintLogAndList) {
  struct Case {
    const char* cmd;
    const char* display;
    bool dst_has_a;  // the destination holds an older a.txt before the run
    int files;       // files written
    int dirs;        // directories created
    int skips;       // files skipped
  } cases[] = {
      {"diff", "Diff (Size/Date)", false, 3, 3, 0},
      {"force_copy", "Copy (Overwrite)", true, 3, 2, 0},
      {"noexist_only", "Diff (No overwrite)", true, 2, 2, 1},
      {"exist_diff", "Exist (Size/Date)", true, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    testutil::TempDir tmp;
    Tree t(tmp);
    if (c.dst_has_a) {
      testutil::WriteFile(t.dst + "/src/a.txt", "old");
      struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
      utimensat(AT_FDCWD, (t.dst + "/src/a.txt").c_str(), old, 0);
    }
    RunResult r = Olx({"/cmd=" + std::string(c.cmd), t.src, "/to=" + t.dst + "/"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const std::string start = StartTime(r.out);
    ASSERT_FALSE(start.empty()) << r.out;
    const std::string file_log = tmp.home() + "/Log/" + FileLogName(start) + "-0.log";
    ASSERT_TRUE(testutil::Exists(file_log));

    // The header opens standard output.
    const std::string header_re =
        Quote(kEq) + "\r\nolx\\(ver[^\r\n]*\\) start at " + kTime + "\r\n<Source>  " +
        Quote(t.src) + "\r\n<DestDir> " + Quote(t.dst + "/") + "\r\n<Command> " + Quote(c.display) +
        "\r\n<FileLog> " + Quote(file_log) + "\r\n" + Quote(kDash) + "\r\n";
    EXPECT_TRUE(std::regex_search(r.out, std::regex("^" + header_re))) << r.out;

    // The statistics: files and directories written, skips only when any.
    const std::string dirs = std::to_string(c.dirs);
    std::string stats = "TotalRead  = [0-9.,]+ MiB\r\nTotalWrite = [0-9.,]+ MiB\r\nTotalFiles = " +
                        std::to_string(c.files) + " \\(" + dirs + "\\)\r\n";
    if (c.skips)
      stats += "TotalSkip  = 0\\.0 MiB\r\nSkipFiles  = " + std::to_string(c.skips) + " \\(0\\)\r\n";
    stats +=
        "TotalTime  = [0-9.]+ sec\r\nTransRate  = [0-9.,]+ MB/s\r\nFileRate   = [0-9.,]+ files/s";
    const std::string result =
        "\r\n\r\nResult : \\(ErrFiles : 0 / ErrDirs : 0\\) at " + kTime + "\r\n\r\n";
    EXPECT_TRUE(
        std::regex_search(r.out, std::regex("\r\n No Errors\r\n\r\n" + stats + result + "$")))
        << r.out;

    // The run log holds exactly one block: header, " No Errors", statistics.
    std::string run_log = testutil::ReadFile(tmp.home() + "/Ollivex.log");
    EXPECT_TRUE(
        std::regex_match(run_log, std::regex(header_re + " No Errors\r\n\r\n" + stats + result)))
        << run_log;

    // The file log: header, one "+" line per entry written, result block.
    std::string fl = testutil::ReadFile(file_log);
    EXPECT_TRUE(std::regex_search(fl, std::regex("^" + header_re))) << fl;
    EXPECT_EQ(Count(fl, "\r\n+ "), size_t(c.files + c.dirs)) << fl;
    if (c.files == 3) {
      EXPECT_TRUE(Contains(fl, "+ " + t.dst + "/src/sub/\r\n")) << fl;
      EXPECT_TRUE(std::regex_search(
          fl, std::regex("\\+ " + Quote(t.dst) + "/src/sub/b\\.bin   <\\d{8}-\\d{6} 200,000>\r\n")))
          << fl;
    }
    EXPECT_TRUE(
        std::regex_search(fl, std::regex("\r\n\r\n No Errors\r\n\r\n" + stats + result + "$")))
        << fl;
    if (c.files == 3) {
      EXPECT_TRUE(testutil::ReadFile(t.dst + "/src/sub/b.bin") == testutil::PatternData(200000, 1));
    }
  }
}

TEST(OlxRunTest, FileLogNamesAndLogSwitches) {
  testutil::TempDir tmp;
  Tree t(tmp);
  // A run whose second already has a "-0" log gets "-1". The "-0" logs of
  // the next minute are made beforehand, so that the run's start second is
  // among them however slow the machine is.
  testutil::RemoveTree(tmp.home() + "/Log");
  const time_t now = time(nullptr);
  for (time_t t = now - 1; t < now + 60; ++t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char name[64];
    strftime(name, sizeof name, "%Y%m%d-%H%M%S-0.log", &tm);
    testutil::WriteFile(tmp.home() + "/Log/" + name, "");
  }
  RunResult r1 = Olx({t.src, "/to=" + t.dst});
  ASSERT_EQ(r1.status, 0) << r1.out;
  const std::string s1 = StartTime(r1.out);
  ASSERT_FALSE(s1.empty()) << r1.out;
  const std::string base = tmp.home() + "/Log/" + FileLogName(s1);
  EXPECT_TRUE(Contains(r1.out, "<FileLog> " + base + "-1.log\r\n")) << r1.out;
  EXPECT_TRUE(testutil::Exists(base + "-1.log"));
  EXPECT_EQ(testutil::ReadFile(base + "-0.log"), "");

  // /filelog=name.log appends to Log/name.log.
  for (int i = 0; i < 2; ++i) {
    RunResult r = Olx({"/filelog=name.log", t.src, "/to=" + t.dst});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "<FileLog> " + tmp.home() + "/Log/name.log\r\n"));
  }
  std::string named = testutil::ReadFile(tmp.home() + "/Log/name.log");
  EXPECT_EQ(Count(named, kEq + "\r\nolx(ver"), 2u);
  EXPECT_EQ(Count(named, "\r\nResult : "), 2u);

  // /log=FALSE writes no run log; the console still shows the run.
  testutil::TempDir other;
  Tree t2(other);
  RunResult r = Olx({"/log=FALSE", t2.src, "/to=" + t2.dst});
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(Contains(r.out, " No Errors\r\n"));
  EXPECT_FALSE(testutil::Exists(other.home() + "/Ollivex.log"));
  // /filelog=FALSE: no file log, but header and result on the console.
  r = Olx({"/filelog=FALSE", t2.src, "/to=" + t2.dst});
  ASSERT_EQ(r.status, 0);
  EXPECT_FALSE(Contains(r.out, "<FileLog>"));
  EXPECT_TRUE(Contains(r.out, "\r\nResult : (ErrFiles : 0 / ErrDirs : 0) at "));
}

std::string SetprivPath() {
  std::string p = testutil::Shell("command -v setpriv").out;
  while (!p.empty() && (p.back() == '\n' || p.back() == ' ')) p.pop_back();
  return p;
}

TEST(OlxRunTest, FailedStartsLogInitializeError) {
  testutil::TempDir tmp;
  Tree t(tmp);
  testutil::WriteFile(tmp / "file", "x");
  struct {
    std::vector<std::string> args;
    const char* err;  // expected on standard error, or "" for none
    const char* out;  // expected on standard output before "Initialize Error"
  } cases[] = {
      {{t.src, "/to=" + tmp / "file"}, "", "Not a directory : "},
      {{"/from_date=xyz", t.src, "/to=" + t.dst}, "olx: Illegal date format.\r\n", ""},
      {{"/max_size=1Q", t.src, "/to=" + t.dst}, "olx: Illegal size format.\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    testutil::RemoveTree(tmp.home());
    RunResult r = Olx(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_TRUE(Contains(r.out, std::string(c.out))) << r.out;
    EXPECT_TRUE(Contains(r.out, "-----\r\n" + std::string(c.out)));
    EXPECT_TRUE(Contains(r.out, "\r\nInitialize Error\r\n\r\n")) << r.out;
    std::string run_log = testutil::ReadFile(tmp.home() + "/Ollivex.log");
    EXPECT_TRUE(Contains(run_log, "<Command> Diff (Size/Date)\r\n" + kDash + "\r\n" + c.out))
        << run_log;
    EXPECT_TRUE(Contains(run_log, "Initialize Error\r\n\r\n"));
    EXPECT_FALSE(testutil::Exists(tmp.home() + "/Log"));
  }
  EXPECT_FALSE(testutil::Exists(t.dst + "/src"));
}

// Runs olx so that `unreadable` cannot be opened: as root under an
// unprivileged user (the whole temporary tree is handed to it), otherwise by
// taking the read permission away.
RunResult OlxWithUnreadable(const testutil::TempDir& tmp, const std::string& unreadable,
                            const std::vector<std::string>& args) {
  chmod(unreadable.c_str(), 0);
  std::vector<std::string> argv;
  std::vector<std::string> env;
  if (testutil::IsRoot()) {
    testutil::MakeDirs(tmp.home());
    testutil::MakeDirs(tmp.runtime());
    chmod(tmp.runtime().c_str(), 0700);
    testutil::Shell("chown -R 65534:65534 '" + tmp.path() + "'");
    chmod(tmp.path().c_str(), 0755);
    argv = {SetprivPath(), "--reuid=65534", "--regid=65534", "--clear-groups"};
    env = {"HOME=" + tmp.home()};
  }
  argv.push_back(testutil::BinPath("olx"));
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, env, "", 120);
}

bool CanDropPrivileges() { return !testutil::IsRoot() || !SetprivPath().empty(); }

TEST(OlxRunTest, ErrorsGiveExitStatus255) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "setpriv is missing";
  testutil::TempDir tmp;
  Tree t(tmp);
  const std::string bad = t.src + "/sub/b.bin";
  RunResult r = OlxWithUnreadable(tmp, bad, {t.src, "/to=" + t.dst});
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.out, m, std::regex("\r\n([^\r\n]*\\(Permission denied 13\\) : " + Quote(bad) + ")\r\n")))
      << r.out;
  const std::string line = m[1];
  EXPECT_FALSE(Contains(r.out, "No Errors"));
  EXPECT_TRUE(Contains(r.out, "TotalFiles = 2 (2)\r\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 1 / ErrDirs : 0)"));
  // The run log holds the error text between the header and the result.
  std::string run_log = testutil::ReadFile(tmp.home() + "/Ollivex.log");
  EXPECT_TRUE(std::regex_search(
      run_log, std::regex(Quote(kDash) + "\r\n" + Quote(line) + "\r\n\r\nTotalRead  = ")))
      << run_log;
  // The other files were copied all the same.
  EXPECT_EQ(testutil::ReadFile(t.dst + "/sub/deep/c.txt"), "0123456789");

  // /error_stop ends the run at the first error.
  testutil::TempDir tmp2;
  Tree t2(tmp2);
  r = OlxWithUnreadable(tmp2, t2.src + "/sub/b.bin", {"/error_stop", t2.src, "/to=" + t2.dst});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(Contains(r.out, "(Permission denied 13) : " + t2.src + "/sub/b.bin\r\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, " Aborted by User (automatic)\r\n")) << r.out;
  EXPECT_TRUE(Contains(testutil::ReadFile(tmp2.home() + "/Ollivex.log"),
                       " Aborted by User (automatic)\r\n"));
}

using Child = testutil::OlxChild;
TEST(OlxRunTest, InterruptEndsTheRunThroughTheEndPath) {
  testutil::TempDir tmp;
  const std::string src = tmp / "src";
  testutil::WriteFile(src + "/large.bin", testutil::PatternData(64 << 20, 7));
  testutil::MakeDirs(tmp / "dst");
  // Throttled so the copy is surely still running when the signal comes.
  Child c({"/speed=1", src, "/to=" + tmp / "dst"}, tmp / "out.txt", tmp / "err.txt");
  ASSERT_TRUE(c.started());
  const std::string partial = tmp / "dst/large.bin";
  ASSERT_TRUE(WaitForFile(partial, 1, 60));
  c.Signal(SIGINT);
  EXPECT_EQ(c.Wait(60), 255);
  std::string out = testutil::ReadFile(tmp / "out.txt");
  EXPECT_TRUE(Contains(out, " Aborted by User\r\n")) << out;
  EXPECT_TRUE(Contains(out, "\r\nResult : (ErrFiles : ")) << out;
  EXPECT_FALSE(testutil::Exists(partial));
  std::string run_log = testutil::ReadFile(tmp.home() + "/Ollivex.log");
  EXPECT_TRUE(Contains(run_log, " Aborted by User\r\n"));
  EXPECT_TRUE(Contains(run_log, "\r\nResult : "));

  // A second interrupt ends the process at once, even while the first one
  // is being handled.
  testutil::RemoveTree(tmp / "dst");
  testutil::MakeDirs(tmp / "dst");
  Child c2({"/speed=suspend", src, "/to=" + tmp / "dst"}, tmp / "out2.txt", tmp / "err2.txt");
  ASSERT_TRUE(c2.started());
  ASSERT_TRUE(WaitForFile(tmp.home() + "/Ollivex2.ini", 1, 60));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  c2.Signal(SIGINT);
  c2.Signal(SIGINT);
  int st = c2.Wait(30);
  EXPECT_TRUE(st == 128 + SIGINT || st == 255) << st;
}

TEST(OlxRunTest, SuspendedRunWaitsUntilCancelled) {
  testutil::TempDir tmp;
  Tree t(tmp);
  Child c({"/speed=suspend", t.src, "/to=" + t.dst}, tmp / "out.txt", tmp / "err.txt");
  ASSERT_TRUE(c.started());
  EXPECT_EQ(c.Wait(2), -1);  // still running, nothing copied
  EXPECT_FALSE(testutil::Exists(t.dst + "/src/a.txt"));
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(30), 255);
  EXPECT_TRUE(Contains(testutil::ReadFile(tmp / "out.txt"), " Aborted by User\r\n"));
}

// Debug flag 0x2 traces every read of file data, on either I/O path; the
// lines reach standard error only with OLX_DEBUG=1, and only with the flag.
TEST(OlxRunTest, DebugFlag2TracesTheReadPath) {
  testutil::TempDir tmp;
  Tree t(tmp);
  struct Case {
    int flags;
    std::vector<std::string> env;
    bool traced;
  } cases[] = {
      {2, {"OLX_DEBUG=1"}, true},
      {2, {"OLX_DEBUG=1", "OLX_NO_URING=1"}, true},
      {0xd, {"OLX_DEBUG=1"}, false},
      {2, {"OLX_DEBUG="}, false},
  };
  const std::regex whole_b(R"(ovl\(\s*0/\s*\d+/\s*200000/0\) \S+ err=0: read OK\n)");
  for (const Case& c : cases) {
    SCOPED_TRACE("debug_flags=" + std::to_string(c.flags) + " " + c.env.back());
    testutil::WriteFile(tmp.home() + "/Ollivex2.ini", "[main]\r\nini_version=2\r\ndebug_flags=" +
                                                          std::to_string(c.flags) + "\r\n");
    testutil::RemoveTree(t.dst);
    testutil::MakeDirs(t.dst);
    RunResult r = Olx({t.src, "/to=" + t.dst}, c.env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(testutil::ReadFile(t.dst + "/sub/b.bin") == testutil::PatternData(200000, 1));
    if (c.traced) {
      // One "read 1" when a read is issued and one "read OK" when it has
      // completed, for each of the three files at least.
      EXPECT_GE(Count(r.err, ": read 1\n"), 3u) << r.err;
      EXPECT_EQ(Count(r.err, ": read 1\n"), Count(r.err, ": read OK\n")) << r.err;
      EXPECT_TRUE(std::regex_search(r.err, whole_b)) << r.err;
      EXPECT_FALSE(Contains(r.err, "read wait err")) << r.err;
    } else {
      EXPECT_FALSE(Contains(r.err, "ovl(")) << r.err;
      EXPECT_FALSE(Contains(r.err, "read OK")) << r.err;
    }
  }
}

// Runs `cmd` in a shell and returns its standard output.
std::string Sh(const std::string& cmd) { return testutil::Shell(cmd).out; }

TEST(OlxRunTest, ProgressShowsAStatusLineOnATerminal) {
  if (testutil::Shell("command -v tmux").status != 0) GTEST_SKIP() << "tmux is missing";
  testutil::TempDir tmp;
  const std::string src = tmp / "src";
  // Slow enough (about three seconds) that the line is seen to change.
  for (int i = 0; i < 6; ++i)
    testutil::WriteFile(src + "/f" + std::to_string(i), testutil::PatternData(8 << 20, i));
  testutil::MakeDirs(tmp / "dst");
  const std::string session = "olxprog" + std::to_string(getpid());
  const std::string sock = tmp / "tmux.sock";
  const std::string tmux = "tmux -S '" + sock + "' ";
  const std::string done = tmp / "done";
  // Standard output goes to a file, standard error stays on the terminal.
  std::string cmd = "OLX_HOME='" + tmp.home() + "' XDG_RUNTIME_DIR='" + tmp.runtime() + "' '" +
                    testutil::BinPath("olx") + "' /progress /speed=1 '" + src + "' /to='" +
                    tmp / "dst" + "' >'" + tmp / "out.txt" + "'; echo rc=$? >'" + done +
                    "'; sleep 60";
  ASSERT_EQ(testutil::Shell(tmux + "new-session -d -s " + session + " -x 160 -y 10 \"" + cmd + "\"")
                .status,
            0);
  std::vector<std::string> seen;
  for (int i = 0; i < 400 && !testutil::Exists(done); ++i) {
    std::string pane = Sh(tmux + "capture-pane -p -t " + session);
    std::smatch m;
    if (std::regex_search(
            pane, m,
            std::regex(R"(([\d.,]+)/[\d.,]+ MiB  \d+% (\d[\d,]*)/\d+ files +[\d.,]+ MB/s)")) &&
        (seen.empty() || seen.back() != m[0].str()))
      seen.push_back(m[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(testutil::Exists(done));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string final_pane = Sh(tmux + "capture-pane -p -t " + session);
  testutil::Shell(tmux + "kill-server");
  EXPECT_EQ(testutil::ReadFile(done), "rc=0\n");
  // The line changed while the copy ran, and was erased at the end.
  EXPECT_GE(seen.size(), 2u);
  EXPECT_FALSE(Contains(final_pane, " MB/s")) << final_pane;
  // Standard output got the usual text only.
  std::string out = testutil::ReadFile(tmp / "out.txt");
  EXPECT_TRUE(Contains(out, " No Errors\r\n"));
  EXPECT_FALSE(Contains(out, "\x1b["));
}

// The figures of one status line: the percentages of bytes and files, the
// MiB done and in all, and the time left in seconds (-1 when not shown).
struct LineFigures {
  double t;  // seconds since the run began
  int bytes_pct, files_pct;
  double mib_done, mib_total;
  int left;
};

// A memory file system to copy within where there is one: a throttled copy
// there keeps its pace when other tests load the disks.
std::string MemoryDir() {
  struct statfs fs;
  if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && access("/dev/shm", W_OK) == 0)
    return "/dev/shm";
  return "";
}

TEST(OlxRunTest, ProgressMeasuresTheRunAgainstItsTotal) {
  if (testutil::Shell("command -v tmux").status != 0) GTEST_SKIP() << "tmux is missing";
  testutil::TempDir tmp(MemoryDir());
  const std::string src = tmp / "src";
  // Slowed to several seconds.
  constexpr int kFiles = 32;
  for (int i = 0; i < kFiles; ++i)
    testutil::WriteFile(src + "/f" + std::to_string(i), testutil::PatternData(16 << 20, i));
  const std::string session = "olxpct" + std::to_string(getpid());
  const std::string tmux = "tmux -S '" + tmp / "tmux.sock" + "' ";
  const std::string done = tmp / "done";
  std::string cmd = "OLX_HOME='" + tmp.home() + "' XDG_RUNTIME_DIR='" + tmp.runtime() + "' '" +
                    testutil::BinPath("olx") + "' /progress /speed=1 /json='" + tmp / "r.json" +
                    "' '" + src + "' /to='" + tmp / "dst" + "' >'" + tmp / "out.txt" +
                    "'; echo rc=$? >'" + done + "'; sleep 60";
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(testutil::Shell(tmux + "new-session -d -s " + session + " -x 150 -y 10 \"" + cmd + "\"")
                .status,
            0);
  static const std::regex line(
      R"((\d+)% ([\d.,]+)/([\d.,]+) MiB  (\d+)% \d+/\d+ files  [\d.,]+ MB/s(  (\d\d):(\d\d) left)?)");
  auto number = [](std::string s) {
    s.erase(std::remove(s.begin(), s.end(), ','), s.end());
    return std::stod(s);
  };
  std::vector<LineFigures> seen;
  std::string widest, last;
  while (!testutil::Exists(done) &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(120)) {
    std::string pane = Sh(tmux + "capture-pane -p -t " + session);
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::smatch m;
    // Each line once, as first seen: it was drawn at most a moment before.
    if (std::regex_search(pane, m, line) && m[0].str() != last) {
      last = m[0];
      LineFigures f{t, std::stoi(m[1]), std::stoi(m[4]), number(m[2]), number(m[3]), -1};
      if (m[5].matched) f.left = std::stoi(m[6]) * 60 + std::stoi(m[7]);
      seen.push_back(f);
      for (const std::string& l : testutil::Lines(pane))
        if (l.size() > widest.size()) widest = l;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double end =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(testutil::Exists(done));
  std::string final_pane = Sh(tmux + "capture-pane -p -t " + session);
  testutil::Shell(tmux + "kill-server");
  EXPECT_EQ(testutil::ReadFile(done), "rc=0\n");
  ASSERT_GE(seen.size(), 10u) << "too few lines seen";
  // The total is all of the data from early on, the line fits the
  // terminal, and it is gone at the end.
  EXPECT_EQ(seen.back().mib_total, 16 * kFiles);
  EXPECT_LT(widest.size(), 150u) << widest;
  EXPECT_FALSE(Contains(final_pane, " MB/s")) << final_pane;
  // The percentages only rise, and end near the whole.
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].bytes_pct, seen[i - 1].bytes_pct) << i;
    EXPECT_GE(seen[i].files_pct, seen[i - 1].files_pct) << i;
  }
  EXPECT_GE(seen.back().bytes_pct, 70);
  // Past a fifth of the bytes the time left is within 30% of what the run
  // then takes, give or take the half second the line rounds to; judged
  // while more than half of the bytes are still to come. Other tests loading
  // the machine can slow a stretch of the run below its set pace, which no
  // estimate foresees: two lines in three must be that close, and every line
  // within twice the time the run then took.
  int judged = 0, close = 0;
  std::string far;
  for (const LineFigures& f : seen) {
    const double actual = end - f.t;
    if (f.bytes_pct < 20 || f.bytes_pct > 60 || f.left < 0) continue;
    ++judged;
    const std::string where = "at " + std::to_string(f.bytes_pct) + "% after " +
                              std::to_string(f.t) + " s: " + std::to_string(f.left) +
                              " s left; the run ended at " + std::to_string(end) + " s\n";
    if (std::abs(f.left - actual) <= 0.3 * actual + 0.5) {
      ++close;
    } else {
      far += where;
    }
    EXPECT_LE(std::abs(f.left - actual), actual + 1.0) << where;
  }
  EXPECT_GE(judged, 5);
  EXPECT_GE(3 * close, 2 * judged) << far;
  // The result document is as any other run's.
  const std::string json = testutil::ReadFile(tmp / "r.json");
  EXPECT_TRUE(Contains(json, "\"outcome\": \"ok\"")) << json;
  EXPECT_TRUE(Contains(json, "\"progress\": true")) << json;
}

}  // namespace

namespace {

// Source files replaced by directories while a (slowed) run reads the tree
// are reported as what they became, counted as errors, and not copied.
TEST(OlxRunTest, SourceFileThatBecameADirectoryIsNamedAsSuch) {
  testutil::TempDir tmp;
  const std::string src = tmp / "src", dst = tmp / "dst";
  constexpr int kFiles = 80;
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    names.push_back("f" + std::to_string(100 + i));
    testutil::WriteFile(src + "/" + names.back(), testutil::PatternData(400000, uint32_t(i)));
  }
  // One file opened at a time, throttled, through a small buffer: the run
  // takes seconds and reads little ahead of what it writes.
  testutil::WriteSettings(tmp, "max_openfiles=1\r\n");
  RunResult r;
  std::thread run([&] { r = Olx({"/speed=1", "/bufsize=17", src + "/", "/to=" + dst}); });
  auto copied = [&] {
    size_t n = 0;
    for (const std::string& f : names) n += testutil::Exists(dst + "/" + f);
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (copied() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::string> replaced;
  for (const std::string& f : names) {
    if (testutil::Exists(dst + "/" + f)) continue;
    // In one step, so that the run never finds the name missing.
    const std::string made = tmp / ("made_" + f);
    ASSERT_EQ(mkdir(made.c_str(), 0755), 0);
    ASSERT_EQ(renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, (src + "/" + f).c_str(), RENAME_EXCHANGE),
              0);
    ASSERT_EQ(unlink(made.c_str()), 0);
    replaced.push_back(f);
  }
  run.join();
  ASSERT_FALSE(replaced.empty());
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  // Files already read when they were replaced still arrive; every other
  // one is named with what it became.
  const size_t named = Count(r.out, "OpenFile(listed as a file, now a directory) : ");
  EXPECT_GT(named, 0u) << r.out;
  EXPECT_FALSE(Contains(r.out, "Invalid argument")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : " + std::to_string(named) + " / ErrDirs : 0)"))
      << r.out;
  size_t missing = 0;
  for (const std::string& f : replaced) {
    if (Contains(r.out, ") : " + src + "/" + f + "\r\n")) {
      EXPECT_FALSE(testutil::Exists(dst + "/" + f)) << f;
      ++missing;
    }
  }
  EXPECT_EQ(missing, named);
}

}  // namespace

namespace {

// A destination that keeps whole seconds up to 2038 (ext4 with 128-byte
// inodes): sources with fractions of a second, and one dated 2100, are
// copied once; every later run of any comparing command has nothing to do.
// The time that cannot be kept is said once, in the run that stores it.
TEST(OlxRunTest, CoarseAndBoundedDestinationTimesConverge) {
  testutil::TempDir tmp;
  testutil::ScratchFs ext4;
  if (!ext4.Mount("ext4", tmp / "ext4", "-I 128")) GTEST_SKIP() << ext4.why();
  const std::string src = tmp / "src", dst = ext4.path() + "/dst";
  for (int i = 0; i < 5; ++i) {
    const std::string f = src + "/f" + std::to_string(i);
    testutil::WriteFile(f, std::string(size_t(i) + 1, 'x'));
    // 2020-01-01 00:00:0i.5, and the last one in 2100.
    const time_t sec = i == 4 ? time_t(4102444800) : time_t(1577836800 + i);
    struct timespec t[2] = {{sec, 500000000}, {sec, 500000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), t, 0), 0);
  }
  RunResult r = Olx({"/cmd=diff", src + "/", "/to=" + dst});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "TotalFiles = 5 (")) << r.out;
  EXPECT_EQ(Count(r.out, "Time out of the destination's range"), 1u) << r.out;
  EXPECT_TRUE(Contains(r.out, "stored as 2038/01/1")) << r.out;  // local time
  EXPECT_TRUE(Contains(r.out, src + "/f4")) << r.out;
  struct stat st {};
  ASSERT_EQ(stat((dst + "/f1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1577836801);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  ASSERT_EQ(stat((dst + "/f4").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, INT32_MAX);
  for (const char* cmd : {"/cmd=diff", "/cmd=update", "/cmd=sync", "/cmd=sync_update"}) {
    SCOPED_TRACE(cmd);
    r = Olx({cmd, src + "/", "/to=" + dst});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "TotalFiles = 0 (0)")) << r.out;
    EXPECT_TRUE(Contains(r.out, "SkipFiles  = 5 (")) << r.out;
    EXPECT_FALSE(Contains(r.out, "DelFiles")) << r.out;
  }
  // A real change is still seen.
  struct timespec later[2] = {{1577836900, 0}, {1577836900, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (src + "/f2").c_str(), later, 0), 0);
  r = Olx({"/cmd=update", src + "/", "/to=" + dst});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "TotalFiles = 1 (")) << r.out;
}

}  // namespace
