/*
 * Builds the header text of a log block and appends blocks to a log file shared between processes.
 * A RunLog is configured first, then taken through open, append and close; the lock is taken
 * before the file is opened, so a valid descriptor also means the lock is held. ConsoleMessage
 * runs that whole cycle for one message.
 */
#include "app/run_log.h"

#include <unistd.h>

#include "app/program.h"
#include "app/progress_text.h"
#include "util/console.h"

namespace app {

namespace {
const std::string kEqualsLine(49, '=');
const std::string kDashLine(49, '-');
}  // namespace

std::string FormatLogHeader(const LogHeaderFields& h, bool with_file_log) {
  const os::LocalTime& t = h.start;
  std::string s =
      util::Format("%s\r\n%s(ver%s%s) start at %d/%02d/%02d %02d:%02d:%02d\r\n",
                   kEqualsLine.c_str(), kProgramName, h.version.c_str(), h.title_suffix.c_str(),
                   t.year, t.month, t.day, t.hour, t.minute, t.second);
  s += h.job_text;
  bool file_line = with_file_log && !h.file_log_name.empty();
  if (file_line) s += "<FileLog> " + h.file_log_name + "\r\n";
  if (!h.postproc_title.empty()) {
    s += "<PostPrc> " + h.postproc_title + "\r\n" + kDashLine + "\r\n";
  } else if (!h.job_text.empty() || file_line) {
    // The dash line closes the header only when something stands below the start line; a bare
    // process header ends without one.
    s += kDashLine + "\r\n";
  }
  return s;
}

void RunLog::Configure(std::string path, bool on) {
  Close();
  path_ = std::move(path);
  on_ = on;
}

bool RunLog::Open() {
  if (fd_.valid()) return true;
  if (!on_ || path_.empty()) return false;
  // The lock object stays open across Close, so later calls only take the lock again.
  if (!lock_.IsOpen() && !lock_.Open(kRunLogLockName)) return false;
  if (!lock_.Lock()) return false;
  fd_ = os::OpenForAppend(path_);
  if (!fd_.valid()) {
    lock_.Unlock();
    return false;
  }
  return true;
}

void RunLog::Append(std::string_view text) {
  if (fd_.valid()) os::AppendText(fd_.get(), text);
}

void RunLog::Close() {
  if (!fd_.valid()) return;
  // The file goes first: once the lock is released, another process may open the log.
  fd_.Reset();
  lock_.Unlock();
}

void WriteLogHeader(int fd, const LogHeaderFields& h, bool with_file_log, bool print) {
  std::string text = FormatLogHeader(h, with_file_log);
  if (fd >= 0) os::AppendText(fd, text);
  if (print) util::ConsoleWrite(STDOUT_FILENO, text);
}

void ConsoleMessage(RunLog* log, const LogHeaderFields& h, int no_ui_level, std::string_view text) {
  bool console = no_ui_level >= 3;
  if (console) StatusLine("");
  // The result is not needed: with the log off, the appends are skipped and the message still
  // reaches standard error.
  log->Open();
  WriteLogHeader(log->fd(), h, console, console);
  std::string block(text);
  block += "\r\n\r\n";
  log->Append(block);
  std::string line = std::string(kProgramName) + ": ";
  line += text;
  line += "\r\n";
  util::ConsoleWrite(STDERR_FILENO, line);
  log->Close();
}

}  // namespace app
