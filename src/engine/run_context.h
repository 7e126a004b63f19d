// What a worker thread of a run may use: the run's request, its prepared
// paths and volumes, the filter, the ring, the counters and the listing,
// the error reporter, the speed setting and the pass state. The reader, the
// writer and the open pool see the engine only through this interface, so
// that each can be run on its own by a test (see test_run_context.h).
//
// Ownership and threads: the engine (Ollivex) implements it and outlives
// every worker of a run; a test harness does the same for its workers. Every
// call may be made from any worker thread of the run unless it says
// otherwise. Params, Filter, SourceCount and FoldNames do not change while
// workers run; Paths changes only on the thread that prepares a further
// source (the reader, through InitSrcPath).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/list_buf.h"
#include "engine/path_prep.h"
#include "engine/req_queue.h"
#include "engine/run_params.h"
#include "engine/side_task.h"
#include "filter/path_filter.h"
#include "os/async_io.h"

namespace verify {
class DigestRing;
}

namespace engine {

class MoveList;
class LinkTable;
class SyncDeleter;

// Adds `n` to a counter of a TransCounters set that other threads read.
inline void AddCount(uint64_t& counter, uint64_t n = 1) {
  std::atomic_ref<uint64_t>(counter).fetch_add(n, std::memory_order_relaxed);
}

class RunContext {
 public:
  virtual ~RunContext() = default;

  // ---- The run's set-up ----
  virtual const RunParams& Params() const = 0;
  virtual PathPrep& Paths() = 0;
  virtual const filter::PathFilter& Filter() const = 0;
  // Registers the filter context of source `index` (after its InitSrcPath;
  // reader thread).
  virtual bool RegisterSourceFilter(size_t index) = 0;
  virtual size_t SourceCount() const = 0;
  // Names are compared without regard to letter case.
  virtual bool FoldNames() const = 0;

  // ---- Shared objects of the run ----
  virtual ReqQueue& Queue() = 0;
  // The hand-over of work from the reader to the writer (side_task.h).
  virtual SideTask& Side() = 0;
  // The run's listing, or null when the run has none.
  virtual ListBuf* List() = 0;
  // The counter set of the current pass (AddCount on its fields).
  virtual TransCounters& Cur() = 0;
  // A new file id (1, 2, ...).
  virtual uint64_t NextFileId() = 0;
  // The path being worked on, for the progress display.
  virtual void SetCurPath(std::string_view path) = 0;
  // The list of written files awaiting read-back (writer side), or null when
  // the run does not read its copies back.
  virtual verify::DigestRing* VerifyRing() { return nullptr; }
  // The sources a move run deletes once their copies are good, or null
  // outside a move run.
  virtual MoveList* Moves() { return nullptr; }
  // The hard-link table, or null when the run does not restore hard links.
  virtual LinkTable* Links() { return nullptr; }
  // The deletions of a mirror (sync_deleter.h), or null outside a sync run.
  virtual SyncDeleter* SyncDeletes() { return nullptr; }
  // A drive test that leaves nothing behind: the writer makes its files
  // without names (or removes each name as soon as it is made).
  virtual bool LeavesNothing() const { return false; }

  // ---- Errors and pacing ----
  // The single error reporter (see confirm_err.h).
  virtual int ConfirmErr(const char* text, const char* path, uint32_t flags) = 0;
  // Appends one notice line to the run's error text.
  virtual void WriteErrLog(const char* text) = 0;
  // A verify_read / verify_check outcome for one file (one verify::LineKind
  // bit), for the run's tally.
  virtual void CountCheck(uint32_t kind) {}
  // Keeps an error for the run's result document without reporting it: a
  // failure the run has shown and counted in its own line (a failed record
  // check). `message` is that line, `operation` what failed.
  virtual void KeepError(const std::string& message, const char* operation, const char* path) {}
  // Applies the speed setting (and a suspension) on the calling thread.
  virtual void WaitCheck() = 0;
  virtual bool IsAborted() const = 0;
  // The CPU the run was given for its reader (0) or its writer (1), the
  // reader's when there is no second; -1 for none.
  virtual int RunCpu(int which) const { return -1; }

  // ---- Pass state ----
  // The estimate pass before the real one is running.
  virtual bool IsPreSearch() const = 0;
  // This pass creates and writes (false in a listing or estimate pass).
  virtual bool IsExecute() const = 0;
  // The whole run only lists.
  virtual bool IsListingOnly() const = 0;
  // The delete pass of a sync that deletes before it copies is running.
  virtual bool IsDeletePass() const { return false; }
  // Called by the reader after a complete pass: true when another pass
  // follows (the state has been switched), false when the run is over.
  virtual bool NextPass() = 0;

  // ---- I/O objects (a test may hand out stand-ins) ----
  // Asynchronous I/O with up to `depth` operations in flight.
  virtual std::unique_ptr<os::AsyncIo> NewAsyncIo(uint32_t depth) { return os::NewAsyncIo(depth); }
  // The same, one operation at a time, completed as it is issued.
  virtual std::unique_ptr<os::AsyncIo> NewSyncIo() { return os::NewSyncIo(1); }
};

}  // namespace engine
