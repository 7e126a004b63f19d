// Where the writer meets the parts of the engine that carry extended data,
// hard links, verification, move bookkeeping, deletion and CPU placement.
// Those parts are not in this program yet: each hook below keeps its call
// site working and does nothing (or refuses what it cannot do) until its
// part arrives.
#include <fcntl.h>

#include <cerrno>

#include "engine/run_context.h"
#include "engine/run_delete_host.h"
#include "engine/tree_deleter.h"
#include "engine/writer.h"
#include "os/fs_ops.h"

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
