#include "os/xattr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "os/fd.h"
#include "testutil/testutil.h"

namespace os {
namespace {

bool Has(const std::vector<std::string>& names, const std::string& n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

// Detaches a mount made by a test when it goes out of scope.
struct MountGuard {
  std::string dir;
  // MNT_DETACH takes the mount out of the tree at once, even when something on it is still open.
  // An empty `dir` means there is nothing to detach.
  ~MountGuard() {
    if (!dir.empty()) ::umount2(dir.c_str(), MNT_DETACH);
  }
};

class XattrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::WriteFile(tmp_ / "f", "data");
    dir_ = UniqueFd(::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_);
    file_ = UniqueFd(::open((tmp_ / "f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file_);
    std::string v;
    // Reading an attribute that was never set probes for support without changing the file:
    // ENODATA lets the test go on, and only an unsupported namespace skips it.
    if (!GetXattrFd(file_.get(), "user.probe", 16, &v) && XattrUnsupported(errno))
      GTEST_SKIP() << "the temporary directory takes no user attributes";
  }

  testutil::TempDir tmp_;
  UniqueFd dir_, file_;
};

// A value set through one way of naming the file is seen through the others,
// and removal and the create/replace rules work on both.
TEST_F(XattrTest, DescriptorAndNameSeeTheSameAttributes) {
  ASSERT_TRUE(SetXattrFd(file_.get(), "user.a", "one"));
  std::string v;
  ASSERT_TRUE(GetXattrAt(dir_.get(), "f", false, "user.a", 64, &v));
  EXPECT_EQ("one", v);
  ASSERT_TRUE(GetXattrAt(AT_FDCWD, (tmp_ / "f").c_str(), false, "user.a", 64, &v));
  EXPECT_EQ("one", v);

  // The length is given explicitly because a view built from the bare literal would end at the
  // NUL, after one byte instead of three.
  ASSERT_TRUE(SetXattrAt(dir_.get(), "f", false, "user.b", std::string_view("x\0y", 3)));
  ASSERT_TRUE(GetXattrFd(file_.get(), "user.b", 64, &v));
  EXPECT_EQ(std::string("x\0y", 3), v);  // values are bytes, NULs included

  std::vector<std::string> names;
  ASSERT_TRUE(ListXattrFd(file_.get(), &names));
  EXPECT_TRUE(Has(names, "user.a") && Has(names, "user.b"));
  ASSERT_TRUE(ListXattrAt(dir_.get(), "f", false, &names));
  EXPECT_TRUE(Has(names, "user.a") && Has(names, "user.b"));
  size_t list_size = 0, want = 0;
  // The kernel's list holds each name followed by a NUL, so "user.a" counts as 7 bytes. Summing
  // over all the names also covers attributes that the system itself put on the file.
  for (const std::string& n : names) want += n.size() + 1;
  ASSERT_TRUE(XattrListSizeFd(file_.get(), &list_size));
  EXPECT_EQ(list_size, want);

  // "user.a" exists, so create-only must fail; "user.c" does not, so replace-only must fail.
  // Neither failure may change the file.
  EXPECT_FALSE(SetXattrFd(file_.get(), "user.a", "two", XattrSet::kCreateOnly));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_FALSE(SetXattrAt(dir_.get(), "f", false, "user.c", "two", XattrSet::kReplaceOnly));
  EXPECT_EQ(ENODATA, errno);
  ASSERT_TRUE(SetXattrAt(dir_.get(), "f", false, "user.a", "two", XattrSet::kReplaceOnly));
  ASSERT_TRUE(GetXattrFd(file_.get(), "user.a", 64, &v));
  EXPECT_EQ("two", v);

  ASSERT_TRUE(RemoveXattrAt(dir_.get(), "f", false, "user.a"));
  ASSERT_TRUE(RemoveXattrFd(file_.get(), "user.b"));
  // `v` still holds "two" from the read above, so finding it empty afterwards shows that a failed
  // read clears the output.
  EXPECT_FALSE(GetXattrFd(file_.get(), "user.a", 64, &v));
  EXPECT_EQ(ENODATA, errno);
  EXPECT_TRUE(v.empty());
  EXPECT_FALSE(RemoveXattrFd(file_.get(), "user.a"));
  EXPECT_EQ(ENODATA, errno);
  ASSERT_TRUE(ListXattrAt(dir_.get(), "f", false, &names));
  EXPECT_FALSE(Has(names, "user.a") || Has(names, "user.b"));

  // An empty name means the directory descriptor itself.
  ASSERT_TRUE(SetXattrAt(dir_.get(), "", false, "user.d", "dir"));
  // Reading back through the full path proves that the attribute landed on the directory and not
  // on an entry in it.
  ASSERT_TRUE(GetXattrAt(AT_FDCWD, tmp_.path().c_str(), false, "user.d", 64, &v));
  EXPECT_EQ("dir", v);
}

TEST_F(XattrTest, GetHonoursTheBound) {
  const std::string big(600, 'v');
  ASSERT_TRUE(SetXattrFd(file_.get(), "user.big", big));
  ASSERT_TRUE(SetXattrFd(file_.get(), "user.empty", ""));
  std::string v = "stale";
  // One byte short: the kernel is given a 599-byte buffer for a 600-byte value and refuses with
  // ERANGE itself.
  EXPECT_FALSE(GetXattrFd(file_.get(), "user.big", 599, &v));
  EXPECT_EQ(ERANGE, errno);
  EXPECT_TRUE(v.empty());
  // A bound of 0 takes another route. The kernel treats a zero size as a question about the length
  // and succeeds with 600, so GetBounded has to set ERANGE on its own.
  EXPECT_FALSE(GetXattrAt(dir_.get(), "f", false, "user.big", 0, &v));
  EXPECT_EQ(ERANGE, errno);
  ASSERT_TRUE(GetXattrAt(dir_.get(), "f", false, "user.big", 600, &v));
  EXPECT_EQ(big, v);
  // An empty value fits a bound of 0, which keeps "set but empty" apart from "not set".
  ASSERT_TRUE(GetXattrFd(file_.get(), "user.empty", 0, &v));
  EXPECT_EQ("", v);
  ASSERT_TRUE(GetXattrFd(file_.get(), "user.big", kXattrMaxValue, &v));
  EXPECT_EQ(big, v);
}

// Without `follow` the link itself is meant (which takes no user attributes);
// with it, the file the link points to.
TEST_F(XattrTest, LinksFollowedOnlyWhenAsked) {
  // The target is relative and is resolved from the link's own directory, so it reaches the
  // fixture's file whatever the working directory is.
  ASSERT_EQ(0, ::symlink("f", (tmp_ / "ln").c_str()));
  ASSERT_TRUE(SetXattrFd(file_.get(), "user.a", "target"));
  std::string v;
  // On the link itself a read of a user attribute reports ENODATA, while the write further down
  // reports EPERM.
  EXPECT_FALSE(GetXattrAt(dir_.get(), "ln", false, "user.a", 64, &v));
  EXPECT_EQ(ENODATA, errno);
  ASSERT_TRUE(GetXattrAt(dir_.get(), "ln", true, "user.a", 64, &v));
  EXPECT_EQ("target", v);
  EXPECT_FALSE(SetXattrAt(dir_.get(), "ln", false, "user.b", "x"));
  EXPECT_EQ(EPERM, errno);
  ASSERT_TRUE(SetXattrAt(dir_.get(), "ln", true, "user.b", "via link"));
  ASSERT_TRUE(GetXattrFd(file_.get(), "user.b", 64, &v));
  EXPECT_EQ("via link", v);

  EXPECT_FALSE(GetXattrAt(dir_.get(), "missing", false, "user.a", 64, &v));
  EXPECT_EQ(ENOENT, errno);
  // An absent attribute must not count as an unsupported namespace, or callers could not tell the
  // two apart.
  EXPECT_FALSE(XattrUnsupported(ENODATA));
}

// Values and name lists longer than a page are read whole, by descriptor and
// by name, and the bound still holds between a page and the largest value.
// ext4 keeps at most a block of attributes per file; a tmpfs takes more.
TEST(XattrVolume, ValuesAndListsLongerThanAPageAreReadWhole) {
  testutil::TempDir tmp;
  std::string mnt = tmp / "mnt";
  testutil::MakeDirs(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, nullptr) != 0)
    GTEST_SKIP() << "mounting tmpfs is not permitted";
  MountGuard guard{mnt};
  testutil::WriteFile(mnt + "/f", "data");
  UniqueFd fd(::open((mnt + "/f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  std::string big(10000, 'v');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = char('a' + i % 26);
  if (!SetXattrFd(fd.get(), "user.big", big)) {
    fd.Reset();
    GTEST_SKIP() << "this kernel's tmpfs takes no large user attributes (" << errno << ")";
  }
  std::vector<std::string> want = {"user.big"};
  for (int i = 0; i < 40; ++i) {
    want.push_back("user." + std::string(100, char('a' + i % 26)) + std::to_string(i));
    ASSERT_TRUE(SetXattrFd(fd.get(), want.back().c_str(), "x")) << errno;
  }
  std::string v;
  ASSERT_TRUE(GetXattrFd(fd.get(), "user.big", kXattrMaxValue, &v));
  EXPECT_EQ(big, v);
  ASSERT_TRUE(GetXattrAt(AT_FDCWD, (mnt + "/f").c_str(), false, "user.big", kXattrMaxValue, &v));
  EXPECT_EQ(big, v);
  EXPECT_FALSE(GetXattrFd(fd.get(), "user.big", big.size() - 1, &v));
  EXPECT_EQ(ERANGE, errno);
  std::vector<std::string> names;
  ASSERT_TRUE(ListXattrFd(fd.get(), &names));
  std::sort(names.begin(), names.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, names);
  ASSERT_TRUE(ListXattrAt(AT_FDCWD, (mnt + "/f").c_str(), false, &names));
  EXPECT_EQ(want.size(), names.size());
}

// Volumes mounted by the test (root only): tmpfs takes user attributes on
// current kernels, ramfs never does; the latter must read as "unsupported"
// on every call rather than as a missing attribute.
TEST(XattrVolume, UnsupportedVolumeIsDistinguishable) {
  struct Case {
    const char* fs;
    bool user_xattr;
  };
  for (const Case& c : {Case{"tmpfs", true}, Case{"ramfs", false}}) {
    SCOPED_TRACE(c.fs);
    testutil::TempDir tmp;
    std::string mnt = tmp / "mnt";
    testutil::MakeDirs(mnt);
    // GTEST_SKIP returns from the whole test, so the remaining cases are not tried either.
    if (::mount(c.fs, mnt.c_str(), c.fs, 0, nullptr) != 0)
      GTEST_SKIP() << "mounting " << c.fs << " is not permitted";
    // Declared after `tmp` and therefore destroyed before it: the volume is detached before the
    // temporary directory goes away.
    MountGuard guard{mnt};
    testutil::WriteFile(mnt + "/f", "data");
    UniqueFd fd(::open((mnt + "/f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    bool set = SetXattrFd(fd.get(), "user.a", "v");
    // Saved at once, since the code between here and the checks may change errno.
    int set_err = errno;
    std::string v;
    std::vector<std::string> names;
    if (c.user_xattr) {
      if (!set && XattrUnsupported(set_err)) {
        fd.Reset();
        GTEST_SKIP() << "this kernel's tmpfs takes no user attributes";
      }
      EXPECT_TRUE(set) << set_err;
      EXPECT_TRUE(GetXattrAt(AT_FDCWD, (mnt + "/f").c_str(), false, "user.a", 8, &v));
      EXPECT_EQ("v", v);
    } else {
      EXPECT_FALSE(set);
      EXPECT_TRUE(XattrUnsupported(set_err)) << set_err;
      EXPECT_FALSE(GetXattrFd(fd.get(), "user.a", 8, &v));
      EXPECT_TRUE(XattrUnsupported(errno)) << errno;
      EXPECT_FALSE(SetXattrAt(AT_FDCWD, (mnt + "/f").c_str(), false, "user.a", "v"));
      EXPECT_TRUE(XattrUnsupported(errno)) << errno;
      // Listing has nothing to refuse: no attributes at all.
      if (ListXattrFd(fd.get(), &names)) {
        EXPECT_TRUE(names.empty());
      }
    }
    // Closes the file before the guard detaches the volume at the end of the pass.
    fd.Reset();
  }
}

}  // namespace
}  // namespace os
