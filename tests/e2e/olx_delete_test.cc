// Black-box tests of olx deleting trees: delete mode (with and without
// wiping), the refusal of the system's root, and sync mirroring the source
// onto the destination on one drive and on two, with the filter, links and
// unreadable source directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testutil/scratch_fs.h"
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

std::string SetprivPath() {
  std::string p = testutil::Shell("command -v setpriv").out;
  while (!p.empty() && (p.back() == '\n' || p.back() == ' ')) p.pop_back();
  return p;
}

// Hands the whole temporary tree to an unprivileged user when running as
// root, so that permissions hold for olx; returns the command prefix and the
// environment that run it as that user.
void Unprivileged(const TempDir& tmp, std::vector<std::string>* argv,
                  std::vector<std::string>* env) {
  if (!testutil::IsRoot()) return;
  testutil::MakeDirs(tmp.home());
  testutil::MakeDirs(tmp.runtime());
  chmod(tmp.runtime().c_str(), 0700);
  testutil::Shell("chown -R 65534:65534 '" + tmp.path() + "'");
  chmod(tmp.path().c_str(), 0755);
  *argv = {SetprivPath(), "--reuid=65534", "--regid=65534", "--clear-groups"};
  *env = {"HOME=" + tmp.home()};
}

// A directory outside every tree deleted, reached through links.
struct Outside {
  explicit Outside(const TempDir& t) : dir(t / "outside") {
    WriteFile(dir + "/o1.txt", "one");
    WriteFile(dir + "/sub/o2.txt", "two");
  }
  void ExpectIntact() const {
    EXPECT_EQ(TreeEntries(dir), (std::set<std::string>{"o1.txt", "sub/", "sub/o2.txt"}));
    EXPECT_EQ(ReadFile(dir + "/sub/o2.txt"), "two");
  }
  std::string dir;
};

TEST(OlxDeleteTest, DeletesTreeWithCountersAndListLines) {
  TempDir t;
  Outside outside(t);
  WriteFile(t / "victim/a.txt", std::string(100, 'a'));
  WriteFile(t / "victim/sub/b.bin", testutil::PatternData(200000, 1));
  WriteFile(t / "victim/sub/deep/c.txt", "0123456789");
  testutil::MakeDirs(t / "victim/empty");
  // Links inside the tree go as links; what they lead to stays.
  ASSERT_EQ(symlink(outside.dir.c_str(), (t / "victim/sub/to_dir").c_str()), 0);
  ASSERT_EQ(symlink((outside.dir + "/o1.txt").c_str(), (t / "victim/to_file").c_str()), 0);
  WriteFile(t / "victim_sibling/s.txt", "stays");

  RunResult r = Olx({"/cmd=delete", t / "victim"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(Exists(t / "victim"));
  EXPECT_EQ(ReadFile(t / "victim_sibling/s.txt"), "stays");
  outside.ExpectIntact();
  // Files: a.txt, b.bin, c.txt and both links; directories: victim, sub,
  // deep and empty.
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\r\n No Errors\r\n\r\nTotalDel   = 0\\.2 MiB\r\nDelFiles   = 5 \\(4\\)\r\n"
                        "TotalTime  = [0-9.]+ sec\r\nFileRate   = [0-9.,]+ files/s\r\n")))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 0 / ErrDirs : 0)")) << r.out;
  const std::string fl = FileLogOf(r.out);
  EXPECT_EQ(Count(fl, "\r\n- "), 9u) << fl;
  EXPECT_TRUE(Contains(fl, "- " + t / "victim/sub/deep/c.txt")) << fl;
  EXPECT_TRUE(Contains(fl, "- " + t / "victim/   <")) << fl;
}

TEST(OlxDeleteTest, DeleteOfALinkRemovesOnlyTheLink) {
  TempDir t;
  Outside outside(t);
  ASSERT_EQ(symlink(outside.dir.c_str(), (t / "link").c_str()), 0);
  RunResult r = Olx({"/cmd=delete", t / "link"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  struct stat st;
  EXPECT_NE(lstat((t / "link").c_str(), &st), 0);
  outside.ExpectIntact();
}

TEST(OlxDeleteTest, WipeOverwritesSingleLinkedFilesOnly) {
  struct Case {
    bool wipe;
  } cases[] = {{false}, {true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wipe ? "wipe" : "plain");
    TempDir t;
    const std::string data = testutil::PatternData(300000, 7);
    WriteFile(t / "victim/w.bin", data);
    WriteFile(t / "victim/sub/shared.bin", data);
    WriteFile(t / "victim/zero.txt", "");
    // Another name of shared.bin outside the tree: its data is not wiped.
    ASSERT_EQ(link((t / "victim/sub/shared.bin").c_str(), (t / "other_name").c_str()), 0);
    // A descriptor kept open shows what happened to the data of w.bin.
    int fd = open((t / "victim/w.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);

    std::vector<std::string> args{"/cmd=delete"};
    if (c.wipe) args.push_back("/wipe_del");
    args.push_back(t / "victim");
    RunResult r = Olx(args);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    std::string head(16, '\0');
    ssize_t n = pread(fd, head.data(), head.size(), 0);
    close(fd);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(Exists(t / "victim"));
    EXPECT_EQ(ReadFile(t / "other_name"), data);
    if (c.wipe) {
      EXPECT_EQ(st.st_size, 0);  // overwritten, then cut to nothing
      EXPECT_EQ(n, 0);
      EXPECT_TRUE(std::regex_search(r.out, std::regex("\r\nOverWrite  = [0-9.,]+ Mi?B/s")))
          << r.out;
      // Every name went away under a random name of its own length.
      const std::string fl = FileLogOf(r.out);
      EXPECT_EQ(Count(fl, "\r\n- "), 5u) << fl;
    } else {
      EXPECT_EQ(st.st_size, 300000);
      EXPECT_EQ(head, data.substr(0, 16));
      EXPECT_FALSE(Contains(r.out, "OverWrite"));
    }
  }
}

TEST(OlxDeleteTest, FilterSelectsWhatGoes) {
  struct Case {
    const char* name;
    std::vector<std::string> opts;
    std::set<std::string> remaining;  // below victim
  } cases[] = {
      // Only file names selected: the directories stay.
      {"include", {"/include=*.log"}, {"a.txt", "sub/", "sub/b.txt", "logs/"}},
      {"exclude", {"/exclude=*.txt"}, {"a.txt", "sub/", "sub/b.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    for (const char* f : {"a.log", "a.txt", "sub/b.log", "sub/b.txt", "logs/c.log"})
      WriteFile(t / "victim/" + f, "1234");
    std::vector<std::string> args{"/cmd=delete"};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    args.push_back(t / "victim");
    RunResult r = Olx(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(TreeEntries(t / "victim"), c.remaining);
  }
}

// The files and directories "DelFiles = N (D)" of a result block says were
// deleted (commas dropped); {-1, -1} when there is no such line.
std::pair<long, long> DelCounts(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("DelFiles   = ([0-9,]+) \\(([0-9,]+)\\)")))
    return {-1, -1};
  auto num = [](std::string s) {
    s.erase(std::remove(s.begin(), s.end(), ','), s.end());
    return std::stol(s);
  };
  return {num(m[1]), num(m[2])};
}

// Two deletions of one tree at once: what the other took first is no error
// of either, and each entry is counted by the one run that removed it. A run
// that starts only after the other removed the whole tree finds its target
// missing, which stays an error: such a round is tried again.
TEST(OlxDeleteTest, TwoDeletesOfOneTreeAtOnceBothSucceed) {
  TempDir t;
  constexpr int kDirs = 16, kFiles = 200;
  int overlapped = 0;
  for (int round = 0; round < 8 && overlapped < 3; round++) {
    SCOPED_TRACE(round);
    const std::string tree = t / ("tree" + std::to_string(round));
    for (int d = 0; d < kDirs; d++) {
      const std::string dir = tree + "/d" + std::to_string(d);
      for (int f = 0; f < kFiles; f++) WriteFile(dir + "/f" + std::to_string(f), "x");
      WriteFile(dir + "/sub/g", "y");
      ASSERT_EQ(symlink(dir.c_str(), (dir + "/sub/up").c_str()), 0);
    }
    const std::string o1 = t / "o1", o2 = t / "o2";
    testutil::OlxChild a({"/cmd=delete", tree}, o1, o1 + ".err");
    testutil::OlxChild b({"/cmd=delete", tree}, o2, o2 + ".err");
    ASSERT_TRUE(a.started() && b.started());
    const int sa = a.Wait(120), sb = b.Wait(120);
    const std::string out1 = ReadFile(o1), out2 = ReadFile(o2);
    EXPECT_FALSE(Exists(tree));
    const auto c1 = DelCounts(out1), c2 = DelCounts(out2);
    ASSERT_GE(c1.first, 0) << out1;
    ASSERT_GE(c2.first, 0) << out2;
    EXPECT_EQ(c1.first + c2.first, kDirs * (kFiles + 2));  // files, g and the link
    EXPECT_EQ(c1.second + c2.second, 1 + 2 * kDirs);
    const std::string missing = "FindFirstFileEx(del)(No such file or directory 2) : " + tree;
    if (c1.first == 0 && c1.second == 0 && Contains(out1, missing)) {
      EXPECT_EQ(sb, 0) << out2;
      continue;
    }
    if (c2.first == 0 && c2.second == 0 && Contains(out2, missing)) {
      EXPECT_EQ(sa, 0) << out1;
      continue;
    }
    overlapped++;
    EXPECT_EQ(sa, 0) << out1;
    EXPECT_EQ(sb, 0) << out2;
    EXPECT_FALSE(Contains(out1 + out2, "No such file")) << out1 << out2;
  }
  EXPECT_GT(overlapped, 0) << "the two runs never ran at the same time";
}

// A removal that fails for another reason than the entry being gone is
// still an error: a directory that is a mount point cannot be removed.
TEST(OlxDeleteTest, RemovalOfAMountPointIsAnError) {
  TempDir t;
  WriteFile(t / "tree/a.txt", "a");
  testutil::ScratchFs fs;
  if (!fs.Mount("tmpfs", t / "tree/mnt")) GTEST_SKIP() << fs.why();
  WriteFile(t / "tree/mnt/in.txt", "in");
  RunResult r = Olx({"/cmd=delete", t / "tree"});
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_TRUE(Contains(r.out, "RemoveDirectory(Device or resource busy 16) : " + t / "tree/mnt"))
      << r.out;
  EXPECT_TRUE(Exists(t / "tree/mnt"));
  EXPECT_FALSE(Exists(t / "tree/a.txt"));
}

TEST(OlxDeleteTest, RefusesTheSystemRoot) {
  if (testutil::IsRoot() && SetprivPath().empty()) GTEST_SKIP() << "setpriv is missing";
  for (const char* target : {"/", "//", "/.", "/tmp/.."}) {
    SCOPED_TRACE(target);
    TempDir t;
    // Should the refusal ever fail, nothing could go all the same: every
    // entry is excluded, and the run has no rights over the system's files.
    std::vector<std::string> argv, env;
    Unprivileged(t, &argv, &env);
    argv.push_back(testutil::BinPath("olx"));
    for (const char* a : {"/cmd=delete", "/exclude=*;*/", "--", target}) argv.push_back(a);
    RunResult r = testutil::Run(argv, env, "", 120);
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "\r\nCan not delete the root directory : /\r\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Initialize Error")) << r.out;
    EXPECT_FALSE(Contains(r.out, "TotalDel")) << r.out;
  }
}

TEST(OlxDeleteTest, VolumeRootLosesItsContentsOnly) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "mounting needs root";
  TempDir t;
  testutil::ScratchFs vol;
  if (!vol.Mount("tmpfs", t / "vol")) GTEST_SKIP() << vol.why();
  WriteFile(t / "vol/a.txt", "a");
  WriteFile(t / "vol/d/b.txt", "b");
  RunResult r = Olx({"/cmd=delete", t / "vol"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Exists(t / "vol"));
  EXPECT_EQ(TreeEntries(t / "vol"), std::set<std::string>{});
  EXPECT_TRUE(Contains(r.out, "DelFiles   = 2 (1)\r\n")) << r.out;
}

// Sync: the destination ends up as the source, except for what the filter
// excludes; on one drive the reader deletes, on two the writer does.
struct SyncTree {
  explicit SyncTree(const TempDir& t) : src(t / "src"), dst(t / "dst") {
    WriteFile(src + "/a.txt", "new a");
    WriteFile(src + "/sub/b.txt", "b");
    WriteFile(src + "/skip.log", "not copied");
    WriteFile(dst + "/a.txt", "old");
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, (dst + "/a.txt").c_str(), old, 0);
    WriteFile(dst + "/extra.txt", "x");
    WriteFile(dst + "/extra_dir/x.txt", "x");
    WriteFile(dst + "/extra_dir/deep/y.txt", "y");
    WriteFile(dst + "/sub/b.txt", "b");
    WriteFile(dst + "/sub/extra2.txt", "x");
    WriteFile(dst + "/ex.log", "kept by the filter");
    WriteFile(dst + "/exdir/z.log", "kept by the filter");
    WriteFile(dst + "/exdir/z.txt", "x");
  }
  std::string src, dst;
};

TEST(OlxSyncTest, MirrorsAndKeepsExcludedOnOneAndTwoDrives) {
  for (const char* disk : {"/disk_mode=same", "/disk_mode=diff"}) {
    for (const char* cmd : {"/cmd=sync", "/cmd=sync_update"}) {
      SCOPED_TRACE(std::string(disk) + " " + cmd);
      TempDir t;
      SyncTree s(t);
      RunResult r = Olx({cmd, disk, "/exclude=*.log", s.src, "/to=" + s.dst});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(TreeEntries(s.dst), (std::set<std::string>{"a.txt", "sub/", "sub/b.txt", "ex.log",
                                                           "exdir/", "exdir/z.log"}));
      EXPECT_EQ(ReadFile(s.dst + "/a.txt"), "new a");
      // extra.txt, x.txt, y.txt, extra2.txt, z.txt; extra_dir and deep.
      EXPECT_TRUE(Contains(r.out, "TotalDel   = 0.0 MiB\r\nDelFiles   = 5 (2)\r\n")) << r.out;
      const std::string fl = FileLogOf(r.out);
      EXPECT_EQ(Count(fl, "\r\n- "), 7u) << fl;
      EXPECT_TRUE(Contains(fl, "- " + s.dst + "/extra_dir/deep/y.txt")) << fl;
      EXPECT_TRUE(Contains(fl, "- " + s.dst + "/exdir/z.txt")) << fl;
      EXPECT_FALSE(Contains(fl, "- " + s.dst + "/exdir/\r\n")) << fl;
    }
  }
}

TEST(OlxSyncTest, DeleteFirstPassRemovesOverwrittenCopiesBeforeCopying) {
  for (const char* disk : {"/disk_mode=same", "/disk_mode=diff"}) {
    for (bool del_first : {false, true}) {
      SCOPED_TRACE(std::string(disk) + (del_first ? " del_sync=1" : " del_sync=0"));
      TempDir t;
      SyncTree s(t);
      WriteFile(t.home() + "/Ollivex2.ini", std::string("[main]\r\nini_version=2\r\ndel_sync=") +
                                                (del_first ? "1" : "0") + "\r\n");
      // The old a.txt is a second name of a file outside, which keeps its
      // data either way: a file with further names is never written
      // through, and deleted first, it is not written at all.
      const std::string other = t / "other_name.txt";
      ASSERT_EQ(link((s.dst + "/a.txt").c_str(), other.c_str()), 0);
      RunResult r = Olx({"/cmd=sync", disk, "/filelog", "/exclude=*.log", s.src, "/to=" + s.dst});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(TreeEntries(s.dst), (std::set<std::string>{"a.txt", "sub/", "sub/b.txt", "ex.log",
                                                           "exdir/", "exdir/z.log"}));
      EXPECT_EQ(ReadFile(s.dst + "/a.txt"), "new a");
      EXPECT_EQ(ReadFile(other), "old");
      const std::string fl = FileLogOf(r.out);
      EXPECT_EQ(Contains(fl, "- " + s.dst + "/a.txt"), del_first) << fl;
      EXPECT_TRUE(Contains(fl, "- " + s.dst + "/extra_dir/deep/y.txt")) << fl;
      EXPECT_FALSE(Contains(fl, "- " + s.dst + "/exdir/\r\n")) << fl;
      // The delete pass skips nothing that the copy pass counts again.
      EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 0 / ErrDirs : 0)")) << r.out;
    }
  }
}

TEST(OlxSyncTest, ExtraLinksGoAsLinksEvenWhenCopyFollowsLinks) {
  for (const char* disk : {"/disk_mode=same", "/disk_mode=diff"}) {
    for (const char* reparse : {"/reparse=TRUE", "/reparse=FALSE"}) {
      SCOPED_TRACE(std::string(disk) + " " + reparse);
      TempDir t;
      Outside outside(t);
      WriteFile(t / "src/a.txt", "a");
      WriteFile(t / "dst/a.txt", "a");
      ASSERT_EQ(symlink(outside.dir.c_str(), (t / "dst/to_dir").c_str()), 0);
      ASSERT_EQ(symlink((outside.dir + "/o1.txt").c_str(), (t / "dst/to_file").c_str()), 0);
      testutil::MakeDirs(t / "dst/extra");
      ASSERT_EQ(symlink(outside.dir.c_str(), (t / "dst/extra/inner").c_str()), 0);
      RunResult r = Olx({"/cmd=sync", disk, reparse, t / "src", "/to=" + t / "dst"});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(TreeEntries(t / "dst"), std::set<std::string>{"a.txt"});
      outside.ExpectIntact();
    }
  }
}

TEST(OlxSyncTest, UnreadableSourceDirectoryDeletesNothingThere) {
  if (testutil::IsRoot() && SetprivPath().empty()) GTEST_SKIP() << "setpriv is missing";
  struct Case {
    const char* name;
    mode_t mode;  // of src/sub
  } cases[] = {
      {"not readable", 0},       // the directory cannot be listed
      {"not searchable", 0444},  // listed, but none of its entries can be looked at
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    WriteFile(t / "src/a.txt", "a");
    WriteFile(t / "src/sub/same.txt", "s");
    WriteFile(t / "dst/a.txt", "a");
    WriteFile(t / "dst/extra.txt", "x");
    WriteFile(t / "dst/sub/same.txt", "s");
    WriteFile(t / "dst/sub/extra2.txt", "x");
    testutil::MakeDirs(t / "dst/sub/extra_dir");
    std::vector<std::string> argv, env;
    Unprivileged(t, &argv, &env);
    const std::string sub = t / "src/sub";
    ASSERT_EQ(chmod(sub.c_str(), c.mode), 0);
    argv.push_back(testutil::BinPath("olx"));
    for (const std::string& a : {std::string("/cmd=sync"), t / "src", "/to=" + t / "dst"})
      argv.push_back(a);
    RunResult r = testutil::Run(argv, env, "", 120);
    chmod(sub.c_str(), 0755);
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    // The readable level is mirrored; nothing goes below the unreadable one.
    EXPECT_EQ(TreeEntries(t / "dst"), (std::set<std::string>{"a.txt", "sub/", "sub/same.txt",
                                                             "sub/extra2.txt", "sub/extra_dir/"}))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "DelFiles   = 1 (0)\r\n")) << r.out;
  }
}

}  // namespace

namespace {

// What a link points at, or "" when `path` is no link.
std::string LinkTarget(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, size_t(n));
}

// Entries that are a file on one side and a directory on the other, or a
// link where the other side has a directory, in either direction: one
// mirror run replaces them (a directory with its tree, a link as a link, what
// the filter keeps staying), and a second run has nothing to do. A copy that
// does not delete keeps reporting them.
TEST(OlxSyncTest, EntriesThatChangedKindAreReplacedInOneRun) {
  for (const char* disk : {"/disk_mode=same", "/disk_mode=diff"}) {
    for (bool del_first : {false, true}) {
      SCOPED_TRACE(std::string(disk) + (del_first ? " del_sync=1" : ""));
      TempDir t;
      Outside outside(t);
      const std::string src = t / "src", dst = t / "dst";
      WriteFile(src + "/was_dir", "now a file");
      WriteFile(dst + "/was_dir/inner/deep.txt", "old tree");
      WriteFile(src + "/was_file/a.txt", "now a directory");
      WriteFile(dst + "/was_file", "old file");
      ASSERT_EQ(symlink(outside.dir.c_str(), (src + "/was_dir2").c_str()), 0);
      WriteFile(dst + "/was_dir2/b.txt", "old");
      WriteFile(src + "/was_link/c.txt", "now a directory");
      testutil::MakeDirs(dst);
      ASSERT_EQ(symlink(outside.dir.c_str(), (dst + "/was_link").c_str()), 0);
      // A directory the filter keeps keeps its place; the file cannot take it.
      WriteFile(src + "/kept", "file");
      WriteFile(dst + "/kept/x.txt", "kept");
      // Extra trees of the level go at the same time as the entries of
      // another kind (on one drive the reader deletes those, the writer
      // these), some kept in part by the filter.
      for (int i = 0; i < 12; ++i) {
        const std::string gone = dst + "/gone" + std::to_string(i);
        WriteFile(gone + "/sub/deeper/f.txt", "extra");
        WriteFile(gone + "/sub/g.txt", "extra");
        if (i % 3 == 0) WriteFile(gone + "/k.tmp", "kept by the filter");
      }
      WriteFile(t.home() + "/Ollivex2.ini", std::string("[main]\r\nini_version=2\r\ndel_sync=") +
                                                (del_first ? "1" : "0") + "\r\n");
      RunResult r = Olx({"/cmd=sync", disk, "/exclude=kept/;*.tmp", src, "/to=" + dst});
      EXPECT_EQ(r.status, 255) << r.out << r.err;
      EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 1 / ErrDirs : 0)")) << r.out;
      EXPECT_TRUE(Contains(r.out, "(Is a directory 21) : " + dst + "/kept")) << r.out;
      std::set<std::string> want{"was_dir",   "was_file/",      "was_file/a.txt", "was_dir2",
                                 "was_link/", "was_link/c.txt", "kept/",          "kept/x.txt"};
      for (int i = 0; i < 12; i += 3) {
        want.insert("gone" + std::to_string(i) + "/");
        want.insert("gone" + std::to_string(i) + "/k.tmp");
      }
      EXPECT_EQ(TreeEntries(dst), want);
      EXPECT_EQ(ReadFile(dst + "/was_dir"), "now a file");
      EXPECT_EQ(ReadFile(dst + "/was_file/a.txt"), "now a directory");
      EXPECT_EQ(LinkTarget(dst + "/was_dir2"), outside.dir);
      EXPECT_EQ(LinkTarget(dst + "/was_link"), "");
      outside.ExpectIntact();

      // Converged: nothing written, nothing deleted, the kept one reported.
      testutil::RemoveTree(dst + "/kept");
      for (int i = 0; i < 12; i += 3) testutil::RemoveTree(dst + "/gone" + std::to_string(i));
      r = Olx({"/cmd=sync", disk, src, "/to=" + dst});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(Contains(r.out, "TotalFiles = 1 (0)")) << r.out;
      r = Olx({"/cmd=sync", disk, src, "/to=" + dst});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(Contains(r.out, "TotalFiles = 0 (0)")) << r.out;
      EXPECT_FALSE(Contains(r.out, "DelFiles")) << r.out;
    }
  }
  // A copy that does not delete leaves the directory and says why.
  TempDir t;
  WriteFile(t / "src/was_dir", "now a file");
  WriteFile(t / "dst/was_dir/inner.txt", "old");
  RunResult r = Olx({"/cmd=diff", t / "src", "/to=" + t / "dst"});
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "CreateFile(Is a directory 21) : " + t / "dst/was_dir")) << r.out;
  EXPECT_EQ(ReadFile(t / "dst/was_dir/inner.txt"), "old");
}

}  // namespace
