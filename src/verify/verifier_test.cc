// The Verifier on real files in a temporary directory, driven through its
// ring by a fake host that records every report, count, list line and
// outcome.
#include "verify/verifier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "digest/digest.h"
#include "engine/confirm_err.h"
#include "engine/list_buf.h"
#include "engine/run_params.h"
#include "os/fs_ops.h"
#include "os/xattr.h"
#include "testutil/faultfs.h"
#include "testutil/held_io.h"
#include "testutil/testutil.h"
#include "verify/verify_info.h"

namespace verify {
namespace {

// The values the Verifier shares with the engine it is wired into.
static_assert(kVfVerifySrc == engine::VF_VERIFY_SRC && kVfFailDelete == engine::VF_FAIL_DELETE &&
              kVfFailOldTime == engine::VF_FAIL_OLDTIME &&
              kVfFailNoAction == engine::VF_FAIL_NOACTION &&
              kVfStoreInfo == engine::VF_STORE_INFO && kVfMarkTime == engine::VF_MARK_TIME);
static_assert(kErrNoSysMsg == engine::CE_NOSYSMSG);
// 1980-01-01 00:00:00 UTC is 315532800 s after the Unix epoch.
static_assert(kFailedCopyTime == os::kFileTimeUnixEpoch + 315532800LL * 10000000LL);
static_assert(kListFile == engine::LK_FILE && kListSymlink == engine::LK_SYMLINK &&
              kListVerifyFailed == engine::LK_VERIFY_FAILED);

struct Reported {
  std::string text, path;
  uint32_t flags;
  int err;
};

struct Listed {
  std::string path;
  uint32_t kind;
  int64_t mtime, size;
  std::string hex;
};

class FakeHost : public VerifyHost {
 public:
  int ConfirmErr(const char* text, const char* path, uint32_t flags) override {
    int err = errno;
    reports.push_back({text, path ? path : "", flags, (flags & kErrNoSysMsg) ? 0 : err});
    return 2;
  }
  void Count(VerifyCounter which, uint64_t n) override { counts[which] += n; }
  void ListLine(const VerifyListLine& l) override {
    EXPECT_EQ(l.digest_hex, digest::DigestToHex(l.digest, l.digest_len));
    lines.push_back({std::string(l.path), l.kind, l.mtime, l.size, std::string(l.digest_hex)});
  }
  bool IsAborted() const override { return aborted; }
  void WaitCheck() override { ++paced; }
  void OnResult(uint64_t id, VerifyResult r) override { results.push_back({id, r}); }
  std::unique_ptr<os::AsyncIo> NewAsyncIo(uint32_t depth) override {
    return io_factory ? io_factory(depth) : os::NewAsyncIo(depth);
  }

  uint64_t Get(VerifyCounter c) { return counts[c]; }
  void Reset() {
    reports.clear();
    counts.clear();
    lines.clear();
    results.clear();
    aborted = false;
    paced = 0;
  }

  std::vector<Reported> reports;
  std::map<VerifyCounter, uint64_t> counts;
  std::vector<Listed> lines;
  std::vector<std::pair<uint64_t, VerifyResult>> results;
  std::atomic<bool> aborted{false};
  int paced = 0;
  std::function<std::unique_ptr<os::AsyncIo>(uint32_t)> io_factory;
};

using testutil::HeldIo;
using testutil::HeldIoControl;

constexpr int kType = digest::DIGEST_XXH3;
constexpr int64_t kMtime = 132224078451234567LL;     // 2020-01-02 03:04:05.1234567 UTC
constexpr int64_t kMarkTime = 119600928000000000LL;  // 1980-01-02, copies not yet verified

std::string DigestOf(const std::string& data, int type = kType) {
  digest::TDigest d;
  EXPECT_TRUE(d.Init(type));
  uint8_t v[digest::kMaxDigestSize] = {};
  if (data.empty())
    d.GetZeroVal(v);
  else {
    EXPECT_TRUE(d.Update(data.data(), static_cast<uint32_t>(data.size())));
    EXPECT_TRUE(d.GetVal(v));
  }
  return std::string(reinterpret_cast<char*>(v), d.Size());
}

std::string Hex(const std::string& v) {
  return digest::DigestToHex(reinterpret_cast<const uint8_t*>(v.data()), v.size());
}

os::EntryInfo Stat(const std::string& path) {
  os::EntryInfo e;
  EXPECT_TRUE(os::StatAt(AT_FDCWD, path.c_str(), false, &e)) << path;
  return e;
}

// Sets or clears the immutable flag (root, on file systems that have it).
bool SetImmutable(const std::string& path, bool on) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return ok;
}

class VerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::MakeDirs(tmp_ / "src");
    testutil::MakeDirs(tmp_ / "dst");
    data_ = testutil::PatternData(300000, 11);
  }

  std::string Src(const std::string& name) { return tmp_ / ("src/" + name); }
  std::string Dst(const std::string& name) { return tmp_ / ("dst/" + name); }

  // Writes the source and the destination (`dst_data`, else the same).
  void MakeCopy(const std::string& name, const std::string& data,
                const std::string* dst_data = nullptr) {
    testutil::WriteFile(Src(name), data);
    testutil::WriteFile(Dst(name), dst_data ? *dst_data : data);
    ASSERT_TRUE(os::SetTimesAt(AT_FDCWD, Dst(name).c_str(), -1, kMtime, 0, 42));
  }

  // The entry the writer would hand over for `name` with the digest of
  // `src_data` as the copy computed it.
  VerifyItem Item(const std::string& name, const std::string& src_data, uint64_t id = 1) {
    digests_.push_back(DigestOf(src_data));
    paths_.push_back(Dst(name));
    paths_.push_back(Src(name));
    VerifyItem it;
    it.file_id = id;
    it.size = src_data.size();
    it.mtime = kMtime;
    it.mtime_rem = 42;
    it.dst_path = paths_[paths_.size() - 2];
    it.src_path = paths_.back();
    it.src_digest = reinterpret_cast<const uint8_t*>(digests_.back().data());
    it.digest_len = digests_.back().size();
    return it;
  }

  // Runs a Verifier over `items` and an end entry; returns what Run said.
  bool Verify(const std::vector<VerifyItem>& items, uint32_t flags, bool records = true,
              uint32_t workers = 0) {
    VerifierConfig cfg;
    cfg.verify_flags = flags;
    cfg.digest_type = kType;
    cfg.dst_records = records;
    cfg.chunk = 64 * 1024;
    cfg.depth = 3;
    cfg.workers = workers;
    cfg.window = 8;
    cfg.small_limit = 32 * 1024;
    Verifier v(&host_);
    EXPECT_TRUE(v.Init(cfg));
    DigestRing ring;
    EXPECT_TRUE(ring.Init(1 << 20));
    for (const VerifyItem& it : items) EXPECT_TRUE(PushVerifyEntry(&ring, it, {}));
    EXPECT_TRUE(PushVerifyEnd(&ring, {}));
    bool ended = v.Run(&ring);
    EXPECT_TRUE(ring.Empty());
    return ended;
  }

  std::string Flipped(const std::string& data, size_t at) {
    std::string d = data;
    d[at] = static_cast<char>(d[at] ^ 0xff);
    return d;
  }

  testutil::TempDir tmp_;
  FakeHost host_;
  std::string data_;
  // What the items point into; a deque keeps them in place as it grows.
  std::deque<std::string> digests_;
  std::deque<std::string> paths_;
};

TEST_F(VerifierTest, GoodCopyVerifiesCountsAndLists) {
  MakeCopy("a.bin", data_);
  ASSERT_TRUE(Verify({Item("a.bin", data_, 7)}, 0));
  EXPECT_TRUE(host_.reports.empty());
  EXPECT_EQ(host_.Get(VerifyCounter::kVerifyFiles), 1u);
  EXPECT_EQ(host_.Get(VerifyCounter::kVerifyDstTrans), data_.size());
  EXPECT_EQ(host_.Get(VerifyCounter::kVerifySrcTrans), 0u);
  EXPECT_EQ(host_.Get(VerifyCounter::kReadErrFiles), 0u);
  EXPECT_GT(host_.paced, 0);
  ASSERT_EQ(host_.lines.size(), 1u);
  EXPECT_EQ(host_.lines[0].path, Dst("a.bin"));
  EXPECT_EQ(host_.lines[0].kind, kListFile);
  EXPECT_EQ(host_.lines[0].mtime, kMtime);
  EXPECT_EQ(host_.lines[0].size, int64_t(data_.size()));
  EXPECT_EQ(host_.lines[0].hex, Hex(DigestOf(data_)));
  ASSERT_EQ(host_.results.size(), 1u);
  EXPECT_EQ(host_.results[0], std::make_pair(uint64_t(7), VerifyResult::kVerified));
  // Nothing was done to the file.
  EXPECT_EQ(testutil::ReadFile(Dst("a.bin")), data_);
  EXPECT_EQ(Stat(Dst("a.bin")).mtime, kMtime);
}

// A copy with one byte changed fails; each failure action does what it says
// and the report carries both digests and the action's words exactly.
TEST_F(VerifierTest, MismatchRunsTheFailureAction) {
  enum Expect { kRenamed, kDeleted, kOldTime, kKept };
  const struct {
    uint32_t flags;
    const char* words;
    Expect expect;
  } cases[] = {
      {0, "in and it was renamed (.ox_verify_err)", kRenamed},
      {kVfFailDelete, "and it was deleted", kDeleted},
      {kVfFailOldTime, "and the timestamp was changed to 1980-01-01", kOldTime},
      {kVfFailOldTime | kVfFailDelete, "and the timestamp was changed to 1980-01-01", kOldTime},
      {kVfFailNoAction, "", kKept},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    host_.Reset();
    const std::string name = "f" + std::to_string(n++);
    const std::string bad = Flipped(data_, 123457);
    MakeCopy(name, data_, &bad);
    ASSERT_TRUE(Verify({Item(name, data_)}, c.flags));

    ASSERT_EQ(host_.reports.size(), 1u);
    EXPECT_EQ(host_.reports[0].text, "Verify Error src:" + Hex(DigestOf(data_)) +
                                         " dst:" + Hex(DigestOf(bad)) + " " + c.words);
    EXPECT_EQ(host_.reports[0].path, Dst(name));
    EXPECT_EQ(host_.reports[0].flags, kErrNoSysMsg);
    EXPECT_EQ(host_.Get(VerifyCounter::kReadErrFiles), 1u);
    EXPECT_EQ(host_.Get(VerifyCounter::kVerifyFiles), 0u);
    ASSERT_EQ(host_.lines.size(), 1u);
    EXPECT_EQ(host_.lines[0].kind, kListFile | kListVerifyFailed);
    EXPECT_EQ(host_.lines[0].hex, Hex(DigestOf(bad)));
    ASSERT_EQ(host_.results.size(), 1u);
    EXPECT_EQ(host_.results[0].second, VerifyResult::kFailed);

    const bool there = testutil::Exists(Dst(name));
    switch (c.expect) {
      case kRenamed:
        EXPECT_FALSE(there);
        EXPECT_EQ(testutil::ReadFile(Dst(name) + kFailedSuffix), bad);
        break;
      case kDeleted:
        EXPECT_FALSE(there);
        EXPECT_FALSE(testutil::Exists(Dst(name) + kFailedSuffix));
        break;
      case kOldTime: {
        ASSERT_TRUE(there);
        os::EntryInfo e = Stat(Dst(name));
        EXPECT_EQ(e.mtime, kFailedCopyTime);
        EXPECT_EQ(e.atime, kFailedCopyTime);
        break;
      }
      case kKept:
        ASSERT_TRUE(there);
        EXPECT_EQ(testutil::ReadFile(Dst(name)), bad);
        EXPECT_EQ(Stat(Dst(name)).mtime, kMtime);
        break;
    }
  }
}

// A destination that cannot be read, or is shorter than written, fails as a
// read error: the read failure is reported first, then the failure; only the
// short copy, whose data is known to be wrong, is acted on.
TEST_F(VerifierTest, UnreadableOrShortDestinationFails) {
  const std::string shorter = data_.substr(0, data_.size() - 1000);
  MakeCopy("short", data_, &shorter);
  testutil::WriteFile(Src("gone"), data_);
  ASSERT_TRUE(Verify({Item("short", data_, 1), Item("gone", data_, 2)}, 0));

  ASSERT_EQ(host_.reports.size(), 4u);
  EXPECT_EQ(host_.reports[0].text, "Size is changed(dst_digest)");
  EXPECT_EQ(host_.reports[0].flags, kErrNoSysMsg);
  EXPECT_EQ(host_.reports[0].path, Dst("short"));
  EXPECT_EQ(host_.reports[1].text, "Verify dst read error in and it was renamed (.ox_verify_err)");
  EXPECT_EQ(host_.reports[1].flags, kErrNoSysMsg);
  EXPECT_EQ(testutil::ReadFile(Dst("short") + kFailedSuffix), shorter);

  EXPECT_EQ(host_.reports[2].text, "OpenFile(dst_digest)");
  EXPECT_EQ(host_.reports[2].flags, 0u);
  EXPECT_EQ(host_.reports[2].err, ENOENT);
  EXPECT_EQ(host_.reports[3].text, "Verify dst read error ");
  EXPECT_EQ(host_.reports[3].flags, kErrNoSysMsg);

  EXPECT_EQ(host_.Get(VerifyCounter::kReadErrFiles), 2u);
  EXPECT_EQ(host_.Get(VerifyCounter::kVerifyDstTrans), 0u);
  ASSERT_EQ(host_.lines.size(), 2u);
  // Nothing was read back: the line shows a cleared digest.
  EXPECT_EQ(host_.lines[0].hex, std::string(32, '0'));
  EXPECT_EQ(host_.lines[1].kind, kListFile | kListVerifyFailed);
}

// With source re-read the entry's digest is not used: both files are read,
// and whichever side fails is named.
TEST_F(VerifierTest, SourceReReadComparesBothReads) {
  const std::string changed = Flipped(data_, 5);
  MakeCopy("same", data_);
  MakeCopy("srcchanged", changed, &data_);
  testutil::WriteFile(Dst("srcgone"), data_);
  static const uint8_t kWrongDigest[digest::kMaxDigestSize] = {};
  VerifyItem same = Item("same", data_, 1);
  same.src_digest = kWrongDigest;
  std::vector<VerifyItem> items = {same, Item("srcchanged", data_, 2), Item("srcgone", data_, 3),
                                   Item("bothgone", data_, 4)};
  ASSERT_TRUE(Verify(items, kVfVerifySrc | kVfFailNoAction));

  EXPECT_EQ(host_.Get(VerifyCounter::kVerifyFiles), 1u);
  EXPECT_EQ(host_.Get(VerifyCounter::kReadErrFiles), 3u);
  EXPECT_EQ(host_.Get(VerifyCounter::kVerifySrcTrans), 2 * data_.size());
  EXPECT_EQ(host_.Get(VerifyCounter::kVerifyDstTrans), 3 * data_.size());
  std::vector<std::string> texts;
  for (const Reported& r : host_.reports) texts.push_back(r.text + " @" + r.path);
  std::vector<std::string> want = {
      "Verify Error src:" + Hex(DigestOf(changed)) + " dst:" + Hex(DigestOf(data_)) + "  @" +
          Dst("srcchanged"),
      "OpenFile(src_digest) @" + Src("srcgone"),
      "Verify src read error  @" + Dst("srcgone"),
      "OpenFile(src_digest) @" + Src("bothgone"),
      "OpenFile(dst_digest) @" + Dst("bothgone"),
      "Verify src/dst read error  @" + Dst("bothgone"),
  };
  EXPECT_EQ(texts, want);
}

// With records on, a verified file gets a record that checks good and keeps
// its time; a failed one gets the failed form; a volume without records
// gets none.
TEST_F(VerifierTest, StoresVerifyRecords) {
  MakeCopy("ok", data_);
  std::string probe;
  if (!os::GetXattrAt(AT_FDCWD, Dst("ok").c_str(), false, "user.x", 8, &probe) &&
      os::XattrUnsupported(errno))
    GTEST_SKIP() << "no user attributes here";
  const std::string bad = Flipped(data_, 1);
  MakeCopy("bad", data_, &bad);
  MakeCopy("off", data_);
  ASSERT_TRUE(
      Verify({Item("ok", data_, 1), Item("bad", data_, 2)}, kVfStoreInfo | kVfFailNoAction));
  ASSERT_TRUE(Verify({Item("off", data_, 3)}, kVfStoreInfo, false));

  std::string text;
  bool too_long = false;
  ASSERT_TRUE(ReadVerifyInfoAt(AT_FDCWD, Dst("ok").c_str(), false, &text, &too_long));
  VerifyInfo rec;
  ASSERT_TRUE(ParseVerifyInfo(text, &rec)) << text;
  EXPECT_EQ(rec.type, kType);
  EXPECT_EQ(rec.size, int64_t(data_.size()));
  EXPECT_EQ(rec.file_time, kMtime);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.digest), 16), DigestOf(data_));
  EXPECT_EQ(Stat(Dst("ok")).mtime, kMtime);
  CheckOutcome c = CheckVerifyInfoAt(AT_FDCWD, Dst("ok").c_str(), false, CheckMode::kCheck,
                                     data_.size(), [&](int type, uint8_t* out) {
                                       std::string d =
                                           DigestOf(testutil::ReadFile(Dst("ok")), type);
                                       std::memcpy(out, d.data(), d.size());
                                       return true;
                                     });
  EXPECT_EQ(c.kind, kLineVerifyOK);

  ASSERT_TRUE(ReadVerifyInfoAt(AT_FDCWD, Dst("bad").c_str(), false, &text, &too_long));
  EXPECT_EQ(text.rfind("{error=", 0), 0u) << text;
  EXPECT_NE(text.find("xxh3(src=" + Hex(DigestOf(data_)) + ", dst=" + Hex(DigestOf(bad)) + ")}"),
            std::string::npos)
      << text;

  errno = 0;
  EXPECT_FALSE(ReadVerifyInfoAt(AT_FDCWD, Dst("off").c_str(), false, &text, &too_long));
  EXPECT_EQ(errno, ENODATA);
}

// A source that cannot be read again fails its file, and the failed record
// names the digest the file's own entry carries (zeros when the copy took
// none), never the one of the file verified before it: read on the verify
// thread, by the workers and, for a large file, by the helper beside it.
TEST_F(VerifierTest, FailedSourceReReadRecordsOnlyItsOwnDigest) {
  MakeCopy("probe", "x");
  std::string probe;
  if (!os::GetXattrAt(AT_FDCWD, Dst("probe").c_str(), false, "user.x", 8, &probe) &&
      os::XattrUnsupported(errno))
    GTEST_SKIP() << "no user attributes here";
  const std::string backing = tmp_ / "backing", mnt = tmp_ / "mnt";
  testutil::MakeDirs(backing);
  testutil::MakeDirs(mnt);
  testutil::FaultFs fs;
  if (!fs.Mount(backing, mnt)) GTEST_SKIP() << fs.error();
  // Small files fit one worker read (32 KiB here), large ones do not; each
  // holds data of its own.
  const struct {
    const char* name;
    size_t size;
    bool fails;
    bool carries;  // the entry carries the copy's digest
  } files[] = {
      {"good", 20000, false, true},   {"bad", 20000, true, false},
      {"good2", 300000, false, true}, {"badbig", 300000, true, true},
      {"good3", 20000, false, true},  {"badcarried", 20000, true, true},
  };
  std::map<std::string, std::string> data;
  for (const auto& f : files) data[f.name] = testutil::PatternData(f.size, 20 + data.size());
  const std::string zeros(DigestOf("").size(), '\0');
  for (uint32_t workers : {0u, 2u}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    host_.Reset();
    ASSERT_TRUE(fs.Clear());
    std::vector<VerifyItem> items;
    for (const auto& f : files) {
      testutil::WriteFile(backing + "/" + f.name, data[f.name]);
      // A fresh copy, without the record of the round before.
      unlink(Dst(f.name).c_str());
      testutil::WriteFile(Dst(f.name), data[f.name]);
      if (f.fails) {
        ASSERT_TRUE(fs.EioOnRead(f.name, 0));
      }
      items.push_back(Item(f.name, data[f.name], items.size() + 1));
      paths_.push_back(mnt + "/" + f.name);
      items.back().src_path = paths_.back();
      if (!f.carries) items.back().src_digest = nullptr;
    }
    ASSERT_TRUE(Verify(items, kVfVerifySrc | kVfStoreInfo | kVfFailNoAction, true, workers));
    EXPECT_EQ(host_.Get(VerifyCounter::kVerifyFiles), 3u);
    EXPECT_EQ(host_.Get(VerifyCounter::kReadErrFiles), 3u);

    for (const auto& f : files) {
      SCOPED_TRACE(f.name);
      std::string text;
      bool too_long = false;
      ASSERT_TRUE(ReadVerifyInfoAt(AT_FDCWD, Dst(f.name).c_str(), false, &text, &too_long));
      auto check = [&](CheckMode mode) {
        return CheckVerifyInfoAt(AT_FDCWD, Dst(f.name).c_str(), false, mode, data[f.name].size(),
                                 [&](int type, uint8_t* out) {
                                   std::string d = DigestOf(data[f.name], type);
                                   std::memcpy(out, d.data(), d.size());
                                   return true;
                                 });
      };
      CheckOutcome read = check(CheckMode::kRead);
      EXPECT_EQ(read.kind, kLineInfo);
      EXPECT_EQ(read.text, text);
      if (!f.fails) {
        EXPECT_EQ(check(CheckMode::kCheck).kind, kLineVerifyOK) << text;
        continue;
      }
      const std::string src = f.carries ? DigestOf(data[f.name]) : zeros;
      EXPECT_EQ(text.rfind("{error=", 0), 0u) << text;
      EXPECT_NE(text.find("xxh3(src=" + Hex(src) + ", dst=" + Hex(DigestOf(data[f.name])) + ")}"),
                std::string::npos)
          << text;
      CheckOutcome c = check(CheckMode::kCheck);
      EXPECT_EQ(c.kind, kLineInfoErr);
      EXPECT_EQ(c.text, text);
    }
  }
}

// Copies marked with the in-progress time get their own time back once
// verified (to the nanosecond), also when a record is stored on the way.
TEST_F(VerifierTest, MarkTimeIsReplacedAfterVerification) {
  MakeCopy("m", data_);
  ASSERT_TRUE(os::SetTimesAt(AT_FDCWD, Dst("m").c_str(), -1, kMarkTime));
  ASSERT_TRUE(Verify({Item("m", data_)}, kVfMarkTime | kVfStoreInfo));
  EXPECT_TRUE(host_.reports.empty());
  os::EntryInfo e = Stat(Dst("m"));
  EXPECT_EQ(e.mtime, kMtime);
  EXPECT_EQ(e.mtime_rem, 42);
  EXPECT_EQ(host_.Get(VerifyCounter::kVerifyFiles), 1u);
}

// Empty files and links are not opened (their paths need not exist) and
// match on the empty-input digest; links are not counted; a file whose write
// failed is left out entirely.
TEST_F(VerifierTest, EmptyLinkAndUnwrittenEntries) {
  VerifyItem empty = Item("empty", "", 1);
  VerifyItem link = Item("link", "", 2);
  link.state = kStateLink;
  VerifyItem failed = Item("failed", data_, 3);
  failed.state = kStateWriteFailed;
  ASSERT_TRUE(Verify({empty, link, failed}, kVfVerifySrc | kVfMarkTime | kVfStoreInfo));
  // The empty file's time could not be restored: it is not there.
  ASSERT_EQ(host_.reports.size(), 1u);
  EXPECT_EQ(host_.reports[0].text, "Failed to restore timestamp2");
  EXPECT_EQ(host_.reports[0].err, ENOENT);
  host_.Reset();

  testutil::WriteFile(Dst("empty"), "");
  ASSERT_TRUE(Verify({empty, link, failed}, kVfVerifySrc));
  EXPECT_TRUE(host_.reports.empty());
  EXPECT_EQ(host_.Get(VerifyCounter::kVerifyFiles), 1u);
  EXPECT_EQ(host_.Get(VerifyCounter::kReadErrFiles), 0u);
  EXPECT_EQ(host_.Get(VerifyCounter::kVerifySrcTrans), 0u);
  ASSERT_EQ(host_.lines.size(), 2u);
  EXPECT_EQ(host_.lines[0].kind, kListFile);
  EXPECT_EQ(host_.lines[0].hex, "99aa06d3014798d86001c324468d497f");
  EXPECT_EQ(host_.lines[1].kind, kListSymlink);
  std::vector<std::pair<uint64_t, VerifyResult>> want = {
      {1, VerifyResult::kVerified}, {2, VerifyResult::kVerified}, {3, VerifyResult::kNotVerified}};
  EXPECT_EQ(host_.results, want);
}

// When an action cannot be carried out, the report says so with the system
// error, and the timestamp and delete actions fall back to renaming.
TEST_F(VerifierTest, ActionsThatFailFallBackToRename) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "needs root to make a file immutable";
  const std::string bad = Flipped(data_, 7);
  const std::string base =
      "Verify Error src:" + Hex(DigestOf(data_)) + " dst:" + Hex(DigestOf(bad)) + " ";
  for (uint32_t flags : {kVfFailOldTime, kVfFailDelete}) {
    SCOPED_TRACE(flags);
    host_.Reset();
    const std::string name = "imm" + std::to_string(flags);
    MakeCopy(name, data_, &bad);
    if (!SetImmutable(Dst(name), true)) GTEST_SKIP() << "no immutable files here";
    Verify({Item(name, data_)}, flags);
    SetImmutable(Dst(name), false);
    ASSERT_EQ(host_.reports.size(), 2u);
    EXPECT_EQ(
        host_.reports[0].text,
        base + (flags == kVfFailOldTime
                    ? "and it was tried to change the timstamp, but it was failed.\r\n So "
                      "try to rename..."
                    : "and it was tried to delete, but it was failed.\r\n So try to rename..."));
    EXPECT_EQ(host_.reports[0].err, EPERM);
    EXPECT_EQ(host_.reports[1].text, base + "and it was tried to rename, but it was failed");
    EXPECT_EQ(host_.reports[1].err, EPERM);
    EXPECT_EQ(testutil::ReadFile(Dst(name)), bad);
  }

  // A verified copy whose time cannot be restored counts as failed, with no
  // further action.
  host_.Reset();
  MakeCopy("keep", data_);
  ASSERT_TRUE(os::SetTimesAt(AT_FDCWD, Dst("keep").c_str(), -1, kMarkTime));
  ASSERT_TRUE(SetImmutable(Dst("keep"), true));
  Verify({Item("keep", data_)}, kVfMarkTime);
  SetImmutable(Dst("keep"), false);
  ASSERT_EQ(host_.reports.size(), 1u);
  EXPECT_EQ(host_.reports[0].text, "Failed to restore timestamp2");
  EXPECT_EQ(host_.reports[0].err, EPERM);
  EXPECT_EQ(host_.Get(VerifyCounter::kReadErrFiles), 1u);
  EXPECT_EQ(host_.lines.at(0).kind, kListFile | kListVerifyFailed);
  EXPECT_TRUE(testutil::Exists(Dst("keep")));
}

// The thread loop: a producer on its own thread fills a ring too small for
// all entries; every file is verified in order and the loop ends at the end
// entry. An abort ends a loop that waits for entries.
TEST_F(VerifierTest, RunDrainsTheRingUntilTheEnd) {
  constexpr int kFiles = 40;
  std::vector<std::string> datas;
  for (int i = 0; i < kFiles; i++) {
    datas.push_back(testutil::PatternData(1000 + i * 997, i));
    MakeCopy("r" + std::to_string(i), datas.back());
  }
  // Alone, and with workers reading ahead in a ring that wraps often.
  for (uint32_t workers : {0u, 3u}) {
    SCOPED_TRACE(workers);
    host_.Reset();
    VerifierConfig cfg;
    cfg.digest_type = kType;
    cfg.workers = workers;
    cfg.window = 16;
    Verifier v(&host_);
    ASSERT_TRUE(v.Init(cfg));
    DigestRing ring;
    ASSERT_TRUE(ring.Init(4096));
    std::thread producer([&] {
      for (int i = 0; i < kFiles; i++) {
        VerifyItem it = Item("r" + std::to_string(i), datas[i], i);
        ASSERT_TRUE(PushVerifyEntry(&ring, it, {}));
      }
      ASSERT_TRUE(PushVerifyEnd(&ring, {}));
      EXPECT_TRUE(ring.WaitEmpty({}));
    });
    EXPECT_TRUE(v.Run(&ring));
    producer.join();
    ASSERT_EQ(host_.results.size(), size_t(kFiles));
    for (int i = 0; i < kFiles; i++)
      EXPECT_EQ(host_.results[i], std::make_pair(uint64_t(i), VerifyResult::kVerified));
    EXPECT_TRUE(host_.reports.empty());

    std::thread aborter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      host_.aborted = true;
    });
    EXPECT_FALSE(v.Run(&ring));
    aborter.join();
  }
}

// With workers reading ahead, files finish out of order (large reads are
// slowed), yet every report, line, count and outcome comes out as when the
// verify thread reads each file itself, failures at their places.
TEST_F(VerifierTest, WorkersKeepTheOrderOfEverything) {
  std::vector<VerifyItem> items;
  std::vector<std::string> datas;
  for (int i = 0; i < 36; i++) datas.push_back(testutil::PatternData(1 + (i % 5) * 6000, i));
  for (int i = 0; i < 36; i++) {
    const std::string name = "w" + std::to_string(i);
    const std::string& d = datas[i];
    if (i == 7) {
      const std::string bad = Flipped(d, 0);
      MakeCopy(name, d, &bad);  // changed copy
    } else if (i == 13) {
      testutil::WriteFile(Src(name), d);  // no copy at all
    } else if (i == 21) {
      MakeCopy(name, d, &datas[0]);  // different size
    } else if (i == 25) {
      MakeCopy(name, Flipped(d, 0), &d);  // source changed since the copy
    } else {
      MakeCopy(name, d);
    }
    items.push_back(Item(name, d, uint64_t(i)));
  }
  MakeCopy("large", data_);  // beyond the workers: read by the verify thread
  items.insert(items.begin() + 10, Item("large", data_, 100));
  VerifyItem empty = Item("empty", "", 101), link = Item("link", "", 102),
             unwritten = Item("unwritten", datas[3], 103);
  testutil::WriteFile(Dst("empty"), "");
  link.state = kStateLink;
  unwritten.state = kStateWriteFailed;
  items.insert(items.begin() + 3, {empty, link, unwritten});
  // Large files whose source is re-read beside the destination: one whose
  // source changed since the copy, one without its copy.
  MakeCopy("large-changed", Flipped(data_, 200000), &data_);
  items.push_back(Item("large-changed", data_, 104));
  testutil::WriteFile(Src("large-gone"), data_);
  items.push_back(Item("large-gone", data_, 105));

  HeldIoControl io;
  io.slow_from = 16384;
  host_.io_factory = [&io](uint32_t depth) { return std::make_unique<HeldIo>(&io, depth); };
  auto texts = [](const FakeHost& h) {
    std::vector<std::string> v;
    for (const Reported& r : h.reports)
      v.push_back(r.text + "|" + r.path + "|" + std::to_string(r.flags) + "|" +
                  std::to_string(r.err));
    return v;
  };
  auto lines = [](const FakeHost& h) {
    std::vector<std::string> v;
    for (const Listed& l : h.lines)
      v.push_back(l.path + "|" + std::to_string(l.kind) + "|" + std::to_string(l.size) + "|" +
                  l.hex);
    return v;
  };
  const uint32_t flags = kVfVerifySrc | kVfFailNoAction;
  ASSERT_TRUE(Verify(items, flags, false, 0));
  const auto alone_texts = texts(host_);
  const auto alone_lines = lines(host_);
  const auto alone_results = host_.results;
  const auto alone_counts = host_.counts;
  host_.Reset();
  ASSERT_TRUE(Verify(items, flags, false, 4));
  EXPECT_EQ(alone_texts, texts(host_));
  EXPECT_EQ(alone_lines, lines(host_));
  EXPECT_EQ(alone_results, host_.results);
  EXPECT_EQ(alone_counts, host_.counts);

  // And what that is: the failures in item order, each at its place.
  ASSERT_EQ(host_.results.size(), items.size());
  std::vector<uint64_t> failed;
  for (const auto& r : host_.results)
    if (r.second == VerifyResult::kFailed) failed.push_back(r.first);
  EXPECT_EQ(failed, (std::vector<uint64_t>{7, 13, 21, 25, 104, 105}));
  EXPECT_EQ(host_.results[3], std::make_pair(uint64_t(101), VerifyResult::kVerified));
  EXPECT_EQ(host_.results[5], std::make_pair(uint64_t(103), VerifyResult::kNotVerified));
  EXPECT_EQ(host_.Get(VerifyCounter::kVerifyFiles), items.size() - 6 - 2);
  ASSERT_GE(host_.reports.size(), 5u);
  EXPECT_EQ(host_.reports[0].path, Dst("w7"));
  EXPECT_EQ(host_.reports[1].text, "OpenFile(dst_digest)");
  EXPECT_EQ(host_.reports[1].path, Dst("w13"));
  EXPECT_EQ(host_.reports[3].text, "Size is changed(dst_digest)");
  EXPECT_EQ(host_.reports[3].path, Dst("w21"));
  EXPECT_EQ(host_.reports[5].path, Dst("w25"));
  EXPECT_EQ(host_.reports.back().text, "Verify dst read error ");
  EXPECT_EQ(host_.reports.back().path, Dst("large-gone"));
}

// A run cancelled while the workers' reads are in flight: those reads end,
// nothing more is read, no file is acted on, counted or listed, and Run
// returns with the ring empty.
TEST_F(VerifierTest, CancelWithWorkerReadsInFlight) {
  std::vector<VerifyItem> items;
  std::vector<std::string> datas;
  for (int i = 0; i < 30; i++) {
    datas.push_back(testutil::PatternData(5000, i));
    MakeCopy("c" + std::to_string(i), datas.back());
  }
  for (int i = 0; i < 30; i++) items.push_back(Item("c" + std::to_string(i), datas[i], i));
  HeldIoControl io;
  io.gated = true;
  host_.io_factory = [&io](uint32_t depth) { return std::make_unique<HeldIo>(&io, depth); };
  VerifierConfig cfg;
  cfg.digest_type = kType;
  cfg.workers = 3;
  cfg.window = 16;
  Verifier v(&host_);
  ASSERT_TRUE(v.Init(cfg));
  DigestRing ring;
  ASSERT_TRUE(ring.Init(1 << 20));
  for (const VerifyItem& it : items) ASSERT_TRUE(PushVerifyEntry(&ring, it, {}));
  ASSERT_TRUE(PushVerifyEnd(&ring, {}));
  std::thread run([&] { v.Run(&ring); });
  ASSERT_TRUE(io.WaitSubmitted(3));  // one read per worker, held
  host_.aborted = true;
  io.Open();
  run.join();
  EXPECT_EQ(3, io.submitted);
  EXPECT_TRUE(host_.results.empty());
  EXPECT_TRUE(host_.lines.empty());
  EXPECT_TRUE(host_.reports.empty());
  EXPECT_EQ(0u, host_.Get(VerifyCounter::kVerifyDstTrans));
  // The files were left alone, and wait in the ring: none was read back, so
  // none may look verified once the run is over.
  for (int i = 0; i < 30; i++) EXPECT_TRUE(testutil::Exists(Dst("c" + std::to_string(i))));
  EXPECT_EQ(ring.Count(), 31u);
  EXPECT_EQ(v.SettleUnverified(&ring), 30u);
  EXPECT_TRUE(ring.Empty());
  EXPECT_EQ(30u, host_.Get(VerifyCounter::kReadErrFiles));
  ASSERT_EQ(host_.results.size(), 30u);
  for (int i = 0; i < 30; i++) {
    EXPECT_EQ(host_.results[size_t(i)].second, VerifyResult::kFailed);
    // Kept under its name with the old time that makes the next run copy it.
    const std::string d = Dst("c" + std::to_string(i));
    EXPECT_TRUE(testutil::ReadFile(d) == datas[size_t(i)]);
    struct stat st {};
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 315532800);  // 1980-01-01 00:00:00 UTC
  }
  EXPECT_EQ(host_.lines.size(), 30u);
}

// Paths longer than the system takes in one call are reached a piece at a
// time, for reading and for the failure action alike.
TEST_F(VerifierTest, PathsBeyondPathMax) {
  const std::string part(200, 'd');
  std::string rel;
  int fd = open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 25; i++) {
    ASSERT_EQ(mkdirat(fd, part.c_str(), 0755), 0);
    int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    rel += part + "/";
  }
  std::string bad = Flipped(data_, 99);
  for (auto [name, content] : {std::pair{"good", &data_}, std::pair{"bad", &bad}}) {
    int f = openat(fd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, content->data(), content->size()), ssize_t(content->size()));
    close(f);
  }
  const std::string good_path = tmp_.path() + "/" + rel + "good";
  const std::string bad_path = tmp_.path() + "/" + rel + "bad";
  ASSERT_GT(good_path.size(), size_t(PATH_MAX));
  VerifyItem a = Item("x", data_, 1);
  a.dst_path = good_path;
  VerifyItem b = Item("x", data_, 2);
  b.dst_path = bad_path;
  ASSERT_TRUE(Verify({a, b}, 0));
  std::vector<std::pair<uint64_t, VerifyResult>> want = {{1, VerifyResult::kVerified},
                                                         {2, VerifyResult::kFailed}};
  EXPECT_EQ(host_.results, want);
  ASSERT_EQ(host_.reports.size(), 1u);
  EXPECT_NE(host_.reports[0].text.find("in and it was renamed (.ox_verify_err)"),
            std::string::npos);
  struct stat st;
  EXPECT_EQ(fstatat(fd, "bad.ox_verify_err", &st, 0), 0);
  close(fd);
}

// Faults on the way back from the device, injected by a pass-through file
// system while the data stored is right: a flipped byte, a failing read and
// a file that ends early are each caught and acted on.
TEST_F(VerifierTest, CatchesFaultsOnReadBack) {
  const std::string backing = tmp_ / "backing", mnt = tmp_ / "mnt";
  testutil::MakeDirs(backing);
  testutil::MakeDirs(mnt);
  testutil::FaultFs fs;
  if (!fs.Mount(backing, mnt)) GTEST_SKIP() << fs.error();
  const uint64_t kAt = 200000 + 17;
  const std::string flipped = Flipped(data_, kAt);
  for (const char* name : {"flip.bin", "eio.bin", "eof.bin"})
    testutil::WriteFile(backing + "/" + name, data_);
  ASSERT_TRUE(fs.FlipByteOnRead("flip.bin", kAt));
  ASSERT_TRUE(fs.EioOnRead("eio.bin", kAt));
  ASSERT_TRUE(fs.EofOnRead("eof.bin", kAt));
  std::vector<VerifyItem> items;
  for (const char* name : {"flip.bin", "eio.bin", "eof.bin"}) {
    items.push_back(Item(name, data_, items.size() + 1));
    paths_.push_back(mnt + "/" + name);
    items.back().dst_path = paths_.back();
  }
  ASSERT_TRUE(Verify(items, 0));
  fs.Clear();

  std::vector<std::string> texts;
  for (const Reported& r : host_.reports)
    texts.push_back(r.text + (r.err ? std::string(" / ") + strerror(r.err) : ""));
  const std::string renamed = "in and it was renamed (.ox_verify_err)";
  std::vector<std::string> want = {
      "Verify Error src:" + Hex(DigestOf(data_)) + " dst:" + Hex(DigestOf(flipped)) + " " + renamed,
      std::string("ReadFile(dst_digest2) / ") + strerror(EIO),
      "Verify dst read error ",
      std::string("ReadFile(dst_digest2) / ") + strerror(ENODATA),
      "Verify dst read error " + renamed,
  };
  EXPECT_EQ(texts, want);
  EXPECT_EQ(host_.Get(VerifyCounter::kReadErrFiles), 3u);
  // The stored data was right all along; the copies seen to differ were only
  // set aside, and the one that could not be read stays as it is.
  for (const char* name : {"flip.bin", "eof.bin"})
    EXPECT_EQ(testutil::ReadFile(backing + "/" + name + kFailedSuffix), data_) << name;
  EXPECT_EQ(testutil::ReadFile(backing + "/eio.bin"), data_);
  EXPECT_FALSE(testutil::Exists(backing + "/eio.bin" + kFailedSuffix));
}

}  // namespace
}  // namespace verify
