// The run's side of read-back verification: a VerifyHost that hands the
// Verifier's reports, counts, list lines and pacing to the RunContext.
//
// Ownership and threads: made and used by the verify thread only; the
// RunContext outlives it.
#pragma once

#include "engine/run_context.h"
#include "verify/verify_host.h"

namespace engine {

class RunVerifyHost final : public verify::VerifyHost {
 public:
  explicit RunVerifyHost(RunContext* ctx) : ctx_(ctx) {}

  int ConfirmErr(const char* text, const char* path, uint32_t flags) override;
  void Count(verify::VerifyCounter which, uint64_t n) override;
  void ListLine(const verify::VerifyListLine& line) override;
  // A move run deletes the source of a verified copy and keeps the others.
  void OnResult(uint64_t file_id, verify::VerifyResult result) override;
  bool IsAborted() const override { return ctx_->IsAborted(); }
  void WaitCheck() override { ctx_->WaitCheck(); }
  std::unique_ptr<os::AsyncIo> NewAsyncIo(uint32_t depth) override {
    return ctx_->NewAsyncIo(depth);
  }

 private:
  RunContext* ctx_;
};

}  // namespace engine
