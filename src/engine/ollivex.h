// The copy engine. One Ollivex lives as long as the controller and runs one
// run after another: RegisterInfo (check and prepare) -> Start (buffers and
// threads) -> [GetProgress, Suspend/Resume, speed setting, Abort] -> the end
// notification -> End (stop, free). Everything a run does happens on the
// engine's own threads; the controller thread only calls the public
// operations below.
//
// Threads: the operations above "What the worker threads see" run on the
// controller's thread. The engine implements the workers' RunContext
// (run_context.h) as a private base: the workers are handed the engine only
// as their context, and its overrides are public so that the controller may
// ask the same questions (IsAborted, Params) of the engine itself. The error
// text and the listing have leaf locks that the controller takes while it
// copies text out (TakeErrText, TakeListText).
//
// Where it lives: ollivex.cc registration, start, progress and end;
// ollivex_errors.cc the error text, the error reporter and the abort;
// ollivex_threads.cc the worker threads, the frame they run in and their
// entry points.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/confirm_err.h"
#include "engine/link_table.h"
#include "engine/list_buf.h"
#include "engine/move_list.h"
#include "engine/pacing.h"
#include "engine/path_prep.h"
#include "engine/req_queue.h"
#include "engine/run_context.h"
#include "engine/run_params.h"
#include "engine/sync_deleter.h"
#include "engine/total_counter.h"
#include "filter/path_filter.h"
#include "os/thread.h"
#include "util/condition.h"
#include "util/vbuf.h"
#include "verify/digest_ring.h"
#include "verify/verifier.h"

namespace engine {

class Ollivex final : private RunContext {
 public:
  static constexpr size_t kErrTextMax = 4 << 20;
  static constexpr size_t kErrTextInitial = 64 << 10;
  static constexpr size_t kWorkerStack = 0x800000;
  // Errors kept one by one (TakeErrRecords); later ones are only counted.
  static constexpr size_t kMaxErrRecords = 1000;

  Ollivex();
  ~Ollivex();
  Ollivex(const Ollivex&) = delete;
  Ollivex& operator=(const Ollivex&) = delete;

  // Checks `params` and prepares paths and volumes for the next run. `src`
  // and `dst` are the source entries and the destination (empty in delete
  // and verify-record modes); `include`/`exclude` are the filter patterns.
  // Writes dupRenameActive back into `params`. False after a fatal report.
  bool RegisterInfo(const std::vector<std::string>& src, const std::vector<std::string>& dst,
                    RunParams* params, const std::vector<std::string>& include = {},
                    const std::vector<std::string>& exclude = {});
  // Resets the run state, allocates the run's buffers and starts the threads
  // of the mode. Fills `out` (without path) when given. With `suspended`,
  // the run starts as Suspend leaves it: its threads hold before their first
  // step until Resume. False when anything failed; the engine has then
  // cleaned up.
  bool Start(ProgressInfo* out = nullptr, bool suspended = false);
  bool GetProgress(ProgressInfo* out, bool with_path = false);
  bool Suspend();
  bool Resume();
  // Speed setting: 0 full speed, 1..99 throttle level, kWaitTickSuspend.
  void SetWaitTick(int32_t wait_tick) { pacing_.waitTick.store(wait_tick); }
  void SetLowIo(bool low) { pacing_.lowIo.store(low); }
  // CPUs the next run's reader (and delete or test) thread and writer
  // thread are bound to, -1 for none; set before Start.
  void SetRunCpus(int reader, int writer) {
    run_cpus_[0] = reader;
    run_cpus_[1] = writer;
  }
  // Stops the run; records " Aborted by User" (" (automatic)").
  void Abort(bool automatic);
  bool IsStarting();
  // True once a fatal error stopped the registered run. Such a stop counts in
  // no counter, so the controller asks for it to decide the exit status.
  bool StoppedByFatalError() const { return fatal_stop_.load(); }
  // Stops whatever still runs and frees the run's buffers.
  bool End();

  // Controller side of the two text buffers: appends their text to `out`
  // and empties them.
  void TakeErrText(std::string* out);
  void TakeListText(std::string* out);
  // The errors reported so far, each as it was composed (at most
  // kMaxErrRecords), appended to `out`; `*more` receives how many further
  // ones were reported. Both are emptied.
  void TakeErrRecords(std::vector<ErrorRecord>* out, uint64_t* more);

  // ---- What the worker threads see (RunContext) ----
  const RunParams& Params() const override { return params_; }
  PathPrep& Paths() override { return paths_; }
  const filter::PathFilter& Filter() const override { return filter_; }
  bool RegisterSourceFilter(size_t index) override;
  size_t SourceCount() const override { return src_list_.size(); }
  bool FoldNames() const override { return fold_names_; }
  ReqQueue& Queue() override { return queue_; }
  SideTask& Side() override { return side_; }
  ListBuf* List() override { return list_.Active() ? &list_ : nullptr; }
  TransCounters& Cur() override { return *cur_.load(std::memory_order_relaxed); }
  uint64_t NextFileId() override { return file_id_.fetch_add(1, std::memory_order_relaxed); }
  void SetCurPath(std::string_view path) override;
  int ConfirmErr(const char* text, const char* path, uint32_t flags) override;
  void WriteErrLog(const char* text) override { AppendErrText(text); }
  void CountCheck(uint32_t kind) override;
  void KeepError(const std::string& message, const char* operation, const char* path) override {
    KeepErrRecord(message, operation, path, 0, false);
  }
  void WaitCheck() override;
  int RunCpu(int which) const override { return which == 0 || which == 1 ? run_cpus_[which] : -1; }
  bool IsAborted() const override { return abort_.load(std::memory_order_relaxed); }
  bool IsPreSearch() const override { return pre_search_.load(std::memory_order_relaxed); }
  bool IsExecute() const override { return execute_.load(std::memory_order_relaxed); }
  bool IsListingOnly() const override { return listing_only_; }
  bool IsDeletePass() const override { return del_phase_.load(std::memory_order_relaxed); }
  bool NextPass() override;
  verify::DigestRing* VerifyRing() override { return verify_ring_.get(); }
  MoveList* Moves() override { return moves_.get(); }
  LinkTable* Links() override { return link_table_.get(); }
  SyncDeleter* SyncDeletes() override { return sync_deleter_.get(); }
  bool LeavesNothing() const override { return leaves_nothing_.load(std::memory_order_relaxed); }

 private:
  enum class Slot { kReader, kWriter, kDelete, kTest, kSrcDigest, kVerify };

  // Appends one line (CRLF added) to the error text. `len` < 0: up to NUL.
  bool AppendErrText(const char* text, ptrdiff_t len = -1);
  // Keeps one reported error for TakeErrRecords.
  void KeepErrRecord(const std::string& line, const char* text, const char* path, uint32_t code,
                     bool fatal);
  // Starts the count of the run's total when the run asks for one (before
  // the workers start: it reads the prepared paths).
  void StartTotalCount();
  ConfirmErrFn ErrorReporter() {
    return [this](const char* t, const char* p, uint32_t f) { return ConfirmErr(t, p, f); };
  }
  bool CheckParams();
  // The part of the registered run this version cannot carry out, or null.
  const char* MissingFeature() const;
  bool PrepareFilter();
  // Hands the run's pattern items and date/size limits to the filter.
  void SetFilterLists(bool case_sensitive);
  bool PreparePaths();
  bool AllocBuf();
  // Which verify threads the registered run needs.
  bool WantsSrcDigest() const;
  bool WantsVerify() const;
  // Starts them (after the writer, before the reader); false when one could
  // not be started.
  bool StartVerifyThreads();
  // Waits for the verify threads to end (the writer has ended or the run
  // was aborted).
  void JoinVerifyThreads();
  // How the run's written files are read back.
  verify::VerifierConfig VerifierConfigOf() const;
  void FreeRunBuffers();
  // The frame every reader, writer, delete and test thread runs in.
  void WorkerFrame(Slot slot);
  void CloseWorkThreads();
  bool StartWorker(Slot slot, std::unique_ptr<os::Thread>* handle);
  // Waits (in 1,000 ms steps) for `t` to end and drops it.
  static void JoinThread(std::unique_ptr<os::Thread> t);
  // Waits for `t` to end, waking the queue's waiters every second.
  void JoinWaking(std::unique_ptr<os::Thread> t);
  // Blocks a worker while the run is suspended or not yet released.
  void WaitRunnable();
  uint64_t Now() const;

  // Thread bodies (ollivex_threads.cc); each runs the class that does the
  // thread's work (Reader, Writer, SrcDigest, verify::Verifier, TreeDeleter).
  void ReaderMain();
  void WriterMain();
  void DeleteMain();
  void TestMain();
  // Hashes each file's data between the reader and the writer.
  void SrcDigestMain();
  // Reads written files back and checks them (Verifier).
  void VerifyMain();

  // Run request and derived switches (written by RegisterInfo/Start on the
  // controller's thread before any worker exists).
  RunParams params_;
  std::vector<std::string> src_list_, dst_list_;
  std::vector<std::string> include_list_, exclude_list_;
  bool listing_ = false, listing_only_ = false;
  bool registered_ = false;
  std::atomic<uint32_t> ctrl_flags_{0};
  bool date_filter_ = false, size_filter_ = false;
  filter::PathFilter filter_;
  bool fold_names_ = false;

  std::atomic<bool> abort_{false};
  std::atomic<bool> fatal_stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> suspended_{false};  // Suspend: workers hold at their next check
  std::atomic<bool> released_{false};   // reader and writer may begin
  util::Condition run_gate_;            // waited on while suspended or not released
  std::atomic<bool> pre_search_{false};
  std::atomic<bool> del_phase_{false};
  std::atomic<bool> execute_{false};
  std::atomic<uint64_t> start_tick_{0}, pause_tick_{0}, pre_end_tick_{0}, end_tick_{0};
  std::atomic<uint64_t> file_id_{1};

  TransCounters pre_total_{};
  TransCounters total_{};
  std::atomic<TransCounters*> cur_{&total_};
  // Outcomes of verify_read / verify_check (CountCheck); atomic adds.
  uint64_t check_kinds_[kCheckKinds] = {};
  // The count of the run's total: made by Start on the controller's
  // thread, stopped by the reader-slot thread as the run ends, dropped by
  // End once the workers are gone.
  std::unique_ptr<TotalCounter> counter_;

  PacingControl pacing_;
  int run_cpus_[2] = {-1, -1};  // reader, writer
  ReqQueue queue_;
  SideTask side_;
  ListBuf list_;
  PathPrep paths_;

  // Error text and the error records: live as long as the engine. A leaf
  // lock, also taken by the controller (TakeErrText, TakeErrorRecords, and
  // the progress snapshot's reference to it).
  util::Mutex err_mu_;
  util::VBuf err_buf_ GUARDED_BY(err_mu_);
  bool err_full_ GUARDED_BY(err_mu_) = false;
  std::vector<ErrorRecord> err_records_ GUARDED_BY(err_mu_);
  uint64_t err_records_more_ GUARDED_BY(err_mu_) = 0;
  // One error confirmation at a time: held across the controller's answer,
  // so no other lock is taken inside it but the leaf locks.
  util::Mutex confirm_mu_;

  // The path the progress display shows: a leaf lock.
  util::Mutex path_mu_;
  std::string cur_path_ GUARDED_BY(path_mu_);

  // Worker threads. The handles are changed by the controller's thread and
  // by the reader slot's CloseWorkThreads; threads_mu_ guards them. It is
  // never held while a thread is joined.
  util::Mutex threads_mu_;
  std::unique_ptr<os::Thread> reader_slot_
      GUARDED_BY(threads_mu_);  // reader, delete thread or test thread
  std::unique_ptr<os::Thread> writer_ GUARDED_BY(threads_mu_);
  std::unique_ptr<os::Thread> src_digest_ GUARDED_BY(threads_mu_);  // source digest thread
  std::unique_ptr<os::Thread> verifier_ GUARDED_BY(threads_mu_);    // read-back verify thread
  // Written files awaiting read-back; made by AllocBuf when the run
  // verifies, dropped by FreeRunBuffers once every thread has ended.
  std::unique_ptr<verify::DigestRing> verify_ring_;
  // The move run's list of sources to delete; made by AllocBuf, dropped by
  // FreeRunBuffers.
  std::unique_ptr<MoveList> moves_;
  // Hard links restored in this run; made by AllocBuf when the run restores
  // them, dropped by FreeRunBuffers.
  std::unique_ptr<LinkTable> link_table_;
  // A mirror's deletions; made by AllocBuf for a sync run, stopped once the
  // reader and the writer have ended, dropped by FreeRunBuffers.
  std::unique_ptr<SyncDeleter> sync_deleter_;
  // A drive test that leaves nothing behind is running: set by the test
  // thread before its first request, read by the writer.
  std::atomic<bool> leaves_nothing_{false};
  // Worker threads inside WorkerFrame (Start refuses to begin while any is).
  std::atomic<int> running_{0};
};

}  // namespace engine
