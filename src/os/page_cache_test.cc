#include "os/page_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "os/file.h"
#include "testutil/testutil.h"

namespace os {
namespace {

// Pages of the first `size` bytes of `fd` that are in the page cache.
size_t ResidentPages(int fd, size_t size) {
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return SIZE_MAX;
  const size_t pages = (size + 4095) / 4096;
  std::vector<unsigned char> vec(pages);
  size_t n = SIZE_MAX;
  if (mincore(map, size, vec.data()) == 0) {
    n = 0;
    for (unsigned char c : vec) n += c & 1;
  }
  munmap(map, size);
  return n;
}

// Freshly written (dirty) pages and pages cached by a read are both gone
// after the call, through a read-only descriptor.
TEST(PageCacheTest, DropsDirtyAndCleanPages) {
  testutil::TempDir tmp;
  struct statfs sf;
  ASSERT_EQ(statfs(tmp.path().c_str(), &sf), 0);
  if (sf.f_type == TMPFS_MAGIC || sf.f_type == RAMFS_MAGIC)
    GTEST_SKIP() << "the temporary directory keeps its data in memory";

  const size_t kSize = 2 << 20;
  const std::string path = tmp / "f";
  testutil::WriteFile(path, testutil::PatternData(kSize, 7));
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_GT(ResidentPages(fd, kSize), 0u) << "the new file is in the cache";
  EXPECT_TRUE(DropCachedPages(fd));
  EXPECT_EQ(ResidentPages(fd, kSize), 0u);

  std::vector<char> buf(kSize);
  ASSERT_EQ(pread(fd, buf.data(), kSize, 0), ssize_t(kSize));
  EXPECT_GT(ResidentPages(fd, kSize), 0u);
  EXPECT_TRUE(DropCachedPages(fd));
  EXPECT_EQ(ResidentPages(fd, kSize), 0u);
  close(fd);
}

// A cached file reads buffered when the caller allows it, the same file read
// after its pages were dropped goes to the device, and a reader that must see
// the device never gets the cache.
TEST(PageCacheTest, CachedDataIsReadFromTheCache) {
  testutil::TempDir tmp;
  struct statfs sf;
  ASSERT_EQ(statfs(tmp.path().c_str(), &sf), 0);
  if (sf.f_type == TMPFS_MAGIC || sf.f_type == RAMFS_MAGIC)
    GTEST_SKIP() << "the temporary directory keeps its data in memory";

  const size_t kSize = 8 << 20;
  const std::string path = tmp / "f";
  testutil::WriteFile(path, testutil::PatternData(kSize, 3));
  {
    ReadFile f;
    ASSERT_TRUE(OpenForRead(AT_FDCWD, path.c_str(), true, 4096, true, &f, true));
    if (!MostlyCached(f.fd.get(), kSize)) GTEST_SKIP() << "the kernel cannot tell (cachestat)";
    EXPECT_FALSE(f.direct) << "cached data is read from memory";
    EXPECT_EQ(f.size, kSize);
  }
  {
    ReadFile f;
    ASSERT_TRUE(OpenForRead(AT_FDCWD, path.c_str(), true, 4096, true, &f));
    EXPECT_TRUE(f.direct) << "without the switch the device is read";
    ASSERT_TRUE(DropCachedPages(f.fd.get()));
    EXPECT_FALSE(MostlyCached(f.fd.get(), kSize));
  }
  ReadFile f;
  ASSERT_TRUE(OpenForRead(AT_FDCWD, path.c_str(), true, 4096, true, &f, true));
  EXPECT_TRUE(f.direct) << "data that is not cached comes from the device";
  EXPECT_NE(f.offset_align, 0u);
  // An eighth of it back in memory is not enough to stay buffered.
  std::vector<char> buf(kSize / 8);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);  // no read-ahead
  ASSERT_EQ(pread(fd, buf.data(), buf.size(), 0), ssize_t(buf.size()));
  EXPECT_FALSE(MostlyCached(fd, kSize));
  close(fd);
}

}  // namespace
}  // namespace os
