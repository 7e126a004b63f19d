#include "engine/total_counter.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testutil/testutil.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

// src: a.bin 1000, b.bin 2000, ln -> a.bin, sub/c.bin 3000, sub/d.tmp 4000,
// sub/deep/e.bin 500. dst: a.bin equal to the source's, sub/c.bin of
// another size.
class TotalCounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = tmp_ / "src";
    dst_ = tmp_ / "dst";
    Put(src_ + "/a.bin", 1000);
    Put(src_ + "/b.bin", 2000);
    Put(src_ + "/sub/c.bin", 3000);
    Put(src_ + "/sub/d.tmp", 4000);
    Put(src_ + "/sub/deep/e.bin", 500);
    fs::create_symlink("a.bin", src_ + "/ln");
    Put(dst_ + "/a.bin", 1000);
    fs::last_write_time(dst_ + "/a.bin", fs::last_write_time(src_ + "/a.bin"));
    Put(dst_ + "/sub/c.bin", 10);
  }
  static void Put(const std::string& path, size_t size) {
    testutil::WriteFile(path, std::string(size, 'x'));
  }
  TotalCounter::Setup Base(int32_t mode, int32_t over_write) const {
    TotalCounter::Setup s;
    s.mode = mode;
    s.over_write = over_write;
    s.sources = {src_};
    s.dst_path = dst_ + "/";
    return s;
  }
  struct Figures {
    uint64_t files, bytes;
    bool operator==(const Figures& o) const { return files == o.files && bytes == o.bytes; }
  };
  static Figures Count(TotalCounter::Setup s) {
    TotalCounter c(std::move(s));
    c.Run();
    EXPECT_EQ(c.state(), COUNT_COMPLETE);
    return {c.files(), c.bytes()};
  }

  testutil::TempDir tmp_;
  std::string src_, dst_;
};

TEST_F(TotalCounterTest, CountsWhatEachCommandWillHandle) {
  struct Case {
    const char* what;
    int32_t mode, over_write;
    void (*adjust)(TotalCounter::Setup*);
    Figures want;
  } cases[] = {
      // a.bin is equal and stays; the link is missing at the destination
      // and counts as a file without bytes.
      {"diff", MODE_COPY, OW_DIFF, nullptr, {5, 9500}},
      {"sync", MODE_SYNC, OW_DIFF, nullptr, {5, 9500}},
      {"force_copy", MODE_COPY, OW_ALWAYS, nullptr, {6, 10500}},
      {"noexist_only", MODE_COPY, OW_NONE, nullptr, {4, 6500}},
      // Only onto what exists: c.bin differs; sub/deep is not at the
      // destination at all.
      {"exist_diff", MODE_EXIST, OW_DIFF, nullptr, {1, 3000}},
      // The verify command compares the pairs a copy would leave alone.
      {"verify", MODE_VERIFY, OW_DIFF, nullptr, {1, 1000}},
      {"delete",
       MODE_DELETE,
       OW_ALWAYS,
       [](TotalCounter::Setup* s) { s->dst_path.clear(); },
       {6, 10500}},
      {"verify_check",
       MODE_VERIFY_CHECK,
       OW_ALWAYS,
       [](TotalCounter::Setup* s) { s->dst_path.clear(); },
       {6, 10500}},
      {"excluded pattern",
       MODE_COPY,
       OW_DIFF,
       [](TotalCounter::Setup* s) { s->exclude = {"*.tmp"}; },
       {4, 5500}},
      {"excluded directory",
       MODE_COPY,
       OW_DIFF,
       [](TotalCounter::Setup* s) { s->exclude = {"deep/"}; },
       {4, 9000}},
      {"size limit",
       MODE_COPY,
       OW_DIFF,
       [](TotalCounter::Setup* s) { s->limits.min_size = 2500; },
       {2, 7000}},
      {"missing destination",
       MODE_COPY,
       OW_DIFF,
       [](TotalCounter::Setup* s) { s->dst_path += "nothing/"; },
       {6, 10500}},
      {"links followed",
       MODE_COPY,
       OW_DIFF,
       [](TotalCounter::Setup* s) { s->follow = true; },
       {5, 10500}},
      {"name pattern",
       MODE_COPY,
       OW_ALWAYS,
       [](TotalCounter::Setup* s) { s->sources = {s->sources[0] + "/*.bin"}; },
       {2, 3000}},
      {"one file",
       MODE_COPY,
       OW_DIFF,
       [](TotalCounter::Setup* s) { s->sources = {s->sources[0] + "/b.bin"}; },
       {1, 2000}},
  };
  for (const Case& c : cases) {
    TotalCounter::Setup s = Base(c.mode, c.over_write);
    if (c.adjust) c.adjust(&s);
    Figures got = Count(s);
    EXPECT_TRUE(got == c.want) << c.what << ": " << got.files << " files, " << got.bytes
                               << " bytes";
  }
}

TEST_F(TotalCounterTest, DirectoryItselfIsComparedBelowItsOwnName) {
  // With the directory copied as itself, dst/src/... is what a.bin is
  // compared with: nothing is there, so everything counts.
  TotalCounter::Setup s = Base(MODE_COPY, OW_DIFF);
  s.copy_dir_itself = true;
  EXPECT_TRUE(Count(s) == (Figures{6, 10500}));
  Put(dst_ + "/src/b.bin", 2000);
  fs::last_write_time(dst_ + "/src/b.bin", fs::last_write_time(src_ + "/b.bin"));
  EXPECT_TRUE(Count(s) == (Figures{5, 8500}));
  // A link to a directory is copied as a link; written with a slash it
  // stands for the directory it leads to.
  fs::create_directory_symlink(src_ + "/sub", tmp_ / "lnd");
  s = Base(MODE_COPY, OW_ALWAYS);
  s.copy_dir_itself = true;
  s.sources = {tmp_ / "lnd"};
  EXPECT_TRUE(Count(s) == (Figures{1, 0}));
  s.sources = {tmp_ / "lnd/"};
  EXPECT_TRUE(Count(s) == (Figures{3, 7500}));
}

TEST_F(TotalCounterTest, HardLinksLoopsAndTheDestinationInsideTheSource) {
  // Further names of a file are written as links when links are kept.
  Put(src_ + "/h1", 700);
  fs::create_hard_link(src_ + "/h1", src_ + "/h2");
  TotalCounter::Setup s = Base(MODE_COPY, OW_ALWAYS);
  EXPECT_TRUE(Count(s) == (Figures{8, 11900}));
  s.linkdest = true;
  EXPECT_TRUE(Count(s) == (Figures{8, 11200}));

  // A link back up the tree is not walked round and round, and the
  // destination inside the source is left out: a.bin twice (once through
  // the link ln), b, c, d, h1 and h2.
  fs::create_directory_symlink("..", src_ + "/sub/up");
  s = Base(MODE_COPY, OW_ALWAYS);
  s.follow = true;
  s.dst_path = src_ + "/sub/deep/";
  EXPECT_TRUE(Count(s) == (Figures{7, 12400}));
}

TEST_F(TotalCounterTest, StopLeavesTheCountIncompleteAndStartCounts) {
  TotalCounter stopped(Base(MODE_COPY, OW_ALWAYS));
  stopped.Stop();
  stopped.Run();
  EXPECT_EQ(stopped.state(), COUNT_RUNNING);
  EXPECT_EQ(stopped.files(), 0u);

  TotalCounter threaded(Base(MODE_COPY, OW_ALWAYS));
  EXPECT_EQ(threaded.state(), COUNT_NONE);
  ASSERT_TRUE(threaded.Start());
  for (int i = 0; i < 500 && threaded.state() != COUNT_COMPLETE; ++i) usleep(10000);
  EXPECT_EQ(threaded.state(), COUNT_COMPLETE);
  EXPECT_EQ(threaded.files(), 6u);
  EXPECT_EQ(threaded.bytes(), 10500u);
}

}  // namespace
}  // namespace engine
