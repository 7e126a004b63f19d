#include "os/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "testutil/testutil.h"

namespace os {
namespace {

// Waits up to ten seconds for the child to end.
bool PollFor(ChildProcess* c, int* status) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!c->Poll(status)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(ChildProcessTest, ArgumentsArriveAsTheirBytesWithoutAShell) {
  testutil::TempDir tmp;
  const std::string out = tmp / "args";
  const std::string script = tmp / "rec.sh";
  testutil::WriteFile(script, "#!/bin/sh\nout=\"$1\"; shift\nprintf '%s\\0' \"$@\" > \"$out\"\n");
  chmod(script.c_str(), 0755);
  const std::vector<std::string> hostile = {"; rm -rf " + tmp.path(),
                                            "$(touch " + tmp / "x)",
                                            "`touch " + tmp / "y`",
                                            "a\nb",
                                            "",
                                            "\"q\" 'r'"};
  std::vector<std::string> argv = {script, out};
  argv.insert(argv.end(), hostile.begin(), hostile.end());
  ChildProcess c;
  ASSERT_TRUE(c.Start(argv, ChildIo::kQuiet)) << strerror(errno);
  int status = -1;
  ASSERT_TRUE(PollFor(&c, &status));
  EXPECT_TRUE(WaitStatusSuccess(status)) << DescribeWaitStatus(status);
  std::string want;
  for (const std::string& h : hostile) want += h + '\0';
  EXPECT_EQ(testutil::ReadFile(out), want);
  EXPECT_FALSE(testutil::Exists(tmp / "x"));
  EXPECT_FALSE(testutil::Exists(tmp / "y"));
}

TEST(ChildProcessTest, ProgramsThatCannotRunFailAtStart) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "plain", "#!/bin/sh\nexit 0\n");
  chmod((tmp / "plain").c_str(), 0644);
  struct Case {
    std::string program;
    int err;
  } cases[] = {{tmp / "missing", ENOENT}, {"olx-no-such-program", ENOENT}, {"", ENOENT}};
  for (const Case& k : cases) {
    ChildProcess c;
    errno = 0;
    EXPECT_FALSE(c.Start({k.program}, ChildIo::kQuiet)) << k.program;
    EXPECT_EQ(errno, k.err) << k.program;
    EXPECT_FALSE(c.running());
  }
  // Not executable: root may still be refused for want of any x bit.
  ChildProcess c;
  EXPECT_FALSE(c.Start({tmp / "plain"}, ChildIo::kQuiet));
  EXPECT_EQ(errno, EACCES);
}

TEST(ChildProcessTest, WaitStatusAndSignalToTheGroup) {
  testutil::TempDir tmp;
  ChildProcess exits;
  ASSERT_TRUE(exits.Start({"sh", "-c", "exit 3"}, ChildIo::kQuiet));
  int status = -1;
  ASSERT_TRUE(exits.Wait(&status));
  EXPECT_EQ(DescribeWaitStatus(status), "exited with status 3");
  EXPECT_FALSE(WaitStatusSuccess(status));

  // The shell ignores SIGTERM, its child sleeps: the group's SIGKILL ends both.
  ChildProcess stubborn;
  const std::string ready = tmp / "ready";
  ASSERT_TRUE(stubborn.Start({"sh", "-c", "trap '' TERM; : > \"$0\"; sleep 30; exit 0", ready},
                             ChildIo::kQuiet));
  const pid_t pid = stubborn.pid();
  for (int i = 0; i < 1000 && !testutil::Exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(getpgid(pid), pid);  // a group of its own
  ASSERT_TRUE(stubborn.Signal(SIGTERM));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(stubborn.Poll(&status));
  ASSERT_TRUE(stubborn.Signal(SIGKILL));
  ASSERT_TRUE(PollFor(&stubborn, &status));
  EXPECT_EQ(DescribeWaitStatus(status), "was killed by signal 9 (Killed)");
  EXPECT_NE(kill(pid, 0), 0);  // reaped: not even a zombie is left
  EXPECT_FALSE(stubborn.Signal(SIGTERM));
}

TEST(ChildProcessTest, FindOnPath) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "bin1/tool", "");
  testutil::WriteFile(tmp / "bin2/tool", "#!/bin/sh\n");
  chmod((tmp / "bin1/tool").c_str(), 0644);  // not executable: passed over
  chmod((tmp / "bin2/tool").c_str(), 0755);
  testutil::MakeDirs(tmp / "bin3/tool");  // a directory: passed over
  const char* old = getenv("PATH");
  std::string saved = old ? old : "";
  setenv("PATH", (tmp / "bin3:" + tmp / "bin1:" + tmp / "bin2").c_str(), 1);
  std::string found;
  EXPECT_TRUE(FindOnPath("tool", &found));
  EXPECT_EQ(found, tmp / "bin2/tool");
  EXPECT_FALSE(FindOnPath("no-such-tool", &found));
  setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(FindOnPath(tmp / "bin2/tool", &found));
  EXPECT_FALSE(FindOnPath(tmp / "bin1/tool", &found));
}

}  // namespace
}  // namespace os
