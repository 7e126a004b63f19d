/*
 * Takes one run from its options to an exit code. ExecCopy turns the options into engine
 * parameters and prepares the paths, then either starts the engine through ExecCopyCore or leaves
 * the run waiting until the registry admits it. One timer serves both phases: OnTimer retries the
 * start while waiting_ is set, and adjusts the pace and polls progress while running_ is set.
 * Engine notices are passed to the event loop, where OnNotify handles them, and the end notice
 * leads to EndCopy. That closes the logs, fills the report and then hands over to a finish action
 * or to Finish.
 */
#include "app/run_controller.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "app/app_controller.h"
#include "app/mode_table.h"
#include "config/cfg.h"
#include "filter/date_size_filter.h"
#include "filter/path_filter.h"
#include "os/clock.h"
#include "os/console.h"
#include "os/fs_ops.h"
#include "os/process_priority.h"
#include "os/thread.h"
#include "util/console.h"
#include "util/debug.h"
#include "version.h"

namespace app {

namespace {

constexpr uint32_t kMiB = 1048576;
// A run that is not listing-only lets its list text gather until it is longer than this (524287);
// a listing-only run flushes whatever there is at each status update.
constexpr size_t kListFlushAt = 0x7ffff;
constexpr char kCancelledText[] = "---- Cancelled. ----";
constexpr char kErrorText[] = "Error";
constexpr char kWaitingText[] = "Waiting for other ollivex...";

// Indexed by speed level minus one, for levels 1 to 9. A larger wait means a slower run, so level
// 1 waits 95 and level 9 waits 10.
const int32_t kSpeedTable[] = {95, 90, 80, 70, 55, 40, 30, 20, 10};

// Converts to the engine's 32-bit sizes by holding at the maximum instead of wrapping: 4095 gives
// 4293918720, while 4096 would be 2^32 and becomes 4294967295. Zero and negative settings give 0.
uint32_t MiBToBytes(int64_t mib) {
  if (mib <= 0) return 0;
  int64_t b = mib * kMiB;
  return b > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(b);
}

// A signed decimal number of MiB as bytes; 0 when the text is not a number.
uint32_t BufSizeBytes(const std::string& text) {
  // strtoll reports a number out of range only through errno, so it has to be cleared first. Text
  // after the digits is ignored: "16x" counts as 16.
  errno = 0;
  char* end = nullptr;
  long long n = strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || errno != 0) return 0;
  return MiBToBytes(n);
}

std::vector<std::string> PatternItems(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  util::PathArray items = filter::SplitPatternList(text, true);
  for (int i = 0; i < items.Num(); ++i) out.push_back(items.Path(i));
  return out;
}

// For these modes ExecCopy accepts an empty destination, and passes none to the engine even when
// the options hold one.
bool NeedsNoDestination(int mode) {
  return mode == engine::MODE_DELETE || mode == engine::MODE_VERIFY_READ ||
         mode == engine::MODE_VERIFY_CHECK;
}

}  // namespace

// Level 0 or below suspends, 1 to 9 read the table (level 3 gives 80), 10 takes the configured
// wait, and anything higher runs without waiting.
int32_t SpeedWaitTick(int level, int wait_lv) {
  if (level <= 0) return engine::kWaitTickSuspend;
  if (level <= 9) return kSpeedTable[level - 1];
  if (level == 10) return wait_lv;
  return 0;
}

// The verify modes count as listing-only even without the flag, so they get no pre-search and
// write a file log only when started from the command line.
bool RunIsListingOnly(int mode, int exec_flags) {
  return (exec_flags & kExecListingOnly) || mode == engine::MODE_VERIFY ||
         mode == engine::MODE_VERIFY_READ || mode == engine::MODE_VERIFY_CHECK;
}

// Reads p->mode and p->overWrite, so the caller must set both first. The date and size filters are
// only given their defaults here; ExecCopy fills them in afterwards, as it does countTotal.
void SetInfo(const RunOptions& o, const config::Cfg& cfg, int exec_flags, int no_ui_level,
             engine::EngineNotify* notify, engine::RunParams* p) {
  const int mode = p->mode;
  const bool listing_only = RunIsListingOnly(mode, exec_flags);

  p->ctrlFlags = (o.ignore_errors ? engine::EF_IGNORE_ERR : 0) |
                 (o.no_confirm_stop ? engine::EF_AUTO_STOP : 0);
  p->lcid = 0;  // system error texts come from strerror in the process locale

  // Each condition below can only add its bit, so their order does not matter. The two
  // preallocation bits share one setting: 0 sets both, 1 only the network one, 2 only the local
  // one, and any other value neither.
  uint64_t f = 0;
  auto set = [&f](bool cond, uint64_t bit) {
    if (cond) f |= bit;
  };
  set(listing_only, engine::CF_LISTING_ONLY);
  set(!listing_only && o.file_log_mode != 0, engine::CF_LISTING);
  set(cfg.is_readosbuf, engine::CF_USE_OSCACHE_READ);
  set(o.estimate && mode != engine::MODE_DELETE && mode != engine::MODE_TEST && !listing_only,
      engine::CF_PRE_SEARCH);
  set(cfg.is_samedir_rename, engine::CF_SAMEDIR_RENAME);
  set(o.skip_empty_dir && o.filter_on, engine::CF_SKIP_EMPTYDIR);
  set(o.disk_mode == 1, engine::CF_FIX_SAMEDISK);
  set(o.disk_mode == 2 || mode == engine::MODE_TEST, engine::CF_FIX_DIFFDISK);
  set(cfg.is_autoslow_io2, engine::CF_AUTOSLOW_IOSIZE);
  set(o.acl, engine::CF_WITH_ACL);
  set(o.stream, engine::CF_WITH_ALTSTREAM);
  set(mode == engine::MODE_DELETE && o.wipe_delete && cfg.nsa_del == 0,
      engine::CF_OVERWRITE_DELETE);
  set(mode == engine::MODE_DELETE && o.wipe_delete && cfg.nsa_del != 0,
      engine::CF_OVERWRITE_DELETE_NSA);
  set(o.reparse == 0 && mode != engine::MODE_MOVE && mode != engine::MODE_DELETE,
      engine::CF_FOLLOW_REPARSE);
  set(mode == engine::MODE_MOVE && cfg.serial_move, engine::CF_SERIAL_MOVE);
  set(mode == engine::MODE_MOVE && cfg.serial_verify_move, engine::CF_SERIAL_VERIFY_MOVE);
  set(o.linkdest, engine::CF_LINKDEST);
  set(o.recreate, engine::CF_RECREATE);
  set(mode == engine::MODE_DELETE && cfg.deldir_with_filter, engine::CF_DELDIR_WITH_FILTER);
  set(cfg.large_fetch == 0, engine::CF_NO_LARGE_FETCH);
  set(cfg.writeshare_open, engine::CF_WRITESHARE_OPEN);
  set(cfg.aclerr_log, engine::CF_REPORT_ACL_ERROR);
  set(cfg.streamerr_log, engine::CF_REPORT_STREAM_ERROR);
  set(cfg.no_sacl, engine::CF_NO_SACL);
  set(cfg.write_truncate, engine::CF_WRITE_TRUNCATE);
  set(mode == engine::MODE_SYNC && cfg.del_sync, engine::CF_DEL_BEFORE_COPY);
  set(cfg.preAlloc2 == 0 || cfg.preAlloc2 == 2, engine::CF_PREALLOC_LOCAL);
  set(cfg.preAlloc2 == 0 || cfg.preAlloc2 == 1, engine::CF_PREALLOC_NET);
  set(cfg.sdcard_ovl, engine::CF_FORCE_OVERLAPPED);
  // The configured flags come after the choices above and the configured removals come last, so a
  // bit named in default_copy_unflags is off whatever asked for it.
  f |= uint64_t(cfg.default_copy_flags);
  f &= ~uint64_t(cfg.default_copy_unflags);
  p->flags = f;

  // Stays 0 for delete and test runs, which neither verify nor compute a digest.
  uint32_t v = 0;
  if (mode != engine::MODE_DELETE && mode != engine::MODE_TEST) {
    // Verify mode is itself listing-only, so it is named separately; otherwise a listing-only run
    // would ignore the verify option.
    if ((!listing_only && o.verify) || mode == engine::MODE_VERIFY) {
      v = cfg.verifyMode == 1 ? engine::VF_VERIFY_SRC : engine::VF_VERIFY;
      if (cfg.verifyRemove == 1) v |= engine::VF_FAIL_DELETE;
      if (cfg.verifyRemove == 2) v |= engine::VF_FAIL_OLDTIME;
      if (cfg.verifyRemove == 3) v |= engine::VF_FAIL_NOACTION;
      if (o.verify_info) v |= engine::VF_STORE_INFO;
      if (cfg.verifyTimestamp) v |= engine::VF_MARK_TIME;
      // Skipping the recopy needs both source verification and an overwrite rule that compares
      // files (different or newer).
      if ((v & engine::VF_VERIFY_SRC) && cfg.verifyRecopySkip &&
          (p->overWrite == engine::OW_DIFF || p->overWrite == engine::OW_NEWER))
        v |= engine::VF_RECOPY_SKIP;
    }
    if (mode == engine::MODE_VERIFY_READ) v |= engine::VF_INFO_DISP;
    if (mode == engine::MODE_VERIFY_CHECK) v |= engine::VF_INFO_CHECK;
    // Decides whether an algorithm bit is added. With nothing to verify, hashAdd 0 leaves the
    // flags at 0, while any other value asks for a digest alone.
    bool digest = true;
    if (v == 0) {
      if (cfg.hashAdd == 0) {
        digest = false;
      } else {
        v = engine::VF_DIGEST_ONLY;
      }
    }
    if (digest) {
      static const uint32_t kDigestBits[] = {
          engine::VF_MD5,   engine::VF_SHA1, engine::VF_SHA256,   engine::VF_SHA512,  0,
          engine::VF_XXH64, engine::VF_XXH3, engine::VF_SHA3_256, engine::VF_SHA3_512};
      // The range check keeps the setting inside the nine entries. Index 4 holds 0, so it adds no
      // algorithm bit, just like a value out of range.
      if (cfg.hash_mode3 >= 0 && cfg.hash_mode3 < 9) v |= kDigestBits[cfg.hash_mode3];
    }
  }
  p->verifyFlags = v;

  // Milliseconds become units of 100 nanoseconds: 2000 gives 20000000. Clamping before the
  // multiplication keeps an extreme option from overflowing 64 bits.
  p->timeDiffGrace =
      std::clamp<int64_t>(o.time_grace_ms, INT64_MIN / 10000, INT64_MAX / 10000) * 10000;
  // FlushFileLog writes a listing to the file log only when this is not 0. A verify run gets 3 on
  // a console or when given as a verify command, and any other listing gets 0 unless it is a test,
  // which adds 2.
  uint32_t fl = 0;
  if (!listing_only) {
    fl = 3;
  } else if (mode == engine::MODE_VERIFY || mode == engine::MODE_VERIFY_READ ||
             mode == engine::MODE_VERIFY_CHECK) {
    fl = (no_ui_level >= 3 || o.verify_command) ? 3 : 0;
  }
  if (mode == engine::MODE_TEST) fl |= 2;
  p->fileLogFlags = fl;

  p->debugFlags = uint32_t(cfg.debug_flags);
  p->bufSize = BufSizeBytes(o.bufsize_text);
  // An override of 0 means none was given, so the configured limit applies.
  p->maxRunNum = o.run_limit_override ? o.run_limit_override : cfg.max_runnum;
  p->netDrvMode = cfg.netdrv_mode;
  p->aclReset = cfg.acl_reset;
  p->maxOvlSize = MiBToBytes(cfg.max_ovlsize);
  p->maxOvlNum = uint32_t(std::max(cfg.max_ovlnum3, 1));
  p->maxOpenFiles = cfg.max_openfiles;
  p->maxAttrSize = MiBToBytes(cfg.max_attrsize2);
  p->maxDirSize = MiBToBytes(cfg.max_dirsize2);
  p->maxMoveSize = MiBToBytes(cfg.max_movesize);
  p->maxDigestSize = MiBToBytes(cfg.max_digestsize);
  p->maxClusterSize = uint32_t(std::max(cfg.max_clustersize, 0));
  p->minClusterSize = uint32_t(std::max(cfg.min_clustersize, 0));
  // The setting is multiplied by 1024 to give bytes. Negative values become 0, and the upper clamp
  // keeps the product within 64 bits.
  p->nbMinSizeNtfs = std::clamp<int64_t>(cfg.nonbuf_minsize_ntfs2, 0, INT64_MAX / 1024) * 1024;
  p->nbMinSizeFat = std::clamp<int64_t>(cfg.nonbuf_minsize_fat, 0, INT64_MAX / 1024) * 1024;
  p->maxLinkHash = o.link_hash_size;
  p->allowContFsize = cfg.allow_cont_fsize;
  p->notify = notify;
  p->dlsvtMode = o.dlsvt;
  // With the extended filter on, ExecCopy replaces a date default only where a date was typed, but
  // replaces both size defaults with whatever ParseSize returns.
  p->fromDateFilter = 0;
  p->toDateFilter = 0;
  p->minSizeFilter = -1;
  p->maxSizeFilter = -1;
  // copy() writes no terminating zero. Clearing the arrays first and copying at most one byte less
  // than their size keeps them terminated, with longer settings cut off.
  std::memset(p->driveMap, 0, sizeof(p->driveMap));
  std::memset(p->raidMap, 0, sizeof(p->raidMap));
  cfg.driveMap.copy(p->driveMap, sizeof(p->driveMap) - 1);
  cfg.raidMap.copy(p->raidMap, sizeof(p->raidMap) - 1);
  p->cpuAffinity = cfg.cpuAffinity;
  if (p->cpuAffinity == 2 && (mode == engine::MODE_DELETE || mode == engine::MODE_TEST))
    p->cpuAffinity = 1;
}

RunController::RunController(EventLoop* loop, AppController* dlg)
    : loop_(loop), dlg_(dlg), cfg_(dlg->cfg()), engine_(std::make_unique<engine::Ollivex>()) {}

// The timer goes first because its callback uses this object. The watcher must be joined before
// the registry closes, since its thread waits on the registry.
RunController::~RunController() {
  loop_->KillTimer(kTimerId);
  StopWatcher();
  engine_->End();
  registry_.CloseRegistry();
}

// Lets a waiting run react to a registry change before its next tick. Does nothing if a watcher
// already exists or the run is not coordinated.
void RunController::StartWatcher() {
  if (watcher_ || !registry_.IsOpen()) return;
  watching_.store(true);
  watcher_ = os::StartThread(
      [this] {
        while (watching_.load()) {
          // watching_ is checked again after the wait, so a wake-up made by StopWatcher posts
          // nothing.
          if (registry_.WaitForChange(kWaitTickMs) && watching_.load())
            loop_->Post([this] {
              // By the time the loop gets here the wait may be over, and an extra OnTimer would
              // then count as a progress tick.
              if (waiting_) OnTimer();
            });
        }
      },
      256 << 10);
  if (!watcher_) watching_.store(false);  // the ticks alone will do
}

void RunController::StopWatcher() {
  if (!watcher_) return;
  watching_.store(false);
  // The cancel is repeated until the thread has ended, because one cancel may come after the
  // thread checked watching_ but before it began to wait.
  do {
    registry_.CancelWait();
  } while (!watcher_->Join(5));
  watcher_.reset();
}

// Tries the registry once per controller. When it cannot be opened the run goes on uncoordinated,
// and a message appears only if the registry was refused.
void RunController::UseRegistry() {
  if (registry_tried_) return;
  registry_tried_ = true;
  if (registry_.OpenRegistry()) {
    // The drive table and the registry are given to each other. ExecCopy does this before
    // PreparePaths, so the link is in place when the paths are registered.
    engine_->Paths().drives().SetSlotSource(&registry_);
    registry_.SetDriveTable(&engine_->Paths().drives());
  } else if (registry_.refused()) {
    dlg_->Message(
        "", util::Format("Run registry not used: %s; this run does not wait for other olx runs",
                         registry_.why().c_str()));
  }
}

// Registers the run under drive_mask_, which must be set from the prepared paths beforehand. A
// false result means the run has to wait and ask again. Without a registry the answer is yes.
bool RunController::RegistryAllowsStart() {
  if (!registry_.IsOpen()) return true;  // not coordinated
  const int force = opts_ ? opts_->force_start : 0;
  // Delete runs and force 1 start whatever the registry answers; force 2 still asks, but with the
  // limit mode in place of the normal one.
  const bool never_waits = params_.mode == engine::MODE_DELETE || force == 1;
  const int start_mode = never_waits  ? topology::kStartForced
                         : force == 2 ? topology::kStartLimit
                                      : topology::kStartNormal;
  topology::RunStats st;
  const bool may = registry_.RegisterRun(drive_mask_, engine_->Params().cpuAffinity,
                                         params_.maxRunNum, start_mode, &st);
  if (may || never_waits) {
    // A negative writer CPU means there is no separate one, so the writer shares the reader's: 2
    // and -1 give 2 for both.
    const int reader = registry_.cpu(0), writer = registry_.cpu(1);
    engine_->SetRunCpus(reader, writer >= 0 ? writer : reader);
    return true;
  }
  if (st.running >= std::max(params_.maxRunNum, 1)) {
    DBG("waiting: the number of running olx runs is at the limit (%d)\n", params_.maxRunNum);
  } else {
    DBG("waiting: another olx run uses the same physical drive\n");
  }
  return false;
}

bool RunController::Console() const { return dlg_->no_ui_level() >= 3; }

// A run that is not listing-only needs just a log mode; a listing must also have been started from
// the command line.
bool RunController::WritesFileLog() const {
  return opts_ && opts_->file_log_mode != 0 && (!ListingOnly() || listing_with_file_log_);
}

LogHeaderFields RunController::Header() const {
  LogHeaderFields h;
  h.start = start_time_;
  h.version = OLX_VERSION_TEXT;
  h.title_suffix = dlg_->title_suffix();
  h.job_text = job_text_;
  h.file_log_name = file_log_.name();
  // An action at index 0 adds no title to the header, although StartFinishAction accepts that
  // index too.
  if (opts_ && opts_->postproc_index >= 1 && size_t(opts_->postproc_index) < cfg_.finacts.size())
    h.postproc_title = cfg_.finacts[size_t(opts_->postproc_index)].title;
  return h;
}

// Returns true when the run has started or is waiting its turn. The pointer to opts is kept and
// read by later ticks and by the report, so the options must outlive the run.
bool RunController::ExecCopy(RunOptions* opts, int exec_flags) {
  opts_ = opts;
  exec_flags_ = exec_flags;
  SetStatusLineConsole(Console());
  const std::vector<ModeEntry>& table = dlg_->mode_table();
  if (opts->command_index < 0 || size_t(opts->command_index) >= table.size() ||
      !ModeRowRuns(table[size_t(opts->command_index)]))
    return false;
  const ModeEntry& row = table[size_t(opts->command_index)];
  // Starting from a fresh struct keeps values of an earlier run out. Mode and overwrite rule are
  // set next because SetInfo bases its choices on them.
  params_ = engine::RunParams();
  params_.mode = row.mode;
  params_.overWrite = row.over_write;
  SetInfo(*opts, cfg_, exec_flags, dlg_->no_ui_level(), this, &params_);
  // Points into the controller's mode table, which must not change while FillReport may still read
  // the row.
  row_ = &row;
  report_filled_ = false;
  // Figures on the status line are for a terminal; the total they are
  // measured against is counted only for one.
  progress_line_ = opts->progress && Console() && os::IsTerminal(STDERR_FILENO);
  params_.countTotal = progress_line_ ? 1 : 0;
  const int mode = params_.mode;
  log_on_failure_ = opts->no_confirm_stop && !ListingOnly();
  listing_with_file_log_ = ListingOnly() && (exec_flags & kExecCommandLine);

  err_text_.clear();
  cancelled_ = false;
  no_errors_ = true;
  status_text_.clear();
  result_line_.clear();
  job_text_.clear();
  run_log_.Configure(opts->run_log_path, opts->run_log_on != 0);

  if (opts->sources.empty() || (!NeedsNoDestination(mode) && opts->destination.empty()))
    return false;

  std::vector<std::string> dst;
  if (!NeedsNoDestination(mode)) dst.push_back(opts->destination);

  // From here a failure clears this flag instead of returning, so that the job text can still be
  // built and StartFailed can log the reason.
  bool good = true;
  std::vector<std::string> include, exclude;
  if (opts->filter_on) {
    include = PatternItems(opts->include);
    exclude = PatternItems(opts->exclude);
    if (opts->extend_filter) {
      struct DateField {
        const std::string& text;
        bool to;
        int64_t* out;
      } dates[] = {{opts->from_date, false, &params_.fromDateFilter},
                   {opts->to_date, true, &params_.toDateFilter}};
      // An empty date leaves its default in place. After the first bad date the rest are skipped,
      // so the user sees one message and not several.
      for (const DateField& d : dates) {
        if (!good || d.text.empty()) continue;
        int64_t t = filter::ParseDate(d.text, d.to);
        if (t == filter::kBadDate) {
          dlg_->Message("", filter::kIllegalDateText);
          good = false;
        } else {
          *d.out = t;
        }
      }
      for (auto [text, out] : {std::pair{&opts->min_size, &params_.minSizeFilter},
                               std::pair{&opts->max_size, &params_.maxSizeFilter}}) {
        // A bad date or size ends the checks here as well. Unlike the dates, an empty size text is
        // also passed to ParseSize.
        if (!good) break;
        int64_t s = filter::ParseSize(*text);
        if (s == filter::kBadSize) {
          dlg_->Message("", filter::kIllegalSizeText);
          good = false;
        } else {
          *out = s;
        }
      }
    }
  }
  if (good) UseRegistry();
  // Kept in members because OnTimer prepares the paths a second time once a wait is over.
  prep_dst_ = std::move(dst);
  prep_include_ = std::move(include);
  prep_exclude_ = std::move(exclude);
  if (good && !PreparePaths()) good = false;

  // Test runs and the two verify modes without a destination leave no history; plain verify does.
  if (good && mode != engine::MODE_TEST && mode != engine::MODE_VERIFY_READ &&
      mode != engine::MODE_VERIFY_CHECK) {
    std::vector<config::HistoryEntry> h;
    if (mode == engine::MODE_DELETE) {
      h.push_back({config::DEL_HISTORY, opts->source_text});
    } else {
      h.push_back({config::SRC_HISTORY, opts->source_text});
      h.push_back({config::DST_HISTORY, opts->destination});
    }
    if (opts->filter_on) {
      h.push_back({config::INC_HISTORY, opts->include});
      h.push_back({config::EXC_HISTORY, opts->exclude});
      h.push_back({config::FROMDATE_HISTORY, opts->from_date});
      h.push_back({config::TODATE_HISTORY, opts->to_date});
      h.push_back({config::MINSIZE_HISTORY, opts->min_size});
      h.push_back({config::MAXSIZE_HISTORY, opts->max_size});
    }
    dlg_->cfg().EntryHistory(h);
    // The write to disk is put off: SaveSettings does it after the engine has been told to start,
    // or at once if the run must wait.
    settings_pending_ = true;
  }

  // A failed run needs this text too, because StartFailed writes the log block only when it is not
  // empty.
  if (good || log_on_failure_) {
    JobTextFields j;
    j.sources = opts->sources;
    j.destination = opts->destination;
    j.mode = mode;
    j.filter_on = opts->filter_on;
    j.include = opts->include;
    j.exclude = opts->exclude;
    j.command_name = row.display_name;
    j.flags = params_.flags;
    j.verify_flags = params_.verifyFlags;
    j.listing_with_file_log = listing_with_file_log_ && WritesFileLog();
    j.job_name = opts->job_name;
    job_text_ = BuildJobText(j);
  }

  if (good) {
    drive_mask_ = engine_->Paths().RunDriveMask();
    if (!RegistryAllowsStart()) {
      // The run is queued but not failed, so ExecCopy still returns true. OnTimer takes it from
      // here, woken by the timer or sooner by the watcher.
      waiting_ = true;
      SaveSettings();
      loop_->SetTimer(kTimerId, kWaitTickMs, [this] { OnTimer(); });
      StartWatcher();
      StatusLine(kWaitingText);
    } else if (!ExecCopyCore()) {
      good = false;
    }
  }
  if (good) return true;
  StartFailed();
  return false;
}

// Also called again after a wait, so it works only from members and from the options.
bool RunController::PreparePaths() {
  if (engine_->RegisterInfo(opts_->sources, prep_dst_, &params_, prep_include_, prep_exclude_))
    return true;
  status_text_ = kErrorText;
  return false;
}

// Does not call Finish: ExecCopy tells its caller by returning false, while OnTimer, which has no
// caller to tell, calls Finish itself.
void RunController::StartFailed() {
  no_errors_ = false;
  FillReport(false);
  if (!job_text_.empty() && log_on_failure_) {
    LogInitError();
  } else if (Console()) {
    // Without the log block the reason must still reach the user.
    TakeErrText();
    if (!err_text_.empty()) util::ConsoleWrite(STDOUT_FILENO, err_text_);
  }
  job_text_.clear();
}

// Expects prepared paths and a start the registry has allowed. Returns false when the file log
// cannot be created or the engine does not start.
bool RunController::ExecCopyCore() {
  // The history ring and its counter are cleared together, as UpdateStatus uses the counter to
  // tell which slots hold samples of this run.
  for (engine::ProgressInfo& h : history_) h = engine::ProgressInfo();
  poll_count_ = 0;
  remain_.ResetRun();
  meter_.Reset(params_.mode, params_.verifyFlags, (params_.flags & engine::CF_PRE_SEARCH) != 0);
  start_time_ = os::NowLocal();
  end_time_ = start_time_;
  RunReport& report = dlg_->report();
  report.start_filetime = os::NowFileTime();
  report.start_tick_ms = os::TickMs();
  // The engine starts first, so that its walk begins while the file log is
  // created and the settings are saved (on a cold disk a new file costs a
  // few reads, and replacing the settings file a flush to the device); a
  // run asked to start suspended is held from its first step, as that takes
  // long enough for a small run to finish. Everything the engine reports
  // reaches the logs and the console through this thread, after the header.
  // The file log alone comes first: a run whose log cannot be written does
  // not start.
  if (!CreateFileLog()) return false;
  // The pace asked for holds from the first byte, not from when the
  // settings are saved (which can take long on a busy disk).
  SetSpeed(false);
  const bool started = engine_->Start(&snap_, opts_ && opts_->speed_level == 0);
  OpenFileLog();
  SaveSettings();
  if (!started) {
    // Undoes what came before the start, so the log is closed and the registration does not hold
    // up other runs.
    file_log_.Close();
    registry_.UnregisterRun();
    return false;
  }
  running_ = true;
  if (cfg_.prevent_sleep) DBG("keep the system awake while the run lasts\n");
  tick_count_ = 0;
  last_change_tick_ = 0;
  // Makes the SetSpeed call below begin the automatic slowdown afresh, counted from tick 0.
  autoslow_started_ = false;
  loop_->SetTimer(kTimerId, 250, [this] { OnTimer(); });
  // The earlier call came before running_ was set and so only passed on the wait and low I/O
  // settings. This one also applies the priority and suspends or resumes the engine.
  SetSpeed(false);
  return true;
}

// Runs in one of two phases: while waiting it tries to start the run, and afterwards each 250 ms
// tick keeps the pace and the status up to date.
void RunController::OnTimer() {
  if (waiting_) {
    bool may_start = RegistryAllowsStart();
    if (may_start) {
      // What the paths were found to be before the wait is stale: the runs
      // waited for may have made, filled or emptied the destination (or a
      // source) meanwhile. They are prepared again now that no other run
      // works on these devices; should the devices come out otherwise, the
      // run registers with those and may have to wait once more.
      if (!PreparePaths()) {
        loop_->KillTimer(kTimerId);
        StopWatcher();
        waiting_ = false;
        StatusLine("");
        // RegistryAllowsStart has just registered the run, so that entry must be withdrawn before
        // giving up.
        registry_.UnregisterRun();
        StartFailed();
        Finish(-1);
        return;
      }
      const uint64_t mask = engine_->Paths().RunDriveMask();
      if (mask != drive_mask_) {
        drive_mask_ = mask;
        // The first registration was made for the old devices. If this one is refused, the timer
        // and watcher are still going and the wait simply continues.
        may_start = RegistryAllowsStart();
      }
    }
    if (may_start) {
      loop_->KillTimer(kTimerId);
      StopWatcher();
      waiting_ = false;
      StatusLine("");
      if (!ExecCopyCore()) {
        no_errors_ = false;
        FillReport(false);
        if (log_on_failure_) LogInitError();
        Finish(-1);
      }
    } else if (os::IsTerminal(STDERR_FILENO) && !StatusLineShown()) {
      // Shown again on a terminal when other output erased it; a pipe or a
      // file has it once.
      StatusLine(kWaitingText);
    }
    return;
  }
  if (!running_) return;
  uint32_t before = tick_count_++;
  // Every second tick, so the pace is looked at twice a second.
  if (before % 2 == 0) SetSpeed(true);
  int span = std::clamp(cfg_.infoSpan2, 0, 2);
  // The first tick updates at once, then every 1, 2 or 4 ticks for span 0, 1 or 2, which is every
  // 250, 500 or 1000 ms.
  if (before == 0 || tick_count_ % (1u << span) == 0) UpdateStatus(false);
}

// Timer calls only move the automatic slowdown along and pass on the wait and low I/O. Other
// calls, during a run, also set the priority and suspend or resume.
void RunController::SetSpeed(bool from_timer) {
  const int level = opts_ ? opts_->speed_level : 11;
  if (level == 10) {
    // There is no window or pointer to watch here, so the user's activity is
    // never seen: the run starts slowed down and speeds up step by step.
    if (!autoslow_started_) {
      autoslow_started_ = true;
      wait_tick_ = std::max(cfg_.wait_lv, 1);
      last_change_tick_ = tick_count_;
    } else if (from_timer && wait_tick_ > 1 && tick_count_ - last_change_tick_ >= 10) {
      // One step per 10 ticks or more, and never below 1. With wait_lv 3 the wait drops to 2 at
      // tick 11 and to 1 at tick 21, since timer calls fall on odd counts.
      --wait_tick_;
      last_change_tick_ = tick_count_;
    }
  } else {
    wait_tick_ = SpeedWaitTick(level, cfg_.wait_lv);
  }
  engine_->SetWaitTick(wait_tick_);
  engine_->SetLowIo(opts_ && opts_->low_io != 0);
  if (!from_timer && running_) {
    // A configured priority above 0 is left alone. Otherwise every level but 11 runs at idle
    // priority.
    if (cfg_.priority <= 0) SetPriority(level != 11);
    if (level == 0) {
      engine_->Suspend();
    } else {
      engine_->Resume();
    }
  }
}

void RunController::SetPriority(bool idle) {
  int want = idle ? 1 : 0;
  if (priority_idle_ == want) return;
  const bool low_io = opts_ && opts_->low_io != 0;
  // Background mode is left before the class changes and entered again afterwards if idle or low
  // I/O asks for it, so low I/O stays in background mode even at normal priority.
  if (priority_idle_ == 1 || low_io) os::SetCurrentThreadBackground(false);
  os::SetProcessPriorityClass(idle ? os::PriorityClass::kIdle : os::PriorityClass::kNormal);
  if (idle || low_io) os::SetCurrentThreadBackground(true);
  priority_idle_ = want;
}

void RunController::Post(const engine::EngineNotice& n) {
  // The notice is copied into the callback because the engine does not wait for it to be handled.
  loop_->Post([this, n] { OnNotify(n); });
}

// The callback refers to n and result on this stack, which works because the call waits for the
// loop's answer.
int RunController::Send(const engine::EngineNotice& n) {
  int result = 0;
  if (!loop_->Send([this, &n, &result] { result = OnNotify(n); })) {
    // The loop has ended: nobody can answer, so the run stops.
    if (n.kind == engine::NOTIFY_CONFIRM_ERR && n.confirm) n.confirm->result = 0;
    return 0;
  }
  return result;
}

int RunController::OnNotify(const engine::EngineNotice& n) {
  switch (n.kind) {
    case engine::NOTIFY_END:
      // Once EndCopy has run, a further end notice finds running_ false and is ignored.
      if (running_) EndCopy();
      return 0;
    case engine::NOTIFY_CONFIRM_ERR: {
      engine::ConfirmErrInfo* info = n.confirm;
      if (!info) return 0;
      // No one can be asked on a console: show the error and stop the run.
      dlg_->Message("", info->message);
      info->result = 0;
      return 0;
    }
    case engine::NOTIFY_LIST_FULL:
      // Empties the engine's list buffer at once, without waiting for the next status update.
      FlushFileLog();
      return 0;
    case engine::NOTIFY_CLOSE:
      dlg_->Message("", "force terminated");
      no_errors_ = false;
      Finish(-1);
      return 0;
    default:
      return 0;
  }
}

// Takes a snapshot and builds the status texts from it. EndCopy relies on the final call for the
// counters that decide success and for the texts of the footer.
void RunController::UpdateStatus(bool final_update) {
  engine_->GetProgress(&snap_, final_update || progress_line_);
  if (snap_.listBuf.len > 0 &&
      (ListingOnly() || ((params_.flags & engine::CF_LISTING) && snap_.listBuf.len > kListFlushAt)))
    FlushFileLog();

  StatsContext ctx;
  ctx.mode = params_.mode;
  ctx.flags = params_.flags;
  ctx.verify_flags = params_.verifyFlags;
  ctx.notate2 = cfg_.notate2 != 0;
  ctx.final_update = final_update;
  ctx.info_rate = cfg_.infoRate;
  // Remaining time can be estimated only once the pre-search has finished and the total is known.
  if ((params_.flags & engine::CF_PRE_SEARCH) && !snap_.isPreSearch) {
    remain_.Estimate(snap_, params_.mode, params_.verifyFlags, &ctx.remain_sec, &ctx.fraction);
    ctx.has_remain = true;
  }
  // Picks a sample about one second old whatever the update interval: 4 updates of 250 ms, 2 of
  // 500 ms or 1 of 1000 ms.
  const int back = 1 << (2 - std::clamp(cfg_.infoSpan2, 0, 2));
  if (!final_update && cfg_.infoRate > 0 && poll_count_ >= back)
    ctx.older = &history_[size_t((poll_count_ - back) % kHistory)];
  status_text_ = StatisticsText(snap_, ctx);
  result_line_ = ResultLine(snap_);

  const ProgressReading reading = meter_.Update(snap_);
  if (!final_update && progress_line_)
    StatusLine(ProgressLine(snap_, ctx, reading, size_t(os::TerminalColumns(STDERR_FILENO))));

  // Adding kHistory before subtracting keeps the index from going negative at poll_count_ 0. A
  // snapshot with the same execMs as the last is not stored, so neighbouring samples differ in
  // time.
  const engine::ProgressInfo& last = history_[size_t((poll_count_ + kHistory - 1) % kHistory)];
  if (poll_count_ == 0 || snap_.execMs != last.execMs) {
    history_[size_t(poll_count_ % kHistory)] = snap_;
    ++poll_count_;
  }
}

// Reached from the engine's end notice, or from CancelCopy for a run still waiting; the second
// case skips the counters and the engine's shutdown.
void RunController::EndCopy() {
  if (cfg_.priority <= 0) SetPriority(false);
  loop_->KillTimer(kTimerId);
  StatusLine("");
  const bool started = running_ && engine_->IsStarting();
  if (started) {
    end_time_ = os::NowLocal();
    UpdateStatus(true);
    const engine::TransCounters& t = snap_.total;
    // A fatal error stops the run without counting anywhere; it must not
    // end as a success.
    no_errors_ = t.errFiles == 0 && t.errDirs == 0 && t.abortCnt == 0 &&
                 snap_.preTotal.abortCnt == 0 && !cancelled_ && !engine_->StoppedByFatalError();
    // The error text must be taken before CloseLogs, which writes it, and both come before the
    // engine is ended because the last list text is still fetched from it.
    TakeErrText();
    CloseLogs();
    engine_->End();
  } else {
    status_text_ = kCancelledText;
    end_time_ = os::NowLocal();
    if (cancelled_) no_errors_ = false;
  }
  running_ = false;
  waiting_ = false;
  StopWatcher();
  // Withdrawing the entry lets runs that wait for these drives go ahead, even while a finish
  // action is still to come.
  registry_.UnregisterRun();
  engine_->SetRunCpus(-1, -1);
  if (!started && Console()) {
    // A run that never started still reports how it ended.
    WriteLogHeader(-1, Header(), false, true);
    util::ConsoleWrite(STDOUT_FILENO, FormatLogFooter(true, false, status_text_,
                                                      "(ErrFiles : 0 / "
                                                      "ErrDirs : 0)",
                                                      end_time_));
  }
  FillReport(started);
  const int code = no_errors_ ? 0 : -1;
  // The result document is complete before a finish action (a power-off,
  // say) begins; one that cannot be written makes the run fail.
  if (!dlg_->WriteReport(code)) no_errors_ = false;
  const bool verify_mode = params_.mode == engine::MODE_VERIFY ||
                           params_.mode == engine::MODE_VERIFY_READ ||
                           params_.mode == engine::MODE_VERIFY_CHECK;
  // Plain listings and cancelled runs get no finish action. If one starts, its completion callback
  // calls Finish, so nothing more may be done here.
  if (started && !cancelled_ && (!ListingOnly() || verify_mode) && StartFinishAction()) return;
  job_text_.clear();
  Finish(no_errors_ ? 0 : -1);
}

// Returns false when no valid action is chosen, and EndCopy then finishes the run itself.
bool RunController::StartFinishAction() {
  const int index = opts_ ? opts_->postproc_index : -1;
  if (index < 0 || size_t(index) >= cfg_.finacts.size()) return false;
  FinishRun run;
  run.had_errors = !no_errors_;
  // A process that exits with -1 shows 255 to its parent, since only the low eight bits are kept.
  run.exit_status = no_errors_ ? 0 : 255;
  // The header names the file log the run has just closed.
  LogHeaderFields h = Header();
  h.file_log_name = file_log_.last_name();
  run.log_header = FormatLogHeader(h, true);
  run.err_text = err_text_;
  const bool no_errors_line =
      err_text_.empty() && snap_.total.errFiles == 0 && snap_.total.errDirs == 0;
  run.log_footer = FormatLogFooter(true, no_errors_line, status_text_, result_line_, end_time_);
  run.file_log = file_log_.last_name();

  FinishAction::World world;
  world.loop = loop_;
  world.message = [this](std::string_view caption, std::string_view text) {
    dlg_->Message(caption, text);
  };
  world.status = [](std::string_view text, bool transient) {
    // The countdown's every second is for a terminal, not for a log.
    if (transient && !os::IsTerminal(STDERR_FILENO)) return;
    StatusLine(text);
  };
  // No other run registered on this machine (or none that can be known of).
  world.last_run = [this] { return registry_.OtherRuns() <= 0; };
  finish_ = std::make_unique<FinishAction>(std::move(world), cfg_);
  const int code = no_errors_ ? 0 : -1;
  // On a console the program closes after every run, whatever the action
  // asks for.
  finish_->Start(cfg_.finacts[size_t(index)], std::move(run), true, [this, code](bool) {
    job_text_.clear();
    Finish(code);
  });
  return true;
}

void RunController::Finish(int exit_code) {
  loop_->KillTimer(kTimerId);
  // Does nothing if the report is already filled. It matters for ends that bypass EndCopy, such as
  // a forced termination.
  FillReport(running_);
  dlg_->Finish(exit_code);
}

// The first call of a run wins, so the state at that moment is what gets reported, and later calls
// change nothing.
void RunController::FillReport(bool started) {
  if (report_filled_ || !opts_) return;
  report_filled_ = true;
  RunReport& r = dlg_->report();
  r.options = *opts_;
  r.verify_mode = cfg_.verifyMode;
  if (row_) {
    r.command = row_->command;
    r.command_title = row_->display_name;
  }
  r.mode = params_.mode;
  r.over_write = params_.overWrite;
  r.has_params = true;
  r.flags = params_.flags;
  r.verify_flags = params_.verifyFlags;
  r.started = started;
  r.cancelled = cancelled_;
  const engine::TransCounters& t = snap_.total;
  // A cancelled run is reported as cancelled only, even if the engine counted an abort for it.
  r.stopped = started && !cancelled_ &&
              (engine_->StoppedByFatalError() || t.abortCnt != 0 || snap_.preTotal.abortCnt != 0);
  if (started) {
    r.total = t;
    r.run_ms = snap_.elapsedMs;
    for (int i = 0; i < engine::kCheckKinds; ++i) r.check_kinds[i] = snap_.checkKinds[i];
  }
  engine_->TakeErrRecords(&r.errors, &r.errors_more);
  r.file_log = file_log_.IsOpen() ? file_log_.name() : file_log_.last_name();
  if (started && !ListingOnly() && run_log_.on()) r.run_log = run_log_.path();
}

// What a cancel does depends on the phase: it cuts short a finish action, closes an idle program,
// ends a waiting run directly, or asks a running engine to abort.
void RunController::CancelCopy() {
  if (finish_ && finish_->active()) {
    // The run is over: what is left of its finish action is skipped.
    finish_->Cancel();
    return;
  }
  loop_->KillTimer(kTimerId);
  if (!waiting_ && !running_) {
    // Nothing runs: the program closes.
    Finish(-1);
    return;
  }
  if (!Console()) dlg_->Message("", "CancelCopy (aborted by system or etc.)");
  if (running_) {
    // A second cancel, made while the engine is already aborting, gives up on an orderly end and
    // finishes at once.
    if (cancelled_ && engine_->IsAborted()) {
      dlg_->Message("", "force terminated");
      no_errors_ = false;
      Finish(-1);
      return;
    }
    // A run held at speed level 0 is resumed first, so it is not left suspended while asked to
    // stop. EndCopy follows when the engine sends its end notice.
    engine_->Resume();
    cancelled_ = true;
    engine_->Abort(false);
    return;
  }
  // Queued behind other runs: end without starting the engine.
  cancelled_ = true;
  StatusLine("");
  EndCopy();
}

// ---- Logs ----

void RunController::TakeErrText() { engine_->TakeErrText(&err_text_); }

void RunController::SaveSettings() {
  if (!settings_pending_) return;
  settings_pending_ = false;
  dlg_->cfg().WriteIni();
}

// Only creates the file; OpenFileLog writes the header later. A run that wants no file log passes.
bool RunController::CreateFileLog() {
  if (!WritesFileLog()) return true;
  if (file_log_.Open(opts_->file_log_mode, opts_->file_log_name, cfg_.user_dir, start_time_))
    return true;
  // Saved straight away, because the calls below may change errno before the message is built.
  const int err = errno;
  const std::string shown = file_log_.name().empty() ? cfg_.user_dir + "/Log" : file_log_.name();
  file_log_.Close();
  dlg_->Message("File log",
                util::Format("CreateFile(%s %d) : %s", std::strerror(err), err, shown.c_str()));
  return false;
}

// The log file is already open by now. This puts the header in it and on the console, before any
// list text that reaches them through this thread.
void RunController::OpenFileLog() {
  const bool console = Console();
  if (WritesFileLog()) {
    if (file_log_.IsOpen() || console) {
      StatusLine("");
      WriteLogHeader(file_log_.fd(), Header(), console, console);
    }
  } else if (console) {
    StatusLine("");
    WriteLogHeader(-1, Header(), false, true);
  }
}

// Listing text is the output of a listing-only run and so goes to the console, plus the file log
// if fileLogFlags allow it; for other runs it goes to the file log alone.
void RunController::FlushFileLog() {
  std::string text;
  engine_->TakeListText(&text);
  if (text.empty()) return;
  if (ListingOnly()) {
    if (Console()) {
      StatusLine("");
      util::ConsoleWrite(STDOUT_FILENO, text);
    }
    if (params_.fileLogFlags) file_log_.Append(text);
  } else {
    file_log_.Append(text);
  }
}

// Uses err_text_, the status texts and end_time_, so EndCopy must have set them all.
void RunController::CloseLogs() {
  const bool console = Console();
  const bool no_errors_line =
      err_text_.empty() && snap_.total.errFiles == 0 && snap_.total.errDirs == 0;
  // The run log gets its whole block here in one go: header, errors, footer. Listing-only runs
  // leave no block.
  if (!ListingOnly() && run_log_.on() && run_log_.Open()) {
    WriteLogHeader(run_log_.fd(), Header(), true, false);
    run_log_.Append(err_text_);
    run_log_.Append(FormatLogFooter(false, no_errors_line, status_text_, result_line_, end_time_));
    run_log_.Close();
  }
  if (console && !err_text_.empty()) {
    StatusLine("");
    util::ConsoleWrite(STDOUT_FILENO, err_text_);
  }
  std::string footer = FormatLogFooter(true, no_errors_line, status_text_, result_line_, end_time_);
  if (WritesFileLog() && file_log_.IsOpen()) {
    // The remaining list text has to go out before the footer, which closes the log.
    FlushFileLog();
    file_log_.Append(footer);
  } else {
    FlushFileLog();  // a listing still reaches the console
  }
  if (console) {
    StatusLine("");
    util::ConsoleWrite(STDOUT_FILENO, footer);
  }
  file_log_.Close();
}

// Writes the log block for a run that failed before it got going, in place of the one CloseLogs
// writes.
void RunController::LogInitError() {
  const bool console = Console();
  // start_time_ is otherwise set only in ExecCopyCore, which a run failing earlier never reached.
  start_time_ = os::NowLocal();
  run_log_.Open();
  StatusLine("");
  WriteLogHeader(run_log_.fd(), Header(), console, console);
  // Text taken earlier is not fetched again.
  if (err_text_.empty()) {
    TakeErrText();
    if (!err_text_.empty()) {
      run_log_.Append(err_text_);
      if (console) util::ConsoleWrite(STDOUT_FILENO, err_text_);
    }
  }
  run_log_.Append("Initialize Error\r\n\r\n");
  if (console) util::ConsoleWrite(STDOUT_FILENO, "Initialize Error\r\n\r\n");
  run_log_.Close();
}

}  // namespace app
