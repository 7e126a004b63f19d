// The run request the controller hands to the engine, and the records that
// travel back: counters, progress snapshot, error confirmation and the
// notification sink. Plain data; copied whole by Ollivex::RegisterInfo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace util {
class Mutex;
}  // namespace util

namespace engine {

// Run modes (RunParams::mode). 3 and 6 are not used.
constexpr int32_t MODE_COPY = 1;
constexpr int32_t MODE_EXIST = 2;
constexpr int32_t MODE_SYNC = 4;
constexpr int32_t MODE_MOVE = 5;
constexpr int32_t MODE_DELETE = 7;
constexpr int32_t MODE_VERIFY = 8;
constexpr int32_t MODE_VERIFY_READ = 9;
constexpr int32_t MODE_VERIFY_CHECK = 10;
constexpr int32_t MODE_TEST = 11;

// Overwrite sub-modes (RunParams::overWrite).
constexpr int32_t OW_NONE = 1;
constexpr int32_t OW_DIFF = 2;
constexpr int32_t OW_NEWER = 3;
constexpr int32_t OW_ALWAYS = 5;

// Control bits (RunParams::ctrlFlags).
constexpr uint32_t EF_IGNORE_ERR = 0x1;
constexpr uint32_t EF_AUTO_STOP = 0x2;

// Copy flags (RunParams::flags).
constexpr uint64_t CF_USE_OSCACHE_READ = 0x2;
constexpr uint64_t CF_USE_OSCACHE_WRITE = 0x4;
constexpr uint64_t CF_PRE_SEARCH = 0x8;
constexpr uint64_t CF_SAMEDIR_RENAME = 0x10;
constexpr uint64_t CF_SKIP_EMPTYDIR = 0x20;
constexpr uint64_t CF_FIX_SAMEDISK = 0x40;
constexpr uint64_t CF_FIX_DIFFDISK = 0x80;
constexpr uint64_t CF_AUTOSLOW_IOSIZE = 0x100;
constexpr uint64_t CF_WITH_ACL = 0x200;
constexpr uint64_t CF_WITH_ALTSTREAM = 0x400;
constexpr uint64_t CF_OVERWRITE_DELETE = 0x800;
constexpr uint64_t CF_OVERWRITE_DELETE_NSA = 0x1000;
constexpr uint64_t CF_WIPE_SYSRANDOM = 0x2000;
constexpr uint64_t CF_FOLLOW_REPARSE = 0x4000;
constexpr uint64_t CF_COMPARE_CREATETIME = 0x8000;
constexpr uint64_t CF_SERIAL_MOVE = 0x10000;
constexpr uint64_t CF_SERIAL_VERIFY_MOVE = 0x20000;
constexpr uint64_t CF_LINKDEST = 0x40000;
constexpr uint64_t CF_RECREATE = 0x80000;
constexpr uint64_t CF_DELDIR_WITH_FILTER = 0x100000;
constexpr uint64_t CF_NET_OVL_LIMIT = 0x200000;
constexpr uint64_t CF_NO_LARGE_FETCH = 0x400000;
constexpr uint64_t CF_WRITESHARE_OPEN = 0x800000;
constexpr uint64_t CF_LISTING = 0x1000000;
constexpr uint64_t CF_LISTING_ONLY = 0x2000000;
constexpr uint64_t CF_REPORT_ACL_ERROR = 0x20000000;
constexpr uint64_t CF_REPORT_STREAM_ERROR = 0x40000000;
constexpr uint64_t CF_NO_SACL = 0x100000000;
constexpr uint64_t CF_WRITE_TRUNCATE = 0x200000000;
constexpr uint64_t CF_CASE_SENSITIVE = 0x400000000;
constexpr uint64_t CF_DEL_BEFORE_COPY = 0x800000000;
constexpr uint64_t CF_PREALLOC_LOCAL = 0x1000000000;
constexpr uint64_t CF_PREALLOC_NET = 0x2000000000;
constexpr uint64_t CF_FORCE_OVERLAPPED = 0x4000000000;

// Verify flags (RunParams::verifyFlags). The low byte picks the digest.
constexpr uint32_t VF_MD5 = 0x1;
constexpr uint32_t VF_SHA1 = 0x2;
constexpr uint32_t VF_SHA256 = 0x4;
constexpr uint32_t VF_SHA512 = 0x8;
constexpr uint32_t VF_SHA3_256 = 0x10;
constexpr uint32_t VF_XXH64 = 0x20;
constexpr uint32_t VF_XXH3 = 0x40;
constexpr uint32_t VF_SHA3_512 = 0x80;
constexpr uint32_t VF_VERIFY = 0x100;
constexpr uint32_t VF_VERIFY_SRC = 0x200;
constexpr uint32_t VF_DIGEST_ONLY = 0x400;
constexpr uint32_t VF_FAIL_DELETE = 0x1000;
constexpr uint32_t VF_FAIL_OLDTIME = 0x2000;
constexpr uint32_t VF_FAIL_NOACTION = 0x4000;
constexpr uint32_t VF_STORE_INFO = 0x10000;
constexpr uint32_t VF_INFO_DISP = 0x20000;
constexpr uint32_t VF_INFO_CHECK = 0x40000;
constexpr uint32_t VF_MARK_TIME = 0x800000;
constexpr uint32_t VF_RECOPY_SKIP = 0x1000000;
// Time stamp given to unverified copies when the run marks them (FILETIME of
// 1980-01-02 00:00:00 UTC); with VF_RECOPY_SKIP a destination carrying it
// is verified instead of copied again.
constexpr int64_t kMarkTime = 119600928000000000LL;

// Notification kinds sent to the controller.
constexpr int NOTIFY_END = 0;          // posted: the run has ended
constexpr int NOTIFY_CONFIRM_ERR = 1;  // sent, with the error to answer
constexpr int NOTIFY_LIST_FULL = 3;    // sent: write the listing out and empty it
constexpr int NOTIFY_CLOSE = 0x10;     // posted: the engine is inconsistent; close

struct ConfirmErrInfo;

// One notification: its kind and, with NOTIFY_CONFIRM_ERR, the error the
// controller answers (it writes ConfirmErrInfo::result; the engine thread
// that sent it owns the record and waits for the answer).
struct EngineNotice {
  int kind = NOTIFY_END;
  ConfirmErrInfo* confirm = nullptr;
};

// The controller's side of the notifications. Implemented by the controller's
// event loop (tests implement it directly). Called from engine threads: Post
// returns at once; Send blocks the calling engine thread until the controller's
// thread has handled the notification and returns its answer. The controller
// must not wait for engine threads while it handles a Send.
class EngineNotify {
 public:
  virtual ~EngineNotify() = default;
  virtual void Post(const EngineNotice& notice) = 0;
  virtual int Send(const EngineNotice& notice) = 0;
};

// The whole run request. The controller fills every field; the engine does not
// read these yet: maxAttrSize, maxMoveSize, maxLinkHash (the extended data,
// move and hard-link stages), driveMap, raidMap, maxRunNum, netDrvMode (drive
// identification and the run registry) and aclReset (directory removal).
// lcid has no meaning on Linux; fileLogFlags is the controller's own.
struct RunParams {
  uint32_t ctrlFlags = 0;  // EF_*
  int32_t mode = MODE_COPY;
  int32_t overWrite = OW_DIFF;
  uint64_t flags = 0;        // CF_*
  uint32_t verifyFlags = 0;  // VF_*
  int32_t dlsvtMode = 0;  // daylight-saving grace: 0 never, 1 not full-featured volumes, 2 always
  int64_t timeDiffGrace = 0;  // 100-ns units
  uint32_t fileLogFlags = 0;  // controller only
  uint32_t debugFlags = 0;    // 0x1 compare lines, 0x2 read trace, 0x4 dir(s), 0x8 dir(d)
  uint32_t bufSize = 0;       // main buffer, bytes
  int32_t maxOpenFiles = 0;
  uint32_t maxOvlSize = 0;  // largest single read or write, bytes
  uint32_t maxOvlNum = 0;   // async I/O slots per stream; 1 = synchronous
  uint32_t maxAttrSize = 0;
  uint32_t maxDirSize = 0;
  uint32_t maxMoveSize = 0;
  uint32_t maxDigestSize = 0;
  uint32_t maxClusterSize = 0;
  uint32_t minClusterSize = 0;
  int64_t nbMinSizeNtfs = 0;  // bytes; O_DIRECT threshold on full-featured local volumes
  int64_t nbMinSizeFat = 0;   // bytes; the same for other local volumes
  int32_t maxLinkHash = 0;
  int64_t allowContFsize = 0;
  EngineNotify* notify = nullptr;  // receives all notifications; not owned
  uint32_t lcid = 0;               // language of system error texts; unused on Linux
  int64_t fromDateFilter = 0;      // FILETIME; 0 = no lower limit
  int64_t toDateFilter = 0;        // FILETIME; 0 = no upper limit
  int64_t minSizeFilter = -1;      // -1 = no lower limit
  int64_t maxSizeFilter = -1;      // -1 = no upper limit
  char driveMap[64] = {};
  char raidMap[32] = {};
  int32_t maxRunNum = 0;
  int32_t netDrvMode = 0;
  int32_t aclReset = 0;
  int32_t cpuAffinity = 0;      // 0 none, 1 reader+writer on one CPU, 2 on separate CPUs
  int32_t dupRenameActive = 0;  // written back by RegisterInfo
  // For a progress display: count the run's total (files and bytes to
  // handle) on a thread of its own beside the run (runs with CF_PRE_SEARCH
  // have their estimate pass instead), and name each file as it is written
  // (ProgressInfo::curPath).
  int32_t countTotal = 0;
};

// Forty counters of a run, in this order. Worker threads add to them with
// relaxed atomic increments (AddCount, run_context.h); GetProgress copies them
// without a lock, so a copy may be a moment old.
struct TransCounters {
  uint64_t readDirs;
  uint64_t readFiles;
  uint64_t readAclStream;
  uint64_t readTrans;
  uint64_t writeDirs;
  uint64_t writeFiles;
  uint64_t linkFiles;
  uint64_t writeStreams;
  uint64_t writeTrans;
  uint64_t verifyFiles;
  uint64_t verifySrcTrans;
  uint64_t verifyDstTrans;
  uint64_t deleteDirs;
  uint64_t deleteFiles;
  uint64_t deleteTrans;
  uint64_t skipDirs;
  uint64_t skipFiles;
  uint64_t skipTrans;
  uint64_t filterSrcSkips;
  uint64_t filterDelSkips;
  uint64_t filterDstSkips;
  uint64_t moveKeepFiles;
  uint64_t errFiles;  // totals: computed in snapshots only
  uint64_t errDirs;
  uint64_t errTrans;
  uint64_t rErrDirs;
  uint64_t rErrFiles;
  uint64_t rErrTrans;
  uint64_t wErrDirs;
  uint64_t wErrFiles;
  uint64_t wErrTrans;
  uint64_t dErrDirs;
  uint64_t dErrFiles;
  uint64_t dErrTrans;
  uint64_t rErrAclStreamTrans;
  uint64_t rErrAclStream;
  uint64_t wErrAclStreamTrans;
  uint64_t wErrAclStream;
  uint64_t openRetry;
  uint64_t abortCnt;
};
static_assert(sizeof(TransCounters) == 40 * sizeof(uint64_t));

// A text buffer owned by the engine: base, used length in bytes, and the lock
// to hold while reading it. The base stays valid until Ollivex is destroyed.
struct TextBufRef {
  const char* buf = nullptr;
  size_t len = 0;  // only meaningful while `lock` is held; re-read it then
  util::Mutex* lock = nullptr;
};

// How far the count of a run's total (RunParams::countTotal) has come.
constexpr int32_t COUNT_NONE = 0;      // not counted
constexpr int32_t COUNT_RUNNING = 1;   // still counting: the figures only grow
constexpr int32_t COUNT_COMPLETE = 2;  // every source has been counted

// Outcomes of verify_read and verify_check per file, indexed by the bit
// position of verify::LineKind (Info, NoInfo, VerifyOK, SizeNG, VerifyNG,
// ReadErr, InfoErr, Symlink).
constexpr int kCheckKinds = 8;

// Snapshot filled by Ollivex::GetProgress.
struct ProgressInfo {
  int32_t isPreSearch = 0;
  int32_t isDelPhase = 0;
  TransCounters preTotal{};
  TransCounters total{};
  uint32_t elapsedMs = 0;
  uint32_t execMs = 0;
  int32_t isSameDrive = 0;
  uint32_t ctrlFlags = 0;
  int32_t waitTick = 0;
  TextBufRef errBuf;    // CRLF-separated UTF-8 error lines
  TextBufRef listBuf;   // listing lines
  std::string curPath;  // filled only when asked for; at most 2,080 bytes
  // The counted total: in a copy, the files and bytes to write; in a verify
  // run, the pairs and bytes (one side) to compare; in a delete run, what is
  // to be deleted; in verify_read and verify_check, the files to examine.
  int32_t countState = COUNT_NONE;
  uint64_t countFiles = 0;
  uint64_t countBytes = 0;
  uint64_t checkKinds[kCheckKinds] = {};
};

// One error the run reported, as it was composed: `line` is the text of the
// error text's line ("operation(system text code) : path").
struct ErrorRecord {
  std::string line;
  std::string operation;  // the operation text
  std::string path;       // empty when the error names none
  uint32_t code = 0;      // errno, 0 when none is shown
  bool fatal = false;     // the error stopped the run
};

// Passed (by address) with NOTIFY_CONFIRM_ERR.
struct ConfirmErrInfo {
  std::string message;         // the composed error line
  int32_t allowContinue = 0;   // 0 for fatal errors
  const char* path = nullptr;  // or null
  uint32_t errorCode = 0;      // errno, 0 when none
  int32_t result = 2;          // answer: 0 stop the run, 1 ignore all further errors, 2 continue
};

}  // namespace engine
