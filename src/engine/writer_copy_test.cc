// The writer driven through a real ring by a test thread in the reader's
// place: trees, data, times and permissions, links, special files, the
// O_DIRECT tail paths, failures that cost one file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/writer_test_harness.h"
#include "os/clock.h"
#include "os/fs_ops.h"
#include "testutil/testutil.h"

namespace engine {

namespace {

constexpr uint32_t kMiB = 1 << 20;
// 2021-03-04 05:06:07.1234567 UTC as a FILETIME: exercises the 100-ns digits.
constexpr int64_t kT = 132592359671234567LL;

struct stat Lstat(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st;
}
int64_t MtimeOf(const struct stat& st) {
  return os::FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dst_ = tmp_ / "dst/";
    testutil::MakeDirs(dst_);
    Configure(16 * kMiB);  // at least twice the bytes that can be in flight
  }
  void TearDown() override {
    if (thread_.joinable()) thread_.join();
    unsetenv("OLX_NO_URING");
  }

  // Ring and geometry: 4 KiB sector, 1 MiB writes, 4 in flight.
  void Configure(size_t ring) {
    ReqQueueConfig qc;
    qc.maxOvlSize = kMiB;
    qc.maxOvlNum = 4;
    ASSERT_TRUE(host_.Queue().Init(ring, qc));
    host_.Queue().SetGeometry(4096, 4096);
    host_.config.dst_path = dst_;
    host_.config.sector = 4096;
    host_.config.max_write = kMiB;
    host_.config.max_ovl_num = 4;
    host_.config.nb_min_size = INT64_MAX;
  }

  // Gives a host of a test's own the fixture's ring (16 MiB, 4 writes of
  // 1 MiB in flight) and configuration; `same_drive`: the reader's side
  // hands its requests over in batches.
  void InitHost(TestRunContext* host, bool same_drive) {
    ReqQueueConfig qc;
    qc.maxOvlSize = kMiB;
    qc.maxOvlNum = 4;
    ASSERT_TRUE(host->Queue().Init(16 * kMiB, qc));
    host->Queue().SetGeometry(4096, 4096);
    host->Queue().SetSameDrive(same_drive);
    host->config = host_.config;
  }

  void Start() {
    thread_ = std::thread([this] {
      Writer w(&host_, host_.config);
      result_ = w.Run();
      host_.Queue().ReleaseCurrent();
    });
  }
  bool Finish() {
    reader_.Send(ReqEnd);
    thread_.join();
    return result_;
  }
  std::vector<std::string> ReportTexts() {
    std::vector<std::string> out;
    for (auto& r : host_.Reports()) out.push_back(r.text);
    return out;
  }

  testutil::TempDir tmp_;
  std::string dst_;
  TestRunContext host_;
  FakeReader reader_{&host_.Queue()};
  std::thread thread_;
  bool result_ = false;
};

// Files of sizes around the sector and the block sizes, over both I/O paths,
// buffered and O_DIRECT with either way of writing the unaligned end.
struct IoCase {
  const char* name;
  bool uring;
  bool direct;
  bool truncate;
  bool tmpfs = false;  // the destination is a tmpfs the test mounts
};

// Mounts a tmpfs of `size` at `dir`; false when this process may not mount.
bool MountTmpfs(const std::string& dir, const char* size) {
  std::string opts = std::string("size=") + size;
  return mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

class WriterIoTest : public WriterTest, public ::testing::WithParamInterface<IoCase> {
 protected:
  void TearDown() override {
    WriterTest::TearDown();
    if (mounted_) umount2(dst_.c_str(), MNT_DETACH);
  }
  bool mounted_ = false;
};

TEST_P(WriterIoTest, TreeArrivesWithDataTimesAndModes) {
  const IoCase c = GetParam();
  if (c.tmpfs) {
    mounted_ = MountTmpfs(dst_, "64m");
    if (!mounted_) GTEST_SKIP() << "mounting a tmpfs is not permitted";
  }
  if (!c.uring) setenv("OLX_NO_URING", "1", 1);
  if (c.direct) host_.config.nb_min_size = 4096;
  if (c.truncate) host_.config.flags |= CF_WRITE_TRUNCATE;
  const std::vector<uint64_t> sizes = {
      0, 1, 4095, 4096, 4097, 10 * 4096 + 100, 600000, 3 * kMiB + 5, 5 * kMiB};
  Start();
  uint64_t total = 0;
  std::vector<std::string> datas;
  FileStat* top_rec = reader_.Record("top", 0040750, 0, kT + 1);
  top_rec->writeTimeRem = 99;
  ASSERT_TRUE(reader_.Send(ReqMakeDir, top_rec));
  for (size_t i = 0; i < sizes.size(); i++) {
    datas.push_back(testutil::PatternData(sizes[i], uint32_t(i + 1)));
    const uint32_t mode = i % 2 ? 0640 : 0604;
    FileStat* r =
        reader_.Record("f" + std::to_string(i), 0100000 | mode, sizes[i], kT + int64_t(i));
    r->writeTimeRem = uint8_t(11 * i);  // nanoseconds below the 100-ns unit
    ASSERT_TRUE(reader_.File(r, datas[i]));
    total += sizes[i];
  }
  ASSERT_TRUE(reader_.Dir("empty", 0700, kT + 2));
  ASSERT_TRUE(reader_.Leave());
  ASSERT_TRUE(reader_.Dir("ro", 0555, kT + 3));
  FileStat* r = reader_.Record("inside", 0100444, 3, kT + 4);
  ASSERT_TRUE(reader_.File(r, "abc"));
  ASSERT_TRUE(reader_.Leave());
  ASSERT_TRUE(reader_.Leave());
  ASSERT_TRUE(Finish());
  EXPECT_TRUE(host_.Reports().empty()) << host_.Reports()[0].text;

  for (size_t i = 0; i < sizes.size(); i++) {
    const std::string p = dst_ + "top/f" + std::to_string(i);
    EXPECT_EQ(testutil::ReadFile(p), datas[i]) << p;
    struct stat st = Lstat(p);
    EXPECT_EQ(uint64_t(st.st_size), sizes[i]);
    EXPECT_EQ(MtimeOf(st), kT + int64_t(i)) << p;
    EXPECT_EQ(st.st_mtim.tv_nsec % 100, long(11 * i)) << p;
    EXPECT_EQ(st.st_mode & 07777, i % 2 ? 0640u : 0604u) << p;
  }
  EXPECT_EQ(testutil::ReadFile(dst_ + "top/ro/inside"), "abc");
  struct stat top = Lstat(dst_ + "top"), empty = Lstat(dst_ + "top/empty"),
              ro = Lstat(dst_ + "top/ro");
  EXPECT_TRUE(S_ISDIR(empty.st_mode));
  EXPECT_EQ(top.st_mode & 07777, 0750u);
  EXPECT_EQ(ro.st_mode & 07777, 0555u);
  // Directory times are set after their contents were written.
  EXPECT_EQ(MtimeOf(top), kT + 1);
  EXPECT_EQ(top.st_mtim.tv_nsec % 100, 99);
  EXPECT_EQ(MtimeOf(empty), kT + 2);
  EXPECT_EQ(MtimeOf(ro), kT + 3);

  const TransCounters& n = host_.counters_;
  EXPECT_EQ(n.writeFiles, sizes.size() + 1);
  EXPECT_EQ(n.writeDirs, 3u);
  EXPECT_EQ(n.writeTrans, total + 3);  // bytes past the size (truncation) not counted
  EXPECT_EQ(n.wErrFiles + n.wErrDirs, 0u);
}

// Files with holes at the start, in the middle and at the end, and one of
// holes only, sent as the reader sends them (data with its offsets, an end
// request for a file that ends in a hole): the same bytes arrive, as holes
// where the destination keeps them and as written zeros where it does not,
// and the holes count as written.
TEST_P(WriterIoTest, SparseFilesArriveWithTheirHoles) {
  const IoCase c = GetParam();
  if (c.tmpfs) {
    mounted_ = MountTmpfs(dst_, "64m");
    if (!mounted_) GTEST_SKIP() << "mounting a tmpfs is not permitted";
  }
  if (!c.uring) setenv("OLX_NO_URING", "1", 1);
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  const struct {
    const char* name;
    uint64_t size;
    Ranges data;
  } files[] = {
      {"mid", 8 * kMiB + 5000, {{kMiB, kMiB + 192 * 1024}, {6 * kMiB, 8 * kMiB + 5000}}},
      {"tail", 6 * kMiB + 123, {{0, 256 * 1024}, {3 * kMiB, 3 * kMiB + 65536}}},
      {"holes", 3 * kMiB + 1, {}},
  };
  for (bool holes : {true, false}) {
    SCOPED_TRACE(holes ? "holes kept" : "zeros written");
    TestRunContext host;
    FakeReader reader(&host.Queue());
    ASSERT_NO_FATAL_FAILURE(InitHost(&host, false));
    host.config.dst_path = dst_ + (holes ? "h/" : "z/");
    testutil::MakeDirs(host.config.dst_path);
    if (c.direct) host.config.nb_min_size = 4096;
    if (c.truncate) host.config.flags |= CF_WRITE_TRUNCATE;
    host.config.dst_holes = holes;
    std::thread t([&] {
      Writer w(&host, host.config);
      w.Run();
      host.Queue().ReleaseCurrent();
    });
    std::vector<std::string> datas;
    uint64_t total = 0;
    for (const auto& f : files) {
      std::string data(f.size, '\0');
      uint32_t seed = 1;
      for (const auto& [from, to] : f.data)
        data.replace(from, to - from, testutil::PatternData(to - from, seed++));
      FileStat* r = reader.Record(f.name, 0100644, f.size, kT);
      r->flags |= FSF_SPARSE;
      ASSERT_TRUE(reader.SparseFile(r, data, f.data));
      datas.push_back(std::move(data));
      total += f.size;
    }
    ASSERT_TRUE(reader.Send(ReqEnd));
    t.join();
    EXPECT_TRUE(host.Reports().empty()) << host.Reports()[0].text;
    for (size_t i = 0; i < std::size(files); i++) {
      const std::string p = host.config.dst_path + files[i].name;
      EXPECT_TRUE(testutil::ReadFile(p) == datas[i]) << p;
      const struct stat st = Lstat(p);
      EXPECT_EQ(uint64_t(st.st_size), files[i].size) << p;
      uint64_t data = 0;
      for (const auto& [from, to] : files[i].data) data += to - from;
      if (holes) {
        EXPECT_LE(uint64_t(st.st_blocks) * 512, data + 64 * 1024) << p;
      }
    }
    EXPECT_EQ(host.counters_.writeFiles, std::size(files));
    EXPECT_EQ(host.counters_.writeTrans, total);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, WriterIoTest,
                         ::testing::Values(IoCase{"uring_buffered", true, false, false},
                                           IoCase{"sync_buffered", false, false, false},
                                           IoCase{"uring_direct_tail", true, true, false},
                                           IoCase{"uring_direct_truncate", true, true, true},
                                           IoCase{"sync_direct_tail", false, true, false},
                                           IoCase{"sync_direct_truncate", false, true, true},
                                           IoCase{"tmpfs_uring_direct", true, true, false, true},
                                           IoCase{"tmpfs_sync_direct", false, true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriterTest, SameDriveBatchesLargerThanTheRing) {
  // Reader and writer take turns: a batch is handed over when the ring is
  // full and the reader waits until it is drained, also in the middle of a
  // file. The writer must not keep requests back across such a turn.
  for (bool uring : {true, false}) {
    SCOPED_TRACE(uring);
    if (!uring) setenv("OLX_NO_URING", "1", 1);
    TestRunContext host;
    FakeReader reader(&host.Queue());
    ASSERT_NO_FATAL_FAILURE(InitHost(&host, true));
    host.config.nb_min_size = 4096;
    std::thread t([&] {
      Writer w(&host, host.config);
      w.Run();
      host.Queue().ReleaseCurrent();
    });
    const std::string big = testutil::PatternData(40 * kMiB + 123, 11);
    ASSERT_TRUE(host.Queue().SendNextSource(0, true));
    ASSERT_TRUE(reader.File(reader.Record("big", 0100644, big.size(), kT), big));
    ASSERT_TRUE(reader.File(reader.Record("small", 0100644, 3, kT), "end"));
    ASSERT_TRUE(reader.Send(ReqEnd));
    EXPECT_TRUE(reader.Drain());
    t.join();
    unsetenv("OLX_NO_URING");
    EXPECT_TRUE(host.Reports().empty());
    EXPECT_TRUE(testutil::ReadFile(dst_ + "big") == big);
    EXPECT_EQ(testutil::ReadFile(dst_ + "small"), "end");
  }
}

TEST_F(WriterTest, UnalignedBlockFinishesThroughThePageCache) {
  // A short first block leaves every later block off the O_DIRECT
  // alignment: the file is finished buffered, byte for byte.
  host_.config.nb_min_size = 4096;
  Start();
  const std::string data = testutil::PatternData(3 * kMiB + 17, 21);
  ASSERT_TRUE(reader_.File(reader_.Record("f", 0100644, data.size(), kT), data, -1, 1000));
  ASSERT_TRUE(Finish());
  EXPECT_TRUE(host_.Reports().empty());
  EXPECT_TRUE(testutil::ReadFile(dst_ + "f") == data);
}

TEST_F(WriterTest, LinksAndSpecialFilesAreRecreatedNeverFollowed) {
  // Links planted in the destination lead outside it; the writer must
  // replace them, not write through them.
  const std::string outside = tmp_ / "outside";
  testutil::WriteFile(outside, "keep");
  testutil::MakeDirs(tmp_ / "outdir");
  ASSERT_EQ(symlink(outside.c_str(), (dst_ + "victim").c_str()), 0);
  ASSERT_EQ(symlink((tmp_ / "outdir").c_str(), (dst_ + "sub").c_str()), 0);
  ASSERT_EQ(symlink("old-target", (dst_ + "ln").c_str()), 0);
  testutil::WriteFile(dst_ + "fifo", "a regular file in the way");
  Start();
  ASSERT_TRUE(reader_.File(reader_.Record("victim", 0100644, 5, kT), "fresh"));
  ASSERT_TRUE(reader_.Send(ReqFile, reader_.Record("ln", 0120777, 0, kT + 7, "../some where")));
  ASSERT_TRUE(reader_.Send(ReqFile, reader_.Record("fifo", 0010640, 0, kT + 8)));
  ASSERT_TRUE(reader_.Dir("sub", 0755, kT + 9));
  ASSERT_TRUE(reader_.File(reader_.Record("x", 0100644, 1, kT), "x"));
  ASSERT_TRUE(reader_.Leave());
  ASSERT_TRUE(Finish());
  EXPECT_TRUE(host_.Reports().empty());

  EXPECT_EQ(testutil::ReadFile(outside), "keep");
  EXPECT_FALSE(testutil::Exists(tmp_ / "outdir/x"));
  struct stat v = Lstat(dst_ + "victim");
  EXPECT_TRUE(S_ISREG(v.st_mode));
  EXPECT_EQ(testutil::ReadFile(dst_ + "victim"), "fresh");

  struct stat l = Lstat(dst_ + "ln");
  ASSERT_TRUE(S_ISLNK(l.st_mode));
  char buf[64] = {};
  ASSERT_GT(readlink((dst_ + "ln").c_str(), buf, sizeof(buf) - 1), 0);
  EXPECT_STREQ(buf, "../some where");
  EXPECT_EQ(MtimeOf(l), kT + 7);

  struct stat f = Lstat(dst_ + "fifo");
  EXPECT_TRUE(S_ISFIFO(f.st_mode));
  EXPECT_EQ(f.st_mode & 0777, 0640u);
  EXPECT_EQ(MtimeOf(f), kT + 8);

  struct stat s = Lstat(dst_ + "sub");
  EXPECT_TRUE(S_ISDIR(s.st_mode));
  EXPECT_EQ(testutil::ReadFile(dst_ + "sub/x"), "x");
}

TEST_F(WriterTest, FifoAtFileNameIsReplacedWithoutBlocking) {
  ASSERT_EQ(mkfifo((dst_ + "f").c_str(), 0600), 0);
  Start();
  ASSERT_TRUE(reader_.File(reader_.Record("f", 0100644, 4, kT), "data"));
  ASSERT_TRUE(Finish());
  EXPECT_TRUE(S_ISREG(Lstat(dst_ + "f").st_mode));
  EXPECT_EQ(testutil::ReadFile(dst_ + "f"), "data");
}

TEST_F(WriterTest, ReaderAbortDiscardsPartialFileSilently) {
  Start();
  const std::string data = testutil::PatternData(3 * kMiB, 7);
  FileStat* r = reader_.Record("partial", 0100644, data.size(), kT);
  ASSERT_TRUE(reader_.File(r, data, 2));
  ASSERT_TRUE(reader_.Send(ReqAbortFile));
  ASSERT_TRUE(reader_.File(reader_.Record("next", 0100644, 2, kT), "ok"));
  ASSERT_TRUE(Finish());
  EXPECT_FALSE(testutil::Exists(dst_ + "partial"));
  EXPECT_EQ(testutil::ReadFile(dst_ + "next"), "ok");
  EXPECT_TRUE(host_.Reports().empty());
  EXPECT_EQ(host_.counters_.wErrFiles, 0u);  // the reader counts its own failure
}

TEST_F(WriterTest, WriteErrorCostsOneFileAndStopsItsData) {
  // Writes beyond the file-size limit fail with EFBIG: the file fails, its
  // remaining blocks are refused or skipped, and the next file is written.
  for (bool uring : {true, false}) {
    SCOPED_TRACE(uring);
    TestRunContext host;
    FakeReader reader(&host.Queue());
    ASSERT_NO_FATAL_FAILURE(InitHost(&host, false));
    if (!uring) setenv("OLX_NO_URING", "1", 1);

    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit lim = old;
    lim.rlim_cur = kMiB + 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    bool ok = false;
    std::thread t([&] {
      Writer w(&host, host.config);
      ok = w.Run();
      host.Queue().ReleaseCurrent();
    });
    const std::string big = testutil::PatternData(8 * kMiB, 3);
    FileStat* r = reader.Record("big", 0100644, big.size(), kT);
    const uint64_t big_id = r->fileId;
    reader.File(r, big);
    ASSERT_TRUE(reader.File(reader.Record("small", 0100644, 5, kT), "small"));
    reader.Send(ReqEnd);
    t.join();
    setrlimit(RLIMIT_FSIZE, &old);
    unsetenv("OLX_NO_URING");

    EXPECT_TRUE(ok);
    auto reps = host.Reports();
    ASSERT_EQ(reps.size(), 1u);
    EXPECT_EQ(reps[0].code, EFBIG);
    EXPECT_FALSE(reps[0].flags & CE_FATAL);
    EXPECT_EQ(reps[0].path, dst_ + "big");
    EXPECT_FALSE(testutil::Exists(dst_ + "big"));
    EXPECT_EQ(testutil::ReadFile(dst_ + "small"), "small");
    EXPECT_EQ(host.counters_.wErrFiles, 1u);
    EXPECT_EQ(host.counters_.wErrTrans, big.size());
    EXPECT_EQ(host.counters_.writeFiles, 1u);
    // The reader was told to stop (it refused the next block and cleared
    // the id) or the id still waits for the reader's next block.
    uint64_t cancel = host.CancelId();
    EXPECT_TRUE(cancel == 0 || cancel == big_id);
    testutil::RemoveTree(dst_ + "small");
  }
}

TEST_F(WriterTest, DirectoryInPlaceOfFileIsAnError) {
  testutil::MakeDirs(dst_ + "isdir/keep");
  Start();
  const std::string data = testutil::PatternData(2 * kMiB, 9);
  reader_.File(reader_.Record("isdir", 0100644, data.size(), kT), data);  // may be refused
  ASSERT_TRUE(reader_.File(reader_.Record("after", 0100644, 1, kT), "z"));
  ASSERT_TRUE(Finish());
  auto reps = host_.Reports();
  ASSERT_EQ(reps.size(), 1u);
  EXPECT_EQ(reps[0].text, "CreateFile");
  EXPECT_EQ(reps[0].code, EISDIR);
  EXPECT_TRUE(testutil::Exists(dst_ + "isdir/keep"));
  EXPECT_EQ(testutil::ReadFile(dst_ + "after"), "z");
  EXPECT_EQ(host_.counters_.wErrFiles, 1u);
}

TEST_F(WriterTest, MarkedTimeAndRemoveFirst) {
  // Unverified copies carry the in-progress time; links keep their own.
  // An entry marked for removal is replaced, so a hard link it shared with
  // a file elsewhere keeps the old data there.
  host_.config.verify_flags |= VF_MARK_TIME;
  const std::string outside = tmp_ / "outside";
  testutil::WriteFile(outside, "old");
  ASSERT_EQ(link(outside.c_str(), (dst_ + "shared").c_str()), 0);
  Start();
  ASSERT_TRUE(reader_.File(reader_.Record("m", 0100644, 1, kT), "m"));
  ASSERT_TRUE(reader_.Send(ReqFile, reader_.Record("l", 0120777, 0, kT, "m")));
  FileStat* r = reader_.Record("shared", 0100644, 3, kT);
  r->flags |= FSF_REMOVE_FIRST;
  ASSERT_TRUE(reader_.File(r, "new"));
  ASSERT_TRUE(Finish());
  EXPECT_TRUE(host_.Reports().empty());
  EXPECT_EQ(MtimeOf(Lstat(dst_ + "m")), Writer::kMarkTime);
  EXPECT_EQ(MtimeOf(Lstat(dst_ + "l")), kT);
  EXPECT_EQ(testutil::ReadFile(dst_ + "shared"), "new");
  EXPECT_EQ(testutil::ReadFile(outside), "old");
}

// Synchronous writes that fail with ENOMEM when longer than `limit` (the
// system out of resources for large requests).
class ResourceLimitedIo final : public os::AsyncIo {
 public:
  ResourceLimitedIo(uint32_t depth, uint32_t limit) : inner_(os::NewSyncIo(depth)), limit_(limit) {}
  bool Submit(os::IoRequest* r) override {
    if (!inner_->Submit(r)) return false;
    if (r->write && r->length > limit_) {
      r->error = ENOMEM;
      r->transferred = 0;
    }
    return true;
  }
  void Flush() override {}
  os::IoRequest* Reap() override { return inner_->Reap(); }
  os::IoRequest* TryReap() override { return inner_->TryReap(); }
  void CancelAll() override { inner_->CancelAll(); }
  uint32_t Outstanding() const override { return inner_->Outstanding(); }
  uint32_t Depth() const override { return inner_->Depth(); }
  const char* Kind() const override { return "limited"; }

 private:
  std::unique_ptr<os::AsyncIo> inner_;
  uint32_t limit_;
};

TEST_F(WriterTest, WritesShrinkWhenLargeOnesFailForResources) {
  struct Case {
    uint32_t max_write, limit;
    bool ok;
    const char* notice;
  };
  for (Case c : {Case{8 * kMiB, 7 * kMiB, true, "Reduce MaxIO(W) size (8MB -> 7MB)"},
                 Case{8 * kMiB, 5 * kMiB, true, "Reduce MaxIO(W) size (6MB -> 5MB)"},
                 Case{kMiB, 0, false, nullptr}}) {
    SCOPED_TRACE(c.limit);
    TestRunContext host;
    FakeReader reader(&host.Queue());
    ReqQueueConfig qc;
    qc.maxOvlSize = c.max_write;
    qc.maxOvlNum = 2;
    ASSERT_TRUE(host.Queue().Init(64 * kMiB, qc));
    host.Queue().SetGeometry(4096, 4096);
    host.config = host_.config;
    host.config.max_write = c.max_write;
    host.config.max_ovl_num = 2;
    host.io_factory = [&](uint32_t depth) {
      return std::make_unique<ResourceLimitedIo>(depth, c.limit);
    };
    bool ok = false;
    uint32_t max_io = 0;
    std::thread t([&] {
      Writer w(&host, host.config);
      ok = w.Run();
      max_io = w.MaxIo();
      host.Queue().ReleaseCurrent();
    });
    const std::string data = testutil::PatternData(20 * kMiB + 77, 4);
    reader.File(reader.Record("f", 0100644, data.size(), kT), data);
    reader.Send(ReqEnd);
    t.join();
    EXPECT_TRUE(ok);
    if (c.ok) {
      EXPECT_TRUE(host.Reports().empty());
      EXPECT_TRUE(testutil::ReadFile(dst_ + "f") == data);
      EXPECT_EQ(max_io, c.limit);
      auto notes = host.Notices();
      ASSERT_FALSE(notes.empty());
      EXPECT_EQ(notes.back(), c.notice);
      EXPECT_EQ(host.counters_.writeTrans, data.size());
    } else {
      auto reps = host.Reports();
      ASSERT_EQ(reps.size(), 1u);
      EXPECT_EQ(reps[0].text, "WriteFile");
      EXPECT_EQ(reps[0].code, ENOMEM);
      EXPECT_FALSE(testutil::Exists(dst_ + "f"));
    }
    testutil::RemoveTree(dst_ + "f");
  }
}

// Writes in flight that read their buffer only when they run, as a device
// does: each is carried out when it is collected with Reap (a poll finds
// none done yet). A buffer given back to the ring before then and filled
// again by the reader would reach the file instead of the data.
class DeferredWriteIo final : public os::AsyncIo {
 public:
  explicit DeferredWriteIo(uint32_t depth) : depth_(depth) {}
  bool Submit(os::IoRequest* r) override {
    queued_.push_back(r);
    return true;
  }
  void Flush() override {}
  os::IoRequest* Reap() override {
    if (queued_.empty()) return nullptr;
    os::IoRequest* r = queued_.front();
    queued_.erase(queued_.begin());
    const ssize_t n = r->write ? pwrite(r->fd, r->buf, r->length, off_t(r->offset))
                               : pread(r->fd, r->buf, r->length, off_t(r->offset));
    r->error = n < 0 ? errno : 0;
    r->transferred = n < 0 ? 0 : uint32_t(n);
    return r;
  }
  os::IoRequest* TryReap() override { return nullptr; }
  void CancelAll() override { queued_.clear(); }
  uint32_t Outstanding() const override { return uint32_t(queued_.size()); }
  uint32_t Depth() const override { return depth_; }
  const char* Kind() const override { return "deferred"; }

 private:
  uint32_t depth_;
  std::vector<os::IoRequest*> queued_;
};

// Large files written in flight alternate with small ones written at once,
// through a ring the reader laps many times: a small file's finished write
// must not give back the ring space of a large one still in flight.
TEST_F(WriterTest, RingSpaceOfWritesInFlightIsNotReusedEarly) {
  Configure(4 * kMiB);
  host_.io_factory = [](uint32_t depth) -> std::unique_ptr<os::AsyncIo> {
    if (depth == 1) return os::NewSyncIo(1);
    return std::make_unique<DeferredWriteIo>(depth);
  };
  std::vector<std::string> data;
  for (int i = 0; i < 40; i++) data.push_back(testutil::PatternData(i % 2 ? 3000 : 600 * 1024, i));
  // The reader fills the ring before the writer starts, and then waits for
  // every piece of it the writer gives back.
  bool sent = true;
  std::thread reader([&] {
    for (int i = 0; i < 40 && sent; i++) {
      const std::string name = "f" + std::to_string(i);
      sent =
          reader_.File(reader_.Record(name, 0100644, data[size_t(i)].size(), kT), data[size_t(i)]);
    }
  });
  os::SleepMs(200);
  Start();
  reader.join();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(Finish());
  EXPECT_TRUE(host_.Reports().empty());
  for (int i = 0; i < 40; i++)
    EXPECT_TRUE(testutil::ReadFile(dst_ + "f" + std::to_string(i)) == data[size_t(i)]) << i;
}

TEST_F(WriterTest, FilesFinishedBehindTheirWritesKeepRequestOrder) {
  // One batch of directories, each with a file written in flight and a
  // small one; a file in the read-only directory d3 fails only when its
  // write is collected, long after the writer has gone on. Files, directory
  // ends and list lines must still come out in request order: the failed
  // file is removed before d3 gets its time, its report names its own path.
  // A failure that stops the run (disk full) keeps nothing behind it.
  // Sizes that are written in flight even through the page cache, in
  // requests of 256 KiB: the last request of "bad" (28 KiB) fails.
  constexpr uint32_t kGood = 520 * 1024, kBad = 540 * 1024, kFailLen = 28 * 1024;
  for (int err : {EIO, ENOSPC}) {
    SCOPED_TRACE(err);
    const bool fatal = err == ENOSPC;
    testutil::RemoveTree(dst_);
    testutil::MakeDirs(dst_);
    TestRunContext host;
    FakeReader reader(&host.Queue());
    ASSERT_NO_FATAL_FAILURE(InitHost(&host, true));
    host.config.nb_min_size = 4096;
    host.io_factory = [&](uint32_t depth) {
      return std::make_unique<HeldIo>(depth, kFailLen, err);
    };
    host.EnableList();
    std::thread t([&] {
      Writer w(&host, host.config);
      w.Run();
      host.Queue().ReleaseCurrent();
    });
    ASSERT_TRUE(host.Queue().SendNextSource(0, true));
    std::vector<std::pair<std::string, std::string>> files;  // request order
    for (int d = 0; d < 6; d++) {
      const std::string dir = "d" + std::to_string(d);
      ASSERT_TRUE(reader.Dir(dir, d == 3 ? 0555 : 0750, kT + 100 + d));
      files.push_back({dir + "/a", testutil::PatternData(kGood, d + 1)});
      if (d == 3) files.push_back({dir + "/bad", testutil::PatternData(kBad, 9)});
      files.push_back({dir + "/s", "small" + std::to_string(d)});
      for (size_t i = files.size() - (d == 3 ? 3 : 2); i < files.size(); i++) {
        const std::string name = files[i].first.substr(dir.size() + 1);
        ASSERT_TRUE(
            reader.File(reader.Record(name, 0100640, files[i].second.size(), kT + int64_t(i)),
                        files[i].second));
      }
      ASSERT_TRUE(reader.Leave());
    }
    ASSERT_TRUE(reader.Send(ReqEnd));
    reader.Drain();
    t.join();

    auto reps = host.Reports();
    ASSERT_EQ(reps.size(), 1u);
    EXPECT_EQ(reps[0].path, dst_ + "d3/bad");
    EXPECT_EQ(reps[0].code, err);
    EXPECT_EQ((reps[0].flags & CE_FATAL) != 0, fatal);
    EXPECT_FALSE(testutil::Exists(dst_ + "d3/bad"));
    bool after_bad = false;
    for (size_t i = 0; i < files.size(); i++) {
      const std::string p = dst_ + files[i].first;
      if (files[i].first == "d3/bad") {
        after_bad = true;
        continue;
      }
      if (fatal && after_bad) {
        EXPECT_FALSE(testutil::Exists(p)) << p << " was kept after the run stopped";
        continue;
      }
      EXPECT_TRUE(testutil::ReadFile(p) == files[i].second) << p;
      EXPECT_EQ(MtimeOf(Lstat(p)), kT + int64_t(i)) << p;
    }
    for (int d = 0; d < (fatal ? 4 : 6); d++) {
      struct stat st = Lstat(dst_ + "d" + std::to_string(d));
      EXPECT_EQ(MtimeOf(st), kT + 100 + d) << d;
      EXPECT_EQ(st.st_mode & 07777, d == 3 ? 0555u : 0750u) << d;
    }
    if (fatal) continue;
    // The list shows every directory before its files, all in request order.
    const std::string list = host.ListText();
    size_t at = 0;
    for (int d = 0; d < 6; d++) {
      const std::string dir = dst_ + "d" + std::to_string(d);
      for (const std::string& line : {dir + "/\r\n", dir + "/a   <", dir + "/s   <"}) {
        const size_t pos = list.find("+ " + line, at);
        ASSERT_NE(pos, std::string::npos) << line << " missing or out of order in\n" << list;
        at = pos;
      }
    }
    EXPECT_EQ(host.counters_.writeFiles, files.size() - 1);
    EXPECT_EQ(host.counters_.wErrFiles, 1u);
  }
  testutil::RemoveTree(dst_);
  testutil::MakeDirs(dst_);
}

TEST_F(WriterTest, NewFilesGetTheSourcePermissionsWhateverTheUmask) {
  // New files are made with their permissions where they allow it: a umask
  // that takes bits away must still leave the source's bits at the end.
  const uint32_t modes[] = {0644, 0600, 0700, 0755, 0664, 0666, 0444, 0400, 0604};
  const mode_t old = umask(077);
  Start();
  for (uint32_t m : modes)
    ASSERT_TRUE(reader_.File(reader_.Record("m" + std::to_string(m), 0100000 | m, 2, kT), "ab"));
  const bool done = Finish();
  umask(old);
  ASSERT_TRUE(done);
  EXPECT_TRUE(host_.Reports().empty());
  for (uint32_t m : modes)
    EXPECT_EQ(Lstat(dst_ + "m" + std::to_string(m)).st_mode & 07777, m) << std::oct << m;
}

TEST_F(WriterTest, ReadOnlyDestinationFileIsOverwritten) {
  testutil::WriteFile(dst_ + "ro", "old contents");
  chmod((dst_ + "ro").c_str(), 0444);
  Start();
  ASSERT_TRUE(reader_.File(reader_.Record("ro", 0100444, 3, kT), "new"));
  ASSERT_TRUE(Finish());
  EXPECT_TRUE(host_.Reports().empty());
  EXPECT_EQ(testutil::ReadFile(dst_ + "ro"), "new");
  EXPECT_EQ(Lstat(dst_ + "ro").st_mode & 0777, 0444u);
}

// Walks `names` from `base` with openat, so paths longer than PATH_MAX work.
int OpenChain(const std::string& base, const std::vector<std::string>& names) {
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY);
  for (const auto& n : names) {
    int next = openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    close(fd);
    if (next < 0) return -1;
    fd = next;
  }
  return fd;
}
std::string ReadAt(int dirfd, const char* name) {
  int fd = openat(dirfd, name, O_RDONLY);
  if (fd < 0) return "<missing>";
  char buf[64];
  ssize_t n = read(fd, buf, sizeof(buf));
  close(fd);
  return std::string(buf, n > 0 ? size_t(n) : 0);
}

TEST_F(WriterTest, TreeDeeperThanPathMaxAndDescriptorWindow) {
  // 300 levels of 20-byte names: over 6,000 bytes of path and more levels
  // than the writer keeps descriptors for.
  const int kDepth = 300;
  std::vector<std::string> names;
  for (int i = 0; i < kDepth; i++) {
    char n[32];
    snprintf(n, sizeof(n), "level-%03d-xxxxxxxxxx", i);
    names.push_back(n);
  }
  Start();
  for (int i = 0; i < kDepth; i++) ASSERT_TRUE(reader_.Dir(names[i], 0755, kT + i));
  ASSERT_TRUE(reader_.File(reader_.Record("bottom", 0100644, 6, kT), "bottom"));
  // Files written on the way back up, after the deep part closed and
  // reopened the upper levels' descriptors.
  for (int i = kDepth - 1; i >= 0; i--) {
    ASSERT_TRUE(reader_.Leave());
    if (i % 50 == 0) {
      ASSERT_TRUE(reader_.File(reader_.Record("back", 0100644, 4, kT), "back"));
    }
  }
  ASSERT_TRUE(Finish());
  EXPECT_TRUE(host_.Reports().empty());
  int fd = OpenChain(dst_, names);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadAt(fd, "bottom"), "bottom");
  close(fd);
  for (int i = 0; i < kDepth; i += 50) {
    std::vector<std::string> part(names.begin(), names.begin() + i);
    int d = OpenChain(dst_, part);
    ASSERT_GE(d, 0);
    EXPECT_EQ(ReadAt(d, "back"), "back") << i;
    struct stat st {};
    ASSERT_EQ(fstatat(d, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(MtimeOf(st), kT + i);
    close(d);
  }
}

TEST_F(WriterTest, DuplicateNamesAndCaseSensitiveNames) {
  testutil::WriteFile(dst_ + "abc.TXT", "same");
  Start();
  struct Dup {
    const char* name;
    int n;
    uint32_t mode;
  };
  for (Dup d : {Dup{"a.txt", 1, 0100644}, Dup{"a.txt", 2, 0100644}, Dup{"a", 1, 0100644},
                Dup{"x.tar.gz", 3, 0100644}, Dup{"d.ir", 1, 0040755}}) {
    FileStat* r = reader_.Record(d.name, d.mode, 1, kT);
    r->dupNum = d.n;
    if (S_ISDIR(d.mode)) {
      ASSERT_TRUE(reader_.Send(ReqMakeDir, r));
      ASSERT_TRUE(reader_.Leave());
    } else {
      ASSERT_TRUE(reader_.File(r, "d"));
    }
  }
  // Where letter case matters, a differently spelled entry is another file:
  // neither a rename request nor a written file with the case mark touch it.
  ASSERT_TRUE(reader_.Send(ReqRenameCase, reader_.Record("ABC.txt", 0100644, 4, kT)));
  testutil::WriteFile(dst_ + "other", "other");
  FileStat* r = reader_.Record("OTHER", 0100644, 5, kT);
  r->flags |= FSF_CASE_DIFFERS;
  ASSERT_TRUE(reader_.File(r, "OTHER"));
  ASSERT_TRUE(Finish());
  EXPECT_TRUE(host_.Reports().empty());
  for (const char* n : {"a(1).txt", "a(2).txt", "a(1)", "x.tar(3).gz"})
    EXPECT_EQ(testutil::ReadFile(dst_ + n), "d") << n;
  EXPECT_TRUE(S_ISDIR(Lstat(dst_ + "d.ir(1)").st_mode));
  EXPECT_EQ(testutil::ReadFile(dst_ + "abc.TXT"), "same");
  EXPECT_FALSE(testutil::Exists(dst_ + "ABC.txt"));
  EXPECT_EQ(testutil::ReadFile(dst_ + "other"), "other");
  EXPECT_EQ(testutil::ReadFile(dst_ + "OTHER"), "OTHER");
}

TEST_F(WriterTest, ListingPassWritesNothingAndListsEntries) {
  host_.execute = false;
  host_.EnableList();
  Start();
  ASSERT_TRUE(reader_.Dir("d", 0755, kT));
  ASSERT_TRUE(reader_.Send(ReqFile, reader_.Record("f", 0100644, 1234567, kT)));
  ASSERT_TRUE(reader_.Send(ReqFile, reader_.Record("l", 0120777, 0, kT, "t")));
  ASSERT_TRUE(reader_.Leave());
  ASSERT_TRUE(Finish());
  EXPECT_FALSE(testutil::Exists(dst_ + "d"));
  const std::string list = host_.ListText();
  EXPECT_NE(list.find("+ " + dst_ + "d/f   <"), std::string::npos) << list;
  EXPECT_NE(list.find("1,234,567>"), std::string::npos) << list;
  EXPECT_NE(list.find("+ " + dst_ + "d/l ->"), std::string::npos) << list;
  EXPECT_EQ(host_.counters_.writeFiles, 2u);
  EXPECT_EQ(host_.counters_.writeTrans, 1234567u);
}

TEST_F(WriterTest, ExecutingRunListsWrittenEntries) {
  host_.EnableList();
  Start();
  ASSERT_TRUE(reader_.Dir("d", 0755, kT));
  ASSERT_TRUE(reader_.File(reader_.Record("f", 0100644, 2, kT), "hi"));
  ASSERT_TRUE(reader_.Leave());
  ASSERT_TRUE(Finish());
  const std::string list = host_.ListText();
  EXPECT_NE(list.find("+ " + dst_ + "d/\r\n"), std::string::npos) << list;
  EXPECT_NE(list.find("+ " + dst_ + "d/f   <"), std::string::npos) << list;
}

TEST_F(WriterTest, DestinationRootIsMadeWithParents) {
  host_.config.dst_path = tmp_ / "new/a/b/";
  host_.EnableList();
  Start();
  ASSERT_TRUE(reader_.Send(ReqMakeRoot));
  ASSERT_TRUE(reader_.File(reader_.Record("f", 0100600, 1, kT), "1"));
  ASSERT_TRUE(Finish());
  EXPECT_EQ(testutil::ReadFile(tmp_ / "new/a/b/f"), "1");
  EXPECT_EQ(host_.counters_.writeDirs, 3u);
  EXPECT_NE(host_.ListText().find("+ " + tmp_ / "new/a/\r\n"), std::string::npos);
}

TEST_F(WriterTest, ExistOnlyRunDoesNotMakeTheRoot) {
  host_.config.dst_path = tmp_ / "missing/";
  host_.config.mode = MODE_EXIST;
  Start();
  ASSERT_TRUE(reader_.Send(ReqMakeRoot));
  Finish();
  EXPECT_FALSE(testutil::Exists(tmp_ / "missing"));
}

TEST_F(WriterTest, BadRequestsStopTheRun) {
  struct Case {
    const char* what;
    int32_t cmd;
  };
  for (Case c : {Case{"unknown code", 99}, Case{"leave at the top", ReqLeaveDir}}) {
    SCOPED_TRACE(c.what);
    TestRunContext host;
    FakeReader reader(&host.Queue());
    ReqQueueConfig qc;
    ASSERT_TRUE(host.Queue().Init(4 * kMiB, qc));
    host.config = host_.config;
    bool ok = true;
    std::thread t([&] {
      Writer w(&host, host.config);
      ok = w.Run();
      host.Queue().ReleaseCurrent();
    });
    reader.Send(c.cmd);
    t.join();
    EXPECT_FALSE(ok);
    auto reps = host.Reports();
    ASSERT_EQ(reps.size(), 1u);
    EXPECT_EQ(reps[0].text, "Illegal Request (internal error)");
    EXPECT_TRUE(reps[0].flags & CE_FATAL);
  }
}

TEST_F(WriterTest, SyncDeletionsHappenInOrderInsideTheirLevel) {
  // stale goes; sub/stale_dir goes with its contents, but the link inside it
  // goes as a link; the file written after the deletion of "again" is new.
  testutil::WriteFile(dst_ + "stale", "x");
  testutil::WriteFile(dst_ + "again", "old");
  testutil::WriteFile(dst_ + "sub/stale_dir/in.txt", "x");
  testutil::WriteFile(dst_ + "../outside/keep.txt", "kept");
  ASSERT_EQ(symlink((dst_ + "../outside").c_str(), (dst_ + "sub/stale_dir/lnk").c_str()), 0);
  host_.params.mode = MODE_SYNC;
  host_.config.mode = MODE_SYNC;
  Start();
  ASSERT_TRUE(reader_.Send(ReqDelete, reader_.Record("stale", 0100644, 1, kT)));
  ASSERT_TRUE(reader_.Send(ReqDelete, reader_.Record("again", 0100644, 3, kT)));
  ASSERT_TRUE(reader_.File(reader_.Record("again", 0100644, 3, kT), "new"));
  ASSERT_TRUE(reader_.Dir("sub", 0755, kT, true));
  ASSERT_TRUE(reader_.Send(ReqDelete, reader_.Record("stale_dir", 0040755, 0, kT)));
  ASSERT_TRUE(reader_.Leave());
  Finish();
  EXPECT_TRUE(host_.Reports().empty()) << host_.Reports()[0].text;
  EXPECT_FALSE(testutil::Exists(dst_ + "stale"));
  EXPECT_EQ(testutil::ReadFile(dst_ + "again"), "new");
  EXPECT_FALSE(testutil::Exists(dst_ + "sub/stale_dir"));
  EXPECT_TRUE(testutil::Exists(dst_ + "sub"));
  EXPECT_EQ(testutil::ReadFile(dst_ + "../outside/keep.txt"), "kept");
  EXPECT_EQ(host_.counters_.deleteFiles, 4u);  // stale, again, in.txt, lnk
  EXPECT_EQ(host_.counters_.deleteDirs, 1u);
}

TEST_F(WriterTest, DeletionRequestOutsideSyncIsIllegal) {
  testutil::WriteFile(dst_ + "stale", "x");
  Start();
  ASSERT_TRUE(reader_.Send(ReqDelete, reader_.Record("stale", 0100644, 1, kT)));
  Finish();
  EXPECT_TRUE(testutil::Exists(dst_ + "stale"));
  auto reps = ReportTexts();
  ASSERT_EQ(reps.size(), 1u);
  EXPECT_EQ(reps[0], "Illegal Request (internal error)");
}

}  // namespace

}  // namespace engine
