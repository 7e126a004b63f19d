// The open pool: a set of threads that open the files of the reader's
// current batch ahead of it, so that the reader finds them open when it
// reads. Made and driven by the reader's thread; the pool's threads touch
// the queued records only under the pool's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/file_stat.h"
#include "os/thread.h"
#include "util/condition.h"

namespace engine {

class RunContext;

// Opens the files of a batch on a pool of threads, ahead of the reader.
class OpenPool {
 public:
  static constexpr int kThreads = 20;
  // Opens a thread takes from the queue at a time.
  static constexpr size_t kGrab = 4;

  // `direct`: open for O_DIRECT reads where the file system allows it, with an
  // offset alignment of at most `max_align`. `follow`: a final symbolic link
  // is followed.
  OpenPool(RunContext* ctx, int max_queued, bool direct, uint32_t max_align, bool follow);
  ~OpenPool();
  // Sizes the queue for `max_queued` opens; false when memory runs out.
  // Called once, before Start.
  bool Reserve();
  // With `on`, each file's extended attributes are read into memory right
  // after its open, on the pool's threads, so that the reader finds them
  // there. Called before Start.
  void WarmAttributes(bool on) { warm_attrs_ = on; }
  bool Start();
  void Stop();
  // With `on`, Queue opens each file at once on the calling thread instead
  // of handing it to the pool. Worth it when an open does no I/O: the walk
  // has just read the file's inode and no attributes are fetched, so that a
  // hand-off to another thread costs more than the open. Only between
  // batches (the pool idle).
  void OpenInline(bool on) { inline_ = on; }
  // Queues `rec` (found in the directory `dirfd`) for opening. The pool is
  // woken when the queue is full or by WaitIdle, once for the whole batch.
  // With OpenInline, opens it instead. False when the run aborts or the pool
  // stopped.
  bool Queue(FileStat* rec, int dirfd);
  // Starts the queued opens and waits until every one has been done. False
  // on abort.
  bool WaitIdle();

 private:
  struct OpenDat {
    FileStat* rec;
    int dirfd;
  };
  void ThreadMain();
  void OpenOne(const OpenDat& d);
  // Starts one more thread; false (errno kept) when it cannot be started.
  // The reader's thread only, like everything that touches threads_.
  bool AddThread();
  // Wakes as many idle threads as there are queued opens, starting threads
  // up to kThreads as the queue needs them.
  void Kick() REQUIRES(cond_);

  RunContext* ctx_;
  const int max_queued_;
  const bool direct_;
  const uint32_t max_align_;
  const bool follow_;
  bool warm_attrs_ = false;
  bool inline_ = false;  // the producer's thread only
  // `cond_` guards the state and wakes the producer (room, idle);
  // `work_ready_` wakes one idle worker for each queued open.
  util::Condition cond_;
  util::ConditionQueue work_ready_{cond_};
  std::vector<OpenDat> work_ GUARDED_BY(cond_);  // FIFO ring
  size_t work_head_ GUARDED_BY(cond_) = 0;
  size_t work_count_ GUARDED_BY(cond_) = 0;
  int busy_ GUARDED_BY(cond_) = 0;
  bool running_ GUARDED_BY(cond_) = false;
  std::vector<std::unique_ptr<os::Thread>> threads_;  // started so far, at most kThreads
};

}  // namespace engine
