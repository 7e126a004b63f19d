// Writing one file entry: creating the destination file, its data through
// the write slots, the unaligned tail, size, times and permissions; symbolic
// links and special files; and the clean-up of a file that failed.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>

#include "digest/digest.h"
#include "engine/ext_data.h"
#include "engine/link_table.h"
#include "engine/move_list.h"
#include "engine/run_context.h"
#include "engine/volume_flags.h"
#include "engine/writer.h"
#include "os/dst_file.h"
#include "os/extents.h"
#include "os/fs_ops.h"
#include "util/console.h"
#include "util/debug.h"
#include "util/zero_block.h"

namespace engine {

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

void Writer::PublishFailed(uint64_t file_id) { queue_->CancelFile(file_id); }

Writer::FileCtx* Writer::NextCtx() {
  while (fifo_count_ == files_.size()) {
    FinishReady();
    if (fifo_count_ < files_.size()) break;
    os::IoRequest* r = aio_ ? aio_->Reap() : nullptr;
    if (!r) {
      Internal("No write for a waiting file (internal error)", nullptr);
      return nullptr;
    }
    CollectWrite(r);
  }
  FileCtx* f = &files_[(fifo_head_ + fifo_count_) % files_.size()];
  f->Reset();
  return f;
}

bool Writer::WriteFileEntry(size_t depth, int32_t cmd) {
  FileCtx* f = NextCtx();
  if (!f) return false;
  FileStat* rec = TakeRecordCopy(queue_->Current(), f->rec_buf);
  if (!rec) return false;
  const bool as_link = rec->IsLink() && !(cfg_.flags & CF_FOLLOW_REPARSE);
  const bool special = rec->IsSpecial();
  AppendName(depth, rec, true);
  f->rec = rec;
  f->cmd = cmd;
  f->as_link = as_link;
  f->path = path_;
  // A progress display names the file being written.
  if (ctx_->Params().countTotal) ctx_->SetCurPath(path_);
  f->name = f->path.c_str() + levels_[depth].path_len;
  // A pair compared by its data only reads its source again, whatever the
  // settings say: no digest of it was taken on the way.
  const bool pair_only = cmd == ReqVerifyPair;
  if ((cfg_.verify_flags & VF_VERIFY_SRC) || pair_only ||
      (cmd == ReqHardLink && (cfg_.verify_flags & VF_VERIFY))) {
    SourceRel(depth, rec, &f->src_rel);
  }
  TransCounters& cnt = ctx_->Cur();

  if (!Execute()) {
    // A listing pass: nothing is written, the entry is listed and counted.
    if (cmd == ReqHardLink) {
      List(LK_HARDLINK, rec->lastWriteTime, int64_t(rec->fileSize));
      AddCount(cnt.linkFiles);
    } else {
      if (cfg_.mode != MODE_VERIFY)
        List(as_link ? LK_SYMLINK : LK_FILE, rec->lastWriteTime, int64_t(rec->fileSize));
      AddCount(cnt.writeFiles);
      AddCount(cnt.writeTrans, rec->fileSize);
    }
    if (cfg_.mode == MODE_MOVE) MarkMoved(rec, 2);
    return !Aborted();
  }

  const bool nonbuf = !(cfg_.flags & CF_USE_OSCACHE_WRITE) && !as_link && !special &&
                      int64_t(rec->fileSize) >= cfg_.nb_min_size;
  f->remove_first = (rec->flags & FSF_REMOVE_FIRST) || (cfg_.flags & CF_RECREATE) ||
                    ((cfg_.flags & CF_FOLLOW_REPARSE) && (cfg_.flags & CF_USE_OSCACHE_WRITE)) ||
                    ((cfg_.flags & CF_LINKDEST) && (cfg_.dst_flags & FS_HARDLINK) &&
                     (cfg_.src_flags & FS_HARDLINK));

  ctx_->WaitCheck();
  const int dirfd = LevelFd(depth);
  f->dirfd = dirfd;
  const char* name = f->name;
  // A regular file is made exclusively and what is in its way removed only
  // when there is something (OpenDstFile); other entries go first.
  const bool checks_only = cmd == ReqReverify || pair_only;
  const bool plain_file = cmd != ReqHardLink && !checks_only && !as_link && !special;
  // The destination entry may be the source itself (a hard link of it, or
  // the source reached along another path): it is never replaced. For a
  // plain file the create checks this as it opens what is there.
  if (dirfd >= 0 && !plain_file && !checks_only &&
      os::IsFileAt(dirfd, name, rec->linkDev, rec->linkIno))
    f->same_file = true;
  // What is to be verified where it is stays.
  if (f->remove_first && dirfd >= 0 && !plain_file && !checks_only && !f->same_file)
    os::RemoveAt(dirfd, name, false);

  bool ok;
  if (f->same_file) {
    ok = false;
  } else if (dirfd < 0) {
    // The directory could not be made: nothing can be created in it.
    errno = ENOENT;
    ReportFile(*f, "CreateFile");
    ok = false;
  } else if (cmd == ReqHardLink) {
    ok = WriteLinkMember(depth, dirfd, rec, name, &f->copied_alone);
    // Nothing of the record is applied to the file the link shares.
    if (!f->copied_alone) rec->fileSize = 0;
    rec->mode = 0;
  } else if (checks_only) {
    ok = true;
  } else if (as_link) {
    ok = MakeLinkEntry(dirfd, rec, name);
  } else if (special) {
    ok = MakeSpecialEntry(dirfd, rec, name);
  } else {
    ok = OpenDstFile(f, nonbuf);
    f->opened = f->fd.valid();
  }
  if (!ok && !f->aborted_by_reader) PublishFailed(rec->fileId);

  if (cmd == ReqFileBackup) {
    f->ok = ok;
    ok = WriteBackupData(f) && ok;
  }
  f->ok = ok;

  if (f->outstanding > 0 || fifo_count_ > 0) {
    // Its writes are still in flight, or files before it are: it is
    // finished in its turn. A failed file is finished now, so that its
    // partial copy does not hold space the next files are written into.
    fifo_count_++;
    if (!ok && f->opened && !Aborted())
      DrainFiles();
    else
      PollFiles();
    return ok && !Aborted();
  }
  return FinishFile(f) && !Aborted();
}

bool Writer::FinishFile(FileCtx* f) {
  FileStat* rec = f->rec;
  const int32_t cmd = f->cmd;
  const int dirfd = f->dirfd;
  const char* name = f->name;
  const bool as_link = f->as_link;
  const bool opened = f->opened;
  TransCounters& cnt = ctx_->Cur();
  ListBuf* list = ctx_->List();
  if (f->same_file) {
    // The destination already is the source file: the pair counts as
    // copied, and a move may remove the source's name, since the
    // destination's name holds the data.
    AddCount(cnt.skipFiles);
    AddCount(cnt.skipTrans, rec->fileSize);
    List(f->path, LK_SKIP | LK_HARDLINK, rec->lastWriteTime, int64_t(rec->fileSize));
    if (cfg_.mode == MODE_MOVE && !Aborted()) MarkMoved(rec, kMoveDone);
    return !Aborted();
  }
  bool ok = f->ok && !f->write_failed;
  // A file whose end comes after the run was stopped is not kept: nothing
  // is finished once the run has stopped.
  if (Aborted()) ok = false;

  if (opened && ok && f->end > rec->fileSize) {
    // Write truncation: cut the rounded-up last sector back to the size.
    if (os::TruncateFd(f->fd.get(), rec->fileSize)) {
      std::atomic_ref<uint64_t>(cnt.writeTrans)
          .fetch_sub(f->end - rec->fileSize, std::memory_order_relaxed);
    } else {
      ReportFile(*f, "SetEndOfFile2");
      f->failed_reported = true;
      ok = false;
    }
  }

  if (opened) {
    const int64_t mtime = (cfg_.verify_flags & VF_MARK_TIME) ? kMarkTime : rec->lastWriteTime;
    const uint32_t mtime_rem = (cfg_.verify_flags & VF_MARK_TIME) ? 0 : rec->writeTimeRem;
    if (ok) {
      // Owner, permissions and attributes before the times, which come last.
      if (!f->acl.empty() || !f->ea.empty()) {
        if (!ApplyExtData(f->fd.get(), "", f->path, false, rec->mode, f->acl, f->ea, f->fresh))
          f->ext_lost = true;
      } else if (rec->mode && !(f->fresh && f->made_mode == (rec->mode & kPermBits))) {
        os::SetModeFd(f->fd.get(), rec->mode & kPermBits);
      }
      os::SetTimesFd(f->fd.get(), rec->lastAccessTime, mtime, rec->accessTimeRem, mtime_rem);
    } else {
      os::TruncateFd(f->fd.get(), 0);
      space_freed_++;
    }
    f->tail_fd.Reset();
    f->fd.Reset();
    if (ok && (cfg_.dst_flags & FS_DRVMARK2) && !f->unnamed) {
      // A WebDAV share stores the times the upload carried on close: set
      // them again on the closed file.
      os::UniqueFd again;
      if (os::OpenForWriteAt(dirfd, name, &again))
        os::SetTimesFd(again.get(), rec->lastAccessTime, mtime, rec->accessTimeRem, mtime_rem);
    }
  }

  if (!opened && ok && dirfd >= 0 && (!f->acl.empty() || !f->ea.empty())) {
    // A link or special file: owner and attributes of the entry itself (a
    // link has no permissions of its own).
    if (!ApplyExtData(dirfd, name, f->path, false, rec->IsLink() ? 0 : rec->mode, f->acl, f->ea))
      f->ext_lost = true;
    os::SetTimesAt(dirfd, name, rec->lastAccessTime, rec->lastWriteTime, rec->accessTimeRem,
                   rec->writeTimeRem);
  }
  const bool pair_only = cmd == ReqVerifyPair;
  if (!ok && cmd != ReqHardLink && !pair_only && rec->nlink > 1 && rec->IsFile() && ctx_->Links()) {
    // Later links of this file must not point at nothing.
    ctx_->Links()->MarkFailed(LinkKey{rec->linkDev, rec->linkIno});
  }

  // A further link of a copied file shares that copy's data, which is read
  // back (and given its record) as that file: nothing of its own to verify.
  const bool verify = (cfg_.verify_flags & (VF_VERIFY | VF_VERIFY_SRC)) != 0 &&
                      (cmd != ReqHardLink || f->copied_alone);
  if (verify && !ctx_->IsListingOnly()) {
    if (Aborted()) {
      // Stopped before it could be read back: it is not kept, since its
      // size and time would make it look verified.
      ok = false;
    } else {
      const int state = !ok ? 1 : as_link ? 2 : 0;
      if (!QueueForVerify(f, state)) ok = false;
    }
  }

  if (ok) {
    if ((rec->flags & FSF_CASE_DIFFERS) && !f->remove_first) RenameCase(dirfd, name);
    // A pair compared only was counted as skipped by the reader.
    if (!pair_only) AddCount(cmd == ReqHardLink ? cnt.linkFiles : cnt.writeFiles);
    // The data arrived, but a loss the settings report makes it an error.
    if (f->ext_lost) AddCount(cnt.wErrFiles);
  } else {
    // A file the reader gave up on was reported and counted by the reader.
    if (!f->aborted_by_reader) {
      AddCount(cnt.wErrFiles);
      AddCount(cnt.wErrTrans, rec->fileSize);
    }
    // No partial file with a plausible time stays behind (one without a
    // name went with its descriptor).
    if (opened && !f->unnamed) os::RemoveAt(dirfd, name, false);
  }

  if (cfg_.mode == MODE_MOVE && !verify && !Aborted()) MarkMoved(rec, ok ? 2 : 4);

  if (ok && list && list->Active() && !verify) {
    const uint32_t kind = cmd == ReqHardLink ? LK_HARDLINK : as_link ? LK_SYMLINK : LK_FILE;
    if ((cfg_.verify_flags & VF_DIGEST_ONLY) && cmd != ReqHardLink) {
      // The digest the copy computed on the way (links get none).
      const size_t dlen =
          digest::TDigest::DigestSize(digest::DigestTypeFromVerifyFlags(cfg_.verify_flags));
      list->PutList(f->path, kind, rec->lastWriteTime, int64_t(rec->fileSize), rec->verify, dlen);
    } else {
      List(f->path, kind, rec->lastWriteTime, int64_t(rec->fileSize));
    }
  }
  return ok;
}

bool Writer::OpenDstFile(FileCtx* f, bool direct) {
  const int dirfd = f->dirfd;
  bool retried = false;
  os::DstCreate how;
  how.direct = direct;
  how.replace = f->remove_first;
  how.has_src = true;
  how.src_dev = f->rec->linkDev;
  how.src_ino = f->rec->linkIno;
  // A new file is made with its final permission bits where that leaves it
  // readable and writable for its owner (the file is reopened for its tail
  // and read back) and writable for no one else while it is written; the
  // change of mode at its end is then left out (FinishFile).
  const uint32_t perm = f->rec->mode & kPermBits;
  if (perm && (perm & 0600) == 0600 && (perm & ~0755u) == 0) how.mode = perm;
  for (int attempt = 0;; attempt++) {
    if (f->cmd == ReqFile && ctx_->LeavesNothing()) {
      if (!CreateUnnamed(f, &how)) return false;
      break;
    }
    const uint64_t mark = space_freed_;
    if (os::CreateRegularAt(dirfd, f->name, &how, &f->fd)) break;
    const int err = errno;
    if (how.same_file) {
      // The destination is the source file itself: nothing is written.
      f->same_file = true;
      return false;
    }
    // What could not be replaced is met as it is.
    if (how.replace) {
      how.replace = false;
      if (err != EBUSY) {
        attempt = -1;
        continue;
      }
    }
    if (DiskFull(err) && !retried && SpaceFreedSince(f, mark)) {
      retried = true;
      continue;
    }
    if (attempt == 0 && (err == ELOOP || err == ENXIO)) {
      // A symbolic link, FIFO or device is at the name: it is replaced by
      // the file, never written through.
      if (os::RemoveAt(dirfd, f->name, false)) continue;
    } else if (attempt == 0 && (err == EACCES || err == EPERM) && !os::IsDirAt(dirfd, f->name)) {
      // An existing file without write permission for its owner.
      if (os::SetModeAt(dirfd, f->name, 0600)) continue;
    }
    errno = err;
    ReportFile(*f, "CreateFile");
    return false;
  }
  f->fresh = how.fresh;
  f->made_mode = how.fresh ? how.made_mode : 0;
  const bool is_direct = how.is_direct;
  f->direct = is_direct;
  const FileStat* rec = f->rec;
  // Direct writes of any size go through the asynchronous I/O, so that a
  // file's writes complete while the next files are written.
  f->overlapped =
      aio_ && (rec->fileSize >= kOverlapMinSize || is_direct) &&
      ((cfg_.flags & CF_FORCE_OVERLAPPED) || !(cfg_.dst_flags & FS_NOOVL)) &&
      !((cfg_.flags & CF_NET_OVL_LIMIT) && (cfg_.dst_flags & FS_NET) && f->cmd != ReqFile);
  return WriteFileCore(f);
}

bool Writer::CreateUnnamed(FileCtx* f, os::DstCreate* how) {
  how->replace = true;
  bool named = false;
  const uint64_t mark = space_freed_;
  bool made = os::CreateUnnamedAt(f->dirfd, f->name, how, &f->fd, &named);
  if (!made && DiskFull(errno) && SpaceFreedSince(f, mark))
    made = os::CreateUnnamedAt(f->dirfd, f->name, how, &f->fd, &named);
  if (!made) {
    ReportFile(*f, "CreateFile");
    return false;
  }
  if (named) DBG("unnamed files not supported: %s made and unlinked\n", f->path.c_str());
  f->unnamed = true;
  return true;
}

bool Writer::WriteFileCore(FileCtx* f) {
  const uint64_t size = f->rec->fileSize;
  io_ = f->overlapped ? aio_.get() : sync_.get();
  if (sync_->Outstanding() != 0) return Internal("Not clear wOvl in WriteFileCore", nullptr);
  // A file written in one request takes its unaligned end through the
  // second, buffered handle even where write truncation is allowed: cutting
  // it back after the whole last sector waits for the journal (about a
  // millisecond a file on ext4), far more than that handle costs.
  f->truncate = f->direct && WriteTruncAllowed() && size > max_io_;
  if (f->direct && size % cfg_.sector != 0 && !f->truncate) {
    if (!os::ReopenForWrite(f->fd.get(), &f->tail_fd)) {
      ReportFile(*f, "CreateFile2");
      return false;
    }
  }
  const ReqHead* first = queue_->Current();
  f->sparse = (f->rec->flags & FSF_SPARSE) && cfg_.dst_holes;
  if (f->sparse && !os::MakeHoleFile(f->fd.get(), size)) f->sparse = false;
  if (size > first->dataLen && !f->sparse) {
    const uint64_t alloc = f->truncate ? RoundUp(size, cfg_.sector) : size;
    const uint64_t mark = space_freed_;
    bool done = os::Preallocate(f->fd.get(), alloc);
    if (!done && DiskFull(errno)) {
      const int err = errno;
      if (SpaceFreedSince(f, mark))
        done = os::Preallocate(f->fd.get(), alloc);
      else
        errno = err;
    }
    if (!done && DiskFull(errno)) {
      uint32_t sev = int64_t(size) < cfg_.allow_cont_fsize ? CE_FATAL : 0;
      ReportFile(*f, "SetEndOfFile", sev);
      f->failed_reported = true;
      return false;
    }
  }
  if (!WriteDataLoop(f)) {
    // Writes still in flight complete before the file is removed; a
    // stopped run does not wait for them.
    if (Aborted()) CancelWrites();
    return false;
  }
  return true;
}

bool Writer::WriteDataLoop(FileCtx* f) {
  const uint64_t size = f->rec->fileSize;
  ReqHead* req = queue_->Current();
  f->pos = f->end = 0;
  for (;;) {
    if (Aborted()) return false;
    if (req->offset != f->pos && !WriteHole(f, req)) return false;
    uint32_t len = std::min(req->dataLen, req->bufSize);
    if (len > size - f->pos) {
      DBG("data past the size: pos=%llu len=%u size=%llu\n", (unsigned long long)f->pos, len,
          (unsigned long long)size);
      len = uint32_t(size - f->pos);
    }
    if (len > 0 && !WriteChunk(f, req->data, len, req->bufSize, true)) return false;
    if (f->pos >= size) {
      // A digest computed on the way arrives with the file's last request,
      // in the copy of the record it carries.
      constexpr size_t kVerifyEnd = sizeof(ReqHead) + offsetof(FileStat, verify) + 64;
      if ((cfg_.verify_flags & (VF_VERIFY | VF_DIGEST_ONLY)) && req->headSize >= kVerifyEnd)
        std::memcpy(f->rec->verify, reinterpret_cast<const FileStat*>(req->Payload())->verify,
                    sizeof f->rec->verify);
      break;
    }
    if (!NextDataReq(f)) return false;
    req = queue_->Current();
  }
  // A plain file may be finished behind its writes; the others (and every
  // file while writes have to be collected one by one) wait for them here.
  if (io_ == aio_.get() && f->cmd == ReqFile && !reduced_) return !f->write_failed;
  return WriteFileWait(f, true);
}

bool Writer::WriteChunk(FileCtx* f, uint8_t* data, uint32_t len, uint32_t room, bool of_req) {
  const uint64_t size = f->rec->fileSize;
  const uint32_t sector = cfg_.sector;
  const bool ends = f->pos + len == size;
  uint32_t wlen = len;
  bool to_tail = false;
  uint32_t tail = 0;
  if (f->direct && ends && len % sector != 0) {
    const uint32_t w = len % sector;
    if (f->truncate && RoundUp(len, sector) <= room) {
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
  if (f->sparse && !to_tail && tail == 0 && wlen == len) {
    if (!WriteSkippingZeros(f, fd, data, wlen, f->pos)) return false;
  } else if (!WriteWithReduce(f, fd, data, wlen, f->pos, of_req && tail == 0)) {
    return false;
  }
  if (tail && !WriteWithReduce(f, f->tail_fd.get(), data + wlen, tail, f->pos + wlen, of_req))
    return false;
  f->end = std::max(f->end, f->pos + std::max(wlen, wlen + tail));
  f->pos += len;
  return true;
}

bool Writer::WriteHole(FileCtx* f, const ReqHead* req) {
  const uint64_t to = req->offset;
  if (to < f->pos || to > f->rec->fileSize) {
    Internal("Illegal Request offset (internal error)", req);
    return false;
  }
  if (f->sparse) {
    // The file is a hole of its size already.
    AddCount(ctx_->Cur().writeTrans, to - f->pos);
    f->pos = to;
    return true;
  }
  // A destination without holes gets the zeros written, from the one block
  // of zeros the program keeps (never written to, so it may stay in flight).
  // None of these writes is the request's last: its area is given back only
  // after its own data.
  uint8_t* zeros = const_cast<uint8_t*>(util::ZeroBlock());
  while (f->pos < to) {
    const uint32_t n = uint32_t(std::min<uint64_t>(to - f->pos, util::kZeroBlockSize));
    if (!WriteChunk(f, zeros, n, util::kZeroBlockSize, false)) return false;
  }
  return true;
}

bool Writer::FinishBuffered(FileCtx* f) {
  if (!WriteFileWait(f, true)) return false;
  if (!os::SetDirect(f->fd.get(), false)) {
    ReportFile(*f, "WriteFile");
    f->failed_reported = true;
    return false;
  }
  f->direct = false;
  return true;
}

bool Writer::NextDataReq(FileCtx* f) {
  // Every byte of the current request has been handed to the slots. A
  // request whose bytes are still being written stays in the done queue
  // (TakeNext). Before the writer may wait for the reader, the files
  // awaiting their end are settled; when this was the last request
  // available (the reader waits for the queues to drain, or a verify flush
  // is pending), nothing may be kept at all.
  if (fifo_count_ > 0) {
    if (queue_->FinishNow() || !queue_->HasNext())
      DrainFiles();
    else
      PollFiles();
  }
  if (queue_->FinishNow() && !WriteFileWait(f, true)) return false;
  if (!TakeNext()) return false;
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
  const bool async = io_ == aio_.get();
  while (len > 0) {
    const uint32_t n = std::min(len, max_io_);
    if (io_->Outstanding() >= io_->Depth() && !WriteFileWait(f, false)) return false;
    Slot& s = async ? slots_[aio_submitted_ % slots_.size()] : sync_slot_;
    s.io = os::IoRequest();
    s.io.fd = fd;
    s.io.write = true;
    s.io.buf = buf;
    s.io.offset = off;
    s.io.length = n;
    s.io.min_length = n;
    s.io.user = &s;
    s.file = f;
    s.ordinal = req_no_;
    s.last = last && n == len;
    s.freed_at = space_freed_;
    if (!io_->Submit(&s.io)) {
      ReportWriteError(f, errno);
      return false;
    }
    if (async) aio_submitted_++;
    f->outstanding++;
    io_->Flush();
    // Without several writes in flight (or after the write size had to be
    // lowered) each write is collected at once.
    if ((!async || reduced_) && !WriteFileWait(f, true)) return false;
    ctx_->WaitCheck();
    buf += n;
    off += n;
    len -= n;
  }
  return true;
}

bool Writer::WriteSkippingZeros(FileCtx* f, int fd, uint8_t* buf, uint32_t len, uint64_t off) {
  // Blocks of the alignment unit, so that direct writes stay aligned.
  const uint32_t unit = std::max<uint32_t>(cfg_.sector, 4096);
  runs_.clear();
  uint64_t skipped = 0;
  for (uint32_t i = 0; i < len; i += unit) {
    const uint32_t n = std::min(unit, len - i);
    const bool zero = buf[i] == 0 && std::memcmp(buf + i, buf + i + 1, n - 1) == 0;
    if (zero) {
      skipped += n;
    } else if (!runs_.empty() && runs_.back().second == i) {
      runs_.back().second = i + n;
    } else {
      runs_.emplace_back(i, i + n);
    }
  }
  AddCount(ctx_->Cur().writeTrans, skipped);
  for (size_t k = 0; k < runs_.size(); ++k) {
    const auto [from, to] = runs_[k];
    if (!WriteWithReduce(f, fd, buf + from, to - from, off + from, k + 1 == runs_.size()))
      return false;
  }
  return true;
}

bool Writer::WriteFileWait(FileCtx* f, bool wait_all) {
  while (io_->Outstanding() > 0) {
    if (!wait_all && io_->Outstanding() < io_->Depth()) break;
    os::IoRequest* r = io_->Reap();
    if (!r) break;
    CollectWrite(r);
    if (io_ == aio_.get()) FinishReady();
  }
  return !f->write_failed;
}

void Writer::CollectWrite(os::IoRequest* r) {
  Slot* s = static_cast<Slot*>(r->user);
  FileCtx* f = s->file;
  if (f->outstanding > 0) f->outstanding--;
  if ((r->error == ENOMEM || r->error == EAGAIN) && std::min(r->length, max_io_) > kMiB) {
    // A write issued before the size was lowered is only split again.
    if (!RedoReduced(f, s, r->length <= max_io_)) f->write_failed = true;
  } else if (r->error && DiskFull(r->error) && !f->write_failed && !Aborted() &&
             SpaceFreedSince(f, s->freed_at)) {
    // The write ran while a failed file still held space that is free now.
    if (!RedoReduced(f, s, false)) f->write_failed = true;
  } else if (r->error) {
    ReportWriteError(f, r->error);
    f->write_failed = true;
  } else if (r->transferred < r->length) {
    if (!f->failed_reported) ReportFile(*f, "WriteFileWait2", CE_NOSYSMSG);
    f->failed_reported = true;
    f->write_failed = true;
  } else {
    AddCount(ctx_->Cur().writeTrans, r->length);
    ctx_->WaitCheck();
  }
  // Asynchronous writes complete in the order they were issued, so one
  // collected here means every request before its own is written. A
  // synchronous write says nothing about asynchronous ones still in flight
  // from earlier requests, whose ring space must stay untouched.
  if (s != &sync_slot_) done_below_ = std::max(done_below_, s->last ? s->ordinal + 1 : s->ordinal);
}

void Writer::FinishReady() {
  while (fifo_count_ > 0 && files_[fifo_head_].outstanding == 0) FinishHead();
}

void Writer::FinishHead() {
  FileCtx* f = &files_[fifo_head_];
  fifo_head_ = (fifo_head_ + 1) % files_.size();
  fifo_count_--;
  switch (f->kind) {
    case FileCtx::kFile:
      FinishFile(f);
      break;
    case FileCtx::kDirEnd:
      SetDirEnd(f->fd.get(), f->dir);
      f->fd.Reset();
      break;
    case FileCtx::kDirList:
      List(f->path, f->list_kind, -1, -1);
      break;
  }
}

void Writer::SettleBefore(const FileCtx* f) {
  // Completions come in issue order and the entries before `f` issued
  // their writes before it: collecting from the oldest reaches theirs first.
  while (fifo_count_ > 0 && &files_[fifo_head_] != f) {
    FileCtx* head = &files_[fifo_head_];
    if (head->outstanding > 0) {
      os::IoRequest* r = aio_ ? aio_->Reap() : nullptr;
      if (r) {
        CollectWrite(r);
        continue;
      }
      head->outstanding = 0;
      head->write_failed = true;
    }
    FinishHead();
  }
}

bool Writer::SpaceFreedSince(const FileCtx* f, uint64_t mark) {
  SettleBefore(f);
  return space_freed_ != mark;
}

void Writer::PollFiles() {
  while (aio_ && aio_->Outstanding() > 0) {
    os::IoRequest* r = aio_->TryReap();
    if (!r) break;
    CollectWrite(r);
  }
  FinishReady();
}

void Writer::DrainFiles() {
  // Completions come in issue order: the queue's writes are the oldest.
  FinishReady();
  while (fifo_count_ > 0) {
    os::IoRequest* r = aio_ ? aio_->Reap() : nullptr;
    if (!r) {
      // No write left for a file that waits for one: it cannot complete.
      files_[fifo_head_].outstanding = 0;
      files_[fifo_head_].write_failed = true;
    } else {
      CollectWrite(r);
    }
    FinishReady();
  }
}

void Writer::SettleFiles() {
  if (Aborted()) CancelWrites();
  DrainFiles();
}

void Writer::CancelWrites() {
  if (!aio_ || aio_->Outstanding() == 0) return;
  aio_->CancelAll();
  for (FileCtx& f : files_) {
    if (f.outstanding == 0) continue;
    f.outstanding = 0;
    f.write_failed = true;
  }
}

bool Writer::RedoReduced(FileCtx* f, Slot* s, bool reduce) {
  if (reduce) {
    const uint32_t old_io = max_io_;
    max_io_ = std::max((old_io - 1) / kMiB * kMiB, kMiB);
    reduced_ = true;
    ctx_->WriteErrLog(util::Format("Reduce MaxIO(%c) size (%dMB -> %dMB)", 'W', int(old_io / kMiB),
                                   int(max_io_ / kMiB))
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
      ReportWriteError(f, errno);
      return false;
    }
    sync_->Reap();
    if (io.error || io.transferred < io.length) {
      if ((io.error == ENOMEM || io.error == EAGAIN) && std::min(len, max_io_) > kMiB)
        return RedoReduced(f, s, true);
      ReportWriteError(f, io.error ? io.error : EIO);
      return false;
    }
    AddCount(ctx_->Cur().writeTrans, io.length);
    buf += io.length;
    off += io.length;
    len -= io.length;
  }
  return true;
}

int Writer::ReportFile(const FileCtx& f, const char* text, uint32_t flags) {
  return ctx_->ConfirmErr(text, f.path.c_str(), flags);
}

void Writer::ReportWriteError(FileCtx* f, int err) {
  if (f->failed_reported) return;
  f->failed_reported = true;
  SetThreadErr(err);
  uint32_t sev = CE_STORED_ERR;
  const char* text = "WriteFileWait";
  if (DiskFull(err)) {
    text = "WriteFile";
    if (int64_t(f->rec->fileSize) < cfg_.allow_cont_fsize) sev |= CE_FATAL;
  } else if (err == ENOMEM || err == EAGAIN || err == EINVAL || err == EBADF) {
    text = "WriteFile";
  }
  ReportFile(*f, text, sev);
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
  os::SetModeAt(dirfd, name, rec->mode & kPermBits);  // the node was made under the umask
  os::SetTimesAt(dirfd, name, rec->lastAccessTime, rec->lastWriteTime, rec->accessTimeRem,
                 rec->writeTimeRem);
  return true;
}

bool Writer::WriteBackupData(FileCtx* f) {
  bool ok = true;
  // The destination's own streams (of a file written over) are replaced by
  // the source's.
  if ((cfg_.flags & CF_WITH_ALTSTREAM) && f->fd.valid() && f->ok && !f->fresh)
    RemoveStreams(f->fd.get(), "", nullptr);
  for (;;) {
    if (!TakeNext()) return false;
    const ReqHead* r = queue_->Current();
    switch (r->command) {
      case ReqFileData:
        break;
      case ReqAbortFile:
        ok = false;
        break;
      case ReqAcl:
      case ReqEaData:
        if (r->dataLen <= r->bufSize)
          (r->command == ReqAcl ? f->acl : f->ea)
              .assign(reinterpret_cast<const char*>(r->data), r->dataLen);
        break;
      case ReqStream:
        if (!ok || !f->ok || f->write_failed) break;
        if (f->fd.valid() ? !WriteStreamReq(f->fd.get(), "", f->path, r, true)
                          : f->dirfd >= 0 && !WriteStreamReq(f->dirfd, f->name, f->path, r, true))
          f->ext_lost = f->ext_lost || ReportsStreamLoss();
        break;
      case ReqBackupEnd:
        return ok;
      default:
        Internal("Illegal Request4 (internal error)", r);
        return false;
    }
  }
}

}  // namespace engine
