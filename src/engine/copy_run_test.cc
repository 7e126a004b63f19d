// Whole copy runs through the engine's public operations on real trees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "engine/ollivex.h"
#include "engine/run_test_util.h"
#include "os/page_cache.h"
#include "testutil/testutil.h"

namespace engine {

namespace {

namespace fs = std::filesystem;
constexpr uint32_t kMiB = 1 << 20;

// Everything a test checks after a run. When registration is refused, only `errors` is filled and
// `started` stays false.
struct RunResult {
  bool started = false;
  TransCounters total{};
  std::string errors;
  std::vector<std::string> confirms;
};

// Runs one copy from registration to End. `during` is called on the test's own thread while the
// engine works, which lets a test change files or the speed in the middle of a run; the wait for
// the end begins only after it returns.
RunResult RunCopy(const std::vector<std::string>& src, const std::string& dst, RunParams p,
                  std::function<void(Ollivex&)> during = nullptr) {
  RunNotify notify;
  // Replaces whatever the caller put there. The RunNotify a test hands to CopyParams therefore
  // receives nothing from this run, and one such object can serve several runs.
  p.notify = &notify;
  Ollivex engine;
  RunResult r;
  if (!engine.RegisterInfo(src, {dst}, &p)) {
    engine.TakeErrText(&r.errors);
    return r;
  }
  r.started = engine.Start();
  if (r.started) {
    if (during) during(engine);
    EXPECT_TRUE(notify.WaitEnd(600)) << "run did not end";
  }
  ProgressInfo pi;
  engine.GetProgress(&pi);
  engine.End();
  r.total = pi.total;
  engine.TakeErrText(&r.errors);
  r.confirms = notify.Confirms();
  return r;
}

// `mode` keeps the file type bits next to the permissions; `link` stays empty for anything but a
// symbolic link.
struct Meta {
  mode_t mode;
  off_t size;
  timespec mtime;
  std::string link;
};

Meta MetaOf(const std::string& p) {
  // lstat describes a link itself, so its own type and times are compared.
  struct stat st;
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  Meta m{st.st_mode, st.st_size, st.st_mtim, ""};
  if (S_ISLNK(st.st_mode)) {
    char buf[4096];
    ssize_t n = readlink(p.c_str(), buf, sizeof buf);
    // readlink adds no terminating zero, so the length has to come from its result.
    if (n > 0) m.link.assign(buf, size_t(n));
  }
  return m;
}

// Compares two trees entry by entry: types, permission bits, sizes, bytes,
// link targets and (for files and links) modification times to the
// nanosecond. Directory times are compared too unless `dir_times` is off.
void ExpectSameTree(const std::string& a, const std::string& b, bool dir_times = true) {
  // Filled while walking `a`. The second walk, over `b`, reports each path not found here, which
  // catches entries the copy should not have made.
  std::map<std::string, bool> seen;
  for (auto it = fs::recursive_directory_iterator(a); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(a).string();
    seen[rel] = true;
    std::string pa = it->path().string(), pb = b + "/" + rel;
    // Leaves this function at once, since the remaining checks have nothing to read. The calling
    // test goes on, but is marked as failed.
    ASSERT_TRUE(testutil::Exists(pb)) << "missing " << rel;
    Meta ma = MetaOf(pa), mb = MetaOf(pb);
    EXPECT_EQ(ma.mode & S_IFMT, mb.mode & S_IFMT) << rel;
    // Linux does not use the permission bits of a link.
    if (!S_ISLNK(ma.mode)) {
      EXPECT_EQ(ma.mode & 07777, mb.mode & 07777) << rel;
    }
    if (S_ISREG(ma.mode)) {
      EXPECT_EQ(ma.size, mb.size) << rel;
      // EXPECT_TRUE on the comparison keeps a mismatch from printing both contents, which reach 10
      // MiB here.
      EXPECT_TRUE(testutil::ReadFile(pa) == testutil::ReadFile(pb)) << "content differs: " << rel;
    }
    if (S_ISLNK(ma.mode)) {
      EXPECT_EQ(ma.link, mb.link) << rel;
    }
    if (!S_ISDIR(ma.mode) || dir_times) {
      EXPECT_EQ(ma.mtime.tv_sec, mb.mtime.tv_sec) << rel;
      EXPECT_EQ(ma.mtime.tv_nsec, mb.mtime.tv_nsec) << rel;
    }
    // A link is compared as an entry only; the walk does not go into a directory it points at.
    if (it->is_symlink()) it.disable_recursion_pending();
  }
  for (auto it = fs::recursive_directory_iterator(b); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(b).string();
    EXPECT_TRUE(seen.count(rel)) << "extra entry " << rel;
    if (it->is_symlink()) it.disable_recursion_pending();
  }
}

void SetMtime(const std::string& p, time_t sec, long nsec) {
  timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A tree with files of sizes around the sector, block and I/O-size rules,
// empty files and directories, odd names and permission bits.
void MakeTree(const std::string& root) {
  // Except for the smallest and the last two, the sizes come in threes around 512, 4096, 65536,
  // 262144, 524288 and 1048576: one byte below, exact and one byte above. The last two end in a
  // partial block after several whole MiB.
  const size_t sizes[] = {0,
                          1,
                          511,
                          512,
                          513,
                          4095,
                          4096,
                          4097,
                          65535,
                          65536,
                          65537,
                          262143,
                          262144,
                          262145,
                          524287,
                          524288,
                          524289,
                          1048575,
                          1048576,
                          1048577,
                          3 * kMiB + 5,
                          10 * kMiB + 4097};
  for (size_t s : sizes) {
    std::string f = root + "/sizes/f" + std::to_string(s);
    // The seed depends on the size, so the files carry different patterns and a mix-up between
    // them shows.
    testutil::WriteFile(f, testutil::PatternData(s, uint32_t(s) + 11));
    // Each file gets its own time with a nanosecond part: size 4097 yields second 1600000097 and
    // 4097 ns. A copy that dropped the fraction would fail the comparison.
    SetMtime(f, 1600000000 + time_t(s % 1000), long(s % 1000000000));
  }
  testutil::MakeDirs(root + "/empty_dir");
  testutil::MakeDirs(root + "/a/b/c/d");
  testutil::WriteFile(root + "/a/b/c/d/leaf", "leaf");
  testutil::WriteFile(root + "/name with spaces", "s");
  testutil::WriteFile(root + "/new\nline", "n");
  // 0xff and 0xfe cannot occur in UTF-8, so this name survives only if names are handled as plain
  // bytes.
  testutil::WriteFile(root + std::string("/bad\xff\xfe utf8"), "u");
  testutil::WriteFile(root + "/ro", "read-only");
  chmod((root + "/ro").c_str(), 0444);
  testutil::WriteFile(root + "/exec", "#!/bin/sh\n");
  chmod((root + "/exec").c_str(), 0751);
  chmod((root + "/a/b").c_str(), 0750);
  // Directory times come last, because creating an entry inside a directory changes its
  // modification time.
  SetMtime(root + "/a/b/c", 1500000000, 123456789);
  SetMtime(root + "/empty_dir", 1400000000, 1);
}

// Runs each test once for either I/O path, chosen through the environment. The variable is set in
// SetUp, before the test body creates an engine, and is cleared otherwise so that an inherited
// value cannot select the wrong path.
class CopyRunTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam())
      setenv("OLX_NO_URING", "1", 1);
    else
      unsetenv("OLX_NO_URING");
  }
  void TearDown() override { unsetenv("OLX_NO_URING"); }
  testutil::TempDir tmp_;
};

TEST_P(CopyRunTest, CopiesATreeWithEveryByteNameTimeAndMode) {
  std::string src = tmp_ / "src", dst = tmp_ / "dst";
  MakeTree(src);
  RunNotify n;
  RunResult r = RunCopy({src + "/"}, dst, CopyParams(&n));
  ASSERT_TRUE(r.started) << r.errors;
  EXPECT_EQ(r.errors, "");
  ExpectSameTree(src, dst);
  EXPECT_EQ(r.total.writeFiles, r.total.readFiles);
  // MakeTree writes 22 files of different sizes and six others: leaf, the three odd names, ro and
  // exec.
  EXPECT_GE(r.total.writeFiles, 28u);
  EXPECT_EQ(r.total.rErrFiles + r.total.wErrFiles, 0u);

  // The files just written are read from the page cache; once their pages
  // are gone they are read from the device, with its alignment rules.
  for (const auto& e : std::filesystem::recursive_directory_iterator(src)) {
    // is_regular_file follows links, so links have to be ruled out first.
    if (e.is_symlink() || !e.is_regular_file()) continue;
    int fd = open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << e.path();
    EXPECT_TRUE(os::DropCachedPages(fd)) << e.path();
    close(fd);
  }
  const std::string cold = tmp_ / "cold";
  // The second copy goes to a new directory, so nothing is skipped as already present.
  r = RunCopy({src + "/"}, cold, CopyParams(&n));
  ASSERT_TRUE(r.started) << r.errors;
  EXPECT_EQ(r.errors, "");
  ExpectSameTree(src, cold);
}

// Small files are still being read while the walk goes on into the next
// directories: every file must land in its own directory, between the
// directories, links, empty files and large files met around it.
TEST_P(CopyRunTest, SmallFilesOfManyDirectoriesLandInTheirOwnDirectories) {
  std::string src = tmp_ / "src", dst = tmp_ / "dst";
  // Sixty directories spread over four parents, with 0 to 7 small files each. The different
  // divisors mix links, empty files, empty directories and large files in varying combinations, so
  // small reads are pending around every kind of entry.
  for (int d = 0; d < 60; ++d) {
    std::string dir = src + "/l" + std::to_string(d % 4) + "/d" + std::to_string(d);
    if (d % 3 == 0) dir += "/inner";
    // Needed explicitly, as a directory with d % 8 == 0 may get no file that would create it.
    testutil::MakeDirs(dir);
    for (int f = 0; f < d % 8; ++f) {
      std::string name = dir + "/f" + std::to_string(f);
      // The content begins with the directory's path and the file's number, so a file that lands
      // in another directory fails the comparison. The pattern behind it grows to about 11 KB, at
      // d = 55 and f = 6.
      testutil::WriteFile(name, dir + "#" + std::to_string(f) +
                                    testutil::PatternData(size_t(d * 97 + f * 1013), uint32_t(d)));
    }
    if (d % 5 == 0) testutil::WriteFile(dir + "/empty", "");
    if (d % 7 == 0) {
      // For d = 0 and d = 56 no f0 exists, so the link dangles and must still be copied as a link.
      ASSERT_EQ(symlink("f0", (dir + "/link").c_str()), 0);
    }
    if (d % 11 == 0) testutil::MakeDirs(dir + "/nothing_here");
    if (d % 13 == 0)
      testutil::WriteFile(dir + "/large", testutil::PatternData(3 * kMiB + 7, uint32_t(d)));
  }
  RunNotify n;
  RunResult r = RunCopy({src + "/"}, dst, CopyParams(&n));
  ASSERT_TRUE(r.started) << r.errors;
  EXPECT_EQ(r.errors, "");
  ExpectSameTree(src, dst);
  EXPECT_EQ(r.total.rErrFiles + r.total.wErrFiles, 0u);
}

TEST_P(CopyRunTest, TmpfsDestinationAndDirectoryItself) {
  if (!testutil::Exists("/dev/shm")) GTEST_SKIP();
  std::string src = tmp_ / "src";
  MakeTree(src);
  char tmpl[] = "/dev/shm/olxcopy.XXXXXX";
  // mkdtemp writes the final name into the array, which is why it is not a string literal.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dst = tmpl;
  RunNotify n;
  // Without a trailing '/' the source directory's contents are copied; with
  // a trailing '/' on the destination the directory itself is.
  RunResult r = RunCopy({src}, dst + "/", CopyParams(&n));
  EXPECT_EQ(r.errors, "");
  ExpectSameTree(src, dst + "/src");
  // This directory lies outside tmp_, so it has to be removed by hand.
  testutil::RemoveTree(dst);
}

INSTANTIATE_TEST_SUITE_P(IoPaths, CopyRunTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "sync" : "uring"; });

TEST(CopyRun, DeepTreeBeyondPathMax) {
  testutil::TempDir tmp;
  std::string src = tmp / "src";
  std::string rel;
  // 60 characters and a slash make 61 bytes per level, or 4,880 for all 80, beyond the 4,096 bytes
  // Linux accepts in one path. Hence the tree is built and checked one level at a time, relative
  // to an open directory.
  const std::string comp(60, 'd');
  int fd = -1;
  testutil::MakeDirs(src);
  int dfd = open(src.c_str(), O_DIRECTORY | O_RDONLY);
  ASSERT_GE(dfd, 0);
  // 80 levels of 61 bytes: about 4,900 bytes of path below the root.
  for (int i = 0; i < 80; ++i) {
    ASSERT_EQ(mkdirat(dfd, comp.c_str(), 0755), 0);
    int next = openat(dfd, comp.c_str(), O_DIRECTORY | O_RDONLY);
    // The parent is closed as soon as the child is open, so only one level is held at a time.
    close(dfd);
    dfd = next;
    ASSERT_GE(dfd, 0);
  }
  fd = openat(dfd, "deep_file", O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "deep", 4), 4);
  close(fd);
  close(dfd);
  RunNotify n;
  RunResult r = RunCopy({src + "/"}, tmp / "dst", CopyParams(&n));
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(r.total.writeFiles, 1u);
  EXPECT_EQ(r.total.writeDirs, 81u);  // the root and 80 levels
  // Check the copy through descriptors as well.
  dfd = open((tmp / "dst").c_str(), O_DIRECTORY | O_RDONLY);
  for (int i = 0; i < 80 && dfd >= 0; ++i) {
    int next = openat(dfd, comp.c_str(), O_DIRECTORY | O_RDONLY);
    close(dfd);
    dfd = next;
  }
  // The loop above stops at the first level that fails to open and leaves -1 here.
  ASSERT_GE(dfd, 0);
  fd = openat(dfd, "deep_file", O_RDONLY);
  char buf[8] = {};
  // Asking for 8 bytes and getting 4 shows that the file is no longer than expected; the zeroed
  // buffer supplies the terminator for the string comparison.
  EXPECT_EQ(read(fd, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "deep");
  close(fd);
  close(dfd);
}

// Copies the same tree twice, first with links kept as links and then with CF_FOLLOW_REPARSE. Only
// the second run is expected to report errors, from the loop and the dangling link.
TEST(CopyRun, SymlinksAsLinksOrFollowedWithALoop) {
  testutil::TempDir tmp;
  std::string src = tmp / "src";
  testutil::WriteFile(src + "/real/file", "target data");
  ASSERT_EQ(symlink("real/file", (src + "/to_file").c_str()), 0);
  ASSERT_EQ(symlink("real", (src + "/to_dir").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/x", (src + "/dangling").c_str()), 0);
  // Resolves to src itself, so following it leads back to real and to this link again.
  ASSERT_EQ(symlink("..", (src + "/real/up").c_str()), 0);  // a loop when followed
  RunNotify n;
  RunResult links = RunCopy({src + "/"}, tmp / "as_links", CopyParams(&n));
  EXPECT_EQ(links.errors, "");
  ExpectSameTree(src, tmp / "as_links", false);
  EXPECT_TRUE(S_ISLNK(MetaOf(tmp / "as_links/to_dir").mode));

  RunParams p = CopyParams(&n);
  p.flags |= CF_FOLLOW_REPARSE;
  RunResult followed = RunCopy({src + "/"}, tmp / "followed", p);
  EXPECT_TRUE(S_ISREG(MetaOf(tmp / "followed/to_file").mode));
  EXPECT_EQ(testutil::ReadFile(tmp / "followed/to_file"), "target data");
  EXPECT_EQ(testutil::ReadFile(tmp / "followed/to_dir/file"), "target data");
  // The loop is reported (once per place it is met) and never entered.
  EXPECT_NE(followed.errors.find("Too many levels of symbolic links"), std::string::npos)
      << followed.errors;
  // One turn around the loop would have created this path.
  EXPECT_FALSE(testutil::Exists(tmp / "followed/real/up/real"));
  // The dangling link cannot be opened.
  EXPECT_NE(followed.errors.find("OpenFile"), std::string::npos) << followed.errors;
}

// Opening a fifo for reading normally blocks until a writer appears, so a run that treated it as a
// file could hang. By default the fifo is made anew with its mode; under CF_FOLLOW_REPARSE it is
// left out with an error and the plain file next to it is still copied.
TEST(CopyRun, FifoIsRecreatedNotRead) {
  testutil::TempDir tmp;
  std::string src = tmp / "src";
  testutil::WriteFile(src + "/plain", "p");
  ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0640), 0);
  RunNotify n;
  RunResult r = RunCopy({src + "/"}, tmp / "dst", CopyParams(&n));
  EXPECT_EQ(r.errors, "");
  EXPECT_TRUE(S_ISFIFO(MetaOf(tmp / "dst/fifo").mode));
  EXPECT_EQ(MetaOf(tmp / "dst/fifo").mode & 0777, 0640u);

  RunParams p = CopyParams(&n);
  p.flags |= CF_FOLLOW_REPARSE;
  RunResult f = RunCopy({src + "/"}, tmp / "dst2", p);
  EXPECT_NE(f.errors.find("fifo"), std::string::npos) << "skipped with an error: " << f.errors;
  EXPECT_FALSE(testutil::Exists(tmp / "dst2/fifo"));
  EXPECT_EQ(testutil::ReadFile(tmp / "dst2/plain"), "p");
}

TEST(CopyRun, OneGiBFileArrivesInOrder) {
  testutil::TempDir tmp;
  std::string src = tmp / "big";
  {
    // 1 GiB of 1 MiB blocks, each starting with its own number so that a
    // block written at the wrong offset is caught.
    std::string block = testutil::PatternData(kMiB, 99);
    int fd = open(src.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    for (uint32_t i = 0; i < 1024; ++i) {
      // Overwrites the first four bytes with the block number. The rest is identical in all 1024
      // blocks, so without it two exchanged blocks would go unnoticed.
      memcpy(block.data(), &i, sizeof i);
      ASSERT_EQ(write(fd, block.data(), block.size()), ssize_t(block.size()));
    }
    close(fd);
  }
  RunNotify n;
  RunResult r = RunCopy({src}, tmp / "dst", CopyParams(&n));
  EXPECT_EQ(r.errors, "");
  // cmp streams both files, which avoids holding 2 GiB in the test's memory.
  auto cmp = testutil::Shell("cmp '" + src + "' '" + tmp / "dst/big" + "'");
  EXPECT_EQ(cmp.status, 0) << cmp.out << cmp.err;
  // 1024 blocks of 1 MiB are 2^30 bytes, counted once each.
  EXPECT_EQ(r.total.writeTrans, uint64_t(1) << 30);
}

// Waits until `path` exists (the writer has started on it).
bool WaitExists(const std::string& path, int seconds) {
  // 200 tries of 5 ms make up one second, so 60 seconds means 12,000 tries; the time spent in the
  // checks comes on top.
  for (int i = 0; i < seconds * 200; ++i) {
    if (testutil::Exists(path)) return true;
    usleep(5000);
  }
  return false;
}

// Removes sources while a slowed run is under way and checks that each loss costs one file and one
// report. Which files are hit depends on timing, so the expectations are built from what the
// destination holds afterwards.
TEST(CopyRunFailures, FilesRemovedBeforeTheyAreOpenedCostThoseFilesOnly) {
  testutil::TempDir tmp;
  std::string src = tmp / "src";
  for (int i = 0; i < 40; ++i)
    testutil::WriteFile(src + "/f" + std::to_string(100 + i), testutil::PatternData(kMiB, i));
  RunNotify n;
  RunParams p = CopyParams(&n);
  p.maxOpenFiles = 1;  // one file opened at a time, right before it is read
  p.maxOvlNum = 2;     // and a small ring, so the reader stays a few files ahead
  p.bufSize = 8 * kMiB;
  std::vector<std::string> removed;
  // The callback fills `removed` by reference; it has finished by the time RunCopy returns, so the
  // checks below see the full list.
  RunResult r = RunCopy({src + "/"}, tmp / "dst", p, [&](Ollivex& e) {
    e.SetWaitTick(95);  // slow enough that the listing is long done
    bool started = false;
    for (int i = 0; i < 12000 && !started; ++i) {
      std::error_code ec;
      // The error_code overloads are needed because the destination may not exist yet; the others
      // would throw. The wait lasts for at least 60 s before it gives up.
      started = fs::exists(tmp / "dst", ec) && !fs::is_empty(tmp / "dst", ec);
      if (!started) usleep(5000);
    }
    EXPECT_TRUE(started);
    // Remove every source file that has not been written yet.
    for (int i = 0; i < 40; ++i) {
      std::string name = "f" + std::to_string(100 + i);
      if (!testutil::Exists(tmp / "dst/" + name)) {
        unlink((src + "/" + name).c_str());
        removed.push_back(name);
      }
    }
    // Lifts the slowdown so that the rest of the run ends within RunCopy's time limit.
    e.SetWaitTick(0);
  });
  ASSERT_FALSE(removed.empty());
  // A removed file was either already open (and is copied whole) or reported.
  uint64_t reported = 0;
  for (const auto& name : removed) {
    // Unlinking takes away only the name: a descriptor that was already open still reads the whole
    // file.
    if (testutil::Exists(tmp / "dst/" + name)) {
      EXPECT_EQ(testutil::ReadFile(tmp / "dst/" + name).size(), kMiB) << name;
      continue;
    }
    ++reported;
    // The text holds the operation, the system message with its errno 2 and the full source path,
    // so the report must name this very file.
    EXPECT_NE(r.errors.find("OpenFile(No such file or directory 2) : " + src + "/" + name),
              std::string::npos)
        << name << ": " << r.errors;
  }
  EXPECT_GE(reported, 1u);
  EXPECT_EQ(r.total.rErrFiles, reported);
  // Each of the 40 files is either written or reported, never both and never neither.
  EXPECT_EQ(r.total.writeFiles + reported, 40u);
}

// Changes a file in the middle of its copy, once by cutting it and once by appending. Either way
// the file must be reported and its partial copy removed, while the run carries on with the next
// file.
TEST(CopyRunFailures, SourceThatShrinksOrGrowsWhileReadIsNotCopied) {
  for (bool grow : {false, true}) {
    testutil::TempDir tmp;
    std::string src = tmp / "src";
    std::string big = src + "/changing";
    // At 64 MiB, with the run slowed, the file is still being read when it is changed.
    testutil::WriteFile(big, testutil::PatternData(64 * kMiB, 5));
    testutil::WriteFile(src + "/zz_after", "still copied");
    RunNotify n;
    RunParams p = CopyParams(&n);
    RunResult r = RunCopy({src + "/"}, tmp / "dst", p, [&](Ollivex& e) {
      e.SetWaitTick(97);
      // The change must come after the copy has begun; made earlier, it would merely be the size
      // the run starts with.
      EXPECT_TRUE(WaitExists(tmp / "dst/changing", 60));
      if (grow) {
        int fd = open(big.c_str(), O_WRONLY | O_APPEND);
        // Four extra bytes leave the original data intact, so the change shows only in the file's
        // size and times.
        EXPECT_EQ(write(fd, "more", 4), 4);
        close(fd);
      } else {
        // Cuts the file from 64 MiB to 3 MiB, so reads beyond that point find no data.
        EXPECT_EQ(truncate(big.c_str(), 3 * kMiB), 0);
      }
      e.SetWaitTick(0);
    });
    // The message carries "file is modified" in place of a system error, because no call has to
    // fail for this case.
    EXPECT_NE(r.errors.find("ReadFile(file is modified) : " + big), std::string::npos)
        << (grow ? "grow: " : "shrink: ") << r.errors;
    EXPECT_FALSE(testutil::Exists(tmp / "dst/changing")) << "the partial copy is removed";
    EXPECT_EQ(testutil::ReadFile(tmp / "dst/zz_after"), "still copied");
    // Only the changed file counts as a read error; zz_after does not add to it.
    EXPECT_EQ(r.total.rErrFiles, 1u);
  }
}

}  // namespace

}  // namespace engine
