#include "engine/tree_deleter.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include "engine/confirm_err.h"
#include "engine/list_buf.h"
#include "os/delete_ops.h"
#include "os/dir.h"
#include "os/fs_ops.h"
#include "os/volume.h"
#include "util/wildcard.h"

namespace engine {

namespace {

// Room reserved for the stack of subdirectory records (committed as it grows).
constexpr size_t kDirStackMax = size_t(256) << 20;

// The process-wide generator behind random names and the fallback wipe data:
// a 64-bit Mersenne Twister seeded once from the kernel's random source.
std::mutex g_rand_mu;
std::mt19937_64* g_rand = nullptr;

// The caller must hold g_rand_mu, for the creation and for every draw from the returned generator.
// If the kernel gives no seed, the current time serves.
std::mt19937_64& RandLocked() {
  if (!g_rand) {
    uint64_t seed = 0;
    if (!os::RandomBytes(&seed, sizeof seed)) seed = uint64_t(os::NowFileTime());
    g_rand = new std::mt19937_64(seed);
  }
  return *g_rand;
}

// `n` characters of the random-name alphabet, 10 from each 64-bit value.
void RandomNameChars(char* out, size_t n) {
  std::lock_guard<std::mutex> l(g_rand_mu);
  std::mt19937_64& g = RandLocked();
  while (n > 0) {
    uint64_t v = g();
    // Ten characters use 60 of the 64 bits, 6 bits each. A 25-character name takes three values,
    // for 10, 10 and 5 characters.
    for (int i = 0; i < 10 && n > 0; i++, n--) {
      *out++ = TreeDeleter::kNameChars[v & 63];
      v >>= 6;
    }
  }
}

void FillRandom(uint8_t* buf, size_t len, bool system) {
  std::lock_guard<std::mutex> l(g_rand_mu);
  if (system && os::RandomBytes(buf, len)) return;
  std::mt19937_64& g = RandLocked();
  for (size_t i = 0; i < len; i += 8) {
    uint64_t v = g();
    memcpy(buf + i, &v, std::min<size_t>(8, len - i));
  }
}

bool IsDirMode(uint32_t mode) { return S_ISDIR(mode); }

}  // namespace

// Decides what deleting `full` means: kMatch for a missing path or a non-directory, kItself for a
// link or an ordinary directory, kContents for a mount point and kRefused for the root.
DeleteTargetKind ClassifyDeleteTarget(const std::string& full) {
  os::PathStat st;
  os::StatPath(full, &st);
  if (!st.exists || !st.is_dir) return DeleteTargetKind::kMatch;
  if (st.is_link) return DeleteTargetKind::kItself;
  os::PathStat root;
  // Comparing identities instead of strings finds the root under other spellings too, such as
  // "/usr/..".
  if (os::StatPath("/", &root) && root.exists && root.id == st.id)
    return DeleteTargetKind::kRefused;
  std::string resolved, rest;
  if (os::ResolveExisting(full, &resolved, &rest) && rest.empty()) {
    if (resolved == "/") return DeleteTargetKind::kRefused;
    // A directory with something mounted on it cannot be removed, so only its contents are up for
    // deletion.
    os::MountEntry m;
    if (os::FindMount(resolved, &m) && m.mount_point == resolved)
      return DeleteTargetKind::kContents;
  }
  return DeleteTargetKind::kItself;
}

TreeDeleter::TreeDeleter(DeleteHost* host, const DeleteConfig& cfg) : host_(host), cfg_(cfg) {
  // Wiping belongs to delete mode; deletions made in other modes do not overwrite data, whatever
  // the flags say.
  wipe_ = cfg_.mode == MODE_DELETE &&
          (cfg_.flags & (CF_OVERWRITE_DELETE | CF_OVERWRITE_DELETE_NSA)) != 0;
  passes_ = (wipe_ && (cfg_.flags & CF_OVERWRITE_DELETE_NSA)) ? 3 : 1;
  if (cfg_.max_open_files < 1) cfg_.max_open_files = 1;
  if (cfg_.sector < 512) cfg_.sector = 512;
}

TreeDeleter::~TreeDeleter() { Stop(); }

bool TreeDeleter::Start() {
  pool_.Lock();
  // max_open_files bounds the files queued or being deleted at one time; Dispatch waits while
  // every record is in use.
  bool ok = recs_.Init(size_t(cfg_.max_open_files));
  accepting_ = ok;
  pool_.UnLock();
  if (!ok) {
    errno = ENOMEM;
    return false;
  }
  for (int i = 0; i < kWorkers; i++) {
    std::unique_ptr<os::Thread> t = os::StartThread([this] { WorkerMain(); });
    if (!t) {
      // Stop may change errno, so the cause of the failed start is kept across it.
      int e = errno;
      Stop();
      errno = e;
      return false;
    }
    workers_.push_back(std::move(t));
  }
  return true;
}

void TreeDeleter::Stop() {
  pool_.Lock();
  accepting_ = false;
  pool_.Notify();
  work_q_.NotifyAll();
  pool_.UnLock();
  for (auto& t : workers_) t->Join(util::Condition::kInfinite);
  workers_.clear();
  ahead_.reset();  // joins the crew
  ahead_tried_ = true;
}

void TreeDeleter::WorkerMain() {
  pool_.Lock();
  while (accepting_ && !host_->IsAborted()) {
    DelDat* d = recs_.TakeUsed();
    if (!d) {
      pool_.Wait(work_q_, 250);
      continue;
    }
    pool_.UnLock();
    DeleteFileProc(d->dirfd, &d->path, d->name_pos, d->mode, d->size, d->write_time);
    pool_.Lock();
    recs_.PutFree(d);
    pool_.Notify();
  }
  pool_.UnLock();
}

bool TreeDeleter::Dispatch(int dirfd, const std::string& path, size_t name_pos,
                           const os::EntryInfo& info) {
  util::ConditionLock l(pool_);
  DelDat* d;
  while (!(d = recs_.TakeFree())) {
    if (host_->IsAborted() || !accepting_) return false;
    pool_.Wait(250);
  }
  d->path.assign(path);
  d->name_pos = name_pos;
  d->dirfd = dirfd;
  d->mode = info.mode;
  d->size = info.size;
  d->write_time = info.mtime;
  recs_.PutUsed(d);
  work_q_.NotifyOne();
  return true;
}

bool TreeDeleter::WaitIdle() {
  util::ConditionLock l(pool_);
  bool ok = true;
  while (recs_.FreeCount() != recs_.Num()) {
    if (host_->IsAborted() || !accepting_) {
      // Records not yet taken are dropped; the ones a worker holds still
      // use the directory's descriptor, so they are waited for.
      ok = false;
      while (DelDat* d = recs_.TakeUsed()) recs_.PutFree(d);
      if (recs_.FreeCount() == recs_.Num()) break;
    }
    pool_.Wait(250);
  }
  return ok && !host_->IsAborted();
}

int TreeDeleter::Report(const char* text, const std::string& path, uint32_t flags) {
  return host_->ConfirmErr(text, path.c_str(), flags);
}

bool TreeDeleter::DeleteTarget(const std::string& base_dir, const std::string& name, int state,
                               size_t src) {
  if (name == "*") {
    std::string dir = base_dir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (ClassifyDeleteTarget(dir) == DeleteTargetKind::kRefused) {
      Report(kRefuseRootText, dir, CE_FATAL | CE_NOSYSMSG);
      return false;
    }
  }
  if (!EnsureDirStack()) return false;
  os::UniqueFd fd;
  if (!os::OpenDirAt(AT_FDCWD, base_dir.c_str(), false, &fd)) {
    CountErr(host_->Cur().dErrDirs);
    Report("FindFirstFileEx(del)", base_dir);
    return false;
  }
  own_path_ = base_dir;
  own_depth_.Clear();
  const bool depth = (cfg_.filter_mode & filter::FM_PATHS) != 0;
  if (depth) own_depth_.Push(own_path_.size());
  Level lv{fd.get(), &own_path_, &own_depth_};
  bool ok = DeleteDirProc(lv, name.c_str(), state, src, nullptr);
  if (depth) own_depth_.Pop();
  return ok && !host_->IsAborted();
}

bool TreeDeleter::EnsureDirStack() {
  if (dir_stack_ready_) return true;
  if (!dir_stack_.Init(kDirStackMax)) {
    Report("Can't alloc memory(delStatBuf2)", std::string(), CE_FATAL | CE_NOSYSMSG);
    return false;
  }
  dir_stack_ready_ = true;
  return true;
}

// Tries to start the read-ahead crew once, when it is first needed. After a failure the result
// stays null and the walk lists each directory itself.
WalkAhead* TreeDeleter::EnsureAhead() {
  if (!ahead_tried_) {
    ahead_tried_ = true;
    auto a = std::make_unique<WalkAhead>();
    if (a->Start()) ahead_ = std::move(a);
  }
  return ahead_.get();
}

// Handles one level in two steps: the scan deletes files and pushes a record for each selected
// subdirectory, then the loop enters them. The records from `mark` to `end` belong to this level;
// deeper levels push theirs above and cut them off again before returning.
bool TreeDeleter::DeleteDirProc(const Level& lv, const char* pattern, int state, size_t src,
                                const DirSnapshot* pre) {
  const size_t mark = dir_stack_.Used();
  bool ok;
  {
    HeldListing held(ahead_.get(), pre);
    ok = DeleteScan(lv, pattern, state, src, pre);
  }
  const size_t end = dir_stack_.Used();
  // With two subdirectories or more, the next ones are listed while the
  // walk is in one.
  std::shared_ptr<WalkAhead::Level> level;
  // More bytes than the first record takes means there is a second one: with 80-byte records, 80
  // bytes are one directory and no read-ahead, 160 are two.
  if (end > mark && end - mark > dir_stack_.At(mark)->recLen && EnsureAhead()) {
    level = ahead_->NewLevel(lv.fd, -1);
    for (size_t off = mark; off < end; off += dir_stack_.At(off)->recLen) {
      const FileStat* r = dir_stack_.At(off);
      level->Add(r->name, r->linkDev, r->linkIno, nullptr, 0, 0);
    }
    ahead_->Hint(level);
  }
  size_t index = 0;
  for (size_t off = mark; off < end; ++index) {
    if (host_->IsAborted()) {
      ok = false;
      break;
    }
    // `r` stays in use while the subtree pushes records of its own, so growing the stack must not
    // move it.
    const FileStat* r = dir_stack_.At(off);
    off += r->recLen;
    Ahead a{level.get(), index};
    if (level) ahead_->Entered(level.get(), index);
    ok = DeleteDirAt(lv.fd, lv.path, lv.depth, r->name, r->mode, r->lastWriteTime, r->filterState,
                     src, level ? &a : nullptr);
  }
  if (level) ahead_->Done(level.get());
  dir_stack_.Truncate(mark);
  return ok && !host_->IsAborted();
}

bool TreeDeleter::DeleteScan(const Level& lv, const char* pattern, int state, size_t src,
                             const DirSnapshot* pre) {
  std::string& path = *lv.path;
  const size_t len = path.size();
  const bool dispatch = host_->IsExecute() && !wipe_ && !workers_.empty();

  // What the pattern selects: everything, one name, or the names matching it.
  const bool all = strcmp(pattern, "*") == 0;
  os::EntryInfo one;
  bool exact = false;
  if (!all) {
    exact = os::StatAt(lv.fd, pattern, false, &one);
    if (!exact && (errno != ENOENT || !util::HasWildcard(pattern))) {
      CountErr(host_->Cur().dErrDirs);
      Report("FindFirstFileEx(del)", path + pattern);
      return false;
    }
  }
  size_t count = 1;
  const DirSnapshot* snap = pre;
  if (!exact && pre) {
    count = pre->Count();
  } else if (!exact) {
    os::DirReader dir;
    if (!dir.Open(lv.fd, ".", true)) {
      if (Gone(errno)) return !host_->IsAborted();  // removed meanwhile: nothing left in it
      CountErr(host_->Cur().dErrDirs);
      Report("FindFirstFileEx(del)", path);
      return false;
    }
    std::function<bool(const char*)> keep;
    if (!all) keep = [pattern](const char* n) { return fnmatch(pattern, n, 0) == 0; };
    if (!snap_.Load(&dir, keep)) {
      if (Gone(errno)) return !host_->IsAborted();
      CountErr(host_->Cur().dErrDirs);
      Report("FindNextFile(del)", path);
      return false;
    }
    snap = &snap_;
    count = snap_.Count();
    if (!all && count == 0) {
      errno = ENOENT;
      CountErr(host_->Cur().dErrDirs);
      Report("FindFirstFileEx(del)", path + pattern);
      return false;
    }
  }

  bool ok = true;
  for (size_t i = 0; i < count; i++) {
    if (host_->IsAborted()) {
      ok = false;
      break;
    }
    const char* name = exact ? pattern : snap->Name(i);
    path.resize(len);
    path.append(name);
    if (!exact && snap->Error(i) != 0) {
      if (snap->Error(i) == ENOENT) continue;  // gone since it was listed
      errno = snap->Error(i);
      CountErr(host_->Cur().dErrFiles);
      Report("FindFirstFileEx(del)", path);
      continue;
    }
    const os::EntryInfo& info = exact ? one : snap->Info(i);
    host_->WaitCheck();
    const bool is_dir = IsDirMode(info.mode);
    int r = host_->FilterCheck(path, *lv.depth, is_dir, info.mtime, int64_t(info.size), state, src);
    if (r == filter::kInternalError) {
      Report("Internal Error(FilterCheck)", path, CE_FATAL | CE_NOSYSMSG);
      ok = false;
      break;
    }
    if (r == filter::kExcluded) {
      CountSkip(host_->Cur().filterDelSkips);
      continue;
    }
    if (is_dir) {
      FileStat* rec = dir_stack_.Append(name, info, {}, nullptr, 0);
      if (!rec) {
        Report("Can't alloc memory(delStatBuf2)", std::string(), CE_FATAL | CE_NOSYSMSG);
        ok = false;
        break;
      }
      rec->filterState = r;
    } else if (dispatch) {
      if (!Dispatch(lv.fd, path, len, info)) {
        ok = false;
        break;
      }
    } else {
      DeleteFileProc(lv.fd, &path, len, info.mode, info.size, info.mtime);
    }
  }
  path.resize(len);
  // The directory's descriptor stays in use until every file is back.
  if (dispatch && !WaitIdle()) ok = false;
  return ok && !host_->IsAborted();
}

bool TreeDeleter::DeleteDir(int parent_fd, std::string* path, filter::DepthStack* depth,
                            const char* name, uint32_t mode, int64_t write_time, int state,
                            size_t src) {
  return DeleteDirAt(parent_fd, path, depth, name, mode, write_time, state, src, nullptr);
}

bool TreeDeleter::DeleteDirAt(int parent_fd, std::string* path, filter::DepthStack* depth,
                              const char* name, uint32_t mode, int64_t write_time, int state,
                              size_t src, const Ahead* ahead) {
  const size_t len = path->size();
  path->append(name);
  TransCounters& c = host_->Cur();
  const bool execute = host_->IsExecute();

  if (!IsDirMode(mode)) {
    // A link to a directory: the link goes, its target is never touched.
    bool ok = true;
    if (execute && !os::RemoveAt(parent_fd, name, false)) {
      if (!Gone(errno)) {
        CountErr(c.dErrDirs);
        Report("RemoveDirectory", *path);
        ok = false;
      }
    } else {
      host_->ListDeleted(*path, LK_DELETED | LK_DIR | LK_SYMLINK, write_time, -1);
      Count(c.deleteDirs);
    }
    path->resize(len);
    return ok;
  }

  // Called directly (sync), the walk may not have its stack yet.
  if (!EnsureDirStack()) {
    path->resize(len);
    return false;
  }
  path->push_back('/');
  filter::DepthStack unused;
  if (!depth) depth = &unused;
  const bool use_depth = (cfg_.filter_mode & filter::FM_PATHS) != 0;
  if (use_depth) depth->Push(path->size());
  auto leave = [&](bool result) {
    if (use_depth) depth->Pop();
    path->resize(len);
    return result;
  };

  Hook(HookPoint::kEnterDir, path->substr(0, path->size() - 1));
  // What this deleter met below the directory (the run's counters are
  // shared with other deletions going on at the same time).
  const uint64_t errs_before = own_errs_.load();
  const uint64_t skips_before = own_skips_.load();
  bool wait = (rmdir_bits_ & kWaitBit) != 0;

  // Opened without following a link: a directory replaced by one since it
  // was listed is not entered.
  os::UniqueFd fd;
  bool opened = os::OpenDirAt(parent_fd, name, true, &fd);
  uint32_t restore_mode = 0;  // the mode to put back when the directory stays
  os::EntryInfo self;
  if (!opened && execute && errno == EACCES) {
    // A directory its owner may not read or enter: made accessible, as for
    // removing its entries below.
    os::EntryInfo st;
    if (os::StatAt(parent_fd, name, false, &st) && S_ISDIR(st.mode) &&
        os::SetModeAt(parent_fd, name, (st.mode & 07777) | S_IRWXU)) {
      restore_mode = st.mode & 07777;
      opened = os::OpenDirAt(parent_fd, name, true, &fd);
    }
    if (!opened) errno = EACCES;
  }
  if (!opened && Gone(errno)) return leave(true);
  if (!opened) {
    CountErr(c.dErrDirs);
    Report("FindFirstFileEx(del)", path->substr(0, path->size() - 1));
    if (restore_mode) os::SetModeAt(parent_fd, name, restore_mode);
    return leave(false);
  }
  const bool have_self =
      (execute || ahead || !cfg_.keep_dirs.empty()) && os::StatFd(fd.get(), &self);
  if ((have_self && std::binary_search(cfg_.keep_dirs.begin(), cfg_.keep_dirs.end(),
                                       std::make_pair(self.dev, self.ino))) ||
      (cfg_.shows_source && cfg_.shows_source(fd.get()))) {
    // A source of the run, reached through the destination: it stays, with
    // everything in it.
    CountErr(c.dErrDirs);
    Report(kMsgKeepSource, path->substr(0, path->size() - 1), CE_NOSYSMSG);
    fd.Reset();
    if (restore_mode) os::SetModeAt(parent_fd, name, restore_mode);
    return leave(false);
  }
  if (execute && !restore_mode && have_self && (self.mode & S_IRWXU) != S_IRWXU) {
    // Read-only: its entries cannot be removed until the owner may write it.
    if (os::SetModeFd(fd.get(), (self.mode & 07777) | S_IRWXU)) restore_mode = self.mode & 07777;
  }
  // A listing read ahead belongs to the directory the parent's listing
  // showed; one put in its place since then is listed anew.
  const DirSnapshot* pre = nullptr;
  if (ahead && have_self)
    pre = ahead_->TakeFor(ahead->level, ahead->index, false, self.dev, self.ino);

  Level lv{fd.get(), path, depth};
  bool ok = DeleteDirProc(lv, "*", state, src, pre);
  fd.Reset();
  if (host_->IsAborted()) {
    if (restore_mode) os::SetModeAt(parent_fd, name, restore_mode);
    return leave(false);
  }
  if (own_errs_.load() != errs_before) wait = false;

  const uint32_t fm = cfg_.filter_mode;
  bool keep = state == filter::kEnterOnly || own_skips_.load() != skips_before;
  if (cfg_.mode == MODE_DELETE && (fm & filter::FM_PATHS) && (fm & filter::FM_INC_FILE) &&
      !(fm & filter::FM_INC_DIR) && !(cfg_.flags & CF_DELDIR_WITH_FILTER))
    keep = true;  // only file names were selected
  if (keep) {
    if (restore_mode) os::SetModeAt(parent_fd, name, restore_mode);
    return leave(ok);
  }

  path->pop_back();  // the '/'
  if (execute) {
    std::string cur = *path;
    if (wipe_) RenameRandom(parent_fd, &cur, len);
    Hook(HookPoint::kBeforeRmdir, cur);
    if (!os::RemoveDirWaiting(parent_fd, cur.c_str() + len, wait)) {
      int e = errno;
      if (Gone(e)) return leave(ok);
      CountErr(c.dErrDirs);
      Report("RemoveDirectory", cur);
      if (e == ENOTEMPTY && wait) rmdir_bits_ &= ~kWaitBit;
      if (restore_mode) os::SetModeAt(parent_fd, cur.c_str() + len, restore_mode);
      return leave(false);
    }
  }
  host_->ListDeleted(*path, LK_DELETED | LK_DIR, write_time, -1);
  Count(c.deleteDirs);
  return leave(ok);
}

bool TreeDeleter::DeleteFile(int parent_fd, std::string* path, const char* name, uint32_t mode,
                             uint64_t size, int64_t write_time) {
  const size_t len = path->size();
  path->append(name);
  bool ok = DeleteFileProc(parent_fd, path, len, mode, size, write_time);
  path->resize(len);
  return ok;
}

// Falls back to DeleteFile where a scan would not use the workers. Otherwise parent_fd must stay
// open until WaitIdle returns, and a true result does not yet mean the file is gone.
bool TreeDeleter::QueueFile(int parent_fd, std::string* path, const char* name, uint32_t mode,
                            uint64_t size, int64_t write_time) {
  if (!host_->IsExecute() || wipe_ || workers_.empty())
    return DeleteFile(parent_fd, path, name, mode, size, write_time);
  const size_t len = path->size();
  path->append(name);
  os::EntryInfo info;
  info.mode = mode;
  info.size = size;
  info.mtime = write_time;
  bool ok = Dispatch(parent_fd, *path, len, info);
  path->resize(len);
  return ok;
}

bool TreeDeleter::DeleteFileProc(int dirfd, std::string* path, size_t name_pos, uint32_t mode,
                                 uint64_t size, int64_t write_time) {
  TransCounters& c = host_->Cur();
  const bool is_link = S_ISLNK(mode);
  // Links are never wiped, and only regular files hold data to overwrite.
  const bool wipe_data = wipe_ && S_ISREG(mode);
  if (host_->IsExecute()) {
    if (wipe_data && size > 0) {
      if (!WriteRandomData(dirfd, *path, name_pos, size)) {
        if (Gone(errno)) return true;
        Count(c.wErrFiles);
        Report("WriteRandomData(delete)", *path);
        return false;
      }
      Count(c.writeFiles);
    }
    std::string cur;
    const std::string* at = path;
    if (wipe_ && !is_link) {
      cur = *path;
      if (RenameRandom(dirfd, &cur, name_pos)) at = &cur;
    }
    Hook(HookPoint::kBeforeUnlink, *at);
    if (!os::RemoveAt(dirfd, at->c_str() + name_pos, false)) {
      if (Gone(errno)) return true;
      CountErr(c.dErrFiles);
      Count(c.dErrTrans, size);
      Report("DeleteFile", *at);
      return false;
    }
  } else if (wipe_data) {
    Count(c.writeFiles);
    Count(c.writeTrans, size * uint64_t(passes_));
  }
  host_->ListDeleted(*path, is_link ? (LK_DELETED | LK_SYMLINK) : LK_DELETED, write_time,
                     int64_t(size));
  Count(c.deleteFiles);
  Count(c.deleteTrans, size);
  return true;
}

bool TreeDeleter::PrepareWipeBuffer() {
  if (wipe_buf_) return true;
  const size_t align = std::max<size_t>(cfg_.sector, 4096);
  // Rounded down to a multiple of the alignment, but at least one unit: max_write 1000000 with
  // 4096 gives regions of 999424 bytes.
  region_ = std::max(align, size_t(cfg_.max_write) / align * align);
  const size_t total = region_ * size_t(passes_);
  // The extra `align` bytes leave room to move the start up to an aligned address, as unbuffered
  // writes need.
  wipe_mem_.reset(new (std::nothrow) uint8_t[total + align]);
  if (!wipe_mem_) {
    errno = ENOMEM;
    return false;
  }
  uintptr_t p = reinterpret_cast<uintptr_t>(wipe_mem_.get());
  wipe_buf_ = reinterpret_cast<uint8_t*>((p + align - 1) / align * align);
  const bool sys = (cfg_.flags & CF_WIPE_SYSRANDOM) != 0;
  FillRandom(wipe_buf_, region_, sys);
  // Each pass has its own region: random data for the first two, zeros for the third.
  if (passes_ == 3) {
    FillRandom(wipe_buf_ + region_, region_, sys);
    memset(wipe_buf_ + 2 * region_, 0, region_);
  }
  return true;
}

bool TreeDeleter::WriteRandomData(int dirfd, const std::string& path, size_t name_pos,
                                  uint64_t size) {
  if (!PrepareWipeBuffer()) return false;
  const char* name = path.c_str() + name_pos;
  os::UniqueFd fd;
  os::EntryInfo info;
  if (!os::OpenForOverwriteAt(dirfd, name, &fd, &info)) {
    if (errno != EACCES && errno != EPERM) return false;
    // Read-only for its owner. Another name of the same data keeps it as it
    // is; a file with this name only is made writable, since it goes anyway.
    const int e = errno;
    os::EntryInfo st;
    if (!os::StatAt(dirfd, name, false, &st) || !S_ISREG(st.mode)) {
      errno = e;
      return false;
    }
    if (st.nlink > 1) return true;
    if (!os::SetModeAt(dirfd, name, (st.mode & 07777) | S_IWUSR)) {
      errno = e;
      return false;
    }
    if (!os::OpenForOverwriteAt(dirfd, name, &fd, &info)) return false;
  }
  // The data belongs to the other names too.
  if (info.nlink > 1) return true;

  const uint64_t sector = cfg_.sector;
  bool direct = !(cfg_.flags & CF_USE_OSCACHE_WRITE) && int64_t(size) >= cfg_.nb_min_size &&
                os::SetDirect(fd.get(), true);
  os::AdviseSequential(fd.get());
  // Unbuffered writes need whole sectors: 5000 bytes with 512-byte sectors become 5120. The excess
  // goes with the truncation at the end.
  const uint64_t length = direct ? (size + sector - 1) / sector * sector : size;
  const size_t chunk = region_ / sector * sector;
  TransCounters& c = host_->Cur();
  for (int pass = 0; pass < passes_; pass++) {
    const uint8_t* data = wipe_buf_ + size_t(pass) * region_;
    uint64_t written = 0;
    for (uint64_t off = 0; off < length;) {
      if (host_->IsAborted()) {
        errno = EINTR;
        return false;
      }
      const size_t n = size_t(std::min<uint64_t>(chunk, length - off));
      if (os::PwriteFull(fd.get(), data, n, off) < 0) {
        if (!direct || errno != EINVAL) return false;
        // The file system turned the unbuffered write down after all.
        direct = false;
        if (!os::SetDirect(fd.get(), false)) return false;
        // `off` has not moved, so the same piece is written again.
        continue;
      }
      off += n;
      written += n;
    }
    // Padding is not counted: the 5000-byte file adds 5000 per pass, not 5120.
    Count(c.writeTrans, std::min(written, size));
    // Each pass is flushed before the next one starts; otherwise the cache could absorb the
    // earlier passes and only the last would reach the disk.
    if (!os::SyncData(fd.get())) return false;
    Hook(HookPoint::kWipePassDone, path);
  }
  return os::TruncateFd(fd.get(), 0);
}

// Gives the entry a random name, of the same length if one is free, with a dot where the last one
// was. On success `path` holds the new name, on failure it is unchanged.
bool TreeDeleter::RenameRandom(int dirfd, std::string* path, size_t name_pos) {
  const std::string old = path->substr(name_pos);
  const size_t n = old.size();
  if (n >= 256 || n == 0) return false;
  const size_t dot = old.rfind('.');
  // For "report.txt" n is 10, dot 6 and ext 4, so the new dot goes to index 6; in an 11-character
  // name it goes to index 7.
  const size_t ext = dot == std::string::npos ? 0 : n - dot;  // '.' to the end
  std::string nn;
  // After 128 collisions at one length the name grows by one character, up to 255, the usual limit
  // for a file name.
  for (size_t want = n; want <= 255; want++) {
    nn.assign(want, '0');
    for (int tries = 0; tries < 128; tries++) {
      RandomNameChars(nn.data(), want);
      if (dot != std::string::npos) nn[want - ext] = '.';
      // The rename must not replace an existing entry, which would destroy something not selected.
      // EEXIST leads to another try; other errors end the attempt.
      if (os::RenameNoReplaceAt(dirfd, old.c_str(), nn.c_str())) {
        path->resize(name_pos);
        path->append(nn);
        return true;
      }
      if (errno != EEXIST) return false;
    }
  }
  return false;
}

}  // namespace engine
