#include "verify/file_digester.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <tuple>

#include "digest/digest.h"
#include "testutil/testutil.h"

namespace verify {
namespace {

using digest::TDigest;

std::string Expected(int type, const std::string& data) {
  TDigest d;
  EXPECT_TRUE(d.Init(type));
  uint8_t v[digest::kMaxDigestSize] = {};
  if (data.empty())
    d.GetZeroVal(v);
  else {
    EXPECT_TRUE(d.Update(data.data(), static_cast<uint32_t>(data.size())));
    EXPECT_TRUE(d.GetVal(v));
  }
  return digest::DigestToHex(v, d.Size());
}

// Runs one digest; returns the hex text, or "" on failure.
struct Outcome {
  bool ok = false;
  int err = 0;
  std::string hex;
  uint64_t bytes = 0;
};

Outcome DigestFile(FileDigester* fd, const std::string& path, uint64_t size,
                   int type = digest::DIGEST_XXH3, bool follow = false,
                   const AbortFn& aborted = {}) {
  TDigest d;
  EXPECT_TRUE(d.Init(type));
  uint8_t v[digest::kMaxDigestSize] = {};
  Outcome o;
  o.ok = fd->DigestAt(AT_FDCWD, path.c_str(), follow, size, &d, v, aborted,
                      [&o](uint64_t n) { o.bytes += n; });
  o.err = errno;
  if (o.ok) o.hex = digest::DigestToHex(v, d.Size());
  return o;
}

// (io_uring or synchronous reads, bypass the page cache or not)
class FileDigesterTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {
 protected:
  void SetUp() override {
    auto [uring, bypass] = GetParam();
    // Small chunks so that modest files take several rounds of the slots.
    ASSERT_TRUE(dig_.Init(64 * 1024, 3, bypass, uring ? os::NewAsyncIo(3) : os::NewSyncIo(3)));
  }
  testutil::TempDir tmp_;
  FileDigester dig_;
};

// One digester, many files of awkward sizes in a row (buffers reused): each
// digest equals the in-memory digest and every byte is counted once.
TEST_P(FileDigesterTest, WholeFileDigestMatchesForEverySize) {
  const size_t kSizes[] = {1, 511, 4095, 4096, 4097, 65536, 65537, 3 * 65536 + 123, 1000003};
  uint32_t seed = 1;
  for (size_t size : kSizes) {
    SCOPED_TRACE(size);
    std::string data = testutil::PatternData(size, seed++);
    testutil::WriteFile(tmp_ / "f", data);
    Outcome o = DigestFile(&dig_, tmp_ / "f", size);
    ASSERT_TRUE(o.ok) << strerror(o.err);
    EXPECT_EQ(o.hex, Expected(digest::DIGEST_XXH3, data));
    EXPECT_EQ(o.bytes, size);
    EXPECT_EQ(dig_.failure(), FileDigester::Failure::kNone);
  }
  // Another algorithm through the same buffers.
  std::string data = testutil::PatternData(200000, 99);
  testutil::WriteFile(tmp_ / "g", data);
  Outcome o = DigestFile(&dig_, tmp_ / "g", data.size(), digest::DIGEST_SHA256);
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.hex, Expected(digest::DIGEST_SHA256, data));
}

// Every way the read can fail, with the failure kind and errno it leaves.
TEST_P(FileDigesterTest, FailuresSayWhereAndWhy) {
  testutil::WriteFile(tmp_ / "f", testutil::PatternData(10000, 3));
  testutil::MakeDirs(tmp_ / "dir");
  ASSERT_EQ(symlink("f", (tmp_ / "link").c_str()), 0);
  struct Case {
    const char* name;
    uint64_t size;
    FileDigester::Failure failure;
    int err;
  } cases[] = {
      {"missing", 10, FileDigester::Failure::kOpen, ENOENT},
      {"dir", 10, FileDigester::Failure::kOpen, EISDIR},
      {"link", 10000, FileDigester::Failure::kOpen, ELOOP},
      {"f", 10001, FileDigester::Failure::kSizeChanged, 0},
      {"f", 9999, FileDigester::Failure::kSizeChanged, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.size));
    Outcome o = DigestFile(&dig_, tmp_ / c.name, c.size);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(dig_.failure(), c.failure);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.bytes, 0u);
  }
  // Following the link reads the file.
  EXPECT_TRUE(DigestFile(&dig_, tmp_ / "link", 10000, digest::DIGEST_XXH3, true).ok);
}

// A zero-length file is never opened; an abort stops before any read.
TEST_P(FileDigesterTest, EmptyIsNotOpenedAndAbortStops) {
  Outcome o = DigestFile(&dig_, tmp_ / "does-not-exist", 0);
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.hex, Expected(digest::DIGEST_XXH3, ""));

  testutil::WriteFile(tmp_ / "f", testutil::PatternData(300000, 4));
  o = DigestFile(&dig_, tmp_ / "f", 300000, digest::DIGEST_XXH3, false, [] { return true; });
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(dig_.failure(), FileDigester::Failure::kAborted);
  EXPECT_EQ(o.err, ECANCELED);
  EXPECT_EQ(o.bytes, 0u);
  // The digester is fine for the next file.
  EXPECT_TRUE(DigestFile(&dig_, tmp_ / "f", 300000).ok);
}

INSTANTIATE_TEST_SUITE_P(IoKinds, FileDigesterTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Uring" : "Sync") +
                                  (std::get<1>(info.param) ? "Bypass" : "Cached");
                         });

// Where the file system takes O_DIRECT the read uses it; on one that refuses
// it (ramfs) the file is still read in full, through the cache.
TEST(FileDigesterDirectTest, DirectWhereTakenBufferedWhereRefused) {
  testutil::TempDir tmp;
  FileDigester dig;
  ASSERT_TRUE(dig.Init(1 << 20, 4, true));
  std::string data = testutil::PatternData(700000, 5);  // below 4 chunks: smaller reads
  testutil::WriteFile(tmp / "f", data);
  int probe = open((tmp / "f").c_str(), O_RDONLY | O_DIRECT);
  const bool direct_ok = probe >= 0;
  if (probe >= 0) close(probe);
  Outcome o = DigestFile(&dig, tmp / "f", data.size());
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.hex, Expected(digest::DIGEST_XXH3, data));
  EXPECT_EQ(dig.last_direct(), direct_ok);

  testutil::MakeDirs(tmp / "ram");
  if (!testutil::IsRoot() || mount("none", (tmp / "ram").c_str(), "ramfs", 0, nullptr) != 0)
    GTEST_SKIP() << "cannot mount ramfs here";
  testutil::WriteFile(tmp / "ram/f", data);
  o = DigestFile(&dig, tmp / "ram/f", data.size());
  umount2((tmp / "ram").c_str(), MNT_DETACH);
  ASSERT_TRUE(o.ok) << strerror(o.err);
  EXPECT_EQ(o.hex, Expected(digest::DIGEST_XXH3, data));
  EXPECT_FALSE(dig.last_direct());
}

}  // namespace
}  // namespace verify
