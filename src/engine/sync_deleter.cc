/*
 * Puts a mirror's deletions through one TreeDeleter that the first deletion creates; the public
 * calls take the lock, and Settle and Stop do nothing if no deletion came before.
 */
#include "engine/sync_deleter.h"

#include <cerrno>
#include <cstdint>

#include "engine/run_context.h"
#include "util/debug.h"

namespace engine {

// Later calls return the same deleter even if its workers failed to start, so the start is not
// tried again.
TreeDeleter* SyncDeleter::Deleter() {
  if (!deleter_) {
    // A mirror never wipes: the wipe geometry is left at its defaults.
    deleter_ = std::make_unique<TreeDeleter>(
        &host_, DeleteConfigFor(ctx_, ctx_->Paths().dst_sector(), 0, INT64_MAX));
    // Without workers the deleting thread deletes every file itself.
    if (!deleter_->Start()) DBG("sync delete workers not started (%d)\n", errno);
  }
  return deleter_.get();
}

bool SyncDeleter::DeleteDir(int dirfd, std::string* path, filter::DepthStack* depth,
                            const FileStat* rec, size_t src) {
  util::MutexLock lock(mu_);
  return Deleter()->DeleteDir(dirfd, path, depth, rec->name, rec->mode, rec->lastWriteTime,
                              filter::kIncluded, src);
}

bool SyncDeleter::DeleteFile(int dirfd, std::string* path, const FileStat* rec, bool queued) {
  util::MutexLock lock(mu_);
  TreeDeleter* d = Deleter();
  if (queued)
    return d->QueueFile(dirfd, path, rec->name, rec->mode, rec->fileSize, rec->lastWriteTime);
  return d->DeleteFile(dirfd, path, rec->name, rec->mode, rec->fileSize, rec->lastWriteTime);
}

void SyncDeleter::Settle() {
  // Held for the whole wait, so a deletion from the other thread blocks until the queued files are
  // settled.
  util::MutexLock lock(mu_);
  if (deleter_) deleter_->Settle();
}

void SyncDeleter::Stop() {
  util::MutexLock lock(mu_);
  if (deleter_) deleter_->Stop();
}

}  // namespace engine
