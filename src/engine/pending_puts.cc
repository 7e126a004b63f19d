#include "engine/pending_puts.h"

#include <cerrno>
#include <cstring>

#include "engine/move_list.h"
#include "engine/run_context.h"
#include "os/file.h"
#include "util/debug.h"
#include "util/try_alloc.h"

namespace engine {

os::IoRequest* FreeReadSlot(std::vector<os::IoRequest>* slots) {
  for (auto& s : *slots) {
    if (!s.user) return &s;
  }
  return nullptr;
}

// The trace of one read: file offset, requested and transferred bytes,
// whether it is still in flight, the buffer and the error. The synchronous
// fallback has finished a read by the time Submit returns.
void TraceRead(const os::AsyncIo& io, const os::IoRequest& r, bool submitted, int err,
               const char* what) {
  const bool pending = submitted && strcmp(io.Kind(), "sync") != 0;
  util::DebugPrint("ovl(%10lld/%8u/%8u/%d) %p err=%d: %s\n", (long long)r.offset, r.length,
                   pending ? 0u : r.transferred, pending ? 1 : 0, r.buf, err, what);
}

PendingPuts::PendingPuts(RunContext* ctx, os::AsyncIo* io, std::vector<os::IoRequest>* slots,
                         bool trace)
    : ctx_(ctx), io_(io), slots_(slots), trace_(trace), links_(ctx->Links()) {}

bool PendingPuts::Reserve(size_t n) { return util::TryResize(&pending_, n); }

bool PendingPuts::MakeRoom() {
  while (count_ >= pending_.size()) {
    if (!Collect()) return false;
  }
  return true;
}

bool PendingPuts::StartRead(FileStat* rec, ReqHead* req, int32_t cmd, bool link_first,
                            const std::string& level_path, bool* in_flight) {
  *in_flight = false;
  os::IoRequest* slot = FreeReadSlot(slots_);
  *slot = os::IoRequest();
  slot->fd = rec->fd;
  slot->buf = req->data;
  slot->offset = 0;
  slot->length = req->bufSize;
  slot->min_length = uint32_t(rec->fileSize);
  slot->user = req;
  Pending& p = Back();
  p.req = req;
  p.cmd = cmd;
  p.read = slot;
  p.ext = false;
  p.link_first = link_first;
  p.link = LinkKey{rec->linkDev, rec->linkIno};
  p.size = rec->fileSize;
  p.mtime = rec->lastWriteTime;
  p.writeshare = (rec->flags & FSF_WRITESHARE) != 0;
  p.path.assign(level_path);
  p.path.append(rec->name, rec->nameLen);
  if (!io_->Submit(slot)) {
    const int err = errno;
    if (trace_) TraceRead(*io_, *slot, false, err, "read 1");
    slot->user = nullptr;
    p.read = nullptr;
    // Everything older goes out first; then this request, as an abort.
    if (!Drain()) return false;
    if (p.link_first) links_->MarkFailed(p.link);
    Fail(req, err, false, rec->fileSize, p.path);
    return true;
  }
  if (trace_) TraceRead(*io_, *slot, true, 0, "read 1");
  // The descriptor now belongs to the pending read.
  p.fd = os::UniqueFd(rec->fd);
  rec->fd = -1;
  ++count_;
  *in_flight = true;
  return true;
}

bool PendingPuts::Send(int32_t cmd, const void* rec, uint32_t rec_len, bool ext) {
  ReqQueue& q = ctx_->Queue();
  if (count_ == 0) return q.Send(cmd, rec, rec_len);
  if (!MakeRoom()) return false;
  if (count_ == 0) return q.Send(cmd, rec, rec_len);
  bool near_end = false;
  ReqHead* req = q.Reserve(uint32_t(sizeof(ReqHead) + rec_len), 0, 0, nullptr, &near_end);
  if (!req) return false;
  if (rec_len) memcpy(req->Payload(), rec, rec_len);
  return PutInTurn(cmd, req, near_end, ext);
}

bool PendingPuts::PutInTurn(int32_t cmd, ReqHead* req, bool near_end, bool ext) {
  if (count_ == 0) return ctx_->Queue().Put(cmd, req) && !ctx_->IsAborted();
  Pending& p = Back();
  p.req = req;
  p.cmd = cmd;
  p.read = nullptr;
  p.ext = ext;
  ++count_;
  if (near_end) return Drain();
  return !ctx_->IsAborted();
}

bool PendingPuts::Collect(bool wait, bool* taken) {
  if (taken) *taken = false;
  if (count_ == 0) return true;
  Pending& p = pending_[head_];
  os::IoRequest* r = nullptr;
  if (p.read) {
    r = wait ? io_->Reap() : io_->TryReap();
    if (!r) return !wait;
  }
  if (taken) *taken = true;
  head_ = (head_ + 1) % pending_.size();
  --count_;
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
  if (trace_) TraceRead(*io_, *r, false, err, err ? "read wait err" : "read OK");
  if (!err && r->transferred != p.size) modified = true;
  if (!err && !modified && p.writeshare) {
    int64_t mtime = 0;
    if (!os::ModTimeOf(p.fd.get(), &mtime) || mtime != p.mtime) modified = true;
  }
  p.fd.Reset();
  if (err || modified) {
    drop_ext_ = true;
    if (p.link_first) links_->MarkFailed(p.link);
    Fail(req, err, modified, p.size, p.path);
    return !ctx_->IsAborted();
  }
  req->dataLen = uint32_t(p.size);
  AddCount(ctx_->Cur().readTrans, p.size);
  q.Put(p.cmd, req);
  return !ctx_->IsAborted();
}

void PendingPuts::Fail(ReqHead* req, int err, bool modified, uint64_t size,
                       const std::string& path) {
  // The request cannot be given back (newer ones may follow it in the ring):
  // it goes out as an abort, which the writer drops outside a file.
  ctx_->Queue().Put(ReqAbortFile, req);
  // The writer drops the request without a file: the reader settles it.
  MoveList* moves = ctx_->Moves();
  if (moves && !ctx_->IsAborted())
    moves->SetStatus(reinterpret_cast<const FileStat*>(req->Payload())->fileId, kMoveFailed);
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

bool PendingPuts::Drain() {
  while (count_ > 0) {
    if (!Collect()) {
      // Aborted: collect what is still in flight and forget it.
      io_->CancelAll();
      for (auto& sl : *slots_) sl.user = nullptr;
      for (auto& p : pending_) {
        p.fd.Reset();
        p.read = nullptr;
        p.req = nullptr;
      }
      head_ = count_ = 0;
      return false;
    }
  }
  return !ctx_->IsAborted();
}

}  // namespace engine
