#include "os/dest_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "os/fd.h"
#include "os/xattr.h"
#include "testutil/scratch_fs.h"
#include "testutil/testutil.h"

namespace os {
namespace {

int CountEntries(const std::string& dir) {
  int n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  while (struct dirent* e = ::readdir(d)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
  }
  ::closedir(d);
  return n;
}

// What the probes say must agree with what the volume really takes: a file
// there accepts an attribute of a namespace exactly when the probe called
// the namespace supported. Volumes mounted by the test (root) stand for the
// other kinds: ramfs has no attributes at all, vfat has no attributes, no
// hard links and no holes, tmpfs has them all (user.* on newer kernels).
// Probing leaves the directory as it was, apart from its change time.
TEST(DestProbe, AnswersMatchWhatTheVolumeTakes) {
  struct Case {
    const char* fs;  // nullptr: the temporary directory's file system
    bool links;
    int holes;  // expected (1), not expected (0), not checked (-1)
  };
  const Case cases[] = {
      {nullptr, true, 1}, {"tmpfs", true, 1}, {"ramfs", true, -1}, {"vfat", false, 0}};
  const std::string acl = testutil::AclValue({{0x01, 6}, {0x04, 4}, {0x20, 4}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fs ? c.fs : "temporary directory");
    testutil::TempDir t;
    testutil::ScratchFs scratch;
    std::string dir = t / "probe";  // empty, unlike the temporary directory itself
    testutil::MakeDirs(dir);
    if (c.fs) {
      if (!scratch.Mount(c.fs, t / "mnt")) {
        std::cerr << "skipping " << c.fs << ": " << scratch.why() << "\n";
        continue;
      }
      dir = scratch.path();
    }
    struct stat before, after;
    ASSERT_EQ(0, ::stat(dir.c_str(), &before));
    DestCaps caps;
    ASSERT_TRUE(ProbeDestCaps(dir, &caps)) << errno;
    EXPECT_EQ(c.links, caps.hard_links);
    if (c.holes >= 0) {
      EXPECT_EQ(c.holes == 1, caps.holes);
    }
    EXPECT_EQ(0, CountEntries(dir));
    ASSERT_EQ(0, ::stat(dir.c_str(), &after));
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    testutil::WriteFile(dir + "/f", "x");
    struct Ns {
      bool probed;
      const char* attr;
      std::string value;
    };
    for (const Ns& ns :
         {Ns{caps.posix_acl, "system.posix_acl_access", acl}, Ns{caps.user_xattr, "user.t", "v"},
          Ns{caps.security_xattr, "security.t", "v"}, Ns{caps.trusted_xattr, "trusted.t", "v"}}) {
      bool set = SetXattrAt(AT_FDCWD, (dir + "/f").c_str(), false, ns.attr, ns.value);
      int err = errno;
      if (!set && !XattrUnsupported(err) && !testutil::IsRoot()) continue;  // no right to try
      EXPECT_EQ(ns.probed, set) << ns.attr << " errno " << err;
    }
    if (c.fs && std::string(c.fs) != "tmpfs") {
      EXPECT_FALSE(caps.user_xattr || caps.posix_acl || caps.security_xattr);
    }
  }
}

// A destination that cannot be written: the attribute answers still come,
// the link and hole answers are "no" and errno says why.
// The time probe tells what a file system keeps of a modification time:
// the temporary directory keeps nanoseconds; ext4 with 128-byte inodes
// whole seconds from 1901 to 2038; vfat two seconds from 1980 on. The probe
// leaves nothing in the directory.
TEST(DestProbe, TimeLimitsMatchTheFileSystem) {
  testutil::TempDir t;
  testutil::MakeDirs(t / "here");
  UniqueFd d(::open((t / "here").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  TimeLimits tl;
  ASSERT_TRUE(ProbeTimeLimits(d.get(), true, &tl)) << strerror(errno);
  EXPECT_LT(tl.granularity_ns, 1000000000);
  EXPECT_TRUE(!tl.bounded || tl.max_sec > (int64_t(1) << 32));
  EXPECT_EQ(CountEntries(t / "here"), 0);

  const struct {
    const char* type;
    const char* options;
    int64_t step;
    int64_t max_below;  // max_sec lies below this
  } kinds[] = {{"ext4", "-I 128", 1000000000, int64_t(1) << 31},
               {"vfat", "", 2000000000, int64_t(4) << 30}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.type);
    testutil::ScratchFs fs;
    if (!fs.Mount(k.type, t / k.type, k.options)) {
      std::cerr << "skipped: " << fs.why() << "\n";
      continue;
    }
    for (bool named : {true, false}) {
      UniqueFd m(::open(fs.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      TimeLimits got;
      // vfat has no unnamed temporary files: only the named probe answers.
      const bool answered = ProbeTimeLimits(m.get(), named, &got);
      if (!answered) {
        EXPECT_FALSE(named);
        continue;
      }
      EXPECT_EQ(got.granularity_ns, k.step);
      EXPECT_TRUE(got.bounded);
      EXPECT_LT(got.max_sec, k.max_below);
      EXPECT_GT(got.max_sec, int64_t(2000000000));
      EXPECT_LT(got.min_sec, int64_t(400000000));
    }
    EXPECT_EQ(CountEntries(fs.path()), std::string(k.type) == "ext4" ? 1 : 0);  // lost+found
  }
}

TEST(DestProbe, ReadOnlyDestination) {
  testutil::TempDir t;
  testutil::ScratchFs scratch;
  if (!scratch.Mount("tmpfs", t / "mnt")) GTEST_SKIP() << scratch.why();
  ASSERT_EQ(0, ::mount(nullptr, scratch.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr));
  DestCaps caps;
  errno = 0;
  EXPECT_FALSE(ProbeDestCaps(scratch.path(), &caps));
  EXPECT_EQ(EROFS, errno);
  EXPECT_TRUE(caps.security_xattr);
  EXPECT_FALSE(caps.hard_links || caps.holes);
}

}  // namespace
}  // namespace os
