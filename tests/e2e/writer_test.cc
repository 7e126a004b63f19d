// Black-box checks of what olx leaves in a destination that already holds
// things: links planted there are replaced, never written through; files
// that cannot be written cost only themselves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace {

// Each test builds its own source and destination trees in a temporary directory, runs the olx
// binary on them as a child process, and judges it by exit status, output and what is then on
// disk. The binary's path goes in front of the caller's arguments, so tests pass only options and
// paths.
testutil::RunResult Olx(const std::vector<std::string>& args) {
  std::vector<std::string> argv{testutil::BinPath("olx")};
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::Run(argv, {}, "", 120);
}

// lstat looks at the link itself, where stat would follow it and report the target. A missing path
// also gives false, so the tests read the file's content as well.
bool IsLink(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(OlxWriterTest, LinksPlantedInTheDestinationAreReplaced) {
  testutil::TempDir tmp;
  const std::string src = tmp / "src", dst = tmp / "dst";
  testutil::WriteFile(src + "/victim", "fresh data");
  testutil::WriteFile(src + "/sub/x", "inside");
  testutil::WriteFile(tmp / "outside", "keep");
  testutil::MakeDirs(tmp / "outdir");
  testutil::MakeDirs(dst);
  ASSERT_EQ(symlink((tmp / "outside").c_str(), (dst + "/victim").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "outdir").c_str(), (dst + "/sub").c_str()), 0);

  for (const char* cmd : {"/cmd=force_copy", "/cmd=diff"}) {
    SCOPED_TRACE(cmd);
    testutil::RunResult r = Olx({cmd, "/log=FALSE", src + "/", "/to=" + dst});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(testutil::ReadFile(tmp / "outside"), "keep");
    // Had the planted sub link been followed, src/sub/x would have landed here.
    EXPECT_FALSE(testutil::Exists(tmp / "outdir/x"));
    EXPECT_FALSE(IsLink(dst + "/victim"));
    EXPECT_EQ(testutil::ReadFile(dst + "/victim"), "fresh data");
    EXPECT_FALSE(IsLink(dst + "/sub"));
    EXPECT_EQ(testutil::ReadFile(dst + "/sub/x"), "inside");
  }
}

TEST(OlxWriterTest, DirectoryInTheWayCostsOneFile) {
  testutil::TempDir tmp;
  const std::string src = tmp / "src", dst = tmp / "dst";
  testutil::WriteFile(src + "/a", "a");
  testutil::WriteFile(src + "/blocked", "b");
  testutil::WriteFile(src + "/c", "c");
  // The inner directory keeps blocked non-empty, so neither unlink nor a plain rmdir could clear
  // the name for the file.
  testutil::MakeDirs(dst + "/blocked/inner");
  testutil::RunResult r = Olx({"/cmd=force_copy", "/log=FALSE", src + "/", "/to=" + dst});
  EXPECT_NE(r.status, 0);
  // The error may appear on either stream, so both are searched.
  EXPECT_NE((r.out + r.err).find("CreateFile"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(testutil::ReadFile(dst + "/a"), "a");
  EXPECT_EQ(testutil::ReadFile(dst + "/c"), "c");
  EXPECT_TRUE(testutil::Exists(dst + "/blocked/inner"));
}

}  // namespace
