// Black-box runs of olx onto a volume too small for the source's first file:
// with allow_cont_fsize below that file's size, it alone fails and the small
// files after it arrive. The outcome must not depend on how far that file's
// writes had got when the next file was written, so each case is run many
// times while other threads keep every CPU busy. Needs root (mounts); skipped
// otherwise.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

namespace {

using testutil::Contains;

constexpr size_t kBig = 20000000;
constexpr int kSmall = 5;
constexpr int kRuns = 10;

// Spins on every CPU until destroyed.
class BusyCpus {
 public:
  BusyCpus() {
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; i++)
      threads_.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
  }
  ~BusyCpus() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

std::string FirstEntry(const std::string& dir) {
  std::string first;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") {
        first = n;
        break;
      }
    }
    closedir(d);
  }
  return first;
}

std::string SmallName(int i) { return "after" + std::to_string(i) + ".txt"; }
std::string SmallData(int i) { return testutil::PatternData(100 * i + 1, i); }

struct Case {
  const char* name;
  bool ext2;      // a loop-mounted ext2 image (no preallocation); else tmpfs
  bool no_uring;  // the synchronous fallback
};

class OlxDiskFullTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!testutil::IsRoot()) GTEST_SKIP() << "needs root to mount";
    src_ = tmp_ / "src";
    dst_ = tmp_ / "dst";
    testutil::MakeDirs(src_);
    testutil::MakeDirs(dst_);
    if (mount("tmpfs", src_.c_str(), "tmpfs", 0, "size=64m") != 0)
      GTEST_SKIP() << "mounting a tmpfs is not permitted";
    src_mounted_ = true;
    if (GetParam().ext2) {
      if (testutil::Shell("command -v mkfs.ext2").status != 0)
        GTEST_SKIP() << "mkfs.ext2 (e2fsprogs) is missing";
      const std::string img = tmp_ / "f.img";
      testutil::RunResult r =
          testutil::Shell("truncate -s 16M '" + img + "' && mkfs.ext2 -qF '" + img +
                          "' && mount -o loop '" + img + "' '" + dst_ + "'");
      if (r.status != 0) GTEST_SKIP() << "cannot mount a loop device: " << r.err;
    } else if (mount("tmpfs", dst_.c_str(), "tmpfs", 0, "size=16m") != 0) {
      GTEST_SKIP() << "mounting a tmpfs is not permitted";
    }
    dst_mounted_ = true;

    // The big file must be listed first. tmpfs lists the newest entry
    // first; should it list the oldest first, the files are made again the
    // other way round.
    MakeSource(false);
    if (FirstEntry(src_) != "big.bin") MakeSource(true);
    ASSERT_EQ(FirstEntry(src_), "big.bin");

    testutil::WriteFile(tmp_.home() + "/Ollivex2.ini",
                        "[main]\r\nini_version=2\r\nallow_cont_fsize=1000000\r\n");
  }

  void MakeSource(bool big_first) {
    for (int i = 1; i <= kSmall; i++) testutil::RemoveTree(src_ + "/" + SmallName(i));
    testutil::RemoveTree(src_ + "/big.bin");
    if (big_first) testutil::WriteFile(src_ + "/big.bin", testutil::PatternData(kBig, 99));
    for (int i = 1; i <= kSmall; i++) testutil::WriteFile(src_ + "/" + SmallName(i), SmallData(i));
    if (!big_first) testutil::WriteFile(src_ + "/big.bin", testutil::PatternData(kBig, 99));
  }

  void TearDown() override {
    if (dst_mounted_ && umount2(dst_.c_str(), 0) != 0) umount2(dst_.c_str(), MNT_DETACH);
    if (src_mounted_) umount2(src_.c_str(), MNT_DETACH);
  }

  testutil::TempDir tmp_;
  std::string src_, dst_;
  bool src_mounted_ = false, dst_mounted_ = false;
};

TEST_P(OlxDiskFullTest, OnlyTheLargeFileFailsEveryTime) {
  const std::string to = dst_ + "/d";
  const std::vector<std::string> env{GetParam().no_uring ? "OLX_NO_URING=1" : "OLX_NO_URING="};
  BusyCpus busy;
  for (int run = 0; run < kRuns && !HasFailure(); run++) {
    SCOPED_TRACE("run " + std::to_string(run));
    testutil::RemoveTree(to);
    testutil::RunResult r = testutil::Run(
        {testutil::BinPath("olx"), "/cmd=force_copy", "/log=FALSE", src_ + "/", "/to=" + to}, env,
        "", 120);
    std::vector<std::string> errors;
    for (std::string line : testutil::Lines(r.out)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (Contains(line, "No space left on device") || Contains(line, "Aborted"))
        errors.push_back(line);
    }
    ASSERT_EQ(errors.size(), 1u) << r.out << r.err;
    EXPECT_TRUE(Contains(errors[0], "(No space left on device 28) : " + to + "/big.bin"))
        << errors[0];
    EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 1 / ErrDirs : 0)")) << r.out;
    EXPECT_FALSE(testutil::Exists(to + "/big.bin"));
    for (int i = 1; i <= kSmall; i++)
      EXPECT_TRUE(testutil::ReadFile(to + "/" + SmallName(i)) == SmallData(i)) << SmallName(i);
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, OlxDiskFullTest,
                         ::testing::Values(Case{"ext2_uring", true, false},
                                           Case{"ext2_sync", true, true},
                                           Case{"tmpfs_uring", false, false},
                                           Case{"tmpfs_sync", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
