/*
 * Finds the settings directory, loads the settings file into the fields of Cfg, brings values into
 * the range the run can work with, and writes them back. Init calls ReadIni, which picks the
 * directory, takes over an older file, sets the defaults and then loads the main section, the
 * histories, the jobs and the finish actions; the built-in finish actions are filled in last.
 * WriteIni goes the other way through the matching save methods. All of them work on the shared
 * `ini` object, whose current section is state, so each one selects its section before touching
 * keys. load_failed_ blocks saving over an unreadable file, and corrected_ remembers which values
 * were adjusted.
 */
#include "config/cfg.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "os/settings_dir.h"
#include "util/debug.h"
#include "util/path_array.h"

namespace config {

// Indexed by history kind, like the `history` array, so the order here ties each section of the
// file to its list. Swapping two names would load one list from the other's section.
const char* const kHistorySections[MAX_HISTORY_KIND] = {
    "src_history",      "dst_history",    "del_history",     "include_history", "exclude_history",
    "fromdate_history", "todate_history", "minsize_history", "maxsize_history",
};

namespace {

constexpr const char* kMain = "main";
// Upper bounds for the numbered sections: job_0 to job_999 are looked at, and the same for finish
// actions.
constexpr int kMaxJobs = 1000;
constexpr int kMaxFinActs = 1000;
// How many numbers past max_history are tried when surplus history entries are removed.
constexpr int kHistoryLookAhead = 30;
constexpr const char* kDefDispModes =
    "delete,diff,force_copy,move,noexist_only,sep1,sync,update,move_noexist";
// Marks a window coordinate that was not given. Zero or -1 would not do, since ParseWinPos accepts
// signed numbers.
constexpr int kWinPosMissing = -10000;
// Largest values the run works with.
constexpr int kMaxOpenFiles = 65536;
// 4095 MiB is 4293918720 bytes, just below 2^32; 4096 MiB would no longer fit in 32 bits.
constexpr int kMaxBufferMiB = 4095;
constexpr int kMaxClusterSize = 1 << 30;
constexpr int kMaxLinkHash = 1 << 24;

// One row ties a key to its field through a member pointer, so SetDefaults, LoadMain and SaveMain
// share the table and a plain key needs only a row here. To be saved it must also be listed in
// kSaveOrder.
struct IntKey {
  const char* name;
  int Cfg::*field;
  int def;
};
struct Int64Key {
  const char* name;
  int64_t Cfg::*field;
  int64_t def;
};
// max_len is the length limit handed to the reader when the value is loaded.
struct StrKey {
  const char* name;
  std::string Cfg::*field;
  const char* def;
  size_t max_len;
};

// Plain keys in loading order. Keys with their own rules (hash_mode3,
// disp_modes, win_pos, status_font2, logfile, the derived sizes) are handled
// apart.
const IntKey kIntKeys[] = {
    {"ini_version", &Cfg::ini_version, kIniVersion},
    {"bufsize", &Cfg::bufsize, 128},
    {"max_runnum", &Cfg::max_runnum, 5},
    {"max_ovlnum3", &Cfg::max_ovlnum3, 8},
    {"max_ovlsize", &Cfg::max_ovlsize, 1},
    {"max_openfiles", &Cfg::max_openfiles, 256},
    {"max_attrsize2", &Cfg::max_attrsize2, 0},
    {"max_dirsize2", &Cfg::max_dirsize2, 0},
    {"max_movesize", &Cfg::max_movesize, 16},
    {"max_digestsize", &Cfg::max_digestsize, 16},
    {"max_clustersize", &Cfg::max_clustersize, 16384},
    {"min_clustersize", &Cfg::min_clustersize, 512},
    {"write_truncate", &Cfg::write_truncate, 1},
    {"is_readosbuf", &Cfg::is_readosbuf, 0},
    {"writeshare_open", &Cfg::writeshare_open, 0},
    {"max_history", &Cfg::max_history, 10},
    {"skip_empty_dir", &Cfg::skip_empty_dir, 1},
    {"force_start", &Cfg::force_start, 0},
    {"ignore_error", &Cfg::ignore_error, 1},
    {"estimate_mode", &Cfg::estimate_mode, 0},
    {"disk_mode", &Cfg::disk_mode, 0},
    {"netdrv_mode", &Cfg::netdrv_mode, 0},
    {"acl_reset", &Cfg::acl_reset, 0},
    {"is_toplevel", &Cfg::is_toplevel, 0},
    {"is_errlog", &Cfg::is_errlog, 1},
    {"filelog_mode", &Cfg::filelog_mode, 1},
    {"filelog_flags", &Cfg::filelog_flags, 3},
    {"aclerr_log", &Cfg::aclerr_log, 0},
    {"streamerr_log", &Cfg::streamerr_log, 0},
    {"debug_flags", &Cfg::debug_flags, 0},
    {"debug_main_flags", &Cfg::debug_main_flags, 0},
    {"test_mode", &Cfg::test_mode, 0},
    {"is_samedir_rename", &Cfg::is_samedir_rename, 1},
    {"exec_confirm", &Cfg::exec_confirm, 0},
    {"lcid", &Cfg::lcid, -1},
    {"wait_lv", &Cfg::wait_lv, 5},
    {"is_autoslow_io2", &Cfg::is_autoslow_io2, 1},
    {"speed_level", &Cfg::speed_level, 11},
    {"priority", &Cfg::priority, -1},
    {"lowIo", &Cfg::lowIo, 0},
    {"overwrite_del", &Cfg::overwrite_del, 0},
    {"acl", &Cfg::acl, 0},
    {"stream", &Cfg::stream, 0},
    {"verify", &Cfg::verify, 0},
    {"no_sacl", &Cfg::no_sacl, 0},
    {"notate2", &Cfg::notate2, 0},
    {"cpuAffinity", &Cfg::cpuAffinity, 2},
    {"preAlloc2", &Cfg::preAlloc2, 3},
    {"sdcard_ovl", &Cfg::sdcard_ovl, 0},
    {"use_overlapio", &Cfg::use_overlapio, 1},
    {"verifyMode", &Cfg::verifyMode, 1},
    {"verifyRemove", &Cfg::verifyRemove, 0},
    {"verifyTimestamp", &Cfg::verifyTimestamp, 0},
    {"verifyRecopySkip", &Cfg::verifyRecopySkip, 0},
    {"verifyInfo", &Cfg::verifyInfo, 0},
    {"hashAdd", &Cfg::hashAdd, 0},
    {"nsa_del", &Cfg::nsa_del, 0},
    {"deldir_with_filter", &Cfg::deldir_with_filter, 0},
    {"move_attr", &Cfg::move_attr, 0},
    {"serial_move", &Cfg::serial_move, 1},
    {"serial_verify_move", &Cfg::serial_verify_move, 1},
    {"del_sync", &Cfg::del_sync, 0},
    {"reparse2", &Cfg::reparse2, 1},
    {"linkdest", &Cfg::linkdest, 0},
    {"max_linkhash", &Cfg::max_linkhash, 300000},
    {"recreate", &Cfg::recreate, 0},
    {"extend_filter", &Cfg::extend_filter, 0},
    {"taskbarMode", &Cfg::taskbarMode, 0},
    {"finish_notify", &Cfg::finish_notify, 1},
    {"finish_notify_tout", &Cfg::finish_notify_tout, 20},
    {"prevent_sleep", &Cfg::prevent_sleep, 1},
    {"dlsvt", &Cfg::dlsvt, 0},
    {"large_fetch", &Cfg::large_fetch, 1},
    {"dirsel", &Cfg::dirsel, 0},
    {"infoSpan2", &Cfg::infoSpan2, 1},
    {"infoRate", &Cfg::infoRate, 0},
    {"status_fontsize", &Cfg::status_fontsize, 0},
    {"hook_timeout", &Cfg::hook_timeout, 30},
};

// The two nonbuf sizes are in KiB and timediff_grace is in milliseconds; KeepInWorkingRange bounds
// them with those units in mind.
const Int64Key kInt64Keys[] = {
    {"nonbuf_minsize_ntfs2", &Cfg::nonbuf_minsize_ntfs2, 64},
    {"nonbuf_minsize_fat", &Cfg::nonbuf_minsize_fat, 128},
    {"timediff_grace", &Cfg::timediff_grace, 0},
    {"default_copy_flags", &Cfg::default_copy_flags, 0},
    {"default_copy_unflags", &Cfg::default_copy_unflags, 0},
    {"allow_cont_fsize", &Cfg::allow_cont_fsize, 1073741824},
};

const StrKey kStrKeys[] = {
    {"def_copy_mode", &Cfg::def_copy_mode, "diff", kIniMaxEntry},
    {"shl_copy_mode", &Cfg::shl_copy_mode, "diff", kIniMaxEntry},
    {"drg_copy_mode", &Cfg::drg_copy_mode, "diff", kIniMaxEntry},
    {"hookurl", &Cfg::hookurl, "", kIniMaxEntry},
    {"hookpost", &Cfg::hookpost, "", kIniMaxEntry},
    {"driveMap", &Cfg::driveMap, "", 64},
    {"raidMap", &Cfg::raidMap, "", 32},
    {"power_cmd", &Cfg::power_cmd, "systemctl", kIniMaxEntry},
};

// [main] keys written back, in this order.
const char* const kSaveOrder[] = {
    "bufsize",
    "max_runnum",
    "max_ovlnum3",
    "max_ovlsize",
    "nonbuf_minsize_ntfs2",
    "nonbuf_minsize_fat",
    "timediff_grace",
    "is_readosbuf",
    "writeshare_open",
    "max_history",
    "def_copy_mode",
    "shl_copy_mode",
    "drg_copy_mode",
    "skip_empty_dir",
    "ignore_error",
    "estimate_mode",
    "disk_mode",
    "netdrv_mode",
    "is_toplevel",
    "is_errlog",
    "filelog_mode",
    "filelog_flags",
    "aclerr_log",
    "streamerr_log",
    "test_mode",
    "is_samedir_rename",
    "exec_confirm",
    "force_start",
    "lcid",
    "speed_level",
    "lowIo",
    "overwrite_del",
    "acl",
    "stream",
    "verify",
    "notate2",
    "cpuAffinity",
    "preAlloc2",
    "sdcard_ovl",
    "use_overlapio",
    "hash_mode3",
    "verifyMode",
    "verifyRemove",
    "verifyTimestamp",
    "verifyRecopySkip",
    "verifyInfo",
    "hashAdd",
    "nsa_del",
    "deldir_with_filter",
    "move_attr",
    "serial_move",
    "serial_verify_move",
    "del_sync",
    "reparse2",
    "linkdest",
    "extend_filter",
    "taskbarMode",
    "finish_notify",
    "prevent_sleep",
    "dlsvt",
    "large_fetch",
    "dirsel",
    "infoSpan2",
    "infoRate",
    "hookurl",
    "hookpost",
    "disp_modes",
    "win_pos",
    "driveMap",
    "raidMap",
    "status_font2",
    "status_fontsize",
};

// A decimal number in int range, blanks around it allowed.
bool ParseDecimalInt(const std::string& text, int* out) {
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise look like a failure.
  errno = 0;
  char* end = nullptr;
  long v = strtol(text.c_str(), &end, 10);
  // The range test matters where long is wider than int. For example " 60 " gives 60, while "",
  // "60s" and "3000000000" are refused.
  if (end == text.c_str() || errno != 0 || v < INT_MIN || v > INT_MAX) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0') return false;
  *out = static_cast<int>(v);
  // *out is written only on this path, so a caller's default survives text that does not parse.
  return true;
}

// The gap at 4 is deliberate in the test: 4 is refused like anything outside 0 to 8, and LoadMain
// then uses 6.
bool HashModeValid(int v) { return (v >= 0 && v <= 3) || (v >= 5 && v <= 8); }

// fmt must hold exactly one %d, as in "job_%d" with 12, which gives "job_12". Text beyond 63
// characters would be cut.
std::string Key(const char* fmt, int n) {
  char buf[64];
  snprintf(buf, sizeof(buf), fmt, n);
  return buf;
}

// "/a//" becomes "/a", while "/" stays as it is because the last character is never removed.
std::string StripTrailingSlash(std::string d) {
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

bool BareFileName(std::string_view name) {
  // The explicit length 2 puts the zero byte into the search set; built from the plain literal,
  // the view would end before it. Refusing slashes and dot names keeps the settings file inside
  // its directory.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The user's default language is Japanese (the status font had its own key
// there before status_font2 existed).
bool DefaultLocaleJapanese() {
  // The order is the precedence of the locale variables, and the first one that is set and not
  // empty decides. LC_ALL=C with LANG=ja_JP.UTF-8 therefore gives false.
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = getenv(var);
    if (v && *v) return std::string_view(v).substr(0, 2) == "ja";
  }
  return false;
}

void ParseWinPos(std::string_view s, std::array<int, 4>* pos) {
  // Coordinates that are missing at the end keep this mark: "10,-5" gives 10, -5, -10000, -10000.
  // Separators are skipped in runs, so "1,,3" fills the first two places.
  pos->fill(kWinPosMissing);
  size_t i = 0;
  for (int n = 0; n < 4; n++) {
    while (i < s.size() && (s[i] == ',' || s[i] == ' ' || s[i] == '\t')) i++;
    if (i >= s.size()) break;
    size_t start = i;
    if (s[i] == '-' || s[i] == '+') i++;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    // strtol needs a zero-terminated string, which a view does not promise, so the number is
    // copied out first.
    std::string num(s.substr(start, i - start));
    char* end = nullptr;
    long v = strtol(num.c_str(), &end, 10);
    // No digits here, as in "-" or "abc": parsing ends and the remaining places stay marked as
    // missing. Trailing text after digits is tolerated, so "12px,7" gives 12 and 7.
    if (end == num.c_str()) break;
    (*pos)[n] = static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
    // Skip anything else up to the next separator.
    while (i < s.size() && s[i] != ',' && s[i] != ' ' && s[i] != '\t') i++;
  }
}

// Source list text (one path a line) in the single-line form kept in a job
// section: items separated by ';', quoted where they hold ';' or blanks.
std::string SrcToIni(const std::string& src) {
  // Line ends cannot stand inside a value of the settings file, hence the change of separator;
  // SrcFromIni reverses it when a job is loaded.
  util::PathArray pa;
  pa.RegisterMultiPath(src, "\r\n");
  return pa.GetMultiPath(";", util::PathArray::kQuoteNeeded);
}
std::string SrcFromIni(const std::string& text) {
  util::PathArray pa;
  pa.RegisterMultiPath(text, ";\r\n");
  return pa.GetMultiPath("\r\n");
}

}  // namespace

// Judges by the first path component alone, without looking at the disk: "/usr/local/olx" counts
// because of "usr". A relative or empty path does not count.
bool IsSystemDir(std::string_view dir) {
  if (dir.empty() || dir[0] != '/') return false;
  std::string_view rest = dir.substr(1);
  size_t slash = rest.find('/');
  // Without a second slash, `slash` is npos and the whole rest is taken, so "/opt" works like
  // "/opt/x".
  std::string_view first = rest.substr(0, slash);
  if (first.empty()) return true;  // "/" itself
  // A prefix test, so that lib64 and similar names are covered as well as lib.
  if (first.substr(0, 3) == "lib") return true;
  for (std::string_view s : {"usr", "bin", "sbin", "opt", "etc", "var", "snap"}) {
    if (first == s) return true;
  }
  return false;
}

// Tries the places in falling priority: olx_home, the program's own directory, the XDG directory,
// then the home directory. With exe_dir "/usr/bin", no XDG directory and home "/home/u" the result
// is "/home/u/.config/olx". *per_user is set only for the last two and tells ReadIni whether
// settings beside the program have to be taken over.
bool ChooseSettingsDir(const std::string& exe_dir, bool exe_dir_writable, const char* olx_home,
                       const char* xdg_config_home, const char* home, std::string* dir,
                       bool* per_user) {
  *per_user = false;
  if (olx_home && *olx_home) {
    *dir = StripTrailingSlash(olx_home);
    return true;
  }
  // Settings stay beside the program only if it lies outside the system directories, so running as
  // root, which can write there, does not put them into /usr/bin.
  if (!exe_dir.empty() && exe_dir_writable && !IsSystemDir(exe_dir)) {
    *dir = StripTrailingSlash(exe_dir);
    return true;
  }
  *per_user = true;
  // A relative value is ignored and the search goes on with the home directory; otherwise the
  // place would depend on the current directory.
  if (xdg_config_home && xdg_config_home[0] == '/') {
    *dir = StripTrailingSlash(xdg_config_home) + "/olx";
    return true;
  }
  if (home && home[0] == '/') {
    *dir = StripTrailingSlash(home) + "/.config/olx";
    return true;
  }
  // Nothing usable: *dir is left untouched and ReadIni reports ENOENT.
  return false;
}

// user_dir is still empty at this point, so logfile is a bare name until ReadIni sets the defaults
// again.
Cfg::Cfg() { SetDefaults(); }
Cfg::~Cfg() = default;

void Cfg::SetDefaults() {
  for (const IntKey& k : kIntKeys) this->*k.field = k.def;
  for (const Int64Key& k : kInt64Keys) this->*k.field = k.def;
  for (const StrKey& k : kStrKeys) this->*k.field = k.def;
  // In the table these two default to 0, which LoadMain takes as "not given" and answers by
  // looking for the older keys. Here no file is involved, so the final value is set directly.
  max_attrsize2 = 128;
  max_dirsize2 = 128;
  // Must follow the table loops, because MinBufSize reads max_ovlsize and max_ovlnum3. With the
  // defaults it gives 17, so 128 stays.
  bufsize = std::max(bufsize, MinBufSize());
  hash_mode3 = 6;
  disp_modes.clear();
  util::PathArray modes;
  modes.RegisterMultiPath(kDefDispModes, ",");
  for (int i = 0; i < modes.Num(); i++) disp_modes.insert(modes.Path(i));
  win_pos.fill(kWinPosMissing);
  status_font2.clear();
  logfile = user_dir.empty() ? "Ollivex.log" : user_dir + "/Ollivex.log";
  for (auto& h : history) h.assign(static_cast<size_t>(max_history), std::string());
  jobs.clear();
  finacts.clear();
}

// The least buffer in MiB that holds two full sets of I/Os, each with 16 KiB extra. For
// max_ovlsize 1 and max_ovlnum3 8: 2 * 1064960 * 8 = 17039360 bytes, which is 16.25 MiB and is
// rounded up to 17.
int Cfg::MinBufSize() const {
  int64_t bytes =
      2 * (static_cast<int64_t>(max_ovlsize) * 1048576 + 16384) * static_cast<int64_t>(max_ovlnum3);
  int64_t mib = (bytes + 1048575) / 1048576;
  // At the upper limits, 4095 and 1000000, the result is about 8.19 thousand million MiB, which
  // does not fit an int and is cut to INT_MAX.
  return static_cast<int>(std::min<int64_t>(mib, INT_MAX));
}

// The built-in actions have to come after ReadIni, since loading clears the list and the actions
// of the file take their places first.
bool Cfg::Init(const std::string& user_dir_in, const std::string& virtual_dir,
               const std::string& ini_name) {
  if (!ReadIni(user_dir_in, virtual_dir, ini_name)) return false;
  SetBuiltinFinActs();
  return true;
}

// Brings a settings file from the program's directory to the per-user one. It must run before
// `ini` is loaded, so that the copied file is the one read.
void Cfg::MigrateFromExeDir(const std::string& ini_name) {
  if (exe_dir.empty()) return;
  std::string old_path = exe_dir + "/" + ini_name;
  bool admin = os::IsAdmin();
  // An ordinary user gets here only without a settings file of their own. An administrator also
  // gets here with one, in order to retire the old file.
  if ((admin || !os::PathExists(ini_path)) && os::PathExists(old_path)) {
    if (!os::PathExists(ini_path) && !os::CopyFileNoReplace(old_path, ini_path)) {
      DBG("Cfg: copy of the old settings file failed (%d)\n", errno);
    }
    // The old file is put aside only once the new one exists, so a failed copy does not cost the
    // settings. If the renaming fails, the file is removed instead.
    if (admin && os::PathExists(ini_path)) {
      std::string obsolete = old_path + ".obsolete";
      os::RenamePath(old_path, obsolete);
      if (os::PathExists(old_path)) os::RemoveFile(old_path);
    }
  }
  // Runs whether or not anything was copied, and leaves an existing entry of that name alone.
  os::SymlinkIfAbsent(exe_dir, user_dir + "/to_ExeDir");
}

bool Cfg::ReadIni(const std::string& user_dir_in, const std::string& virtual_dir,
                  const std::string& ini_name_in) {
  (void)virtual_dir;
  std::string name = ini_name_in.empty() ? kDefaultIniName : ini_name_in;
  if (!BareFileName(name)) {
    errno = EINVAL;
    return false;
  }
  // An empty exe_dir makes ChooseSettingsDir pass over the program's directory and
  // MigrateFromExeDir return at once.
  if (!os::ProgramDir(&exe_dir)) exe_dir.clear();
  bool per_user = false;
  std::string dir;
  if (!user_dir_in.empty()) {
    dir = StripTrailingSlash(user_dir_in);
    // A directory named by the caller is treated like a per-user one, so an old file beside the
    // program is taken over there too.
    per_user = true;
  } else {
    std::string home = os::HomeDir();
    if (!ChooseSettingsDir(exe_dir, os::IsWritableDir(exe_dir), getenv("OLX_HOME"),
                           getenv("XDG_CONFIG_HOME"), home.c_str(), &dir, &per_user)) {
      errno = ENOENT;
      return false;
    }
  }
  // Mode 0700 keeps a newly made directory private to its owner.
  if (!os::MakeDirs(dir, 0700)) return false;
  // Has to be set before SetDefaults and LoadMain, which both build the log path from it.
  user_dir = dir;
  ini_path = user_dir + "/" + name;
  if (per_user && exe_dir != user_dir) MigrateFromExeDir(name);

  SetDefaults();
  load_failed_ = false;
  bool read = ini.Init(ini_path);
  // Tells a file that is missing, which is normal on a first run, from one that exists but could
  // not be read.
  if (!read && os::PathExists(ini_path)) {
    // The file is there but cannot be read (no permission, a directory):
    // run on the defaults and never replace it with them.
    DBG("Cfg: settings file unreadable, using defaults (%d)\n", errno);
    load_failed_ = true;
  } else if (read) {
    ini.SetSection(kMain);
    // A file without ini_version reads as 0 and is therefore treated as old, too.
    if (ini.GetInt("ini_version", 0) < kIniVersion) {
      // An old or damaged file: keep it aside as .bak and start afresh.
      std::string bak = ini_path + ".bak";
      // Either way the path is free afterwards. The second Init then finds no file, the loads
      // below yield defaults, and the check for a missing file at the end writes a new one.
      if (!os::RenamePath(ini_path, bak)) os::RemoveFile(ini_path);
      ini.Init(ini_path);
    }
  }
  LoadMain();
  LoadHistories();
  LoadJobs();
  LoadFinActs();
  ini.SetSection(kMain);
  if (!load_failed_ && !os::PathExists(ini_path)) {
    // Failing to create the file is not fatal: the run goes on with the values in memory and the
    // method still returns true.
    if (!WriteIni()) DBG("Cfg: cannot create the settings file (%d)\n", errno);
  }
  return true;
}

void Cfg::LoadMain() {
  ini.SetSection(kMain);
  for (const IntKey& k : kIntKeys) this->*k.field = ini.GetInt(k.name, k.def);
  for (const Int64Key& k : kInt64Keys) this->*k.field = ini.GetInt64(k.name, k.def);
  for (const StrKey& k : kStrKeys) ini.GetStr(k.name, &(this->*k.field), k.def, k.max_len);

  // Zero and negative numbers end up as 1. Both I/O values must be bounded before bufsize, whose
  // minimum is computed from them.
  if (max_ovlnum3 < 2) max_ovlnum3 = 1;
  if (max_ovlnum3 > 1000000) max_ovlnum3 = 1000000;
  if (max_ovlsize < 2) max_ovlsize = 1;
  if (max_ovlsize > 4095) max_ovlsize = 4095;
  bufsize = std::max(bufsize, MinBufSize());
  // The older key held bytes and the new one holds MiB: 268435456 becomes 256. It is consulted
  // only if the new key is missing or below 1.
  if (max_attrsize2 < 1) max_attrsize2 = ini.GetInt("max_attrsize", 0) / 1048576;
  max_attrsize2 = std::max(max_attrsize2, 128);
  if (max_dirsize2 < 1) max_dirsize2 = ini.GetInt("max_dirsize", 0) / 1048576;
  max_dirsize2 = std::max(max_dirsize2, 128);
  max_movesize = std::max(max_movesize, 8);
  max_digestsize = std::max(max_digestsize, 8);
  if (max_clustersize <= 0 || max_clustersize % 512 != 0) max_clustersize = 16384;
  if (min_clustersize <= 0 || min_clustersize % 512 != 0) min_clustersize = 512;
  // 0 is allowed and means that no history is kept; the value is later used as the size of the
  // lists.
  if (max_history < 0 || max_history > 1000) max_history = 10;
  // Whatever the file holds is overridden, and SaveMain writes 3 back.
  filelog_flags = 3;
  if (infoSpan2 < 0 || infoSpan2 > 2) infoSpan2 = 1;
  // Comes after max_ovlsize has been bounded, because the limit for the cluster sizes is derived
  // from it.
  KeepInWorkingRange();

  // The presence of the key is tested first so that the older hash_mode2 counts only in files
  // without the new one. Of its values just 1 and 2 are carried over; others become 6.
  if (ini.HasKey("hash_mode3")) {
    hash_mode3 = ini.GetInt("hash_mode3", 6);
    if (!HashModeValid(hash_mode3)) hash_mode3 = 6;
  } else {
    int old = ini.GetInt("hash_mode2", 6);
    hash_mode3 = (old == 1 || old == 2) ? old : 6;
  }

  std::string text = ini.GetStr("disp_modes", kDefDispModes);
  util::PathArray modes;
  modes.RegisterMultiPath(text, ",");
  disp_modes.clear();
  for (int i = 0; i < modes.Num(); i++) disp_modes.insert(modes.Path(i));

  ParseWinPos(ini.GetStr("win_pos", ""), &win_pos);

  // `found` separates a font that was deliberately left empty from a key that is missing; only the
  // latter falls back to the older status_font. lcid must already be loaded here.
  bool found = false;
  ini.GetStr("status_font2", &status_font2, "", kIniMaxEntry, &found);
  if (!found && DefaultLocaleJapanese() && lcid != 1033) {
    ini.GetStr("status_font", &status_font2, "");
  }

  std::string log;
  ini.GetStr("logfile", &log, "Ollivex.log", 260);
  if (log.empty()) log = "Ollivex.log";
  // A bare name goes into the settings directory, while a name with a slash is used as given:
  // "run.log" becomes user_dir + "/run.log", "logs/run.log" stays relative.
  logfile = log.find('/') == std::string::npos ? user_dir + "/" + log : log;
}

void Cfg::KeepInWorkingRange() {
  // The list belongs to one load; entries from an earlier one would hold back saves wrongly.
  corrected_.clear();
  // Keys that are never saved are corrected in place.
  if (max_openfiles < 1) max_openfiles = 256;
  max_openfiles = std::min(max_openfiles, kMaxOpenFiles);
  // Buffer sizes in MiB become 32-bit byte counts for the run.
  for (int Cfg::*f :
       {&Cfg::max_attrsize2, &Cfg::max_dirsize2, &Cfg::max_movesize, &Cfg::max_digestsize}) {
    this->*f = std::min(this->*f, kMaxBufferMiB);
  }
  // A cluster never exceeds one I/O, so that a request rounded up to it
  // always fits the ring (which holds at least two I/Os).
  const int cluster_cap =
      static_cast<int>(std::min<int64_t>(int64_t(max_ovlsize) * 1048576, kMaxClusterSize));
  // With max_ovlsize 1 the cap is 1048576 bytes; from 1024 on, kMaxClusterSize is the limit. The
  // minimum is cut to the final maximum, so min <= max holds afterwards.
  max_clustersize = std::min(max_clustersize, cluster_cap);
  min_clustersize = std::min({min_clustersize, cluster_cap, max_clustersize});
  // The automatic slow-down starts at a throttle level; a larger value would
  // mean suspended.
  wait_lv = std::clamp(wait_lv, 1, 99);
  if (max_linkhash < 1) max_linkhash = 300000;
  max_linkhash = std::min(max_linkhash, kMaxLinkHash);

  // Saved keys: the run uses the corrected value, while a save leaves the
  // text the file holds as long as the setting is not changed meanwhile.
  auto correct = [this](const char* name, auto* field, auto value) {
    // A value already in range leaves no entry, so SaveMain writes it in the normal way.
    if (*field == value) return;
    *field = value;
    corrected_.push_back({name, int64_t(value)});
  };
  // Levels run from 0 (suspended) to 11 (full speed); a value below them is
  // no level at all and gets the default.
  correct("speed_level", &speed_level, speed_level < 0 ? 11 : std::min(speed_level, 11));
  // At least this run itself may run.
  correct("max_runnum", &max_runnum, std::max(max_runnum, 1));
  // Milliseconds become 100-ns units, KiB become bytes.
  correct("timediff_grace", &timediff_grace,
          std::clamp<int64_t>(timediff_grace, 0, INT64_MAX / 10000));
  // Dividing the limit by 1024 here ensures that multiplying the result by 1024 later cannot
  // overflow.
  correct("nonbuf_minsize_ntfs2", &nonbuf_minsize_ntfs2,
          std::clamp<int64_t>(nonbuf_minsize_ntfs2, 0, INT64_MAX / 1024));
  correct("nonbuf_minsize_fat", &nonbuf_minsize_fat,
          std::clamp<int64_t>(nonbuf_minsize_fat, 0, INT64_MAX / 1024));
}

// True only while the setting still has the value the correction gave it. With speed_level=50 in
// the file the run uses 11, and a save leaves the 50; once the level is set to 5, the 5 is
// written.
bool Cfg::KeepsFileText(std::string_view name, int64_t value) const {
  for (const auto& [key, v] : corrected_) {
    if (name == key) return value == v;
  }
  return false;
}

void Cfg::SaveMain() {
  ini.SetSection(kMain);
  ini.SetInt("ini_version", kIniVersion);
  // Keeps the version as the last of the keys present at this point, wherever it stood before.
  ini.MoveKeyToEnd("ini_version");
  auto find_int = [](std::string_view n) -> const IntKey* {
    for (const IntKey& k : kIntKeys)
      if (n == k.name) return &k;
    return nullptr;
  };
  auto find_int64 = [](std::string_view n) -> const Int64Key* {
    for (const Int64Key& k : kInt64Keys)
      if (n == k.name) return &k;
    return nullptr;
  };
  auto find_str = [](std::string_view n) -> const StrKey* {
    for (const StrKey& k : kStrKeys)
      if (n == k.name) return &k;
    return nullptr;
  };
  // The special cases come before the table lookups because several of them, such as notate2, are
  // in kIntKeys too and would be written plainly. Keys outside kSaveOrder, for example
  // max_openfiles, are not written here.
  for (const char* name : kSaveOrder) {
    std::string_view n = name;
    // These keys appear in the file only with a value other than the default. The numbers compared
    // in this and the next two branches must match the defaults in kIntKeys, or a deleted key
    // would load as something else.
    if (n == "notate2" || n == "sdcard_ovl") {
      int v = n == "notate2" ? notate2 : sdcard_ovl;
      if (v != 0) {
        ini.SetInt(n, v);
      } else {
        ini.DelKey(n);
      }
    } else if (n == "cpuAffinity") {
      if (cpuAffinity != 2) {
        ini.SetInt(n, cpuAffinity);
      } else {
        ini.DelKey(n);
      }
    } else if (n == "preAlloc2") {
      if (preAlloc2 != 3) {
        ini.SetInt(n, preAlloc2);
      } else {
        ini.DelKey(n);
      }
    } else if (n == "hash_mode3") {
      ini.SetInt(n, hash_mode3);
    } else if (n == "disp_modes") {
      std::string joined;
      for (const std::string& m : disp_modes) {
        if (!joined.empty()) joined += ",";
        joined += m;
      }
      ini.SetStr(n, joined);
    } else if (n == "win_pos") {
      char buf[64];
      // Four ints of up to 11 characters and three commas make 47, which fits the buffer.
      snprintf(buf, sizeof(buf), "%d,%d,%d,%d", win_pos[0], win_pos[1], win_pos[2], win_pos[3]);
      ini.SetStr(n, buf);
    } else if (n == "status_font2") {
      ini.SetStr(n, status_font2);
    } else if (const IntKey* k = find_int(n)) {
      if (!KeepsFileText(n, this->*k->field)) ini.SetInt(n, this->*k->field);
    } else if (const Int64Key* k64 = find_int64(n)) {
      if (!KeepsFileText(n, this->*k64->field)) ini.SetInt64(n, this->*k64->field);
    } else if (const StrKey* ks = find_str(n)) {
      // A string that `ini` refuses is only reported; the remaining keys are still saved.
      if (!ini.SetStr(n, this->*ks->field)) DBG("Cfg: %s not saved\n", name);
    }
  }
}

void Cfg::LoadHistories() {
  for (int kind = 0; kind < MAX_HISTORY_KIND; kind++) {
    ini.SetSection(kHistorySections[kind]);
    auto& h = history[kind];
    h.assign(static_cast<size_t>(max_history), std::string());
    for (int i = 0; i < max_history; i++) {
      ini.GetStr(std::to_string(i), &h[i], "", kMaxHistoryValue);
    }
    // After max_history went from 20 to 10, the entries 10 to 19 are dropped here. The loop ends
    // at the first number that is absent, so surplus entries are expected without gaps.
    for (int i = max_history; i < max_history + kHistoryLookAhead; i++) {
      if (!ini.DelKey(std::to_string(i))) break;
    }
  }
}

void Cfg::SaveHistories() {
  for (int kind = 0; kind < MAX_HISTORY_KIND; kind++) {
    ini.SetSection(kHistorySections[kind]);
    const auto& h = history[kind];
    for (int i = 0; i < max_history; i++) {
      // The list can be shorter than max_history if that setting changed after loading; the
      // missing places count as empty.
      const std::string* v = i < static_cast<int>(h.size()) ? &h[i] : nullptr;
      if (v && !v->empty()) {
        // If the value cannot be stored, the key is removed, so that an older entry does not
        // remain under this number.
        if (!ini.SetStr(std::to_string(i), *v)) ini.DelKey(std::to_string(i));
      } else {
        ini.DelKey(std::to_string(i));
      }
    }
    for (int i = max_history; i < max_history + kHistoryLookAhead; i++) {
      if (!ini.DelKey(std::to_string(i))) break;
    }
  }
}

void Cfg::LoadJobs() {
  jobs.clear();
  for (int i = 0; i < kMaxJobs; i++) {
    ini.SetSection(Key("job_%d", i));
    Job j;
    ini.GetStr("title", &j.title);
    // Sections are numbered without gaps, so the first one without a title ends the list. An empty
    // title in the middle would hide all jobs after it.
    if (j.title.empty()) break;
    j.src = SrcFromIni(ini.GetStr("src"));
    ini.GetStr("dst", &j.dst);
    ini.GetStr("cmd", &j.cmd);
    ini.GetStr("include_filter", &j.include_filter);
    ini.GetStr("exclude_filter", &j.exclude_filter);
    ini.GetStr("fromdate_filter", &j.fromdate_filter);
    ini.GetStr("todate_filter", &j.todate_filter);
    ini.GetStr("minsize_filter", &j.minsize_filter);
    ini.GetStr("maxsize_filter", &j.maxsize_filter);
    j.estimate_mode = ini.GetInt("estimate_mode", 0);
    j.disk_mode = ini.GetInt("disk_mode", 0);
    j.ignore_error = ini.GetInt("ignore_error", 1);
    j.overwrite_del = ini.GetInt("overwrite_del", 0);
    j.acl = ini.GetInt("acl", 0);
    j.stream = ini.GetInt("stream", 0);
    j.verify = ini.GetInt("verify", 0);
    j.filter = ini.GetInt("filter", 0);
    // Going through AddJob sorts the jobs by title whatever their order in the file, and of two
    // titles that differ only in case the later section wins.
    AddJob(j);
  }
}

void Cfg::SaveJobs() {
  size_t n = jobs.size();
  for (size_t i = 0; i < n; i++) {
    const Job& j = jobs[i];
    ini.SetSection(Key("job_%d", static_cast<int>(i)));
    ini.SetStr("title", j.title);
    ini.SetStr("src", SrcToIni(j.src));
    ini.SetStr("dst", j.dst);
    ini.SetStr("cmd", j.cmd);
    ini.SetStr("include_filter", j.include_filter);
    ini.SetStr("exclude_filter", j.exclude_filter);
    ini.SetStr("fromdate_filter", j.fromdate_filter);
    ini.SetStr("todate_filter", j.todate_filter);
    ini.SetStr("minsize_filter", j.minsize_filter);
    ini.SetStr("maxsize_filter", j.maxsize_filter);
    ini.SetInt("estimate_mode", j.estimate_mode);
    ini.SetInt("disk_mode", j.disk_mode);
    ini.SetInt("ignore_error", j.ignore_error);
    ini.SetInt("overwrite_del", j.overwrite_del);
    ini.SetInt("acl", j.acl);
    ini.SetInt("stream", j.stream);
    ini.SetInt("verify", j.verify);
    ini.SetInt("filter", j.filter);
  }
  ini.SetSection(kMain);
  // Removing the section after the last job gives LoadJobs its end mark. After a deletion from
  // three jobs to two, job_2 would otherwise come back on the next load.
  ini.DelSection(Key("job_%d", static_cast<int>(n)));
}

void Cfg::LoadFinActs() {
  finacts.clear();
  for (int i = 0; i < kMaxFinActs; i++) {
    ini.SetSection(Key("finaction_%d", i));
    FinAct a;
    ini.GetStr("title", &a.title);
    if (a.title.empty()) break;
    ini.GetStr("sound", &a.sound);
    ini.GetStr("cmd", &a.cmd);
    a.section = Key("finaction_%d", i);
    for (auto [key, field] : {std::pair{"flags", &a.flags}, {"shutdown_time", &a.shutdown_time}}) {
      bool found = false;
      std::string text;
      ini.GetStr(key, &text, {}, kIniMaxEntry, &found);
      // The field keeps its default, and the original text is remembered so that SaveFinActs can
      // put it back unchanged.
      if (found && !ParseDecimalInt(text, field)) a.unreadable.emplace_back(key, text);
    }
    AddFinAct(a);
  }
}

void Cfg::SaveFinActs() {
  size_t m = finacts.size();
  for (size_t i = 0; i < m; i++) {
    const FinAct& a = finacts[i];
    ini.SetSection(Key("finaction_%d", static_cast<int>(i)));
    ini.SetStr("title", a.title);
    ini.SetStr("sound", a.sound);
    ini.SetStr("cmd", a.cmd);
    for (auto [key, value] : {std::pair{"shutdown_time", a.shutdown_time}, {"flags", a.flags}}) {
      auto bad = std::find_if(a.unreadable.begin(), a.unreadable.end(),
                              [key = key](const auto& u) { return u.first == key; });
      if (bad != a.unreadable.end()) {
        ini.SetStr(key, bad->second);
      } else {
        ini.SetInt(key, value);
      }
    }
  }
  ini.SetSection(kMain);
  // Ends the list for LoadFinActs in the same way as for the jobs.
  ini.DelSection(Key("finaction_%d", static_cast<int>(m)));
}

bool Cfg::WriteIni() {
  if (load_failed_) {
    // Replacing a file that could not be read would lose what it holds.
    errno = EACCES;
    return false;
  }
  // The four save methods change only `ini`; the file itself is written once, at the end.
  SaveMain();
  SaveHistories();
  SaveJobs();
  SaveFinActs();
  ini.SetSection(kMain);
  return ini.WriteIni();
}

bool Cfg::AddJob(const Job& job) {
  // An empty title would end the list on the next load, so it is refused here.
  if (job.title.empty() || job.src.size() > kMaxHistoryValue) return false;
  int idx = SearchJob(job.title);
  if (idx >= 0) {
    jobs[idx] = job;
    return true;
  }
  // Finds the first job with a greater title and inserts before it: "Beta" goes between "Alpha"
  // and "gamma". This relies on the list being sorted, which holds as long as jobs are added here.
  auto pos = std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) {
    return util::CompareNoCase(j.title, job.title) > 0;
  });
  jobs.insert(pos, job);
  return true;
}

bool Cfg::DelJob(int idx) {
  if (idx < 0 || idx >= static_cast<int>(jobs.size())) return false;
  // Later jobs move down by one, so indexes obtained before the call are no longer valid.
  jobs.erase(jobs.begin() + idx);
  return true;
}

int Cfg::SearchJob(std::string_view title) const {
  for (size_t i = 0; i < jobs.size(); i++) {
    if (util::EqualNoCase(jobs[i].title, title)) return static_cast<int>(i);
  }
  return -1;
}

bool Cfg::AddFinAct(const FinAct& act) {
  if (act.title.empty()) return false;
  int idx = SearchFinAct(act.title);
  if (idx >= 0) {
    // The built-in mark stays with the place in the list: replacing an action can neither set nor
    // clear it, whatever act.flags says.
    int builtin = finacts[idx].flags & FA_BUILTIN;
    finacts[idx] = act;
    finacts[idx].flags = (act.flags & ~FA_BUILTIN) | builtin;
    return true;
  }
  // Appended, not sorted, because SetBuiltinFinActs identifies the built-in actions by their
  // position.
  finacts.push_back(act);
  return true;
}

bool Cfg::DelFinAct(int idx) {
  if (idx < 0 || idx >= static_cast<int>(finacts.size())) return false;
  finacts.erase(finacts.begin() + idx);
  return true;
}

int Cfg::SearchFinAct(std::string_view title) const {
  for (size_t i = 0; i < finacts.size(); i++) {
    if (util::EqualNoCase(finacts[i].title, title)) return static_cast<int>(i);
  }
  return -1;
}

void Cfg::SetBuiltinFinActs() {
  static const struct {
    const char* title;
    int flags;
    int shutdown_time;
  } kBuiltin[] = {
      {"Normal", FA_BUILTIN, -1},
      {"Standby", FA_BUILTIN | FA_STANDBY, 60},
      {"Hibernate", FA_BUILTIN | FA_HIBERNATE, 60},
      {"Shutdown", FA_BUILTIN | FA_SHUTDOWN, 60},
  };
  for (size_t i = 0; i < 4; i++) {
    // The list grows by one at most per round, so a new action lands exactly at place i. An action
    // without the built-in mark in one of the first four places is left alone.
    if (finacts.size() <= i) {
      FinAct a;
      a.title = kBuiltin[i].title;
      a.flags = kBuiltin[i].flags;
      a.shutdown_time = kBuiltin[i].shutdown_time;
      finacts.push_back(a);
    } else if (finacts[i].flags & FA_BUILTIN) {
      // Only the title is restored; the flags and the time loaded from the file are kept.
      finacts[i].title = kBuiltin[i].title;
    }
  }
}

bool Cfg::EntryHistory(HistoryKind kind, std::string_view value) {
  // The entry lives until the call returns, so a span over this one local is enough.
  HistoryEntry e{kind, value};
  return EntryHistory(std::span<const HistoryEntry>(&e, 1));
}

bool Cfg::EntryHistory(std::span<const HistoryEntry> entries) {
  bool ok = true;
  for (const HistoryEntry& e : entries) {
    // A bad entry makes the result false but does not stop the others from being entered.
    if (e.kind < 0 || e.kind >= MAX_HISTORY_KIND || e.value.empty() ||
        e.value.size() > kMaxHistoryValue) {
      ok = false;
      continue;
    }
    auto& h = history[e.kind];
    // max_history may have changed since loading, so the list is brought to its size first; new
    // places are empty.
    if (h.size() != static_cast<size_t>(std::max(max_history, 0)))
      h.resize(static_cast<size_t>(std::max(max_history, 0)));
    if (h.empty()) continue;
    size_t k = 0;
    for (; k < h.size(); k++) {
      if (!h[k].empty() && util::EqualNoCase(h[k], e.value)) break;
    }
    // Already in front, so nothing moves. As the comparison ignores case, the stored spelling
    // stays even if the new one differs.
    if (k == 0) continue;
    if (k < h.size()) {
      // Moves entry k to the front and the ones before it down by one: {a, b, c} with k = 2
      // becomes {c, a, b}.
      std::rotate(h.begin(), h.begin() + static_cast<long>(k),
                  h.begin() + static_cast<long>(k) + 1);
    } else {
      // The last place, often still empty, makes room, so the length stays at max_history: {a, b,
      // ""} with c becomes {c, a, b}.
      h.pop_back();
      h.insert(h.begin(), std::string(e.value));
    }
  }
  return ok;
}

}  // namespace config
