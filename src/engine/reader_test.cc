// The reader on its own: a small real tree walked into a ring that a test
// thread drains in the writer's place.
#include "engine/reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
// destination root) and each file's data as it arrived.
struct Seen {
  std::vector<std::string> events;
  std::map<std::string, std::string> data;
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

  // Runs the reader on its own thread while this thread drains the ring.
  Seen Walk() {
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
    while (q.Next(false, 0)) {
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
          seen.data[file].assign(reinterpret_cast<const char*>(r->data), r->dataLen);
          break;
        case ReqFileData:
          seen.data[file].append(reinterpret_cast<const char*>(r->data), r->dataLen);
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

  testutil::TempDir tmp_;
  std::string src_, dst_, big_;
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

}  // namespace

}  // namespace engine
