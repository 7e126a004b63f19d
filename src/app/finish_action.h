// The finish action that ends a run: plays its sound, runs its commands,
// posts the web hook and puts the machine to sleep or powers it off, in that
// order, as its flags say for the way the run ended.
//
// Commands are started without a shell; their words are split from the
// action's `cmd` text, and "$(body)" (the run's log text as the web hook
// carries it), "$(filelog)" (the run's file log) and "$(status)" (the exit
// status the run ends with) in a parameter take the run's values, which
// stay inside that one parameter whatever they hold.
//
// Threads: a FinishAction lives on the controller's event loop and every
// member runs on the loop's thread. Waiting (for a command, the sound, the
// web hook, the power countdown) is done by polling on a timer of the loop,
// so that the loop goes on handling events meanwhile; the web hook's request
// runs on a short-lived thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/event_loop.h"
#include "app/finish_text.h"
#include "config/cfg.h"
#include "os/child_process.h"
#include "os/thread.h"

namespace app {

// What the end of a run hands to its finish action.
struct FinishRun {
  bool had_errors = false;
  int exit_status = 0;     // the status the program ends with (0 or 255)
  std::string log_header;  // the run's log header (CRLF lines)
  std::string err_text;    // the engine's error text
  std::string log_footer;  // the result block, file-log form
  std::string file_log;    // the run's file log, or empty
};

class FinishAction {
 public:
  // What the finish action needs of the program around it.
  struct World {
    EventLoop* loop = nullptr;
    // A message for the user and the run log.
    std::function<void(std::string_view caption, std::string_view text)> message;
    // The status line; `transient` for texts that only say what is going
    // on (the wait, the countdown's every second), which a caller may show
    // only on a terminal.
    std::function<void(std::string_view text, bool transient)> status;
    // True when no other olx run is registered on this machine.
    std::function<bool()> last_run;
    uint32_t countdown_step_ms = 1000;  // one second of the power countdown
    uint32_t kill_grace_ms = 2000;      // SIGTERM to SIGKILL, once cancelled
  };

  // `cfg` must outlive the object.
  FinishAction(World world, const config::Cfg& cfg);
  ~FinishAction();
  FinishAction(const FinishAction&) = delete;
  FinishAction& operator=(const FinishAction&) = delete;

  // Starts `act` for `run`. `closing`: the program closes once the action
  // is over (a sound is then played to its end). `done` is called, on the
  // loop thread, once every step is over, with whether the action asks the
  // program to close.
  void Start(const config::FinAct& act, FinishRun run, bool closing,
             std::function<void(bool close_request)> done);
  // Skips every step still to come: a command (or sound) waited for gets
  // SIGTERM, and SIGKILL after the grace time; the web hook's request stops;
  // the power countdown ends without the power action. `done` follows once
  // nothing is left running that was waited for.
  void Cancel();
  // Started and not done.
  bool active() const { return active_; }

  // The body the web hook's "$(body)" stands for.
  static std::string Body(const FinishRun& run);

 private:
  enum class Step { kSound, kCommands, kHook, kPower, kDone };

  void Next();
  void Done();
  void Say(const std::string& text);
  // Each returns true when it waits (Next follows when the wait is over).
  bool StartSound();
  bool StartCommand(const std::vector<std::string>& words);
  bool StartHook();
  bool StartPower();
  bool RunPower();
  void Wait(os::ChildProcess child, std::function<void(int status)> on_end);
  void PollChild();
  void PollHook();
  void ReportHook();
  void CountdownTick();

  World world_;
  const config::Cfg& cfg_;
  config::FinAct act_;
  FinishRun run_;
  FinishPlan plan_;
  std::string caption_;
  std::string body_;
  std::string status_text_;
  bool closing_ = false;
  bool active_ = false;
  bool cancelled_ = false;
  std::function<void(bool)> done_;
  Step step_ = Step::kDone;
  std::vector<std::vector<std::string>> commands_;
  size_t next_command_ = 0;

  // The child waited for.
  os::ChildProcess child_;
  std::function<void(int)> child_end_;
  uint64_t kill_at_ms_ = 0;  // 0: not cancelled yet
  bool killed_ = false;
  // Children not waited for; reaped when they end before the action does.
  std::vector<os::ChildProcess> detached_;

  // The web hook's request: its thread writes the result fields, which are
  // read only after it has been joined.
  std::unique_ptr<os::Thread> hook_thread_;
  std::atomic<bool> hook_cancel_{false};
  int hook_status_ = 0;
  std::string hook_err_;

  int countdown_ = 0;
};

}  // namespace app
