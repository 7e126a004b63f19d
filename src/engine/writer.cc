// The writer's request loop and its directory levels: the destination root,
// directories made or entered, their times and permissions after their
// contents, and letter-case fixes of names.
#include "engine/writer.h"

#include <fcntl.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "engine/ext_data.h"
#include "engine/move_list.h"
#include "engine/open_budget.h"
#include "engine/run_context.h"
#include "engine/sync_deleter.h"
#include "os/dir.h"
#include "os/dst_file.h"
#include "os/fs_ops.h"
#include "os/thread.h"
#include "util/debug.h"

namespace engine {

WriterConfig WriterConfig::For(const RunParams& r, const PathPrep& p) {
  WriterConfig cfg;
  cfg.dst_path = p.dst_path();
  cfg.mode = r.mode;
  cfg.flags = r.flags;
  cfg.verify_flags = r.verifyFlags;
  cfg.dst_flags = p.dst_flags();
  cfg.src_flags = p.src_flags();
  cfg.dst_holes = p.dst_holes();
  cfg.nb_min_size = p.nb_min_size_dst();
  cfg.max_write = p.max_write() ? p.max_write() : r.maxOvlSize;
  cfg.sector = p.sector_size() ? p.sector_size() : 4096;
  cfg.max_ovl_num = r.maxOvlNum;
  cfg.allow_cont_fsize = r.allowContFsize;
  return cfg;
}

Writer::Writer(RunContext* ctx, const WriterConfig& cfg)
    : ctx_(ctx), queue_(&ctx->Queue()), cfg_(cfg) {}

Writer::~Writer() {
  if (aio_) aio_->CancelAll();
}

void Writer::FileCtx::Reset() {
  kind = kFile;
  dir = DirAttrs();
  list_kind = 0;
  acl.clear();
  ea.clear();
  rec = nullptr;
  name = nullptr;
  cmd = ReqFile;
  dirfd = -1;
  fd.Reset();
  tail_fd.Reset();
  as_link = remove_first = opened = fresh = same_file = copied_alone = unnamed = ok = false;
  direct = overlapped = truncate = sparse = false;
  pos = end = 0;
  made_mode = 0;
  outstanding = 0;
  write_failed = failed_reported = aborted_by_reader = ext_lost = false;
}

bool Writer::Run() {
  max_io_ = std::max<uint32_t>(cfg_.max_write, 4096);
  const uint32_t depth = std::min<uint32_t>(std::max<uint32_t>(cfg_.max_ovl_num, 1), 64);
  if (depth >= 2) aio_ = ctx_->NewAsyncIo(depth);
  sync_ = ctx_->NewSyncIo();
  if (!sync_) {
    Report("Can't alloc memory(wOvl)", CE_FATAL | CE_NOSYSMSG);
    return false;
  }
  slots_.resize(aio_ ? aio_->Depth() : 1);
  io_ = sync_.get();
  aio_submitted_ = 0;
  // Room for a file behind each write in flight and for three times as many
  // entries without writes of their own (small files, links, directory
  // ends) queued between them; each may hold two descriptors.
  files_.resize(aio_ ? OpenFileShare(4 * aio_->Depth(), 16) : 1);
  constexpr size_t kRecWords = (kMaxFileStatSize + 7) / 8;
  if (rec_pool_count_ != files_.size()) {
    rec_pool_.reset(new uint64_t[files_.size() * kRecWords]);
    rec_pool_count_ = files_.size();
  }
  for (size_t i = 0; i < files_.size(); ++i) files_[i].rec_buf = rec_pool_.get() + i * kRecWords;
  fifo_head_ = fifo_count_ = 0;
  req_no_ = freed_ = done_below_ = 0;

  path_.reserve(4096);
  path_ = cfg_.dst_path;
  levels_.clear();
  levels_.reserve(64);
  levels_.emplace_back();
  levels_[0].path_len = path_.size();
  src_rel_.clear();
  ended_ = false;
  bool ok = WriteLevel(0);
  SettleFiles();
  levels_.clear();
  return ok && !Aborted();
}

int Writer::LevelFd(size_t depth) {
  Level& lv = levels_[depth];
  if (!lv.fd.valid() && depth == 0 && !lv.dead && Execute())
    os::OpenDirAt(AT_FDCWD, cfg_.dst_path.c_str(), false, &lv.fd);
  return lv.fd.get();
}

int Writer::Report(const char* text, uint32_t flags) {
  return ctx_->ConfirmErr(text, path_.c_str(), flags);
}

bool Writer::Internal(const char* text, const ReqHead* req) {
  if (req)
    DBG("x=%p cmd=%d seq=%llu\n", static_cast<const void*>(req), req->command,
        static_cast<unsigned long long>(req->sequence));
  else
    DBG("n=%p\n", static_cast<const void*>(req));
  ctx_->ConfirmErr(text, nullptr, CE_FATAL | CE_NOSYSMSG);
  return false;
}

void Writer::List(const std::string& path, uint32_t kind, int64_t write_time, int64_t size) {
  ListBuf* l = ctx_->List();
  if (l && l->Active()) l->PutList(path, kind, write_time, size);
}

bool Writer::TakeNext() {
  // While writes are in flight the current request is kept back, and of the
  // kept ones those below done_below_ (never the current) are given back.
  const bool keep = aio_ && aio_->Outstanding() > 0;
  int count = 0;
  if (keep) {
    const uint64_t below = std::min(done_below_, req_no_);
    if (below > freed_) {
      count = int(below - freed_);
      freed_ = below;
    }
  }
  if (!queue_->Next(keep, count, &ctx_->Side())) return false;
  if (!keep) freed_ = done_below_ = req_no_ + 1;
  req_no_++;
  return true;
}

const FileStat* Writer::TakeRecord(const ReqHead* req) {
  const FileStat* src = reinterpret_cast<const FileStat*>(req->Payload());
  const size_t room = req->headSize > sizeof(ReqHead) ? req->headSize - sizeof(ReqHead) : 0;
  const size_t name_off = offsetof(FileStat, name);
  bool good = room >= sizeof(FileStat) && src->copyLen >= sizeof(FileStat) + 1 &&
              src->copyLen <= room && src->copyLen <= kMaxFileStatSize && src->nameLen > 0 &&
              src->nameLen <= kMaxNameLen && name_off + src->nameLen < src->copyLen;
  if (good) {
    const char* n = src->name;
    good = n[src->nameLen] == 0 && !std::memchr(n, '/', src->nameLen) &&
           std::strlen(n) == src->nameLen && std::strcmp(n, ".") != 0 && std::strcmp(n, "..") != 0;
  }
  if (good && src->linkOff)
    good = src->linkOff >= name_off + src->nameLen + 1 &&
           size_t(src->linkOff) + src->linkLen < src->copyLen;
  if (!good) {
    Internal("Illegal Request (internal error)", req);
    return nullptr;
  }
  return src;
}

FileStat* Writer::TakeRecordCopy(const ReqHead* req, uint64_t* into) {
  const FileStat* src = TakeRecord(req);
  if (!src) return nullptr;
  std::memcpy(into, src, src->copyLen);
  return reinterpret_cast<FileStat*>(into);
}

const char* Writer::AppendName(size_t depth, const FileStat* rec, bool split_ext) {
  const size_t at = levels_[depth].path_len;
  path_.resize(at);
  std::string_view name = rec->Name();
  if (rec->dupNum == 0) {
    path_.append(name);
  } else {
    // "name(N).ext": the suffix goes before the last '.' of a file's name.
    size_t dot = split_ext ? name.rfind('.') : std::string_view::npos;
    std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    if (stem.size() > 260) stem = stem.substr(0, 260);
    char num[24];
    int n = snprintf(num, sizeof(num), "(%d)", rec->dupNum);
    path_.append(stem);
    path_.append(num, size_t(n));
    path_.append(ext);
  }
  return path_.c_str() + at;
}

bool Writer::WriteLevel(size_t depth) {
  bool ok = true;
  while (!Aborted() && !ended_) {
    if (fifo_count_ > 0) {
      // Files are finished behind their writes only while more requests
      // are at hand: before waiting for the reader (or letting it go on,
      // when it waits for the queues to drain) every file is settled.
      if (queue_->FinishNow() || !queue_->HasNext())
        DrainFiles();
      else
        PollFiles();
    }
    if (!TakeNext()) return false;
    const ReqHead* req = queue_->Current();
    const int32_t cmd = req->command;
    // Only files and directories may pass the entries awaiting their end.
    if (fifo_count_ > 0 && cmd != ReqFile && cmd != ReqMakeDir && cmd != ReqEnterDir &&
        cmd != ReqLeaveDir)
      SettleFiles();
    switch (cmd) {
      case ReqMakeRoot:
        ok = MakeDestRoot();
        break;
      case ReqNextSource: {
        const NextSourcePayload next = NextSourcePayload::Load(req);
        source_index_ = next.index;
        // The destination and its geometry stay for the whole run: the
        // first source's sector already covers the destination's alignment.
        BindToRunCpu();
        ok = true;
        break;
      }
      case ReqFile:
      case ReqFileBackup:
      case ReqReverify:
      case ReqVerifyPair:
      case ReqHardLink:
        ok = WriteFileEntry(depth, cmd);
        break;
      case ReqRenameCase: {
        const FileStat* rec = TakeRecord(req);
        ok = rec && FixNameCase(depth, rec);
        break;
      }
      case ReqMakeDir:
      case ReqEnterDir:
        ok = MakeDirEntry(depth, cmd);
        break;
      case ReqStream:
        ok = WriteDirStream(depth, req);
        break;
      case ReqDelete: {
        const FileStat* rec = TakeRecord(req);
        ok = rec && DeleteExtra(depth, rec);
        break;
      }
      case ReqLeaveDir:
        if (depth == 0) return Internal("Illegal Request (internal error)", req);
        return ok && !Aborted();
      case ReqEnd:
        if ((cfg_.verify_flags & (VF_VERIFY | VF_VERIFY_SRC)) && !ctx_->IsListingOnly() &&
            !Aborted())
          WaitAllVerified();
        ended_ = true;
        return !Aborted();
      case ReqAcl:
      case ReqEaData:
        // A directory's blobs follow its request: applied at its end.
        if (depth > 0 && req->dataLen <= req->bufSize) {
          std::string& to = cmd == ReqAcl ? levels_[depth].attrs.acl : levels_[depth].attrs.ea;
          to.assign(reinterpret_cast<const char*>(req->data), req->dataLen);
        }
        break;
      case ReqFileData:
      case ReqAbortFile:
      case ReqBackupEnd:
        // Left over from a file that failed: its data is dropped here.
        break;
      default:
        return Internal("Illegal Request (internal error)", req);
    }
    path_.resize(levels_[depth].path_len);
  }
  return false;
}

bool Writer::MakeDirEntry(size_t depth, int32_t cmd) {
  const FileStat* rec = TakeRecord(queue_->Current());
  if (!rec) return false;
  const bool as_link = rec->IsLink() && !(cfg_.flags & CF_FOLLOW_REPARSE);
  const char* name = AppendName(depth, rec, false);
  TransCounters& cnt = ctx_->Cur();
  const bool listed = cfg_.mode != MODE_VERIFY;

  if (as_link) {
    // A directory link copied as a link has no contents of its own.
    bool ok = true;
    if (Execute()) {
      const int pfd = LevelFd(depth);
      if (pfd < 0) errno = ENOENT;
      ok = pfd >= 0 && MakeLinkEntry(pfd, rec, name);
      if (!ok && pfd < 0) Report("CreateDirectory");
      if (ok) {
        AddCount(cnt.writeDirs);
        ListDir(LK_DIR | LK_SYMLINK);
      } else {
        AddCount(cnt.wErrDirs);
      }
    }
    if (cfg_.mode == MODE_MOVE) MarkMoved(rec, ok ? 2 : 4);
    return ok && !Aborted();
  }

  const uint8_t dir_flags = rec->flags;
  Level lv;
  lv.flags = rec->flags;
  lv.attrs.mode = rec->mode;
  lv.attrs.atime = rec->lastAccessTime;
  lv.attrs.mtime = rec->lastWriteTime;
  lv.attrs.atime_rem = rec->accessTimeRem;
  lv.attrs.mtime_rem = rec->writeTimeRem;
  const size_t name_end = path_.size();
  if (Execute()) {
    const int pfd = LevelFd(depth);
    if (pfd < 0) {
      errno = ENOENT;
      AddCount(cnt.wErrDirs);
      Report("CreateDirectory");
      lv.dead = true;
    } else {
      if (cmd == ReqMakeDir && os::MakeDirAt(pfd, name, 0700)) {
        lv.created = true;
      } else if (cmd == ReqMakeDir && errno != EEXIST) {
        AddCount(cnt.wErrDirs);
        Report("CreateDirectory");
        lv.dead = true;
      }
      if (!lv.dead && !os::OpenDirAt(pfd, name, true, &lv.fd)) {
        // A link or other entry planted where the directory belongs: a
        // link is replaced by the directory, never followed.
        const int err = errno;
        os::EntryInfo info;
        bool replaced = (err == ELOOP || err == ENOTDIR) && os::StatAt(pfd, name, false, &info) &&
                        info.kind == os::EntryType::kSymlink && os::RemoveAt(pfd, name, false) &&
                        os::MakeDirAt(pfd, name, 0700) && os::OpenDirAt(pfd, name, true, &lv.fd);
        if (replaced) {
          lv.created = true;
        } else {
          errno = err;
          AddCount(cnt.wErrDirs);
          Report("CreateDirectory");
          lv.dead = true;
        }
      }
    }
    if (!lv.dead && !lv.created && lv.fd.valid() && ctx_->Paths().MountShowsSource(lv.fd.get())) {
      // What would be written there is a source's.
      AddCount(cnt.wErrDirs);
      Report(kMsgMountedSource, CE_NOSYSMSG);
      lv.fd.Reset();
      lv.dead = true;
    }
    if ((cfg_.flags & CF_WITH_ALTSTREAM) && !lv.created && lv.fd.valid() &&
        !(dir_flags & FSF_DIR_EQUAL)) {
      // The streams that come with the source directory replace these.
      std::vector<LostAttr> lost;
      if (!RemoveStreams(lv.fd.get(), "", &lost) && ReportsStreamLoss()) {
        lv.attrs.ext_lost = true;
        for (const LostAttr& l : lost) {
          errno = l.err;
          ctx_->ConfirmErr(kMsgWriteStream, LostAttrPath(path_, l.name).c_str(), 0);
        }
      }
    }
    if (lv.created) {
      AddCount(cnt.writeDirs);
      if (listed) ListDir(LK_DIR);
    }
  }

  path_ += '/';
  lv.path_len = path_.size();
  src_rel_.resize(levels_[depth].src_len);
  src_rel_.append(rec->Name());
  src_rel_ += '/';
  lv.src_len = src_rel_.size();
  levels_.push_back(std::move(lv));
  const size_t child = depth + 1;
  // Keep the number of open directory descriptors bounded on deep trees;
  // an ancestor closed here is reopened through ".." on the way back.
  if (child >= kMaxOpenLevels && levels_[child].fd.valid()) {
    SettleFiles();  // queued entries may still use it
    levels_[child - kMaxOpenLevels].fd.Reset();
  }

  bool ok = WriteLevel(child);
  if (Aborted()) SettleFiles();

  Level& me = levels_[child];
  if (cfg_.mode == MODE_MOVE && !Aborted()) MarkMovedDir(queue_->Current(), me.dead);
  Level& parent = levels_[depth];
  if (Execute() && me.fd.valid()) {
    if (!parent.fd.valid() && !parent.dead) os::OpenDirAt(me.fd.get(), "..", true, &parent.fd);
    // Times and permissions after the contents, which changed them: in the
    // queue behind the directory's files when some are still being written.
    FileCtx* end = (dir_flags & FSF_CASE_DIFFERS) ? nullptr : QueuedCtx();
    if (end) {
      end->kind = FileCtx::kDirEnd;
      end->fd = std::move(me.fd);
      end->dir = me.attrs;
      fifo_count_++;
    } else {
      SettleFiles();
      SetDirEnd(me.fd.get(), me.attrs);
    }
  }
  levels_.pop_back();
  path_.resize(name_end);
  const Level& p = levels_[depth];
  if (ok && Execute() && (dir_flags & FSF_CASE_DIFFERS) && p.fd.valid())
    RenameCase(p.fd.get(), path_.c_str() + p.path_len);
  path_.resize(levels_[depth].path_len);
  return ok && !Aborted();
}

void Writer::SetDirEnd(int fd, const DirAttrs& a) {
  bool lost = a.ext_lost;
  if (!a.acl.empty() || !a.ea.empty()) {
    lost = !ApplyExtData(fd, "", path_, true, a.mode, a.acl, a.ea) || lost;
  } else if (a.mode) {
    os::SetModeFd(fd, a.mode & kPermBits);
  }
  os::SetTimesFd(fd, a.atime, a.mtime, a.atime_rem, a.mtime_rem);
  // A loss the settings report makes the directory an error.
  if (lost) AddCount(ctx_->Cur().wErrDirs);
}

Writer::FileCtx* Writer::QueuedCtx() {
  if (fifo_count_ == 0) return nullptr;
  FileCtx* f = NextCtx();
  // Making room may have finished every queued entry.
  return fifo_count_ > 0 ? f : nullptr;
}

void Writer::ListDir(uint32_t kind) {
  ListBuf* l = ctx_->List();
  if (!l || !l->Active()) return;
  FileCtx* f = QueuedCtx();
  if (!f) {
    List(kind, -1, -1);
    return;
  }
  f->kind = FileCtx::kDirList;
  f->list_kind = kind;
  f->path = path_;
  fifo_count_++;
}

bool Writer::MakeDestRoot() {
  // The root without its trailing '/'.
  std::string root = cfg_.dst_path;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  os::EntryInfo info;
  if (!os::StatAt(AT_FDCWD, root.c_str(), true, &info)) {
    if (cfg_.mode == MODE_EXIST) return false;
    // Make each missing level from the top down.
    TransCounters& cnt = ctx_->Cur();
    size_t pos = 1;
    while (pos <= root.size()) {
      size_t next = root.find('/', pos);
      if (next == std::string::npos) next = root.size();
      if (next > pos) {
        std::string part = root.substr(0, next);
        if (!os::StatAt(AT_FDCWD, part.c_str(), true, &info)) {
          path_ = part;
          if (Execute() && !os::MakeDirAt(AT_FDCWD, part.c_str(), 0777) && errno != EEXIST) {
            AddCount(cnt.wErrDirs);
            Report("CreateDirectory");
            path_ = cfg_.dst_path;
            return false;
          }
          List(LK_DIR, -1, -1);
          AddCount(cnt.writeDirs);
        }
      }
      pos = next + 1;
    }
    path_ = cfg_.dst_path;
  }
  if (Execute()) LevelFd(0);
  return true;
}

void Writer::RenameCase(int dirfd, const char* name) {
  // On a volume that ignores letter case `name` finds the existing entry;
  // that entry gets this spelling. Where case matters (or nothing is found)
  // a differently spelled entry is another file and is left alone.
  os::EntryInfo want;
  if (!os::StatAt(dirfd, name, false, &want)) return;
  os::DirReader dir;
  if (!dir.Open(dirfd, ".", true)) return;
  os::DirEntry e;
  while (dir.Next(&e)) {
    if (strcasecmp(e.name, name) != 0 || std::strcmp(e.name, name) == 0) continue;
    os::EntryInfo have;
    if (!os::StatAt(dirfd, e.name, false, &have) || have.dev != want.dev || have.ino != want.ino)
      continue;
    std::string old(e.name);
    if (!os::RenameAt(dirfd, old.c_str(), dirfd, name))
      DBG("case rename failed: %s (%d)\n", name, errno);
    return;
  }
}

bool Writer::FixNameCase(size_t depth, const FileStat* rec) {
  const size_t at = levels_[depth].path_len;
  path_.resize(at);
  path_.append(rec->Name());
  if (Execute()) {
    const int fd = LevelFd(depth);
    if (fd >= 0) RenameCase(fd, path_.c_str() + at);
  }
  return !Aborted();
}

// A moved directory's end carries its id: its source may go once the
// directory is at the destination.
void Writer::MarkMovedDir(const ReqHead* leave, bool dead) {
  MoveList* m = ctx_->Moves();
  if (!m || !leave || leave->command != ReqLeaveDir ||
      leave->headSize < sizeof(ReqHead) + sizeof(uint64_t))
    return;
  uint64_t id;
  std::memcpy(&id, leave->Payload(), sizeof id);
  m->SetStatus(id, dead ? kMoveFailed : kMoveDone);
}

// Records the outcome of a moved file for the deletion of its source.
void Writer::MarkMoved(const FileStat* rec, int state) {
  if (MoveList* m = ctx_->Moves()) m->SetStatus(rec->fileId, state);
}

// Moves the writer thread to its own CPU of the run (the reader's when the
// run was given only one), whether or not the source shares the destination's
// drive: on one CPU every hand-off of a request between reader and writer
// would be a context switch, with the woken thread preempting the other.
void Writer::BindToRunCpu() {
  const int cpu = ctx_->RunCpu(1);
  if (cpu >= 0 && !os::BindCurrentThreadToCpuNumber(cpu)) DBG("cpu(%d) not bound\n", cpu);
}

// Deletes a destination entry of the current level that has no source
// (sync on different drives), in order with the other destination changes.
bool Writer::DeleteExtra(size_t depth, const FileStat* rec) {
  if (cfg_.mode == MODE_TEST) return RemoveTestDir(depth, rec);
  SyncDeleter* deleter = ctx_->SyncDeletes();
  if (cfg_.mode != MODE_SYNC || !deleter)
    return Internal("Illegal Request (internal error)", nullptr);
  const Level& lv = levels_[depth];
  if (lv.dead) return true;  // the level failed and was reported
  std::string path = path_.substr(0, lv.path_len);
  int fd = LevelFd(depth);
  os::UniqueFd listed;
  if (fd < 0) {
    // Levels are not opened in a pass that only counts; their paths lead
    // there.
    if (Execute() || !os::OpenDirAt(AT_FDCWD, path.c_str(), false, &listed)) return true;
    fd = listed.get();
  }
  // The filter sees the destination levels as the reader saw the source's.
  filter::DepthStack levels;
  for (size_t i = 0; i <= depth; i++) levels.Push(levels_[i].path_len);
  // A failure has been reported and counted by the deleter; the writer goes
  // on.
  if (rec->IsDir())
    deleter->DeleteDir(fd, &path, &levels, rec, size_t(source_index_));
  else
    deleter->DeleteFile(fd, &path, rec, false);
  return !Aborted();
}

bool Writer::RemoveTestDir(size_t depth, const FileStat* rec) {
  const int fd = LevelFd(depth);
  if (!Execute() || fd < 0 || levels_[depth].dead || !rec->IsDir()) return !Aborted();
  AppendName(depth, rec, false);
  // A directory still holding entries this run did not make is left as it
  // is, and so is one already gone.
  if (!os::RemoveAt(fd, rec->name, true) && errno != ENOENT && errno != ENOTEMPTY &&
      errno != EEXIST) {
    AddCount(ctx_->Cur().dErrDirs);
    Report("RemoveDirectory");
  }
  path_.resize(levels_[depth].path_len);
  return !Aborted();
}

}  // namespace engine
