// The machine-readable result of one olx process (the /json= document): what
// was asked for, how the run ended, every counter of its result block, the
// outcomes of a record check, the errors one by one and where the logs are.
// docs/json-result.md describes the document; kSchemaVersion is its version.
//
// Names are bytes: a text that is not valid UTF-8 is written with each
// invalid byte as U+FFFD, and beside it, under the same key with "_hex"
// appended, its bytes in hexadecimal, from which it is restored exactly.
//
// RunReport is plain data, filled by the controllers on their thread;
// RunReportJson is a pure function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/run_options.h"
#include "engine/run_params.h"

namespace app {

constexpr int kSchemaVersion = 1;

struct RunReport {
  std::string version;                 // the program's version text
  std::vector<std::string> arguments;  // the command line after the program name
  // The options as the command line and the settings left them.
  RunOptions options;
  // Settings that decide what /verify does.
  int verify_mode = 1;  // 1: the source is read again as well
  // The command row chosen, when the command line got that far.
  std::string command, command_title;
  int mode = 0, over_write = 0;  // 0: none chosen
  bool has_params = false;       // `flags` and `verify_flags` are the run's
  uint64_t flags = 0;
  uint32_t verify_flags = 0;
  std::string finish_action;  // the selected finish action's title, or empty

  // Times: FILETIME (UTC) and monotonic milliseconds.
  int64_t start_filetime = 0, end_filetime = 0;
  uint64_t start_tick_ms = 0, end_tick_ms = 0;

  // How it ended.
  bool started = false;    // the engine ran
  bool cancelled = false;  // by an interrupt or a close
  bool stopped = false;    // ended early by a fatal error or /error_stop
  int exit_status = 0;     // 0 or 255
  // The final snapshot's counters (meaningful once started).
  engine::TransCounters total{};
  uint64_t run_ms = 0;  // the run's time, as its result block shows it
  uint64_t check_kinds[engine::kCheckKinds] = {};
  std::vector<engine::ErrorRecord> errors;
  uint64_t errors_more = 0;
  std::vector<std::string> messages;  // console messages, without the usage text
  std::string file_log, run_log;      // empty: none written
};

// "ok", "errors", "stopped", "cancelled" or "refused".
const char* OutcomeOf(const RunReport& r);
// FILETIME as ISO 8601 in UTC with milliseconds ("2024-05-01T10:00:00.123Z").
std::string IsoUtc(int64_t filetime);
// The document, pretty-printed, ending in a line end.
std::string RunReportJson(const RunReport& r);

}  // namespace app
