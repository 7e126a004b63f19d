#include "app/finish_action.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace app {
namespace {

// Runs finish actions on an event loop of the test's own, with stand-in
// programs that record their arguments, one per line, in `<name>.args`.
class FinishActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = getenv("PATH");
    old_path_ = p ? p : "";
    bin_ = tmp_ / "bin";
    testutil::MakeDirs(bin_);
    cfg_.power_cmd = StandIn("power", "");
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  // A script `name` in the test's bin directory; `extra` runs after it has
  // written its arguments.
  std::string StandIn(const std::string& name, const std::string& extra) {
    const std::string path = bin_ + "/" + name;
    testutil::WriteFile(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + path + ".args'\n" + extra);
    chmod(path.c_str(), 0755);
    return path;
  }
  std::string ArgsOf(const std::string& name) {
    const std::string f = bin_ + "/" + name + ".args";
    return testutil::Exists(f) ? testutil::ReadFile(f) : "(not run)";
  }

  // Runs `act` to its end; `during`, when given, runs on the loop every
  // 20 ms while the action is active. False when it had not ended after
  // 20 seconds.
  bool Run(const config::FinAct& act, std::function<void(FinishAction&)> during = nullptr) {
    EventLoop loop;
    FinishAction::World w;
    w.loop = &loop;
    w.message = [this](std::string_view c, std::string_view t) {
      messages_.push_back(std::string(c) + ": " + std::string(t));
    };
    w.status = [this](std::string_view t, bool) { statuses_.push_back(std::string(t)); };
    w.last_run = [this] { return ++last_run_calls_ > others_for_; };
    w.countdown_step_ms = 20;
    w.kill_grace_ms = 300;
    FinishAction fa(w, cfg_);
    bool ended = false;
    loop.Post([&] {
      fa.Start(act, FinishRun(), true, [&](bool) {
        ended = true;
        loop.Quit(0);
      });
    });
    if (during) loop.SetTimer(1, 20, [&] { during(fa); });
    loop.SetTimer(2, 20000, [&] { loop.Quit(1); });
    loop.Run();
    return ended;
  }

  bool Said(const std::string& text) const {
    for (const std::string& m : messages_) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }

  testutil::TempDir tmp_;
  std::string bin_, old_path_;
  config::Cfg cfg_;
  std::vector<std::string> messages_, statuses_;
  int last_run_calls_ = 0;
  int others_for_ = 0;  // last_run answers false this many times
};

TEST_F(FinishActionTest, CountdownStartsAgainWhileOtherRunsAreRegistered) {
  config::FinAct a;
  a.title = "Sleep";
  a.flags = config::FA_STANDBY | config::FA_FORCE_POWER;
  a.shutdown_time = 3;
  others_for_ = 4;
  ASSERT_TRUE(Run(a));
  EXPECT_EQ(ArgsOf("power"), "suspend\n-i\n");
  // Four seconds with other runs, each starting the count again, then three.
  EXPECT_EQ(last_run_calls_, 7);
  EXPECT_TRUE(Said("Finish action \"Sleep\": Entering standby mode.")) << messages_[0];
  const std::vector<std::string> want_status = {"(Auto executing will be done in  3sec)",
                                                "(Waiting for another running Ollivex...)"};
  ASSERT_GE(statuses_.size(), 2u);
  EXPECT_EQ(statuses_[0], want_status[0]);
  EXPECT_EQ(statuses_[1], want_status[1]);
  EXPECT_NE(std::find(statuses_.begin(), statuses_.end(), "(Auto executing will be done in  1sec)"),
            statuses_.end());
}

TEST_F(FinishActionTest, CancelDuringTheCountdownSkipsThePowerAction) {
  config::FinAct a;
  a.title = "Off";
  a.flags = config::FA_SHUTDOWN;
  a.shutdown_time = 60;
  ASSERT_TRUE(Run(a, [this](FinishAction& fa) {
    if (last_run_calls_ >= 2) fa.Cancel();
  }));
  EXPECT_EQ(ArgsOf("power"), "(not run)");
  EXPECT_TRUE(Said("the power action was cancelled"));
}

// A command waited for that ignores SIGTERM is killed once the grace time
// is over, reaped, and nothing after it runs.
TEST_F(FinishActionTest, CancelEndsACommandThatIgnoresSigterm) {
  const std::string pid_file = tmp_ / "pid";
  const std::string stubborn =
      StandIn("stubborn", "trap '' TERM\necho $$ > '" + pid_file + "'\nsleep 30\n");
  StandIn("after", "");
  config::FinAct a;
  a.title = "Wait";
  a.cmd = stubborn + "; " + bin_ + "/after";
  a.flags = config::FA_WAIT_CMD | config::FA_SHUTDOWN;
  a.shutdown_time = 0;
  ASSERT_TRUE(Run(a, [&](FinishAction& fa) {
    if (testutil::Exists(pid_file) && testutil::ReadFile(pid_file).size() > 1) fa.Cancel();
  }));
  const pid_t pid = std::stoi(testutil::ReadFile(pid_file));
  EXPECT_NE(kill(pid, 0), 0) << "still there: " << pid;
  EXPECT_TRUE(Said(stubborn + " was killed by signal 9 (Killed)"));
  EXPECT_EQ(ArgsOf("after"), "(not run)");
  EXPECT_EQ(ArgsOf("power"), "(not run)");
}

TEST_F(FinishActionTest, SoundPlaysThroughTheFirstPlayerOnPath) {
  config::FinAct a;
  a.title = "Beep";
  a.sound = tmp_ / "done.wav";
  StandIn("paplay", "");
  StandIn("aplay", "");
  setenv("PATH", bin_.c_str(), 1);  // no player of the machine's own
  ASSERT_TRUE(Run(a));
  // Waited for, as the program closes after the run.
  EXPECT_EQ(ArgsOf("paplay"), a.sound + "\n");
  EXPECT_EQ(ArgsOf("aplay"), "(not run)");

  // No player at all: nothing is said of it, the action goes on.
  unlink((bin_ + "/paplay").c_str());
  unlink((bin_ + "/aplay").c_str());
  setenv("PATH", bin_.c_str(), 1);
  a.cmd = bin_ + "/power after";
  a.flags = config::FA_WAIT_CMD;
  ASSERT_TRUE(Run(a));
  EXPECT_EQ(messages_, std::vector<std::string>{"Finish action \"Beep\": " + bin_ +
                                                "/power exited with status 0"});
  EXPECT_EQ(ArgsOf("power"), "after\n");
}

}  // namespace
}  // namespace app
