/*
 * Carries out a finish action as a chain of steps driven by the event loop. Start works out the
 * plan and calls Next, which starts steps until one has to wait; that step sets a timer and
 * returns to the loop. The timer's handler (PollChild, PollHook or CountdownTick) notices the end
 * of the wait and the chain goes on, until Done hands the result to the caller. At most one wait
 * is pending at a time, which is why the waits share one timer id. Cancel only marks the chain and
 * hurries the current wait along.
 */
#include "app/finish_action.h"

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "net/http_client.h"
#include "os/clock.h"
#include "util/console.h"
#include "util/debug.h"

namespace app {

namespace {

// Shared by the child poll, the hook poll and the countdown: setting it for a new wait replaces
// the old handler.
constexpr int kTimerId = 101;
constexpr uint32_t kPollMs = 100;
constexpr char kWaitText[] = "Wait for finish action...";
constexpr char kOthersRunningText[] = "(Waiting for another running Ollivex...)";

// The players tried for a sound, in this order, with their arguments.
struct Player {
  const char* name;
  std::vector<std::string> args;
};
const Player kPlayers[] = {
    {"pw-play", {}},
    {"paplay", {}},
    {"aplay", {"-q"}},
    {"ffplay", {"-nodisp", "-autoexit", "-loglevel", "quiet"}},
};

// Used for the commands' "$(body)" only; the web hook's body keeps its CRLF line ends.
std::string DropCr(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\r') out += c;
  }
  return out;
}

}  // namespace

FinishAction::FinishAction(World world, const config::Cfg& cfg)
    : world_(std::move(world)), cfg_(cfg) {}

// The timer's handlers hold `this`, and the request thread writes to members, so both have to be
// gone before the members are. Setting the cancel flag first keeps the join short.
FinishAction::~FinishAction() {
  world_.loop->KillTimer(kTimerId);
  if (hook_thread_) {
    hook_cancel_ = true;
    hook_thread_->Join(UINT32_MAX);
  }
}

std::string FinishAction::Body(const FinishRun& run) {
  return run.log_header + HookErrorText(run.err_text) + run.log_footer;
}

// When no step has to wait, `done` is called before Start returns.
void FinishAction::Start(const config::FinAct& act, FinishRun run, bool closing,
                         std::function<void(bool)> done) {
  act_ = act;
  run_ = std::move(run);
  closing_ = closing;
  done_ = std::move(done);
  active_ = true;
  cancelled_ = false;
  caption_ = util::Format("Finish action \"%s\"", act_.title.c_str());
  plan_ = PlanFinish(act_, run_.had_errors, cfg_.hookurl, cfg_.hookpost);
  for (const std::string& p : plan_.problems) Say(p);
  body_ = Body(run_);
  commands_.clear();
  if (plan_.commands) commands_ = SplitCommands(act_.cmd);
  next_command_ = 0;
  step_ = Step::kSound;
  Next();
}

void FinishAction::Say(const std::string& text) {
  if (world_.message) world_.message(caption_, text);
}

// step_ moves on before a step is started, so the Next that follows a wait resumes behind it. A
// starter that returns false has nothing to wait for and the loop goes straight on. With two
// commands, kCommands is entered three times: twice to start one, once to move to the hook.
void FinishAction::Next() {
  while (!cancelled_) {
    switch (step_) {
      case Step::kSound:
        step_ = Step::kCommands;
        if (plan_.sound && StartSound()) return;
        break;
      case Step::kCommands:
        if (next_command_ < commands_.size()) {
          if (StartCommand(commands_[next_command_++])) return;
        } else {
          step_ = Step::kHook;
        }
        break;
      case Step::kHook:
        step_ = Step::kPower;
        if (plan_.hook && StartHook()) return;
        break;
      case Step::kPower:
        step_ = Step::kDone;
        if (plan_.power != PowerKind::kNone && StartPower()) return;
        break;
      case Step::kDone:
        Done();
        return;
    }
  }
  Done();
}

void FinishAction::Done() {
  if (!active_) return;
  world_.loop->KillTimer(kTimerId);
  for (os::ChildProcess& c : detached_) {
    int status;
    c.Poll(&status);
  }
  detached_.clear();
  if (world_.status) world_.status("", false);
  active_ = false;
  // Moved out and called last, with active_ already false, so that the callback finds the action
  // over and may start another. A cancelled action passes on the plan's close request too.
  auto done = std::move(done_);
  if (done) done(plan_.close_request);
}

// With a child or request pending, `done` comes later from the poll; otherwise it is called from
// within Cancel.
void FinishAction::Cancel() {
  if (!active_ || cancelled_) return;
  cancelled_ = true;
  if (child_.running()) {
    child_.Signal(SIGTERM);
    kill_at_ms_ = os::TickMs() + world_.kill_grace_ms;
    return;  // PollChild goes on until it has ended
  }
  if (hook_thread_) {
    hook_cancel_ = true;
    return;  // PollHook goes on until the request has stopped
  }
  // step_ is already kDone during the countdown, and RunPower sets countdown_ to 0, so this is
  // said only while the power command has not been started.
  if (step_ == Step::kDone && countdown_ > 0) Say("the power action was cancelled");
  Done();
}

void FinishAction::Wait(os::ChildProcess child, std::function<void(int)> on_end) {
  child_ = std::move(child);
  child_end_ = std::move(on_end);
  kill_at_ms_ = 0;
  killed_ = false;
  world_.loop->SetTimer(kTimerId, kPollMs, [this] { PollChild(); });
}

void FinishAction::PollChild() {
  int status = 0;
  if (child_.Poll(&status)) {
    // Stopped before Next, which may set the same id for its own wait; stopping it afterwards
    // would leave that wait without a poll.
    world_.loop->KillTimer(kTimerId);
    auto on_end = std::move(child_end_);
    if (on_end) on_end(status);
    Next();
    return;
  }
  if (kill_at_ms_ != 0 && !killed_ && os::TickMs() >= kill_at_ms_) {
    // It did not end on SIGTERM: its whole group is ended.
    child_.Signal(SIGKILL);
    killed_ = true;
  }
}

bool FinishAction::StartSound() {
  for (const Player& p : kPlayers) {
    std::string path;
    if (!os::FindOnPath(p.name, &path)) continue;
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), p.args.begin(), p.args.end());
    argv.push_back(act_.sound);
    os::ChildProcess child;
    if (!child.Start(argv, closing_ ? os::ChildIo::kQuiet : os::ChildIo::kDetached)) {
      DBG("sound: cannot start %s (%d)\n", path.c_str(), errno);
      return false;
    }
    // A program that stays open lets the sound play on beside the later steps.
    if (!closing_) {
      detached_.push_back(std::move(child));
      return false;
    }
    Wait(std::move(child), [name = p.name](int status) {
      DBG("sound: %s %s\n", name, os::DescribeWaitStatus(status).c_str());
    });
    return true;
  }
  DBG("sound: no player found (pw-play, paplay, aplay, ffplay)\n");
  return false;
}

bool FinishAction::StartCommand(const std::vector<std::string>& words) {
  const std::string status = std::to_string(run_.exit_status);
  const std::string body = DropCr(body_);
  const Placeholders values = {{"body", body}, {"filelog", run_.file_log}, {"status", status}};
  // The program is taken from the settings as it stands; only its
  // parameters take the run's values.
  std::vector<std::string> argv = {words[0]};
  // Expanded after the split into words, so a value with blanks cannot become several parameters.
  // With exit status 255, "code=$(status)" becomes "code=255".
  for (size_t i = 1; i < words.size(); ++i) argv.push_back(ExpandPlaceholders(words[i], values));
  const bool wait = plan_.wait_commands;
  os::ChildProcess child;
  if (!child.Start(argv, wait ? os::ChildIo::kInherit : os::ChildIo::kDetached)) {
    Say(util::Format("cannot start %s: %s", argv[0].c_str(), strerror(errno)));
    return false;
  }
  if (!wait) {
    DBG("finish action: started %s (pid %d)\n", argv[0].c_str(), int(child.pid()));
    detached_.push_back(std::move(child));
    return false;
  }
  if (world_.status) world_.status(kWaitText, true);
  Wait(std::move(child), [this, program = argv[0]](int st) {
    if (world_.status) world_.status("", false);
    Say(program + " " + os::DescribeWaitStatus(st));
  });
  return true;
}

bool FinishAction::StartHook() {
  // Both values are escaped for JSON, since quotes or line ends in the log text would otherwise
  // break a JSON template.
  const std::string post = ExpandPlaceholders(
      cfg_.hookpost, {{"body", JsonEscape(body_)}, {"icon", JsonEscape(kHookIconUrl)}});
  // The settings' template may hold a token: only the size is traced.
  DBG("post=(%zu bytes)\n", post.size());
  net::HttpControl ctl;
  // Kept to 1 to 3600 seconds: 0 gives 1000 ms, 7200 gives 3600000 ms.
  ctl.timeout_ms = std::clamp(cfg_.hook_timeout, 1, 3600) * 1000;
  ctl.cancel = &hook_cancel_;
  // Cleared before the thread starts, as a flag left from an earlier cancel would stop this
  // request too.
  hook_cancel_ = false;
  hook_status_ = 0;
  hook_err_.clear();
  // The URL, the post text and the control block are copied in, because StartHook's locals are
  // gone while the thread still runs.
  auto request = [this, post, ctl, url = cfg_.hookurl] {
    std::string reply;
    hook_status_ = net::HttpRequest(url, "", post, &reply, &hook_err_, 0, ctl);
  };
  hook_thread_ = os::StartThread(request);
  // Without a thread the request runs right here and holds up the loop until it returns.
  if (!hook_thread_) {
    request();
    ReportHook();
    return false;
  }
  world_.loop->SetTimer(kTimerId, kPollMs, [this] { PollHook(); });
  return true;
}

void FinishAction::PollHook() {
  if (!hook_thread_->Join(0)) return;
  // Cancel takes a set hook_thread_ to mean a request under way, so it is cleared as soon as the
  // join succeeds.
  hook_thread_.reset();
  world_.loop->KillTimer(kTimerId);
  ReportHook();
  Next();
}

void FinishAction::ReportHook() {
  if (!hook_err_.empty()) {
    // No answer, or one that broke off after its status.
    std::string err = hook_err_;
    while (!err.empty() && err.back() == '\n') err.pop_back();
    Say("web hook: " + err);
  } else if (hook_status_ < 200 || hook_status_ > 299) {
    Say(util::Format("web hook: the server answered with status %d", hook_status_));
  } else {
    DBG("web hook: status %d\n", hook_status_);
  }
}

bool FinishAction::StartPower() {
  Say(PowerText(plan_.power));
  // Without a grace time the command starts at once; a false from RunPower lets the loop in Next
  // go on to kDone.
  if (plan_.grace_sec <= 0) return RunPower();
  countdown_ = plan_.grace_sec;
  if (world_.status)
    world_.status(util::Format("(Auto executing will be done in %2dsec)", countdown_), true);
  world_.loop->SetTimer(kTimerId, world_.countdown_step_ms, [this] { CountdownTick(); });
  return true;
}

// With a grace time of 3, ticks bring the count to 2, 1 and 0, and the third one runs the power
// action. Four ticks that see another run, followed by free ones, make seven in all.
void FinishAction::CountdownTick() {
  if (world_.last_run && !world_.last_run()) {
    // Another run would be cut off: the grace time starts again.
    countdown_ = plan_.grace_sec;
    if (world_.status) world_.status(kOthersRunningText, true);
    return;
  }
  if (--countdown_ > 0) {
    if (world_.status)
      world_.status(util::Format("(Auto executing will be done in %2dsec)", countdown_), true);
    return;
  }
  world_.loop->KillTimer(kTimerId);
  if (world_.status) world_.status("", false);
  // No loop in Next is active here, unlike in StartPower, so a failed start has to move the chain
  // on itself. After a good start PollChild does that.
  if (!RunPower()) Next();
}

bool FinishAction::RunPower() {
  countdown_ = 0;
  const std::vector<std::string> argv = PowerArgs(cfg_.power_cmd, plan_.power, plan_.force_power);
  os::ChildProcess child;
  if (!child.Start(argv, os::ChildIo::kInherit)) {
    Say(util::Format("%s: cannot start %s: %s", PowerName(plan_.power), argv[0].c_str(),
                     strerror(errno)));
    return false;
  }
  Wait(std::move(child), [this, program = argv[0]](int st) {
    // Success is only traced; a failure is told to the user.
    if (os::WaitStatusSuccess(st)) {
      DBG("%s: %s %s\n", PowerName(plan_.power), program.c_str(),
          os::DescribeWaitStatus(st).c_str());
    } else {
      Say(util::Format("%s: %s %s", PowerName(plan_.power), program.c_str(),
                       os::DescribeWaitStatus(st).c_str()));
    }
  });
  return true;
}

}  // namespace app
