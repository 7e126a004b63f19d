/*
 * Runs CreateRegularAt against real files in temporary directories and checks both its results and
 * what is left on disk. The first test puts one kind of entry at a name and calls twice, first for
 * a new file only and then in the ordinary way, each with and without O_DIRECT. The second has
 * names that lead to data which must survive, and goes through them in place and with `replace`.
 * Descriptors are closed between steps because each one returned holds a lock.
 */
#include "os/dst_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "testutil/testutil.h"

namespace os {
namespace {

// What is at the name decides the outcome, with and without O_DIRECT; nothing
// but a regular file is ever opened, and nothing behind a link is touched.
TEST(DstFileTest, CreateRegularAtByWhatIsThere) {
  // `make` puts the entry under test at "x"; `want_errno` is what the second, ordinary call gives,
  // as the first fails with EEXIST on whatever is there.
  struct Case {
    const char* name;
    void (*make)(const std::string& dir);
    int want_errno;  // 0: opened for writing and empty
  } cases[] = {
      {"new name", [](const std::string&) {}, 0},
      {"existing file is truncated",
       [](const std::string& d) { testutil::WriteFile(d + "/x", "old data"); }, 0},
      {"symlink to a file",
       [](const std::string& d) {
         testutil::WriteFile(d + "/target", "keep");
         ASSERT_EQ(symlink("target", (d + "/x").c_str()), 0);
       },
       ELOOP},
      {"dangling symlink",
       [](const std::string& d) { ASSERT_EQ(symlink("nowhere", (d + "/x").c_str()), 0); }, ELOOP},
      {"fifo", [](const std::string& d) { ASSERT_EQ(mkfifo((d + "/x").c_str(), 0600), 0); }, ENXIO},
      {"directory", [](const std::string& d) { testutil::MakeDirs(d + "/x"); }, EISDIR},
  };
  for (bool direct : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (direct ? " (direct)" : ""));
      testutil::TempDir tmp;
      const std::string dir = tmp.path();
      c.make(dir);
      int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(dirfd, 0);
      // The dangling link is named outright, so that it counts as existing even if a check that
      // follows links finds nothing.
      const bool existed = testutil::Exists(dir + "/x") || !strcmp(c.name, "dangling symlink");
      UniqueFd fd;
      DstCreate how;
      how.direct = direct;
      how.only_new = true;
      // Asked for a new file only, nothing that is there is touched.
      errno = 0;
      const bool made = CreateRegularAt(dirfd, "x", &how, &fd);
      EXPECT_EQ(made, !existed);
      EXPECT_EQ(how.fresh, !existed);
      if (existed) {
        EXPECT_EQ(errno, EEXIST);
        if (testutil::Exists(dir + "/target")) {
          EXPECT_EQ(testutil::ReadFile(dir + "/target"), "keep");
        }
        if (!strcmp(c.name, "existing file is truncated")) {
          EXPECT_EQ(testutil::ReadFile(dir + "/x"), "old data");
        }
      }
      // Drops the write lock of a file the first call made. It belongs to the open file
      // description, so even this process would get EBUSY from the second call.
      fd.Reset();
      errno = 0;
      how.only_new = false;
      const bool ok = CreateRegularAt(dirfd, "x", &how, &fd);
      // Saved at once, since close may change errno.
      const int err = errno;
      close(dirfd);
      if (ok) {
        EXPECT_FALSE(how.fresh) << "made by the first call";
      }
      const bool is_direct = how.is_direct;
      if (c.want_errno) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(err, c.want_errno);
        // An open that followed the dangling link with O_CREAT would have made this file.
        EXPECT_FALSE(testutil::Exists(dir + "/nowhere"));
        if (testutil::Exists(dir + "/target")) {
          EXPECT_EQ(testutil::ReadFile(dir + "/target"), "keep");
        }
        continue;
      }
      ASSERT_TRUE(ok) << strerror(err);
      struct stat st;
      ASSERT_EQ(fstat(fd.get(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_size, 0);
      if (!direct) {
        EXPECT_FALSE(is_direct);
      }
      // The flags are set anew after an existing file is emptied, which has to clear O_NONBLOCK
      // and still keep O_DIRECT where the file system took it.
      EXPECT_EQ((fcntl(fd.get(), F_GETFL) & O_DIRECT) != 0, is_direct);
      EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << "io_uring needs blocking writes";
      // Direct writes generally need aligned buffers and lengths, which three bytes of a literal
      // are not.
      if (!is_direct) {
        EXPECT_EQ(pwrite(fd.get(), "abc", 3, 0), 3);
      }
    }
  }
}

// The destination name may lead to data that must not change: the source
// file itself (a hard link of it), another file's data through a further
// hard link, or a file another run is writing.
TEST(DstFileTest, CreateRegularAtNeverWritesThroughToOtherData) {
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replace" : "in place");
    testutil::TempDir tmp;
    const std::string dir = tmp.path();
    testutil::WriteFile(dir + "/src", "source data");
    testutil::WriteFile(dir + "/held", "held data");
    testutil::WriteFile(dir + "/other", "other data");
    // Both "linked" and "same" now have a link count of 2; only the source's device and inode tell
    // them apart.
    ASSERT_EQ(link((dir + "/other").c_str(), (dir + "/linked").c_str()), 0);
    ASSERT_EQ(link((dir + "/src").c_str(), (dir + "/same").c_str()), 0);
    struct stat src_st;
    ASSERT_EQ(stat((dir + "/src").c_str(), &src_st), 0);
    // Another process's lock stands for another run writing "held".
    const int held = open((dir + "/held").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    struct flock l = {};
    l.l_type = F_WRLCK;
    ASSERT_EQ(fcntl(held, F_OFD_SETLK, &l), 0);
    const int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);
    auto create = [&](const char* name, UniqueFd* fd) {
      DstCreate how;
      how.replace = replace;
      how.has_src = true;
      how.src_dev = src_st.st_dev;
      how.src_ino = src_st.st_ino;
      errno = 0;
      const bool ok = CreateRegularAt(dirfd, name, &how, fd);
      return std::make_pair(ok, how);
    };

    UniqueFd fd;
    // The source check has to come before the one for further names, or "same" would be unlinked
    // and given a new file instead of being refused.
    auto [ok, how] = create("same", &fd);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(how.same_file);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(testutil::ReadFile(dir + "/same"), "source data");

    // The lock stops the call on either path: in place when the opened file is claimed, with
    // `replace` when its name is about to be removed.
    auto [held_ok, held_how] = create("held", &fd);
    EXPECT_FALSE(held_ok);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_FALSE(held_how.same_file);
    EXPECT_EQ(testutil::ReadFile(dir + "/held"), "held data");

    auto [linked_ok, linked_how] = create("linked", &fd);
    ASSERT_TRUE(linked_ok) << strerror(errno);
    // Fresh in both modes, because even in place a file with two links has this name removed and
    // created again.
    EXPECT_TRUE(linked_how.fresh);
    ASSERT_EQ(pwrite(fd.get(), "new", 3, 0), 3);
    fd.Reset();
    EXPECT_EQ(testutil::ReadFile(dir + "/linked"), "new");
    EXPECT_EQ(testutil::ReadFile(dir + "/other"), "other data");

    testutil::WriteFile(dir + "/old", "old data");
    auto [old_ok, old_how] = create("old", &fd);
    ASSERT_TRUE(old_ok) << strerror(errno);
    // With a single link, in place empties the existing file, while `replace` removes it and makes
    // another.
    EXPECT_EQ(old_how.fresh, replace);
    // Three bytes over the eight of "old data" would leave "new data" had the file not been
    // emptied, so reading back "new" below proves that too.
    ASSERT_EQ(pwrite(fd.get(), "new", 3, 0), 3);
    // While it is open, the file is locked against another run.
    const int again = open((dir + "/old").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(again, 0);
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    // The open above succeeds because the lock is advisory; only asking for the lock through this
    // second description shows the conflict.
    EXPECT_NE(fcntl(again, F_OFD_SETLK, &probe), 0);
    close(again);
    fd.Reset();
    EXPECT_EQ(testutil::ReadFile(dir + "/old"), "new");
    close(dirfd);
    close(held);
  }
}

}  // namespace
}  // namespace os
