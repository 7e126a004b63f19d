// Where the writer meets the parts of the engine that carry extended data,
// hard links, verification, move bookkeeping, deletion and CPU placement.
// Verification and sync deletion are here; for the others each hook keeps
// its call site working and does nothing (or refuses what it cannot do).
#include <fcntl.h>

#include <cerrno>
#include <string>

#include "digest/digest.h"
#include "engine/move_list.h"
#include "engine/path_prep.h"
#include "engine/run_context.h"
#include "engine/run_delete_host.h"
#include "engine/tree_deleter.h"
#include "engine/writer.h"
#include "os/fs_ops.h"
#include "verify/digest_ring.h"
#include "verify/verify_entry.h"

namespace engine {

// Hard links need the link table of the files written in this run; without
// it no earlier link can be found.
bool Writer::HookHardLink(int, const FileStat*, const char*) {
  ctx_->ConfirmErr("HardLinkInfo is gone(internal error)", path_.c_str(), CE_NOSYSMSG);
  return false;
}

// ACL, EA and named-stream data of a file: not written yet, consumed.
bool Writer::HookBackupStream(FileCtx*, const ReqHead*) { return true; }

// A named stream of a directory: not written yet, consumed.
bool Writer::HookDirStream(size_t, const ReqHead*) { return true; }

// Hands a finished file to the verify thread: `state` 0 written, 1 write
// failed, 2 a link written as a link. False (the file fails) when no entry
// could be had.
bool Writer::HookVerifyQueue(const FileCtx* f, int state) {
  verify::DigestRing* ring = ctx_->VerifyRing();
  if (!ring) return true;
  const FileStat* rec = f->rec;
  verify::VerifyItem item;
  item.file_id = rec->fileId;
  item.size = state == verify::kStateLink ? 0 : rec->fileSize;
  item.mtime = rec->lastWriteTime;
  item.mtime_rem = rec->writeTimeRem;
  item.state = verify::VerifyState(state);
  item.dst_path = f->path;
  item.src_digest = rec->verify;
  item.digest_len =
      digest::TDigest::DigestSize(digest::DigestTypeFromVerifyFlags(cfg_.verify_flags));
  if ((cfg_.verify_flags & VF_VERIFY_SRC) && source_index_ >= 0 &&
      size_t(source_index_) < ctx_->SourceCount()) {
    // The source is read again by the verify thread, under the source's own
    // names: a copy's name, or the name of a directory above it, may carry a
    // "(N)" suffix. The buffer only grows, so steady copying allocates
    // nothing.
    thread_local std::string src;
    src.assign(ctx_->Paths().source(size_t(source_index_)).base_dir);
    src.append(f->src_rel);
    item.src_path = src;
  }
  RunContext* ctx = ctx_;
  if (verify::PushVerifyEntry(ring, item, [ctx] { return ctx->IsAborted(); })) return true;
  if (!Aborted())
    ctx_->ConfirmErr("Can't alloc memory(wDObjList)", f->path.c_str(), CE_FATAL | CE_NOSYSMSG);
  return false;
}

// Waits until every file handed over has been verified: the end entry lets
// the verify thread finish once it has worked through the list.
void Writer::HookFlushVerify() {
  verify::DigestRing* ring = ctx_->VerifyRing();
  if (!ring) return;
  RunContext* ctx = ctx_;
  const verify::AbortFn aborted = [ctx] { return ctx->IsAborted(); };
  if (!verify::PushVerifyEnd(ring, aborted)) {
    if (!Aborted())
      ctx_->ConfirmErr("Can't alloc memory(wDObjList)", nullptr, CE_FATAL | CE_NOSYSMSG);
    return;
  }
  ring->WaitEmpty(aborted);
}

// Records the outcome of a moved file for the deletion of its source.
void Writer::HookMoveMark(const FileStat* rec, int state) {
  if (MoveList* m = ctx_->Moves()) m->SetStatus(rec->fileId, state);
}

// Moves the writer thread to the CPU the run assigned to this source; the
// run assigns none yet.
void Writer::HookBindCpu(int32_t, int32_t) {}

// Deletes a destination entry of the current level that has no source
// (sync on different drives), in order with the other destination changes.
bool Writer::HookDelete(size_t depth, const FileStat* rec) {
  if (cfg_.mode != MODE_SYNC) return Internal("Illegal Request (internal error)", nullptr);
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
  if (!deleter_) {
    del_host_ = std::make_unique<RunDeleteHost>(ctx_);
    deleter_ = std::make_unique<TreeDeleter>(
        del_host_.get(), DeleteConfigFor(ctx_, cfg_.sector, cfg_.max_write, cfg_.nb_min_size));
    // Without workers this thread deletes every file itself.
    deleter_->Start();
  }
  // The filter sees the destination levels as the reader saw the source's.
  filter::DepthStack levels;
  for (size_t i = 0; i <= depth; i++) levels.Push(levels_[i].path_len);
  // A failure has been reported and counted by the deleter; the writer goes
  // on.
  if (rec->IsDir())
    deleter_->DeleteDir(fd, &path, &levels, rec->name, rec->mode, rec->lastWriteTime,
                        filter::kIncluded, size_t(source_index_));
  else
    deleter_->DeleteFile(fd, &path, rec->name, rec->mode, rec->fileSize, rec->lastWriteTime);
  return !Aborted();
}

}  // namespace engine
