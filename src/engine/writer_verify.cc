// The writer's side of the read-back: finished files handed to the verify
// thread, and the wait at the end until every one has been verified.
#include <string>

#include "digest/digest.h"
#include "engine/run_context.h"
#include "engine/writer.h"
#include "verify/digest_ring.h"
#include "verify/verify_entry.h"

namespace engine {

// Hands a finished file to the verify thread: `state` 0 written, 1 write
// failed, 2 a link written as a link. False (the file fails) when no entry
// could be had.
bool Writer::QueueForVerify(const FileCtx* f, int state) {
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
  // The source is read again by the verify thread, under the source's own
  // names. The buffer only grows, so steady copying allocates nothing.
  // A link member copied on its own took no digest on the way: its source
  // is read again whatever the settings say.
  // So is the source of a pair this run did not write, whose destination
  // is compared and otherwise left as it is.
  thread_local std::string src;
  const bool pair_only = f->cmd == ReqVerifyPair;
  const bool reread = f->copied_alone || pair_only;
  if (((cfg_.verify_flags & VF_VERIFY_SRC) || reread) && SourcePath(f->src_rel, &src))
    item.src_path = src;
  item.reread_src = reread;
  item.not_written = pair_only;
  RunContext* ctx = ctx_;
  if (verify::PushVerifyEntry(ring, item, [ctx] { return ctx->IsAborted(); })) return true;
  if (!Aborted())
    ctx_->ConfirmErr("Can't alloc memory(wDObjList)", f->path.c_str(), CE_FATAL | CE_NOSYSMSG);
  return false;
}

// Waits until every file handed over has been verified: the end entry lets
// the verify thread finish once it has worked through the list.
void Writer::WaitAllVerified() {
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

}  // namespace engine
