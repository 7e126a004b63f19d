// The engine's worker threads: how they are started, the frame each runs in,
// and their entry points (reader, writer, delete and test threads).
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "digest/digest.h"
#include "engine/drive_tester.h"
#include "engine/file_stat.h"
#include "engine/ollivex.h"
#include "engine/open_budget.h"
#include "engine/reader.h"
#include "engine/run_delete_host.h"
#include "engine/run_verify_host.h"
#include "engine/src_digest.h"
#include "engine/test_plan.h"
#include "engine/tree_deleter.h"
#include "engine/volume_flags.h"
#include "engine/writer.h"
#include "os/clock.h"
#include "os/thread.h"
#include "util/debug.h"
#include "verify/verifier.h"

namespace engine {

namespace {

// Read-back workers of the verify thread and the entries they may run
// ahead; each holds a 1 MiB buffer for its single reads.
constexpr uint32_t kVerifyWorkers = 8;
constexpr uint32_t kVerifyWindow = 64;

}  // namespace

bool Ollivex::StartWorker(Slot slot, std::unique_ptr<os::Thread>* handle) {
  auto t = os::StartThread([this, slot] { WorkerFrame(slot); }, kWorkerStack);
  if (!t) return false;
  util::MutexLock l(threads_mu_);
  *handle = std::move(t);
  return true;
}

void Ollivex::JoinThread(std::unique_ptr<os::Thread> t) {
  // A thread that does not end within a second is waited for again; a
  // thread cannot be killed safely, so there is no forced end.
  while (t && !t->Join(1000)) {
  }
}

void Ollivex::WaitRunnable() {
  util::ConditionLock l(run_gate_);
  while (!IsAborted() && (suspended_.load() || !released_.load())) run_gate_.Wait(100);
}

void Ollivex::WaitCheck() {
  WaitRunnable();
  engine::WaitCheck(pacing_, abort_);
}

void Ollivex::WorkerFrame(Slot slot) {
  PacingRecord pacing;
  // The test thread paces itself by the drive it tests.
  pacing.fsFlags = slot == Slot::kWriter || slot == Slot::kVerify || slot == Slot::kTest
                       ? paths_.dst_flags()
                       : paths_.src_flags();
  InstallPacing(&pacing);
  // The reader-slot thread takes the run's first CPU; the writer binds
  // itself as each source begins.
  const bool reader_slot = slot == Slot::kReader || slot == Slot::kDelete || slot == Slot::kTest;
  if (reader_slot && run_cpus_[0] >= 0 && !os::BindCurrentThreadToCpuNumber(run_cpus_[0]))
    DBG("cpu(%d) not bound\n", run_cpus_[0]);
  running_.fetch_add(1);
  WaitRunnable();
  if (!IsAborted()) {
    switch (slot) {
      case Slot::kReader:
        ReaderMain();
        break;
      case Slot::kWriter:
        WriterMain();
        break;
      case Slot::kDelete:
        DeleteMain();
        break;
      case Slot::kTest:
        TestMain();
        break;
      case Slot::kSrcDigest:
        SrcDigestMain();
        break;
      case Slot::kVerify:
        VerifyMain();
        break;
    }
  }
  // The reader slot's thread ends the run; the others end inside it.
  const bool ends_run = slot == Slot::kReader || slot == Slot::kDelete || slot == Slot::kTest;
  if (ends_run) {
    CloseWorkThreads();
    end_tick_.store(Now());
  }
  InstallPacing(nullptr);
  running_.fetch_sub(1);
  // Posted last: whoever hears of the end finds the engine no longer running.
  if (ends_run && params_.notify) params_.notify->Post(EngineNotice{NOTIFY_END});
}

void Ollivex::CloseWorkThreads() {
  DBG("CloseWorkThreads(%x)\n", os::ThreadId());
  // A count still going has nothing left to count for.
  if (counter_) counter_->Stop();
  std::unique_ptr<os::Thread> writer;
  {
    util::MutexLock l(threads_mu_);
    writer = std::move(writer_);
  }
  // The writer leaves at ReqEnd or on abort.
  JoinWaking(std::move(writer));
  if (sync_deleter_) sync_deleter_->Stop();
  JoinVerifyThreads();
  // A stopped run may leave written files that were never read back: none
  // of them may look verified.
  if (verify_ring_ && !verify_ring_->Empty()) {
    RunVerifyHost host(this);
    verify::Verifier v(&host);
    verify::VerifierConfig cfg = VerifierConfigOf();
    cfg.workers = 0;
    if (v.Init(cfg)) v.SettleUnverified(verify_ring_.get());
  }
}

verify::VerifierConfig Ollivex::VerifierConfigOf() const {
  verify::VerifierConfig cfg;
  cfg.verify_flags = params_.verifyFlags;
  cfg.digest_type = digest::DigestTypeFromVerifyFlags(params_.verifyFlags);
  cfg.dst_records = (paths_.dst_flags() & FS_STREAM) != 0;
  cfg.follow_src_links = (params_.flags & CF_FOLLOW_REPARSE) != 0;
  cfg.bypass_cache = !(params_.flags & CF_USE_OSCACHE_READ);
  if (params_.maxOvlSize) cfg.chunk = params_.maxOvlSize;
  cfg.depth = std::max<uint32_t>(params_.maxOvlNum, 1);
  // Small files are read back by workers, several at once: one at a time,
  // each read waits out the device's latency on its own.
  // Each worker holds up to two files and their directories open.
  cfg.workers = uint32_t(OpenFileShare(kVerifyWorkers, 32, 0));
  cfg.window = kVerifyWindow;
  return cfg;
}

bool Ollivex::StartVerifyThreads() {
  if (WantsSrcDigest() && !StartWorker(Slot::kSrcDigest, &src_digest_)) return false;
  if (WantsVerify() && !StartWorker(Slot::kVerify, &verifier_)) return false;
  return true;
}

void Ollivex::JoinVerifyThreads() {
  std::unique_ptr<os::Thread> digest, verifier;
  {
    util::MutexLock l(threads_mu_);
    digest = std::move(src_digest_);
    verifier = std::move(verifier_);
  }
  // The digest thread leaves at ReqEnd or on abort; the verify thread at the
  // end entry, or on abort once woken.
  JoinWaking(std::move(digest));
  for (;;) {
    if (!verifier) break;
    if (verify_ring_) verify_ring_->Wake();
    if (verifier->Join(1000)) break;
  }
}

void Ollivex::JoinWaking(std::unique_ptr<os::Thread> t) {
  if (!t) return;
  // Keep waking the queue's waiters while waiting: a thread blocked on the
  // queue sees the end of the run only when woken.
  for (;;) {
    queue_.WakeAll();
    if (t->Join(1000)) break;
  }
}

// ---- Entry points ----

void Ollivex::ReaderMain() {
  Reader reader(this);
  reader.Run();
}

// Runs the writer until the end request or an abort, then gives back the
// requests it still holds.
void Ollivex::WriterMain() {
  {
    Writer writer(this, WriterConfig::For(params_, paths_));
    writer.Run();
  }
  queue_.ReleaseCurrent();
}

// Hashes each file's data between the reader and the writer.
void Ollivex::SrcDigestMain() {
  SrcDigest digest(this);
  digest.Run();
}

// Verifies the written files the writer lists, until its end entry.
void Ollivex::VerifyMain() {
  RunVerifyHost host(this);
  verify::Verifier v(&host);
  if (!v.Init(VerifierConfigOf())) {
    ConfirmErr("Can't intialize hash", nullptr, CE_FATAL);
    return;
  }
  v.Run(verify_ring_.get());
}

// The test thread of a drive test takes the reader's place: it writes or
// reads the test's files, and once the writer has ended removes what a
// test that leaves nothing behind could not.
void Ollivex::TestMain() {
  TestPlan plan;
  if (!TestPlan::Parse(src_list_.empty() ? std::string_view() : src_list_[0], &plan)) {
    ConfirmErr(kTestFormatErr, nullptr, CE_FATAL | CE_NOSYSMSG);
    return;
  }
  leaves_nothing_.store(plan.write && (plan.opt & kTestLeaveNothing));
  DriveTester tester(this, plan);
  tester.Run();
  CloseWorkThreads();
  tester.RemoveLeftDirs();
  leaves_nothing_.store(false);
}

// The delete thread of delete mode: every target in turn, each prepared
// again here (its volume decides the wipe geometry) and deleted by its own
// deleter, whose workers live until the target is done.
void Ollivex::DeleteMain() {
  RunDeleteHost host(this);
  for (size_t i = 0; i < src_list_.size() && !IsAborted(); i++) {
    if (!paths_.InitDelPath(i) || !RegisterSourceFilter(i)) continue;
    const SourceItem& it = paths_.source(i);
    SetCurPath(it.item);
    TreeDeleter del(&host, DeleteConfigFor(this, paths_.dst_sector(), paths_.max_write(),
                                           paths_.nb_min_size_dst()));
    // Without workers the walking thread deletes every file itself.
    if (IsExecute() && !del.Start()) DBG("delete workers not started (%d)\n", errno);
    del.DeleteTarget(it.base_dir, it.name, filter_.TopState(), i);
    del.Stop();
  }
}

}  // namespace engine
