// The run log (a text file shared by every olx process, "Ollivex.log" in the
// settings directory by default), the log header and console messages.
//
// Appends are serialised between processes by the per-user lock
// "OllivexLogMutex": the lock is held exactly while the file is open, one
// block at a time. Log text is UTF-8 with CRLF line ends. A RunLog is used by
// the controller's thread only.
#pragma once

#include <string>
#include <string_view>

#include "os/append_file.h"
#include "os/local_time.h"
#include "os/lock_file.h"

namespace app {

constexpr char kRunLogLockName[] = "OllivexLogMutex";
constexpr char kDefaultRunLogName[] = "Ollivex.log";

// What the header of a log block shows.
struct LogHeaderFields {
  os::LocalTime start;         // the run's (or the process's) start time
  std::string version;         // version text
  std::string title_suffix;    // " (Admin)" or empty
  std::string job_text;        // the run's description, CRLF lines, or empty
  std::string file_log_name;   // shown with the with-file-log flag, or empty
  std::string postproc_title;  // the selected post-process action, or empty
};

// The header text.
std::string FormatLogHeader(const LogHeaderFields& h, bool with_file_log);

class RunLog {
 public:
  RunLog() = default;
  ~RunLog() { Close(); }
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // Where the log is and whether it is written at all.
  void Configure(std::string path, bool on);
  const std::string& path() const { return path_; }
  bool on() const { return on_; }

  // Waits (without time limit) for the log lock and opens the file for
  // appending. False, with the lock released, when the log is off or the
  // file cannot be opened. Opening an open log does nothing.
  bool Open();
  bool IsOpen() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // Appends at the end of the file; nothing when closed. Failures are not
  // reported (the run goes on).
  void Append(std::string_view text);
  // Closes the file and releases the lock.
  void Close();

 private:
  std::string path_;
  bool on_ = false;
  os::NamedLock lock_;
  os::UniqueFd fd_;
};

// Appends the header to `fd` (when valid) and, with `print`, prints it on
// standard output.
void WriteLogHeader(int fd, const LogHeaderFields& h, bool with_file_log, bool print);

// A message: appends a block (header, text, blank line) to the run log and
// writes "olx: <text>" on standard error. In console use (`no_ui_level` 3 or
// more) the header is printed on standard output too.
void ConsoleMessage(RunLog* log, const LogHeaderFields& h, int no_ui_level, std::string_view text);

}  // namespace app
