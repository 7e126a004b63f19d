/*
 * Prepares, starts, times and ends the runs of the copy engine on the controller's side.
 * RegisterInfo stores the request and checks buffer sizes, filters and paths; Start relies on that
 * result, allocates what the mode needs and starts consumers before producers, holding them at a
 * gate until the whole set is up. Workers add to counters through one current pointer, which
 * NextPass moves from the pre-search totals to the real ones, while GetProgress takes snapshots of
 * both. End aborts, wakes, joins and only then frees, so nothing a worker uses goes away under it.
 */
#include "engine/ollivex.h"

#include <algorithm>
#include <cstring>

#include "os/clock.h"
#include "os/file.h"
#include "util/console.h"
#include "util/debug.h"

namespace engine {

namespace {

constexpr uint64_t kMiB = 1 << 20;

// Reads the counters as an array of 64-bit words, each with a relaxed atomic load, because workers
// may be adding meanwhile. Each word is whole, but the words need not belong to the same instant.
// The cast needs TransCounters to hold nothing but 64-bit counters.
TransCounters Snapshot(const TransCounters& c) {
  TransCounters out;
  const uint64_t* src = reinterpret_cast<const uint64_t*>(&c);
  uint64_t* dst = reinterpret_cast<uint64_t*>(&out);
  for (size_t i = 0; i < sizeof(TransCounters) / sizeof(uint64_t); i++)
    dst[i] =
        std::atomic_ref<uint64_t>(const_cast<uint64_t&>(src[i])).load(std::memory_order_relaxed);
  // The error sums come from the local copy, so within one snapshot they agree with their read,
  // write and delete parts.
  out.errFiles = out.rErrFiles + out.wErrFiles + out.dErrFiles;
  out.errDirs = out.rErrDirs + out.wErrDirs + out.dErrDirs;
  out.errTrans = out.rErrTrans + out.wErrTrans + out.dErrTrans;
  return out;
}

// Has the same layout requirement as Snapshot. The stores are atomic one by one, not as a group.
void ZeroCounters(TransCounters* c) {
  uint64_t* p = reinterpret_cast<uint64_t*>(c);
  for (size_t i = 0; i < sizeof(TransCounters) / sizeof(uint64_t); i++)
    std::atomic_ref<uint64_t>(p[i]).store(0, std::memory_order_relaxed);
}

// Digest name by the verify flags' digest bits, in their order of priority.
const char* DigestNameOf(uint32_t vf) {
  // The first matching bit wins: with VF_MD5 and VF_SHA256 both set the name is "md5", and with
  // none of the tested bits it is "xxhash".
  if (vf & VF_MD5) return "md5";
  if (vf & VF_SHA1) return "sha1";
  if (vf & VF_SHA256) return "sha256";
  if (vf & VF_SHA512) return "sha512";
  if (vf & VF_SHA3_256) return "sha3_256";
  if (vf & VF_SHA3_512) return "sha3_512";
  if (vf & VF_XXH3) return "xxh3";
  return "xxhash";
}

}  // namespace

// The queue keeps the addresses of abort_ and the wait tick, so both members must stay declared
// before queue_: members are constructed in declaration order and destroyed in reverse.
Ollivex::Ollivex()
    : queue_(&abort_, &pacing_.waitTick, ErrorReporter()),
      side_(&abort_, [this] { queue_.WakeAll(); }) {
  util::MutexLock l(err_mu_);
  err_buf_.Init(kErrTextMax, kErrTextInitial);
}

// Threads must be joined before the members they use are destroyed.
Ollivex::~Ollivex() { End(); }

uint64_t Ollivex::Now() const { return os::TickMs(); }

// Works on its own copy of the parameters, so later adjustments to flags and cluster sizes do not
// reach the caller. registered_ stays false until every check has passed, which makes Start refuse
// a request that failed here.
bool Ollivex::RegisterInfo(const std::vector<std::string>& src, const std::vector<std::string>& dst,
                           RunParams* params, const std::vector<std::string>& include,
                           const std::vector<std::string>& exclude) {
  params_ = *params;
  params_.dupRenameActive = 0;
  src_list_ = src;
  dst_list_ = dst;
  include_list_ = include;
  exclude_list_ = exclude;
  abort_.store(false);
  fatal_stop_.store(false);
  registered_ = false;
  ctrl_flags_.store(params_.ctrlFlags);

  listing_only_ = (params_.flags & CF_LISTING_ONLY) != 0;
  listing_ = listing_only_ || (params_.flags & CF_LISTING);
  pre_search_.store((params_.flags & CF_PRE_SEARCH) != 0);
  // Deleting first makes sense only for a sync. Clearing the flag keeps del_phase_ false in other
  // modes, so NextPass adds no extra pass for them.
  if (params_.mode != MODE_SYNC) params_.flags &= ~CF_DEL_BEFORE_COPY;
  del_phase_.store((params_.flags & CF_DEL_BEFORE_COPY) != 0);
  execute_.store(!listing_only_ && !(params_.flags & CF_PRE_SEARCH));
  // A limit of 0 means no date bound, while for sizes -1 means none, so a size limit of 0 is a
  // real limit.
  date_filter_ = params_.fromDateFilter != 0 || params_.toDateFilter != 0;
  size_filter_ = params_.minSizeFilter != -1 || params_.maxSizeFilter != -1;

  // The checks run in this order and stop at the first failure: PreparePaths asks the filter
  // whether it is active, which needs the lists set by PrepareFilter.
  if (!CheckParams() || !PrepareFilter() || !PreparePaths()) {
    params->dupRenameActive = params_.dupRenameActive;
    return false;
  }
  params_.dupRenameActive = paths_.dup_rename_active();
  params->dupRenameActive = params_.dupRenameActive;
  // abort_ was cleared above, so if it is set now the stop came during preparation and the request
  // must not count as registered.
  registered_ = !IsAborted();
  return registered_;
}

bool Ollivex::CheckParams() {
  // Two full sets of the largest I/Os, each with 16 KiB extra, rounded up to whole MiB. With
  // maxOvlSize 1 MiB and maxOvlNum 4 this is 2 * 1064960 * 4 = 8519680 bytes, or 8.125 MiB, so
  // need is 9. The cast keeps the product in 64 bits.
  uint64_t need =
      (2 * (uint64_t(params_.maxOvlSize) + 16384) * params_.maxOvlNum + kMiB - 1) / kMiB;
  // A delete run needs the main buffer only when it overwrites files first; a listing needs no
  // room for such transfers.
  bool moves_data =
      !listing_only_ && (params_.mode != MODE_DELETE ||
                         (params_.flags & (CF_OVERWRITE_DELETE | CF_OVERWRITE_DELETE_NSA)) != 0);
  // The buffer must cover need and lie between 512 KiB and 1 GiB, both ends included.
  if (moves_data && (uint64_t(params_.bufSize) < need * kMiB || params_.bufSize < 0x80000 ||
                     params_.bufSize > 0x40000000)) {
    std::string msg =
        util::Format("Too large or small Main Buffer.\r\n need %lldMB or over and under 1023MB",
                     (long long)need);
    ConfirmErr(msg.c_str(), nullptr, CE_FATAL | CE_NOSYSMSG);
    return false;
  }
  // Requests are rounded up to the cluster size: one larger than a single
  // I/O could exceed what the ring holds, and the reader would wait for room
  // that never comes.
  if (params_.maxOvlSize) {
    // The maximum is lowered first, because the minimum is then held below it as well. With
    // maxOvlSize 1 MiB, a maximum of 4 MiB and a minimum of 2 MiB both become 1 MiB. A maxOvlSize
    // of 0 is skipped, as it would force both to 0.
    params_.maxClusterSize = std::min(params_.maxClusterSize, params_.maxOvlSize);
    params_.minClusterSize =
        std::min({params_.minClusterSize, params_.maxOvlSize, params_.maxClusterSize});
  }
  // Following a link in these modes would remove what the link points at, which may lie outside
  // the sources named, so the combination is refused.
  if ((params_.flags & CF_FOLLOW_REPARSE) &&
      (params_.mode == MODE_MOVE || params_.mode == MODE_DELETE)) {
    ConfirmErr("Illegal Flags (junction/symlink)", nullptr, CE_FATAL | CE_NOSYSMSG);
    return false;
  }
  return true;
}

bool Ollivex::PrepareFilter() {
  // Names compare exactly unless a volume of the run folds letter case; the
  // volumes are looked at once the paths are prepared (PreparePaths).
  fold_names_ = false;
  // Exact matching is the starting point; PreparePaths replaces the lists with folding ones if it
  // finds a volume that needs them.
  SetFilterLists(true);
  filter_.SetErrorSink([this](const char* message, const std::string& item) {
    ConfirmErr(message, item.c_str(), CE_FATAL | CE_NOSYSMSG);
  });
  return true;
}

// Builds the lists anew from the stored items, so it can be called again with the other case rule.
// It must run before RegisterSourceFilter, which PreparePaths therefore calls after any switch to
// folding.
void Ollivex::SetFilterLists(bool case_sensitive) {
  // The controller hands over items already split at ';': an item may itself
  // hold a ';' that was quoted, so it is registered whole, never split again.
  const util::PathArray::Case mode =
      case_sensitive ? util::PathArray::kCaseSensitive : util::PathArray::kCaseInsensitive;
  util::PathArray inc(mode), exc(mode);
  for (const auto& t : include_list_) inc.RegisterPath(t);
  for (const auto& t : exclude_list_) exc.RegisterPath(t);
  filter::DateSizeLimits limits;
  limits.from_date = params_.fromDateFilter;
  limits.to_date = params_.toDateFilter;
  limits.min_size = params_.minSizeFilter;
  limits.max_size = params_.maxSizeFilter;
  filter_.SetLists(inc, exc, case_sensitive, limits);
}

bool Ollivex::PreparePaths() {
  const int mode = params_.mode;
  std::string dest = dst_list_.empty() ? std::string() : dst_list_[0];
  if (mode != MODE_DELETE && mode != MODE_VERIFY_READ && mode != MODE_VERIFY_CHECK &&
      dst_list_.empty()) {
    ConfirmErr("Not a directory", "", CE_FATAL | CE_NOSYSMSG);
    return false;
  }
  if (src_list_.empty() && mode != MODE_TEST) {
    ConfirmErr("GetFullPathName", "", CE_FATAL | CE_NOSYSMSG);
    return false;
  }
  paths_.set_running(false);
  // The modes handled inside the switch return from it, so they skip the letter-case check further
  // down and fold_names_ stays false for them.
  switch (mode) {
    case MODE_DELETE:
      paths_.Reset(&params_, src_list_, std::string(), ErrorReporter());
      // Every target is checked before anything is deleted; the first one is
      // left prepared.
      for (size_t i = src_list_.size(); i-- > 0;) {
        // The loop tests i before lowering it: with three targets the body sees 2, 1, 0 and the
        // unsigned index does not wrap inside it.
        if (!paths_.InitDelPath(i) || !RegisterSourceFilter(i)) return false;
      }
      return true;
    case MODE_VERIFY_READ:
    case MODE_VERIFY_CHECK:
      if (!listing_only_) return false;
      // These modes have no destination, so source 0 is passed as both ends. The same-disk choice
      // is replaced by the different-disk one before Reset receives the parameters.
      params_.flags &= ~CF_FIX_SAMEDISK;
      params_.flags |= CF_FIX_DIFFDISK;
      paths_.Reset(&params_, src_list_, src_list_[0], ErrorReporter());
      return paths_.InitDstPath() && paths_.InitSrcPath(0);
    case MODE_TEST: {
      // A write/read test names no source: the destination is prepared
      // against the file-system root standing in for one.
      paths_.Reset(&params_, {"/"}, dest, ErrorReporter());
      return paths_.InitDstPath() && paths_.InitSrcPath(0);
    }
    default:
      break;
  }
  paths_.Reset(&params_, src_list_, dest, ErrorReporter());
  if (!paths_.InitDstPath() || !paths_.InitSrcPath(0)) return false;
  if (mode == MODE_SYNC && !paths_.CheckMirrorSources()) return false;
  if (mode != MODE_VERIFY && !paths_.CheckMountedSources()) return false;
  // One folding volume is enough: two names that differ only in case would meet in a single entry
  // there. CF_CASE_SENSITIVE overrides this.
  if (!(params_.flags & CF_CASE_SENSITIVE) &&
      (paths_.src_volume().case_insensitive || paths_.dst_volume().case_insensitive)) {
    fold_names_ = true;
  }
  if (filter_.Active()) {
    // Patterns fold letter case exactly when names do.
    if (fold_names_) SetFilterLists(false);
    // Every source's patterns are registered now, so that a bad item stops
    // the run before it starts.
    for (size_t i = 0; i < src_list_.size(); ++i) {
      // Source 0 was prepared above, so only later ones are prepared here; RegisterSourceFilter
      // reads the prepared item.
      if (i > 0 && !paths_.InitSrcPath(i)) return false;
      if (!RegisterSourceFilter(i)) return false;
    }
    // Preparing a further source replaced the current one, and the run begins with source 0.
    if (src_list_.size() > 1 && !paths_.InitSrcPath(0)) return false;
  }
  if (params_.cpuAffinity == 2 && paths_.same_drive()) {
    // Every further source is prepared now as well, so that one that cannot
    // be reached stops the run before it starts. Reader and writer keep a CPU
    // each even when every source shares the destination's drive: bound to
    // one CPU they would hand each request over through a context switch.
    for (size_t i = 1; i < src_list_.size(); i++) {
      if (!paths_.InitSrcPath(i)) return false;
    }
    // Leave the measurements of source 0 current for the run.
    if (src_list_.size() > 1 && !paths_.InitSrcPath(0)) return false;
  }
  return true;
}

// Creates only what the mode and flags ask for. A failure may leave earlier allocations in place;
// Start then calls FreeRunBuffers.
bool Ollivex::AllocBuf() {
  const bool wipe = (params_.flags & (CF_OVERWRITE_DELETE | CF_OVERWRITE_DELETE_NSA)) != 0;
  if (params_.mode != MODE_DELETE || wipe) {
    size_t size;
    if (listing_only_) {
      size = 131072;
    } else {
      // Adds 4096 bytes for each full set of I/Os the buffer holds, plus 16384. With a 64 MiB
      // buffer, 4 I/Os of 1 MiB give per = 4 MiB, so 16 * 4096 + 16384 = 81920 bytes are added.
      // The test of per avoids a division by zero when maxOvlSize is 0.
      uint64_t per = uint64_t(std::max<uint32_t>(params_.maxOvlNum, 1)) * params_.maxOvlSize;
      size = params_.bufSize + (per ? params_.bufSize / per : 0) * 4096 + 16384;
    }
    ReqQueueConfig cfg;
    cfg.maxOvlSize = params_.maxOvlSize;
    cfg.maxOvlNum = params_.maxOvlNum;
    // One volume marked FS_NOOVL turns overlapping off for both sides, unless the run forces it.
    cfg.noOvl = ((paths_.src_flags() | paths_.dst_flags()) & FS_NOOVL) &&
                !(params_.flags & CF_FORCE_OVERLAPPED);
    cfg.autoSlow = (params_.flags & CF_AUTOSLOW_IOSIZE) != 0;
    // Requests pass the source digest thread first when it runs.
    cfg.digestFirst = WantsSrcDigest();
    // On one drive, reading and writing take turns only where both go to
    // the device directly; data from the page cache, and writes into it,
    // overlap.
    cfg.holdDeviceTurnsOnly = true;
    // 64 segments: several such transfers fit in a virtio queue without
    // indirect descriptors (256 entries), where a 1 MiB one takes all.
    cfg.headIoMax = 256 << 10;
    if (!queue_.Init(size, cfg)) {
      ConfirmErr("Can't alloc memory(mainBuf)", nullptr, CE_FATAL | CE_NOSYSMSG);
      return false;
    }
    // A size of 0 means the path preparation has no value, and 4096 is used instead.
    uint32_t sector = paths_.sector_size() ? paths_.sector_size() : 4096;
    uint32_t align = paths_.mem_align() ? paths_.mem_align() : 4096;
    queue_.SetGeometry(sector, align);
    if (paths_.max_read()) queue_.SetMaxRead(paths_.max_read());
    queue_.SetSameDrive(paths_.same_drive() != 0);
  }
  if (params_.mode == MODE_MOVE) {
    // Records keep their directories open: a quarter of the descriptors the
    // process may have.
    const int64_t fds = os::RaiseOpenFileLimit();
    // A limit of 1024 gives 256 directories, 100 gives 25 raised to 64, and 1048576 is cut to
    // 4096. If no limit could be obtained, 256 is used.
    const size_t max_dirs = size_t(std::clamp<int64_t>(fds > 0 ? fds / 4 : 256, 64, 4096));
    const size_t size = params_.maxMoveSize ? params_.maxMoveSize : 16 * kMiB;
    moves_ = std::make_unique<MoveList>(
        size, (params_.flags & CF_SERIAL_MOVE) != 0, max_dirs, [this] { return IsAborted(); },
        [this](const char* text) { ConfirmErr(text, nullptr, CE_FATAL | CE_NOSYSMSG); });
  }
  // The cast is needed: RunContext is a private base, so the conversion is allowed here but not
  // inside make_unique.
  if (params_.mode == MODE_SYNC)
    sync_deleter_ = std::make_unique<SyncDeleter>(static_cast<RunContext*>(this));
  if (WantsVerify()) {
    verify_ring_ = std::make_unique<verify::DigestRing>();
    const size_t size = std::max<size_t>(params_.maxDigestSize, 8 * kMiB);
    // On failure the ring is dropped at once, so that VerifyRing returns null rather than a ring
    // without memory.
    if (!verify_ring_->Init(size)) {
      verify_ring_.reset();
      ConfirmErr("Can't alloc memory(digest2)", nullptr, CE_FATAL | CE_NOSYSMSG);
      return false;
    }
  }
  // The table exists only when the destination supports hard links. StartTotalCount takes its
  // presence as the sign that links are restored, so it must run after this.
  if ((params_.flags & CF_LINKDEST) && (paths_.dst_flags() & FS_HARDLINK) &&
      params_.mode != MODE_DELETE) {
    link_table_ = std::make_unique<LinkTable>();
    if (!link_table_->Init(params_.maxLinkHash > 0 ? size_t(params_.maxLinkHash) : 300000,
                           (params_.flags & CF_FOLLOW_REPARSE) != 0)) {
      link_table_.reset();
      ConfirmErr(kMsgLinkAlloc, nullptr, CE_FATAL | CE_NOSYSMSG);
      return false;
    }
  }
  if (listing_) {
    bool info_only = listing_only_ && (params_.verifyFlags & (VF_INFO_DISP | VF_INFO_CHECK));
    if (!list_.Init(params_.notify, &pre_search_, info_only, DigestNameOf(params_.verifyFlags))) {
      ConfirmErr("Can't alloc memory(listBuf)", nullptr, CE_FATAL | CE_NOSYSMSG);
      return false;
    }
  }
  return true;
}

// Must be called when no worker runs any more, since workers hold plain pointers to these objects.
// It also serves after a partly failed AllocBuf.
void Ollivex::FreeRunBuffers() {
  queue_.Release();
  list_.Release();
  verify_ring_.reset();
  moves_.reset();
  link_table_.reset();
  sync_deleter_.reset();
}

// VF_VERIFY alone wants both this thread and the read-back; VF_DIGEST_ONLY alone wants only this
// one; adding VF_VERIFY_SRC turns this one off and leaves the read-back on.
bool Ollivex::WantsSrcDigest() const {
  return !listing_only_ && (params_.verifyFlags & (VF_VERIFY | VF_DIGEST_ONLY)) &&
         !(params_.verifyFlags & VF_VERIFY_SRC) && params_.mode != MODE_DELETE &&
         params_.mode != MODE_TEST;
}

bool Ollivex::WantsVerify() const {
  return !listing_only_ && (params_.verifyFlags & (VF_VERIFY | VF_VERIFY_SRC)) &&
         params_.mode != MODE_DELETE && params_.mode != MODE_TEST;
}

bool Ollivex::Start(ProgressInfo* out, bool suspended) {
  int has_reader, has_writer, running;
  {
    // The handles are looked at under the lock, but the report is made after releasing it.
    // running_ is checked as well because a thread may still be inside its frame after its handle
    // is gone.
    util::MutexLock l(threads_mu_);
    has_reader = reader_slot_ ? 1 : 0;
    has_writer = writer_ ? 1 : 0;
  }
  running = running_.load();
  if (has_reader || has_writer || running) {
    std::string msg =
        util::Format("Internal error(Start(%d/%d/%d))", has_reader, has_writer, running);
    ConfirmErr(msg.c_str(), nullptr, CE_FATAL | CE_NOSYSMSG);
    if (params_.notify) params_.notify->Post(EngineNotice{NOTIFY_CLOSE});
    return false;
  }
  if (!registered_) return false;
  if (const char* missing = MissingFeature()) {
    ConfirmErr(util::Format("Not available in this version: %s", missing).c_str(), nullptr,
               CE_FATAL | CE_NOSYSMSG);
    return false;
  }

  ZeroCounters(&pre_total_);
  ZeroCounters(&total_);
  for (uint64_t& k : check_kinds_) std::atomic_ref<uint64_t>(k).store(0, std::memory_order_relaxed);
  abort_.store(false);
  fatal_stop_.store(false);
  released_.store(false);
  // A run with a pre-search counts into pre_total_ until NextPass switches the pointer.
  cur_.store(pre_search_.load() ? &pre_total_ : &total_);
  file_id_.store(1);
  queue_.SetSameDrive(paths_.same_drive() != 0);
  paths_.set_running(true);

  if (!AllocBuf()) {
    FreeRunBuffers();
    return false;
  }
  start_tick_.store(Now());
  pre_end_tick_.store(0);
  end_tick_.store(0);
  // For a suspended start the pause begins at the start tick, so the elapsed time shows 0 and
  // Resume moves the start past the whole wait.
  pause_tick_.store(suspended ? start_tick_.load() : 0);
  paused_.store(suspended);
  suspended_.store(suspended);
  StartTotalCount();
  if (out) GetProgress(out, false);

  bool ok = true;
  // Consumers come first and the reader last, and the && chain stops at the first thread that
  // fails to start.
  switch (params_.mode) {
    case MODE_DELETE:
      ok = StartWorker(Slot::kDelete, &reader_slot_);
      break;
    case MODE_TEST:
      ok = StartWorker(Slot::kWriter, &writer_) && StartWorker(Slot::kTest, &reader_slot_);
      break;
    default:
      ok = StartWorker(Slot::kWriter, &writer_) && StartVerifyThreads() &&
           StartWorker(Slot::kReader, &reader_slot_);
      break;
  }
  // Threads already started wait at the gate; End sets the abort flag, wakes them and joins them.
  if (!ok) {
    End();
    return false;
  }
  {
    // The flag changes under the gate's lock, so that the wake-up cannot fall between a waiter's
    // test under that lock and its wait.
    util::ConditionLock l(run_gate_);
    released_.store(true);
    run_gate_.Notify();
  }
  return true;
}

void Ollivex::StartTotalCount() {
  counter_.reset();
  // A run with a pre-search gets its expected total from that pass, through pre_total_, so no
  // separate count is made.
  if (!params_.countTotal || (params_.flags & CF_PRE_SEARCH) || params_.mode == MODE_TEST) return;
  TotalCounter::Setup s;
  s.mode = params_.mode;
  s.over_write = params_.overWrite;
  s.follow = (params_.flags & CF_FOLLOW_REPARSE) != 0;
  s.fold = fold_names_;
  s.linkdest = link_table_ != nullptr;
  s.dup_rename = paths_.dup_rename_active() != 0;
  s.copy_dir_itself = paths_.copy_dir_itself();
  s.sources = src_list_;
  if (params_.mode != MODE_DELETE) s.dst_path = paths_.dst_path();
  s.cmp.dlsvt_mode = params_.dlsvtMode;
  s.cmp.grace = paths_.time_grace();
  s.cmp.src_fs = paths_.src_flags();
  s.cmp.dst_fs = paths_.dst_flags();
  s.cmp.flags = params_.flags;
  SetDestinationTimes(paths_.dst_times(), &s.cmp);
  s.include = include_list_;
  s.exclude = exclude_list_;
  s.limits.from_date = params_.fromDateFilter;
  s.limits.to_date = params_.toDateFilter;
  s.limits.min_size = params_.minSizeFilter;
  s.limits.max_size = params_.maxSizeFilter;
  counter_ = std::make_unique<TotalCounter>(std::move(s), [this] { WaitRunnable(); });
  // Without its thread the run simply has no total.
  if (!counter_->Start()) counter_.reset();
}

// kind is a bit mask, and one call may count several outcomes: 5 (binary 101) adds one to
// check_kinds_[0] and one to check_kinds_[2].
void Ollivex::CountCheck(uint32_t kind) {
  for (int i = 0; i < kCheckKinds; ++i) {
    if (kind & (1u << i)) AddCount(check_kinds_[i]);
  }
}

const char* Ollivex::MissingFeature() const {
  // Runs this version cannot carry out are refused rather than run with a
  // part silently left out (a sync that deletes nothing, a copy that claims
  // to verify).
  switch (params_.mode) {
    case MODE_COPY:
    case MODE_EXIST:
    case MODE_VERIFY:
    case MODE_VERIFY_READ:
    case MODE_VERIFY_CHECK:
    case MODE_DELETE:
      break;
    case MODE_SYNC:
      break;
    case MODE_MOVE:
      break;
    case MODE_TEST:
      break;
    default:
      return "this mode";
  }
  return nullptr;
}

bool Ollivex::GetProgress(ProgressInfo* out, bool with_path) {
  uint64_t start = start_tick_.load();
  uint64_t now;
  // A pause freezes the clock at its tick, and an ended run at its end tick; otherwise the time is
  // read now. Before the first start it is 0, which makes both durations 0.
  if (paused_.load())
    now = pause_tick_.load();
  else if (end_tick_.load())
    now = end_tick_.load();
  else
    now = start ? Now() : 0;
  // In an unpaused run started at 1000 whose pre-search ended at 4000, a call at 9000 gives
  // elapsedMs 8000 and execMs 5000. While pre_end_tick_ is 0 the maximum is the start, so both are
  // equal.
  uint64_t exec_from = std::max(start, pre_end_tick_.load());
  out->isPreSearch = pre_search_.load() ? 1 : 0;
  out->isDelPhase = del_phase_.load() ? 1 : 0;
  out->preTotal = Snapshot(pre_total_);
  out->total = Snapshot(total_);
  out->elapsedMs = start && now > start ? uint32_t(now - start) : 0;
  out->execMs = start && now > exec_from ? uint32_t(now - exec_from) : 0;
  out->isSameDrive = queue_.SameDrive() ? 1 : 0;
  out->ctrlFlags = ctrl_flags_.load();
  out->waitTick = pacing_.waitTick.load();
  {
    // Hands out a reference with its lock, not a copy: whoever reads the text must take that lock,
    // since workers may append to the buffer.
    util::MutexLock l(err_mu_);
    out->errBuf =
        TextBufRef{reinterpret_cast<const char*>(err_buf_.Buf()), err_buf_.UsedSize(), &err_mu_};
  }
  out->listBuf = TextBufRef{list_.Data(), 0, &list_.lock()};
  if (list_.Active()) {
    util::MutexLock l(list_.lock());
    out->listBuf.len = list_.Used();
  }
  // No lock is needed for the pointer: Start and End change it on the controller's thread, where
  // this is called too.
  out->countState = counter_ ? counter_->state() : COUNT_NONE;
  out->countFiles = counter_ ? counter_->files() : 0;
  out->countBytes = counter_ ? counter_->bytes() : 0;
  for (int i = 0; i < kCheckKinds; ++i)
    out->checkKinds[i] = std::atomic_ref<uint64_t>(check_kinds_[i]).load(std::memory_order_relaxed);
  out->curPath.clear();
  if (with_path) {
    util::MutexLock l(path_mu_);
    out->curPath = cur_path_.substr(0, 2080);
  }
  return true;
}

bool Ollivex::RegisterSourceFilter(size_t index) {
  if (!filter_.Active()) return true;
  const SourceItem& it = paths_.source(index);
  // A directory taken whole is the patterns' base (its own name is never
  // filtered); otherwise the directory whose entries are the first level.
  std::string base = it.dir_itself ? it.item : it.base_dir;
  // "/a/b/" becomes "/a/b", while the root "/" keeps its only slash.
  if (base.size() > 1 && base.back() == '/') base.pop_back();
  return filter_.RegisterRegFilter(base, it.dir_itself ? 1 : 0, index);
}

void Ollivex::SetCurPath(std::string_view path) {
  util::MutexLock l(path_mu_);
  cur_path_.assign(path);
}

bool Ollivex::Suspend() {
  {
    // The handle lock is released before the gate is taken, so the two are not held together.
    util::MutexLock l(threads_mu_);
    if (!reader_slot_ && !writer_) return false;
  }
  util::ConditionLock l(run_gate_);
  if (suspended_.load()) return false;
  // The tick is stored before paused_, because GetProgress tests paused_ and then reads the tick
  // without taking the gate.
  pause_tick_.store(Now());
  suspended_.store(true);
  paused_.store(true);
  return true;
}

bool Ollivex::Resume() {
  {
    util::MutexLock l(threads_mu_);
    if (!reader_slot_ && !writer_) return false;
  }
  util::ConditionLock l(run_gate_);
  if (!suspended_.load()) return false;
  // Moves the start forward by the length of the pause. Started at 1000, paused at 5000 and
  // resumed at 8000, the start becomes 4000 and the elapsed time goes on from 4000.
  start_tick_.fetch_add(Now() - pause_tick_.load());
  paused_.store(false);
  suspended_.store(false);
  run_gate_.Notify();
  return true;
}

bool Ollivex::IsStarting() {
  util::MutexLock l(threads_mu_);
  return reader_slot_ || writer_;
}

bool Ollivex::End() {
  abort_.store(true);
  {
    // Workers held by a suspension or an unreleased start sleep at the gate and would not notice
    // the abort flag without this wake-up.
    util::ConditionLock l(run_gate_);
    run_gate_.Notify();
  }
  std::unique_ptr<os::Thread> slot, writer;
  {
    util::MutexLock l(threads_mu_);
    // The handle is moved out under the lock and joined without it: the ending reader-slot thread
    // takes the same lock in CloseWorkThreads, and a join under it would deadlock.
    slot = std::move(reader_slot_);
  }
  // The reader slot is joined before writer_ is looked at, because that thread may itself take
  // over the writer's handle as it closes.
  JoinWaking(std::move(slot));
  // A writer left without a reader slot (a failed start) is stopped too.
  {
    util::MutexLock l(threads_mu_);
    writer = std::move(writer_);
  }
  JoinWaking(std::move(writer));
  JoinVerifyThreads();
  // The counter's thread calls back into WaitRunnable, so it is dropped while the engine is still
  // whole.
  counter_.reset();
  FreeRunBuffers();
  registered_ = false;
  return true;
}

void Ollivex::TakeErrText(std::string* out) {
  util::MutexLock l(err_mu_);
  out->append(reinterpret_cast<const char*>(err_buf_.Buf()), err_buf_.UsedSize());
  err_buf_.SetUsedSize(0);
  err_full_ = false;
}

void Ollivex::TakeListText(std::string* out) { list_.Take(out); }

// Moves the run to its next pass, or returns false when none is left. With both a pre-search and
// deletion before copying there are four passes: delete and copy for the pre-search, then delete
// and copy for real, so it returns true three times.
bool Ollivex::NextPass() {
  if (IsAborted() || (!pre_search_.load() && !del_phase_.load())) return false;
  // Requests still queued belong to the old pass and must finish before its flags and counters
  // change. A delete run without overwriting has no queue set up, hence the Ready test.
  if (queue_.Ready() && !queue_.WaitForConsumeQueue()) return false;
  if (del_phase_.load()) {
    DBG("sync(del) -> sync(cp)\n");
    del_phase_.store(false);
    // The copy pass counts its skips from zero, so entries skipped in both passes are not counted
    // twice.
    TransCounters& c = Cur();
    for (uint64_t* p : {&c.skipDirs, &c.skipFiles, &c.skipTrans})
      std::atomic_ref<uint64_t>(*p).store(0, std::memory_order_relaxed);
  } else {
    DBG("pre -> exec\n");
    pre_search_.store(false);
    // A run that only lists stays without execution after its pre-search too.
    execute_.store(!listing_only_);
    cur_.store(&total_);
    pre_end_tick_.store(Now());
    // The pre-search already cleared the delete phase on its way, so it is set again for the real
    // passes.
    if (params_.flags & CF_DEL_BEFORE_COPY) del_phase_.store(true);
  }
  return !IsAborted();
}

}  // namespace engine
