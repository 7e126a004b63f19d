// The reader's side of a move: the records of the sources it walks, which
// the move list deletes once their copies are known to be good, and the
// sweep that deletes them.
#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <string>

#include "engine/list_buf.h"
#include "engine/pending_puts.h"
#include "engine/reader.h"
#include "engine/run_context.h"
#include "os/fs_ops.h"
#include "util/debug.h"

namespace engine {

namespace {

// Threads removing a move's source files.
constexpr int kMoveDeleteThreads = 16;

}  // namespace

void Reader::PrepareMoves() {
  moves_ = ctx_->Moves();
  if (!moves_) return;
  move_ops_.report = [this](const char* text, const char* path, uint32_t flags) {
    return ctx_->ConfirmErr(text, path, flags);
  };
  move_ops_.list = [this](const std::string& path, uint32_t kind, int64_t t, int64_t size) {
    ListBuf* l = ctx_->List();
    if (l && l->Active()) l->PutList(path, kind, t, size);
  };
  // Files are removed several at a time; a directory alone, after them.
  move_pool_ = std::make_unique<MoveDeletePool>(
      [this](const MoveRecord& r) {
        DeleteMoveSource(r, execute_, &move_wait_, ctx_->Cur(), move_ops_);
      },
      [this] { return ctx_->IsAborted(); });
  if (!move_pool_->Start(kMoveDeleteThreads)) move_pool_.reset();
  // A source goes only once its copy is on the disk.
  if (!moves_->StartSyncer([this] { return SyncDestination(); }))
    DBG("move syncer not started (%d)\n", errno);
}

bool Reader::SyncDestination() {
  if (!sync_fd_.valid() &&
      !os::OpenDirAt(AT_FDCWD, ctx_->Paths().dst_path().c_str(), false, &sync_fd_))
    return false;
  return os::SyncFileSystem(sync_fd_.get());
}

bool Reader::AddMove(const FileStat* rec, int state) {
  MoveRecord m;
  m.id = rec->fileId;
  m.size = rec->IsFile() ? rec->fileSize : 0;
  m.write_time = rec->lastWriteTime;
  m.mode = rec->mode;
  m.state = state;
  m.dir = move_dir_;
  m.name.assign(rec->name, rec->nameLen);
  m.dev = rec->linkDev;
  m.ino = rec->linkIno;
  m.write_rem = rec->writeTimeRem;
  m.nlink = rec->nlink;
  m.change_time = rec->changeTime;
  if (moves_->Add(std::move(m), this)) return true;
  if (!ctx_->IsAborted())
    ctx_->ConfirmErr("Can't alloc memory(moveList)", nullptr, CE_FATAL | CE_NOSYSMSG);
  return false;
}

void Reader::DeleteSource(MoveRecord& rec) {
  // The pool removes a directory after everything handed over before it.
  if (move_pool_)
    move_pool_->Hand(&rec);
  else
    DeleteMoveSource(rec, execute_, &move_wait_, ctx_->Cur(), move_ops_);
  ctx_->WaitCheck();
}

void Reader::HelpOutcomes(size_t) {
  // Files whose reads are in flight have not reached the writer yet; on one
  // drive the writer gets nothing until it is handed the held requests.
  if (!pending_->Drain()) return;
  if (ctx_->Queue().SameDrive()) ctx_->Queue().Flush();
}

}  // namespace engine
