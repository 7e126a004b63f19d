// The reader on its own: a small real tree walked into a ring that a test
// thread drains in the writer's place.
#include "engine/reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/test_run_context.h"
#include "testutil/testutil.h"

namespace engine {

namespace {

constexpr uint32_t kMiB = 1 << 20;

// What the drain thread saw: the requests in order (kind and path below the
// destination root), each file's data as it arrived (placed at the offsets
// its requests carry, the gaps between them zeros) and the data bytes its
// requests carried.
struct Seen {
  std::vector<std::string> events;
  std::map<std::string, std::string> data;
  std::map<std::string, uint64_t> carried;
};

class ReaderHarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = tmp_.path() + "/src";
    dst_ = tmp_.path() + "/dst";
    ASSERT_EQ(0, mkdir(dst_.c_str(), 0755));
    big_.resize(300 * 1024);
    for (size_t i = 0; i < big_.size(); ++i) big_[i] = char('a' + (i * 7 + i / 4096) % 26);
    testutil::WriteFile(src_ + "/a.txt", "hello");
    testutil::WriteFile(src_ + "/sub/b.bin", big_);
    testutil::WriteFile(src_ + "/sub/deep/empty", "");
    ASSERT_EQ(0, symlink("../a.txt", (src_ + "/sub/link").c_str()));
  }

  // Prepares the context for a copy of `src_` into `dst_` and the ring.
  void Prepare(int32_t overwrite) {
    RunParams& p = ctx_.params;
    p.mode = MODE_COPY;
    p.overWrite = overwrite;
    p.bufSize = 16 * kMiB;
    p.maxOvlSize = kMiB;
    p.maxOvlNum = 4;
    p.maxOpenFiles = 16;
    p.maxDirSize = 4 * kMiB;
    p.maxClusterSize = 65536;
    p.flags |= flags_;
    ctx_.paths.Reset(&p, {src_}, dst_ + "/", [this](const char* t, const char* path, uint32_t f) {
      return ctx_.ConfirmErr(t, path, f);
    });
    ASSERT_TRUE(ctx_.paths.InitDstPath());
    ASSERT_TRUE(ctx_.paths.InitSrcPath(0));
    ReqQueueConfig qc;
    qc.maxOvlSize = kMiB;
    qc.maxOvlNum = 4;
    ASSERT_TRUE(ctx_.Queue().Init(16 * kMiB, qc));
    ctx_.Queue().SetGeometry(4096, 4096);
    ctx_.Queue().SetSameDrive(false);
  }

  // Runs the reader on its own thread while this thread drains the ring;
  // `on_file` runs when a file's first request arrives, before it is
  // released.
  Seen Walk(const std::function<void(const std::string&)>& on_file = {}) {
    Seen seen;
    std::thread reader([this] {
      Reader r(&ctx_);
      r.Run();
    });
    ReqQueue& q = ctx_.Queue();
    std::vector<std::string> dirs;
    std::string file;
    auto below = [&dirs](std::string_view name) {
      std::string s;
      for (const std::string& d : dirs) s += d + "/";
      return s.append(name);
    };
    while (q.Next(false, 0, &ctx_.Side())) {
      const ReqHead* r = q.Current();
      const auto* rec = reinterpret_cast<const FileStat*>(r->Payload());
      bool end = false;
      switch (r->command) {
        case ReqMakeDir:  // made and entered
        case ReqEnterDir:
          seen.events.push_back("dir " + below(rec->Name()));
          dirs.emplace_back(rec->Name());
          break;
        case ReqLeaveDir:
          seen.events.push_back("leave");
          if (!dirs.empty()) dirs.pop_back();
          break;
        case ReqFile:
          file = below(rec->Name());
          seen.events.push_back((rec->IsLink() ? "link " : "file ") + file +
                                (rec->IsLink() ? " -> " + std::string(rec->LinkTarget()) : ""));
          seen.data[file].clear();
          Place(r, &seen.data[file]);
          seen.carried[file] = r->dataLen;
          if (on_file) on_file(file);
          break;
        case ReqFileData:
          Place(r, &seen.data[file]);
          seen.carried[file] += r->dataLen;
          break;
        case ReqEnd:
          end = true;
          break;
        case ReqNextSource:
          seen.events.push_back("source");
          break;
        case ReqMakeRoot:
          seen.events.push_back("root");
          break;
        default:
          seen.events.push_back("request " + std::to_string(r->command));
          break;
      }
      if (end) break;
    }
    q.ReleaseCurrent();
    reader.join();
    return seen;
  }

  // A data request's bytes at its offset (the bytes before it, from the
  // end of the previous request on, are zeros).
  static void Place(const ReqHead* r, std::string* to) {
    to->resize(r->offset, '\0');
    to->append(reinterpret_cast<const char*>(r->data), r->dataLen);
  }

  testutil::TempDir tmp_;
  std::string src_, dst_, big_;
  uint64_t flags_ = 0;  // CF_* added to the run's flags
  TestRunContext ctx_;
};

TEST_F(ReaderHarnessTest, WalksATreeIntoTheRingInOrderWithItsData) {
  Prepare(OW_ALWAYS);
  Seen seen = Walk();
  EXPECT_TRUE(ctx_.Reports().empty()) << ctx_.Reports()[0].text;
  // A source entry taken whole arrives as a directory of that name; a
  // level's files go before its subdirectories; a directory is left after
  // its contents.
  const std::vector<std::string> want = {
      "source",
      "root",
      "dir src",
      "file src/a.txt",
      "dir src/sub",
      "file src/sub/b.bin",
      "link src/sub/link -> ../a.txt",
      "dir src/sub/deep",
      "file src/sub/deep/empty",
      "leave",
      "leave",
      "leave",
  };
  EXPECT_EQ(want, seen.events);
  EXPECT_EQ("hello", seen.data["src/a.txt"]);
  EXPECT_TRUE(seen.data["src/sub/b.bin"] == big_) << seen.data["src/sub/b.bin"].size();
  EXPECT_EQ("", seen.data["src/sub/deep/empty"]);
  const TransCounters& c = ctx_.counters_;
  EXPECT_EQ(4u, c.readFiles);
  EXPECT_EQ(5u + big_.size(), c.readTrans);
  EXPECT_EQ(0u, c.rErrFiles);
}

TEST_F(ReaderHarnessTest, CompareStepLeavesAnEqualDestinationFileOut) {
  // The destination already holds a.txt with the source's size and time.
  testutil::WriteFile(dst_ + "/src/a.txt", "HELLO");
  struct stat st;
  ASSERT_EQ(0, stat((src_ + "/a.txt").c_str(), &st));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (dst_ + "/src/a.txt").c_str(), times, 0));
  Prepare(OW_DIFF);
  Seen seen = Walk();
  EXPECT_TRUE(ctx_.Reports().empty());
  EXPECT_EQ(0u, seen.data.count("src/a.txt"));
  EXPECT_TRUE(seen.data["src/sub/b.bin"] == big_) << seen.data["src/sub/b.bin"].size();
  EXPECT_EQ(1u, ctx_.counters_.skipFiles);
  EXPECT_EQ(5u, ctx_.counters_.skipTrans);
}

// Both I/O layers, reading with O_DIRECT and through the page cache.
struct SparseIo {
  const char* name;
  bool uring;
  bool cached;
};

class ReaderSparseTest : public ReaderHarnessTest, public ::testing::WithParamInterface<SparseIo> {
 protected:
  void SetUp() override {
    ReaderHarnessTest::SetUp();
    if (!GetParam().uring) setenv("OLX_NO_URING", "1", 1);
    if (GetParam().cached) flags_ |= CF_USE_OSCACHE_READ;
  }
  void TearDown() override { unsetenv("OLX_NO_URING"); }
};

// Holes at the start, in the middle and at the end (an unaligned size), and
// a file of holes only: only the data is read and carried, each request at
// its offset, the end of the file reached by a request without data; the
// holes count as read.
TEST_P(ReaderSparseTest, FileWithHolesIsReadOnlyWhereItHoldsData) {
  const uint64_t size = 64 * kMiB + 777;
  const uint64_t alloc = testutil::WriteSparseFile(
      src_ + "/sparse", size,
      {{5 * kMiB + 4096, 100000, 1}, {20 * kMiB, 3 * kMiB + 11, 2}, {40 * kMiB - 8192, 16384, 3}});
  if (alloc > 8 * kMiB) GTEST_SKIP() << "no holes in the temporary directory";
  testutil::WriteSparseFile(src_ + "/holes", 10 * kMiB, {});
  Prepare(OW_ALWAYS);
  Seen seen = Walk();
  EXPECT_TRUE(ctx_.Reports().empty()) << ctx_.Reports()[0].text;
  EXPECT_TRUE(seen.data["src/sparse"] == testutil::ReadFile(src_ + "/sparse"));
  // Each run of data widened to 64 KiB units at both ends at most.
  EXPECT_LE(seen.carried["src/sparse"], 100000 + 3 * kMiB + 11 + 16384 + 6 * 65536);
  EXPECT_TRUE(seen.data["src/holes"] == std::string(10 * kMiB, '\0'));
  EXPECT_EQ(seen.carried["src/holes"], 0u);
  EXPECT_EQ(ctx_.counters_.readTrans, 5u + big_.size() + size + 10 * kMiB);
  EXPECT_EQ(ctx_.counters_.rErrFiles, 0u);
}

INSTANTIATE_TEST_SUITE_P(Io, ReaderSparseTest,
                         ::testing::Values(SparseIo{"uring_direct", true, false},
                                           SparseIo{"sync_direct", false, false},
                                           SparseIo{"uring_cached", true, true},
                                           SparseIo{"sync_cached", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file that ends in a hole changes while it is read (the drain holds its
// first request, so the reader is still inside the file: its 24 MiB of data
// do not fit the ring): shrunk within the hole, or written into it. No read
// sees the change, yet the file is reported as modified and aborted.
struct SparseChange {
  const char* name;
  bool (*change)(int fd);
};

class ReaderSparseChangeTest : public ReaderHarnessTest,
                               public ::testing::WithParamInterface<SparseChange> {};

TEST_P(ReaderSparseChangeTest, IsNotCopiedSilently) {
  const std::string path = src_ + "/sub/sparse";
  if (testutil::WriteSparseFile(path, 64 * kMiB, {{0, 24 * kMiB, 5}}) > 32 * kMiB)
    GTEST_SKIP() << "no holes in the temporary directory";
  // An old time, so that the change gives it a new one.
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), old, 0));
  Prepare(OW_ALWAYS);
  bool changed = false;
  Seen seen = Walk([&](const std::string& file) {
    if (file != "src/sub/sparse") return;
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    changed = fd >= 0 && GetParam().change(fd);
    if (fd >= 0) close(fd);
  });
  ASSERT_TRUE(changed);
  std::vector<ReportRec> reports = ctx_.Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ("ReadFile", reports[0].text);
  EXPECT_EQ(path, reports[0].path);
  EXPECT_TRUE(reports[0].flags & CE_MODIFIED);
  // The writer is told to drop what it got of the file.
  auto it = std::find(seen.events.begin(), seen.events.end(), "file src/sub/sparse");
  ASSERT_NE(it, seen.events.end());
  ASSERT_NE(it + 1, seen.events.end());
  EXPECT_EQ("request " + std::to_string(ReqAbortFile), *(it + 1));
  EXPECT_EQ(1u, ctx_.counters_.rErrFiles);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ReaderSparseChangeTest,
    ::testing::Values(SparseChange{"shrunk", [](int fd) { return ftruncate(fd, 48 * kMiB) == 0; }},
                      SparseChange{"written_into_a_hole",
                                   [](int fd) { return pwrite(fd, "x", 1, 40 * kMiB) == 1; }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace engine
