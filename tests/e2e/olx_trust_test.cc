// Black-box tests of what olx must never do whatever the command line, the
// layout or a race: lose or tear data, delete its own source, hang, or leave
// a copy that looks complete or verified when it is not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testutil/faultfs.h"
#include "testutil/testutil.h"

namespace {

using testutil::Contains;
using testutil::Exists;
using testutil::FileLogOf;
using testutil::Olx;
using testutil::PatternData;
using testutil::ReadFile;
using testutil::RunResult;
using testutil::TempDir;
using testutil::TreeEntries;
using testutil::WriteFile;

struct stat StatOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A destination made as `cp -al src dst` makes it: every destination file is
// the source file under a second name. No command may write through it; the
// pairs count as copied, and a move removes only the source's names.
TEST(OlxTrustTest, HardLinkedDestinationIsNeverWrittenThrough) {
  const std::string big = PatternData(30 << 20, 3);
  struct Case {
    std::vector<std::string> args;
    bool moves;
  } cases[] = {
      {{"/cmd=force_copy"}, false},
      {{"/cmd=force_copy", "/verify"}, false},
      {{"/cmd=diff"}, false},
      {{"/cmd=sync", "/acl", "/stream", "/linkdest"}, false},
      {{"/cmd=move"}, true},
      {{"/cmd=move", "/verify"}, true},
      {{"/cmd=move", "/linkdest"}, true},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    TempDir t;
    const std::string src = t / "src", dst = t / "dst";
    WriteFile(src + "/big", big);
    WriteFile(src + "/sub/small", "small");
    ASSERT_EQ(symlink("big", (src + "/link").c_str()), 0);
    testutil::MakeDirs(dst + "/sub");
    for (const char* n : {"big", "sub/small", "link"})
      ASSERT_EQ(link((src + "/" + n).c_str(), (dst + "/" + n).c_str()), 0) << n;
    std::vector<std::string> args = c.args;
    args.push_back("/filelog");
    args.push_back(src + "/");
    args.push_back("/to=" + dst);
    RunResult r = Olx(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "ErrFiles : 0 / ErrDirs : 0")) << r.out;
    EXPECT_TRUE(ReadFile(dst + "/big") == big);
    EXPECT_EQ(ReadFile(dst + "/sub/small"), "small");
    EXPECT_EQ(StatOf(dst + "/big").st_size, off_t(big.size()));
    if (c.moves) {
      EXPECT_FALSE(Exists(src + "/big"));
      EXPECT_FALSE(Exists(src + "/sub"));
      EXPECT_EQ(StatOf(dst + "/big").st_nlink, 1u);
    } else {
      EXPECT_TRUE(ReadFile(src + "/big") == big);
      EXPECT_EQ(ReadFile(src + "/sub/small"), "small");
      EXPECT_EQ(StatOf(src + "/big").st_ino, StatOf(dst + "/big").st_ino);
    }
    // The file log says why nothing was written.
    const std::string log = FileLogOf(r.out);
    EXPECT_TRUE(Contains(log, " Skip " + dst + "/big =>")) << log;
  }
}

// A destination file with further names is never written through: here the
// destination's "a" is another name of the source's "b", and "c" shares its
// data with a file outside. The copies get files of their own.
TEST(OlxTrustTest, DestinationLinkedToOtherDataIsNotWrittenThrough) {
  for (const char* cmd : {"/cmd=diff", "/cmd=force_copy", "/cmd=sync", "/cmd=move"}) {
    SCOPED_TRACE(cmd);
    TempDir t;
    const std::string src = t / "src", dst = t / "dst";
    WriteFile(src + "/a", "new a");
    WriteFile(src + "/b", "bee");
    WriteFile(src + "/c", "new c");
    WriteFile(t / "outside", "outside data");
    testutil::MakeDirs(dst);
    ASSERT_EQ(link((src + "/b").c_str(), (dst + "/a").c_str()), 0);
    ASSERT_EQ(link((t / "outside").c_str(), (dst + "/c").c_str()), 0);
    RunResult r = Olx({cmd, src + "/", "/to=" + dst});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(dst + "/a"), "new a");
    EXPECT_EQ(ReadFile(dst + "/b"), "bee");
    EXPECT_EQ(ReadFile(dst + "/c"), "new c");
    EXPECT_EQ(ReadFile(t / "outside"), "outside data");
    if (std::string(cmd) != "/cmd=move") EXPECT_EQ(ReadFile(src + "/b"), "bee");
  }
}

// Moves finish and leave the source empty whatever the tree holds and
// whatever extended data travels.
TEST(OlxTrustTest, MoveEmptiesSourceOfLinksSpecialFilesAndLinkGroups) {
  for (const char* opts : {"", "/stream", "/acl", "/linkdest", "/acl /stream /linkdest"}) {
    SCOPED_TRACE(opts);
    TempDir t;
    const std::string src = t / "src", dst = t / "dst";
    WriteFile(src + "/f", "file");
    WriteFile(src + "/sub/g", "in sub");
    ASSERT_EQ(symlink("f", (src + "/to_file").c_str()), 0);
    ASSERT_EQ(symlink("sub", (src + "/to_dir").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (src + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink("../f", (src + "/sub/up").c_str()), 0);
    ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0644), 0);
    const bool devices = testutil::IsRoot();
    if (devices) ASSERT_EQ(mknod((src + "/null").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
    WriteFile(src + "/group", "shared");
    for (int i = 0; i < 30; i++)
      ASSERT_EQ(link((src + "/group").c_str(), (src + "/g" + std::to_string(i)).c_str()), 0);
    std::vector<std::string> args = {"/cmd=move"};
    for (std::string o = opts; !o.empty();) {
      const size_t sp = o.find(' ');
      args.push_back(o.substr(0, sp));
      o = sp == std::string::npos ? "" : o.substr(sp + 1);
    }
    args.push_back(src + "/");
    args.push_back("/to=" + dst);
    RunResult r = Olx(args, {}, 60);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(TreeEntries(src).empty());
    EXPECT_EQ(ReadFile(dst + "/g29"), "shared");
    EXPECT_EQ(ReadFile(dst + "/to_file"), "file");
    EXPECT_TRUE(S_ISFIFO(StatOf(dst + "/fifo").st_mode));
    if (devices) EXPECT_EQ(StatOf(dst + "/null").st_rdev, makedev(1, 3));
    EXPECT_TRUE(S_ISLNK(StatOf(dst + "/dangling").st_mode));
    EXPECT_TRUE(S_ISLNK(StatOf(dst + "/to_dir").st_mode));
    EXPECT_EQ(ReadFile(dst + "/sub/up"), "file");
    if (Contains(opts, "/linkdest")) {
      EXPECT_EQ(StatOf(dst + "/group").st_nlink, 31u);
    }
  }
}

// A mirror whose source lies inside its destination would delete the source
// as an extra entry: it is refused before anything is touched, however the
// source is spelled or listed.
TEST(OlxTrustTest, MirrorRefusesSourceInsideDestination) {
  TempDir t;
  const std::string top = t / "top";
  WriteFile(top + "/a/f", "source");
  WriteFile(top + "/a/sub/g", "deep");
  WriteFile(top + "/other", "other");
  ASSERT_EQ(symlink(top.c_str(), (t / "spelled").c_str()), 0);
  WriteFile(t / "list", t / "elsewhere/\n" + top + "/a/\n");
  WriteFile(t / "elsewhere/e", "e");
  const std::set<std::string> before = TreeEntries(top);
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"/cmd=sync", top + "/a/", "/to=" + top}},
      {{"/cmd=sync_update", top + "/a/", "/to=" + top}},
      {{"/cmd=sync", t / "spelled/a/", "/to=" + top}},
      {{"/cmd=sync", top + "/a/sub/", "/to=" + top + "/a"}},
      {{"/cmd=sync", "/srcfile=" + t / "list", "/to=" + top}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    for (const char* del_sync : {"0", "1"}) {
      testutil::WriteSettings(t, std::string("del_sync=") + del_sync + "\r\n");
      RunResult r = Olx(c.args);
      EXPECT_EQ(r.status, 255) << r.out << r.err;
      EXPECT_TRUE(Contains(r.out + r.err, "Source lies inside DestDir")) << r.out << r.err;
      EXPECT_EQ(TreeEntries(top), before);
      EXPECT_EQ(ReadFile(top + "/a/f"), "source");
    }
  }
}

// A copy or mirror into a directory inside its own source leaves that
// directory out of what it copies, so that a second run has nothing to do.
TEST(OlxTrustTest, DestinationInsideSourceIsNotCopiedIntoItself) {
  for (const char* cmd : {"/cmd=diff", "/cmd=sync", "/cmd=force_copy"}) {
    SCOPED_TRACE(cmd);
    TempDir t;
    const std::string src = t / "src";
    WriteFile(src + "/f", "file");
    WriteFile(src + "/sub/g", "deep");
    for (int run = 0; run < 2; run++) {
      RunResult r = Olx({cmd, src + "/", "/to=" + src + "/backup"});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    EXPECT_EQ(TreeEntries(src), (std::set<std::string>{"f", "sub/", "sub/g", "backup/", "backup/f",
                                                       "backup/sub/", "backup/sub/g"}));
  }
}

// A mount inside the destination may lead back to a source or to the
// destination itself: the mirror's deletion never enters either.
TEST(OlxTrustTest, MirrorDeletionNeverReachesSourceThroughMount) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "bind mounts need root";
  TempDir t;
  const std::string par = t / "par";
  WriteFile(par + "/src/f", "source");
  WriteFile(par + "/src/sub/g", "deep");
  testutil::MakeDirs(par + "/dst/to_parent");
  testutil::MakeDirs(par + "/dst/to_src");
  ASSERT_EQ(mount(par.c_str(), (par + "/dst/to_parent").c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(mount((par + "/src").c_str(), (par + "/dst/to_src").c_str(), nullptr, MS_BIND, nullptr),
            0);
  RunResult r = Olx({"/cmd=sync", par + "/src/", "/to=" + par + "/dst"});
  umount2((par + "/dst/to_src").c_str(), MNT_DETACH);
  umount2((par + "/dst/to_parent").c_str(), MNT_DETACH);
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  EXPECT_TRUE(
      Contains(r.out, "A source of this run lies here (not deleted) : " + par + "/dst/to_src"))
      << r.out;
  EXPECT_EQ(TreeEntries(par + "/src"), (std::set<std::string>{"f", "sub/", "sub/g"}));
  EXPECT_EQ(ReadFile(par + "/src/f"), "source");
  EXPECT_EQ(ReadFile(par + "/dst/f"), "source");
  EXPECT_EQ(ReadFile(par + "/dst/sub/g"), "deep");
}

// A destination directory that is a mount showing a source directory (the
// one the run copies there, another one, or one holding the source) is
// never written into or deleted from, in every command that writes: the
// source keeps every byte, and the run says why and fails.
TEST(OlxTrustTest, DestinationMountShowingASourceIsNeverWrittenOrDeleted) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "bind mounts need root";
  struct Case {
    const char* cmd;
    const char* at;       // the mount point below the destination ("" for the destination)
    const char* shows;    // the source directory it shows
    const char* message;  // what the run says
  } cases[] = {
      {"move", "sub", "sub", "A source directory of this run is mounted here (not entered) : "},
      {"force_copy", "sub", "sub",
       "A source directory of this run is mounted here (not entered) : "},
      {"sync", "sub", "other", "A source directory of this run is mounted here (not entered) : "},
      {"move", "sub", "other", "A source directory of this run is mounted here (not entered) : "},
      {"sync", "extra", "other", "A source of this run lies here (not deleted) : "},
      {"sync", "", "other", "DestDir is a mount that shows a source of this run. : "},
      {"diff", "", "sub", "DestDir is a mount that shows a source of this run. : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " with " + c.shows + " at dst/" + c.at);
    TempDir t;
    const std::string src = t / "src", dst = t / "dst";
    WriteFile(src + "/top", "top");
    WriteFile(src + "/sub/f", "only copy of f");
    WriteFile(src + "/other/o", "only copy of o");
    WriteFile(src + "/other/deeper/p", "only copy of p");
    const std::set<std::string> before = TreeEntries(src);
    const std::string point = std::string(c.at).empty() ? dst : dst + "/" + c.at;
    testutil::MakeDirs(point);
    ASSERT_EQ(mount((src + "/" + c.shows).c_str(), point.c_str(), nullptr, MS_BIND, nullptr), 0);
    RunResult r = Olx({"/cmd=" + std::string(c.cmd), src + "/", "/to=" + dst});
    umount2(point.c_str(), MNT_DETACH);
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, c.message + point)) << r.out;
    // Every byte is still there: in the source, or (what a move took from
    // outside the mount) at the destination; a copy leaves the source as
    // it was.
    for (const char* f : {"sub/f", "other/o", "other/deeper/p"}) {
      const std::string want = std::string("only copy of ") + (std::strrchr(f, '/') + 1);
      EXPECT_TRUE(ReadFile(src + "/" + f) == want || ReadFile(dst + "/" + f) == want) << f;
    }
    if (std::string(c.cmd) != "move") EXPECT_EQ(TreeEntries(src), before);
  }
}

// A mirror that follows links keeps what the destination has of a link it
// cannot follow now (its target gone or unreachable, or a loop): the link is
// reported, and neither the directory nor the file copied from it before is
// deleted or replaced, in the delete-first pass either.
TEST(OlxTrustTest, MirrorKeepsTheCopyOfALinkItCannotFollow) {
  for (const char* del_sync : {"0", "1"}) {
    SCOPED_TRACE(std::string("del_sync=") + del_sync);
    TempDir t;
    const std::string src = t / "src", dst = t / "dst", nas = t / "nas";
    WriteFile(nas + "/photos/p1.jpg", "photo");
    WriteFile(nas + "/notes.txt", "notes");
    WriteFile(src + "/doc.txt", "doc");
    ASSERT_EQ(symlink((nas + "/photos").c_str(), (src + "/photos").c_str()), 0);
    ASSERT_EQ(symlink((nas + "/notes.txt").c_str(), (src + "/notes.txt").c_str()), 0);
    ASSERT_EQ(symlink("loop", (src + "/loop").c_str()), 0);
    WriteFile(t.home() + "/Ollivex2.ini",
              std::string("[main]\r\nini_version=2\r\ndel_sync=") + del_sync + "\r\n");
    RunResult r = Olx({"/cmd=sync", "/reparse=FALSE", src + "/", "/to=" + dst});
    ASSERT_EQ(ReadFile(dst + "/photos/p1.jpg"), "photo") << r.out;
    // The loop's name gets a directory at the destination by hand.
    WriteFile(dst + "/loop/kept.txt", "kept");
    ASSERT_EQ(rename(nas.c_str(), (t / "nas.offline").c_str()), 0);
    r = Olx({"/cmd=sync", "/reparse=FALSE", src + "/", "/to=" + dst});
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 3 / ErrDirs : 0)")) << r.out;
    for (const char* name : {"photos", "notes.txt", "loop"})
      EXPECT_TRUE(Contains(r.out, ") : " + src + "/" + name + "\r\n")) << name << r.out;
    EXPECT_EQ(ReadFile(dst + "/photos/p1.jpg"), "photo");
    EXPECT_EQ(ReadFile(dst + "/notes.txt"), "notes");
    EXPECT_EQ(ReadFile(dst + "/loop/kept.txt"), "kept");
    EXPECT_EQ(ReadFile(dst + "/doc.txt"), "doc");
  }
}

// A mirror deletes only what the source does not have: a destination entry
// whose source the filter left out stays, whatever the entry itself is like.
TEST(OlxTrustTest, MirrorKeepsDestinationEntriesWhoseSourceTheFilterLeftOut) {
  struct Case {
    const char* filter;
    const char* kept;    // the source entry the filter leaves out
    bool extra_deleted;  // the filter lets the entry without a source through
  } cases[] = {
      {"/from_date=20230101", "old.txt", true}, {"/to_date=20230101", "new.txt", false},
      {"/max_size=1K", "big.bin", true},        {"/min_size=1K", "new.txt", false},
      {"/exclude=new.txt", "new.txt", true},    {"/exclude=cache/", "cache", true},
      {"/include=*.bin", "old.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    TempDir t;
    const std::string src = t / "src", dst = t / "dst";
    WriteFile(src + "/old.txt", "old");
    WriteFile(src + "/new.txt", "new");
    WriteFile(src + "/big.bin", PatternData(5000, 1));
    WriteFile(src + "/cache/c", "c");
    const struct timespec old_times[2] = {{1577836800, 0}, {1577836800, 0}};  // 2020-01-01
    ASSERT_EQ(utimensat(AT_FDCWD, (src + "/old.txt").c_str(), old_times, 0), 0);
    // Destination copies that differ from their sources in every way the
    // filter could look at (new, small), and one entry with no source.
    for (const char* n : {"old.txt", "new.txt", "big.bin", "cache/c"})
      WriteFile(dst + "/" + n, "edited copy");
    WriteFile(dst + "/extra", "no source");
    RunResult r = Olx({"/cmd=sync", c.filter, "/filelog", src + "/", "/to=" + dst});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Exists(dst + "/" + c.kept)) << FileLogOf(r.out);
    EXPECT_EQ(Exists(dst + "/extra"), !c.extra_deleted);
    // The entry stays as it was: the filter kept its source out of the copy.
    const std::string kept =
        std::string(c.kept) == "cache" ? "/cache/c" : std::string("/") + c.kept;
    EXPECT_EQ(ReadFile(dst + kept), "edited copy");
  }
}

// The sticky bit travels with the permission bits: a world-writable
// directory never loses it, also where the owner cannot be copied. The
// set-id bits still come only with the owner.
TEST(OlxTrustTest, StickyBitIsCopiedWithThePermissions) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run olx as another user";
  TempDir t;
  const uid_t kUser = 65534;
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  const std::string src = t / "src", home = t / "home", run = t / "run";
  WriteFile(src + "/shared/f", "f");
  WriteFile(src + "/setid", "s");
  ASSERT_EQ(chmod((src + "/shared").c_str(), 01777), 0);
  ASSERT_EQ(chmod((src + "/setid").c_str(), 06755), 0);
  testutil::MakeDirs(home);
  testutil::MakeDirs(run);
  for (const char* p : {"home", "run"}) ASSERT_EQ(lchown((t / p).c_str(), kUser, kUser), 0);
  ASSERT_EQ(chmod(run.c_str(), 0700), 0);
  testutil::MakeDirs(t / "out");
  ASSERT_EQ(lchown((t / "out").c_str(), kUser, kUser), 0);
  const std::string olx = t / "olx";
  std::filesystem::copy_file(testutil::BinPath("olx"), olx);
  ASSERT_EQ(chmod(olx.c_str(), 0755), 0);
  const std::string user = std::to_string(kUser);
  for (const char* opt : {"/acl", "/stream"}) {
    SCOPED_TRACE(opt);
    const std::string dst = t / ("out/" + std::string(opt + 1));
    RunResult r = testutil::Run({"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user,
                                 "--clear-groups", olx, opt, src + "/", "/to=" + dst},
                                {"OLX_HOME=" + home, "XDG_RUNTIME_DIR=" + run});
    EXPECT_EQ(ReadFile(dst + "/shared/f"), "f") << r.out << r.err;
    EXPECT_EQ(StatOf(dst + "/shared").st_mode & 07777, 01777u);
    EXPECT_EQ(StatOf(dst + "/shared").st_uid, kUser);
    EXPECT_EQ(StatOf(dst + "/setid").st_mode & 07777, 0755u);
  }
  // Root copies owners with /acl, and the set-id bits with them.
  RunResult r = Olx({"/acl", src + "/", "/to=" + t / "root_acl"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(StatOf(t / "root_acl/shared").st_mode & 07777, 01777u);
  EXPECT_EQ(StatOf(t / "root_acl/setid").st_mode & 07777, 06755u);
  r = Olx({src + "/", "/to=" + t / "root_plain"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(StatOf(t / "root_plain/shared").st_mode & 07777, 01777u);
  EXPECT_EQ(StatOf(t / "root_plain/setid").st_mode & 07777, 0755u);
}

// A /verify run that stops (here: the destination fills up) leaves no copy
// that was never read back looking verified: a destination file with its
// source's size and time was verified, and its source goes only then.
TEST(OlxTrustTest, StoppedVerifyRunLeavesNoUnverifiedCopyLookingComplete) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "needs root to mount";
  for (const char* cmd : {"/cmd=move", "/cmd=force_copy"}) {
    SCOPED_TRACE(cmd);
    TempDir t;
    const std::string src = t / "src", dst = t / "small";
    testutil::MakeDirs(dst);
    if (mount("tmpfs", dst.c_str(), "tmpfs", 0, "size=20m") != 0)
      GTEST_SKIP() << "mounting a tmpfs is not permitted";
    std::vector<std::string> data;
    for (int i = 0; i < 12; i++) {
      data.push_back(PatternData(3000000, uint32_t(i)));
      WriteFile(src + "/f" + std::to_string(i), data.back());
    }
    RunResult r = Olx({cmd, "/verify", "/filelog", src + "/", "/to=" + dst + "/d"});
    const std::string log = FileLogOf(r.out);
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    // Nothing failed a verification: no copy was set aside as if it had.
    for (const std::string& e : TreeEntries(dst + "/d"))
      EXPECT_FALSE(Contains(e, ".ox_verify_err")) << e;
    for (int i = 0; i < 12; i++) {
      const std::string n = "f" + std::to_string(i);
      const std::string s = src + "/" + n, d = dst + "/d/" + n;
      if (!Exists(s)) {
        // Moved: the copy holds its bytes and was verified.
        EXPECT_TRUE(ReadFile(d) == data[size_t(i)]) << n;
        EXPECT_TRUE(Contains(log, "+ " + d + "   <")) << n << log;
        continue;
      }
      if (!Exists(d)) continue;
      struct stat ss = StatOf(s), ds = StatOf(d);
      if (ss.st_size != ds.st_size || ss.st_mtim.tv_sec != ds.st_mtim.tv_sec ||
          ss.st_mtim.tv_nsec != ds.st_mtim.tv_nsec)
        continue;
      // Looks complete: then it was read back and found good.
      EXPECT_TRUE(ReadFile(d) == data[size_t(i)]) << n;
      EXPECT_TRUE(Contains(log, "+ " + d + "   <")) << n << log;
      EXPECT_FALSE(Contains(log, "+ " + d + " !!")) << n << log;
    }
    umount2(dst.c_str(), MNT_DETACH);
  }
}

// A move deletes only what it copied: a source saved anew (a new file renamed
// over it, as editors do) or appended to after it was read stays, and the run
// says so. The copy's write (or, with /verify, its read-back) is held while
// the source changes.
class MoveRaceTest : public testutil::FaultFsFixture {};

TEST_F(MoveRaceTest, SourceChangedAfterItsReadIsKept) {
  struct Case {
    const char* label;
    bool verify;
    bool rename_save;  // else appended to
  } cases[] = {
      {"rename-save", false, true},
      {"append", false, false},
      {"rename-save, verified", true, true},
      {"append, verified", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testutil::WriteSettings(tmp_, "verifyMode=0\r\n");
    const std::string src = tmp_ / "src", dst = mnt_ + "/dst";
    testutil::RemoveTree(src);
    testutil::RemoveTree(backing_ + "/dst");
    const std::string old_data = PatternData(300000, 1);
    WriteFile(src + "/a.bin", old_data);
    WriteFile(src + "/b.bin", PatternData(1000, 2));
    if (c.verify)
      ASSERT_TRUE(fs_.PauseRead("dst/a.bin", 0));
    else
      ASSERT_TRUE(fs_.PauseWrite("dst/a.bin", 0));
    std::vector<std::string> args = {"/cmd=move", src + "/", "/to=" + dst};
    if (c.verify) args.insert(args.begin() + 1, "/verify");
    RunResult r;
    std::thread run([&] { r = Olx(args); });
    const bool paused = fs_.WaitPaused(30000);
    std::string new_data = PatternData(300000, 3);
    if (paused) {
      if (c.rename_save) {
        WriteFile(src + "/a.bin.tmp", new_data);
        EXPECT_EQ(rename((src + "/a.bin.tmp").c_str(), (src + "/a.bin").c_str()), 0);
      } else {
        new_data = old_data + "appended";
        const int fd = open((src + "/a.bin").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        EXPECT_EQ(write(fd, "appended", 8), 8);
        close(fd);
      }
    }
    ASSERT_TRUE(fs_.Clear());
    run.join();
    ASSERT_TRUE(paused) << r.out << r.err;
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out + r.err, "DeleteFile(move)(file is modified) : " + src + "/a.bin"))
        << r.out << r.err;
    EXPECT_TRUE(ReadFile(src + "/a.bin") == new_data);
    EXPECT_TRUE(ReadFile(backing_ + "/dst/a.bin") == old_data);
    EXPECT_FALSE(Exists(src + "/b.bin"));
    EXPECT_EQ(ReadFile(backing_ + "/dst/b.bin"), PatternData(1000, 2));
  }
}

// Two runs writing one destination file at once: the second finds it in use
// and writes nothing, so no torn file ends up with either source's size and
// time. The first run's write is held while the second one starts.
TEST_F(MoveRaceTest, SecondRunIntoTheSameFileFindsItInUse) {
  const std::string dst = mnt_ + "/dst";
  const std::string a = PatternData(2 << 20, 1), b = PatternData(3 << 20, 2);
  WriteFile(tmp_ / "srcA/f.bin", a);
  WriteFile(tmp_ / "srcB/f.bin", b);
  ASSERT_TRUE(fs_.PauseWrite("dst/f.bin", 0));
  RunResult first, second;
  std::thread run([&] {
    first = Olx({"/cmd=force_copy", "/force_start", tmp_ / "srcA/", "/to=" + dst});
  });
  const bool paused = fs_.WaitPaused(30000);
  if (paused) second = Olx({"/cmd=force_copy", "/force_start", tmp_ / "srcB/", "/to=" + dst});
  ASSERT_TRUE(fs_.Clear());
  run.join();
  ASSERT_TRUE(paused) << first.out << first.err;
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(second.status, 255) << second.out << second.err;
  EXPECT_TRUE(Contains(second.out + second.err,
                       "CreateFile(Device or resource busy 16) : " + dst + "/f.bin"))
      << second.out << second.err;
  EXPECT_TRUE(ReadFile(backing_ + "/dst/f.bin") == a);
  struct stat sa = StatOf(tmp_ / "srcA/f.bin"), d = StatOf(backing_ + "/dst/f.bin");
  EXPECT_EQ(d.st_mtim.tv_sec, sa.st_mtim.tv_sec);
  EXPECT_EQ(d.st_mtim.tv_nsec, sa.st_mtim.tv_nsec);
}

// An interrupt before a run has begun ends the program at once with a
// failure, and nothing is written: here olx is still reading its settings
// (held by the test file system, which the process cannot leave before the
// read is answered) when the signal comes.
TEST_F(MoveRaceTest, InterruptBeforeTheRunWritesNothing) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const std::string home = mnt_ + "/home" + std::to_string(sig);
    WriteFile(home + "/Ollivex2.ini", "[main]\r\nini_version=2\r\n");
    WriteFile(tmp_ / "src/f", "f");
    ASSERT_TRUE(fs_.PauseRead("Ollivex2.ini", 0));
    setenv("OLX_HOME", home.c_str(), 1);
    testutil::OlxChild c({tmp_ / "src", "/to=" + tmp_ / "dst"}, tmp_ / "out", tmp_ / "err");
    setenv("OLX_HOME", tmp_.home().c_str(), 1);
    ASSERT_TRUE(c.started());
    const bool paused = fs_.WaitPaused(30000);
    c.Signal(sig);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(fs_.Clear());
    const int status = c.Wait(10);
    EXPECT_TRUE(paused);
    EXPECT_EQ(status, 255) << ReadFile(tmp_ / "out") << ReadFile(tmp_ / "err");
    EXPECT_FALSE(Exists(tmp_ / "dst"));
    EXPECT_FALSE(Exists(home + "/Ollivex.log"));
    EXPECT_FALSE(Exists(home + "/Log"));
    EXPECT_EQ(ReadFile(tmp_ / "out"), "");
  }
}

// An interrupt during a move goes through the run's end: the result block,
// complete logs, a failure status; and whenever it comes, every source that
// went is at the destination with its bytes, and no destination file has
// its source's size and time with other bytes. A second interrupt ends the
// program at once, with the same promise for the files.
TEST(OlxTrustTest, InterruptDuringAMoveKeepsEveryByte) {
  const int kFiles = 3000;
  struct Case {
    int sig;
    int delay_ms;
    bool twice;
  } cases[] = {
      {SIGINT, 5, false},   {SIGINT, 40, false},   {SIGTERM, 15, false}, {SIGHUP, 70, false},
      {SIGINT, 120, false}, {SIGTERM, 250, false}, {SIGINT, 30, true},   {SIGTERM, 90, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sig) + " after " + std::to_string(c.delay_ms) + " ms" +
                 (c.twice ? ", twice" : ""));
    TempDir t;
    const std::string src = t / "src", dst = t / "dst";
    auto data = [](int i) { return PatternData(size_t(i % 7) * 3000 + 1, uint32_t(i)); };
    for (int i = 0; i < kFiles; i++)
      WriteFile(src + "/d" + std::to_string(i % 30) + "/f" + std::to_string(i), data(i));
    testutil::OlxChild child({"/cmd=move", "/filelog", src + "/", "/to=" + dst}, t / "out",
                             t / "err");
    ASSERT_TRUE(child.started());
    std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
    child.Signal(c.sig);
    if (c.twice) child.Signal(c.sig);
    const int status = child.Wait(60);
    const std::string out = ReadFile(t / "out");
    if (c.twice) {
      EXPECT_TRUE(status == 128 + c.sig || status == 255) << status;
    } else if (out.empty()) {
      // Before the run began (or, under a slow start, before the program's
      // own code ran at all): nothing was done.
      EXPECT_TRUE(status == 255 || status == 128 + c.sig) << status;
      EXPECT_FALSE(Exists(dst));
    } else {
      // The run may have been over before the signal came.
      EXPECT_TRUE(status == 255 || (status == 0 && TreeEntries(src).empty())) << status << out;
      EXPECT_TRUE(Contains(out, "\r\nResult : (ErrFiles : ")) << out;
      const std::string log = FileLogOf(out);
      EXPECT_TRUE(log.empty() || Contains(log, "\r\nResult : (ErrFiles : ")) << log;
    }
    for (int i = 0; i < kFiles; i++) {
      const std::string rel = "/d" + std::to_string(i % 30) + "/f" + std::to_string(i);
      const bool in_src = Exists(src + rel);
      if (in_src) EXPECT_TRUE(ReadFile(src + rel) == data(i)) << rel;
      if (!Exists(dst + rel)) {
        EXPECT_TRUE(in_src) << rel << " lost";
        continue;
      }
      const std::string copy = ReadFile(dst + rel);
      if (!in_src) {
        EXPECT_TRUE(copy == data(i)) << rel;
        continue;
      }
      struct stat ss = StatOf(src + rel), ds = StatOf(dst + rel);
      if (ss.st_size == ds.st_size && ss.st_mtim.tv_sec == ds.st_mtim.tv_sec &&
          ss.st_mtim.tv_nsec == ds.st_mtim.tv_nsec)
        EXPECT_TRUE(copy == data(i)) << rel << " looks complete but is not";
    }
  }
}

// A special file that a run following links cannot copy is reported, and
// counted as the error it is.
TEST(OlxTrustTest, SkippedSpecialFileCountsAsAnError) {
  TempDir t;
  WriteFile(t / "src/f", "f");
  ASSERT_EQ(mkfifo((t / "src/fifo").c_str(), 0644), 0);
  RunResult r = Olx({"/reparse=FALSE", t / "src/", "/to=" + t / "dst"});
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Not a regular file (skipped) : " + t / "src/fifo")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 1 / ErrDirs : 0)")) << r.out;
  EXPECT_EQ(ReadFile(t / "dst/f"), "f");
  EXPECT_FALSE(Exists(t / "dst/fifo"));
}

// A source that is a link to a directory is copied as itself, filter or
// not (its own name is never filtered); written with a trailing '/' it names
// the directory the link leads to, whose contents are copied.
TEST(OlxTrustTest, LinkSourceIsCopiedAsALinkOrByContents) {
  TempDir t;
  WriteFile(t / "dir/a", "a");
  ASSERT_EQ(symlink((t / "dir").c_str(), (t / "lnk").c_str()), 0);
  for (const char* filter : {"", "/exclude=cache/", "/include=*"}) {
    for (const char* cmd : {"/cmd=diff", "/cmd=verify_check"}) {
      for (bool slash : {false, true}) {
        SCOPED_TRACE(std::string(cmd) + " " + filter + (slash ? " lnk/" : " lnk"));
        testutil::RemoveTree(t / "dst");
        std::vector<std::string> args = {cmd, t / (slash ? "lnk/" : "lnk"), "/to=" + t / "dst"};
        if (*filter) args.insert(args.begin() + 1, filter);
        RunResult r = Olx(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_FALSE(Contains(r.out, "Internal Error")) << r.out;
        if (std::string(cmd) != "/cmd=diff") continue;
        if (slash)
          EXPECT_EQ(ReadFile(t / "dst/a"), "a");
        else
          EXPECT_TRUE(S_ISLNK(StatOf(t / "dst/lnk").st_mode));
      }
    }
  }
  // A deletion of "lnk/" takes the link only.
  RunResult r = Olx({"/cmd=delete", t / "lnk/"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(Exists(t / "lnk"));
  EXPECT_EQ(ReadFile(t / "dir/a"), "a");
}

// A move deletes a source directory only once it is at the destination:
// made there, or there already. One the destination cannot take (a file has
// its name) or does not get (a filter leaves it empty) stays.
TEST(OlxTrustTest, MoveKeepsDirectoriesThatDidNotArrive) {
  TempDir t;
  const std::string src = t / "src", dst = t / "dst";
  testutil::MakeDirs(src + "/blocked/empty");
  WriteFile(src + "/blocked/f.txt", "f");
  testutil::MakeDirs(src + "/lonely");
  WriteFile(src + "/moved/g.txt", "g");
  testutil::MakeDirs(src + "/there");
  testutil::MakeDirs(dst + "/there");
  WriteFile(dst + "/blocked", "a file where the source has a directory");
  RunResult r = Olx({"/cmd=move", "/include=*.txt", src + "/", "/to=" + dst});
  EXPECT_EQ(r.status, 255) << r.out << r.err;  // blocked/f.txt cannot be written
  EXPECT_EQ(TreeEntries(src),
            (std::set<std::string>{"blocked/", "blocked/empty/", "blocked/f.txt", "lonely/"}));
  EXPECT_EQ(ReadFile(dst + "/moved/g.txt"), "g");
  EXPECT_TRUE(Exists(dst + "/there"));
  EXPECT_EQ(ReadFile(dst + "/blocked"), "a file where the source has a directory");
}

// With /linkdest a further name of a file whose first copy failed is copied
// on its own; with /verify that copy is read back like any file, its source
// read again (it took no digest on the way), and its record is its own.
TEST(OlxTrustTest, LinkMemberCopiedOnItsOwnIsVerified) {
  for (const char* mode : {"verifyMode=0\r\n", "verifyMode=1\r\n"}) {
    SCOPED_TRACE(mode);
    TempDir t;
    testutil::WriteSettings(t, mode);
    const std::string src = t / "src", dst = t / "dst";
    WriteFile(src + "/a", PatternData(5000, 1));
    ASSERT_EQ(link((src + "/a").c_str(), (src + "/b").c_str()), 0);
    testutil::MakeDirs(dst + "/a/in_the_way");  // the first copy cannot be made
    RunResult r = Olx({"/linkdest", "/verify", "/verifyinfo", "/filelog", src + "/", "/to=" + dst});
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_TRUE(ReadFile(dst + "/b") == PatternData(5000, 1));
    const std::string log = FileLogOf(r.out);
    EXPECT_TRUE(Contains(log, "+ " + dst + "/b   <")) << log;
    EXPECT_FALSE(Contains(log, "+ " + dst + "/b !!")) << log;
    RunResult check = Olx({"/cmd=verify_check", dst + "/"});
    EXPECT_TRUE(Contains(check.out, "VerifyOK: " + dst + "/b")) << check.out;
  }
}

// A move removes a source only once its copy is on the disk: a crash right
// after the run (here: the destination's disk image taken as it is, its
// file system not flushed since, while the source's removals were) never
// finds a source gone and its copy missing.
TEST(OlxTrustTest, MovedSourcesGoOnlyOnceTheirCopiesAreDurable) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "needs root to mount";
  if (testutil::Shell("command -v mkfs.ext4").status != 0) GTEST_SKIP() << "no mkfs.ext4";
  TempDir t;
  const std::string a = t / "a", b = t / "b", sa = t / "sa", sb = t / "sb";
  for (const std::string& d : {a, b, sa, sb}) testutil::MakeDirs(d);
  RunResult made = testutil::Shell(
      "cd '" + t.path() + "' && truncate -s 64M a.img b.img && mkfs.ext4 -qF a.img && " +
      "mkfs.ext4 -qF b.img && mount -o loop a.img a && mount -o loop,commit=300 b.img b");
  if (made.status != 0) GTEST_SKIP() << "cannot mount loop devices: " << made.err;
  std::vector<std::string> data;
  for (int i = 0; i < 3; i++) {
    data.push_back(PatternData(2 << 20, uint32_t(i + 1)));
    WriteFile(a + "/src/f" + std::to_string(i), data.back());
  }
  testutil::Shell("sync -f '" + a + "'");
  RunResult r = Olx({"/cmd=move", a + "/src/", "/to=" + b + "/dst"});
  // The source's removals reach its disk; the destination is taken as it is.
  RunResult snap = testutil::Shell("cd '" + t.path() + "' && sync -f a && cp a.img sa.img && " +
                                   "cp b.img sb.img && umount a b && mount -o loop sa.img sa && " +
                                   "mount -o loop sb.img sb");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(snap.status, 0) << snap.err;
  for (int i = 0; i < 3; i++) {
    const std::string n = "/f" + std::to_string(i);
    if (Exists(sa + "/src" + n)) continue;
    EXPECT_TRUE(Exists(sb + "/dst" + n)) << n << " is in neither image";
    if (Exists(sb + "/dst" + n)) EXPECT_TRUE(ReadFile(sb + "/dst" + n) == data[size_t(i)]) << n;
  }
  testutil::Shell("umount '" + sa + "' '" + sb + "'");
}

}  // namespace
