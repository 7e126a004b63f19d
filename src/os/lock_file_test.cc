/*
 * Checks that named locks exclude each other within one process and between two, and that the
 * fallback directory is private. Lock paths are expected under the TempDir's runtime(). A forked
 * child plays the holder that dies, and a pipe tells the parent when it has the lock.
 */
#include "os/lock_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testutil/testutil.h"

namespace {

TEST(LockFileTest, LocksExcludeEachOtherInOneProcess) {
  testutil::TempDir dir;
  os::NamedLock a, b, other;
  ASSERT_TRUE(a.Open("OllivexLogMutex"));
  ASSERT_TRUE(b.Open("OllivexLogMutex"));
  ASSERT_TRUE(other.Open("sub/dir:name"));
  EXPECT_EQ(a.file_path(), dir.runtime() + "/OllivexLogMutex.lock");
  EXPECT_EQ(other.file_path(), dir.runtime() + "/sub_dir:name.lock");

  ASSERT_TRUE(a.TryLock());
  EXPECT_FALSE(b.TryLock());
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(other.TryLock());  // another name is another lock
  a.Unlock();
  EXPECT_TRUE(b.TryLock());
  b.Unlock();
  {
    os::NamedLockGuard g(a);
    ASSERT_TRUE(g.ok());
    EXPECT_FALSE(b.TryLock());
  }
  EXPECT_TRUE(b.Lock());
}

TEST(LockFileTest, ReleasedWhenTheHolderDies) {
  testutil::TempDir dir;
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    os::NamedLock l;
    if (!l.Open("run") || !l.Lock()) _exit(1);
    char c = 'x';
    if (write(pipefd[1], &c, 1) != 1) _exit(1);
    // The child keeps the lock until SIGKILL, which runs no destructor, so the release seen later
    // is the kernel's.
    pause();
    _exit(0);
  }
  char c;
  // Blocks until the child has the lock; without this wait TryLock could get there first.
  ASSERT_EQ(read(pipefd[0], &c, 1), 1);
  os::NamedLock l;
  ASSERT_TRUE(l.Open("run"));
  EXPECT_FALSE(l.TryLock());
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(l.Lock());
  close(pipefd[0]);
  close(pipefd[1]);
}

TEST(LockFileTest, FallbackRuntimeDirIsPrivate) {
  testutil::TempDir dir;
  unsetenv("XDG_RUNTIME_DIR");
  std::string rt;
  bool ok = os::RuntimeDir(&rt);
  // Restored before the first assertion, which may leave the test early, so that later code finds
  // the variable set.
  setenv("XDG_RUNTIME_DIR", dir.runtime().c_str(), 1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(rt, "/tmp/olx-" + std::to_string(geteuid()));
  struct stat st;
  ASSERT_EQ(lstat(rt.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 077, 0u);
}

}  // namespace
