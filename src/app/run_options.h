// The run options of one olx process: settings give every default, the
// command line overrides them for this run only. Owned by the controller and
// touched only on its thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace app {

struct RunOptions {
  // What to copy where.
  std::vector<std::string> sources;  // absolute paths, no duplicates, in order
  std::string source_text;           // the sources joined with CRLF (or a job's text)
  std::string destination;
  int command_index = -1;  // row of the working mode table
  int mode = 0;            // engine mode of that row
  int over_write = 0;      // overwrite rule of that row
  std::string job_name;

  // Per-run switches (settings defaults).
  std::string bufsize_text;  // MiB as decimal text
  bool ignore_errors = true;
  int estimate = 0;
  bool verify = false;
  bool wipe_delete = false;
  bool acl = false;
  bool stream = false;

  // Filters.
  bool filter_on = false;
  bool extend_filter = false;
  std::string include, exclude, from_date, to_date, min_size, max_size;

  bool progress = false;  // running figures on the status line of a terminal
  int speed_level = 11;   // 11 full, 10 automatic slow, 1-9 throttled, 0 suspended
  int low_io = 0;
  int skip_empty_dir = 1;
  int force_start = 0;
  int run_limit_override = 0;  // 0: none
  int reparse = 1;
  int linkdest = 0;
  int link_hash_size = 300000;
  int recreate = 0;
  int verify_info = 0;
  int disk_mode = 0;  // 0 auto, 1 same drive, 2 different drives
  int dlsvt = 0;      // 0 none, 1 auto, 2 always
  int64_t time_grace_ms = 0;

  // Logs.
  int run_log_on = 1;
  int file_log_mode = 1;  // 0 off, 1 automatic name, 2 given name
  std::string file_log_name;
  std::string run_log_path;  // absolute

  int finish_notify = 1;   // bit 0: balloon
  int postproc_index = 0;  // finish action, -1 none
  int close_mode = 0;      // 2 forced close, 3 update only, 4 information only
  bool no_confirm_del = false;
  bool no_confirm_stop = false;
  bool no_exec = false;
  bool verify_command = false;  // /cmd= chose a verify row

  // Window front end requests, accepted and kept for it.
  int open_window = 0;
  bool update_only = false;
};

}  // namespace app
