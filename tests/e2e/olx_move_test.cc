// Black-box tests of olx moving trees: every source goes once its copy is
// good (written, verified when asked, or equal already), and stays when its
// copy failed, when the filter left it out or when "no overwrite" kept it;
// links go as links; a move into the moved tree itself is refused; a run
// killed halfway never loses a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testutil/faultfs.h"
#include "testutil/testutil.h"

namespace {

using testutil::Contains;
using testutil::Count;
using testutil::Exists;
using testutil::FileLogOf;
using testutil::Olx;
using testutil::ReadFile;
using testutil::RunResult;
using testutil::TempDir;
using testutil::TreeEntries;
using testutil::WriteFile;
using testutil::WriteSettings;

std::string LinkTarget(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
  return n < 0 ? std::string() : std::string(buf, size_t(n));
}

// A source tree with a large file, small ones, an empty directory and links
// that lead outside it.
struct MoveTree {
  explicit MoveTree(const TempDir& t, const std::string& dst_dir)
      : src(t / "src"), dst(dst_dir), outside(t / "outside") {
    WriteFile(outside + "/o.txt", "outside");
    WriteFile(src + "/a.txt", "alpha");
    WriteFile(src + "/sub/big.bin", testutil::PatternData(3 << 20, 7));
    WriteFile(src + "/sub/deep/c.txt", "gamma");
    testutil::MakeDirs(src + "/empty");
    symlink((outside + "/o.txt").c_str(), (src + "/to_file").c_str());
    symlink(outside.c_str(), (src + "/sub/to_dir").c_str());
  }
  void ExpectCopied() const {
    EXPECT_EQ(TreeEntries(dst),
              (std::set<std::string>{"a.txt", "empty/", "sub/", "sub/big.bin", "sub/deep/",
                                     "sub/deep/c.txt", "sub/to_dir", "to_file"}));
    EXPECT_EQ(ReadFile(dst + "/a.txt"), "alpha");
    EXPECT_TRUE(ReadFile(dst + "/sub/big.bin") == testutil::PatternData(3 << 20, 7));
    EXPECT_EQ(LinkTarget(dst + "/to_file"), outside + "/o.txt");
    EXPECT_EQ(LinkTarget(dst + "/sub/to_dir"), outside);
    // What the links lead to is untouched.
    EXPECT_EQ(ReadFile(outside + "/o.txt"), "outside");
  }
  std::string src, dst, outside;
};

TEST(OlxMoveTest, MovesTreeWithLinksOnOneAndTwoDrives) {
  for (const char* disk : {"/disk_mode=same", "/disk_mode=diff"}) {
    for (const char* serial : {"serial_move=1\r\n", "serial_move=0\r\n"}) {
      SCOPED_TRACE(std::string(disk) + " " + serial);
      TempDir t;
      WriteSettings(t, serial);
      MoveTree m(t, t / "dst");
      // The directory itself moves (trailing '/' on the destination).
      RunResult r = Olx({"/cmd=move", disk, "/filelog", m.src, "/to=" + t / "dst/"});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      m.dst = t / "dst/src";
      m.ExpectCopied();
      EXPECT_FALSE(Exists(m.src)) << r.out;
      EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 0 / ErrDirs : 0)")) << r.out;
      // a.txt, big.bin, c.txt and both links; src, sub, deep and empty.
      const std::string fl = FileLogOf(r.out);
      EXPECT_EQ(Count(fl, "\r\n- "), 9u) << fl;
      EXPECT_TRUE(Contains(fl, "- " + m.src + "/sub/deep/c.txt")) << fl;
      EXPECT_TRUE(Contains(r.out, "DelFiles   = 5 (4)")) << r.out;
    }
  }
}

TEST(OlxMoveTest, WhatStaysInTheSourceKeepsItsDirectories) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string settings;
    std::set<std::string> left;  // source entries afterwards
    std::string dst_a;           // content of dst/sub/a.txt afterwards
  } cases[] = {
      // "No overwrite": an existing destination keeps its source, whose
      // directory stays; the rest goes.
      {"move_noexist", {"/cmd=move_noexist"}, "", {"sub/", "sub/a.txt"}, "older copy"},
      // Size/date policy: an equal destination is not copied again, and its
      // source goes all the same.
      {"equal skipped", {"/cmd=move"}, "move_attr=1\r\n", {}, "new a"},
      // Excluded files stay, and so do the directories holding them.
      {"excluded", {"/cmd=move", "/exclude=*.log"}, "", {"keep/", "keep/x.log"}, "new a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir t;
    WriteSettings(t, c.settings);
    const std::string src = t / "src", dst = t / "dst";
    WriteFile(src + "/sub/a.txt", "new a");
    WriteFile(src + "/sub/b.txt", "b");
    WriteFile(src + "/top.txt", "top");
    WriteFile(src + "/keep/x.log", "log");
    WriteFile(src + "/keep/y.txt", "y");
    WriteFile(dst + "/sub/a.txt", c.settings.empty() ? "older copy" : "new a");
    if (!c.settings.empty()) {
      // Same size and time as the source: equal.
      struct stat st;
      ASSERT_EQ(stat((src + "/sub/a.txt").c_str(), &st), 0);
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      ASSERT_EQ(utimensat(AT_FDCWD, (dst + "/sub/a.txt").c_str(), times, 0), 0);
    }
    struct stat before;
    ASSERT_EQ(stat((dst + "/sub/a.txt").c_str(), &before), 0);
    std::vector<std::string> args = c.args;
    args.push_back(src);
    args.push_back("/to=" + dst);
    RunResult r = Olx(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(TreeEntries(src), c.left) << r.out;
    EXPECT_EQ(ReadFile(dst + "/sub/a.txt"), c.dst_a);
    EXPECT_EQ(ReadFile(dst + "/sub/b.txt"), "b");
    EXPECT_EQ(ReadFile(dst + "/top.txt"), "top");
    if (c.dst_a != "new a" || !c.settings.empty()) {
      // Not written again: the same file.
      struct stat after;
      ASSERT_EQ(stat((dst + "/sub/a.txt").c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
  }
}

// An ordinary user moves a tree with directories that are read-only for
// their owner: their entries go all the same, an emptied one goes too, and
// one that keeps an entry (a file the user may not read) gets its mode back.
TEST(OlxMoveTest, ReadOnlyDirectoriesOfTheUserAreEmptied) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run olx as another user";
  TempDir t;
  const uid_t kUser = 65534;
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  const std::string src = t / "src", dst = t / "dst", home = t / "home", run = t / "run";
  WriteFile(src + "/ro_all/a.txt", "a");
  WriteFile(src + "/ro_all/deep/b.txt", "b");
  WriteFile(src + "/ro_keep/x.txt", "x");
  WriteFile(src + "/ro_keep/secret", "root's");
  testutil::MakeDirs(dst);
  testutil::MakeDirs(home);
  testutil::MakeDirs(run);
  for (const char* p :
       {"src", "src/ro_all", "src/ro_all/a.txt", "src/ro_all/deep", "src/ro_all/deep/b.txt",
        "src/ro_keep", "src/ro_keep/x.txt", "dst", "home", "run"})
    ASSERT_EQ(lchown((t / p).c_str(), kUser, kUser), 0) << p;
  ASSERT_EQ(chmod((src + "/ro_keep/secret").c_str(), 0600), 0);  // root's, unreadable
  ASSERT_EQ(chmod(run.c_str(), 0700), 0);
  for (const char* p : {"src/ro_all/deep", "src/ro_all", "src/ro_keep"})
    ASSERT_EQ(chmod((t / p).c_str(), 0555), 0) << p;

  // A copy of the program the user may run wherever the build tree is.
  const std::string olx = t / "olx";
  std::filesystem::copy_file(testutil::BinPath("olx"), olx);
  ASSERT_EQ(chmod(olx.c_str(), 0755), 0);
  const std::string user = std::to_string(kUser);
  RunResult r = testutil::Run({"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user,
                               "--clear-groups", olx, "/cmd=move", src, "/to=" + dst},
                              {"OLX_HOME=" + home, "XDG_RUNTIME_DIR=" + run});
  EXPECT_NE(r.status, 0) << r.out << r.err;  // the unreadable file failed
  EXPECT_TRUE(Contains(r.out + r.err, "secret")) << r.out << r.err;
  EXPECT_EQ(TreeEntries(src), (std::set<std::string>{"ro_keep/", "ro_keep/secret"})) << r.out;
  EXPECT_EQ(ReadFile(dst + "/ro_all/a.txt"), "a");
  EXPECT_EQ(ReadFile(dst + "/ro_all/deep/b.txt"), "b");
  EXPECT_EQ(ReadFile(dst + "/ro_keep/x.txt"), "x");
  struct stat st;
  ASSERT_EQ(stat((src + "/ro_keep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u) << std::oct << st.st_mode;
}

TEST(OlxMoveTest, MoveIntoItselfIsRefused) {
  TempDir t;
  WriteFile(t / "src/a.txt", "a");
  testutil::MakeDirs(t / "src/inner");
  RunResult r = Olx({"/cmd=move", t / "src", "/to=" + t / "src/inner/"});
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out + r.err, "Can not move parent directory to child directory"))
      << r.out << r.err;
  EXPECT_EQ(TreeEntries(t / "src"), (std::set<std::string>{"a.txt", "inner/"}));
}

// More records than the move list holds at its smallest (8 MiB): long paths
// make each record about 3.8 KB.
// "Move (Size/Date)" with /verify deletes a source found equal by size and
// time only once the pair's data is seen to be equal; a pair that differs
// keeps both files as they were and is an error. Without /verify size and
// time are enough.
TEST(OlxMoveTest, VerifiedMoveComparesEqualLookingPairsBeforeDeleting) {
  struct Case {
    const char* settings;
    bool verify;
  } cases[] = {
      {"move_attr=1\r\nverifyMode=0\r\n", true},
      {"move_attr=1\r\nverifyMode=1\r\n", true},
      {"move_attr=1\r\nverifyMode=1\r\nverifyRemove=1\r\n", true},
      {"move_attr=1\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + (c.verify ? " /verify" : ""));
    TempDir t;
    WriteSettings(t, c.settings);
    const std::string src = t / "src", dst = t / "dst";
    const std::string big = testutil::PatternData(2 << 20, 5);
    std::string rotten = big;
    rotten[1 << 20] ^= 1;
    WriteFile(src + "/same.txt", "same-data");
    WriteFile(dst + "/same.txt", "same-data");
    WriteFile(src + "/sub/other.txt", "original-1");
    WriteFile(dst + "/sub/other.txt", "corrupt-XX");
    WriteFile(src + "/big.bin", big);
    WriteFile(dst + "/big.bin", rotten);
    WriteFile(src + "/new.txt", "new");
    for (const char* name : {"/same.txt", "/sub/other.txt", "/big.bin"}) {
      std::filesystem::last_write_time(dst + name, std::filesystem::last_write_time(src + name));
    }
    std::vector<std::string> args = {"/cmd=move", src + "/", "/to=" + dst};
    if (c.verify) args.insert(args.begin() + 1, "/verify");
    RunResult r = Olx(args);
    EXPECT_EQ(ReadFile(dst + "/same.txt"), "same-data");
    EXPECT_EQ(ReadFile(dst + "/new.txt"), "new");
    EXPECT_FALSE(Exists(src + "/same.txt"));
    EXPECT_FALSE(Exists(src + "/new.txt"));
    // The destination's files are never changed: this run did not write them.
    EXPECT_EQ(ReadFile(dst + "/sub/other.txt"), "corrupt-XX");
    EXPECT_TRUE(ReadFile(dst + "/big.bin") == rotten);
    if (c.verify) {
      EXPECT_EQ(r.status, 255) << r.out;
      EXPECT_EQ(Count(r.out, "Verify Error src:"), 2u) << r.out;
      EXPECT_TRUE(Contains(r.out, "ErrFiles : 2 /")) << r.out;
      EXPECT_EQ(TreeEntries(src), (std::set<std::string>{"big.bin", "sub/", "sub/other.txt"}))
          << r.out;
      EXPECT_EQ(ReadFile(src + "/sub/other.txt"), "original-1");
      EXPECT_TRUE(ReadFile(src + "/big.bin") == big);
      EXPECT_EQ(TreeEntries(dst),
                (std::set<std::string>{"big.bin", "new.txt", "same.txt", "sub/", "sub/other.txt"}));
    } else {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(TreeEntries(src), std::set<std::string>{}) << r.out;
    }
  }
}

TEST(OlxMoveTest, SweepsWhileTheListRunsFull) {
  TempDir t;
  WriteSettings(t, "max_movesize=8\r\nserial_move=0\r\n");
  std::string deep = t / "src";
  for (int i = 0; i < 13; i++) deep += "/" + std::string(250, char('a' + i));
  const int kFiles = 2600;
  auto name = [](int i) { return std::string(180, 'f') + std::to_string(i); };
  testutil::MakeDirs(deep);
  for (int i = 0; i < kFiles; i++) WriteFile(deep + "/" + name(i), std::to_string(i));
  RunResult r = Olx({"/cmd=move", t / "src", "/to=" + t / "dst"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 0 / ErrDirs : 0)")) << r.out;
  EXPECT_EQ(TreeEntries(t / "src"), std::set<std::string>{});
  const std::string dst_deep = t / "dst" + deep.substr((t / "src").size());
  for (int i = 0; i < kFiles; i += 97)
    EXPECT_EQ(ReadFile(dst_deep + "/" + name(i)), std::to_string(i));
  EXPECT_EQ(TreeEntries(dst_deep).size(), size_t(kFiles));
}

// A run killed at any moment leaves every file in the source or as a
// complete copy.
TEST(OlxMoveTest, KilledRunLosesNoFile) {
  TempDir t;
  const int kDirs = 40, kPer = 75;
  auto rel = [](int d, int f) { return "d" + std::to_string(d) + "/f" + std::to_string(f); };
  auto data = [](int d, int f) {
    return testutil::PatternData(1000 + 131 * f, uint32_t(d * 1000 + f));
  };
  for (int d = 0; d < kDirs; d++)
    for (int f = 0; f < kPer; f++) WriteFile(t / "src/" + rel(d, f), data(d, f));
  const std::string olx = testutil::BinPath("olx");
  const std::string to = "/to=" + t / "dst";
  const std::string src = t / "src";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(olx.c_str(), olx.c_str(), "/cmd=move", "/speed=7", src.c_str(), to.c_str(),
          (char*)nullptr);
    _exit(127);
  }
  // Kill it once a few sources are gone.
  bool killed = false;
  int status = 0;
  for (int i = 0; i < 60000; i++) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    int gone = 0;
    for (int d = 0; d < kDirs; d++)
      for (int f = 0; f < kPer; f += 5) gone += !Exists(t / "src/" + rel(d, f));
    if (gone >= 3) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(killed) << "the run ended before it could be killed";
  int in_src = 0, moved = 0;
  for (int d = 0; d < kDirs; d++) {
    for (int f = 0; f < kPer; f++) {
      const std::string s = t / "src/" + rel(d, f);
      if (Exists(s)) {
        in_src++;
        continue;
      }
      moved++;
      const std::string c = t / "dst/" + rel(d, f);
      ASSERT_TRUE(Exists(c)) << rel(d, f);
      ASSERT_TRUE(ReadFile(c) == data(d, f)) << rel(d, f);
    }
  }
  EXPECT_GT(moved, 0);
  EXPECT_GT(in_src, 0);
}

// A destination that fails writes or reads back wrongly.
class MoveFaultTest : public testutil::FaultFsFixture {
 protected:
  void SetUp() override {
    FaultFsFixture::SetUp();
    if (IsSkipped()) return;
    WriteFile(src_ + "/good.txt", "good");
    WriteFile(src_ + "/sub/bad.bin", testutil::PatternData(300000, 3));
    WriteFile(src_ + "/sub/ok.txt", "ok");
    WriteFile(src_ + "/other/o.txt", "o");
  }
  // After the run: bad.bin and its directory stay, everything else moved.
  void ExpectOnlyTheFailedStays(const RunResult& r) {
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_EQ(TreeEntries(src_), (std::set<std::string>{"sub/", "sub/bad.bin"})) << r.out;
    EXPECT_TRUE(ReadFile(src_ + "/sub/bad.bin") == testutil::PatternData(300000, 3));
    EXPECT_EQ(ReadFile(mnt_ + "/dst/sub/ok.txt"), "ok");
    EXPECT_EQ(ReadFile(mnt_ + "/dst/other/o.txt"), "o");
    EXPECT_TRUE(Contains(r.out, "RemoveDirectory(move)")) << r.out;
  }

  const std::string src_ = tmp_ / "src";
};

TEST_F(MoveFaultTest, FailedWriteKeepsItsSource) {
  ASSERT_TRUE(fs_.EioOnWrite("bad.bin", 100000));
  RunResult r = Olx({"/cmd=move", src_, "/to=" + mnt_ + "/dst"});
  ExpectOnlyTheFailedStays(r);
  EXPECT_FALSE(Exists(mnt_ + "/dst/sub/bad.bin"));
}

TEST_F(MoveFaultTest, FailedVerifyKeepsItsSource) {
  for (const char* mode : {"verifyMode=0\r\n", "verifyMode=1\r\n"}) {
    SCOPED_TRACE(mode);
    WriteSettings(tmp_, mode);
    testutil::RemoveTree(backing_ + "/dst");
    ASSERT_TRUE(fs_.FlipByteOnRead("dst/sub/bad.bin", 200000));
    RunResult r = Olx({"/cmd=move", "/verify", src_, "/to=" + mnt_ + "/dst"});
    ASSERT_TRUE(fs_.Clear());
    ExpectOnlyTheFailedStays(r);
    // Put the moved sources back for the next round.
    WriteFile(src_ + "/good.txt", "good");
    WriteFile(src_ + "/sub/ok.txt", "ok");
    WriteFile(src_ + "/other/o.txt", "o");
  }
}

TEST(OlxMoveDiskFullTest, FileThatDoesNotFitKeepsItsSource) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "needs root to mount";
  TempDir t;
  const std::string dst = t / "dst";
  testutil::MakeDirs(dst);
  if (mount("tmpfs", dst.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "mounting a tmpfs is not permitted";
  WriteFile(t / "src/small1.txt", "one");
  WriteFile(t / "src/sub/huge.bin", testutil::PatternData(8 << 20, 5));
  WriteFile(t / "src/sub/small2.txt", "two");
  RunResult r = Olx({"/cmd=move", t / "src", "/to=" + dst + "/d"});
  const std::set<std::string> left = TreeEntries(t / "src");
  std::set<std::string> copied_whole;
  for (const auto& [f, data] : {std::pair{"small1.txt", "one"}, {"sub/small2.txt", "two"}}) {
    const std::string c = dst + "/d/" + f;
    if (Exists(c) && ReadFile(c) == data) copied_whole.insert(f);
  }
  umount2(dst.c_str(), MNT_DETACH);
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "No space left on device")) << r.out;
  EXPECT_TRUE(left.count("sub/huge.bin")) << r.out;
  EXPECT_TRUE(left.count("sub/"));
  // A source goes only with its copy.
  for (const char* f : {"small1.txt", "sub/small2.txt"})
    EXPECT_TRUE(left.count(f) || copied_whole.count(f)) << f << "\n" << r.out;
  EXPECT_TRUE(ReadFile(t / "src/sub/huge.bin") == testutil::PatternData(8 << 20, 5));
}

}  // namespace
