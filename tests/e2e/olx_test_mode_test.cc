// Black-box runs of the drive test (/cmd=test): what each form of the test
// plan writes, that a read test finds every fault of the files a
// write test left, the malformed forms, leaving nothing behind (also on a
// file system without unnamed files, on a full one and when the run is
// killed). Mounts (tmpfs, the fault file system) need root; those cases are
// skipped otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testutil/faultfs.h"
#include "testutil/testutil.h"

namespace {

using testutil::Contains;
using testutil::RunResult;

uint64_t Word(const std::string& data, size_t at) {
  uint64_t w = 0;
  if (at + 8 <= data.size()) std::memcpy(&w, data.data() + at, 8);
  return w;
}

uint64_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : UINT64_MAX;
}

// The value of a result line such as "TotalFiles = 6 (2)".
std::string ResultValue(const std::string& out, const std::string& key) {
  for (std::string line : testutil::Lines(out)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(key, 0) == 0) {
      const size_t eq = line.find("= ");
      return eq == std::string::npos ? "" : line.substr(eq + 2);
    }
  }
  return "";
}

class OlxTestModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::WriteSettings(tmp_, "test_mode=1\r\n");
    testutil::MakeDirs(dst_);
  }
  RunResult Test(const std::string& plan, const std::string& dst = "",
                 const std::vector<std::string>& env = {}) {
    return testutil::Olx({"/cmd=test", "/log=FALSE", plan, "/to=" + (dst.empty() ? dst_ : dst)},
                         env);
  }
  std::string File(int d, int f, const std::string& dst = "") const {
    return (dst.empty() ? dst_ : dst) + "/dname_" + std::to_string(d) + "/fname_" +
           std::to_string(f);
  }

  testutil::TempDir tmp_;
  const std::string dst_ = tmp_ / "dst";
};

TEST_F(OlxTestModeTest, WriteFormsWriteWhatTheySay) {
  struct Case {
    const char* plan;
    uint64_t size;
    int dirs, files;
    bool pattern, kept;
    const char* total_files;
    const char* total_write;
  } cases[] = {
      {"w=100K-1,2,3", 102399, 2, 3, true, true, "6 (2)", "0.6 MiB"},
      {"w=1M+5 1 2", (1 << 20) + 5, 1, 2, true, true, "2 (1)", "2.0 MiB"},
      {"w=64k,1,2,1", 65536, 1, 2, false, true, "2 (1)", "0.1 MiB"},
      {"w=64K,1,2,0x2", 65536, 1, 2, false, true, "2 (1)", "0.1 MiB"},
      {"w=64K,2,2,0,3", 65536, 2, 2, true, true, "12 (2)", "0.8 MiB"},
      {"w=0,1,3", 0, 1, 3, false, true, "3 (1)", "0.0 MiB"},
      {"w=64K,2,3,4", 65536, 2, 3, true, false, "6 (2)", "0.4 MiB"},
      {"w=64K,1,2,4,2", 65536, 1, 2, true, false, "4 (2)", "0.2 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    testutil::RemoveTree(dst_);
    testutil::MakeDirs(dst_);
    RunResult r = Test(c.plan);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, c.plan)) << r.out;
    EXPECT_TRUE(Contains(r.out, "<Command> Test Write")) << r.out;
    EXPECT_EQ(ResultValue(r.out, "TotalFiles"), c.total_files) << r.out;
    EXPECT_EQ(ResultValue(r.out, "TotalWrite"), c.total_write) << r.out;
    EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 0 / ErrDirs : 0)")) << r.out;
    if (!c.kept) {
      EXPECT_TRUE(testutil::TreeEntries(dst_).empty()) << testutil::TreeEntries(dst_).size();
      continue;
    }
    std::set<std::string> want;
    for (int d = 0; d < c.dirs; d++) {
      want.insert("dname_" + std::to_string(d) + "/");
      for (int f = 0; f < c.files; f++)
        want.insert("dname_" + std::to_string(d) + "/fname_" + std::to_string(f));
    }
    EXPECT_EQ(testutil::TreeEntries(dst_), want);
    for (int d = 0; d < c.dirs; d++)
      for (int f = 0; f < c.files; f++) EXPECT_EQ(SizeOf(File(d, f)), c.size);
    if (c.size < 32) continue;
    const std::string data = testutil::ReadFile(File(c.dirs - 1, c.files - 1));
    const bool header = (Word(data, 0) & 0xFFFF) == 0xDAFC;
    EXPECT_EQ(header, c.pattern);
    EXPECT_EQ(Word(data, 8) == 0x1A00000000000008ull, c.pattern);
    if (c.pattern) {
      // Every word of the file's first block up to the next marker holds
      // its own offset.
      for (size_t at = 8; at <= 8 * 101; at += 8)
        ASSERT_EQ(Word(data, at), 0x1A00000000000000ull + at) << at;
      EXPECT_EQ(Word(data, 8 * 102) & 0xFFFF, 0xDCFCu);
      // Two files never carry the same id.
      const std::string first = testutil::ReadFile(File(0, 0));
      EXPECT_NE(Word(first, 0), Word(data, 0));
      // What the last loop wrote reads back as one test.
      RunResult rd = Test("r=");
      EXPECT_EQ(rd.status, 0) << rd.out;
      EXPECT_TRUE(Contains(rd.out, " No Errors")) << rd.out;
    }
  }
}

TEST_F(OlxTestModeTest, ReadFindsEveryFileAndCountsLoops) {
  ASSERT_EQ(Test("w=1M+5,2,3").status, 0);
  struct Case {
    const char* plan;
    const char* no_uring;  // the synchronous fallback's reads
  } cases[] = {{"r=", ""}, {"r=", "1"}, {"r=2", ""}, {"r=1", ""}, {"r=0,2", ""}};
  for (const Case& c : cases) {
    const std::string plan = c.plan;
    SCOPED_TRACE(plan + " OLX_NO_URING=" + c.no_uring);
    RunResult r = Test(plan, "", {"OLX_NO_URING=" + std::string(c.no_uring)});
    EXPECT_EQ(r.status, 0) << r.out;
    const bool twice = plan == "r=0,2";
    EXPECT_EQ(ResultValue(r.out, "TotalRead"), twice ? "12 MiB" : "6.0 MiB") << r.out;
    EXPECT_EQ(ResultValue(r.out, "TotalFiles"), twice ? "12 (0)" : "6 (0)") << r.out;
    EXPECT_TRUE(Contains(r.out, " No Errors")) << r.out;
  }
  // The files stay as they were.
  EXPECT_EQ(SizeOf(File(1, 2)), uint64_t((1 << 20) + 5));
}

TEST_F(OlxTestModeTest, ReadWithoutTestFilesReadsNothing) {
  testutil::WriteFile(dst_ + "/other.txt", "x");
  RunResult r = Test("r=");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ResultValue(r.out, "TotalRead"), "0.0 MiB") << r.out;
  EXPECT_EQ(ResultValue(r.out, "TotalFiles"), "0 (0)") << r.out;
}

TEST_F(OlxTestModeTest, ReadReportsEachDamagedFile) {
  ASSERT_EQ(Test("w=256K,2,4").status, 0);
  const std::string other = tmp_ / "other";
  testutil::MakeDirs(other);
  ASSERT_EQ(Test("w=256K,2,4", other).status, 0);
  // Missing, cut short, one byte changed, a file of the other test, and a
  // block of the file moved (a device that misplaces data).
  testutil::RemoveTree(File(0, 1));
  ASSERT_EQ(truncate(File(0, 3).c_str(), 100000), 0);
  std::string d = testutil::ReadFile(File(1, 0));
  d[70001] ^= 0x40;
  testutil::WriteFile(File(1, 0), d);
  testutil::WriteFile(File(1, 1), testutil::ReadFile(File(1, 1, other)));
  d = testutil::ReadFile(File(1, 3));
  std::memcpy(&d[131072], &d[0], 65536);
  testutil::WriteFile(File(1, 3), d);

  RunResult r = Test("r=");
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_TRUE(Contains(r.out, "Test file missing : " + File(0, 1))) << r.out;
  EXPECT_TRUE(Contains(r.out, "Test file too short (100000 of 262144 bytes) : " + File(0, 3)))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "Test pattern mismatch at offset 70000 : " + File(1, 0))) << r.out;
  EXPECT_TRUE(Contains(r.out, "Test pattern mismatch at offset 0 : " + File(1, 1))) << r.out;
  EXPECT_TRUE(Contains(r.out, "Test pattern mismatch at offset 131072 : " + File(1, 3))) << r.out;
  EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 5 / ErrDirs : 0)")) << r.out;
  EXPECT_EQ(ResultValue(r.out, "TotalFiles"), "3 (0)") << r.out;
  for (int f : {0, 2}) EXPECT_FALSE(Contains(r.out, File(0, f))) << r.out;
  // Without the check the same files only count what could be read.
  r = Test("r=1");
  EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 2 / ErrDirs : 0)")) << r.out;
}

TEST_F(OlxTestModeTest, MalformedPlansWriteNothing) {
  for (const char* plan :
       {"x=1", "w=1G", "w=1G,2", "w=1G,0,3", "w=1G,2,0", "w=1Q,1,1", "w=1G-2G,1,1", "w=99E,1,1",
        "w=1G,1,1,8", "w=1G,1,1,0,0", "r=1,2,3", "W=1M,1,1"}) {
    SCOPED_TRACE(plan);
    RunResult r = Test(plan);
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_TRUE(
        Contains(r.out, "format err (w=file-size,n-dirs,n-files[,opt,loop] | r=[opt,loop])"))
        << r.out;
    EXPECT_TRUE(testutil::TreeEntries(dst_).empty());
  }
}

TEST_F(OlxTestModeTest, RefusedUnlessTheSettingsOfferIt) {
  testutil::WriteSettings(tmp_, "");
  RunResult r = Test("w=1M,1,1");
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(Contains(r.out + r.err, "/cmd=test is not recognized")) << r.out << r.err;
  EXPECT_TRUE(testutil::TreeEntries(dst_).empty());
}

TEST_F(OlxTestModeTest, KilledRunLeavesNoTestFile) {
  // A test large enough to be stopped while it writes.
  for (int sig : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(sig);
    testutil::RemoveTree(dst_);
    testutil::MakeDirs(dst_);
    testutil::OlxChild child({"/cmd=test", "/log=FALSE", "w=64M,1,400,4", "/to=" + dst_},
                             tmp_ / "out", tmp_ / "err");
    ASSERT_TRUE(child.started());
    // The directory exists once the writer is at work.
    ASSERT_TRUE(testutil::WaitForFile(dst_ + "/dname_0", 0, 30));
    usleep(300000);
    child.Signal(sig);
    EXPECT_NE(child.Wait(60), -1);
    std::set<std::string> left = testutil::TreeEntries(dst_);
    // A killed run may leave the empty directory it was writing into, a
    // stopped one removes it.
    if (sig == SIGKILL) left.erase("dname_0/");
    EXPECT_TRUE(left.empty()) << *left.begin();
  }
}

class OlxTestModeMountTest : public OlxTestModeTest {
 protected:
  void SetUp() override {
    OlxTestModeTest::SetUp();
    if (!testutil::IsRoot()) GTEST_SKIP() << "needs root to mount";
    if (mount("tmpfs", dst_.c_str(), "tmpfs", 0, "size=8m") != 0)
      GTEST_SKIP() << "mounting a tmpfs is not permitted";
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_ && umount2(dst_.c_str(), 0) != 0) umount2(dst_.c_str(), MNT_DETACH);
  }
  bool mounted_ = false;
};

TEST_F(OlxTestModeMountTest, FullVolumeFailsLikeACopy) {
  // Four 3 MiB files on 8 MiB: the one that finds the volume full is
  // reported and leaves nothing of itself; those that arrived are whole.
  RunResult r = Test("w=3M,1,4");
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_TRUE(Contains(r.out, "No space left on device")) << r.out;
  for (int f = 0; f < 4; f++) {
    const uint64_t size = SizeOf(File(0, f));
    EXPECT_TRUE(size == UINT64_MAX || size == (3u << 20)) << f << " " << size;
  }
  testutil::RemoveTree(dst_ + "/dname_0");
  // Leaving nothing behind, a file too large for the volume fails and
  // leaves nothing, and neither do the others.
  r = Test("w=9M,2,2,4");
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_TRUE(Contains(r.out, "No space left on device")) << r.out;
  EXPECT_TRUE(testutil::TreeEntries(dst_).empty()) << testutil::TreeEntries(dst_).size();
  // And files that fit each leave before the next is written.
  r = Test("w=3M,2,4,4");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(testutil::TreeEntries(dst_).empty());
}

class OlxTestModeFaultTest : public testutil::FaultFsFixture {
 protected:
  void SetUp() override {
    testutil::FaultFsFixture::SetUp();
    if (IsSkipped()) return;
    testutil::WriteSettings(tmp_, "test_mode=1\r\n");
  }
  RunResult Test(const std::string& plan) {
    return testutil::Olx({"/cmd=test", "/log=FALSE", plan, "/to=" + mnt_});
  }
};

TEST_F(OlxTestModeFaultTest, FlippedByteOnReadIsReported) {
  ASSERT_EQ(Test("w=300K,1,3").status, 0);
  ASSERT_TRUE(fs_.FlipByteOnRead("dname_0/fname_1", 200003));
  RunResult r = Test("r=");
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_TRUE(
      Contains(r.out, "Test pattern mismatch at offset 200000 : " + mnt_ + "/dname_0/fname_1"))
      << r.out;
  EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 1 / ErrDirs : 0)")) << r.out;
  // The backing file is sound: the fault was the read's.
  fs_.Clear();
  r = Test("r=");
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(OlxTestModeFaultTest, NothingLeftWithoutUnnamedFiles) {
  // This file system has no unnamed files: each is made with a name that
  // goes at once.
  RunResult r = Test("w=200K,2,3,4");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ResultValue(r.out, "TotalFiles"), "6 (2)") << r.out;
  EXPECT_TRUE(testutil::TreeEntries(backing_).empty()) << *testutil::TreeEntries(backing_).begin();
}

}  // namespace
