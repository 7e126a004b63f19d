#include "engine/walk_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "os/dir.h"
#include "os/fs_ops.h"
#include "testutil/testutil.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

// Names of a listing, as a set (the order is the file system's).
std::set<std::string> NamesOf(const DirSnapshot& s) {
  std::set<std::string> out;
  for (size_t i = 0; i < s.Count(); ++i) out.insert(s.Name(i));
  return out;
}

os::EntryInfo StatOf(const fs::path& p) {
  os::EntryInfo info;
  EXPECT_TRUE(os::StatAt(AT_FDCWD, p.c_str(), false, &info)) << p;
  return info;
}

class WalkAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = fs::path(tmp_.path()) / "src";
    dst_ = fs::path(tmp_.path()) / "dst";
    for (const char* d : {"a", "b", "c"}) {
      fs::create_directories(src_ / d);
      fs::create_directories(dst_ / d);
      for (int i = 0; i < 3; ++i) std::ofstream(src_ / d / ("f" + std::to_string(i))) << d << i;
      std::ofstream(dst_ / d / "only_dst") << "x";
    }
    ASSERT_TRUE(os::OpenDirAt(AT_FDCWD, src_.c_str(), true, &src_fd_));
    ASSERT_TRUE(os::OpenDirAt(AT_FDCWD, dst_.c_str(), true, &dst_fd_));
    ASSERT_TRUE(ahead_.Start());
  }

  // A level of a, b, c with both sides, as the walk would hint it.
  std::shared_ptr<WalkAhead::Level> HintAll() {
    auto level = ahead_.NewLevel(src_fd_.get(), dst_fd_.get());
    for (const char* d : {"a", "b", "c"}) {
      os::EntryInfo s = StatOf(src_ / d), t = StatOf(dst_ / d);
      level->Add(d, s.dev, s.ino, d, t.dev, t.ino);
    }
    ahead_.Hint(level);
    return level;
  }

  testutil::TempDir tmp_;
  fs::path src_, dst_;
  os::UniqueFd src_fd_, dst_fd_;
  WalkAhead ahead_;
};

// Every listing read ahead is handed over with the directory's entries
// and metadata, on the side asked for.
TEST_F(WalkAheadTest, HandsOverEachSidesListing) {
  auto level = HintAll();
  ASSERT_TRUE(ahead_.WaitIdle(10000));
  const char* names[] = {"a", "b", "c"};
  for (size_t i = 0; i < 3; ++i) {
    ahead_.Entered(level.get(), i);
    for (bool dst : {false, true}) {
      const DirSnapshot* snap = ahead_.Take(level.get(), i, dst);
      ASSERT_NE(snap, nullptr) << names[i] << (dst ? " dst" : " src");
      const fs::path dir = (dst ? dst_ : src_) / names[i];
      std::set<std::string> want;
      for (auto& e : fs::directory_iterator(dir)) want.insert(e.path().filename());
      EXPECT_EQ(NamesOf(*snap), want) << dir;
      for (size_t k = 0; k < snap->Count(); ++k) {
        EXPECT_EQ(snap->Error(k), 0);
        EXPECT_EQ(snap->Info(k).ino, StatOf(dir / snap->Name(k)).ino);
        EXPECT_EQ(snap->Info(k).size, fs::file_size(dir / snap->Name(k)));
      }
      ahead_.Release(snap);
    }
  }
  ahead_.Done(level.get());
}

// A directory replaced after the level was listed is not handed over (the
// walk lists what is there now); nor is one the walk has passed.
TEST_F(WalkAheadTest, ReplacedOrPassedDirectoryIsLeftToTheWalk) {
  os::EntryInfo old_b = StatOf(src_ / "b");
  fs::rename(src_ / "b", fs::path(tmp_.path()) / "b_old");
  fs::create_directories(src_ / "b");
  auto level = ahead_.NewLevel(src_fd_.get(), -1);
  for (const char* d : {"a", "c"}) {
    os::EntryInfo s = StatOf(src_ / d);
    level->Add(d, s.dev, s.ino, nullptr, 0, 0);
    if (d[0] == 'a') level->Add("b", old_b.dev, old_b.ino, nullptr, 0, 0);
  }
  ahead_.Hint(level);
  ASSERT_TRUE(ahead_.WaitIdle(10000));
  ahead_.Entered(level.get(), 1);
  EXPECT_EQ(ahead_.Take(level.get(), 0, false), nullptr);  // passed: given back
  EXPECT_EQ(ahead_.Take(level.get(), 1, false), nullptr);  // replaced
  const DirSnapshot* c = ahead_.Take(level.get(), 2, false);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(NamesOf(*c), (std::set<std::string>{"f0", "f1", "f2"}));
  ahead_.Release(c);
  ahead_.Done(level.get());
}

// A directory replaced after the crew listed it, before the walk opened
// it: the listing belongs to the old one and is not used for the new.
TEST_F(WalkAheadTest, ListingOfADirectoryReplacedBeforeTheOpenIsDropped) {
  auto level = HintAll();
  ASSERT_TRUE(ahead_.WaitIdle(10000));
  fs::rename(src_ / "b", fs::path(tmp_.path()) / "b_old");
  fs::create_directories(src_ / "b");
  std::ofstream(src_ / "b" / "new") << "n";
  for (size_t i = 0; i < 3; ++i) {
    ahead_.Entered(level.get(), i);
    const std::string name = std::string(1, char('a' + i));
    for (bool dst : {false, true}) {
      os::UniqueFd fd;
      ASSERT_TRUE(os::OpenDirAt(dst ? dst_fd_.get() : src_fd_.get(), name.c_str(), true, &fd));
      const DirSnapshot* snap = ahead_.TakeFor(level.get(), i, dst, fd.get());
      if (i == 1 && !dst) {
        EXPECT_EQ(snap, nullptr) << "the old b's listing was handed over";
      } else {
        EXPECT_NE(snap, nullptr) << name << (dst ? " dst" : " src");
      }
      ahead_.Release(snap);
    }
  }
  ahead_.Done(level.get());
}

// Levels hinted, partly taken and dropped in any order leave nothing
// behind (the sanitizers see leaks and use after free), and a destination
// side without a counterpart is never handed over.
TEST_F(WalkAheadTest, PartlyTakenLevelsAreDropped) {
  for (int round = 0; round < 50; ++round) {
    auto level = ahead_.NewLevel(src_fd_.get(), dst_fd_.get());
    for (const char* d : {"a", "b", "c"}) {
      os::EntryInfo s = StatOf(src_ / d);
      level->Add(d, s.dev, s.ino, nullptr, 0, 0);
    }
    ahead_.Hint(level);
    ahead_.Entered(level.get(), 1);
    EXPECT_EQ(ahead_.Take(level.get(), 1, true), nullptr);
    const DirSnapshot* snap = ahead_.Take(level.get(), 1, false);
    if (snap) EXPECT_EQ(NamesOf(*snap), (std::set<std::string>{"f0", "f1", "f2"}));
    if (round % 2) ahead_.Release(snap);
    ahead_.Done(level.get());
    if (!(round % 2)) ahead_.Release(snap);
  }
}

}  // namespace
}  // namespace engine
