// Settings store: every persistent setting of olx, the named jobs, the finish
// actions and the input histories, loaded from and saved to the INI file.
//
// The controller owns one Cfg for the life of the process and uses it on its
// own thread only. Between processes the INI file's lock serialises loads and
// saves of the same file. Field names are the [main] key names.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/ini_file.h"

namespace config {

// A named job (section "job_%d").
struct Job {
  std::string title;
  std::string src;  // source list text, one path a line (CRLF)
  std::string dst;
  std::string cmd;  // command name
  std::string include_filter;
  std::string exclude_filter;
  std::string fromdate_filter;
  std::string todate_filter;
  std::string minsize_filter;
  std::string maxsize_filter;
  int estimate_mode = 0;
  int disk_mode = 0;
  int ignore_error = 1;
  int overwrite_del = 0;
  int acl = 0;
  int stream = 0;
  int verify = 0;
  int filter = 0;  // the filter texts take part
};

// A finish action (section "finaction_%d").
struct FinAct {
  std::string title;
  std::string sound;
  std::string cmd;
  int flags = 0;
  int shutdown_time = -1;  // seconds; -1 none

  // Set on load: the section it came from, and each numeric key whose text
  // is not a decimal number ("flags", "shutdown_time") with that text. Such
  // a key holds its default here and is saved back as the file had it.
  std::string section;
  std::vector<std::pair<std::string, std::string>> unreadable;
};

// FinAct::flags.
constexpr int FA_BUILTIN = 0x1;             // one of the built-in actions
constexpr int FA_SOUND_ON_ERROR = 0x2;      // the sound only after errors
constexpr int FA_CMD_ON_ERROR = 0x4;        // the commands only after errors
constexpr int FA_NO_POWER_ON_ERROR = 0x8;   // no power action after errors
constexpr int FA_WAIT_CMD = 0x10;           // wait for each command
constexpr int FA_FORCE_POWER = 0x20;        // power action despite inhibitors
constexpr int FA_STANDBY = 0x40;            // suspend
constexpr int FA_HIBERNATE = 0x80;          // hibernate
constexpr int FA_SHUTDOWN = 0x100;          // power off
constexpr int FA_CMD_NO_ERROR = 0x200;      // the commands only without errors
constexpr int FA_WEBHOOK = 0x400;           // post the web hook
constexpr int FA_WEBHOOK_ON_ERROR = 0x800;  // the web hook only after errors
constexpr int FA_CLOSE_NO_ERROR = 0x1000;   // close the program without errors
constexpr int FA_CLOSE = 0x2000;            // close the program in any case

// The nine input histories.
enum HistoryKind {
  SRC_HISTORY,
  DST_HISTORY,
  DEL_HISTORY,
  INC_HISTORY,
  EXC_HISTORY,
  FROMDATE_HISTORY,
  TODATE_HISTORY,
  MINSIZE_HISTORY,
  MAXSIZE_HISTORY,
  MAX_HISTORY_KIND
};

struct HistoryEntry {
  HistoryKind kind;
  std::string_view value;
};

// Default INI file name.
constexpr const char* kDefaultIniName = "Ollivex2.ini";
// Current INI file version.
constexpr int kIniVersion = 2;
// Longest job source text and history entry.
constexpr size_t kMaxHistoryValue = 8191;

// Chooses the settings directory. `olx_home` (the environment variable
// OLX_HOME), when non-empty, names it outright. Otherwise the program
// directory when `exe_dir_writable` and it is not a system directory;
// otherwise `xdg_config_home`/olx, else `home`/.config/olx. Returns false when
// none can be formed. `per_user` tells whether the per-user rule applied.
bool ChooseSettingsDir(const std::string& exe_dir, bool exe_dir_writable, const char* olx_home,
                       const char* xdg_config_home, const char* home, std::string* dir,
                       bool* per_user);
// True for the program directories that belong to the system (/usr, /bin,
// /sbin, /lib*, /opt, /etc, /var, /snap and below).
bool IsSystemDir(std::string_view dir);

class Cfg {
 public:
  Cfg();
  ~Cfg();
  Cfg(const Cfg&) = delete;
  Cfg& operator=(const Cfg&) = delete;

  // ReadIni, then the built-in finish actions (SetBuiltinFinActs).
  bool Init(const std::string& user_dir = "", const std::string& virtual_dir = "",
            const std::string& ini_name = "");
  // Locates the settings directory (`user_dir` when given, else the rule of
  // ChooseSettingsDir), migrates an INI file from the program directory into
  // a per-user directory, loads every key, the histories, the jobs and the
  // finish actions, and creates the file with the defaults when it does not
  // exist. `ini_name` is a bare file name (default kDefaultIniName). A file
  // without a current version is moved to "<name>.bak" and the defaults are
  // used. `virtual_dir` has no meaning on this platform and is ignored.
  // Returns false when the name is not a bare file name or no settings
  // directory can be formed or created.
  bool ReadIni(const std::string& user_dir = "", const std::string& virtual_dir = "",
               const std::string& ini_name = "");
  // Saves every stored key, the histories, the jobs and the finish actions;
  // keys and sections the store does not know are kept. False when the file
  // cannot be written.
  bool WriteIni();

  // Jobs, sorted by title without case.
  bool AddJob(const Job& job);
  bool DelJob(int idx);
  int SearchJob(std::string_view title) const;

  // Finish actions; the first four are the built-in ones after Init.
  bool AddFinAct(const FinAct& act);
  bool DelFinAct(int idx);
  int SearchFinAct(std::string_view title) const;
  // Makes positions 0..3 hold "Normal", "Standby", "Hibernate", "Shutdown".
  void SetBuiltinFinActs();

  // Puts each value at the front of its history (an existing entry, found
  // without case, moves there and keeps its spelling). False when any value
  // was empty or too long (that one is skipped, the others are still done).
  bool EntryHistory(std::span<const HistoryEntry> entries);
  bool EntryHistory(HistoryKind kind, std::string_view value);

  // Smallest allowed bufsize (MiB) for the current max_ovlsize/max_ovlnum3.
  int MinBufSize() const;
  // Resets every setting to its default and empties the lists.
  void SetDefaults();

  // Where the settings live.
  std::string user_dir;  // settings directory (no trailing '/')
  std::string exe_dir;   // directory of the program
  std::string ini_path;  // user_dir + "/" + INI name
  TInifile ini;

  // [main]
  int ini_version;
  int bufsize;
  int max_runnum;
  int max_ovlnum3;
  int max_ovlsize;
  int max_openfiles;
  int max_attrsize2;
  int max_dirsize2;
  int max_movesize;
  int max_digestsize;
  int max_clustersize;
  int min_clustersize;
  int write_truncate;
  int64_t nonbuf_minsize_ntfs2;
  int64_t nonbuf_minsize_fat;
  int64_t timediff_grace;
  int is_readosbuf;
  int writeshare_open;
  int max_history;
  std::string def_copy_mode;
  std::string shl_copy_mode;
  std::string drg_copy_mode;
  int64_t default_copy_flags;
  int64_t default_copy_unflags;
  int skip_empty_dir;
  int force_start;
  int ignore_error;
  int estimate_mode;
  int disk_mode;
  int netdrv_mode;
  int acl_reset;
  int is_toplevel;
  int is_errlog;
  int filelog_mode;
  int filelog_flags;
  int aclerr_log;
  int streamerr_log;
  int debug_flags;
  int debug_main_flags;
  int test_mode;
  int is_samedir_rename;
  int exec_confirm;
  int lcid;
  int wait_lv;
  int is_autoslow_io2;
  int speed_level;
  int priority;
  int lowIo;
  int overwrite_del;
  int acl;
  int stream;
  int verify;
  int no_sacl;
  int notate2;
  int cpuAffinity;
  int preAlloc2;
  int sdcard_ovl;
  int use_overlapio;
  int hash_mode3;
  int verifyMode;
  int verifyRemove;
  int verifyTimestamp;
  int verifyRecopySkip;
  int verifyInfo;
  int hashAdd;
  int nsa_del;
  int deldir_with_filter;
  int move_attr;
  int serial_move;
  int serial_verify_move;
  int del_sync;
  int reparse2;
  int linkdest;
  int max_linkhash;
  int64_t allow_cont_fsize;
  int recreate;
  int extend_filter;
  int taskbarMode;
  int finish_notify;
  int finish_notify_tout;
  int prevent_sleep;
  int dlsvt;
  int large_fetch;
  int dirsel;
  int infoSpan2;
  int infoRate;
  std::string hookurl;   // may hold a secret: never logged
  std::string hookpost;  // may hold a secret: never logged
  std::set<std::string> disp_modes;
  std::array<int, 4> win_pos;
  std::string driveMap;
  std::string raidMap;
  std::string status_font2;
  int status_fontsize;
  // Run log path: a bare name from the file is placed in user_dir.
  std::string logfile;
  // Program used for standby, hibernation and power-off (read only).
  std::string power_cmd;
  // Time limit of a web hook request, seconds (read only).
  int hook_timeout;

  // Histories, most recent first; each holds max_history entries ("" when
  // unused).
  std::array<std::vector<std::string>, MAX_HISTORY_KIND> history;
  std::vector<Job> jobs;
  std::vector<FinAct> finacts;

 private:
  void LoadMain();
  // Brings every numeric setting the run depends on into the range it works
  // with (after the corrections the file format itself defines).
  void KeepInWorkingRange();
  // True when `name` was corrected on load and still holds the corrected
  // `value`: the save then keeps the file's own text for it.
  bool KeepsFileText(std::string_view name, int64_t value) const;
  void SaveMain();
  void LoadHistories();
  void SaveHistories();
  void LoadJobs();
  void SaveJobs();
  void LoadFinActs();
  void SaveFinActs();
  void MigrateFromExeDir(const std::string& ini_name);

  // The file exists but could not be read: saving would replace it with
  // defaults, so WriteIni refuses.
  bool load_failed_ = false;
  // Saved keys whose loaded value was out of range, with the value used.
  std::vector<std::pair<const char*, int64_t>> corrected_;
};

// Section names of the histories, in HistoryKind order.
extern const char* const kHistorySections[MAX_HISTORY_KIND];

}  // namespace config
