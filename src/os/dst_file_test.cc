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
      const bool existed = testutil::Exists(dir + "/x") || !strcmp(c.name, "dangling symlink");
      UniqueFd fd;
      bool is_direct = false;
      bool fresh = existed;
      // Asked for a new file only, nothing that is there is touched.
      errno = 0;
      const bool made = CreateRegularAt(dirfd, "x", direct, &fd, &is_direct, true, &fresh);
      EXPECT_EQ(made, !existed);
      EXPECT_EQ(fresh, !existed);
      if (existed) {
        EXPECT_EQ(errno, EEXIST);
        if (testutil::Exists(dir + "/target")) {
          EXPECT_EQ(testutil::ReadFile(dir + "/target"), "keep");
        }
        if (!strcmp(c.name, "existing file is truncated")) {
          EXPECT_EQ(testutil::ReadFile(dir + "/x"), "old data");
        }
      }
      fd.Reset();
      errno = 0;
      const bool ok = CreateRegularAt(dirfd, "x", direct, &fd, &is_direct, false, &fresh);
      const int err = errno;
      close(dirfd);
      if (ok) {
        EXPECT_FALSE(fresh) << "made by the first call";
      }
      if (c.want_errno) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(err, c.want_errno);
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
      EXPECT_EQ((fcntl(fd.get(), F_GETFL) & O_DIRECT) != 0, is_direct);
      EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << "io_uring needs blocking writes";
      if (!is_direct) {
        EXPECT_EQ(pwrite(fd.get(), "abc", 3, 0), 3);
      }
    }
  }
}

}  // namespace
}  // namespace os
