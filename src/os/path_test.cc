/*
 * Checks path folding from a table, FullPath against the test's own working directory, and the
 * last-component offset.
 */
#include "os/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(PathTest, FoldsLexically) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/", "/"},           {"/a/b", "/a/b"},      {"/a/b/", "/a/b/"},     {"//a///b", "/a/b"},
      {"/a/./b/.", "/a/b"}, {"/a/b/../c", "/a/c"}, {"/../..", "/"},        {"/a/..", "/"},
      {"/a/../", "/"},      {"/a/b/..//", "/a/"},  {"/a\\b/c", "/a\\b/c"},
  };
  for (auto& c : cases) EXPECT_EQ(os::FoldAbsolutePath(c.in), c.out) << c.in;
}

TEST(PathTest, FullPathUsesTheCurrentDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string out;
  ASSERT_TRUE(os::FullPath("x/../y", &out));
  // In the root directory FullPath folds "//x/../y" to "/y", so the expected prefix is empty
  // there.
  EXPECT_EQ(out, std::string(cwd == std::string("/") ? "" : cwd) + "/y");
  ASSERT_TRUE(os::FullPath("/abs/./p", &out));
  EXPECT_EQ(out, "/abs/p");
  EXPECT_FALSE(os::FullPath("", &out));
  EXPECT_FALSE(os::FullPath("/" + std::string(40000, 'a'), &out));
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(os::LastComponentOffset("/a/b/c"), 5u);
  // With a trailing slash the offset equals the length, 5, and the last component is empty.
  EXPECT_EQ(os::LastComponentOffset("/a/b/"), 5u);
}

}  // namespace
