// The deletions of a mirror: destination entries that have no source (and
// destination entries of another kind than their source's) go, each by the
// rules of TreeDeleter, through one deleter for the whole run.
//
// Who deletes follows the drive mode of the source being copied: on one
// drive the reader deletes a level's extra entries itself, its files
// several at a time (queued to the deleter's workers, settled before the
// level is left); on two drives the writer deletes them one by one as its
// ReqDelete requests come, in order with the other destination changes.
// A change of drive mode between sources waits until the writer has drained
// every request, and the reader settles each level before it goes on. On one
// drive the writer still deletes a destination entry of another kind than
// its source (before the entry that takes its place) while the reader may be
// deleting the level's extra entries: the calls are taken one at a time. The
// deleter and its workers are made on the first deletion; a mirror that
// deletes nothing starts none.
//
// Ownership and threads: the engine (or a test's run context) owns one
// SyncDeleter for a sync run, made before the workers start and stopped
// after they end; the run context outlives it. DeleteDir, DeleteFile and
// Settle may be called by the reader and the writer at once; each call holds
// the deleter for its whole length.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "engine/file_stat.h"
#include "engine/run_delete_host.h"
#include "engine/tree_deleter.h"
#include "filter/path_filter.h"
#include "util/condition.h"
#include "util/thread_annotations.h"

namespace engine {

class RunContext;

class SyncDeleter {
 public:
  explicit SyncDeleter(RunContext* ctx) : ctx_(ctx), host_(ctx) {}
  ~SyncDeleter() { Stop(); }
  SyncDeleter(const SyncDeleter&) = delete;
  SyncDeleter& operator=(const SyncDeleter&) = delete;

  // Deletes the directory `rec` of the destination directory `dirfd` with
  // everything in it (a link to a directory as a link). `path` holds the
  // path of `dirfd` ending in '/', `depth` its filter depth stack; both are
  // returned as they were. `src` is the index of the source being copied.
  // A failure has been reported and counted by the deleter.
  bool DeleteDir(int dirfd, std::string* path, filter::DepthStack* depth, const FileStat* rec,
                 size_t src);
  // Deletes the non-directory `rec` of `dirfd` (`path` as above). With
  // `queued` the deleter's workers may take it, and `dirfd` must stay open
  // until Settle; false then when it could not be handed over because the
  // run stopped. Without, it is gone (or reported) when the call returns.
  bool DeleteFile(int dirfd, std::string* path, const FileStat* rec, bool queued);
  // Waits until every queued file is deleted or failed.
  void Settle();
  // Joins the deleter's workers. No deletion may follow.
  void Stop();

 private:
  // The deleter, made and started on first use.
  TreeDeleter* Deleter() REQUIRES(mu_);

  RunContext* ctx_;
  RunDeleteHost host_;  // outlives the deleter
  util::Mutex mu_;
  std::unique_ptr<TreeDeleter> deleter_ GUARDED_BY(mu_);
};

}  // namespace engine
