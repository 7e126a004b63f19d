// The reader's tree walk: sources, passes, directory levels, file batches and
// directory requests.
#include "engine/reader.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/link_table.h"
#include "engine/list_buf.h"
#include "engine/open_budget.h"
#include "engine/pending_puts.h"
#include "engine/record_checker.h"
#include "engine/run_context.h"
#include "engine/sync_deleter.h"
#include "engine/verify_pairing.h"
#include "os/file.h"
#include "os/file_time.h"
#include "util/console.h"
#include "util/debug.h"
#include "util/path_array.h"
#include "util/try_alloc.h"
#include "util/wildcard.h"

namespace engine {

namespace {

// Ends a level read ahead when the scope ends.
class HeldLevel {
 public:
  HeldLevel(WalkAhead* ahead, WalkAhead::Level* level) : ahead_(ahead), level_(level) {}
  ~HeldLevel() {
    if (level_) ahead_->Done(level_);
  }
  HeldLevel(const HeldLevel&) = delete;
  HeldLevel& operator=(const HeldLevel&) = delete;

 private:
  WalkAhead* ahead_;
  WalkAhead::Level* level_;
};

}  // namespace

Reader::Reader(RunContext* ctx)
    : ctx_(ctx),
      cfg_(ReaderConfig::For(ctx->Params(), ctx->FoldNames(), ctx->IsListingOnly())),
      dst_(ctx, cfg_) {}

Reader::~Reader() {
  if (moves_) moves_->StopSyncer();
  move_pool_.reset();
  if (io_) io_->CancelAll();
  CloseOpenedFiles();
  if (pool_) pool_->Stop();
}

bool Reader::Prepare() {
  if (!dir_stat_.Init(cfg_.dir_max) || !file_stat_.Init(cfg_.dir_max) || !dst_.Init()) {
    ctx_->ConfirmErr("Can't alloc memory(dirStatBuf)", nullptr, CE_FATAL | CE_NOSYSMSG);
    return false;
  }
  ahead_ = std::make_unique<WalkAhead>();
  if (!ahead_->Start()) ahead_.reset();
  links_ = ctx_->Links();
  if (cfg_.streams && !stream_stat_.Init(kMaxFileStatSize * 4)) {
    ctx_->ConfirmErr("Can't alloc memory(fileStatBuf2)", nullptr, CE_FATAL | CE_NOSYSMSG);
    return false;
  }
  cmp_.dlsvt_mode = cfg_.dlsvt_mode;
  cmp_.flags = cfg_.flags;
  io_ = ctx_->NewAsyncIo(cfg_.max_ovl);
  if (!io_) {
    ctx_->ConfirmErr("Can't alloc memory(ovl)", nullptr, CE_FATAL);
    return false;
  }
  pending_ = std::make_unique<PendingPuts>(ctx_, io_.get(), &slots_, cfg_.trace_reads);
  pool_ = std::make_unique<OpenPool>(ctx_, cfg_.max_batch, cfg_.direct, cfg_.cluster, cfg_.follow);
  pool_->WarmAttributes(cfg_.acl || cfg_.streams);
  // Room for the reads in flight and the records queued behind them.
  if (!util::TryReserve(&batch_, size_t(cfg_.max_batch)) ||
      !util::TryResize(&slots_, cfg_.max_ovl) ||
      !pending_->Reserve(size_t(cfg_.max_ovl) * 8 + 64) || !pool_->Reserve()) {
    ctx_->ConfirmErr("Can't alloc memory(misc stat)", nullptr, CE_FATAL | CE_NOSYSMSG);
    return false;
  }
  if (!pool_->Start()) {
    ctx_->ConfirmErr("Can't create open threads", nullptr, CE_FATAL);
    return false;
  }
  if (cfg_.mode == MODE_VERIFY_READ || cfg_.mode == MODE_VERIFY_CHECK)
    checker_ = std::make_unique<RecordChecker>(ctx_, cfg_);
  pairing_ = std::make_unique<VerifyPairing>(ctx_, cfg_);
  return true;
}

void Reader::Run() {
  if (!Prepare()) return;
  PrepareMoves();
  do {
    execute_ = ctx_->IsExecute();
    del_pass_ = ctx_->IsDeletePass();
    // Registrations of a listing pass never reach the pass that copies.
    if (links_) links_->Clear();
    std::string prev_root;
    bool any_prepared = false;
    root_pending_ = cfg_.mode != MODE_EXIST;
    for (size_t i = 0; i < ctx_->SourceCount() && !ctx_->IsAborted(); ++i) {
      const SourceItem& known = ctx_->Paths().source(i);
      if (any_prepared && (!known.prepared || known.root != prev_root)) {
        if (!pending_->Drain() || !ctx_->Queue().WaitForConsumeQueue()) break;
      }
      if (!RunSource(i)) continue;
      any_prepared = true;
      prev_root = ctx_->Paths().source(i).root;
    }
    if (!pending_->Drain()) break;
    // Every source of the pass is settled before the next pass begins.
    const bool swept = !moves_ || moves_->Flush(true, this);
    if (move_pool_) move_pool_->Settle();
    if (!swept) break;
  } while (ctx_->NextPass());
  if (moves_) {
    moves_->StopSyncer();
    int err = 0;
    uint64_t kept = 0;
    if (moves_->SyncFailed(&err, &kept) && kept > 0 && !ctx_->IsAborted()) {
      AddCount(ctx_->Cur().dErrFiles, kept);
      errno = err;
      ctx_->ConfirmErr("FlushFileBuffers(move)", ctx_->Paths().dst_path().c_str(), 0);
    }
  }
  if (ctx_->IsAborted()) return;
  if (ctx_->Queue().Send(ReqEnd)) ctx_->Queue().WaitForConsumeQueue();
}

bool Reader::RunSource(size_t index) {
  // Everything of the previous source goes out before this one begins.
  if (!pending_->Drain()) return false;
  int same = 0;
  if (!ctx_->Paths().InitSrcPath(index, &same)) return false;
  if (!ctx_->RegisterSourceFilter(index)) return false;
  src_index_ = index;
  cmp_.grace = ctx_->Paths().time_grace();
  cmp_.src_fs = ctx_->Paths().src_flags();
  cmp_.dst_fs = ctx_->Paths().dst_flags();
  SetDestinationTimes(ctx_->Paths().dst_times(), &cmp_);
  // The walk's listing has read every file's inode, so an open here costs
  // no disk read. The pool pays off when it does: attributes fetched with
  // the open, or a network volume where every open asks the server.
  pool_->OpenInline(!(cfg_.acl || cfg_.streams) && !(cmp_.src_fs & FS_NET));
  device_turns_ = SameDriveTakesTurns(ctx_->Paths().dst_volume());
  ctx_->Queue().EnterSource(index, same != 0);
  if (!ctx_->Queue().SendNextSource(int32_t(index), same != 0)) return false;

  const SourceItem& it = ctx_->Paths().source(index);
  src_path_ = it.base_dir;
  os::UniqueFd base;
  if (!os::OpenDirAt(AT_FDCWD, it.base_dir.c_str(), false, &base)) {
    AddCount(ctx_->Cur().rErrDirs);
    // Named as the source was given, not as the directory above it: that
    // one is what is missing only when the item is its contents.
    ctx_->ConfirmErr("FindFirstFileEx", (it.name == "*" ? it.base_dir : it.item).c_str(), 0);
    return false;
  }
  Selector sel;
  os::EntryType exact_type;
  if (it.name == "*") {
    sel.kind = Selector::kAll;
  } else if (util::HasWildcard(it.name) &&
             !os::GetEntryType(base.get(), it.name.c_str(), false, &exact_type)) {
    // A name like "a[1]" that exists is that entry, not a pattern.
    sel.kind = Selector::kPattern;
    sel.text = it.name;
  } else {
    sel.kind = Selector::kName;
    sel.text = it.name;
  }
  skip_dst_ = it.holds_dst;
  dst_id_known_ = false;
  ancestors_.clear();
  os::EntryInfo self;
  if (os::StatFd(base.get(), &self)) ancestors_.emplace_back(self.dev, self.ino);
  // The destination directory is listed unless every file is overwritten
  // anyway; in the duplicate mode it is the source directory itself.
  os::UniqueFd dst;
  if (cfg_.overwrite != OW_ALWAYS || ctx_->Paths().dup_rename_active()) {
    const std::string& d = ctx_->Paths().dst_path();
    if (!os::OpenDirAt(AT_FDCWD, d.c_str(), false, &dst) && errno != ENOENT && errno != ENOTDIR) {
      AddCount(ctx_->Cur().wErrDirs);
      ctx_->ConfirmErr("FindFirstFileEx(stat)", d.c_str(), 0);
      return false;
    }
  }
  depth_.Clear();
  source_top_ = true;
  return ReadProc(std::move(base), std::move(dst), src_path_.size(), ctx_->Filter().TopState(),
                  sel) &&
         !ctx_->IsAborted();
}

int Reader::FilterCheck(const FileStat* rec, int parent_state) {
  const filter::PathFilter& f = ctx_->Filter();
  if (!f.Active()) return filter::kIncluded;
  msg_path_.assign(src_path_);
  msg_path_.append(rec->name, rec->nameLen);
  int r = f.FilterCheck(msg_path_, depth_, rec->IsDir(), rec->lastWriteTime, int64_t(rec->fileSize),
                        parent_state, src_index_);
  if (r == filter::kInternalError) {
    ctx_->ConfirmErr("Internal Error(FilterCheck)", msg_path_.c_str(), CE_FATAL | CE_NOSYSMSG);
    return filter::kExcluded;
  }
  return r;
}

bool Reader::ReadProc(os::UniqueFd dirfd, os::UniqueFd dstfd, size_t level_len, int parent_state,
                      const Selector& sel) {
  const DirSnapshot* pre_src = std::exchange(pre_src_, nullptr);
  const DirSnapshot* pre_dst = std::exchange(pre_dst_, nullptr);
  const bool source_top = std::exchange(source_top_, false);
  const size_t dir_used = dir_stat_.Used();
  const bool depth = ctx_->Filter().UsesDepth();
  if (depth) depth_.Push(level_len);
  ctx_->WaitCheck();
  os::DirReader dir;
  int fd = dirfd.get();
  bool ok;
  const bool want_dst = dstfd.valid();
  level_incomplete_ = false;
  std::shared_ptr<const MoveDir> outer_move_dir;
  if (moves_) {
    // The level's records delete through a descriptor of their own.
    os::UniqueFd own;
    os::OpenDirAt(fd, ".", true, &own);
    outer_move_dir = std::move(move_dir_);
    move_dir_ = moves_->MakeDir(std::move(own), src_path_.substr(0, level_len));
  }
  // On different drives the writer lists the destination while this thread
  // lists the source, so that both drives work at once.
  const bool side = want_dst && !ctx_->Queue().SameDrive();
  if (side) {
    int dfd = dstfd.get();
    ctx_->Side().Post([this, dfd, pre_dst] { return dst_.Read(dfd, pre_dst, ahead_.get()); });
    pre_dst = nullptr;
  }
  if (sel.kind == Selector::kName) {
    file_stat_.Clear();
    filtered_names_.clear();
    os::EntryInfo probe;
    if (!os::StatAt(fd, sel.text.c_str(), false, &probe)) {
      AddCount(ctx_->Cur().rErrDirs);
      msg_path_ = src_path_ + sel.text;
      ctx_->ConfirmErr("FindFirstFileEx", msg_path_.c_str(), 0);
      ok = false;
    } else {
      ok = AddEntry(fd, sel.text.c_str(), parent_state);
    }
    dir.Adopt(std::move(dirfd));
  } else {
    dir.Adopt(std::move(dirfd));
    ok = ReadDirEntries(&dir, sel, parent_state, std::exchange(pre_src, nullptr));
  }
  if (side) {
    bool listed = ctx_->Side().Wait();
    ok = ok && listed;
  } else if (ok && want_dst && !ctx_->IsAborted()) {
    ok = dst_.Read(dstfd.get(), std::exchange(pre_dst, nullptr), ahead_.get());
  }
  // Listings read ahead and not used go back now, not after the subtree.
  if (ahead_) {
    ahead_->Release(pre_src);
    ahead_->Release(pre_dst);
  }
  if (ok && source_top && root_pending_ && !ctx_->IsAborted()) {
    // The destination is made once a source has been found: a run whose
    // every source is missing leaves no empty destination behind.
    root_pending_ = false;
    ok = ctx_->Queue().Send(ReqMakeRoot);
  }
  if (ok && !ctx_->IsAborted()) {
    level_dstfd_ = dstfd.get();
    std::shared_ptr<WalkAhead::Level> ahead = HintSubdirs(fd, dstfd.get(), dir_used, want_dst);
    HeldLevel held_level(ahead_.get(), ahead.get());
    ok = FilePass(fd, want_dst, parent_state);
    if (ok && !ctx_->IsAborted())
      ok = DirPass(fd, dstfd.get(), level_len, dir_used, want_dst, parent_state, sel, ahead.get());
  }
  dir_stat_.Truncate(dir_used);
  if (depth) depth_.Pop();
  if (moves_) move_dir_ = std::move(outer_move_dir);
  return ok && !ctx_->IsAborted();
}

bool Reader::ReadDirEntries(os::DirReader* dir, const Selector& sel, int parent_state,
                            const DirSnapshot* pre) {
  file_stat_.Clear();
  filtered_names_.clear();
  HeldListing held(ahead_.get(), pre);
  const DirSnapshot* snap = pre;
  bool listed = true;
  if (!snap) {
    std::function<bool(const char*)> keep;
    if (sel.kind == Selector::kPattern) {
      keep = [&sel](const char* name) { return fnmatch(sel.text.c_str(), name, 0) == 0; };
    }
    listed = snap_.Load(dir, keep);
    snap = &snap_;
  }
  const size_t matched = snap->Count();
  for (size_t i = 0; listed && i < matched; ++i) {
    AddEntry(dir->fd(), snap->Name(i), parent_state, &snap->Info(i), snap->Error(i));
    if (ctx_->IsAborted()) return false;
  }
  if (!listed) {
    AddCount(ctx_->Cur().rErrDirs);
    ctx_->ConfirmErr("FindNextFile", src_path_.c_str(), 0);
    return false;
  }
  if (sel.kind == Selector::kPattern && matched == 0) {
    errno = ENOENT;
    AddCount(ctx_->Cur().rErrDirs);
    msg_path_ = src_path_ + sel.text;
    ctx_->ConfirmErr("FindFirstFileEx", msg_path_.c_str(), 0);
    return false;
  }
  return true;
}

// Lists one entry of the directory `dirfd` into the record buffers. False
// only when the entry could not be recorded.
bool Reader::AddEntry(int dirfd, const char* name, int parent_state, const os::EntryInfo* known,
                      int stat_err) {
  os::EntryInfo info;
  if (known && stat_err == 0) {
    info = *known;
  } else if (stat_err != 0 || !os::StatAt(dirfd, name, false, &info)) {
    if (stat_err) errno = stat_err;
    if (errno == ENOENT) return true;  // gone since it was listed
    level_incomplete_ = true;
    AddCount(ctx_->Cur().rErrFiles);
    msg_path_ = src_path_ + name;
    ctx_->ConfirmErr("FindFirstFileEx", msg_path_.c_str(), 0);
    return false;
  }
  std::string target;
  int link_err = 0;
  if (info.kind == os::EntryType::kSymlink) {
    if (cfg_.follow) {
      os::EntryInfo t;
      // A link that leads nowhere keeps its own record; reading it reports
      // why it cannot be followed.
      if (os::StatAt(dirfd, name, true, &t))
        info = t;
      else
        link_err = errno;
    } else if (!os::ReadLinkAt(dirfd, name, &target)) {
      level_incomplete_ = true;
      AddCount(ctx_->Cur().rErrFiles);
      msg_path_ = src_path_ + name;
      ctx_->ConfirmErr("FindFirstFileEx", msg_path_.c_str(), 0);
      return false;
    }
  }
  FileStatBuf& buf = info.kind == os::EntryType::kDir ? dir_stat_ : file_stat_;
  const char* folded = nullptr;
  if (cfg_.fold) {
    fold_scratch_ = util::FoldCase(name);
    folded = fold_scratch_.c_str();
  }
  FileStat* rec = buf.Append(name, info, target, folded, folded ? fold_scratch_.size() : 0);
  if (!rec) {
    level_incomplete_ = true;
    if (errno == ENAMETOOLONG) {
      AddCount(ctx_->Cur().rErrFiles);
      msg_path_ = src_path_ + name;
      ctx_->ConfirmErr("FindFirstFileEx", msg_path_.c_str(), 0);
      return false;
    }
    ctx_->ConfirmErr(info.kind == os::EntryType::kDir ? "Can't alloc memory(dirStatBuf)"
                                                      : "Can't alloc memory(fileStatBuf)",
                     nullptr, CE_FATAL | CE_NOSYSMSG);
    return false;
  }
  int state = FilterCheck(rec, parent_state);
  if (state == 1) {
    AddCount(ctx_->Cur().filterSrcSkips);
    // A mirror keeps the destination's entry of this name: the filter
    // decides what is copied, never what is deleted.
    if (cfg_.mode == MODE_SYNC) {
      filtered_names_.append(rec->Folded());
      filtered_names_.push_back('\0');
    }
    buf.Truncate(buf.Used() - rec->recLen);
    return true;
  }
  rec->filterState = state;
  rec->openError = uint32_t(link_err);
  if (cfg_.debug_flags & 0x4) {
    DBG("dir(s) %s size=%llu mode=%o\n", name, (unsigned long long)rec->fileSize, rec->mode);
  }
  return true;
}

bool Reader::FilePass(int dirfd, bool want_dst, int parent_state) {
  const int32_t mode = cfg_.mode;
  const bool records = checker_ != nullptr;
  level_fd_ = dirfd;
  bool queue_failed = false;
  if (records) checker_->BeginLevel(dirfd, src_path_, file_stat_.First(), file_stat_.End());
  for (FileStat* rec = file_stat_.First(); rec != file_stat_.End(); rec = rec->Next()) {
    if (ctx_->IsAborted()) break;
    if (records) {
      // The file's record is reported on first; the file is then listed
      // and counted like in any listing pass.
      checker_->Check(rec);
      ctx_->WaitCheck();
    }
    FileStat* dst = want_dst ? dst_.Find(rec) : nullptr;
    // A link that could not be followed is nothing known yet: what the
    // destination has of its name stays.
    if (dst && dst->IsDir() && rec->openError == 0 && ReplaceOtherKind(dst, parent_state))
      dst = nullptr;
    if (ctx_->IsAborted()) break;
    rec->fileId = ctx_->NextFileId();
    reverified_ = false;
    bool write = dst ? CompareEntry(rec, dst) : mode != MODE_EXIST;
    if (rec->openError != 0 && rec->IsLink()) {
      // It is read to report why it cannot be followed; what the
      // destination has of its name is neither replaced nor deleted.
      if (del_pass_) continue;
      write = mode != MODE_EXIST || dst;
    }
    if (ctx_->IsAborted()) break;
    if (reverified_) continue;  // handed to the writer for verification only
    if (write && !time_noted_ && !del_pass_) NoteTimeOutOfRange(rec);
    if (del_pass_) {
      // Delete before copying: the copy that is to be overwritten goes now;
      // nothing is read or written in this pass.
      if (write && dst && !dst->IsDir()) {
        if ((!lazy_dirs_.empty() && !FlushLazyDirs()) || !SendRecord(ReqDelete, dst)) break;
      }
      continue;
    }
    if (!write) {
      if (moves_ && dst) {
        // Not copied: the source of an equal copy goes; "no overwrite"
        // keeps it.
        if (cfg_.overwrite == OW_NONE)
          AddCount(ctx_->Cur().moveKeepFiles);
        else if (!AddMove(rec, kMoveDone))
          break;
      }
      continue;
    }
    if (mode == MODE_VERIFY) {
      // Not compared: a file the destination lacks, or one that differs.
      pairing_->ListSkipped(PathOf(rec), rec);
      continue;
    }
    if (!lazy_dirs_.empty() && !FlushLazyDirs()) break;
    AddCount(ctx_->Cur().readFiles);
    level_fd_ = dirfd;
    batch_.push_back(rec);
    ctx_->WaitCheck();
    bool needs_open = execute_ && rec->IsFile() && rec->fileSize > 0;
    if (needs_open && !queue_failed && !pool_->Queue(rec, dirfd)) queue_failed = true;
    if (queue_failed || int(batch_.size()) >= cfg_.max_batch ||
        (cfg_.mode == MODE_MOVE && batch_.size() > 9)) {
      bool ok = ReadOpenedFiles();
      CloseOpenedFiles();
      if (!ok) break;
      queue_failed = false;
    }
  }
  // Files given to the checker's workers and not reported (the level was
  // left early) must be done with before the level's descriptor is closed.
  if (records) checker_->EndLevel();
  if (!batch_.empty()) {
    ReadOpenedFiles();
    CloseOpenedFiles();
  }
  return !ctx_->IsAborted();
}

std::shared_ptr<WalkAhead::Level> Reader::HintSubdirs(int dirfd, int dstfd, size_t dir_start,
                                                      bool want_dst) {
  std::shared_ptr<WalkAhead::Level> ahead;
  if (!ahead_ || dir_start >= dir_stat_.Used()) return ahead;
  const bool dup_mode = ctx_->Paths().dup_rename_active() != 0;
  ahead = ahead_->NewLevel(dirfd, want_dst && !dup_mode ? dstfd : -1);
  for (size_t off = dir_start; off < dir_stat_.Used(); off += dir_stat_.At(off)->recLen) {
    const FileStat* rec = dir_stat_.At(off);
    const FileStat* dst = want_dst && !dup_mode ? dst_.Find(rec) : nullptr;
    // The walk opens the destination by the source's name.
    ahead->Add(rec->name, rec->linkDev, rec->linkIno, dst ? rec->name : nullptr,
               dst ? dst->linkDev : 0, dst ? dst->linkIno : 0);
  }
  ahead_->Hint(ahead);
  return ahead;
}

bool Reader::DirPass(int dirfd, int dstfd, size_t level_len, size_t dir_start, bool want_dst,
                     int parent_state, const Selector& sel, WalkAhead::Level* ahead) {
  const bool skip_empty = (cfg_.flags & CF_SKIP_EMPTYDIR) != 0;
  const bool dup_mode = ctx_->Paths().dup_rename_active() != 0;
  // Match every subdirectory with the destination before any of them is
  // entered (entering one replaces this level's listing).
  for (size_t off = dir_start; off < dir_stat_.Used(); off += dir_stat_.At(off)->recLen) {
    FileStat* rec = dir_stat_.At(off);
    FileStat* dst = want_dst ? dst_.Find(rec) : nullptr;
    rec->flags2 = dst && dst->IsDir() ? FSF2_DST_DIR : 0;
    if (!dst) {
      rec->flags &= uint8_t(~FSF_COUNTERPART);
      continue;
    }
    if (dup_mode) {
      int n = rec->dupNum;
      NextDupName(rec->Folded(), true, &n,
                  [this](std::string_view cand) { return dst_.FindName(cand) != nullptr; });
      rec->dupNum = n;
      continue;
    }
    if (!dst->IsDir() && ReplaceOtherKind(dst, parent_state)) {
      rec->flags &= uint8_t(~FSF_COUNTERPART);
      continue;
    }
    dst->flags |= FSF_COUNTERPART;
    rec->flags |= FSF_COUNTERPART;
    if (rec->Name() != dst->Name())
      rec->flags |= FSF_CASE_DIFFERS;
    else
      rec->flags &= uint8_t(~FSF_CASE_DIFFERS);
    CompareStamp a{rec->lastWriteTime, rec->creationTime, int64_t(rec->fileSize)};
    CompareStamp b{dst->lastWriteTime, dst->creationTime, int64_t(dst->fileSize)};
    if (IsOverWrite(OW_DIFF, cmp_, a, b) == OverWrite::kSkip) rec->flags |= FSF_DIR_EQUAL;
  }
  // The level's extra destination entries go before its subdirectories are
  // entered (entering one replaces this level's listing).
  if (want_dst && (cfg_.mode == MODE_SYNC || cfg_.mode == MODE_VERIFY) && !ctx_->IsAborted())
    DeleteExtras(dstfd, level_len, dir_start, parent_state, sel);
  size_t index = 0;
  for (size_t off = dir_start; off < dir_stat_.Used() && !ctx_->IsAborted(); ++index) {
    FileStat* rec = dir_stat_.At(off);
    off += rec->recLen;
    // The run's own destination is not part of what it copies.
    if (skip_dst_ && IsDestination(rec)) continue;
    const bool exists = (rec->flags & FSF_COUNTERPART) != 0;
    // The delete pass has nothing to do where the destination has nothing.
    if (del_pass_ && !exists) continue;
    if (!del_pass_) AddCount(ctx_->Cur().readDirs);
    rec->fileId = ctx_->NextFileId();
    // Exist-only runs neither create nor enter a directory the destination
    // lacks.
    if (cfg_.mode == MODE_EXIST && !exists) continue;
    src_path_.resize(level_len);
    src_path_.append(rec->name, rec->nameLen);
    src_path_ += '/';
    const size_t sub_len = src_path_.size();

    // A directory reached through a followed link that leads back into its
    // own ancestry is reported once and not entered.
    bool loop = false;
    for (auto& a : ancestors_) {
      if (a.first == rec->linkDev && a.second == rec->linkIno) loop = true;
    }
    if (loop) {
      errno = ELOOP;
      AddCount(ctx_->Cur().rErrDirs);
      ctx_->ConfirmErr("FindFirstFileEx", src_path_.c_str(), 0);
      src_path_.resize(level_len);
      continue;
    }

    lazy_dirs_.push_back({rec, !exists});
    if (execute_ && (cfg_.acl || cfg_.streams) && !(rec->IsLink() && !cfg_.follow)) {
      // Read now: the directory is sent later, from deeper down the walk.
      src_path_.pop_back();
      CollectExtData(dirfd, rec->name, src_path_.c_str(), true, &lazy_dirs_.back().ext);
      ReportExtErrors();
      src_path_ += '/';
      // A directory that compares equal keeps its streams.
      if (rec->flags & FSF_DIR_EQUAL) {
        auto& ext = lazy_dirs_.back().ext;
        std::erase_if(ext, [](const ExtItem& it) { return it.cmd == ReqStream; });
      }
    }
    if (rec->filterState == 2 && !skip_empty) {
      if (!FlushLazyDirs()) break;
    }
    os::UniqueFd sub;
    bool ok = true;
    const uint64_t skips_before = ctx_->Cur().filterSrcSkips;
    const uint64_t keeps_before = ctx_->Cur().moveKeepFiles;
    const uint64_t dirs_kept_before = dirs_kept_;
    bool entered = false;
    if (!os::OpenDirAt(dirfd, rec->name, !cfg_.follow, &sub)) {
      AddCount(ctx_->Cur().rErrDirs);
      ctx_->ConfirmErr("FindFirstFileEx", src_path_.c_str(), 0);
      ok = false;
    } else {
      os::UniqueFd sub_dst;
      if (exists && !dup_mode) os::OpenDirAt(dstfd, rec->name, true, &sub_dst);
      if (sub_dst.valid() && ctx_->Paths().MountShowsSource(sub_dst.get())) {
        // What would be written there, or deleted, is a source's. Reported
        // once, by the pass that copies; the writer reports a directory it
        // was already sent to enter.
        src_path_.resize(level_len);
        if (!del_pass_ && !lazy_dirs_.empty()) {
          AddCount(ctx_->Cur().wErrDirs);
          ctx_->ConfirmErr(kMsgMountedSource, DstPathOf(rec).c_str(), CE_NOSYSMSG);
        }
        if (ahead) ahead_->Entered(ahead, index);
        if (!lazy_dirs_.empty()) {
          lazy_dirs_.pop_back();  // not sent: nothing of it goes to the writer
        } else if (!Send(ReqLeaveDir, nullptr, 0)) {
          break;
        }
        continue;
      }
      if (ahead) {
        ahead_->Entered(ahead, index);
        pre_src_ = ahead_->TakeFor(ahead, index, false, sub.get());
        pre_dst_ = sub_dst.valid() ? ahead_->TakeFor(ahead, index, true, sub_dst.get()) : nullptr;
      }
      ancestors_.emplace_back(rec->linkDev, rec->linkIno);
      Selector all;
      ok = ReadProc(std::move(sub), std::move(sub_dst), sub_len, rec->filterState, all);
      ancestors_.pop_back();
      entered = true;
    }
    (void)ok;
    if (ctx_->IsAborted()) break;
    // A directory goes after its contents, unless something inside it
    // stays by choice (left out by the filter, or kept by "no overwrite"),
    // and only once it is at the destination: made there (the writer says
    // so when it leaves it), or there already.
    const bool sent = lazy_dirs_.empty();
    bool waits = false;
    if (moves_ && entered && ctx_->Cur().filterSrcSkips == skips_before &&
        ctx_->Cur().moveKeepFiles == keeps_before && dirs_kept_ == dirs_kept_before) {
      if (sent) {
        if (!AddMove(rec, kMoveWaiting)) break;
        waits = true;
      } else if (AtDestination(rec, want_dst)) {
        if (!AddMove(rec, kMoveDone)) break;
      } else {
        // Not at the destination: it stays, and so do the directories
        // around it.
        dirs_kept_++;
      }
    }
    if (sent) {
      // The directory's id goes with its end when the writer is to report
      // its outcome.
      const uint64_t id = rec->fileId;
      if (!Send(ReqLeaveDir, waits ? &id : nullptr, waits ? sizeof id : 0)) break;
    } else {
      // Nothing below it was written: it is not created.
      lazy_dirs_.pop_back();
      AddCount(ctx_->Cur().skipDirs);
    }
    src_path_.resize(level_len);
  }
  src_path_.resize(level_len);
  return !ctx_->IsAborted();
}

bool Reader::AtDestination(const FileStat* rec, bool listed) {
  if (listed) return (rec->flags2 & FSF2_DST_DIR) != 0;
  // src_path_ names the directory now (its trailing '/' too).
  const size_t base_len = ctx_->Paths().source(src_index_).base_dir.size();
  vdst_path_.assign(ctx_->Paths().dst_path());
  if (src_path_.size() > base_len) vdst_path_.append(src_path_, base_len, std::string::npos);
  os::EntryInfo d;
  return os::StatAt(AT_FDCWD, vdst_path_.c_str(), false, &d) && d.kind == os::EntryType::kDir;
}

bool Reader::IsDestination(const FileStat* rec) {
  if (!dst_id_known_) {
    os::EntryInfo d;
    if (!os::StatAt(AT_FDCWD, ctx_->Paths().dst_path().c_str(), true, &d)) return false;
    dst_dev_ = d.dev;
    dst_ino_ = d.ino;
    dst_id_known_ = true;
  }
  return rec->linkDev == dst_dev_ && rec->linkIno == dst_ino_;
}

void Reader::NoteTimeOutOfRange(const FileStat* rec) {
  const int64_t t = rec->lastWriteTime;
  if (t > cmp_.dst_time_min && t < cmp_.dst_time_max) return;
  if (cfg_.mode == MODE_VERIFY || ctx_->IsListingOnly()) return;
  time_noted_ = true;
  os::CivilTime c;
  std::string when = "its nearest bound";
  if (os::FileTimeToLocal(StoredTime(cmp_, t), &c))
    when = util::Format("%04d/%02d/%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                        c.second);
  ctx_->WriteErrLog(
      util::Format("Time out of the destination's range, stored as %s (reported once) : %s",
                   when.c_str(), PathOf(rec))
          .c_str());
}

bool Reader::ReplaceOtherKind(FileStat* dst, int parent_state) {
  if (cfg_.mode != MODE_SYNC || level_incomplete_ || ctx_->IsAborted()) return false;
  // Whatever happens to it, it is no extra entry of the level.
  dst->flags |= FSF_COUNTERPART;
  if (FilterCheck(dst, parent_state) != filter::kIncluded) {
    AddCount(ctx_->Cur().filterDstSkips);
    return false;
  }
  // The writer deletes it (a directory with its tree, a link as a link)
  // before the entry that takes its place.
  return FlushLazyDirs() && SendRecord(ReqDelete, dst);
}

bool Reader::FlushLazyDirs() {
  for (const LazyDir& d : lazy_dirs_) {
    if (ctx_->IsAborted()) break;
    if (!SendRecord(d.create ? ReqMakeDir : ReqEnterDir, d.rec)) break;
    if (!d.ext.empty() && !SendExtData(d.rec, d.ext)) break;
  }
  lazy_dirs_.clear();
  return !ctx_->IsAborted();
}

bool Reader::SendRecord(int32_t cmd, const FileStat* rec) { return Send(cmd, rec, rec->copyLen); }

const char* Reader::PathOf(const FileStat* rec) {
  msg_path_ = src_path_;
  msg_path_.append(rec->name, rec->nameLen);
  return msg_path_.c_str();
}

bool Reader::DeleteExtras(int dstfd, size_t level_len, size_t dir_start, int parent_state,
                          const Selector& sel) {
  // A source level that was not listed completely deletes nothing: an entry
  // missing from it would make its counterpart look extraneous.
  if (!dst_.Complete() || level_incomplete_ || ctx_->IsAborted()) return true;
  // Every source entry of the level marks its counterpart, whatever became
  // of the entry afterwards.
  for (FileStat* r = file_stat_.First(); r != file_stat_.End(); r = r->Next()) {
    if (FileStat* d = dst_.Find(r)) d->flags |= FSF_COUNTERPART;
  }
  for (size_t off = dir_start; off < dir_stat_.Used(); off += dir_stat_.At(off)->recLen) {
    if (FileStat* d = dst_.Find(dir_stat_.At(off))) d->flags |= FSF_COUNTERPART;
  }
  // So does every entry the filter left out: the destination's entry of its
  // name stays, as one the filter keeps.
  for (size_t at = 0; at < filtered_names_.size();) {
    const std::string_view name(filtered_names_.c_str() + at);
    at += name.size() + 1;
    FileStat* d = dst_.FindName(name);
    if (!d || (d->flags & FSF_COUNTERPART)) continue;
    d->flags |= FSF_COUNTERPART;
    AddCount(ctx_->Cur().filterDstSkips);
  }

  // The destination path of this level, and its filter depth stack, follow
  // the source's: the same levels below the source's base.
  const std::string& dst_root = ctx_->Paths().dst_path();
  const size_t base_len = ctx_->Paths().source(src_index_).base_dir.size();
  if (level_len < base_len) return true;
  del_path_.assign(dst_root);
  del_path_.append(src_path_, base_len, level_len - base_len);
  const filter::PathFilter& f = ctx_->Filter();
  del_depth_.Clear();
  if (f.UsesDepth()) {
    for (size_t i = 0; i < depth_.size(); i++) {
      if (depth_.at(i) < base_len) return true;
      del_depth_.Push(depth_.at(i) - base_len + dst_root.size());
    }
  }
  const bool same_drive = ctx_->Queue().SameDrive();
  const size_t dir_len = del_path_.size();
  SyncDeleter* deleter = nullptr;  // on one drive: this thread deletes
  for (FileStat* r = dst_.First(); r != dst_.End(); r = r->Next()) {
    if (ctx_->IsAborted()) break;
    if (r->flags & FSF_COUNTERPART) continue;
    // A source named by its name or a pattern owns only the destination
    // entries of that name or pattern.
    if (sel.kind == Selector::kName && r->Name() != sel.text) continue;
    if (sel.kind == Selector::kPattern && fnmatch(sel.text.c_str(), r->name, 0) != 0) continue;
    if (f.Active()) {
      del_path_.resize(dir_len);
      del_path_.append(r->name, r->nameLen);
      int st = f.FilterCheck(del_path_, del_depth_, r->IsDir(), r->lastWriteTime,
                             int64_t(r->fileSize), parent_state, src_index_);
      del_path_.resize(dir_len);
      if (st == filter::kInternalError) {
        ctx_->ConfirmErr("Internal Error(FilterCheck)", del_path_.c_str(), CE_FATAL | CE_NOSYSMSG);
        break;
      }
      if (st != filter::kIncluded) {
        AddCount(ctx_->Cur().filterDstSkips);
        continue;
      }
    }
    if (cfg_.mode == MODE_VERIFY) {
      // The verify command only lists the files it has nothing to compare
      // with.
      if (!r->IsDir()) {
        del_path_.resize(dir_len);
        del_path_.append(r->name, r->nameLen);
        pairing_->ListSkipped(del_path_, r);
        del_path_.resize(dir_len);
      }
      continue;
    }
    if (!same_drive) {
      // The writer deletes it in order with the other destination changes,
      // inside this level.
      if (!FlushLazyDirs() || !SendRecord(ReqDelete, r)) return false;
      continue;
    }
    if (!deleter) {
      deleter = ctx_->SyncDeletes();
      if (!deleter) {
        ctx_->ConfirmErr("Internal Error(DeleteExtras)", nullptr, CE_FATAL | CE_NOSYSMSG);
        break;
      }
    }
    if (r->IsDir()) {
      deleter->DeleteDir(dstfd, &del_path_, &del_depth_, r, src_index_);
    } else if (!deleter->DeleteFile(dstfd, &del_path_, r, true)) {
      break;
    }
  }
  // The level's files are deleted several at a time; all are settled
  // before the level (and its descriptor) is left.
  if (deleter) deleter->Settle();
  return !ctx_->IsAborted();
}

}  // namespace engine
