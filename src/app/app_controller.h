// The controller of the olx program, as far as start-up goes: it loads the settings,
// owns the run options and the command table, parses the command line on its
// event loop and decides the exit status.
//
// Everything runs on the event loop's thread except CancelCopy, which the
// interrupt handler calls from its own thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/event_loop.h"
#include "app/mode_table.h"
#include "app/run_log.h"
#include "app/run_options.h"
#include "app/run_report.h"
#include "config/cfg.h"

namespace app {

class AppController {
 public:
  // `loop` must outlive the controller. `tokens` is the command line, token 0
  // the program path.
  AppController(EventLoop* loop, std::vector<std::string> tokens);
  AppController(const AppController&) = delete;
  AppController& operator=(const AppController&) = delete;

  // Construction steps: start time, "/install", "/ini=", the settings store,
  // the run log. False when the program cannot start; the message has been
  // shown and exit_code() is -1.
  bool Init();
  // Builds the command table and the run defaults and queues the command
  // line, which is handled once every event queued before it has run.
  void Create();
  // Any thread: cancels the run, or closes the controller when none runs.
  void CancelCopy();

  // Shows a message: "caption: text" (or the text alone) as a console
  // message, cut to 2048 bytes.
  void Message(std::string_view caption, std::string_view text);

  // Ends the program with `code` once the running handler returns (the run
  // controller calls it when a run has ended).
  void Finish(int code) { Close(code); }

  // The result document of this process's run (/json=), filled by the run
  // controller; written once, by WriteReport, or by the close.
  RunReport& report() { return report_; }
  // Writes the result document (when /json= asked for one) with the exit
  // status `code` (0 or -1). Only the first call writes; false when it could
  // not be written (the reason has been shown).
  bool WriteReport(int code);

  int exit_code() const { return exit_code_; }
  const std::string& title_suffix() const { return title_suffix_; }
  const RunOptions& options() const { return opts_; }
  const std::vector<ModeEntry>& mode_table() const { return mode_table_; }
  int no_ui_level() const { return no_ui_level_; }
  config::Cfg& cfg() { return cfg_; }

  // Set by the run controller: starts the run the options describe, and
  // cancels a running one. Without them a run cannot start.
  std::function<bool(RunOptions*)> exec_copy;
  std::function<void()> cancel_run;

 private:
  // Process priority from the settings key `priority`.
  void ApplyPriority();
  void OnCommandLine(int stage);
  void Dispatch();
  void PrintSelfInfo();
  // `report`: the close ends a run, or a command line that named one, and
  // writes the result document.
  void Close(int code, bool report = true);
  LogHeaderFields HeaderFields() const;
  // The /json= option among the leading options: checked now, before
  // anything else happens. False after saying why it cannot be written.
  bool TakeJsonOption();

  EventLoop* loop_;
  std::vector<std::string> tokens_;
  config::Cfg cfg_;
  RunOptions opts_;
  std::vector<ModeEntry> mode_table_;
  RunLog run_log_;
  os::LocalTime start_;
  std::string title_suffix_;
  int no_ui_level_ = 3;
  int exit_code_ = 0;
  // Where the result document goes: a path, "-" for standard output, or
  // empty for none.
  std::string json_path_;
  RunReport report_;
  bool report_written_ = false;
};

// The application: creates the event loop and the controller, routes
// interrupts to the controller and returns the process exit status.
class OlxApp {
 public:
  int Run(int argc, char** argv);
  int exitCode = 0;
};

}  // namespace app
