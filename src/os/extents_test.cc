#include "os/extents.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "os/fd.h"
#include "testutil/scratch_fs.h"
#include "testutil/testutil.h"

namespace os {
namespace {

constexpr uint64_t kMiB = 1 << 20;

void PWrite(int fd, const std::string& data, uint64_t off) {
  ASSERT_EQ(static_cast<ssize_t>(data.size()), ::pwrite(fd, data.data(), data.size(), off));
}

std::string PRead(int fd, uint64_t off, size_t len) {
  std::string s(len, '\0');
  EXPECT_EQ(static_cast<ssize_t>(len), ::pread(fd, s.data(), len, off));
  return s;
}

uint64_t Blocks(int fd) {
  struct stat st;
  EXPECT_EQ(0, ::fstat(fd, &st));
  return static_cast<uint64_t>(st.st_blocks);
}

class SparseTest : public ::testing::Test {
 protected:
  UniqueFd Create(const std::string& name) {
    UniqueFd fd(::open((tmp_ / name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd) << name;
    return fd;
  }
  testutil::TempDir tmp_;
};

// A 64 MiB file with data at its start, in its middle and at its end is
// listed as those three runs, and a copy that writes only them matches the
// source byte for byte without allocating the holes.
TEST_F(SparseTest, ListsDataExtentsAndCopiesThemOnly) {
  const uint64_t size = 64 * kMiB;
  const std::vector<Extent> want = {{0, kMiB}, {20 * kMiB, 64 * 1024}, {size - 2 * kMiB, 2 * kMiB}};
  UniqueFd src = Create("src");
  ASSERT_EQ(0, ::ftruncate(src.get(), size));
  uint32_t seed = 1;
  for (const Extent& e : want) PWrite(src.get(), testutil::PatternData(e.length, seed++), e.offset);
  std::vector<Extent> got;
  ASSERT_TRUE(ListDataExtents(src.get(), size, &got));
  if (got.size() == 1 && got[0] == Extent{0, size})
    GTEST_SKIP() << "the temporary directory's file system reports no holes";
  ASSERT_EQ(want, got);

  // A destination that held other data before: every byte outside the
  // extents must read as zero afterwards.
  UniqueFd dst = Create("dst");
  PWrite(dst.get(), std::string(30 * kMiB, 'x'), 0);
  ASSERT_TRUE(MakeHoleFile(dst.get(), size));
  for (const Extent& e : got) PWrite(dst.get(), PRead(src.get(), e.offset, e.length), e.offset);
  for (uint64_t off = 0; off < size; off += 8 * kMiB)
    ASSERT_EQ(PRead(src.get(), off, 8 * kMiB), PRead(dst.get(), off, 8 * kMiB)) << off;
  EXPECT_NEAR(static_cast<double>(Blocks(src.get())), static_cast<double>(Blocks(dst.get())), 256);
  EXPECT_LT(Blocks(dst.get()) * 512, 8 * kMiB);
}

// Clipping and the degenerate files: extents never reach past the size
// asked for, and files without data list nothing.
TEST_F(SparseTest, ClipsToSizeAndListsNothingForHolesOnly) {
  UniqueFd f = Create("f");
  std::vector<Extent> got = {{1, 1}};
  ASSERT_TRUE(ListDataExtents(f.get(), 0, &got));
  EXPECT_TRUE(got.empty());

  ASSERT_EQ(0, ::ftruncate(f.get(), 8 * kMiB));
  ASSERT_TRUE(ListDataExtents(f.get(), 8 * kMiB, &got));
  if (got.size() == 1 && got[0] == Extent{0, 8 * kMiB})
    GTEST_SKIP() << "the temporary directory's file system reports no holes";
  EXPECT_TRUE(got.empty());

  PWrite(f.get(), std::string(kMiB, 'd'), 4 * kMiB);
  ASSERT_TRUE(ListDataExtents(f.get(), 4 * kMiB + 4096, &got));
  EXPECT_EQ((std::vector<Extent>{{4 * kMiB, 4096}}), got);
  ASSERT_TRUE(ListDataExtents(f.get(), 2 * kMiB, &got));
  EXPECT_TRUE(got.empty());  // the data lies beyond the size taken
}

// Widening to the read unit (64 KiB here, joining gaps below 256 KiB):
// alignment both ways, the clip at the size, joins of touching, overlapping
// and close ranges, and far ranges kept apart.
TEST(WidenExtentsTest, AlignsClipsAndJoins) {
  constexpr uint64_t K = 1024;
  const struct {
    const char* what;
    uint64_t size;
    std::vector<Extent> in, want;
  } cases[] = {
      {"aligned stays", 8 * kMiB, {{kMiB, 64 * K}}, {{kMiB, 64 * K}}},
      {"widened both ways", 8 * kMiB, {{kMiB + 4 * K, 4 * K}}, {{kMiB, 64 * K}}},
      {"end clipped to the size", kMiB + 5000, {{kMiB, 5000}}, {{kMiB, 5000}}},
      {"overlap after widening", 8 * kMiB, {{4 * K, 4 * K}, {60 * K, 8 * K}}, {{0, 128 * K}}},
      {"gap below the minimum joined", 8 * kMiB, {{0, 64 * K}, {256 * K, 64 * K}}, {{0, 320 * K}}},
      {"gap of the minimum kept",
       8 * kMiB,
       {{0, 64 * K}, {320 * K, 64 * K}},
       {{0, 64 * K}, {320 * K, 64 * K}}},
      {"three, middle joins the first",
       8 * kMiB,
       {{0, 4 * K}, {200 * K, 4 * K}, {4 * kMiB, kMiB}},
       {{0, 256 * K}, {4 * kMiB, kMiB}}},
      {"none", 8 * kMiB, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Extent> got = c.in;
    WidenExtents(&got, c.size, 64 * K, 256 * K);
    EXPECT_EQ(c.want, got);
  }
}

// The probe answers for the volume without leaving anything behind: the
// temporary directory keeps holes, a vfat volume (no holes, no unnamed
// files) is answered "no".
TEST_F(SparseTest, ProbeHoles) {
  struct stat before, after;
  ASSERT_EQ(0, ::stat(tmp_.path().c_str(), &before));
  UniqueFd dir(::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  bool holes = false;
  ASSERT_TRUE(ProbeHoles(dir.get(), &holes));
  EXPECT_TRUE(holes);
  ASSERT_EQ(0, ::stat(tmp_.path().c_str(), &after));
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  testutil::ScratchFs vfat;
  if (!vfat.Mount("vfat", tmp_ / "vfat")) GTEST_SKIP() << vfat.why();
  UniqueFd vdir(::open(vfat.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(vdir);
  holes = true;
  ASSERT_TRUE(ProbeHoles(vdir.get(), &holes));
  EXPECT_FALSE(holes);
}

}  // namespace
}  // namespace os
