/*
 * Builds the text blocks of a run's log and keeps the file that log text is appended to. The text
 * functions touch no file and hold no state. FileLog owns the descriptor and its path; Open first
 * closes what was open, so one object can serve run after run, with the previous path kept in
 * last_name_.
 */
#include "app/file_log.h"

#include <cerrno>

#include "engine/run_params.h"
#include "os/append_file.h"
#include "os/new_file.h"
#include "util/console.h"

namespace app {

namespace {
constexpr int kMaxAutoNames = 100;
}  // namespace

std::string JoinSourcesForLog(const std::vector<std::string>& sources) {
  std::string out;
  for (const std::string& s : sources) {
    if (!out.empty()) out += "; ";
    // Sources /a and "/b c" give: /a; "/b c". The quotes keep a blank or ';' inside a name apart
    // from the separator.
    if (s.find_first_of("; ") != std::string::npos) {
      out += '"' + s + '"';
    } else {
      out += s;
    }
  }
  return out;
}

std::string BuildJobText(const JobTextFields& f) {
  const bool del = f.mode == engine::MODE_DELETE;
  std::string s = "<Source>  " + JoinSourcesForLog(f.sources);
  if (!del) s += "\r\n<DestDir> " + f.destination;
  if (f.filter_on && !f.include.empty()) s += "\r\n<Include> " + f.include;
  if (f.filter_on && !f.exclude.empty()) s += "\r\n<Exclude> " + f.exclude;
  s += "\r\n<Command> " + f.command_name;
  const bool with = (f.flags & (engine::CF_WITH_ACL | engine::CF_WITH_ALTSTREAM |
                                engine::CF_OVERWRITE_DELETE | engine::CF_OVERWRITE_DELETE_NSA)) ||
                    (f.verify_flags & (engine::VF_VERIFY | engine::VF_VERIFY_SRC));
  // A verify run lists no options here, whatever its flags hold.
  if (with && f.mode != engine::MODE_VERIFY) {
    s += " (with";
    if (del) {
      if (f.flags & engine::CF_OVERWRITE_DELETE) s += " OverWrite";
      if (f.flags & engine::CF_OVERWRITE_DELETE_NSA) s += " NSA";
    } else {
      if (f.verify_flags & engine::VF_VERIFY_SRC) s += " PerfectVerify";
      if (f.verify_flags & engine::VF_VERIFY) s += " Verify";
      if (f.flags & engine::CF_WITH_ACL) s += " ACL";
      if (f.flags & engine::CF_WITH_ALTSTREAM) s += " AltStream";
    }
    s += ")";
  }
  if (f.listing_with_file_log) s += " (Listing only)";
  if (!f.job_name.empty()) s += "\r\n<JobName> " + f.job_name;
  s += "\r\n";
  return s;
}

std::string FormatLogFooter(bool is_file_log, bool no_errors, std::string_view status_text,
                            std::string_view result_line, const os::LocalTime& e) {
  std::string s;
  // The file log gets an extra line end before the words, other logs do not.
  if (no_errors) s += util::Format("%s No Errors\r\n", is_file_log ? "\r\n" : "");
  s += "\r\n";
  s += status_text;
  s += "\r\n\r\nResult : ";
  s += result_line;
  s += util::Format(" at %d/%02d/%02d %02d:%02d:%02d\r\n\r\n", e.year, e.month, e.day, e.hour,
                    e.minute, e.second);
  return s;
}

std::string FileLogAutoName(const os::LocalTime& t, int i) {
  return util::Format("%04d%02d%02d-%02d%02d%02d-%d.log", t.year, t.month, t.day, t.hour, t.minute,
                      t.second, i);
}

bool FileLog::Open(int mode, const std::string& given_name, const std::string& settings_dir,
                   const os::LocalTime& start) {
  Close();
  name_.clear();
  std::string dir = settings_dir + "/Log";
  const bool bare = given_name.find('/') == std::string::npos;
  if (mode == 1 || bare) os::EnsureDirectory(dir);
  // Mode 2 with an empty name falls through to the automatic names. An empty name also counts as
  // bare, so the directory has been ensured by then.
  if (mode == 2 && !given_name.empty()) {
    // Set before the open, so name() keeps the path that was tried even when this returns false.
    name_ = bare ? dir + "/" + given_name : given_name;
    fd_ = os::OpenForAppend(name_);
    return fd_.valid();
  }
  for (int i = 0; i < kMaxAutoNames; ++i) {
    std::string path = dir + "/" + FileLogAutoName(start, i);
    fd_ = os::CreateNewForAppend(path);
    if (fd_.valid()) {
      name_ = path;
      return true;
    }
    // Only a taken name is worth the next suffix, as when two runs start in the same second.
    // Another error, such as a missing permission, would meet each further name too.
    if (errno != EEXIST) break;
  }
  return false;
}

void FileLog::Append(std::string_view text) {
  if (fd_.valid() && !text.empty()) os::AppendText(fd_.get(), text);
}

void FileLog::Close() {
  fd_.Reset();
  // A second Close, or one after a failed automatic open, leaves the earlier last_name_ in place.
  if (!name_.empty()) last_name_ = name_;
  name_.clear();
}

}  // namespace app
