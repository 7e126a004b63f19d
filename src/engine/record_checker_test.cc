// verify_check over a small real level on a run context of its own: files
// with a good record (small ones checked by the workers, a large one on this
// thread), a record that no longer matches, none, and a link.
#include "engine/record_checker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "digest/digest.h"
#include "engine/test_run_context.h"
#include "os/dir.h"
#include "testutil/testutil.h"
#include "verify/verify_info.h"

namespace engine {

namespace {

// Stores the verify record of `data` on `path`.
void StoreRecord(const std::string& path, const std::string& data) {
  // The record is made from `data`, not read back from the file, so a caller can store one that
  // does not match the contents. A failed ASSERT here leaves only this helper, and the test goes
  // on.
  digest::TDigest d;
  ASSERT_TRUE(d.Init(digest::DIGEST_XXH3));
  d.Update(data.data(), uint32_t(data.size()));
  uint8_t v[16];
  d.GetVal(v);
  os::EntryInfo info;
  ASSERT_TRUE(os::StatAt(AT_FDCWD, path.c_str(), false, &info));
  verify::RecordInput in;
  in.type = digest::DIGEST_XXH3;
  in.src_digest = v;
  in.size = int64_t(data.size());
  // Taken from the file itself, so a record made from other data still agrees with the file's
  // time.
  in.mtime = info.mtime;
  ASSERT_EQ(verify::WriteStatus::kWritten, verify::WriteVerifyInfoAt(AT_FDCWD, path.c_str(), in));
}

TEST(RecordCheckerTest, EachFileGetsItsLineInListingOrderAndFailuresCount) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path() + "/lvl/";
  testutil::MakeDirs(dir);
  if (!testutil::TakesUserXattrs(dir)) GTEST_SKIP() << "no user attributes here";
  // 3 MiB is above kSmallLimit (1 MiB), which leaves this file's digest to the calling thread.
  const std::string small = "small data", big = testutil::PatternData(3 << 20, 3);
  testutil::WriteFile(dir + "good", small);
  StoreRecord(dir + "good", small);
  testutil::WriteFile(dir + "big", big);
  StoreRecord(dir + "big", big);
  testutil::WriteFile(dir + "changed", small);
  // Both strings are 10 bytes long, so size and time agree and only the digest can give the
  // mismatch away.
  StoreRecord(dir + "changed", "other data");
  testutil::WriteFile(dir + "none", small);
  ASSERT_EQ(0, symlink("good", (dir + "link").c_str()));

  TestRunContext ctx;
  ctx.params.mode = MODE_VERIFY_CHECK;
  ctx.params.flags = CF_LISTING_ONLY;
  ctx.params.verifyFlags = VF_INFO_CHECK;
  ctx.EnableList();
  const ReaderConfig cfg = ReaderConfig::For(ctx.params, false, true);
  FileStatBuf recs;
  ASSERT_TRUE(recs.Init(1 << 20));
  os::UniqueFd fd;
  ASSERT_TRUE(os::OpenDirAt(AT_FDCWD, dir.c_str(), false, &fd));
  // Deliberately not alphabetical: the report has to follow the order of the records.
  const std::vector<std::string> names = {"good", "big", "changed", "none", "link"};
  for (const std::string& n : names) {
    os::EntryInfo info;
    ASSERT_TRUE(os::StatAt(fd.get(), n.c_str(), false, &info));
    ASSERT_NE(nullptr, recs.Append(n, info, {}, nullptr, 0));
  }

  // The checker keeps a reference to `cfg` and a pointer to `ctx`, so both are declared before it
  // and outlive it.
  RecordChecker checker(&ctx, cfg);
  checker.BeginLevel(fd.get(), dir, recs.First(), recs.End());
  // The link is passed too: with a pool, each Check takes one queued result, and a skipped record
  // would shift the later ones.
  for (const FileStat* r = recs.First(); r != recs.End(); r = r->Next()) checker.Check(r);
  checker.EndLevel();

  const std::string list = ctx.ListText();
  const std::vector<std::string> want = {dir,
                                         "  VerifyOK: " + dir + "good",
                                         "  VerifyOK: " + dir + "big",
                                         "  VerifyNG: " + dir + "changed",
                                         "  NoInfo: " + dir + "none",
                                         "  Symlink/etc: " + dir + "link"};
  // Each search starts where the last match ended, so a line that is present but out of order
  // fails.
  size_t at = 0;
  for (const std::string& w : want) {
    const size_t found = list.find(w, at);
    ASSERT_NE(std::string::npos, found) << w << " after " << at << " in\n" << list;
    at = found + w.size();
  }
  // The mismatch also marks the file as failed in the file log.
  EXPECT_NE(std::string::npos, list.find(dir + "changed !!")) << list;
  // Only "changed" counts; a file without a record and a link are listed but are not errors.
  EXPECT_EQ(1u, ctx.Cur().rErrFiles);
  EXPECT_TRUE(ctx.Reports().empty());
}

}  // namespace

}  // namespace engine
