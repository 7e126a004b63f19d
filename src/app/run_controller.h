// The run controller: turns the run options into one engine run and drives it
// to its end on the controller's event loop. It fills the engine's RunParams,
// has the engine check the paths, starts it, polls it every 250 ms for the
// status text, answers the engine's notifications, handles cancellation,
// writes the run log and the file log at the end, runs the finish action and
// closes the program with the run's exit status.
//
// Threads: every member runs on the event loop's thread. Engine threads reach
// it only through the EngineNotify interface (Post / Send), which queues the
// work on the loop. The controller owns the engine and must outlive the loop.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/event_loop.h"
#include "app/file_log.h"
#include "app/finish_action.h"
#include "app/mode_table.h"
#include "app/progress_meter.h"
#include "app/progress_text.h"
#include "app/run_log.h"
#include "app/run_options.h"
#include "engine/ollivex.h"
#include "engine/run_params.h"
#include "os/thread.h"
#include "topology/run_registry.h"

namespace config {
class Cfg;
}

namespace app {

class AppController;

// ExecCopy's execFlags.
constexpr int kExecButton = 0x1;       // the window's Execute button
constexpr int kExecListingOnly = 0x2;  // listing only
constexpr int kExecCommandLine = 0x4;  // started from the command line

// Engine wait value for a speed level (0 suspended ... 11 full speed). Level
// 10 (automatic slow-down) starts at `wait_lv`.
int32_t SpeedWaitTick(int level, int wait_lv);

// True when a run of `mode` started with `exec_flags` only lists.
bool RunIsListingOnly(int mode, int exec_flags);

// Maps the run options and the settings into `p` (mode and overwrite rule
// already set): control bits, copy flags, verify flags, sizes and limits.
// The filter limits start as "none"; `notify` receives the engine's
// notifications.
void SetInfo(const RunOptions& o, const config::Cfg& cfg, int exec_flags, int no_ui_level,
             engine::EngineNotify* notify, engine::RunParams* p);

class RunController : public engine::EngineNotify {
 public:
  // `loop` and `dlg` must outlive the controller.
  RunController(EventLoop* loop, AppController* dlg);
  ~RunController() override;
  RunController(const RunController&) = delete;
  RunController& operator=(const RunController&) = delete;

  // Starts (or queues) the run `opts` describes. False when it could not
  // start; the reason has been shown.
  bool ExecCopy(RunOptions* opts, int exec_flags);
  // Stop request (interrupt or close): aborts the running engine, ends a
  // queued run, or closes the program when nothing runs.
  void CancelCopy();

  // EngineNotify: any engine thread.
  void Post(const engine::EngineNotice& notice) override;
  int Send(const engine::EngineNotice& notice) override;

  bool no_errors() const { return no_errors_; }
  const std::string& status_text() const { return status_text_; }

 private:
  static constexpr int kTimerId = 100;
  static constexpr uint32_t kWaitTickMs = 500;  // while queued behind other runs
  static constexpr int kHistory = 16;

  bool ExecCopyCore();
  // Has the engine check and prepare the run's paths from what they are
  // now; false (the status is "Error") after the engine reported why.
  bool PreparePaths();
  // A run that did not start: records the failure and shows the reason.
  void StartFailed();
  // Opens the run registry for the first run and lets the engine's drive
  // table number its drives through it; says once why when it cannot be used.
  void UseRegistry();
  // Registers the run (again) with the registry; true when it may start now.
  // Delete runs and forced starts never wait. Hands the CPUs it was given to
  // the engine.
  bool RegistryAllowsStart();
  // While the run is queued, a thread waits for the registered runs to
  // change (one ends) and has the loop look again at once rather than at
  // the next tick.
  void StartWatcher();
  void StopWatcher();
  void OnTimer();
  void SetSpeed(bool from_timer);
  void SetPriority(bool idle);
  int OnNotify(const engine::EngineNotice& notice);
  void UpdateStatus(bool final_update);
  void EndCopy();
  // Starts the selected finish action for the run that has just ended;
  // the program is closed once it is over. False when none is selected.
  bool StartFinishAction();
  void Finish(int exit_code);
  // Puts what the run did into the controller's result document (once per
  // run; later calls change nothing).
  void FillReport(bool started);

  // Logs.
  LogHeaderFields Header() const;
  // Opens the run's file log when it writes one; false, after saying why,
  // when it cannot be created.
  bool CreateFileLog();
  // Writes the run's header to the file log and the console.
  void OpenFileLog();
  void FlushFileLog();
  void CloseLogs();
  void LogInitError();
  void TakeErrText();
  bool Console() const;
  bool ListingOnly() const { return (params_.flags & engine::CF_LISTING_ONLY) != 0; }
  bool WritesFileLog() const;
  // Writes the settings (the histories of this run) when a save is pending.
  void SaveSettings();

  EventLoop* loop_;
  AppController* dlg_;
  const config::Cfg& cfg_;
  std::unique_ptr<engine::Ollivex> engine_;
  RunOptions* opts_ = nullptr;
  engine::RunParams params_;
  int exec_flags_ = 0;

  // Run state.
  bool waiting_ = false;
  // The histories were updated and the settings file is still to be
  // written; done once the engine has started, so that the replace and its
  // flush do not delay the walk.
  bool settings_pending_ = false;
  bool running_ = false;  // the engine was started and has not ended
  bool cancelled_ = false;
  bool no_errors_ = true;
  bool log_on_failure_ = false;
  bool listing_with_file_log_ = false;
  std::string job_text_;
  // What PreparePaths hands the engine besides the sources: the
  // destination (none when the mode has none) and the filter patterns.
  std::vector<std::string> prep_dst_, prep_include_, prep_exclude_;
  std::string status_text_;
  std::string result_line_;
  std::string err_text_;  // the engine's error text taken over so far
  os::LocalTime start_time_, end_time_;

  // Polling.
  engine::ProgressInfo snap_;
  std::array<engine::ProgressInfo, kHistory> history_;
  int poll_count_ = 0;
  uint32_t tick_count_ = 0;
  RemainEstimator remain_;
  ProgressMeter meter_;
  // The run's status line shows figures (the terminal gets them).
  bool progress_line_ = false;
  bool report_filled_ = false;
  const ModeEntry* row_ = nullptr;  // the command row of the run

  // Speed control.
  int32_t wait_tick_ = 0;
  uint32_t last_change_tick_ = 0;
  bool autoslow_started_ = false;
  int priority_idle_ = -1;  // -1 unknown, 0 normal, 1 idle

  RunLog run_log_;
  FileLog file_log_;
  std::unique_ptr<FinishAction> finish_;

  // Concurrent runs: the registry they share, whether it was opened, and
  // the devices this run holds there.
  topology::RunRegistry registry_;
  bool registry_tried_ = false;
  uint64_t drive_mask_ = 0;
  std::unique_ptr<os::Thread> watcher_;
  std::atomic<bool> watching_{false};
};

}  // namespace app
