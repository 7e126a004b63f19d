// Checks of the fault-injecting file system the reliability tests mount as a
// copy destination: without rules it is a faithful passthrough (data,
// metadata, a whole olx copy); with a rule each read or write of the chosen
// file shows exactly the fault asked for, through buffered and O_DIRECT
// descriptors alike. Needs root and /dev/fuse; skipped otherwise.
#include "testutil/faultfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kSize = 4 * kChunk;
// Inside the second chunk and on no block boundary.
constexpr uint64_t kAt = kChunk + 4096 + 123;

// Owns a descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Io {
  ssize_t n;
  int err;  // errno when n < 0
  std::string data;
};

// One pread or pwrite through a page-aligned buffer, as O_DIRECT wants.
Io ReadAt(int fd, uint64_t off, size_t size) {
  void* p = nullptr;
  if (posix_memalign(&p, 4096, std::max<size_t>(size, 1)) != 0) return {-1, ENOMEM, ""};
  std::unique_ptr<void, decltype(&free)> buf(p, &free);
  Io r{pread(fd, p, size, off_t(off)), 0, ""};
  r.err = r.n < 0 ? errno : 0;
  if (r.n > 0) r.data.assign(static_cast<char*>(p), size_t(r.n));
  return r;
}

Io WriteAt(int fd, uint64_t off, const std::string& data) {
  void* p = nullptr;
  if (posix_memalign(&p, 4096, std::max<size_t>(data.size(), 1)) != 0) return {-1, ENOMEM, ""};
  std::unique_ptr<void, decltype(&free)> buf(p, &free);
  memcpy(p, data.data(), data.size());
  Io r{pwrite(fd, p, data.size(), off_t(off)), 0, ""};
  r.err = r.n < 0 ? errno : 0;
  return r;
}

// Reads until end of file in `chunk`-sized requests, carrying on after short
// counts; stops at the first error.
Io ReadAll(int fd, size_t chunk = kChunk) {
  Io all{0, 0, ""};
  for (;;) {
    Io r = ReadAt(fd, all.data.size(), chunk);
    if (r.n < 0) return {-1, r.err, all.data};
    if (r.n == 0) break;
    all.data += r.data;
  }
  all.n = ssize_t(all.data.size());
  return all;
}

// Offsets at which `a` and `b` differ, a size difference counting as one.
std::vector<size_t> Diffs(const std::string& a, const std::string& b) {
  std::vector<size_t> out;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i]) out.push_back(i);
  if (a.size() != b.size()) out.push_back(std::min(a.size(), b.size()));
  return out;
}

class FaultFsTest : public testutil::FaultFsFixture {
 protected:
  // Opens `rel` under the mount, with O_DIRECT when `direct`.
  int Open(const std::string& rel, int flags, bool direct) {
    return open((mnt_ + "/" + rel).c_str(), flags | O_CLOEXEC | (direct ? O_DIRECT : 0), 0644);
  }
};

// Read paths run once through a buffered and once through an O_DIRECT
// descriptor.
class FaultFsReadTest : public FaultFsTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    FaultFsTest::SetUp();
    if (IsSkipped()) return;
    data_ = testutil::PatternData(kSize, 7);
    testutil::WriteFile(backing_ + "/victim.bin", data_);
    testutil::WriteFile(backing_ + "/bystander.bin", data_);
  }
  int OpenForRead(const std::string& rel) { return Open(rel, O_RDONLY, GetParam()); }

  std::string data_;
};

TEST_P(FaultFsReadTest, ReadsExactlyWithoutRules) {
  Fd fd(OpenForRead("victim.bin"));
  ASSERT_GE(fd.get(), 0) << strerror(errno);
  Io all = ReadAll(fd.get());
  ASSERT_EQ(all.err, 0) << strerror(all.err);
  EXPECT_TRUE(Diffs(all.data, data_).empty());
  // One request for the whole file, larger than the kernel sends at once.
  Io whole = ReadAt(fd.get(), 0, kSize + 4096);
  EXPECT_EQ(whole.n, ssize_t(kSize));
  EXPECT_TRUE(Diffs(whole.data, data_).empty());
}

TEST_P(FaultFsReadTest, FlipChangesOneByteOfTheChosenFileOnly) {
  ASSERT_TRUE(fs_.FlipByteOnRead("victim.bin", kAt));
  Fd fd(OpenForRead("victim.bin"));
  ASSERT_GE(fd.get(), 0) << strerror(errno);
  Io all = ReadAll(fd.get());
  ASSERT_EQ(all.err, 0) << strerror(all.err);
  EXPECT_EQ(Diffs(all.data, data_), std::vector<size_t>{kAt});
  EXPECT_EQ(uint8_t(all.data[kAt]), uint8_t(data_[kAt] ^ 0xFF));
  // Every read sees it, also one starting at the offset itself.
  Io at = ReadAt(fd.get(), kAt, 1);
  ASSERT_EQ(at.n, 1);
  EXPECT_EQ(uint8_t(at.data[0]), uint8_t(data_[kAt] ^ 0xFF));

  Fd other(OpenForRead("bystander.bin"));
  EXPECT_TRUE(Diffs(ReadAll(other.get()).data, data_).empty());
  EXPECT_TRUE(Diffs(testutil::ReadFile(backing_ + "/victim.bin"), data_).empty());
}

TEST_P(FaultFsReadTest, EioFailsOnlyReadsCoveringTheOffset) {
  ASSERT_TRUE(fs_.EioOnRead("victim.bin", kAt));
  Fd fd(OpenForRead("victim.bin"));
  ASSERT_GE(fd.get(), 0) << strerror(errno);
  for (size_t c = 0; c < kSize / kChunk; ++c) {
    SCOPED_TRACE(c);
    Io r = ReadAt(fd.get(), c * kChunk, kChunk);
    if (c == kAt / kChunk) {
      EXPECT_EQ(r.n, -1);
      EXPECT_EQ(r.err, EIO);
    } else {
      ASSERT_EQ(r.n, ssize_t(kChunk)) << strerror(r.err);
      EXPECT_EQ(r.data, data_.substr(c * kChunk, kChunk));
    }
  }
  // The bytes just before the offset are still served.
  Io before = ReadAt(fd.get(), kChunk, kAt - kChunk);
  EXPECT_EQ(before.n, ssize_t(kAt - kChunk));

  // A rule that fires once is a transient fault: the retry succeeds.
  ASSERT_TRUE(fs_.Clear());
  ASSERT_TRUE(fs_.EioOnRead("victim.bin", kAt, /*times=*/1));
  EXPECT_EQ(ReadAt(fd.get(), kChunk, kChunk).err, EIO);
  Io retry = ReadAt(fd.get(), kChunk, kChunk);
  ASSERT_EQ(retry.n, ssize_t(kChunk)) << strerror(retry.err);
  EXPECT_EQ(retry.data, data_.substr(kChunk, kChunk));
}

TEST_P(FaultFsReadTest, ShortReadStopsAtTheOffsetThenCarriesOn) {
  ASSERT_TRUE(fs_.ShortRead("victim.bin", kAt));
  Fd fd(OpenForRead("victim.bin"));
  ASSERT_GE(fd.get(), 0) << strerror(errno);
  Io r = ReadAt(fd.get(), kChunk, kChunk);
  ASSERT_EQ(r.n, ssize_t(kAt - kChunk)) << strerror(r.err);
  EXPECT_EQ(r.data, data_.substr(kChunk, kAt - kChunk));
  Io rest = ReadAt(fd.get(), kAt, kChunk);
  ASSERT_EQ(rest.n, ssize_t(kChunk)) << strerror(rest.err);
  EXPECT_EQ(rest.data, data_.substr(kAt, kChunk));
  // A reader that continues after short counts gets everything.
  Io all = ReadAll(fd.get());
  EXPECT_TRUE(Diffs(all.data, data_).empty());
}

TEST_P(FaultFsReadTest, EofEndsTheDataAtTheOffset) {
  ASSERT_TRUE(fs_.EofOnRead("victim.bin", kAt));
  Fd fd(OpenForRead("victim.bin"));
  ASSERT_GE(fd.get(), 0) << strerror(errno);
  Io all = ReadAll(fd.get());
  ASSERT_EQ(all.err, 0) << strerror(all.err);
  EXPECT_EQ(all.data, data_.substr(0, kAt));
  EXPECT_EQ(ReadAt(fd.get(), 2 * kChunk, kChunk).n, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd.get(), &st), 0);
  EXPECT_EQ(st.st_size, off_t(kSize));
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultFsReadTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Direct" : "Buffered"; });

TEST_F(FaultFsTest, RulesFollowNamesAndChangeWhileMounted) {
  const std::string data = testutil::PatternData(10000, 3);
  for (const char* rel : {"a/x.bin", "b/x.bin", "c/y.bin"})
    testutil::WriteFile(backing_ + "/" + rel, data);
  auto flipped = [&](const std::string& rel) {
    Fd fd(Open(rel, O_RDONLY, false));
    return Diffs(ReadAll(fd.get()).data, data);
  };
  const std::vector<size_t> none, at5{5}, at9{9};

  ASSERT_TRUE(fs_.FlipByteOnRead("a/x.bin", 5));  // a relative path
  ASSERT_TRUE(fs_.FlipByteOnRead("y.bin", 9));    // a base name, in any directory
  EXPECT_EQ(flipped("a/x.bin"), at5);
  EXPECT_EQ(flipped("b/x.bin"), none);
  EXPECT_EQ(flipped("c/y.bin"), at9);
  // A renamed file is judged by its new name, even on a descriptor opened
  // before the rename.
  Fd held(Open("c/y.bin", O_RDONLY, false));
  ASSERT_EQ(rename((mnt_ + "/c/y.bin").c_str(), (mnt_ + "/c/z.bin").c_str()), 0);
  EXPECT_EQ(Diffs(ReadAll(held.get()).data, data), none);
  EXPECT_EQ(flipped("c/z.bin"), none);

  ASSERT_TRUE(fs_.Clear());
  EXPECT_EQ(flipped("a/x.bin"), none);
}

TEST_F(FaultFsTest, WritesLandInTheBackingDirectory) {
  const std::string data = testutil::PatternData(3 * 1024 * 1024 + 5, 11);
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "O_DIRECT" : "buffered");
    const std::string name = direct ? "direct.bin" : "buffered.bin";
    {
      Fd fd(Open(name, O_WRONLY | O_CREAT | O_TRUNC, direct));
      ASSERT_GE(fd.get(), 0) << strerror(errno);
      Io w = WriteAt(fd.get(), 0, data);
      ASSERT_EQ(w.n, ssize_t(data.size())) << strerror(w.err);
      ASSERT_EQ(fsync(fd.get()), 0) << strerror(errno);
    }
    EXPECT_TRUE(Diffs(testutil::ReadFile(backing_ + "/" + name), data).empty());
    Fd fd(Open(name, O_RDONLY, direct));
    EXPECT_TRUE(Diffs(ReadAll(fd.get(), 1024 * 1024).data, data).empty());
  }
}

TEST_F(FaultFsTest, WriteFaults) {
  const std::string data = testutil::PatternData(kSize, 5);
  const struct {
    const char* name;
    bool (testutil::FaultFs::*add)(const std::string&, uint64_t, uint64_t);
    int err;
  } kCases[] = {{"eio", &testutil::FaultFs::EioOnWrite, EIO},
                {"enospc", &testutil::FaultFs::EnospcOnWrite, ENOSPC}};
  for (bool direct : {false, true}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (direct ? " O_DIRECT" : " buffered"));
      ASSERT_TRUE(fs_.Clear());
      ASSERT_TRUE((fs_.*c.add)("w.bin", kAt, 0));
      Fd fd(Open("w.bin", O_WRONLY | O_CREAT | O_TRUNC, direct));
      ASSERT_GE(fd.get(), 0) << strerror(errno);
      for (size_t k = 0; k < kSize / kChunk; ++k) {
        Io w = WriteAt(fd.get(), k * kChunk, data.substr(k * kChunk, kChunk));
        if (k == kAt / kChunk) {
          EXPECT_EQ(w.n, -1);
          EXPECT_EQ(w.err, c.err);
        } else {
          EXPECT_EQ(w.n, ssize_t(kChunk)) << strerror(w.err);
        }
      }
      // The failed chunk wrote nothing: it reads as a hole.
      std::string want = data;
      std::fill_n(want.begin() + kChunk, kChunk, '\0');
      EXPECT_TRUE(Diffs(testutil::ReadFile(backing_ + "/w.bin"), want).empty());
    }
  }

  ASSERT_TRUE(fs_.Clear());
  ASSERT_TRUE(fs_.FlipByteOnWrite("f.bin", kAt));
  {
    Fd fd(Open("f.bin", O_WRONLY | O_CREAT | O_TRUNC, true));
    ASSERT_EQ(WriteAt(fd.get(), 0, data).n, ssize_t(kSize));
  }
  // The stored data is wrong, so every later read sees the change.
  ASSERT_TRUE(fs_.Clear());
  EXPECT_EQ(Diffs(testutil::ReadFile(backing_ + "/f.bin"), data), std::vector<size_t>{kAt});
  Fd fd(Open("f.bin", O_RDONLY, false));
  EXPECT_EQ(Diffs(ReadAll(fd.get()).data, data), std::vector<size_t>{kAt});
}

TEST_F(FaultFsTest, NamespaceOperationsPassThrough) {
  const std::string m = mnt_ + "/", b = backing_ + "/";
  ASSERT_EQ(mkdir((m + "d").c_str(), 0750), 0) << strerror(errno);
  testutil::WriteFile(m + "d/f", "file");
  ASSERT_EQ(symlink("f", (m + "d/link").c_str()), 0) << strerror(errno);
  char target[16] = {};
  EXPECT_EQ(readlink((m + "d/link").c_str(), target, sizeof target - 1), 1);
  EXPECT_STREQ(target, "f");
  EXPECT_EQ(testutil::ReadFile(m + "d/link"), "file");
  ASSERT_EQ(link((m + "d/f").c_str(), (m + "d/hard").c_str()), 0) << strerror(errno);
  struct stat st;
  ASSERT_EQ(stat((b + "d/hard").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);

  testutil::WriteFile(m + "d/g", "other");
  EXPECT_EQ(
      renameat2(AT_FDCWD, (m + "d/g").c_str(), AT_FDCWD, (m + "d/f").c_str(), RENAME_NOREPLACE),
      -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(rename((m + "d/g").c_str(), (m + "d/f").c_str()), 0) << strerror(errno);
  EXPECT_EQ(testutil::ReadFile(b + "d/f"), "other");
  EXPECT_FALSE(testutil::Exists(b + "d/g"));

  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(m + "d"))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f", "hard", "link"}));

  for (const char* f : {"d/f", "d/hard", "d/link"}) EXPECT_EQ(unlink((m + f).c_str()), 0) << f;
  EXPECT_EQ(rmdir((m + "d").c_str()), 0) << strerror(errno);
  EXPECT_FALSE(testutil::Exists(b + "d"));
  struct statvfs sv;
  EXPECT_EQ(statvfs(mnt_.c_str(), &sv), 0) << strerror(errno);
  EXPECT_GT(sv.f_blocks, 0u);
}

TEST_F(FaultFsTest, AttributesRoundTrip) {
  const std::string f = mnt_ + "/f", bf = backing_ + "/f";
  testutil::WriteFile(f, std::string(1000, 'x'));
  testutil::MakeDirs(mnt_ + "/d");

  // Times to the nanosecond.
  const timespec ts[2] = {{1600000000, 123456789}, {1500000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), ts, 0), 0) << strerror(errno);
  for (const std::string& p : {f, bf}) {
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, ts[0].tv_sec);
    EXPECT_EQ(st.st_atim.tv_nsec, ts[0].tv_nsec);
    EXPECT_EQ(st.st_mtim.tv_sec, ts[1].tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, ts[1].tv_nsec);
  }

  ASSERT_EQ(chmod(f.c_str(), 0640), 0);
  ASSERT_EQ(chown(f.c_str(), 1234, 5678), 0);
  struct stat st;
  ASSERT_EQ(stat(bf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);

  // Extended attributes on a file and on a directory.
  for (const std::string& p : {f, mnt_ + "/d"}) {
    SCOPED_TRACE(p);
    const std::string value("v\0alue", 6);
    ASSERT_EQ(setxattr(p.c_str(), "user.olx.test", value.data(), value.size(), 0), 0)
        << strerror(errno);
    char buf[64];
    ASSERT_EQ(getxattr(p.c_str(), "user.olx.test", buf, sizeof buf), ssize_t(value.size()));
    EXPECT_EQ(std::string(buf, value.size()), value);
    ssize_t n = listxattr(p.c_str(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(
        testutil::Contains(std::string(buf, size_t(n)), std::string("user.olx.test\0", 14)));
    ASSERT_EQ(removexattr(p.c_str(), "user.olx.test"), 0);
    EXPECT_EQ(getxattr(p.c_str(), "user.olx.test", buf, sizeof buf), -1);
    EXPECT_EQ(errno, ENODATA);
  }

  // Size changes, with a descriptor and without.
  ASSERT_EQ(truncate(f.c_str(), 10), 0) << strerror(errno);
  Fd fd(open(f.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0) << strerror(errno);
  ASSERT_EQ(ftruncate(fd.get(), 20), 0);
  if (fallocate(fd.get(), 0, 0, 1 << 20) == 0) {
    ASSERT_EQ(stat(bf.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1 << 20);
  } else {
    EXPECT_EQ(errno, EOPNOTSUPP);
  }
  EXPECT_EQ(fdatasync(fd.get()), 0) << strerror(errno);
}

// A file system process that stops answering must not hang the test that
// mounted it: unmounting still ends it and leaves no mount behind.
TEST_F(FaultFsTest, UnmountEndsAStoppedProcess) {
  struct stat before;
  ASSERT_EQ(stat(tmp_.path().c_str(), &before), 0);
  ASSERT_EQ(kill(fs_.pid(), SIGSTOP), 0);
  fs_.Unmount();
  EXPECT_FALSE(fs_.mounted());
  struct stat after;
  ASSERT_EQ(stat(mnt_.c_str(), &after), 0) << strerror(errno);
  EXPECT_EQ(after.st_dev, before.st_dev);
}

// The layer is usable as an olx copy destination: a tree arrives intact.
TEST_F(FaultFsTest, OlxCopiesATreeIntoTheMount) {
  const std::string src = tmp_ / "src";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", std::string(100, 'a')},
      {"sub/b.bin", testutil::PatternData(200000, 1)},
      {"sub/deep/c.txt", "0123456789"},
      {"big.bin", testutil::PatternData(3 * 1024 * 1024, 2)},
  };
  for (const auto& [rel, data] : files) testutil::WriteFile(src + "/" + rel, data);
  testutil::RunResult r = testutil::Run({testutil::BinPath("olx"), "/cmd=force_copy", "/log=FALSE",
                                         src + "/", "/to=" + mnt_ + "/dst"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const auto& [rel, data] : files) {
    SCOPED_TRACE(rel);
    EXPECT_TRUE(Diffs(testutil::ReadFile(backing_ + "/dst/" + rel), data).empty());
  }
}

}  // namespace
