// Runs the built olx for the model check: with its own settings directory
// and run registry, a time limit, the file log on, and the result block
// read back (the error lines, "No Errors", ErrFiles and ErrDirs). Two runs
// can be started at once; a run can be held while a source file is being
// read so that the test edits the source at that point (through the fault
// file system's pause rule).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace model {

struct OlxRun {
  std::vector<std::string> args;
  int status = -1;
  bool timed_out = false;
  double seconds = 0;
  std::string out, err;
  bool no_errors = false;  // the result block says " No Errors"
  long err_files = -1, err_dirs = -1;
  std::vector<std::string> error_lines;
  std::string file_log;

  bool Clean() const { return status == 0 && !timed_out; }
  // Whether the output reports an error in any of its forms.
  bool ReportsError() const { return !no_errors || err_files > 0 || err_dirs > 0; }
  std::string CommandLine() const;
  // The output, shortened for a failure report.
  std::string Excerpt() const;
};

class Runner {
 public:
  // `home` holds the settings and logs, `runtime` the registry and locks.
  Runner(std::string home, std::string runtime, int timeout_sec)
      : home_(std::move(home)), runtime_(std::move(runtime)), timeout_(timeout_sec) {}

  OlxRun Run(const std::vector<std::string>& args) const;
  // Runs `args` while `during` runs on this thread; `during` gets a
  // function that says whether the run is still going.
  OlxRun RunWhile(const std::vector<std::string>& args,
                  const std::function<void(const std::function<bool()>&)>& during) const;
  // Two runs at once, each with its own settings and registry (as on two
  // hosts sharing a file system).
  static void RunTogether(const Runner& a, const std::vector<std::string>& args_a, const Runner& b,
                          const std::vector<std::string>& args_b, OlxRun* ra, OlxRun* rb);
  int timeout() const { return timeout_; }

 private:
  std::string home_, runtime_;
  int timeout_;
};

}  // namespace model
