// Settings files with hostile numbers: olx copies the tree with working
// values or refuses to start with a message, but never crashes, never hangs
// and never leaves a partial file behind.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace {

using testutil::Contains;

constexpr int kLimitSec = 20;

const char* const kIntExtremes[] = {"-2147483648", "-1", "0", "2147483647"};
const char* const kInt64Extremes[] = {"-9223372036854775808", "-1", "0", "9223372036854775807"};

// Runs a copy of a small tree with `keys` in [main] and checks the outcome.
void CheckCopy(const std::string& keys) {
  SCOPED_TRACE(keys);
  testutil::TempDir tmp;
  const std::string src = tmp / "src", dst = tmp / "dst";
  // Larger than one I/O and the unbuffered threshold, so that requests are
  // split and rounded to the cluster size.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", std::string(100, 'a')},
      {"sub/b.bin", testutil::PatternData(1536 * 1024 + 333, 7)},
      {"sub/deep/c.txt", "0123456789"},
      {"sub/deep/empty", ""},
  };
  for (const auto& [name, data] : files) testutil::WriteFile(src + "/" + name, data);
  testutil::WriteFile(tmp.home() + "/Ollivex2.ini", "[main]\r\nini_version=2\r\n" + keys);

  auto t0 = std::chrono::steady_clock::now();
  auto r = testutil::Run({testutil::BinPath("olx"), "/cmd=force_copy", src + "/", "/to=" + dst}, {},
                         "", kLimitSec);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::string all = r.out + r.err;

  ASSERT_FALSE(r.status == 128 + 9 && secs >= kLimitSec - 1)
      << "no end within " << kLimitSec << " s\n"
      << all;
  ASSERT_TRUE(r.status == 0 || r.status == 255) << "status " << r.status << "\n" << all;
  EXPECT_FALSE(Contains(all, "terminate called") || Contains(all, "runtime error") ||
               Contains(all, "AddressSanitizer"))
      << all;
  if (r.status == 0) {
    for (const auto& [name, data] : files) {
      ASSERT_TRUE(testutil::Exists(dst + "/" + name)) << name << "\n" << all;
      EXPECT_TRUE(testutil::ReadFile(dst + "/" + name) == data) << name;
    }
  } else {
    // A refused start says why before the run log's verdict.
    EXPECT_TRUE(Contains(all, "Initialize Error")) << all;
    for (const auto& [name, data] : files) {
      std::string path = dst + "/" + name;
      if (testutil::Exists(path)) {
        EXPECT_TRUE(testutil::ReadFile(path) == data) << name;
      }
    }
  }
}

void CheckEach(const std::vector<std::string>& keys, const char* const* values, size_t n,
               const std::string& extra = "") {
  for (const std::string& k : keys) {
    for (size_t i = 0; i < n; i++) CheckCopy(extra + k + "=" + values[i] + "\r\n");
  }
}

// Buffer, I/O and record sizes: the numbers that size allocations.
TEST(HostileSettingsTest, SizesOfBuffersAndIo) {
  const std::vector<std::string> keys = {
      "bufsize",      "max_ovlnum3",  "max_ovlsize",    "max_openfiles",   "max_attrsize2",
      "max_dirsize2", "max_movesize", "max_digestsize", "max_clustersize", "min_clustersize",
      "max_linkhash", "max_attrsize", "max_dirsize",
  };
  CheckEach(keys, kIntExtremes, std::size(kIntExtremes));
  for (const char* keys_text : {
           "min_clustersize=1073741824\r\n",
           "max_clustersize=1073741824\r\nmin_clustersize=1073741824\r\n",
           "max_clustersize=536870912\r\nmin_clustersize=67108864\r\nbufsize=17\r\n",
           "max_clustersize=512\r\nmin_clustersize=1048576\r\n",
           "max_ovlnum3=1000000\r\nmax_ovlsize=4095\r\n",
           "max_ovlnum3=504\r\n",
           "max_openfiles=1\r\n",
       }) {
    CheckCopy(keys_text);
  }
}

// Speed, pacing and counts that drive loops and waits. A speed level of 0 is
// the documented suspended state and is left out.
TEST(HostileSettingsTest, SpeedAndCounts) {
  for (const char* v : {"-2147483648", "-5", "-1", "2147483647"}) {
    CheckCopy(std::string("speed_level=") + v + "\r\n");
  }
  CheckCopy("speed_level=12\r\n");
  CheckEach({"wait_lv"}, kIntExtremes, std::size(kIntExtremes), "speed_level=10\r\n");
  CheckCopy("speed_level=10\r\nwait_lv=134217727\r\n");
  const std::vector<std::string> keys = {
      "max_runnum",  "max_history", "infoSpan2", "infoRate",           "priority",
      "cpuAffinity", "preAlloc2",   "disk_mode", "finish_notify_tout", "use_overlapio",
  };
  CheckEach(keys, kIntExtremes, std::size(kIntExtremes));
}

// Times, thresholds and modes.
TEST(HostileSettingsTest, TimesThresholdsAndModes) {
  CheckEach({"timediff_grace", "nonbuf_minsize_ntfs2", "nonbuf_minsize_fat", "allow_cont_fsize"},
            kInt64Extremes, std::size(kInt64Extremes));
  const std::vector<std::string> keys = {
      "dlsvt",       "filelog_mode",   "hash_mode3",  "hash_mode2", "estimate_mode",
      "netdrv_mode", "write_truncate", "large_fetch", "reparse2",
  };
  CheckEach(keys, kIntExtremes, std::size(kIntExtremes));
}

}  // namespace
