/*
 * Checks replacing a file whole, and asking beforehand whether that would work, on real files in a
 * temporary directory. Results are read back as contents, mode bits, directory entries and errno.
 * The read-only directory is tried only without root, and the immutable file only where the flag
 * can be set.
 */
#include "os/whole_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "os/fd.h"
#include "testutil/testutil.h"

namespace os {
namespace {

namespace fs = std::filesystem;

TEST(WholeFileTest, ReplaceFileKeepsTheModeAndLeavesNothingBeside) {
  testutil::TempDir tmp;
  const std::string path = tmp / "out.json";
  ASSERT_TRUE(ReplaceFile(path, "first", 0644));
  EXPECT_EQ(testutil::ReadFile(path), "first");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mode is exact whatever the umask, because ReplaceFile sets it with fchmod.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Differs from the 0644 passed next, so the result shows which of the two modes was used.
  chmod(path.c_str(), 0600);
  ASSERT_TRUE(ReplaceFile(path, "second", 0644));
  EXPECT_EQ(testutil::ReadFile(path), "second");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "an existing file keeps its mode";
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    if (e.path().filename().string()[0] != '.') ++entries;
  }
  EXPECT_EQ(entries, 1u) << "no temporary file stays";
  // A link is followed: the file it leads to is replaced.
  fs::create_symlink(path, tmp / "link.json");
  // A plain rename over the link would replace the link itself, so ReplaceFile resolves it first.
  ASSERT_TRUE(ReplaceFile(tmp / "link.json", "third", 0644));
  EXPECT_EQ(testutil::ReadFile(path), "third");
  EXPECT_TRUE(fs::is_symlink(tmp / "link.json"));
}

TEST(WholeFileTest, CheckReplaceableSaysWhyNot) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "file", "x");
  testutil::MakeDirs(tmp / "dir");
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
  fs::create_symlink(tmp / "dir", tmp / "link_to_dir");
  // "dir/" is refused for its trailing slash before the file system is asked. For file/new.json
  // the parent exists but is a regular file, hence ENOTDIR, not ENOENT.
  struct Case {
    std::string path;
    int err;  // 0: replaceable
  } cases[] = {
      {tmp / "new.json", 0},
      {tmp / "file", 0},
      {tmp / "dir", EISDIR},
      {tmp / "dir/", EISDIR},
      {tmp / "link_to_dir", EISDIR},
      {tmp / "missing/new.json", ENOENT},
      {tmp / "file/new.json", ENOTDIR},
      {tmp / "fifo", EINVAL},
  };
  for (const Case& c : cases) {
    // Cleared so that an errno left by an earlier case cannot match.
    errno = 0;
    EXPECT_EQ(CheckReplaceable(c.path), c.err == 0) << c.path;
    if (c.err) EXPECT_EQ(errno, c.err) << c.path;
  }
  EXPECT_FALSE(testutil::Exists(tmp / "new.json")) << "nothing is written";

  // A directory that takes no new files; root passes the permission bits.
  if (!testutil::IsRoot()) {
    testutil::MakeDirs(tmp / "ro");
    chmod((tmp / "ro").c_str(), 0555);
    errno = 0;
    EXPECT_FALSE(CheckReplaceable(tmp / "ro/new.json"));
    EXPECT_EQ(errno, EACCES);
    chmod((tmp / "ro").c_str(), 0755);
  }
  // An immutable file cannot be replaced (where the file system and the
  // privileges allow making one).
  UniqueFd f(open((tmp / "file").c_str(), O_RDONLY));
  int attr = 0;
  if (f && ioctl(f.get(), FS_IOC_GETFLAGS, &attr) == 0) {
    int on = attr | FS_IMMUTABLE_FL;
    if (ioctl(f.get(), FS_IOC_SETFLAGS, &on) == 0) {
      errno = 0;
      EXPECT_FALSE(CheckReplaceable(tmp / "file"));
      EXPECT_EQ(errno, EPERM);
      // The flag has to come off again, or the file could not be deleted with its directory. The
      // checks above are EXPECTs, so a failure still reaches this line.
      ioctl(f.get(), FS_IOC_SETFLAGS, &attr);
    }
  }
}

}  // namespace
}  // namespace os
