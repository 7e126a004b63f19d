/*
 * Turns a finished RunReport into one indented JSON document. RunReportJson fills the top level
 * and hands the nested objects to Options and Counters, with keys kept in the order they are
 * inserted. Texts that may hold arbitrary bytes, such as paths, go through the PutText helpers,
 * which keep the output valid UTF-8 and add a hex copy where bytes had to be replaced. Values that
 * do not apply are mostly written as null, so the keys stay present for a reader.
 */
#include "app/run_report.h"

#include <string.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "digest/digest.h"
#include "util/console.h"
#include "util/utf8.h"

namespace app {

namespace {

using json = nlohmann::ordered_json;

// FILETIME of 1970-01-01 00:00:00 UTC.
constexpr int64_t kUnixEpoch = 116444736000000000LL;

// Walks the text one sequence at a time; a decoded length of 0 marks an invalid sequence. An empty
// text is valid.
bool ValidUtf8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = util::DecodeUtf8(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// `s` with every byte of an invalid sequence as U+FFFD.
std::string Replaced(std::string_view s) {
  std::string out;
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = util::DecodeUtf8(s, i, &cp);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      // Skips a single byte, so decoding resumes at the very next one and valid text after a bad
      // byte survives: "a", 0xff, 0xfe, "b" becomes "a", two U+FFFD, "b".
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

std::string Hex(std::string_view s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  // The unsigned type matters: with a signed char, bytes from 0x80 up would give a negative index.
  // 0xff comes out as "ff".
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// obj[key] = the text; obj[key + "_hex"] = its bytes when it is not UTF-8.
void PutText(json* obj, const std::string& key, std::string_view bytes) {
  if (ValidUtf8(bytes)) {
    (*obj)[key] = std::string(bytes);
  } else {
    (*obj)[key] = Replaced(bytes);
    (*obj)[key + "_hex"] = Hex(bytes);
  }
}

// Null for an empty text.
void PutOptionalText(json* obj, const std::string& key, std::string_view bytes) {
  if (bytes.empty()) {
    (*obj)[key] = nullptr;
  } else {
    PutText(obj, key, bytes);
  }
}

// The hex list runs parallel to the texts, with null where an entry was valid, so an index means
// the same entry in both. For "a" and the single byte 0xff it is [null, "ff"]. It is left out when
// every entry is valid.
void PutTextList(json* obj, const std::string& key, const std::vector<std::string>& list) {
  json texts = json::array(), hex = json::array();
  bool any_hex = false;
  for (const std::string& s : list) {
    if (ValidUtf8(s)) {
      texts.push_back(s);
      hex.push_back(nullptr);
    } else {
      texts.push_back(Replaced(s));
      hex.push_back(Hex(s));
      any_hex = true;
    }
  }
  (*obj)[key] = std::move(texts);
  if (any_hex) (*obj)[key + "_hex"] = std::move(hex);
}

// Null for a mode not listed here, which NameOrNull turns into JSON null.
const char* ModeName(int mode) {
  switch (mode) {
    case engine::MODE_COPY:
      return "copy";
    case engine::MODE_EXIST:
      return "exist";
    case engine::MODE_SYNC:
      return "sync";
    case engine::MODE_MOVE:
      return "move";
    case engine::MODE_DELETE:
      return "delete";
    case engine::MODE_VERIFY:
      return "verify";
    case engine::MODE_VERIFY_READ:
      return "verify_read";
    case engine::MODE_VERIFY_CHECK:
      return "verify_check";
    case engine::MODE_TEST:
      return "test";
    default:
      return nullptr;
  }
}

const char* OverWriteName(int ow) {
  switch (ow) {
    case engine::OW_NONE:
      return "none";
    case engine::OW_DIFF:
      return "diff";
    case engine::OW_NEWER:
      return "newer";
    case engine::OW_ALWAYS:
      return "always";
    default:
      return nullptr;
  }
}

json NameOrNull(const char* name) { return name ? json(name) : json(nullptr); }

// Once engine parameters exist, the values derived from them are taken from the engine's flags,
// which show what the run really used; before that, the requested options stand in.
json Options(const RunReport& r) {
  const RunOptions& o = r.options;
  json j;
  j["verify"] =
      r.has_params ? (r.verify_flags & (engine::VF_VERIFY | engine::VF_VERIFY_SRC)) != 0 : o.verify;
  j["verify_reads_source"] =
      r.has_params ? (r.verify_flags & engine::VF_VERIFY_SRC) != 0 : o.verify && r.verify_mode == 1;
  const int type = r.has_params ? digest::DigestTypeFromVerifyFlags(r.verify_flags) : -1;
  // The type of -1 set above without parameters never reaches DigestName, because has_params is
  // tested first. With none of the low eight verify bits set, the digest is null too.
  j["digest"] =
      r.has_params && (r.verify_flags & 0xff) ? json(digest::DigestName(type)) : json(nullptr);
  j["verify_info"] = o.verify_info != 0;
  j["acl"] = o.acl;
  j["stream"] = o.stream;
  j["linkdest"] = o.linkdest != 0;
  j["recreate"] = o.recreate != 0;
  // The option has the opposite sense to the key: reparse 0 means links are followed.
  j["follow_links"] = r.has_params ? (r.flags & engine::CF_FOLLOW_REPARSE) != 0 : o.reparse == 0;
  j["estimate"] = r.has_params ? (r.flags & engine::CF_PRE_SEARCH) != 0 : o.estimate != 0;
  j["progress"] = o.progress;
  j["ignore_errors"] = o.ignore_errors;
  j["skip_empty_dir"] = o.skip_empty_dir != 0;
  j["wipe_delete"] = o.wipe_delete;
  j["speed"] = o.speed_level;
  j["low_io"] = o.low_io != 0;
  j["force_start"] = o.force_start;
  j["run_limit"] = o.run_limit_override;
  static const char* const kDisk[] = {"auto", "same", "diff"};
  // A value outside the table falls back to entry 0 instead of indexing past the end: 7 is
  // reported as "auto".
  j["disk_mode"] = kDisk[o.disk_mode >= 0 && o.disk_mode <= 2 ? o.disk_mode : 0];
  static const char* const kDlsvt[] = {"none", "auto", "always"};
  j["dlsvt"] = kDlsvt[o.dlsvt >= 0 && o.dlsvt <= 2 ? o.dlsvt : 0];
  j["time_allow_ms"] = o.time_grace_ms;
  PutText(&j, "bufsize_mib", o.bufsize_text);
  // With the filter off the whole object is null, even if filter texts are set; with it on, an
  // unset field is an empty string, not null.
  if (o.filter_on) {
    json f;
    PutText(&f, "include", o.include);
    PutText(&f, "exclude", o.exclude);
    PutText(&f, "from_date", o.from_date);
    PutText(&f, "to_date", o.to_date);
    PutText(&f, "min_size", o.min_size);
    PutText(&f, "max_size", o.max_size);
    j["filter"] = std::move(f);
  } else {
    j["filter"] = nullptr;
  }
  PutOptionalText(&j, "job", o.job_name);
  PutOptionalText(&j, "finish_action", r.finish_action);
  static const char* const kFileLog[] = {"off", "auto", "named"};
  j["file_log"] = kFileLog[o.file_log_mode >= 0 && o.file_log_mode <= 2 ? o.file_log_mode : 0];
  j["run_log"] = o.run_log_on != 0;
  return j;
}

json Counters(const engine::TransCounters& c, uint64_t total_ms) {
  json j;
  j["read_files"] = c.readFiles;
  j["read_dirs"] = c.readDirs;
  j["read_bytes"] = c.readTrans;
  j["written_files"] = c.writeFiles;
  j["written_dirs"] = c.writeDirs;
  j["written_bytes"] = c.writeTrans;
  j["linked_files"] = c.linkFiles;
  j["skipped_files"] = c.skipFiles;
  j["skipped_dirs"] = c.skipDirs;
  j["skipped_bytes"] = c.skipTrans;
  j["deleted_files"] = c.deleteFiles;
  j["deleted_dirs"] = c.deleteDirs;
  j["deleted_bytes"] = c.deleteTrans;
  j["verified_files"] = c.verifyFiles;
  j["verified_source_bytes"] = c.verifySrcTrans;
  j["verified_destination_bytes"] = c.verifyDstTrans;
  j["error_files"] = c.errFiles;
  j["error_dirs"] = c.errDirs;
  j["error_bytes"] = c.errTrans;
  j["total_ms"] = total_ms;
  return j;
}

}  // namespace

// The order decides when several states hold: a run cancelled before it started is "cancelled",
// not "refused", and a stopped run with a non-zero exit status is "stopped", not "errors".
const char* OutcomeOf(const RunReport& r) {
  if (r.cancelled) return "cancelled";
  if (!r.started) return "refused";
  if (r.stopped) return "stopped";
  if (r.exit_status != 0) return "errors";
  return "ok";
}

std::string IsoUtc(int64_t filetime) {
  using namespace std::chrono;
  // FILETIME counts 100 ns units, so 10000 make a millisecond and the rest is dropped. An input of
  // kUnixEpoch + 864000015000 gives 86400001 ms, printed as 1970-01-02T00:00:00.001Z.
  const int64_t ms = (filetime - kUnixEpoch) / 10000;
  const sys_time<milliseconds> t{milliseconds(ms)};
  // Rounding down, not toward zero, keeps the time of day non-negative for dates before 1970; a
  // FILETIME of 0 prints as 1601-01-01T00:00:00.000Z.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> tod{t - day};
  return util::Format("%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(ymd.year()), unsigned(ymd.month()),
                      unsigned(ymd.day()), int(tod.hours().count()), int(tod.minutes().count()),
                      int(tod.seconds().count()), int(tod.subseconds().count()));
}

std::string RunReportJson(const RunReport& r) {
  json j;
  j["schema"] = "olx-result";
  j["schema_version"] = kSchemaVersion;
  j["program"] = "olx";
  PutText(&j, "version", r.version);
  PutTextList(&j, "arguments", r.arguments);
  j["outcome"] = OutcomeOf(r);
  j["exit_status"] = r.exit_status;
  PutOptionalText(&j, "command", r.command);
  PutOptionalText(&j, "command_title", r.command_title);
  j["mode"] = NameOrNull(ModeName(r.mode));
  // With mode 0 the overwrite rule is null, whatever over_write holds.
  j["overwrite"] = NameOrNull(r.mode ? OverWriteName(r.over_write) : nullptr);
  PutTextList(&j, "sources", r.options.sources);
  PutOptionalText(&j, "destination", r.options.destination);
  j["options"] = Options(r);
  j["start_time"] = IsoUtc(r.start_filetime);
  j["end_time"] = IsoUtc(r.end_filetime);
  // The ticks are unsigned, so an end before the start must give 0 here; the plain difference
  // would wrap to a huge number.
  const uint64_t elapsed = r.end_tick_ms > r.start_tick_ms ? r.end_tick_ms - r.start_tick_ms : 0;
  j["elapsed_seconds"] = double(elapsed) / 1000.0;
  // Null rather than zeros, so that a run that never started differs from one that found nothing
  // to do.
  j["counters"] = r.started ? Counters(r.total, r.run_ms) : json(nullptr);
  if (r.started && (r.mode == engine::MODE_VERIFY_READ || r.mode == engine::MODE_VERIFY_CHECK)) {
    // Names are matched to check_kinds by position, so the order must follow the engine's kinds.
    // If kCheckKinds grows, add a name here: the missing entries would be null pointers used as
    // keys.
    static const char* const kKinds[engine::kCheckKinds] = {
        "Info", "NoInfo", "VerifyOK", "SizeNG", "VerifyNG", "ReadErr", "InfoErr", "Symlink"};
    json k;
    for (int i = 0; i < engine::kCheckKinds; ++i) k[kKinds[i]] = r.check_kinds[i];
    j["verify_outcomes"] = std::move(k);
  } else {
    j["verify_outcomes"] = nullptr;
  }
  json errors = json::array();
  for (const engine::ErrorRecord& e : r.errors) {
    json x;
    PutText(&x, "message", e.line);
    PutText(&x, "operation", e.operation);
    PutOptionalText(&x, "path", e.path);
    // Code 0 and codes the C library has no name for give a null "errno"; the number itself is
    // still written as "code". On Linux, 2 gives "ENOENT".
    const char* name = e.code ? strerrorname_np(int(e.code)) : nullptr;
    x["errno"] = name ? json(name) : json(nullptr);
    x["code"] = e.code;
    x["fatal"] = e.fatal;
    errors.push_back(std::move(x));
  }
  j["errors"] = std::move(errors);
  j["errors_more"] = r.errors_more;
  PutTextList(&j, "messages", r.messages);
  PutOptionalText(&j, "file_log", r.file_log);
  PutOptionalText(&j, "run_log", r.run_log);
  // Every text was made valid above; the handler only guards against a slip.
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace app
