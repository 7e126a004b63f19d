/*
 * Checks the destination listing against a real directory holding a file, a subdirectory and a
 * link, and against a descriptor that cannot be listed. The first test reads the same directory
 * under two configurations and looks entries up in the form each one uses; the second expects an
 * empty lookup and one counted report.
 */
#include "engine/dst_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "engine/test_run_context.h"
#include "os/dir.h"
#include "testutil/testutil.h"
#include "util/path_array.h"

namespace engine {

namespace {

TEST(DstListingTest, FindsCounterpartsByLookupFormAndFollowsLinksWhenTheRunDoes) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path() + "/dst/";
  testutil::WriteFile(dir + "Alpha", "12345");
  testutil::MakeDirs(dir + "sub");
  ASSERT_EQ(0, symlink("Alpha", (dir + "link").c_str()));
  os::UniqueFd fd;
  ASSERT_TRUE(os::OpenDirAt(AT_FDCWD, dir.c_str(), false, &fd));
  TestRunContext ctx;
  struct Case {
    bool fold, follow;
  };
  // Folding and link following are switched together, so two passes cover both settings of each.
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    ReaderConfig cfg;
    cfg.fold = c.fold;
    cfg.follow = c.follow;
    cfg.dir_max = 1 << 20;
    DstListing listing(&ctx, cfg);
    ASSERT_TRUE(listing.Init());
    ASSERT_TRUE(listing.Read(fd.get(), nullptr, nullptr));
    EXPECT_TRUE(listing.Complete());
    size_t n = 0;
    for (FileStat* r = listing.First(); r != listing.End(); r = r->Next()) n++;
    // The three entries made above; "." and ".." get no record.
    EXPECT_EQ(3u, n);
    EXPECT_EQ(nullptr, listing.FindName("missing"));
    // The lookup form is the name itself, or its folded form.
    auto find = [&](const std::string& name) {
      return listing.FindName(c.fold ? util::FoldCase(name) : name);
    };
    const FileStat* exact = find("Alpha");
    ASSERT_NE(nullptr, exact);
    EXPECT_EQ(5u, exact->fileSize);
    // Names fold only when the run's names do.
    EXPECT_EQ(c.fold, listing.FindName(util::FoldCase("ALPHA")) != nullptr) << c.fold;
    const FileStat* link = find("link");
    ASSERT_NE(nullptr, link);
    // When followed, the link's record describes Alpha, a regular file, but is still found under
    // the name "link".
    EXPECT_EQ(c.follow, link->IsFile()) << c.follow;
    EXPECT_EQ(!c.follow, link->IsLink()) << c.follow;
  }
  EXPECT_TRUE(ctx.Reports().empty());
}

TEST(DstListingTest, ADirectoryThatCannotBeListedLeavesNoListingAndIsReported) {
  TestRunContext ctx;
  ReaderConfig cfg;
  cfg.dir_max = 1 << 20;
  DstListing listing(&ctx, cfg);
  ASSERT_TRUE(listing.Init());
  // Opening "." relative to descriptor -1 fails, so Read stops before it takes any snapshot.
  EXPECT_FALSE(listing.Read(-1, nullptr, nullptr));
  EXPECT_FALSE(listing.Complete());
  EXPECT_EQ(nullptr, listing.FindName("x"));
  ASSERT_EQ(1u, ctx.Reports().size());
  EXPECT_EQ("FindFirstFileEx(stat)", ctx.Reports()[0].text);
  EXPECT_EQ(1u, ctx.Cur().wErrDirs);
}

}  // namespace

}  // namespace engine
