#include "verify/check_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "digest/digest.h"
#include "os/fd.h"
#include "testutil/held_io.h"
#include "testutil/testutil.h"

namespace verify {
namespace {

constexpr uint32_t kSmall = 16384;  // the workers' limit in these tests

using testutil::HeldIo;
using testutil::HeldIoControl;

std::string HexOf(int type, const std::string& data) {
  digest::TDigest d;
  EXPECT_TRUE(d.Init(type));
  uint8_t v[digest::kMaxDigestSize] = {};
  if (data.empty()) {
    d.GetZeroVal(v);
  } else {
    EXPECT_TRUE(d.Update(data.data(), uint32_t(data.size())));
    EXPECT_TRUE(d.GetVal(v));
  }
  return digest::DigestToHex(v, d.Size());
}

class CheckPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = os::UniqueFd(::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_);
    if (!testutil::TakesUserXattrs(tmp_.path()))
      GTEST_SKIP() << "the temporary directory takes no user attributes";
  }

  // A file of `size` bytes with a record of its own digest (`record` false:
  // none).
  void Make(const std::string& name, size_t size, bool record = true) {
    const std::string data = testutil::PatternData(size, uint32_t(names_.size()) + 7);
    testutil::WriteFile(tmp_ / name, data);
    names_.push_back(name);
    sizes_.push_back(size);
    if (!record) return;
    digest::TDigest d;
    ASSERT_TRUE(d.Init(digest::DIGEST_XXH3));
    uint8_t v[digest::kMaxDigestSize] = {};
    if (size == 0) {
      d.GetZeroVal(v);
    } else {
      ASSERT_TRUE(d.Update(data.data(), uint32_t(size)));
      ASSERT_TRUE(d.GetVal(v));
    }
    RecordInput in;
    in.type = digest::DIGEST_XXH3;
    in.src_digest = v;
    in.size = int64_t(size);
    ASSERT_EQ(WriteStatus::kWritten, WriteVerifyInfoAt(dir_.get(), name.c_str(), in));
  }

  CheckPool::Options Opts(uint32_t workers, uint32_t window) {
    CheckPool::Options o;
    o.workers = workers;
    o.window = window;
    o.small_limit = kSmall;
    o.new_io = [this](uint32_t depth) { return std::make_unique<HeldIo>(&io_, depth); };
    o.aborted = [this] { return aborted_.load(); };
    return o;
  }

  // What a check of file `i` on its own, one after the other, gives.
  CheckOutcome Sequential(size_t i) {
    return CheckVerifyInfoAt(dir_.get(), names_[i].c_str(), false, CheckMode::kCheck, sizes_[i],
                             [&](int type, uint8_t* out) {
                               const std::string hex =
                                   HexOf(type, testutil::ReadFile(tmp_ / names_[i]));
                               for (size_t k = 0; k < hex.size() / 2; ++k)
                                 out[k] = uint8_t(std::stoi(hex.substr(2 * k, 2), nullptr, 16));
                               return true;
                             });
  }

  testutil::TempDir tmp_;
  os::UniqueFd dir_;
  std::vector<std::string> names_;
  std::vector<uint64_t> sizes_;
  HeldIoControl io_;
  std::atomic<bool> aborted_{false};
};

// Files added ahead and finished out of order come back in the order they
// were added, each with the outcome a check of it on its own gives; the
// failures among them (a changed file, one without a record, one whose size
// changed, one that is not examined) stay at their places.
TEST_F(CheckPoolTest, OutcomesComeBackInOrderWithFailuresInPlace) {
  for (int i = 0; i < 120; ++i) {
    // Large reads first in each group of six, so later files overtake them.
    static const size_t kSizes[] = {12000, 1, 4096, 0, 700, 9000};
    Make("f" + std::to_string(i), kSizes[i % 6], i != 41);
  }
  Make("big", kSmall * 3);  // beyond the workers: the digest is the taker's
  // A changed file: its record no longer matches.
  std::string data = testutil::ReadFile(tmp_ / "f17");
  data[5] ^= 1;
  testutil::WriteFile(tmp_ / "f17", data);
  // A file whose size changed since its record was written.
  testutil::WriteFile(tmp_ / "f60", testutil::PatternData(33, 1));
  sizes_[60] = 33;
  const size_t kSkipped = 90;  // added with examine false

  io_.slow_from = 8192;
  io_.slow_ms = 15;
  CheckPool pool;
  ASSERT_TRUE(pool.Start(Opts(4, 16)));
  size_t ahead = 0;
  std::vector<uint32_t> kinds;
  for (size_t i = 0; i < names_.size(); ++i) {
    while (ahead < names_.size() && !pool.Full()) {
      pool.Add(dir_.get(), names_[ahead].data(), names_[ahead].size(), false, sizes_[ahead],
               ahead != kSkipped);
      ++ahead;
    }
    CheckPool::Result& r = pool.Take();
    SCOPED_TRACE(names_[i]);
    if (i == kSkipped) {
      EXPECT_EQ(0u, r.out.kind);
      EXPECT_FALSE(r.digest_pending);
      kinds.push_back(0);
      continue;
    }
    const CheckOutcome want = Sequential(i);
    EXPECT_EQ(sizes_[i] > kSmall && want.kind != kLineNoInfo, r.digest_pending);
    if (r.digest_pending) {
      // The taker's share: as the reader does it with its own digester.
      const std::string hex = HexOf(r.out.record.type, testutil::ReadFile(tmp_ / names_[i]));
      uint8_t v[digest::kMaxDigestSize] = {};
      for (size_t k = 0; k < hex.size() / 2; ++k)
        v[k] = uint8_t(std::stoi(hex.substr(2 * k, 2), nullptr, 16));
      FinishCheck(true, v, &r.out);
    }
    EXPECT_EQ(want.kind, r.out.kind);
    EXPECT_EQ(want.text, r.out.text);
    EXPECT_EQ(want.list_failure, r.out.list_failure);
    if (want.kind == kLineVerifyNG)
      EXPECT_EQ(0, std::memcmp(want.digest, r.out.digest, digest::kMaxDigestSize));
    kinds.push_back(r.out.kind);
  }
  EXPECT_EQ(0u, pool.Pending());
  ASSERT_EQ(names_.size(), kinds.size());
  EXPECT_EQ(kLineVerifyNG, kinds[17]);
  EXPECT_EQ(kLineNoInfo, kinds[41]);
  EXPECT_EQ(kLineSizeNG, kinds[60]);
  EXPECT_EQ(kLineVerifyOK, kinds[18]);
  EXPECT_EQ(kLineVerifyOK, kinds.back());
}

// A run cancelled while reads are in flight: the reads under way finish,
// every file not yet started comes back unread (ReadErr), Drain forgets what
// is left, and the pool serves the next level as before.
TEST_F(CheckPoolTest, CancelWithReadsInFlight) {
  for (int i = 0; i < 40; ++i) Make("f" + std::to_string(i), 5000);
  io_.gated = true;
  CheckPool pool;
  ASSERT_TRUE(pool.Start(Opts(3, 32)));
  for (size_t i = 0; i < 32; ++i)
    pool.Add(dir_.get(), names_[i].data(), names_[i].size(), false, sizes_[i]);
  ASSERT_TRUE(pool.Full());
  ASSERT_TRUE(io_.WaitSubmitted(3));  // one read per worker, held at the gate
  aborted_ = true;
  io_.Open();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kLineVerifyOK, pool.Take().out.kind) << i;
  for (int i = 3; i < 10; ++i) EXPECT_EQ(kLineReadErr, pool.Take().out.kind) << i;
  EXPECT_EQ(3, io_.submitted);  // nothing was read after the cancel
  pool.Drain();
  EXPECT_EQ(0u, pool.Pending());

  aborted_ = false;
  for (size_t i = 32; i < 40; ++i)
    pool.Add(dir_.get(), names_[i].data(), names_[i].size(), false, sizes_[i]);
  for (size_t i = 32; i < 40; ++i) EXPECT_EQ(kLineVerifyOK, pool.Take().out.kind) << i;
}

}  // namespace
}  // namespace verify
