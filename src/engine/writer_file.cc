// Writing one file entry: creating the destination file, its data through
// the write slots, the unaligned tail, size, times and permissions; symbolic
// links and special files; and the clean-up of a file that failed.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "engine/ollivex.h"
#include "engine/volume_flags.h"
#include "engine/writer.h"
#include "os/dst_file.h"
#include "os/fs_ops.h"
#include "util/console.h"
#include "util/debug.h"

namespace {

constexpr uint32_t kMiB = 1 << 20;
constexpr uint32_t kTypeMask = 0170000;

uint64_t RoundUp(uint64_t n, uint64_t unit) { return (n + unit - 1) / unit * unit; }
bool DiskFull(int err) { return err == ENOSPC || err == EDQUOT; }

}  // namespace

bool Writer::WriteTruncAllowed() const {
  return (cfg_.flags & CF_WRITE_TRUNCATE) &&
         ((cfg_.flags & CF_FORCE_OVERLAPPED) || !(cfg_.dst_flags & FS_NOOVL));
}

void Writer::PublishFailed(uint64_t file_id) {
  ConditionLock l(queue_->cond());
  queue_->SetCancelId(file_id);
}

bool Writer::WriteFileEntry(size_t depth, int32_t cmd) {
  FileStat* rec = TakeRecord(queue_->Current());
  if (!rec) return false;
  const bool as_link = rec->IsLink() && !(cfg_.flags & CF_FOLLOW_REPARSE);
  const bool special = rec->IsSpecial();
  const char* name = AppendName(depth, rec, true);
  TransCounters& cnt = host_->Cur();
  ListBuf* list = host_->List();

  if (!Execute()) {
    // A listing pass: nothing is written, the entry is listed and counted.
    if (cmd == ReqHardLink) {
      List(LK_HARDLINK, rec->lastWriteTime, int64_t(rec->fileSize));
      Ollivex::Count(cnt.linkFiles);
    } else {
      if (cfg_.mode != MODE_VERIFY)
        List(as_link ? LK_SYMLINK : LK_FILE, rec->lastWriteTime, int64_t(rec->fileSize));
      Ollivex::Count(cnt.writeFiles);
      Ollivex::Count(cnt.writeTrans, rec->fileSize);
      if (cfg_.mode == MODE_MOVE) HookMoveMark(rec, 2);
    }
    return !Aborted();
  }

  const bool nonbuf = !(cfg_.flags & CF_USE_OSCACHE_WRITE) && !as_link && !special &&
                      int64_t(rec->fileSize) >= cfg_.nb_min_size;
  const bool remove_first =
      (rec->flags & FSF_REMOVE_FIRST) || (cfg_.flags & CF_RECREATE) ||
      ((cfg_.flags & CF_FOLLOW_REPARSE) && (cfg_.flags & CF_USE_OSCACHE_WRITE)) ||
      ((cfg_.flags & CF_LINKDEST) && (cfg_.dst_flags & FS_HARDLINK) &&
       (cfg_.src_flags & FS_HARDLINK));

  host_->WaitCheck();
  const int dirfd = LevelFd(depth);
  if (remove_first && dirfd >= 0) os::RemoveAt(dirfd, name, false);

  FileCtx f;
  f.rec = rec;
  f.cmd = cmd;
  f.name = name;
  bool ok;
  bool opened = false;
  if (dirfd < 0) {
    // The directory could not be made: nothing can be created in it.
    errno = ENOENT;
    Report("CreateFile");
    ok = false;
  } else if (cmd == ReqHardLink) {
    ok = HookHardLink(dirfd, rec, name);
    // Nothing of the record is applied to the file the link shares.
    rec->fileSize = 0;
    rec->mode = 0;
  } else if (cmd == ReqReverify) {
    ok = true;
  } else if (as_link) {
    ok = MakeLinkEntry(dirfd, rec, name);
  } else if (special) {
    ok = MakeSpecialEntry(dirfd, rec, name);
  } else {
    ok = OpenDstFile(dirfd, &f, nonbuf);
    opened = f.fd.valid();
  }
  if (!ok && !f.aborted_by_reader) PublishFailed(rec->fileId);

  if (cmd == ReqFileBackup) ok = WriteBackupData(&f) && ok;

  if (opened) {
    const int64_t mtime = (cfg_.verify_flags & VF_MARK_TIME) ? kMarkTime : rec->lastWriteTime;
    const uint32_t mtime_rem = (cfg_.verify_flags & VF_MARK_TIME) ? 0 : rec->writeTimeRem;
    if (ok) {
      os::SetTimesFd(f.fd.get(), rec->lastAccessTime, mtime, rec->accessTimeRem, mtime_rem);
      const uint32_t perm = (cfg_.flags & CF_WITH_ACL) ? 07777 : 0777;
      if (rec->mode) os::SetModeFd(f.fd.get(), rec->mode & perm);
    } else {
      os::TruncateFd(f.fd.get(), 0);
    }
    f.tail_fd.Reset();
    f.fd.Reset();
    if (ok && (cfg_.dst_flags & FS_DRVMARK2)) {
      // A WebDAV share stores the times the upload carried on close: set
      // them again on the closed file.
      os::UniqueFd again;
      if (os::OpenForWriteAt(dirfd, name, &again))
        os::SetTimesFd(again.get(), rec->lastAccessTime, mtime, rec->accessTimeRem, mtime_rem);
    }
  }

  const bool verify = (cfg_.verify_flags & (VF_VERIFY | VF_VERIFY_SRC)) != 0;
  if (verify && !host_->IsListingOnly() && !Aborted()) {
    const int state = !ok ? 1 : as_link ? 2 : 0;
    if (!HookVerifyQueue(rec, state)) ok = false;
  }

  if (ok) {
    if ((rec->flags & FSF_CASE_DIFFERS) && !remove_first) RenameCase(dirfd, name);
    Ollivex::Count(cmd == ReqHardLink ? cnt.linkFiles : cnt.writeFiles);
  } else {
    // A file the reader gave up on was reported and counted by the reader.
    if (!f.aborted_by_reader) {
      Ollivex::Count(cnt.wErrFiles);
      Ollivex::Count(cnt.wErrTrans, rec->fileSize);
    }
    // No partial file with a plausible time stays behind.
    if (opened) os::RemoveAt(dirfd, name, false);
  }

  if (cfg_.mode == MODE_MOVE && !verify && !Aborted()) HookMoveMark(rec, ok ? 2 : 4);

  if (ok && list && list->Active() && !verify) {
    const uint32_t kind = cmd == ReqHardLink ? LK_HARDLINK : as_link ? LK_SYMLINK : LK_FILE;
    List(kind, rec->lastWriteTime, int64_t(rec->fileSize));
  }
  return ok && !Aborted();
}

bool Writer::OpenDstFile(int dirfd, FileCtx* f, bool direct) {
  bool is_direct = false;
  for (int attempt = 0;; attempt++) {
    if (os::CreateRegularAt(dirfd, f->name, direct, &f->fd, &is_direct)) break;
    const int err = errno;
    if (attempt == 0 && (err == ELOOP || err == ENXIO)) {
      // A symbolic link, FIFO or device is at the name: it is replaced by
      // the file, never written through.
      if (os::RemoveAt(dirfd, f->name, false)) continue;
    } else if (attempt == 0 && (err == EACCES || err == EPERM) && !os::IsDirAt(dirfd, f->name)) {
      // An existing file without write permission for its owner.
      if (os::SetModeAt(dirfd, f->name, 0600)) continue;
    }
    errno = err;
    Report("CreateFile");
    return false;
  }
  f->direct = is_direct;
  const FileStat* rec = f->rec;
  f->overlapped =
      aio_ && rec->fileSize >= kOverlapMinSize &&
      ((cfg_.flags & CF_FORCE_OVERLAPPED) || !(cfg_.dst_flags & FS_NOOVL)) &&
      !((cfg_.flags & CF_NET_OVL_LIMIT) && (cfg_.dst_flags & FS_NET) && f->cmd != ReqFile);
  return WriteFileCore(dirfd, f);
}

bool Writer::WriteFileCore(int dirfd, FileCtx* f) {
  const uint64_t size = f->rec->fileSize;
  io_ = f->overlapped ? aio_.get() : sync_.get();
  if (io_->Outstanding() != 0) return Internal("Not clear wOvl in WriteFileCore", nullptr);
  submitted_ = 0;
  f->truncate = f->direct && WriteTruncAllowed();
  if (f->direct && size % cfg_.sector != 0 && !f->truncate) {
    if (!os::OpenForWriteAt(dirfd, f->name, &f->tail_fd)) {
      Report("CreateFile2");
      return false;
    }
  }
  const ReqHead* first = queue_->Current();
  if (size > first->dataLen) {
    const uint64_t alloc = f->truncate ? RoundUp(size, cfg_.sector) : size;
    if (!os::Preallocate(f->fd.get(), alloc) && DiskFull(errno)) {
      uint32_t sev = int64_t(size) < cfg_.allow_cont_fsize ? CE_FATAL : 0;
      Report("SetEndOfFile", sev);
      f->failed_reported = true;
      return false;
    }
  }
  if (!WriteDataLoop(f)) {
    io_->CancelAll();
    return false;
  }
  return true;
}

bool Writer::WriteDataLoop(FileCtx* f) {
  const uint64_t size = f->rec->fileSize;
  const uint32_t sector = cfg_.sector;
  ReqHead* req = queue_->Current();
  f->pos = f->end = 0;
  for (;;) {
    if (Aborted()) return false;
    uint32_t len = std::min(req->dataLen, req->bufSize);
    if (len > size - f->pos) {
      DBG("data past the size: pos=%llu len=%u size=%llu\n", (unsigned long long)f->pos, len,
          (unsigned long long)size);
      len = uint32_t(size - f->pos);
    }
    if (len > 0) {
      uint8_t* data = req->data;
      const bool ends = f->pos + len == size;
      uint32_t wlen = len;
      bool to_tail = false;
      uint32_t tail = 0;
      if (f->direct && ends && len % sector != 0) {
        const uint32_t w = len % sector;
        if (f->truncate && RoundUp(len, sector) <= req->bufSize) {
          wlen = uint32_t(RoundUp(len, sector));  // the bytes past the size are cut later
        } else if (f->tail_fd.valid() && len > sector) {
          wlen = len - w;
          tail = w;
        } else if (f->tail_fd.valid()) {
          to_tail = true;
        } else {
          // No way to write the unaligned end directly: finish buffered.
          if (!FinishBuffered(f)) return false;
        }
      } else if (f->direct && (len % sector != 0 || f->pos % sector != 0)) {
        // A block that does not keep the alignment (the reader had to read
        // short): the rest goes through the page cache.
        if (!FinishBuffered(f)) return false;
      }
      const int fd = to_tail ? f->tail_fd.get() : f->fd.get();
      if (!WriteWithReduce(f, fd, data, wlen, f->pos, tail == 0)) return false;
      if (tail && !WriteWithReduce(f, f->tail_fd.get(), data + wlen, tail, f->pos + wlen, true))
        return false;
      f->end = std::max(f->end, f->pos + std::max(wlen, wlen + tail));
      f->pos += len;
    }
    if (f->pos >= size) break;
    if (!NextDataReq(f)) return false;
    req = queue_->Current();
  }
  if (!WriteFileWait(f, true)) return false;
  if (f->end > size) {
    // Write truncation: cut the rounded-up last sector back to the size.
    if (!os::TruncateFd(f->fd.get(), size)) {
      Report("SetEndOfFile2");
      f->failed_reported = true;
      return false;
    }
    std::atomic_ref<uint64_t>(host_->Cur().writeTrans)
        .fetch_sub(f->end - size, std::memory_order_relaxed);
  }
  return true;
}

bool Writer::FinishBuffered(FileCtx* f) {
  if (!WriteFileWait(f, true)) return false;
  if (!os::SetDirect(f->fd.get(), false)) {
    Report("WriteFile");
    f->failed_reported = true;
    return false;
  }
  f->direct = false;
  return true;
}

bool Writer::NextDataReq(FileCtx* f) {
  // Every byte of the current request has been handed to the slots. A
  // request whose bytes are still being written stays in the done queue;
  // the oldest kept ones whose writes have completed are given back.
  // When this was the last request available (the reader waits for the
  // queues to drain, or a verify flush is pending), nothing may be kept.
  if (queue_->FinishNow() && !WriteFileWait(f, true)) return false;
  bool keep;
  int count;
  if (io_->Outstanding() == 0) {
    keep = false;
    count = 0;
    f->freed = f->done_below = f->ordinal + 1;
  } else {
    keep = true;
    count = int(f->done_below - f->freed);
    f->freed = f->done_below;
  }
  if (!queue_->GetReq(keep, count)) return false;
  f->ordinal++;
  const ReqHead* r = queue_->Current();
  if (r->command == ReqAbortFile) {
    f->aborted_by_reader = true;
    return false;
  }
  if (r->command != ReqFileData) {
    Internal("Illegal Request2 (internal error)", r);
    return false;
  }
  return true;
}

bool Writer::WriteWithReduce(FileCtx* f, int fd, uint8_t* buf, uint32_t len, uint64_t off,
                             bool last) {
  while (len > 0) {
    const uint32_t n = std::min(len, max_io_);
    if (io_->Outstanding() >= io_->Depth() && !WriteFileWait(f, false)) return false;
    Slot& s = slots_[submitted_ % io_->Depth()];
    s.io = os::IoRequest();
    s.io.fd = fd;
    s.io.write = true;
    s.io.buf = buf;
    s.io.offset = off;
    s.io.length = n;
    s.io.min_length = n;
    s.io.user = &s;
    s.ordinal = f->ordinal;
    s.last = last && n == len;
    if (!io_->Submit(&s.io)) {
      ReportWriteError(*f, errno);
      return false;
    }
    submitted_++;
    io_->Flush();
    // Without several writes in flight (or after the write size had to be
    // lowered) each write is collected at once.
    if ((io_ == sync_.get() || reduced_) && !WriteFileWait(f, true)) return false;
    host_->WaitCheck();
    buf += n;
    off += n;
    len -= n;
  }
  return true;
}

bool Writer::WriteFileWait(FileCtx* f, bool wait_all) {
  while (io_->Outstanding() > 0) {
    if (!wait_all && io_->Outstanding() < io_->Depth()) return true;
    os::IoRequest* r = io_->Reap();
    if (!r) break;
    Slot* s = static_cast<Slot*>(r->user);
    if ((r->error == ENOMEM || r->error == EAGAIN) && std::min(r->length, max_io_) > kMiB) {
      // A write issued before the size was lowered is only split again.
      if (!RedoReduced(f, s, r->length <= max_io_)) return false;
    } else if (r->error) {
      ReportWriteError(*f, r->error);
      return false;
    } else if (r->transferred < r->length) {
      Report("WriteFileWait2", CE_NOSYSMSG);
      f->failed_reported = true;
      return false;
    } else {
      Ollivex::Count(host_->Cur().writeTrans, r->length);
      host_->WaitCheck();
    }
    f->done_below = std::max(f->done_below, s->last ? s->ordinal + 1 : s->ordinal);
  }
  return true;
}

bool Writer::RedoReduced(FileCtx* f, Slot* s, bool reduce) {
  if (reduce) {
    const uint32_t old_io = max_io_;
    max_io_ = std::max((old_io - 1) / kMiB * kMiB, kMiB);
    reduced_ = true;
    host_->WriteErrLog(
        Format("Reduce MaxIO(%c) size (%dMB -> %dMB)", 'W', int(old_io / kMiB), int(max_io_ / kMiB))
            .c_str());
  }
  uint8_t* buf = static_cast<uint8_t*>(s->io.buf);
  uint64_t off = s->io.offset;
  uint32_t len = s->io.length;
  while (len > 0) {
    os::IoRequest io;
    io.fd = s->io.fd;
    io.write = true;
    io.buf = buf;
    io.offset = off;
    io.length = io.min_length = std::min(len, max_io_);
    if (!sync_->Submit(&io)) {
      ReportWriteError(*f, errno);
      return false;
    }
    sync_->Reap();
    if (io.error || io.transferred < io.length) {
      if ((io.error == ENOMEM || io.error == EAGAIN) && std::min(len, max_io_) > kMiB)
        return RedoReduced(f, s, true);
      ReportWriteError(*f, io.error ? io.error : EIO);
      return false;
    }
    Ollivex::Count(host_->Cur().writeTrans, io.length);
    buf += io.length;
    off += io.length;
    len -= io.length;
  }
  return true;
}

void Writer::ReportWriteError(const FileCtx& f, int err) {
  if (f.failed_reported) return;
  const_cast<FileCtx&>(f).failed_reported = true;
  SetThreadErr(err);
  uint32_t sev = CE_STORED_ERR;
  const char* text = "WriteFileWait";
  if (DiskFull(err)) {
    text = "WriteFile";
    if (int64_t(f.rec->fileSize) < cfg_.allow_cont_fsize) sev |= CE_FATAL;
  } else if (err == ENOMEM || err == EAGAIN || err == EINVAL || err == EBADF) {
    text = "WriteFile";
  }
  Report(text, sev);
}

// Creates an entry with `make`; an existing entry at the name is replaced once,
// unless it is a directory. Reports "CreateFile" on failure.
bool Writer::CreateReplacing(int dirfd, const char* name, const std::function<bool()>& make) {
  for (int attempt = 0;; attempt++) {
    if (make()) return true;
    int err = errno;
    if (attempt == 0 && err == EEXIST) {
      if (os::IsDirAt(dirfd, name))
        err = EISDIR;
      else if (os::RemoveAt(dirfd, name, false))
        continue;
      else
        err = errno;
    }
    errno = err;
    Report("CreateFile");
    return false;
  }
}

bool Writer::MakeLinkEntry(int dirfd, const FileStat* rec, const char* name) {
  const char* target = reinterpret_cast<const char*>(rec) + rec->linkOff;
  bool made = CreateReplacing(dirfd, name, [&] {
    if (!rec->linkOff) {
      errno = EINVAL;
      return false;
    }
    return os::MakeSymlinkAt(target, dirfd, name);
  });
  if (!made) return false;
  os::SetTimesAt(dirfd, name, rec->lastAccessTime, rec->lastWriteTime, rec->accessTimeRem,
                 rec->writeTimeRem);
  return true;
}

bool Writer::MakeSpecialEntry(int dirfd, const FileStat* rec, const char* name) {
  const uint32_t mode = rec->mode & (kTypeMask | 0777);
  if (!CreateReplacing(dirfd, name, [&] { return os::MakeNodeAt(dirfd, name, mode, rec->rdev); }))
    return false;
  os::SetModeAt(dirfd, name, rec->mode & 0777);  // the node was made under the umask
  os::SetTimesAt(dirfd, name, rec->lastAccessTime, rec->lastWriteTime, rec->accessTimeRem,
                 rec->writeTimeRem);
  return true;
}

bool Writer::WriteBackupData(FileCtx* f) {
  bool ok = true;
  for (;;) {
    if (!queue_->GetReq(false, 0)) return false;
    const ReqHead* r = queue_->Current();
    switch (r->command) {
      case ReqFileData:
        break;
      case ReqAbortFile:
        ok = false;
        break;
      case ReqAcl:
      case ReqEaData:
      case ReqStream:
        if (!HookBackupStream(f, r)) ok = false;
        break;
      case ReqBackupEnd:
        return ok;
      default:
        Internal("Illegal Request4 (internal error)", r);
        return false;
    }
  }
}
