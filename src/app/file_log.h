// The per-run file log ("Log/20240501-100000-0.log" in the settings
// directory, or a given name), the run description shown in every log
// header, and the result block that ends a run's log entries.
//
// A FileLog is opened when a run starts and closed when it ends, on the
// controller's thread only. Text is UTF-8 with CRLF line ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "os/fd.h"
#include "os/local_time.h"

namespace app {

// What the run description shows.
struct JobTextFields {
  std::vector<std::string> sources;
  std::string destination;
  int mode = 0;
  bool filter_on = false;
  std::string include, exclude;
  std::string command_name;   // "Diff (Size/Date)"
  uint64_t flags = 0;         // CF_*
  uint32_t verify_flags = 0;  // VF_*
  bool listing_with_file_log = false;
  std::string job_name;
};

// The sources joined by "; ", each one that holds ';' or a blank quoted.
std::string JoinSourcesForLog(const std::vector<std::string>& sources);
// The run description: "<Source>  ...", "<DestDir> ...", filters, the
// command and its options, the job name; CRLF lines ending in CRLF.
std::string BuildJobText(const JobTextFields& f);

// The result block: " No Errors" (preceded by a blank line in the file log)
// when `no_errors`, the status text, and the result line with the end time.
std::string FormatLogFooter(bool is_file_log, bool no_errors, std::string_view status_text,
                            std::string_view result_line, const os::LocalTime& end);

// "20240501-100000-3.log".
std::string FileLogAutoName(const os::LocalTime& t, int i);

class FileLog {
 public:
  FileLog() = default;
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;

  // Opens the run's file log. `mode` 1 picks the first free automatic name
  // for `start` (suffix 0 to 99) in `settings_dir`/Log; mode 2 appends to
  // `given_name` (a bare name is placed in that directory too). False when
  // no file could be opened (the run goes on without one); name() is then
  // empty for mode 1.
  bool Open(int mode, const std::string& given_name, const std::string& settings_dir,
            const os::LocalTime& start);
  bool IsOpen() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // The file log's path (empty when none).
  const std::string& name() const { return name_; }
  // Appends at the end; nothing when closed. Failures are not reported.
  void Append(std::string_view text);
  // Closes the file; the name moves to last_name().
  void Close();
  const std::string& last_name() const { return last_name_; }

 private:
  os::UniqueFd fd_;
  std::string name_;
  std::string last_name_;
};

}  // namespace app
