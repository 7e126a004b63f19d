// Black-box tests of the verify command (/cmd=verify): two existing trees
// compared pair by pair by the digests of both sides, with nothing written.
// Pairs that differ by size or time, and files on one side only, are listed
// as skipped and never read. Read failures come through olx_faultfs (needs
// root).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "testutil/faultfs.h"
#include "testutil/testutil.h"

namespace {

using testutil::Contains;
using testutil::Olx;
using testutil::RunResult;
using testutil::WriteSettings;

// The listing lines of a run: path -> mark ("VerifyOK", "Skip", "!!" for a
// failed pair), and the digest shown with each VerifyOK line.
struct Listing {
  std::map<std::string, std::string> mark;
  std::map<std::string, std::string> digest;
};

Listing ParseListing(const std::string& out) {
  Listing l;
  static const std::regex ok(R"(^ VerifyOK (.*?)   <[^>]* ([a-z0-9_]+=[0-9a-f]+)>\r?$)");
  static const std::regex skip(R"(^ Skip (.*?)   <[^>]*>\r?$)");
  static const std::regex failed(R"(^  (.*) !!\r?$)");
  for (const std::string& line : testutil::Lines(out)) {
    std::smatch m;
    if (std::regex_match(line, m, ok)) {
      l.mark[m[1]] = "VerifyOK";
      l.digest[m[1]] = m[2];
    } else if (std::regex_match(line, m, skip)) {
      l.mark[m[1]] = "Skip";
    } else if (std::regex_match(line, m, failed)) {
      l.mark[m[1]] = "!!";
    }
  }
  return l;
}

// "xxh3=<hex>" of one file, as olxsum computes it.
std::string SumOf(const std::string& path) {
  RunResult r = testutil::Run({testutil::BinPath("olxsum"), path});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::smatch m;
  if (!std::regex_search(r.out, m, std::regex(R"(([a-z0-9_]+) <([0-9a-f]+)>)"))) return "";
  return std::string(m[1]) + "=" + std::string(m[2]);
}

int VerifyFilesOf(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(VerifyFiles= *([0-9,]+))"))) return -1;
  return std::stoi(m[1]);
}

// Copies `from` to `to` with times kept.
void CopyTree(const std::string& from, const std::string& to) {
  RunResult r = testutil::Run({"/bin/cp", "-a", from, to});
  ASSERT_EQ(r.status, 0) << r.err;
}

// Changes one byte of `path`, keeping its size and times.
void FlipByteKeepingTime(const std::string& path, size_t offset) {
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  std::string data = testutil::ReadFile(path);
  ASSERT_LT(offset, data.size());
  data[offset] ^= 0x01;
  testutil::WriteFile(path, data);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Source files of one, several and no read units.
const std::vector<std::string> kFiles = {"a.txt", "sub/b.bin", "sub/deep/big.bin", "empty"};

void MakeSource(const std::string& src) {
  testutil::WriteFile(src + "/a.txt", std::string(100, 'a'));
  testutil::WriteFile(src + "/sub/b.bin", testutil::PatternData(200000, 1));
  testutil::WriteFile(src + "/sub/deep/big.bin", testutil::PatternData(5 * 1048576 + 4321, 2));
  testutil::WriteFile(src + "/empty", "");
}

// The drive modes: the default, and the source and destination forced onto
// one drive (read one after the other) or two (read at the same time).
const std::vector<std::vector<std::string>> kDiskModes = {
    {}, {"/disk_mode=same"}, {"/disk_mode=diff"}};

std::string ModeName(const std::vector<std::string>& m) { return m.empty() ? "default" : m[0]; }

TEST(VerifyCommandTest, EqualTreesVerifyEveryPairAndWriteNothing) {
  for (const auto& mode : kDiskModes) {
    SCOPED_TRACE(ModeName(mode));
    testutil::TempDir tmp;
    const std::string src = tmp / "src", dst = tmp / "dst";
    MakeSource(src);
    CopyTree(src, dst);
    std::vector<std::string> args = {"/cmd=verify", src + "/", "/to=" + dst};
    args.insert(args.begin() + 1, mode.begin(), mode.end());
    RunResult r = Olx(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(VerifyFilesOf(r.out), int(kFiles.size())) << r.out;
    EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 0 / ErrDirs : 0)")) << r.out;
    EXPECT_TRUE(Contains(r.out, "---- Listing (verify) Done ----")) << r.out;
    Listing l = ParseListing(r.out);
    for (const std::string& f : kFiles) {
      const std::string d = dst + "/" + f;
      EXPECT_EQ(l.mark[d], "VerifyOK") << f << "\n" << r.out;
      // The source's digest is shown; here it is the copy's too.
      EXPECT_EQ(l.digest[d], SumOf(src + "/" + f)) << f;
    }
    EXPECT_FALSE(testutil::Exists(dst + "/a.txt.ox_verify_err"));
  }
}

TEST(VerifyCommandTest, OneChangedByteWithSizeAndTimeKeptIsCaught) {
  for (const auto& mode : kDiskModes) {
    SCOPED_TRACE(ModeName(mode));
    testutil::TempDir tmp;
    const std::string src = tmp / "src", dst = tmp / "dst";
    MakeSource(src);
    CopyTree(src, dst);
    const std::string bad = dst + "/sub/deep/big.bin";
    FlipByteKeepingTime(bad, 3 * 1048576 + 11);
    std::vector<std::string> args = {"/cmd=verify", src + "/", "/to=" + dst};
    args.insert(args.begin() + 1, mode.begin(), mode.end());
    RunResult r = Olx(args);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 1 / ErrDirs : 0)")) << r.out;
    EXPECT_EQ(VerifyFilesOf(r.out), int(kFiles.size()) - 1) << r.out;
    // Both digests are named, then the copy's path.
    auto hex = [](const std::string& sum) { return sum.substr(sum.find('=') + 1); };
    const std::string msg = "Verify Error src:" + hex(SumOf(src + "/sub/deep/big.bin")) +
                            " dst:" + hex(SumOf(bad)) + " ";
    EXPECT_TRUE(Contains(r.out + r.err, msg)) << msg << "\n" << r.out << r.err;
    EXPECT_TRUE(Contains(r.out + r.err, bad)) << r.out << r.err;
    Listing l = ParseListing(r.out);
    EXPECT_EQ(l.mark[bad], "!!") << r.out;
    for (const std::string& f : {"a.txt", "sub/b.bin", "empty"})
      EXPECT_EQ(l.mark[dst + "/" + f], "VerifyOK") << f << "\n" << r.out;
    // Nothing was touched.
    EXPECT_NE(testutil::ReadFile(bad), testutil::ReadFile(src + "/sub/deep/big.bin"));
  }
}

TEST(VerifyCommandTest, PairsThatDifferAndOneSidedFilesAreOnlyListedAsSkipped) {
  testutil::TempDir tmp;
  const std::string src = tmp / "src", dst = tmp / "dst";
  MakeSource(src);
  CopyTree(src, dst);
  // Same size, other time, other content: not compared, so not an error.
  const std::string newer = dst + "/sub/b.bin";
  std::string data = testutil::ReadFile(newer);
  data[5] ^= 0x01;
  testutil::WriteFile(newer, data);
  // Other size, same time.
  const std::string longer = dst + "/a.txt";
  struct stat st {};
  ASSERT_EQ(stat(longer.c_str(), &st), 0);
  testutil::WriteFile(longer, std::string(101, 'a'));
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, longer.c_str(), times, 0), 0);
  // One side only, at the top and in a directory the other side lacks.
  testutil::WriteFile(src + "/only_src.txt", "s");
  testutil::WriteFile(src + "/newdir/inner.txt", "i");
  testutil::WriteFile(dst + "/sub/only_dst.txt", "d");

  RunResult r = Olx({"/cmd=verify", src + "/", "/to=" + dst});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 0 / ErrDirs : 0)")) << r.out;
  EXPECT_EQ(VerifyFilesOf(r.out), 2) << r.out;  // big.bin and empty
  Listing l = ParseListing(r.out);
  EXPECT_EQ(l.mark[src + "/sub/b.bin"], "Skip") << r.out;
  EXPECT_EQ(l.mark[src + "/a.txt"], "Skip") << r.out;
  EXPECT_EQ(l.mark[src + "/only_src.txt"], "Skip") << r.out;
  EXPECT_EQ(l.mark[src + "/newdir/inner.txt"], "Skip") << r.out;
  EXPECT_EQ(l.mark[dst + "/sub/only_dst.txt"], "Skip") << r.out;
  EXPECT_EQ(l.mark[dst + "/sub/deep/big.bin"], "VerifyOK") << r.out;
  EXPECT_FALSE(l.mark.count(dst + "/sub/b.bin")) << r.out;
  // Nothing was created on either side.
  EXPECT_FALSE(testutil::Exists(dst + "/only_src.txt"));
  EXPECT_FALSE(testutil::Exists(dst + "/newdir"));
  EXPECT_FALSE(testutil::Exists(src + "/sub/only_dst.txt"));
}

// A verify run only compares: a destination that is not there is an error
// naming it, never an empty tree that everything was "skipped" against, and
// nothing is made for it.
TEST(VerifyCommandTest, AMissingDestinationIsAnError) {
  testutil::TempDir tmp;
  const std::string src = tmp / "src";
  MakeSource(src);
  const std::string json = tmp / "result.json";
  for (const std::string& dst : {tmp / "none", tmp / "no/such/dst"}) {
    for (const std::string& given : {dst, dst + "/"}) {
      SCOPED_TRACE(given);
      testutil::RemoveTree(json);
      RunResult r = Olx({"/cmd=verify", "/json=" + json, src + "/", "/to=" + given});
      EXPECT_EQ(r.status, 255) << r.out << r.err;
      EXPECT_TRUE(Contains(r.out + r.err, "DestDir not found : " + dst + "\r\n")) << r.out << r.err;
      EXPECT_FALSE(Contains(r.out, "Skip ")) << r.out;
      EXPECT_FALSE(Contains(r.out, "+ " + dst)) << r.out;
      EXPECT_FALSE(testutil::Exists(dst));
      const nlohmann::json j =
          nlohmann::json::parse(testutil::ReadFile(json), nullptr, /*allow_exceptions=*/false);
      ASSERT_TRUE(j.is_object()) << testutil::ReadFile(json);
      EXPECT_EQ(j["outcome"], "refused") << j.dump();
      EXPECT_TRUE(j["counters"].is_null()) << j.dump();  // nothing written, nothing counted
    }
  }
}

// A destination tree on olx_faultfs.
class VerifyCommandFaultTest : public testutil::FaultFsFixture {};

TEST_F(VerifyCommandFaultTest, DestinationReadErrorIsReportedAndTheRunGoesOn) {
  for (const auto& mode : kDiskModes) {
    SCOPED_TRACE(ModeName(mode));
    const std::string src = tmp_ / "src", dst = mnt_ + "/dst";
    testutil::RemoveTree(src);
    testutil::RemoveTree(backing_ + "/dst");
    MakeSource(src);
    CopyTree(src, dst);
    // A pair that differs in size is never read: its failing reads go
    // unnoticed.
    testutil::WriteFile(src + "/skipped.bin", testutil::PatternData(300000, 3));
    testutil::WriteFile(dst + "/skipped.bin", testutil::PatternData(300001, 3));
    ASSERT_TRUE(fs_.EioOnRead("dst/sub/b.bin", 70000));
    ASSERT_TRUE(fs_.EioOnRead("dst/skipped.bin", 0));
    std::vector<std::string> args = {"/cmd=verify", src + "/", "/to=" + dst};
    args.insert(args.begin() + 1, mode.begin(), mode.end());
    RunResult r = Olx(args);
    ASSERT_TRUE(fs_.Clear());
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 1 / ErrDirs : 0)")) << r.out;
    EXPECT_TRUE(Contains(r.out + r.err, "MakeDigest(WaitOvl)")) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out + r.err, "Can't get dst digest")) << r.out << r.err;
    EXPECT_FALSE(Contains(r.out + r.err, dst + "/skipped.bin")) << r.out << r.err;
    Listing l = ParseListing(r.out);
    EXPECT_EQ(l.mark[dst + "/sub/b.bin"], "!!") << r.out;
    EXPECT_EQ(l.mark[src + "/skipped.bin"], "Skip") << r.out;
    // The files after the failed one were still compared.
    for (const std::string& f : {"a.txt", "sub/deep/big.bin", "empty"})
      EXPECT_EQ(l.mark[dst + "/" + f], "VerifyOK") << f << "\n" << r.out;
    EXPECT_EQ(VerifyFilesOf(r.out), 3) << r.out;
  }
}

}  // namespace
