// Black-box tests of what olx must never do whatever the command line, the
// layout or a race: lose or tear data, delete its own source, hang, or leave
// a copy that looks complete or verified when it is not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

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
    EXPECT_TRUE(S_ISLNK(StatOf(dst + "/dangling").st_mode));
    EXPECT_TRUE(S_ISLNK(StatOf(dst + "/to_dir").st_mode));
    EXPECT_EQ(ReadFile(dst + "/sub/up"), "file");
    if (Contains(opts, "/linkdest")) {
      EXPECT_EQ(StatOf(dst + "/group").st_nlink, 31u);
    }
  }
}

}  // namespace
