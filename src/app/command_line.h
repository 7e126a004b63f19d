// The olx command line: options, sources and destination, turned into the
// run options of this process.
//
// Options are written "/name" (or "--name"); a lone "--" ends them. Among
// the leading options "--help", "-h" and "--version" print their text and
// end parsing. A token that starts with '/', matches no option and names an
// existing entry (or a wildcard pattern inside an existing directory) is the
// first source path.
// Used on the controller's thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/mode_table.h"
#include "app/run_options.h"
#include "util/path_array.h"

namespace config {
class Cfg;
}

namespace app {

// The boolean value rule: an optional '=' is skipped; nothing or "TRUE" is 1,
// "FALSE" is 0, a value starting with a decimal digit is an integer with
// automatic base (0x10 is 16, 010 is 8), any other text is 1.
int BoolValue(std::string_view value);

// True when option `name` matches `token` (both compared without case). A
// name ending in '=' matches any token that begins with it and `*value` is
// the rest; another name matches the token itself or the token followed by
// '=' and anything (`*value` is then what follows the name, '=' included).
bool MatchOption(std::string_view token, std::string_view name, std::string_view* value);

// Fills the run options from the settings: every per-run default, and the
// command row named by `def_copy_mode` (else the "diff" row).
void InitRunOptions(const config::Cfg& cfg, const std::vector<ModeEntry>& table, RunOptions* opts);

class CommandLine {
 public:
  // Shows a message: the caption (may be empty) and the text.
  using MessageFn = std::function<void(std::string_view caption, std::string_view text)>;
  // Starts the run described by the options; returns its success.
  using ExecFn = std::function<bool(RunOptions* opts)>;
  // The information-only requests: "/selfinfo", "--help" or "-h" (the usage
  // text) and "--version".
  enum class Info { kSelfInfo, kUsage, kVersion };
  // Prints the text of an information-only request.
  using InfoFn = std::function<void(Info)>;

  // `cfg` and `table` must outlive the parser.
  CommandLine(const config::Cfg& cfg, const std::vector<ModeEntry>& table, MessageFn message,
              ExecFn exec, InfoFn info);

  // Parses `tokens` (token 0 is the program path) into `opts`, which holds the
  // settings defaults on entry, and `*no_ui_level` (3 in console use). When a
  // run is complete it is started through the exec function and `*executed`
  // is set. Returns false after a failure whose message has been shown.
  bool Exec(const std::vector<std::string>& tokens, RunOptions* opts, int* no_ui_level,
            bool* executed);

 private:
  enum class OptResult { kNext, kStop, kFail, kNotOption };

  OptResult ApplyOption(const std::string& token, size_t* idx, std::vector<std::string>* tokens);
  bool LoadJob(std::string_view title);
  void Message(std::string_view caption, std::string_view text) { message_(caption, text); }
  bool IsOptionToken(const std::string& token) const;
  bool NamesExistingEntry(const std::string& token) const;

  const config::Cfg& cfg_;
  const std::vector<ModeEntry>& table_;
  MessageFn message_;
  ExecFn exec_;
  InfoFn info_;

  // State of one Exec call.
  RunOptions* opts_ = nullptr;
  int no_ui_ = 3;
  bool job_loaded_ = false;
  bool to_before_ = false;
  bool estimate_given_ = false;
  int estimate_value_ = 0;
  bool filter_option_ = false;
  bool extend_option_ = false;
  util::PathArray list_;  // sources from path list files and arguments
};

// Splits a token into an option name form: "--name..." becomes "/name...";
// other tokens are returned unchanged.
std::string NormalizeOptionToken(const std::string& token);

}  // namespace app
