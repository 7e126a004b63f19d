// The engine's worker threads: how they are started, the frame each runs in,
// and their entry points (reader, writer, delete and test threads).
#include <cerrno>

#include "engine/ollivex.h"
#include "engine/reader.h"
#include "engine/run_delete_host.h"
#include "engine/tree_deleter.h"
#include "engine/writer.h"
#include "os/clock.h"
#include "util/debug.h"

bool Ollivex::StartWorker(Slot slot, std::unique_ptr<os::Thread>* handle) {
  auto t = os::StartThread([this, slot] { WorkerFrame(slot); }, kWorkerStack);
  if (!t) return false;
  MutexLock l(threads_mu_);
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
  ConditionLock l(run_gate_);
  while (!IsAborted() && (suspended_.load() || !released_.load())) run_gate_.Wait(100);
}

void Ollivex::WaitCheck() {
  WaitRunnable();
  ::WaitCheck(pacing_, abort_);
}

void Ollivex::WorkerFrame(Slot slot) {
  PacingRecord pacing;
  pacing.fsFlags = slot == Slot::kWriter ? paths_.dst_flags() : paths_.src_flags();
  InstallPacing(&pacing);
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
    }
  }
  if (slot != Slot::kWriter) {
    CloseWorkThreads();
    end_tick_.store(Now());
  }
  InstallPacing(nullptr);
  running_.fetch_sub(1);
  // Posted last: whoever hears of the end finds the engine no longer running.
  if (slot != Slot::kWriter && params_.notify) params_.notify->Post(NOTIFY_END, 0);
}

void Ollivex::CloseWorkThreads() {
  DBG("CloseWorkThreads(%x)\n", os::ThreadId());
  std::unique_ptr<os::Thread> writer;
  {
    MutexLock l(threads_mu_);
    writer = std::move(writer_);
  }
  // The writer leaves at ReqEnd or on abort.
  JoinWaking(std::move(writer));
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

// The test thread of write-test mode takes the reader's place. The test
// itself is not built yet: it ends the run at once.
void Ollivex::TestMain() {
  if (queue_.Send(ReqEnd)) queue_.WaitForConsumeQueue();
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
