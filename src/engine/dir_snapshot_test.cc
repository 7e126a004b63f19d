#include "engine/dir_snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "testutil/testutil.h"

namespace engine {

namespace {

// Directories on both sides of the block size (one block is stated by the
// caller alone, more are shared with the helper threads), loaded one after
// another through the same snapshot so that its blocks are reused.
TEST(DirSnapshot, ListsAndStatsEveryKeptEntryOfSmallAndLargeDirectories) {
  testutil::TempDir tmp;
  DirSnapshot snap;
  for (int n : {0, 1, 511, 512, 513, 3000, 700, 2}) {
    const std::string dir = tmp / ("d" + std::to_string(n));
    testutil::MakeDirs(dir);
    std::map<std::string, uint64_t> want;  // name -> size; dirs and links as ~0
    for (int i = 0; i < n; ++i) {
      std::string name = "f" + std::to_string(i);
      if (i % 50 == 3) {
        ASSERT_EQ(0, mkdir((dir + "/" + name).c_str(), 0755));
        want[name] = ~0ull;
      } else if (i % 50 == 4) {
        ASSERT_EQ(0, symlink("no-such-target", (dir + "/" + name).c_str()));
        want[name] = ~1ull;
      } else {
        testutil::WriteFile(dir + "/" + name, std::string(i % 13, 'x'));
        want[name] = i % 13;
      }
    }
    std::map<std::string, uint64_t> kept;
    for (auto& [name, size] : want)
      if (name.back() != '7') kept[name] = size;

    os::DirReader reader;
    ASSERT_TRUE(reader.Open(AT_FDCWD, dir.c_str(), true));
    ASSERT_TRUE(snap.Load(&reader, [](const char* name) {
      return name[0] && name[strlen(name) - 1] != '7';
    })) << n;
    ASSERT_EQ(kept.size(), snap.Count()) << n;
    std::map<std::string, uint64_t> got;
    for (size_t i = 0; i < snap.Count(); ++i) {
      ASSERT_EQ(0, snap.Error(i)) << snap.Name(i);
      const os::EntryInfo& info = snap.Info(i);
      uint64_t v = info.kind == os::EntryType::kDir       ? ~0ull
                   : info.kind == os::EntryType::kSymlink ? ~1ull
                                                          : info.size;
      EXPECT_TRUE(got.emplace(snap.Name(i), v).second) << "listed twice: " << snap.Name(i);
    }
    EXPECT_EQ(kept, got) << n;
  }
}

TEST(DirSnapshot, EntryRemovedBeforeItsStatCarriesEnoent) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "d/a", "1");
  testutil::WriteFile(tmp / "d/b", "22");
  os::DirReader reader;
  ASSERT_TRUE(reader.Open(AT_FDCWD, (tmp / "d").c_str(), true));
  DirSnapshot snap;
  // The filter runs while names are read, before any of them is stated.
  ASSERT_TRUE(snap.Load(&reader, [&](const char* name) {
    if (strcmp(name, "b") == 0) unlink((tmp / "d/a").c_str());
    return true;
  }));
  ASSERT_EQ(2u, snap.Count());
  for (size_t i = 0; i < 2; ++i) {
    if (strcmp(snap.Name(i), "a") == 0)
      EXPECT_EQ(ENOENT, snap.Error(i));
    else
      EXPECT_EQ(2u, snap.Info(i).size);
  }
}

}  // namespace

}  // namespace engine
