/*
 * Runs the same checks against both factories, so the two kinds of AsyncIo must agree on order,
 * data, short reads, the depth limit, errors and cancelling. Each parameterized test gets its
 * object from the Impl under test and works on files in a temporary directory. The TryReap test
 * uses a pipe for the ring kind, because a pipe read stays pending until the test writes. A last
 * test covers how the environment variable affects the factory.
 */
#include "os/async_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "os/file.h"
#include "testutil/testutil.h"

namespace {

struct Impl {
  const char* name;
  std::unique_ptr<os::AsyncIo> (*make)(uint32_t);
};

// Clears the variable first, so a setting inherited from the shell does not force the fallback.
std::unique_ptr<os::AsyncIo> MakeUring(uint32_t d) {
  unsetenv("OLX_NO_URING");
  return os::NewAsyncIo(d);
}

class AsyncIoTest : public ::testing::TestWithParam<Impl> {};

TEST_P(AsyncIoTest, ReadsCompleteInIssueOrderWithTheRightData) {
  testutil::TempDir tmp;
  const size_t kUnit = 64 * 1024, kCount = 40;
  // 40 * 65536 - 1000 = 2620440 bytes, so the last read returns 64536 instead of 65536.
  const size_t size = kUnit * kCount - 1000;  // last read is short
  std::string data = testutil::PatternData(size, 7);
  testutil::WriteFile(tmp / "f", data);
  for (bool direct : {true, false}) {
    os::ReadFile f;
    ASSERT_TRUE(os::OpenForRead(AT_FDCWD, (tmp / "f").c_str(), direct, 32768, true, &f));
    EXPECT_EQ(f.size, size);
    auto io = GetParam().make(8);
    ASSERT_TRUE(io);
    // Page-aligned memory suits the direct pass, where the kernel may demand aligned buffers;
    // offsets and lengths are multiples of 64 KiB for the same reason.
    std::unique_ptr<char, decltype(&free)> mem(static_cast<char*>(aligned_alloc(4096, 8 * kUnit)),
                                               &free);
    struct {
      char* p;
      char* Buf() const { return p; }
    } buf{mem.get()};
    std::vector<os::IoRequest> reqs(8);
    std::string got;
    size_t issued = 0, reaped = 0;
    while (reaped < kCount) {
      // At most 8 requests are out, so a slot and its buffer are reused only after being reaped:
      // request 8 takes slot 0 once request 0 is back.
      while (issued < kCount && issued - reaped < 8) {
        os::IoRequest& r = reqs[issued % 8];
        r = os::IoRequest();
        r.fd = f.fd.get();
        r.buf = buf.Buf() + (issued % 8) * kUnit;
        r.offset = issued * kUnit;
        r.length = kUnit;
        // Carries the sequence number, which the reaping side compares with its own count to prove
        // the order.
        r.user = reinterpret_cast<void*>(issued);
        ASSERT_TRUE(io->Submit(&r));
        ++issued;
      }
      os::IoRequest* r = io->Reap();
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(reinterpret_cast<size_t>(r->user), reaped) << "completions out of order";
      ASSERT_EQ(r->error, 0);
      // Appending in reap order rebuilds the file only if completions arrive in file order.
      got.append(static_cast<char*>(r->buf), r->transferred);
      ++reaped;
    }
    EXPECT_EQ(io->Reap(), nullptr);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "direct=" << direct;
  }
}

TEST_P(AsyncIoTest, WritesThenErrorsAndDepthLimit) {
  testutil::TempDir tmp;
  int fd = open((tmp / "w").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  auto io = GetParam().make(2);
  std::string a(5000, 'a'), b(3000, 'b');
  os::IoRequest ra, rb, rc;
  ra.fd = rb.fd = rc.fd = fd;
  ra.write = rb.write = rc.write = true;
  ra.buf = a.data(), ra.length = uint32_t(a.size()), ra.offset = 0;
  // Starts where the first write ends, so the file must read back as a followed by b whichever
  // write finishes first.
  rb.buf = b.data(), rb.length = uint32_t(b.size()), rb.offset = 5000;
  rc.buf = b.data(), rc.length = 1, rc.offset = 0;
  ASSERT_TRUE(io->Submit(&ra));
  ASSERT_TRUE(io->Submit(&rb));
  // Both slots count as taken until reaped, even in the synchronous kind, where the writes are
  // already complete.
  EXPECT_FALSE(io->Submit(&rc)) << "more than the depth must be refused";
  EXPECT_EQ(io->Outstanding(), 2u);
  EXPECT_EQ(io->Reap(), &ra);
  EXPECT_EQ(io->Reap(), &rb);
  EXPECT_EQ(ra.transferred, 5000u);
  EXPECT_EQ(rb.transferred, 3000u);
  close(fd);
  EXPECT_EQ(testutil::ReadFile(tmp / "w"), a + b);

  // A read on a write-only descriptor fails with its errno.
  int wfd = open((tmp / "w").c_str(), O_WRONLY);
  char buf[16];
  os::IoRequest bad;
  bad.fd = wfd;
  bad.buf = buf;
  bad.length = sizeof buf;
  ASSERT_TRUE(io->Submit(&bad));
  // A failed request still comes back through Reap; the failure shows only in its error field.
  EXPECT_EQ(io->Reap(), &bad);
  EXPECT_EQ(bad.error, EBADF);
  close(wfd);
}

TEST_P(AsyncIoTest, CancelAllLeavesNothingOutstanding) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "f", testutil::PatternData(1 << 20, 3));
  int fd = open((tmp / "f").c_str(), O_RDONLY);
  auto io = GetParam().make(4);
  // 4 << 16 is 262144 bytes, one 65536-byte part per request.
  std::vector<char> buf(4 << 16);
  os::IoRequest r[4];
  for (int i = 0; i < 4; ++i) {
    r[i].fd = fd;
    r[i].buf = buf.data() + i * 65536;
    r[i].length = 65536;
    r[i].offset = uint64_t(i) * 65536;
    ASSERT_TRUE(io->Submit(&r[i]));
  }
  io->CancelAll();
  EXPECT_EQ(io->Outstanding(), 0u);
  EXPECT_EQ(io->Reap(), nullptr);
  // The object stays usable.
  ASSERT_TRUE(io->Submit(&r[0]));
  // Submitting a request again resets its result fields, so an earlier cancellation does not show
  // here.
  EXPECT_EQ(io->Reap(), &r[0]);
  EXPECT_EQ(r[0].transferred, 65536u);
  close(fd);
}

TEST_P(AsyncIoTest, TryReapNeverWaitsForARunningRequest) {
  // The parameter holds a function pointer, so comparing it tells which kind is under test.
  const bool sync = GetParam().make == os::NewSyncIo;
  auto io = GetParam().make(2);
  EXPECT_EQ(io->TryReap(), nullptr);
  // A read of an empty pipe runs until something is written to it. The
  // synchronous kind runs a read in Submit: it reads a file instead.
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "f", "abcd");
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const int file = open((tmp / "f").c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  char buf[4] = {};
  os::IoRequest r;
  r.fd = sync ? file : p[0];
  r.buf = buf;
  // Requires all 4 bytes, so a shorter pipe read would be continued rather than returned.
  r.length = r.min_length = sizeof buf;
  ASSERT_TRUE(io->Submit(&r));
  if (!sync) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(io->TryReap(), nullptr) << "an empty pipe's read completed";
    }
    ASSERT_EQ(write(p[1], "abcd", 4), 4);
  }
  os::IoRequest* got = nullptr;
  // Polls with 1 ms sleeps for roughly 10 seconds at least, so a lost completion fails the test
  // instead of hanging it.
  for (int i = 0; i < 10000 && !got; ++i) {
    got = io->TryReap();
    if (!got) usleep(1000);
  }
  ASSERT_EQ(got, &r);
  EXPECT_EQ(r.transferred, 4u);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(io->Outstanding(), 0u);
  close(p[0]);
  close(p[1]);
  close(file);
}

INSTANTIATE_TEST_SUITE_P(Both, AsyncIoTest,
                         ::testing::Values(Impl{"uring", MakeUring}, Impl{"sync", os::NewSyncIo}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AsyncIoEnvTest, NoUringForcesTheFallback) {
  setenv("OLX_NO_URING", "1", 1);
  EXPECT_STREQ(os::NewAsyncIo(4)->Kind(), "sync");
  // The environment is shared by the whole process, so the setting is removed before the next
  // factory call.
  unsetenv("OLX_NO_URING");
  // io_uring may be unavailable under a seccomp filter; either kind is valid
  // then, but the factory must never fail.
  EXPECT_NE(os::NewAsyncIo(4), nullptr);
}

}  // namespace
