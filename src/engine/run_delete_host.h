// The deleter's view of a run (DeleteHost over a RunContext): counters, the
// error reporter, the run's filter, '-' lines of the file list, abort, pacing
// and whether the pass removes anything.
//
// Ownership and threads: whoever walks (the delete thread, the reader or the
// writer) owns one RunDeleteHost next to its TreeDeleter; the run context
// outlives both. Every call may come from the walking thread or from the
// deleter's workers.
#pragma once

#include <memory>
#include <string>

#include "engine/run_context.h"
#include "engine/tree_deleter.h"

namespace engine {

class RunDeleteHost final : public DeleteHost {
 public:
  explicit RunDeleteHost(RunContext* ctx) : ctx_(ctx) {}

  int ConfirmErr(const char* text, const char* path, uint32_t flags) override {
    return ctx_->ConfirmErr(text, path, flags);
  }
  TransCounters& Cur() override { return ctx_->Cur(); }
  int FilterCheck(const std::string& path, const filter::DepthStack& depth, bool is_dir,
                  int64_t write_time, int64_t size, int parent_state, size_t src) override;
  void ListDeleted(const std::string& path, uint32_t kind, int64_t write_time,
                   int64_t size) override;
  bool IsAborted() const override { return ctx_->IsAborted(); }
  void WaitCheck() override { ctx_->WaitCheck(); }
  bool IsExecute() const override { return ctx_->IsExecute(); }

 private:
  RunContext* ctx_;
};

// The deleter configuration of the run behind `ctx` for a volume whose
// wipe geometry is `sector`, `max_write` and `nb_min_size` (delete mode
// with wiping only; ignored otherwise).
DeleteConfig DeleteConfigFor(RunContext* ctx, uint32_t sector, uint32_t max_write,
                             int64_t nb_min_size);

}  // namespace engine
