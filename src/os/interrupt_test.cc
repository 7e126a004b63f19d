#include "os/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

namespace {

// Runs in a child: the first SIGTERM reaches the handler on its own thread,
// the second ends the process by the signal.
TEST(InterruptTest, FirstCallsHandlerSecondEndsProcess) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    static std::atomic<int> seen{0};
    if (!os::InstallInterruptHandler([](int signo) { seen = signo; })) _exit(10);
    kill(getpid(), SIGTERM);
    for (int i = 0; i < 2000 && seen == 0; ++i) usleep(1000);
    if (seen != SIGTERM || os::InterruptCount() != 1) _exit(11);
    kill(getpid(), SIGHUP);
    for (int i = 0; i < 2000; ++i) usleep(1000);
    _exit(12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGHUP);
}

}  // namespace
