/*
 * Turns the command line's tokens into a filled RunOptions and, when they name a run, hands it to
 * the exec callback. InitRunOptions has to come first, because Exec overwrites just the fields
 * that options, a job or its own completion step touch. Exec scans for the UI level, applies the
 * leading options one at a time through ApplyOption, gathers sources, accepts one trailing
 * destination and then settles what depends on several options together. The options pointer, the
 * path list and a few "was given" flags are members that carry state between those stages, and
 * Exec resets them on entry.
 */
#include "app/command_line.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "app/cmdline_split.h"
#include "app/path_list_file.h"
#include "app/usage_text.h"
#include "config/cfg.h"
#include "os/path.h"
#include "os/settings_dir.h"
#include "os/system_info.h"
#include "util/console.h"
#include "util/wildcard.h"

namespace app {

namespace {

constexpr char kIllegalCommand[] = "Illegal Command";
constexpr char kOptionError[] = "Option error";
// Upper limit for the arguments read from standard input by /ox_shell_ext1: 64 << 20 is 67108864
// bytes (64 MiB).
constexpr size_t kMaxShellExtInput = 64u << 20;
// Smallest table size /linkdest=N takes; 0 and 1 are read there as off and on instead.
constexpr int kMinLinkHash = 300000;

bool EqNoCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because strncasecmp would otherwise report a match on a shared
  // beginning; the explicit length is needed since a string_view need not end in a NUL.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool StartsNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Integer with automatic base from the start of `v`, saturated to int.
int ParseAutoBase(std::string_view v) {
  // strtoll needs a terminated string, hence the copy. Base 0 reads "0x10" as 16 and "010" as 8,
  // and text after the digits is ignored, so "12abc" gives 12. Input too large for long long comes
  // back as LLONG_MAX and is then clamped to INT_MAX below.
  std::string s(v);
  errno = 0;
  long long n = strtoll(s.c_str(), nullptr, 0);
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return int(n);
}

// Options whose name is matched without a trailing '=' get their value from MatchOption with the
// '=' still in front, as in "=5". One '=' is removed here and no more.
std::string_view SkipEq(std::string_view v) {
  if (!v.empty() && v.front() == '=') v.remove_prefix(1);
  return v;
}

// The whole of `v` as an integer (automatic base, or decimal); false for
// anything else, trailing text included.
bool WholeNumber(std::string_view v, bool auto_base, long long* out) {
  std::string s(v);
  // strtoll would accept a leading blank or '+', so both are turned away beforehand. A '-' passes:
  // callers that want no negative numbers test the result themselves.
  if (s.empty() || s.front() == ' ' || s.front() == '+') return false;
  char* end = nullptr;
  errno = 0;
  *out = strtoll(s.c_str(), &end, auto_base ? 0 : 10);
  // errno catches a number out of range, and the end pointer catches leftovers: "12x" stops at the
  // 'x' and fails. *out has been written even when the answer is false, so use it after a true
  // result.
  return errno == 0 && end && *end == '\0';
}

// A token holding a second '/' before any '=' matches no option (no option
// name holds a '/'): it is a path.
bool LooksLikePath(std::string_view t) {
  if (t.size() < 2 || t.front() != '/') return false;
  const size_t slash = t.find('/', 1);
  // find gives npos, the largest value, when there is no '=', so "/tmp/x" counts as a path. In
  // "/to=/tmp" the '=' at 3 comes before the '/' at 4, so that token does not.
  return slash != std::string_view::npos && slash < t.find('=');
}

}  // namespace

// A bare option means 1, and a value starting with a digit is returned as the number itself, so
// "/no_ui=3" yields 3 and not 1. Other text, "-1" included, counts as 1; an option that must
// refuse such values has to check before calling this.
int BoolValue(std::string_view value) {
  std::string_view v = SkipEq(value);
  if (v.empty() || EqNoCase(v, "TRUE")) return 1;
  if (EqNoCase(v, "FALSE")) return 0;
  if (IsDigit(v.front())) return ParseAutoBase(v);
  return 1;
}

bool MatchOption(std::string_view token, std::string_view name, std::string_view* value) {
  if (!StartsNoCase(token, name)) return false;
  std::string_view rest = token.substr(name.size());
  // A name that does not end in '=' must be followed by the end of the token or by '='. That keeps
  // "/log" from matching "/logfile=x", so the order of the tests in ApplyOption does not matter
  // for such pairs. *value is left alone when nothing matches, and it points into the token.
  if (name.back() == '=' || rest.empty() || rest.front() == '=') {
    *value = rest;
    return true;
  }
  return false;
}

std::string NormalizeOptionToken(const std::string& token) {
  // "--verify" becomes "/verify", so both spellings share one set of names. The size test leaves a
  // bare "--" unchanged, since Exec treats it as the end of the options.
  if (token.size() > 2 && token[0] == '-' && token[1] == '-') return "/" + token.substr(2);
  return token;
}

void InitRunOptions(const config::Cfg& cfg, const std::vector<ModeEntry>& table, RunOptions* o) {
  *o = RunOptions();
  // Row 1 is the fallback, or row 0 in a table with fewer than two rows. The loop replaces it with
  // the first row that can run and whose command equals the configured default.
  o->command_index = table.size() > 1 ? 1 : 0;
  for (size_t i = 0; i < table.size(); ++i) {
    if (ModeRowRuns(table[i]) && cfg.def_copy_mode == table[i].command) {
      o->command_index = int(i);
      break;
    }
  }
  // With an empty table the index is still 0, which would read past its end.
  if (!table.empty()) {
    o->mode = table[o->command_index].mode;
    o->over_write = table[o->command_index].over_write;
  }
  o->bufsize_text = std::to_string(cfg.bufsize);
  o->ignore_errors = cfg.ignore_error != 0;
  o->estimate = cfg.estimate_mode;
  o->verify = cfg.verify != 0;
  o->wipe_delete = cfg.overwrite_del != 0;
  o->acl = cfg.acl != 0;
  o->stream = cfg.stream != 0;
  o->extend_filter = cfg.extend_filter != 0;
  o->speed_level = cfg.speed_level;
  o->low_io = cfg.lowIo;
  o->skip_empty_dir = cfg.skip_empty_dir;
  o->force_start = cfg.force_start;
  o->reparse = cfg.reparse2;
  o->linkdest = cfg.linkdest;
  o->link_hash_size = cfg.max_linkhash;
  o->recreate = cfg.recreate;
  o->verify_info = cfg.verifyInfo;
  o->disk_mode = cfg.disk_mode;
  o->dlsvt = cfg.dlsvt;
  o->time_grace_ms = cfg.timediff_grace;
  o->run_log_on = cfg.is_errlog;
  o->file_log_mode = cfg.filelog_mode;
  o->run_log_path = cfg.logfile;
  o->finish_notify = cfg.finish_notify;
  o->postproc_index = 0;
}

CommandLine::CommandLine(const config::Cfg& cfg, const std::vector<ModeEntry>& table,
                         MessageFn message, ExecFn exec, InfoFn info)
    : cfg_(cfg),
      table_(table),
      message_(std::move(message)),
      exec_(std::move(exec)),
      info_(std::move(info)) {}

bool CommandLine::IsOptionToken(const std::string& token) const {
  return !token.empty() && token[0] == '/';
}

bool CommandLine::NamesExistingEntry(const std::string& token) const {
  if (os::EntryExists(token)) return true;
  size_t slash = token.rfind('/');
  if (slash == std::string::npos || !util::HasWildcard(token.substr(slash + 1))) return false;
  std::string dir = slash == 0 ? "/" : token.substr(0, slash);
  return !util::HasWildcard(dir) && os::IsDirectory(dir);
}

// Copies a stored job over the options. Options are applied from left to right, so "/job=x
// /verify" turns verify on whatever the job says, while "/verify /job=x" ends with the job's own
// value.
bool CommandLine::LoadJob(std::string_view title) {
  int idx = cfg_.SearchJob(title);
  if (idx < 0) {
    Message(kIllegalCommand,
            util::Format("%s: %s", "Specified Job can not be found", std::string(title).c_str()));
    return false;
  }
  const config::Job& job = cfg_.jobs[size_t(idx)];
  // Both lookups are done before the first option is written, so a failing job leaves the options
  // as they were.
  int row = FindModeRow(table_, job.cmd);
  if (row < 0) {
    // A job for a command this table lacks cannot run: say which.
    Message(kIllegalCommand,
            util::Format("Job %s: cmd=%s is not recognized", job.title.c_str(), job.cmd.c_str()));
    return false;
  }
  RunOptions& o = *opts_;
  o.command_index = row;
  o.mode = table_[size_t(row)].mode;
  o.over_write = table_[size_t(row)].over_write;
  o.job_name = job.title;
  o.estimate = job.estimate_mode;
  o.verify = job.verify != 0;
  o.ignore_errors = job.ignore_error != 0;
  o.wipe_delete = job.overwrite_del != 0;
  o.acl = job.acl != 0;
  o.stream = job.stream != 0;
  o.filter_on = job.filter != 0;
  util::PathArray src;
  src.RegisterMultiPath(job.src, ";\r\n");
  o.sources.clear();
  for (int i = 0; i < src.Num(); ++i) o.sources.push_back(src.Path(i));
  o.source_text = src.GetMultiPath("\r\n");
  o.destination = job.dst;
  o.include = job.include_filter;
  o.exclude = job.exclude_filter;
  o.from_date = job.fromdate_filter;
  o.to_date = job.todate_filter;
  o.min_size = job.minsize_filter;
  o.max_size = job.maxsize_filter;
  o.disk_mode = job.disk_mode;
  // A job that filters by date or size needs the extended filter whatever the settings say; a job
  // with just include or exclude patterns follows the settings.
  bool dated =
      !o.from_date.empty() || !o.to_date.empty() || !o.min_size.empty() || !o.max_size.empty();
  o.extend_filter = (o.filter_on && dated) ? true : cfg_.extend_filter != 0;
  job_loaded_ = true;
  return true;
}

// Tries the token against the known options and stores its effect. kNotOption leaves it to Exec to
// decide between a path and an error; kStop ends the command line without an error, and kFail ends
// it after a message has been shown.
CommandLine::OptResult CommandLine::ApplyOption(const std::string& raw, size_t* idx,
                                                std::vector<std::string>* tokens) {
  const std::string token = NormalizeOptionToken(raw);
  RunOptions& o = *opts_;
  std::string_view v;
  // The value is a view into the local copy of the token, so whatever outlives this call has to be
  // stored as a std::string.
  auto is = [&](std::string_view name) { return MatchOption(token, name, &v); };

  // Stopping here leaves *executed false, so the tokens after this one are not looked at.
  // AppController::Dispatch then closes with -1, because update_only is set.
  if (is("/upd_only")) {
    o.update_only = true;
    o.close_mode = 3;
    return OptResult::kStop;
  }
  if (is("/cmd=")) {
    int row = FindModeRow(table_, v);
    if (row < 0) {
      Message(kIllegalCommand, util::Format("%s is not recognized.\r\n%s", raw.c_str(),
                                            no_ui_ == 0 ? kUsageText : ""));
      return OptResult::kFail;
    }
    o.command_index = row;
    o.mode = table_[size_t(row)].mode;
    o.over_write = table_[size_t(row)].over_write;
    // This is a range test over the mode numbers, so a mode numbered between these two also counts
    // as a verify command.
    if (o.mode >= kRunModeVerify && o.mode <= kRunModeVerifyCheck) o.verify_command = true;
    return OptResult::kNext;
  }
  if (is("/job=")) return LoadJob(v) ? OptResult::kNext : OptResult::kFail;
  if (is("/bufsize=")) {
    o.bufsize_text = std::string(v);
    return OptResult::kNext;
  }
  if (is("/filelog")) {
    // Anything but an empty value, TRUE or FALSE is a file name, digits included: "/filelog=1"
    // logs to a file named "1".
    std::string_view f = SkipEq(v);
    if (f.empty() || EqNoCase(f, "TRUE")) {
      o.file_log_mode = 1;
    } else if (EqNoCase(f, "FALSE")) {
      o.file_log_mode = 0;
    } else {
      o.file_log_mode = 2;
      o.file_log_name = std::string(f);
    }
    return OptResult::kNext;
  }
  if (is("/logfile=")) {
    o.run_log_path = std::string(v);
    return OptResult::kNext;
  }
  if (is("/log")) {
    o.run_log_on = BoolValue(v);
    return OptResult::kNext;
  }
  if (is("/reparse")) {
    o.reparse = BoolValue(v);
    return OptResult::kNext;
  }
  // A value the option does not take ends the command line, naming it.
  auto illegal = [&](const char* accepted) {
    Message(kOptionError, util::Format("Illegal value: %s (%s)", raw.c_str(), accepted));
    return OptResult::kFail;
  };
  if (is("/force_start")) {
    std::string_view s = SkipEq(v);
    long long num = 0;
    // BoolValue would turn "abc" or "-1" into 1, so the text is checked before it is converted.
    if (!s.empty() && !EqNoCase(s, "TRUE") && !EqNoCase(s, "FALSE") &&
        (!WholeNumber(s, true, &num) || num < 0))
      return illegal("/force_start[=N]");
    int n = BoolValue(v);
    o.force_start = n;
    // A count above 1 is split in two: "/force_start=5" sets run_limit_override to 5 and
    // force_start to 2. With 0 or 1 the override is not touched.
    if (n > 1) {
      o.run_limit_override = n;
      o.force_start = 2;
    }
    return OptResult::kNext;
  }
  if (is("/skip_empty_dir")) {
    o.skip_empty_dir = BoolValue(v);
    return OptResult::kNext;
  }
  if (is("/error_stop")) {
    o.ignore_errors = BoolValue(v) == 0;
    return OptResult::kNext;
  }
  if (is("/estimate")) {
    // Kept aside instead of being stored in the options, since the value used without this option
    // depends on the UI level and the settings. Exec combines them at the end, so a later /job=
    // does not lose what was given here.
    estimate_given_ = true;
    estimate_value_ = BoolValue(v);
    return OptResult::kNext;
  }
  if (is("/verify")) {
    o.verify = BoolValue(v) != 0;
    return OptResult::kNext;
  }
  if (is("/auto_slow")) {
    o.speed_level = BoolValue(v) ? 10 : 11;
    return OptResult::kNext;
  }
  if (is("/speed=")) {
    constexpr char kSpeeds[] = "full, autoslow, suspend or a level 0-11";
    if (EqNoCase(v, "full")) {
      o.speed_level = 11;
    } else if (EqNoCase(v, "autoslow")) {
      o.speed_level = 10;
    } else if (EqNoCase(v, "suspend")) {
      o.speed_level = 0;
    } else {
      std::string_view s = SkipEq(v);
      int n;
      if (EqNoCase(s, "TRUE")) {
        n = 1;
      } else if (EqNoCase(s, "FALSE")) {
        n = 0;
      } else if (s.empty()) {
        n = 11;
      } else {
        long long num = 0;
        // The range is tested on the long long, before narrowing to int. "0x0b" gives 11, the same
        // as "full"; "12" and "5x" are refused.
        if (!WholeNumber(s, true, &num) || num < 0 || num > 11) return illegal(kSpeeds);
        n = int(num);
      }
      o.speed_level = n;
    }
    return OptResult::kNext;
  }
  if (is("/progress")) {
    o.progress = BoolValue(v) != 0;
    return OptResult::kNext;
  }
  if (is("/low_io")) {
    o.low_io = BoolValue(v);
    return OptResult::kNext;
  }
  if (is("/overwrite_del") || is("/wipe_del")) {
    o.wipe_delete = BoolValue(v) != 0;
    return OptResult::kNext;
  }
  if (is("/acl")) {
    o.acl = BoolValue(v) != 0;
    return OptResult::kNext;
  }
  if (is("/stream")) {
    o.stream = BoolValue(v) != 0;
    return OptResult::kNext;
  }
  if (is("/linkdest")) {
    std::string_view s = SkipEq(v);
    if (EqNoCase(s, "FALSE")) {
      o.linkdest = 0;
    } else if (s.empty() || !IsDigit(s.front())) {
      o.linkdest = 1;
    } else {
      int n = ParseAutoBase(s);
      // 0 and 1 act as a switch and keep the configured table size. A number from 2 to 299999 is
      // refused, and "/linkdest=500000" sets the size to 500000 and turns the option on.
      if (n == 0 || n == 1) {
        o.linkdest = n;
      } else if (n < kMinLinkHash) {
        Message(kIllegalCommand, "Too small(<300000) hashtable for linkdest");
        return OptResult::kFail;
      } else {
        o.link_hash_size = n;
        o.linkdest = 1;
      }
    }
    return OptResult::kNext;
  }
  if (is("/recreate")) {
    o.recreate = BoolValue(v);
    return OptResult::kNext;
  }
  if (is("/verifyinfo")) {
    o.verify_info = BoolValue(v);
    return OptResult::kNext;
  }
  // Either form adds its paths to list_, the list that also receives the sources on the command
  // line, so the two can be combined. A failed match leaves v alone, so the second test cannot
  // spoil the first one's value.
  bool utf16 = is("/srcfile_w=");
  if (utf16 || is("/srcfile=")) {
    std::string file(v);
    if (!LoadPathListFile(file, utf16 ? PathListEncoding::kUtf16 : PathListEncoding::kEightBit,
                          &list_)) {
      // Taken before the message is built, because later calls may change errno.
      const bool empty = errno == ENODATA;
      Message(kOptionError,
              util::Format(empty ? "Path list is empty: %s" : "Can't open: %s", file.c_str()));
      return OptResult::kFail;
    }
    return OptResult::kNext;
  }
  if (is("/open_window")) {
    o.open_window = BoolValue(v);
    return OptResult::kNext;
  }
  if (is("/auto_close")) {
    // /force_close wins in either order: it sets 2 itself, and this test keeps a later /auto_close
    // from replacing it.
    if (o.close_mode != 2) o.close_mode = BoolValue(v);
    return OptResult::kNext;
  }
  if (is("/force_close")) {
    o.close_mode = 2;
    return OptResult::kNext;
  }
  if (is("/no_exec")) {
    o.no_exec = BoolValue(v) != 0;
    return OptResult::kNext;
  }
  // Just bit 0 of finish_notify is changed; the other bits keep what the settings gave them.
  if (is("/balloon")) {
    if (BoolValue(v))
      o.finish_notify |= 1;
    else
      o.finish_notify &= ~1;
    return OptResult::kNext;
  }
  if (is("/disk_mode=")) {
    // The mapping below turns every word other than "same" and "diff" into 0, so a misspelt value
    // has to be caught here.
    if (!EqNoCase(v, "same") && !EqNoCase(v, "diff") && !EqNoCase(v, "auto"))
      return illegal("diff, same or auto");
    o.disk_mode = EqNoCase(v, "same") ? 1 : EqNoCase(v, "diff") ? 2 : 0;
    return OptResult::kNext;
  }
  struct FilterOpt {
    const char* name;
    std::string RunOptions::*field;
    bool extended;
  };
  static const FilterOpt kFilters[] = {
      {"/include=", &RunOptions::include, false},    {"/exclude=", &RunOptions::exclude, false},
      {"/from_date=", &RunOptions::from_date, true}, {"/to_date=", &RunOptions::to_date, true},
      {"/min_size=", &RunOptions::min_size, true},   {"/max_size=", &RunOptions::max_size, true},
  };
  for (const FilterOpt& f : kFilters) {
    if (is(f.name)) {
      o.*(f.field) = std::string(v);
      // Noted in flags as well as stored, because LoadJob overwrites filter_on and extend_filter.
      // Exec applies the flags after the last option, so a filter given on the command line stays
      // switched on.
      filter_option_ = true;
      if (f.extended) extend_option_ = true;
      return OptResult::kNext;
    }
  }
  if (is("/no_confirm_del")) {
    o.no_confirm_del = BoolValue(v) != 0;
    return OptResult::kNext;
  }
  if (is("/no_confirm_stop")) {
    o.no_confirm_stop = BoolValue(v) != 0;
    return OptResult::kNext;
  }
  if (is("/postproc=")) {
    if (EqNoCase(v, "FALSE")) {
      o.postproc_index = -1;
      return OptResult::kNext;
    }
    // Titles are compared with case here, and nothing but an exact match selects an action. The
    // looser search further down serves just to word the error.
    for (size_t i = 0; i < cfg_.finacts.size(); ++i) {
      if (cfg_.finacts[i].title == v) {
        o.postproc_index = int(i);
        return OptResult::kNext;
      }
    }
    // A finish action asked for and silently left out (a shutdown after an
    // overnight copy, say) would be a failure reported as success.
    std::string text =
        util::Format("Specified finish action can not be found: %s", std::string(v).c_str());
    int near = cfg_.SearchFinAct(v);
    if (near >= 0) {
      text += util::Format(" (titles match with case: \"%s\")",
                           cfg_.finacts[size_t(near)].title.c_str());
    } else {
      // A section the settings file has but loading never reached: the
      // sections are read from finaction_0 up to the first one missing.
      for (const auto& sec : cfg_.ini.sections()) {
        const config::TIniEntry* title = sec->SearchKey("title");
        if (sec->name().rfind("finaction_", 0) == 0 && title && title->val == v) {
          text += util::Format(
              " ([%s] is not read: finish actions are numbered from finaction_0 on, "
              "without gaps)",
              sec->name().c_str());
          break;
        }
      }
    }
    Message(kIllegalCommand, text);
    return OptResult::kFail;
  }
  if (is("/dlsvt=")) {
    if (EqNoCase(v, "none"))
      o.dlsvt = 0;
    else if (EqNoCase(v, "auto"))
      o.dlsvt = 1;
    else if (EqNoCase(v, "always"))
      o.dlsvt = 2;
    else
      return illegal("none, auto or always");
    return OptResult::kNext;
  }
  if (is("/time_allow=")) {
    long long ms = 0;
    // Decimal, unlike the other numeric options: "010" is 10 milliseconds and not 8.
    if (!WholeNumber(v, false, &ms)) return illegal("milliseconds");
    o.time_grace_ms = ms;
    return OptResult::kNext;
  }
  if (is("/updated")) return OptResult::kNext;
  if (is("/selfinfo")) {
    if (info_) info_(Info::kSelfInfo);
    // Close mode 4 tells AppController::Dispatch that the answer has been printed: it closes with
    // 0 and writes no result document.
    o.close_mode = 4;
    return OptResult::kStop;
  }
  if (EqNoCase(token, "/new")) return OptResult::kNext;
  if (is("/to=")) {
    o.destination = std::string(v);
    // Without this flag Exec would clear the destination before it collects the sources.
    to_before_ = true;
    return OptResult::kNext;
  }
  if (is("/runas=")) {
    // The elevated relaunch belongs to the window front end; there is no
    // parent window to take over here.
    Message(kOptionError, "Not Admin or Failed to read parent window info");
    return OptResult::kFail;
  }
  if (is("/ox_shell_ext1")) {
    std::string input;
    if (!os::ReadStdinAll(kMaxShellExtInput, &input)) {
      Message(kOptionError, "Too long arguments");
      return OptResult::kFail;
    }
    std::vector<std::string> more = SplitCommandLine(input);
    // The new tokens go right behind the current one, so Exec's loop reads them next, as if typed
    // there. `raw` refers to an element of this vector, and the insertion may move the elements,
    // so it must not be used afterwards.
    tokens->insert(tokens->begin() + long(*idx) + 1, more.begin(), more.end());
    return OptResult::kNext;
  }
  // These have been dealt with earlier, /no_ui by Exec's first scan and the other two by
  // AppController::Init. They are accepted here so that they are not reported as unknown.
  if (is("/no_ui") || is("/ini=") || is("/json=")) return OptResult::kNext;
  return OptResult::kNotOption;
}

// A false return means failure. True with *executed false means that there was nothing to start,
// as after a help request, and the caller picks the exit status from the options.
bool CommandLine::Exec(const std::vector<std::string>& in_tokens, RunOptions* opts,
                       int* no_ui_level, bool* executed) {
  // A private copy, because /ox_shell_ext1 inserts tokens while the loop runs.
  std::vector<std::string> tokens = in_tokens;
  opts_ = opts;
  *executed = false;
  job_loaded_ = to_before_ = estimate_given_ = filter_option_ = extend_option_ = false;
  estimate_value_ = 0;
  list_.Init();
  RunOptions& o = *opts;

  // Pre-scan: "/no_ui" among the leading options decides how messages read.
  for (size_t i = 1; i < tokens.size(); ++i) {
    std::string t = NormalizeOptionToken(tokens[i]);
    if (!IsOptionToken(t) || tokens[i] == "--") break;
    std::string_view v;
    if (MatchOption(t, "/no_ui", &v)) *no_ui_level = BoolValue(v);
  }
  no_ui_ = *no_ui_level;

  // Options.
  size_t i = 1;
  bool end_of_options = false;
  for (; i < tokens.size(); ++i) {
    // After "--" each remaining token is a source, even one that reads "/to=...", so the
    // destination has to be given before it.
    if (tokens[i] == "--") {
      end_of_options = true;
      ++i;
      break;
    }
    // Compared as typed, before normalizing: "--help" would become "/help", which ApplyOption does
    // not know.
    const bool version = tokens[i] == "--version";
    if (version || tokens[i] == "--help" || tokens[i] == "-h") {
      if (info_) info_(version ? Info::kVersion : Info::kUsage);
      o.close_mode = 4;
      return true;
    }
    std::string t = NormalizeOptionToken(tokens[i]);
    if (!IsOptionToken(t)) break;
    OptResult r = ApplyOption(tokens[i], &i, &tokens);
    if (r == OptResult::kFail) return false;
    if (r == OptResult::kStop) return true;
    // Options are tried before paths, so an entry whose path equals an option name, such as
    // "/acl", is read as the option.
    if (r == OptResult::kNotOption) {
      // A path: an existing entry, or one that holds a second '/', which is
      // reported as a source that cannot be found.
      if (tokens[i][0] == '/' && (NamesExistingEntry(tokens[i]) || LooksLikePath(tokens[i]))) break;
      Message(kIllegalCommand,
              util::Format("%s is not recognized.\r\n%s", tokens[i].c_str(),
                           (no_ui_ == 0 || no_ui_ >= 3) ? kUsageTextAfterError : ""));
      return false;
    }
  }

  // Sources.
  std::string_view dummy;
  // A command line of nothing but /ini= names no run: the completion step sets no_exec for it.
  bool lone_ini =
      tokens.size() == 2 && MatchOption(NormalizeOptionToken(tokens[1]), "/ini=", &dummy);
  if (!job_loaded_ && !lone_ini) {
    o.source_text.clear();
    o.sources.clear();
    if (!to_before_) o.destination.clear();
  }
  for (; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (!end_of_options) {
      std::string n = NormalizeOptionToken(t);
      if (IsOptionToken(n)) {
        std::string_view v;
        // The list of sources ends at /to= or at an option-like token that is neither an existing
        // entry nor shaped like a path. In "a b /to=/d", a and b are registered and the loop stops
        // at the third token, which is checked below.
        if (MatchOption(n, "/to=", &v) || !(NamesExistingEntry(t) || LooksLikePath(t))) break;
      }
    }
    std::string full;
    // A drive test's sources are its test plans, not paths.
    if (o.mode == kRunModeTest || !os::FullPath(t, &full)) full = t;
    list_.RegisterPath(full);
  }
  // Paths given here or through a list file replace a job's sources instead of adding to them.
  // With an empty list the job's own sources stay.
  if (!list_.Empty()) {
    o.sources.clear();
    for (int k = 0; k < list_.Num(); ++k) o.sources.push_back(list_.Path(k));
    o.source_text = list_.GetMultiPath("\r\n");
  }

  // At most one token may remain, and it must be the destination.
  if (i < tokens.size()) {
    std::string_view v;
    std::string t = NormalizeOptionToken(tokens[i]);
    if (i + 1 != tokens.size() || !MatchOption(t, "/to=", &v)) {
      Message("", "Too few/many argument");
      return false;
    }
    std::string dest(v);
    std::string full;
    if (!dest.empty() && os::FullPath(dest, &full)) {
      // A '/' typed at the end is put back when the full path lacks it: in /home/u, "out/" becomes
      // "/home/u/out/".
      if (dest.back() == '/' && full.back() != '/') full += '/';
      dest = full;
    }
    o.destination = dest;
  }

  // Completion.
  if (extend_option_) o.extend_filter = true;
  bool needs_no_dest =
      o.mode == kRunModeDelete || o.mode == kRunModeVerifyRead || o.mode == kRunModeVerifyCheck;
  // Checked ahead of the general test below, which would just set no_exec and not say which key is
  // empty.
  if (job_loaded_ && !o.no_exec && !lone_ini) {
    // A job that cannot run names the key it lacks.
    const char* missing = o.sources.empty()                           ? "src"
                          : (!needs_no_dest && o.destination.empty()) ? "dst"
                                                                      : nullptr;
    if (missing) {
      Message(kIllegalCommand, util::Format("Job %s: %s is empty", o.job_name.c_str(), missing));
      return false;
    }
  }
  if (o.sources.empty() || (!needs_no_dest && o.destination.empty()) || lone_ini) o.no_exec = true;
  if (filter_option_) o.filter_on = true;
  // An explicit /estimate comes first, then 0 for console use, then the setting. With the setting
  // at 1 and no_ui_ at 3, est is 0 and is stored.
  int est = estimate_given_ ? estimate_value_ : (no_ui_ != 0 ? 0 : cfg_.estimate_mode);
  if (est != cfg_.estimate_mode) o.estimate = est;
  // Console use turns both confirmations off, even after "/no_confirm_del=FALSE".
  if (no_ui_ != 0) {
    o.no_confirm_del = true;
    o.no_confirm_stop = true;
  }

  if (o.no_exec) {
    // At level 3 and above, a command line that starts nothing shows the usage text and fails. At
    // lower levels it returns true with *executed still false, which Dispatch turns into exit
    // status 0.
    if (no_ui_ >= 3) {
      Message("", kUsageText);
      return false;
    }
    return true;
  }
  *executed = true;
  // *executed is already true here, so a run that could not start, or an absent callback, shows in
  // the return value alone.
  return exec_ ? exec_(opts) : false;
}

}  // namespace app
