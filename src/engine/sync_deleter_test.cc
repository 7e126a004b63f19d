// A mirror's deleter on a run context of its own, over a small real tree.
#include "engine/sync_deleter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "engine/test_run_context.h"
#include "engine/writer_test_harness.h"
#include "os/dir.h"
#include "testutil/testutil.h"

namespace engine {

namespace {

TEST(SyncDeleterTest, QueuedAndImmediateDeletionsTakeFilesTreesAndLinksAsLinks) {
  testutil::TempDir tmp;
  const std::string dst = tmp.path() + "/dst/";
  testutil::WriteFile(dst + "queued", "1");
  testutil::WriteFile(dst + "now", "22");
  testutil::WriteFile(dst + "tree/x", "3");
  testutil::WriteFile(dst + "tree/sub/y", "4");
  // A link to a directory outside: removed as a link, its target stays.
  testutil::WriteFile(tmp.path() + "/outside/keep", "5");
  ASSERT_EQ(0, symlink("../outside", (dst + "dirlink").c_str()));

  TestRunContext ctx;
  ctx.params.mode = MODE_SYNC;
  ctx.EnableList();
  SyncDeleter* del = ctx.SyncDeletes();
  ASSERT_NE(nullptr, del);
  os::UniqueFd fd;
  ASSERT_TRUE(os::OpenDirAt(AT_FDCWD, dst.c_str(), false, &fd));
  FakeReader recs(&ctx.Queue());
  std::string path = dst;
  filter::DepthStack depth;
  EXPECT_TRUE(del->DeleteFile(fd.get(), &path, recs.Record("queued", 0100644, 1, 0), true));
  EXPECT_TRUE(del->DeleteFile(fd.get(), &path, recs.Record("now", 0100644, 2, 0), false));
  EXPECT_FALSE(testutil::Exists(dst + "now"));
  EXPECT_TRUE(del->DeleteDir(fd.get(), &path, &depth, recs.Record("tree", 0040755, 0, 0), 0));
  EXPECT_TRUE(del->DeleteDir(fd.get(), &path, &depth, recs.Record("dirlink", 0120777, 0, 0), 0));
  del->Settle();
  EXPECT_EQ(dst, path);  // given back as it came

  for (const char* gone : {"queued", "now", "tree", "dirlink"})
    EXPECT_FALSE(testutil::Exists(dst + gone)) << gone;
  EXPECT_EQ("5", testutil::ReadFile(tmp.path() + "/outside/keep"));
  EXPECT_EQ(4u, ctx.Cur().deleteFiles);  // queued, now, x, y
  EXPECT_EQ(3u, ctx.Cur().deleteDirs);   // tree, sub and the link
  EXPECT_TRUE(ctx.Reports().empty());
  const std::string list = ctx.ListText();
  for (const char* line : {"queued", "now", "tree/sub/y", "dirlink"})
    EXPECT_NE(std::string::npos, list.find(dst + line)) << list;
  del->Stop();
}

}  // namespace

}  // namespace engine
