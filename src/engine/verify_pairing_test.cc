// The verify command's pairs on a run context of its own: real files on
// both sides, on one drive (both digests on this thread) and on two (the
// destination's on a second thread in the writer's place).
#include "engine/verify_pairing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "digest/digest.h"
#include "engine/test_run_context.h"
#include "os/dir.h"
#include "testutil/testutil.h"

namespace engine {

namespace {

class VerifyPairingTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ctx_.params.mode = MODE_VERIFY;
    ctx_.params.flags = CF_LISTING_ONLY;
    ctx_.params.verifyFlags = VF_VERIFY | VF_XXH3;
    ctx_.EnableList();
    ctx_.Queue().SetSameDrive(!GetParam());
    cfg_ = ReaderConfig::For(ctx_.params, false, true);
    src_ = tmp_.path() + "/src/";
    dst_ = tmp_.path() + "/dst/";
    testutil::MakeDirs(src_);
    testutil::MakeDirs(dst_);
    ASSERT_TRUE(recs_.Init(1 << 20));
  }

  // Compares `name` of both sides as the reader does.
  bool Compare(const std::string& name) {
    os::UniqueFd s, d;
    EXPECT_TRUE(os::OpenDirAt(AT_FDCWD, src_.c_str(), false, &s));
    EXPECT_TRUE(os::OpenDirAt(AT_FDCWD, dst_.c_str(), false, &d));
    const FileStat* sr = Rec(s.get(), name);
    const FileStat* dr = Rec(d.get(), name);
    VerifyPairing pairing(&ctx_, cfg_);
    std::atomic<bool> stop{false};
    std::thread writer;
    if (GetParam()) {
      writer = std::thread([&] {
        while (!stop) {
          if (!ctx_.Side().RunPosted()) std::this_thread::yield();
        }
      });
    }
    const bool ok = pairing.Compare(s.get(), sr, src_ + name, d.get(), dr, dst_ + name);
    stop = true;
    if (writer.joinable()) writer.join();
    return ok;
  }

  // The record of `name` in `dirfd` as the listing has it; a name that is
  // not there gets a record of a file of one byte.
  const FileStat* Rec(int dirfd, const std::string& name) {
    os::EntryInfo info;
    if (!os::StatAt(dirfd, name.c_str(), false, &info)) {
      info.kind = os::EntryType::kFile;
      info.mode = 0100644;
      info.size = 1;
    }
    return recs_.Append(name, info, {}, nullptr, 0);
  }

  testutil::TempDir tmp_;
  std::string src_, dst_;
  TestRunContext ctx_;
  ReaderConfig cfg_;
  FileStatBuf recs_;
};

TEST_P(VerifyPairingTest, EqualPairsAreVerifiedWithTheirDigest) {
  const std::string data = testutil::PatternData(3 << 20, 7);
  for (const std::string& side : {src_, dst_}) {
    testutil::WriteFile(side + "same", data);
    testutil::WriteFile(side + "empty", "");
    ASSERT_EQ(0, symlink("same", (side + "link").c_str()));
  }
  EXPECT_TRUE(Compare("same"));
  EXPECT_TRUE(Compare("empty"));
  EXPECT_TRUE(Compare("link"));  // a link copied as a link: nothing to read
  EXPECT_EQ(3u, ctx_.Cur().verifyFiles);
  EXPECT_EQ(0u, ctx_.Cur().rErrFiles);
  EXPECT_EQ(data.size(), ctx_.Cur().verifySrcTrans);
  EXPECT_EQ(data.size(), ctx_.Cur().verifyDstTrans);
  EXPECT_TRUE(ctx_.Reports().empty());
  digest::TDigest d;
  ASSERT_TRUE(d.Init(digest::DIGEST_XXH3));
  d.Update(data.data(), uint32_t(data.size()));
  uint8_t v[16];
  d.GetVal(v);
  const std::string list = ctx_.ListText();
  EXPECT_NE(std::string::npos, list.find(" VerifyOK " + dst_ + "same   <")) << list;
  EXPECT_NE(std::string::npos, list.find("xxh3=" + digest::DigestToHex(v, 16))) << list;
  EXPECT_NE(std::string::npos, list.find(" VerifyOK " + dst_ + "link ->")) << list;
}

TEST_P(VerifyPairingTest, PairsThatDifferOrCannotBeReadAreErrorsThatNameTheSide) {
  testutil::WriteFile(src_ + "differ", "abcd");
  testutil::WriteFile(dst_ + "differ", "abce");
  testutil::WriteFile(src_ + "nodst", "x");
  testutil::WriteFile(dst_ + "nosrc", "x");
  EXPECT_FALSE(Compare("differ"));
  EXPECT_FALSE(Compare("nodst"));
  EXPECT_FALSE(Compare("nosrc"));
  EXPECT_EQ(3u, ctx_.Cur().rErrFiles);
  EXPECT_EQ(0u, ctx_.Cur().verifyFiles);
  const auto reports = ctx_.Reports();
  ASSERT_EQ(3u, reports.size());
  EXPECT_EQ(0u, reports[0].text.rfind("Verify Error src:", 0)) << reports[0].text;
  EXPECT_NE(std::string::npos, reports[0].text.find(" dst:")) << reports[0].text;
  EXPECT_EQ(dst_ + "differ", reports[0].path);
  EXPECT_EQ("Can't get dst digest", reports[1].text);
  EXPECT_EQ(dst_ + "nodst", reports[1].path);
  EXPECT_EQ("Can't get src digest", reports[2].text);
  EXPECT_EQ(src_ + "nosrc", reports[2].path);
}

INSTANTIATE_TEST_SUITE_P(Drives, VerifyPairingTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "TwoDrives" : "OneDrive";
                         });

}  // namespace

}  // namespace engine
