// The reader's file data: the reading of each file of a batch into data
// requests of the ring.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/reader.h"
#include "engine/run_context.h"
#include "os/entry_type.h"
#include "os/extents.h"
#include "os/file.h"
#include "os/fs_ops.h"
#include "util/console.h"
#include "util/debug.h"
#include "util/try_alloc.h"

namespace engine {

namespace {

// The data of a file with holes is read in ranges widened to this unit (or
// the sector, when larger), so that reads and the writes made from them stay
// aligned; ranges closer together than kSparseMinGap are read as one, which
// costs less than the requests their gap would save.
constexpr uint64_t kSparseReadUnit = 64 << 10;
constexpr uint64_t kSparseMinGap = 256 << 10;

}  // namespace

// ---- Reading a batch ----

// The trace of one read: file offset, requested and transferred bytes,
// whether it is still in flight, the buffer and the error. The synchronous
// fallback has finished a read by the time Submit returns.
void Reader::TraceRead(const os::IoRequest& r, bool submitted, int err, const char* what) const {
  const bool pending = submitted && strcmp(io_->Kind(), "sync") != 0;
  DebugPrint("ovl(%10lld/%8u/%8u/%d) %p err=%d: %s\n", (long long)r.offset, r.length,
             pending ? 0u : r.transferred, pending ? 1 : 0, r.buf, err, what);
}

bool Reader::ReadOpenedFiles() {
  if (!pool_->WaitIdle()) return false;
  for (FileStat* rec : batch_) {
    if (ctx_->IsAborted()) break;
    // A moved file is recorded before any of it reaches the writer, whose
    // outcome then always finds its record.
    if (moves_ && !AddMove(rec, kMoveWaiting)) break;
    move_handed_ = false;
    // A move may have removed a member's other names already (their copies
    // are made): the group it belongs to is known all the same.
    if (links_ && rec->IsFile() &&
        (rec->nlink > 1 || (moves_ && links_->Has(LinkKey{rec->linkDev, rec->linkIno})))) {
      // Registered in batch order, as the files are read: a member whose
      // first one failed to read takes its place and is read itself (it is
      // open). A member of a group met before is linked to the first one
      // only if that one's read succeeded: its read, perhaps still in
      // flight, is collected first.
      if (links_->Has(LinkKey{rec->linkDev, rec->linkIno}) && !DrainSmallReads()) break;
      if (RegisterLink(rec)) rec->flags |= FSF_HARDLINK;
    }
    if (!(rec->flags & FSF_HARDLINK) && IsSmallFile(rec)) {
      if (!QueueSmallRead(rec)) break;
    } else {
      ReadFileProc(rec);
    }
    // Nothing of it went out: the writer will not report, the source stays.
    if (moves_ && !move_handed_ && !ctx_->IsAborted()) moves_->SetStatus(rec->fileId, kMoveFailed);
  }
  // Reads still in flight are collected while the walk goes on; those
  // queued last start now.
  io_->Flush();
  return !ctx_->IsAborted();
}

// A file whose data fits one request is read with the reads of the next
// small files in flight at the same time; their requests are still put
// strictly in walk order.
bool Reader::IsSmallFile(const FileStat* rec) const {
  return execute_ && max_ovl_ > 1 && rec->IsFile() && rec->fd >= 0 && rec->fileSize > 0 &&
         rec->fileSize <= ctx_->Queue().IoSize(rec->fileSize, rec->fileSize);
}

bool Reader::MakePendingRoom() {
  while (pending_count_ >= pending_.size()) {
    if (!CollectPending()) return false;
  }
  return true;
}

void Reader::NoteDeviceRead(const FileStat* rec) {
  ReqQueue& q = ctx_->Queue();
  if (!q.SameDrive()) return;
  if (rec->flags & FSF_DEVICE_READ) {
    if (device_turns_ && !(ctx_->Params().flags & CF_USE_OSCACHE_WRITE) &&
        int64_t(rec->fileSize) >= ctx_->Paths().nb_min_size_dst())
      q.HoldTurn();
  } else if (rec->fd >= 0) {
    // Opened and served from the page cache: the device is the writer's.
    q.EndTurn();
  }
}

bool Reader::QueueSmallRead(FileStat* rec) {
  ReqQueue& q = ctx_->Queue();
  NoteDeviceRead(rec);
  if (io_->Outstanding() >= max_ovl_) {
    while (io_->Outstanding() >= max_ovl_) {
      if (!CollectPending()) return false;
    }
    // Every read completed by now makes room too: the reads queued next
    // then start together, in one submission that notifies the device once.
    for (bool taken = true; taken && pending_count_ > 0;) {
      if (!CollectPending(false, &taken)) return false;
    }
  }
  if (!MakePendingRoom()) return false;
  uint8_t* prev = nullptr;
  ReqHead* req = q.ReserveFor(rec->fileId, uint32_t(sizeof(ReqHead) + rec->copyLen), rec->fileSize,
                              rec->fileSize, &prev);
  if (!req) return !ctx_->IsAborted();
  if (req->bufSize < rec->fileSize) {
    // The I/O size shrank meanwhile (throttling): read it the ordinary way.
    q.CancelReserve(prev);
    if (!DrainSmallReads()) return false;
    return ReadFileProc(rec) && !ctx_->IsAborted();
  }
  memcpy(req->Payload(), rec, rec->copyLen);
  const bool ext = WantsExtData(rec);
  if (ext) {
    // Read before the data like any file's; what could not be read is
    // reported after the files before it are out.
    CollectExtFor(rec);
    if (!ext_reports_.empty()) {
      if (!DrainSmallReads()) return false;
      ReportExtErrors();
    }
  }
  os::IoRequest* slot = nullptr;
  for (auto& sl : slots_) {
    if (!sl.user) {
      slot = &sl;
      break;
    }
  }
  *slot = os::IoRequest();
  slot->fd = rec->fd;
  slot->buf = req->data;
  slot->offset = 0;
  slot->length = req->bufSize;
  slot->min_length = uint32_t(rec->fileSize);
  slot->user = req;
  Pending& p = pending_[(pending_head_ + pending_count_) % pending_.size()];
  p.req = req;
  p.cmd = ext ? ReqFileBackup : ReqFile;
  p.read = slot;
  p.ext = false;
  p.link_first = links_ && rec->nlink > 1;
  p.link = LinkKey{rec->linkDev, rec->linkIno};
  p.size = rec->fileSize;
  p.mtime = rec->lastWriteTime;
  p.writeshare = (rec->flags & FSF_WRITESHARE) != 0;
  p.path.assign(src_path_);
  p.path.append(rec->name, rec->nameLen);
  if (!io_->Submit(slot)) {
    const int err = errno;
    if (trace_reads_) TraceRead(*slot, false, err, "read 1");
    slot->user = nullptr;
    p.read = nullptr;
    // Everything older goes out first; then this request, as an abort.
    if (!DrainSmallReads()) return false;
    if (p.link_first) MarkLinkFailed(rec);
    FailSmallRead(req, err, false, rec->fileSize, p.path);
    move_handed_ = true;  // settled there
    return !ctx_->IsAborted();
  }
  if (trace_reads_) TraceRead(*slot, true, 0, "read 1");
  // Its request goes out (as the file or as its failure) when collected.
  move_handed_ = true;
  // The descriptor now belongs to the pending read.
  p.fd = os::UniqueFd(rec->fd);
  rec->fd = -1;
  ++pending_count_;
  bool near_end = q.NearEnd();
  if (ext) {
    // Its extended data goes behind it, or with it when its read fails. No
    // request may be carved near the ring's end while reads are pending
    // (the ring starts over there), so they are put first.
    if (near_end && !DrainSmallReads()) return false;
    if (!SendExtData(rec, ext_items_)) return false;
    near_end = q.NearEnd();
  }
  ctx_->WaitCheck();
  if (near_end) return DrainSmallReads();
  return true;
}

bool Reader::Send(int32_t cmd, const void* rec, uint32_t rec_len, bool ext) {
  ReqQueue& q = ctx_->Queue();
  // The first request of an entry the writer reports the outcome of.
  if (cmd == ReqFile || cmd == ReqFileBackup || cmd == ReqHardLink) move_handed_ = true;
  if (pending_count_ == 0) return q.Send(cmd, rec, rec_len);
  if (!MakePendingRoom()) return false;
  if (pending_count_ == 0) return q.Send(cmd, rec, rec_len);
  bool near_end = false;
  ReqHead* req = q.Reserve(uint32_t(sizeof(ReqHead) + rec_len), 0, 0, nullptr, &near_end);
  if (!req) return false;
  if (rec_len) memcpy(req->Payload(), rec, rec_len);
  return PutInTurn(cmd, req, near_end, ext);
}

bool Reader::PutInTurn(int32_t cmd, ReqHead* req, bool near_end, bool ext) {
  if (pending_count_ == 0) return ctx_->Queue().Put(cmd, req) && !ctx_->IsAborted();
  Pending& p = pending_[(pending_head_ + pending_count_) % pending_.size()];
  p.req = req;
  p.cmd = cmd;
  p.read = nullptr;
  p.ext = ext;
  ++pending_count_;
  if (near_end) return DrainSmallReads();
  return !ctx_->IsAborted();
}

bool Reader::CollectPending(bool wait, bool* taken) {
  if (taken) *taken = false;
  if (pending_count_ == 0) return true;
  Pending& p = pending_[pending_head_];
  os::IoRequest* r = nullptr;
  if (p.read) {
    r = wait ? io_->Reap() : io_->TryReap();
    if (!r) return !wait;
  }
  if (taken) *taken = true;
  pending_head_ = (pending_head_ + 1) % pending_.size();
  --pending_count_;
  ReqQueue& q = ctx_->Queue();
  ReqHead* req = p.req;
  p.req = nullptr;
  if (!p.ext) drop_ext_ = false;
  if (!p.read) {
    // The extended data of a file that failed is dropped with it.
    q.Put(p.ext && drop_ext_ ? ReqAbortFile : p.cmd, req);
    return !ctx_->IsAborted();
  }
  p.read = nullptr;
  r->user = nullptr;
  bool modified = false;
  const int err = r->error;
  if (trace_reads_) TraceRead(*r, false, err, err ? "read wait err" : "read OK");
  if (!err && r->transferred != p.size) modified = true;
  if (!err && !modified && p.writeshare) {
    int64_t mtime = 0;
    if (!os::ModTimeOf(p.fd.get(), &mtime) || mtime != p.mtime) modified = true;
  }
  p.fd.Reset();
  if (err || modified) {
    drop_ext_ = true;
    if (p.link_first) links_->MarkFailed(p.link);
    FailSmallRead(req, err, modified, p.size, p.path);
    return !ctx_->IsAborted();
  }
  req->dataLen = uint32_t(p.size);
  AddCount(ctx_->Cur().readTrans, p.size);
  q.Put(p.cmd, req);
  return !ctx_->IsAborted();
}

void Reader::FailSmallRead(ReqHead* req, int err, bool modified, uint64_t size,
                           const std::string& path) {
  // The request cannot be given back (newer ones may follow it in the ring):
  // it goes out as an abort, which the writer drops outside a file.
  ctx_->Queue().Put(ReqAbortFile, req);
  // The writer drops the request without a file: the reader settles it.
  if (moves_ && !ctx_->IsAborted())
    moves_->SetStatus(reinterpret_cast<const FileStat*>(req->Payload())->fileId, kMoveFailed);
  if (ctx_->IsAborted()) return;
  AddCount(ctx_->Cur().rErrFiles);
  AddCount(ctx_->Cur().rErrTrans, size);
  if (modified) {
    ctx_->ConfirmErr("ReadFile", path.c_str(), CE_MODIFIED | CE_NOSYSMSG);
  } else {
    errno = err;
    ctx_->ConfirmErr("ReadFile", path.c_str(), 0);
  }
}

bool Reader::DrainSmallReads() {
  while (pending_count_ > 0) {
    if (!CollectPending()) {
      // Aborted: collect what is still in flight and forget it.
      io_->CancelAll();
      for (auto& sl : slots_) sl.user = nullptr;
      for (auto& p : pending_) {
        p.fd.Reset();
        p.read = nullptr;
        p.req = nullptr;
      }
      pending_head_ = pending_count_ = 0;
      return false;
    }
  }
  return !ctx_->IsAborted();
}

void Reader::CloseOpenedFiles() {
  for (FileStat* rec : batch_) {
    if (rec->fd >= 0) os::UniqueFd(rec->fd).Reset();
    rec->fd = -1;
  }
  batch_.clear();
}

void Reader::CollectExtFor(const FileStat* rec) {
  // An open file is asked through its descriptor: no name to look up, and
  // its owner is the one the open pool just read.
  if (rec->fd >= 0) {
    const KnownEntry known{rec->uid, rec->gid, false};
    CollectExtData(rec->fd, "", PathOf(rec), false, &ext_items_, &known);
    return;
  }
  // Following links, what a link leads to is asked (a name would be the
  // link's own): through a descriptor of it.
  os::ReadFile target;
  if (follow_ && rec->IsFile() && os::OpenForRead(level_fd_, rec->name, false, 0, false, &target)) {
    CollectExtData(target.fd.get(), "", PathOf(rec), false, &ext_items_);
    return;
  }
  CollectExtData(level_fd_, rec->name, PathOf(rec), false, &ext_items_);
}

bool Reader::WantsExtData(const FileStat* rec) const {
  return execute_ && (acl_ || streams_) && !(rec->flags & FSF_HARDLINK) &&
         !(rec->IsLink() && follow_);
}

bool Reader::SendFirst(FileStat* rec) {
  first_sent_ = true;
  return SendRecord(file_cmd_, rec);
}

bool Reader::ReadFileProc(FileStat* rec) {
  read_failed_ = false;
  first_sent_ = false;
  if (rec->flags & FSF_HARDLINK) {
    // Another link of this file went before: the writer links to its copy.
    if (!DrainSmallReads()) return false;
    const uint64_t size = rec->fileSize;
    rec->fileSize = 0;
    const bool ok = SendRecord(ReqHardLink, rec);
    rec->fileSize = size;
    return ok;
  }
  rec->flags &= ~FSF_SPARSE;
  if (execute_ && rec->IsFile() && rec->fd >= 0 && rec->fileSize > 0) {
    // A file with holes: only the ranges around its data are read (kept in
    // extents_ for ReadFileCore), and the writer leaves the zeros of its
    // holes unwritten.
    uint64_t data = 0;
    if (os::ListDataExtents(rec->fd, rec->fileSize, &extents_)) {
      for (const os::Extent& e : extents_) data += e.length;
      if (data < rec->fileSize) {
        rec->flags |= FSF_SPARSE;
        const uint64_t unit = std::max<uint64_t>(kSparseReadUnit, ctx_->Paths().sector_size());
        os::WidenExtents(&extents_, rec->fileSize, unit, kSparseMinGap);
      }
    }
  }
  if (!WantsExtData(rec)) {
    file_cmd_ = ReqFile;
    const bool ok = ReadFileMain(rec);
    if (read_failed_ && links_ && rec->nlink > 1) MarkLinkFailed(rec);
    return ok;
  }
  // The extended data is read before the data, so that it goes out right
  // behind it (the ring holds no request of another file in between).
  if (!DrainSmallReads()) return false;
  CollectExtFor(rec);
  ReportExtErrors();
  file_cmd_ = ReqFileBackup;
  bool ok = ReadFileMain(rec);
  file_cmd_ = ReqFile;
  if (read_failed_ && links_ && rec->nlink > 1) MarkLinkFailed(rec);
  if (!first_sent_ || ctx_->IsAborted()) return ok;
  return SendExtData(rec, ext_items_) && ok;
}

bool Reader::ReadFileMain(FileStat* rec) {
  const char* path = nullptr;
  if (rec->IsSpecial()) {
    if (follow_) {
      // Links are followed in this run, so FIFOs, sockets and devices are not
      // recreated either; they are never opened for reading.
      if (!DrainSmallReads()) return false;
      path = PathOf(rec);
      AddCount(ctx_->Cur().rErrFiles);
      read_failed_ = true;
      ctx_->ConfirmErr("Not a regular file (skipped)", path, CE_NOSYSMSG);
      return true;
    }
    return SendFirst(rec);
  }
  if (rec->IsLink() && follow_) {
    // A link that could not be followed.
    if (!DrainSmallReads()) return false;
    AddCount(ctx_->Cur().rErrFiles);
    read_failed_ = true;
    errno = int(rec->openError ? rec->openError : ENOENT);
    ctx_->ConfirmErr("OpenFile", PathOf(rec), 0);
    return true;
  }
  if (rec->IsLink() || rec->IsDir()) return SendFirst(rec);
  if (rec->fileSize >= (uint64_t(1) << 63)) {
    if (!DrainSmallReads()) return false;
    ctx_->ConfirmErr("Too big file", PathOf(rec), CE_NOSYSMSG);
    return true;
  }
  if (!execute_) {
    AddCount(ctx_->Cur().readTrans, rec->fileSize);
    return SendFirst(rec);
  }
  if (rec->fileSize == 0 && rec->fd < 0 && rec->openError == 0) return SendFirst(rec);
  if (rec->fd < 0) {
    if (!DrainSmallReads()) return false;
    AddCount(ctx_->Cur().rErrFiles);
    AddCount(ctx_->Cur().rErrTrans, rec->fileSize);
    read_failed_ = true;
    if (rec->openError & kOpenTypeChanged) {
      const auto now = os::EntryType(rec->openError & ~kOpenTypeChanged);
      ctx_->ConfirmErr(Format("OpenFile(listed as a file, now %s)", os::EntryTypeText(now)).c_str(),
                       PathOf(rec), CE_NOSYSMSG);
      return true;
    }
    errno = int(rec->openError ? rec->openError : EIO);
    ctx_->ConfirmErr("OpenFile", PathOf(rec), 0);
    return true;
  }
  if (rec->fileSize == 0) return SendFirst(rec);
  // A file of several requests is read on its own.
  if (!DrainSmallReads()) return false;
  return ReadFileCore(rec);
}

// Reads one file into data requests, several reads in flight, and puts the
// requests in file order as their reads complete. Of a file with holes only
// the ranges in extents_ are read; each request carries its file offset, and
// a file ending in a hole ends with a request without data at its size.
bool Reader::ReadFileCore(FileStat* rec) {
  ReqQueue& q = ctx_->Queue();
  NoteDeviceRead(rec);
  const uint64_t size = rec->fileSize;
  const uint32_t req_size = uint32_t(sizeof(ReqHead) + rec->copyLen);
  const os::Extent whole{0, size};
  const bool sparse = (rec->flags & FSF_SPARSE) != 0;
  const os::Extent* ranges = sparse ? extents_.data() : &whole;
  const size_t range_count = sparse ? extents_.size() : 1;
  uint64_t read_size = 0;  // bytes of all ranges
  for (size_t i = 0; i < range_count; ++i) read_size += ranges[i].length;
  size_t next_range = 0;   // the range after the one being issued
  uint64_t issue_pos = 0;  // file offset of the next read
  uint64_t issue_end = 0;  // end of the range being issued
  uint64_t done = 0;       // bytes of the ranges put
  uint64_t put_end = 0;    // file offset just past the last request put
  bool first = true;
  bool cancelled = false;
  bool modified = false;
  int err = 0;
  uint8_t* first_unput_prev = nullptr;  // ring head before the oldest carved, unput request
  uint32_t unput = 0;                   // requests carved and read into but not put yet
  bool must_wait = false;

  while (done < read_size && !ctx_->IsAborted()) {
    // Issue reads while slots are free.
    while (!must_wait && io_->Outstanding() < max_ovl_) {
      if (issue_pos == issue_end) {
        if (next_range == range_count) break;
        issue_pos = ranges[next_range].offset;
        issue_end = issue_pos + ranges[next_range].length;
        ++next_range;
        continue;
      }
      uint8_t* prev = nullptr;
      ReqHead* req = q.ReserveFor(rec->fileId, req_size, issue_end - issue_pos, size, &prev);
      if (!req) {
        cancelled = !ctx_->IsAborted();
        break;
      }
      if (unput == 0) first_unput_prev = prev;
      memcpy(req->Payload(), rec, rec->copyLen);
      const uint64_t want = std::min<uint64_t>(req->bufSize, issue_end - issue_pos);
      req->offset = issue_pos;
      os::IoRequest* slot = nullptr;
      for (auto& s : slots_) {
        if (!s.user) {
          slot = &s;
          break;
        }
      }
      *slot = os::IoRequest();
      slot->fd = rec->fd;
      slot->buf = req->data;
      slot->offset = issue_pos;
      slot->length = req->bufSize;
      slot->min_length = uint32_t(want);
      slot->user = req;
      if (!io_->Submit(slot)) {
        err = errno;
        if (trace_reads_) TraceRead(*slot, false, err, "read 1");
        slot->user = nullptr;
        q.CancelReserve(prev);
        break;
      }
      if (trace_reads_) TraceRead(*slot, true, 0, "read 1");
      ++unput;
      issue_pos += want;
      if ((issue_pos == issue_end && next_range == range_count) || q.NearEnd()) must_wait = true;
      ctx_->WaitCheck();
    }
    if (cancelled || err || io_->Outstanding() == 0) break;

    // Collect the oldest read (all of them when the file or the ring's end is
    // reached).
    do {
      os::IoRequest* r = io_->Reap();
      if (!r) break;
      ReqHead* req = static_cast<ReqHead*>(r->user);
      r->user = nullptr;
      if (trace_reads_) TraceRead(*r, false, r->error, r->error ? "read wait err" : "read OK");
      if (r->error) {
        err = r->error;
        break;
      }
      // Every read but the one at the end of the file fills its data area.
      if (r->transferred != std::min<uint64_t>(req->bufSize, size - r->offset)) {
        modified = true;
        break;
      }
      const uint32_t want = r->min_length;
      req->dataLen = want;
      // A hole before the data counts as read.
      AddCount(ctx_->Cur().readTrans, r->offset + want - put_end);
      put_end = r->offset + want;
      if (put_end == size && (rec->flags & FSF_WRITESHARE)) {
        int64_t mtime = 0;
        if (!os::ModTimeOf(rec->fd, &mtime) || mtime != rec->lastWriteTime) {
          modified = true;
          break;
        }
      }
      q.Put(first ? file_cmd_ : (int32_t)ReqFileData, req);
      if (first) first_sent_ = true;
      first = false;
      move_handed_ = true;
      done += want;
      // The next carved request began where this one ends.
      --unput;
      first_unput_prev = unput ? req->End() : nullptr;
    } while (must_wait && io_->Outstanding() > 0);
    if (err || modified) break;
    must_wait = false;
    ctx_->WaitCheck();
  }

  if (done == read_size && put_end < size && !err && !modified && !cancelled &&
      !ctx_->IsAborted()) {
    // The file ends in a hole, which no read reached: its size and time are
    // checked here instead, and a request without data takes the writer to
    // the end.
    if (!SparseEndUnchanged(rec)) {
      modified = true;
    } else if (ReqHead* req = q.ReserveFor(rec->fileId, req_size, 0, 0)) {
      memcpy(req->Payload(), rec, rec->copyLen);
      req->offset = size;
      AddCount(ctx_->Cur().readTrans, size - put_end);
      put_end = size;
      q.Put(first ? file_cmd_ : (int32_t)ReqFileData, req);
      if (first) first_sent_ = true;
      first = false;
      move_handed_ = true;
    } else {
      cancelled = !ctx_->IsAborted();
    }
  }
  if (put_end == size && !err && !modified) return true;

  // Give the reads still in flight back, then the ring space of the requests
  // that were carved but never put.
  io_->CancelAll();
  for (auto& s : slots_) s.user = nullptr;
  if (unput) q.CancelReserve(first_unput_prev);
  if (ctx_->IsAborted()) return false;
  if (!cancelled) {
    read_failed_ = true;
    AddCount(ctx_->Cur().rErrFiles);
    AddCount(ctx_->Cur().rErrTrans, size);
    if (modified) {
      ctx_->ConfirmErr("ReadFile", PathOf(rec), CE_MODIFIED | CE_NOSYSMSG);
    } else {
      errno = err;
      ctx_->ConfirmErr("ReadFile", PathOf(rec), 0);
    }
    if (!first) SendRecord(ReqAbortFile, rec);
  }
  rec->fileSize = 0;
  return true;
}

bool Reader::SparseEndUnchanged(const FileStat* rec) const {
  os::EntryInfo now;
  if (!os::StatFd(rec->fd, &now)) return false;
  return now.size == rec->fileSize &&
         (!(rec->flags & FSF_WRITESHARE) || now.mtime == rec->lastWriteTime);
}

}  // namespace engine
