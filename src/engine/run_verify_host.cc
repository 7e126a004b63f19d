/*
 * Passes the verifier's questions, counts, list lines and results on to the run's context, so that
 * verification shares the run's counters, listing and move list.
 */
#include "engine/run_verify_host.h"

#include "engine/list_buf.h"
#include "engine/move_list.h"

namespace engine {

int RunVerifyHost::ConfirmErr(const char* text, const char* path, uint32_t flags) {
  return ctx_->ConfirmErr(text, path, flags);
}

// Adds `n` to the matching field of the context's current counters, which are fetched anew on
// every call.
void RunVerifyHost::Count(verify::VerifyCounter which, uint64_t n) {
  TransCounters& c = ctx_->Cur();
  switch (which) {
    case verify::VerifyCounter::kVerifyFiles:
      AddCount(c.verifyFiles, n);
      break;
    case verify::VerifyCounter::kVerifySrcTrans:
      AddCount(c.verifySrcTrans, n);
      break;
    case verify::VerifyCounter::kVerifyDstTrans:
      AddCount(c.verifyDstTrans, n);
      break;
    case verify::VerifyCounter::kReadErrFiles:
      AddCount(c.rErrFiles, n);
      break;
  }
}

void RunVerifyHost::ListLine(const verify::VerifyListLine& line) {
  ListBuf* l = ctx_->List();
  if (!l || !l->Active()) return;
  l->PutList(line.path, line.kind, line.mtime, line.size, line.digest, line.digest_len);
}

// Any result other than kVerified marks the file kMoveFailed; without a move list the result is
// dropped.
void RunVerifyHost::OnResult(uint64_t file_id, verify::VerifyResult result) {
  if (MoveList* m = ctx_->Moves())
    m->SetStatus(file_id, result == verify::VerifyResult::kVerified ? kMoveDone : kMoveFailed);
}

}  // namespace engine
