// A run context for tests: the reader, the writer or the open pool run on
// it without an engine. It collects the error reports and notices, keeps its
// own counters, listing and ring, and never throttles. Public fields are set
// by the test before the workers start.
#pragma once

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/confirm_err.h"
#include "engine/list_buf.h"
#include "engine/path_prep.h"
#include "engine/req_queue.h"
#include "engine/run_context.h"
#include "engine/run_params.h"
#include "engine/sync_deleter.h"
#include "engine/writer.h"
#include "filter/path_filter.h"

namespace engine {

struct ReportRec {
  std::string text, path;
  uint32_t flags;
  int code;
};

class TestRunContext final : public RunContext {
 public:
  TestRunContext()
      : queue_(&abort_, &wait_tick_,
               [this](const char* t, const char* p, uint32_t f) { return ConfirmErr(t, p, f); }),
        side_(&abort_, [this] { queue_.WakeAll(); }) {}

  const RunParams& Params() const override { return params; }
  PathPrep& Paths() override { return paths; }
  const filter::PathFilter& Filter() const override { return filter; }
  bool RegisterSourceFilter(size_t index) override { return true; }
  size_t SourceCount() const override { return sources; }
  bool FoldNames() const override { return fold_names; }
  ReqQueue& Queue() override { return queue_; }
  SyncDeleter* SyncDeletes() override { return params.mode == MODE_SYNC ? &sync_ : nullptr; }
  SideTask& Side() override { return side_; }
  uint64_t NextFileId() override { return next_file_id_++; }
  void SetCurPath(std::string_view path) override {}
  bool IsPreSearch() const override { return false; }
  bool NextPass() override { return false; }
  int ConfirmErr(const char* text, const char* path, uint32_t flags) override {
    const int err = (flags & CE_STORED_ERR) ? ThreadErr() : (flags & CE_NOSYSMSG) ? 0 : errno;
    if (abort_.load()) return CE_STOP;
    std::lock_guard<std::mutex> l(mu_);
    reports_.push_back({text ? text : "", path ? path : "", flags, err});
    if (flags & CE_FATAL) abort_.store(true);
    return (flags & CE_FATAL) ? CE_STOP : CE_CONTINUE;
  }
  void WriteErrLog(const char* text) override {
    std::lock_guard<std::mutex> l(mu_);
    notices_.push_back(text);
  }
  void WaitCheck() override {}
  bool IsAborted() const override { return abort_.load(); }
  TransCounters& Cur() override { return counters_; }
  ListBuf* List() override { return list_active_ ? &list_ : nullptr; }
  bool IsExecute() const override { return execute; }
  bool IsListingOnly() const override { return !execute; }
  std::unique_ptr<os::AsyncIo> NewAsyncIo(uint32_t depth) override {
    return io_factory ? io_factory(depth) : os::NewAsyncIo(depth);
  }
  std::unique_ptr<os::AsyncIo> NewSyncIo() override {
    return io_factory ? io_factory(1) : os::NewSyncIo(1);
  }
  // Makes the writer's I/O objects (depth 1: the one-at-a-time one).
  std::function<std::unique_ptr<os::AsyncIo>(uint32_t)> io_factory;

  void EnableList() {
    list_.Init(nullptr, nullptr, false, "xxh3");
    list_active_ = true;
  }
  std::string ListText() {
    std::string s;
    list_.Take(&s);
    return s;
  }
  std::vector<ReportRec> Reports() {
    std::lock_guard<std::mutex> l(mu_);
    return reports_;
  }
  std::vector<std::string> Notices() {
    std::lock_guard<std::mutex> l(mu_);
    return notices_;
  }
  uint64_t CancelId() { return queue_.CancelId(); }

  // What the workers see of the run: its request, its paths (prepared by
  // the test), its filter and its number of sources.
  RunParams params{};
  PathPrep paths;
  filter::PathFilter filter;
  size_t sources = 1;
  bool fold_names = false;
  // The writer's configuration (given to the Writer by the test).
  WriterConfig config;
  bool execute = true;
  std::atomic<bool> abort_{false};
  std::atomic<int32_t> wait_tick_{0};
  TransCounters counters_{};

 private:
  std::mutex mu_;
  std::vector<ReportRec> reports_;
  std::vector<std::string> notices_;
  ReqQueue queue_;
  SideTask side_;
  ListBuf list_;
  bool list_active_ = false;
  std::atomic<uint64_t> next_file_id_{1};
  // Last: its workers report to the members above until it is stopped.
  SyncDeleter sync_{this};
};

}  // namespace engine
