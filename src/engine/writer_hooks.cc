// Where the writer meets the parts of the engine that carry extended data,
// hard links, verification, move bookkeeping, deletion and CPU placement.
// Those parts are not in this program yet: each hook below keeps its call
// site working and does nothing (or refuses what it cannot do) until its
// part arrives.
#include <cerrno>

#include "engine/run_context.h"
#include "engine/writer.h"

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

// Hands a finished file to read-back verification; nothing verifies yet.
bool Writer::HookVerifyQueue(const FileStat*, int) { return true; }

// Waits for the verification of everything handed over; nothing to wait for.
void Writer::HookFlushVerify() {}

// Records the outcome of a moved file for the deletion of its source; no
// move list exists yet.
void Writer::HookMoveMark(const FileStat*, int) {}

// Moves the writer thread to the CPU the run assigned to this source; the
// run assigns none yet.
void Writer::HookBindCpu(int32_t, int32_t) {}

// Deleting destination entries without a source is not available yet: the
// request is reported and nothing is deleted.
bool Writer::HookDelete(size_t, const FileStat*) {
  ctx_->ConfirmErr("Sync deletion is not available", path_.c_str(), CE_NOSYSMSG);
  return false;
}

}  // namespace engine
