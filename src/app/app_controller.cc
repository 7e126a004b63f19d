#include "app/app_controller.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/command_line.h"
#include "app/program.h"
#include "app/progress_text.h"
#include "app/run_controller.h"
#include "app/usage_text.h"
#include "digest/digest.h"
#include "os/clock.h"
#include "os/console.h"
#include "os/fs_ops.h"
#include "os/interrupt.h"
#include "os/path.h"
#include "os/process_priority.h"
#include "os/settings_dir.h"
#include "os/system_info.h"
#include "os/whole_file.h"
#include "util/console.h"
#include "util/debug.h"
#include "util/utf8.h"
#include "version.h"

namespace app {

namespace {

constexpr size_t kMaxMessage = 2048;
constexpr char kCopyright[] = "Copyright (C) the olx developers. All rights reserved.";
constexpr char kCredits[] =
    "  xxHash Library\r\n"
    "    Copyright (c) 2012-2021 Yann Collet. All rights reserved. (BSD 2-Clause)\r\n"
    "  OpenSSL libcrypto\r\n"
    "    Copyright (c) 1998-2024 The OpenSSL Project Authors. (Apache License 2.0)\r\n"
    "  libcurl (web hooks)\r\n"
    "    Copyright (c) Daniel Stenberg and many contributors. (curl license)";

// The controller the interrupt handler reaches, while one exists.
std::atomic<AppController*> g_controller{nullptr};

// What an interrupt does: before a run has begun, the program ends at once
// (nothing has been written); from then on the run is cancelled and ends
// through its own end (once it is over, what follows it is cut short and the
// exit status stays the run's).
util::Mutex g_phase_mu;
bool g_run_begun GUARDED_BY(g_phase_mu) = false;

void OnInterrupt() {
  {
    util::MutexLock l(g_phase_mu);
    if (!g_run_begun) os::ExitAtOnce(255);
  }
  if (AppController* c = g_controller.load()) c->CancelCopy();
}

void NoteRunBegins() {
  util::MutexLock l(g_phase_mu);
  g_run_begun = true;
}

}  // namespace

AppController::AppController(EventLoop* loop, std::vector<std::string> tokens)
    : loop_(loop), tokens_(std::move(tokens)) {}

LogHeaderFields AppController::HeaderFields() const {
  LogHeaderFields h;
  h.start = start_;
  h.version = OLX_VERSION_TEXT;
  h.title_suffix = title_suffix_;
  // Index 0 (the default) and -1 (from "/postproc=FALSE") leave the title unset.
  if (opts_.postproc_index >= 1 && size_t(opts_.postproc_index) < cfg_.finacts.size())
    h.postproc_title = cfg_.finacts[size_t(opts_.postproc_index)].title;
  return h;
}

void AppController::Message(std::string_view caption, std::string_view text) {
  std::string msg;
  if (caption.empty()) {
    msg.assign(text);
  } else {
    msg.assign(caption);
    msg += ": ";
    msg += text;
  }
  msg.resize(util::CutUtf8(msg, kMaxMessage).size());
  // The result document keeps what was said, without the usage text that
  // may follow it.
  std::string said = msg;
  for (const char* usage : {kUsageTextAfterError, kUsageText}) {
    size_t at = said.find(usage);
    if (at != std::string::npos) said.erase(at);
  }
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  // The usage text alone (a command line without sources or destination)
  // is kept as its first line.
  if (said.empty() && !msg.empty()) said = msg.substr(0, msg.find('\r'));
  if (!said.empty()) report_.messages.push_back(said);
  if (no_ui_level_ == 0) return;  // the window front end would show it
  if (!opts_.run_log_path.empty()) run_log_.Configure(opts_.run_log_path, opts_.run_log_on != 0);
  ConsoleMessage(&run_log_, HeaderFields(), no_ui_level_, msg);
}

bool AppController::Init() {
  start_ = os::NowLocal();
  report_.version = OLX_VERSION_TEXT;
  report_.arguments.assign(tokens_.begin() + (tokens_.empty() ? 0 : 1), tokens_.end());
  report_.start_filetime = os::NowFileTime();
  report_.start_tick_ms = os::TickMs();
  no_ui_level_ = 3;
  if (os::IsAdmin()) title_suffix_ = " (Admin)";

  // Until the settings are loaded, messages go to the run log at its
  // default place in the settings directory.
  std::string exe_dir;
  if (!os::ProgramDir(&exe_dir)) exe_dir = ".";
  std::string dir;
  bool per_user = false;
  if (config::ChooseSettingsDir(exe_dir, os::IsWritableDir(exe_dir), getenv("OLX_HOME"),
                                getenv("XDG_CONFIG_HOME"), getenv("HOME"), &dir, &per_user) &&
      os::IsDirectory(dir)) {
    opts_.run_log_path = dir + "/" + kDefaultRunLogName;
    opts_.run_log_on = 1;
  }

  if (tokens_.size() == 2 && strcasecmp(tokens_[1].c_str(), "/install") == 0) tokens_.resize(1);
  if (!TakeJsonOption()) {
    exit_code_ = -1;
    return false;
  }

  std::string ini_name;
  for (size_t i = 1; i < tokens_.size(); ++i) {
    std::string t = NormalizeOptionToken(tokens_[i]);
    if (t.empty() || t[0] != '/' || tokens_[i] == "--") break;
    std::string_view v;
    if (MatchOption(t, "/ini=", &v)) {
      if (v.find_first_of("/\\") != std::string_view::npos) {
        Message("msg", "/ini= option can't contain dirname. fname only.");
        exit_code_ = -1;
        return false;
      }
      ini_name.assign(v);
      break;
    }
  }

  if (!cfg_.Init("", "", ini_name)) {
    Message(kProgramName, "Can't initialize...");
    exit_code_ = -1;
    return false;
  }
  opts_.run_log_path = cfg_.logfile;
  opts_.run_log_on = cfg_.is_errlog;
  ApplyPriority();
  return true;
}

bool AppController::TakeJsonOption() {
  std::string value;
  bool given = false;
  for (size_t i = 1; i < tokens_.size(); ++i) {
    std::string t = NormalizeOptionToken(tokens_[i]);
    if (t.empty() || t[0] != '/' || tokens_[i] == "--") break;
    std::string_view v;
    if (MatchOption(t, "/json=", &v)) {
      value.assign(v);
      given = true;
    }
  }
  if (!given) return true;
  if (value.empty()) {
    Message("Option error", "/json= needs a file name, or - for standard output");
    return false;
  }
  if (value == "-") {
    json_path_ = value;
    return true;
  }
  std::string full;
  if (!os::FullPath(value, &full)) full = value;
  if (!value.empty() && value.back() == '/' && (full.empty() || full.back() != '/')) full += '/';
  if (!os::CheckReplaceable(full)) {
    const int err = errno;
    const char* why = err == EINVAL                     ? "not a regular file"
                      : err == EPERM                    ? "the file may not be replaced"
                      : err == EISDIR                   ? "a directory, not a file"
                      : err == ENOENT || err == ENOTDIR ? "no such directory"
                                                        : "the directory takes no new files";
    Message("Option error",
            util::Format("/json=%s: %s (%s %d)", value.c_str(), why, std::strerror(err), err));
    return false;
  }
  json_path_ = full;
  return true;
}

bool AppController::WriteReport(int code) {
  if (report_written_ || json_path_.empty()) return true;
  report_written_ = true;
  RunReport& r = report_;
  r.exit_status = code == 0 ? 0 : 255;
  r.end_filetime = os::NowFileTime();
  r.end_tick_ms = os::TickMs();
  if (r.options.sources.empty() && r.options.destination.empty()) r.options = opts_;
  if (r.command.empty() && opts_.command_index >= 0 &&
      size_t(opts_.command_index) < mode_table_.size()) {
    const ModeEntry& row = mode_table_[size_t(opts_.command_index)];
    r.command = row.command;
    r.command_title = row.display_name;
    r.mode = row.mode;
    r.over_write = row.over_write;
  }
  if (r.finish_action.empty() && opts_.postproc_index >= 1 &&
      size_t(opts_.postproc_index) < cfg_.finacts.size())
    r.finish_action = cfg_.finacts[size_t(opts_.postproc_index)].title;
  const std::string text = RunReportJson(r);
  if (json_path_ == "-") {
    // Data, not console text: written as it is, after everything else.
    StatusLine("");
    if (os::WriteAll(STDOUT_FILENO, text.data(), text.size())) return true;
  } else if (os::ReplaceFile(json_path_, text, 0644)) {
    return true;
  }
  const int err = errno;
  Message("JSON",
          util::Format("Can't write %s (%s %d)", json_path_.c_str(), std::strerror(err), err));
  return false;
}

void AppController::ApplyPriority() {
  // 1 idle, 2 normal, 3 high; anything else passes through idle to normal.
  switch (cfg_.priority) {
    case 1:
      os::SetProcessPriorityClass(os::PriorityClass::kIdle);
      break;
    case 3:
      // Raising the priority needs privileges; without them it stays normal.
      if (!os::SetProcessPriorityClass(os::PriorityClass::kHigh))
        os::SetProcessPriorityClass(os::PriorityClass::kNormal);
      break;
    default:
      os::SetProcessPriorityClass(os::PriorityClass::kIdle);
      os::SetProcessPriorityClass(os::PriorityClass::kNormal);
      break;
  }
}

void AppController::Create() {
  // The table comes first, since InitRunOptions looks up the default command in it. InitRunOptions
  // also resets opts_, including the log fields set in Init, and refills them from the settings.
  mode_table_ = BuildModeTable(cfg_.move_attr, cfg_.test_mode);
  InitRunOptions(cfg_, mode_table_, &opts_);
  // From here on an interrupt reaches this controller; before this the handler finds null and does
  // nothing.
  g_controller.store(this);
  loop_->Post([this] { OnCommandLine(2); });
}

void AppController::OnCommandLine(int stage) {
  // Stage 2 queues stage 1 behind whatever else was queued meanwhile.
  if (stage == 2) {
    loop_->Post([this] { OnCommandLine(1); });
    return;
  }
  Dispatch();
}

void AppController::PrintSelfInfo() {
  std::string text =
      util::Format("%s ver%s%s\n  System: %s\n  XXH3: %s\n", kProgramName, OLX_VERSION_TEXT,
                   title_suffix_.c_str(), os::SystemText().c_str(), digest::Xxh3BuildName());
  util::ConsoleWrite(STDOUT_FILENO, text);
  DBG("%s", text.c_str());
}

void AppController::Dispatch() {
  if (tokens_.size() < 2) {
    if (no_ui_level_ >= 3) {
      util::ConsolePrint("%s ver%s%s\n  %s\n%s\n  \n  %s\n\n", kProgramName, OLX_VERSION_TEXT, "",
                         kCopyright, kCredits, kUsageText);
    }
    Close(0, false);
    return;
  }
  CommandLine parser(
      cfg_, mode_table_, [this](std::string_view c, std::string_view t) { Message(c, t); },
      [this](RunOptions* o) {
        if (!exec_copy) {
          Message("", "Copy engine is not available in this build");
          return false;
        }
        return exec_copy(o);
      },
      [this](CommandLine::Info info) {
        switch (info) {
          case CommandLine::Info::kSelfInfo:
            PrintSelfInfo();
            break;
          case CommandLine::Info::kUsage:
            util::ConsolePrint("%s", kHelpText);
            break;
          case CommandLine::Info::kVersion:
            util::ConsolePrint("%s ver%s%s\n  %s\n%s\n", kProgramName, OLX_VERSION_TEXT, "",
                               kCopyright, kCredits);
            break;
        }
      });
  bool executed = false;
  bool ok = parser.Exec(tokens_, &opts_, &no_ui_level_, &executed);
  if (!ok) {
    Close(-1);
    return;
  }
  if (opts_.close_mode == 4) {
    Close(0, false);
    return;
  }
  if (!executed) {
    // Nothing was started. Below console use a command line that names no
    // run (or says "/no_exec") succeeds without running; an update request
    // has no updater to go to.
    const bool no_run = opts_.no_exec && !opts_.update_only;
    Close(no_run ? 0 : -1, !no_run);
    return;
  }
  // The run controller now owns the loop and closes it when the run ends.
}

void AppController::Close(int code, bool report) {
  // A result that cannot be written makes the run's end a failure: the
  // script that asked for it learns nothing else.
  if (report && !WriteReport(code)) code = -1;
  exit_code_ = code;
  g_controller.store(nullptr);
  loop_->Post([this] { loop_->Quit(exit_code_); });
}

void AppController::CancelCopy() {
  // Posting moves the work to the loop's thread, where cancel_run and the controller's state may
  // be touched without locks.
  loop_->Post([this] {
    if (cancel_run) {
      cancel_run();
    } else {
      Close(-1);
    }
  });
}

int OlxApp::Run(int argc, char** argv) {
  std::vector<std::string> tokens(argv, argv + argc);
  EventLoop loop;
  AppController dlg(&loop, std::move(tokens));
  if (!dlg.Init()) {
    exitCode = dlg.exit_code();
    return exitCode & 0xff;
  }
  RunController controller(&loop, &dlg);
  dlg.exec_copy = [&controller](RunOptions* o) {
    NoteRunBegins();
    return controller.ExecCopy(o, kExecCommandLine);
  };
  dlg.cancel_run = [&controller] { controller.CancelCopy(); };
  os::InstallInterruptHandler([](int) { OnInterrupt(); });
  dlg.Create();
  exitCode = loop.Run();
  g_controller.store(nullptr);
  return exitCode & 0xff;
}

}  // namespace app
