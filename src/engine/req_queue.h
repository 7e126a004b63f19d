// The engine's request ring and its queues.
//
// One large aligned buffer (the ring) is both the transfer buffer between the
// reader and the writer and their back-pressure: requests are carved from it
// one after another at the head (AllocReqBuf), handed over in FIFO queues,
// and given back strictly in the order they were carved (FreeReq), which moves
// the single tail pointer. When the ring is full the producer waits.
//
// Queues: writer (taken by the consumer through GetReq), digest-in (requests
// to hash before writing), holding (same-drive mode: parked until
// FlushToWriter hands the whole batch over) and done (kept by the consumer
// while writes from their data areas are in flight).
//
// Threads: one producer (the reader side), one consumer (the writer side) and
// the digest threads meet under the queue lock (cond()). Methods marked
// REQUIRES(cond()) are called with it held; the others take it themselves.
// Internal inconsistencies are reported as fatal errors through the error
// reporter given at construction.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "engine/confirm_err.h"
#include "engine/req_head.h"
#include "util/condition.h"
#include "util/vbuf.h"

struct ReqQueueConfig {
  uint32_t maxOvlSize = 1 << 20;  // largest single read allowed by the run
  uint32_t maxOvlNum = 1;         // async I/O slots per stream
  bool noOvl = false;             // a volume cannot take async I/O (and it is not forced)
  bool autoSlow = false;          // limit the I/O size while throttled
  bool digestFirst = false;       // requests pass the read-side digest before the writer
};

class ReqQueue {
 public:
  // `abort` and `wait_tick` belong to the engine and outlive the queue.
  ReqQueue(const std::atomic<bool>* abort, const std::atomic<int32_t>* wait_tick,
           ConfirmErrFn report);
  ~ReqQueue();
  ReqQueue(const ReqQueue&) = delete;
  ReqQueue& operator=(const ReqQueue&) = delete;

  // Allocates and commits a ring of `ring_size` bytes and resets every queue,
  // the sequence number and the cancel id. False (errno kept) when the memory
  // cannot be had. Called before the run's threads start.
  bool Init(size_t ring_size, const ReqQueueConfig& config);
  // Frees the ring and forgets every request. No thread may use the queue.
  void Release();
  bool Ready() const { return ring_.Buf() != nullptr; }

  Condition& cond() { return cond_; }

  // I/O geometry, set by path preparation on the producer thread (before the
  // first allocation for a source). `sector` is the unit of data-area sizes,
  // `mem_align` the alignment of data areas (both powers of two).
  void SetGeometry(uint32_t sector, uint32_t mem_align);
  void SetMaxRead(uint32_t max_read);
  uint32_t MaxRead() const { return max_read_; }
  // Producer side same-drive flag (batching through the holding queue).
  void SetSameDrive(bool same) REQUIRES(cond_) { same_drive_ = same; }
  bool SameDrive() const REQUIRES(cond_) { return same_drive_; }
  // Consumer side same-drive flag; GetReq sets it from each ReqNextSource.
  bool ConsumerSameDrive() const REQUIRES(cond_) { return consumer_same_drive_; }

  // Size of one data request's I/O for a file of `file_size` bytes of which
  // `want` remain.
  uint32_t IoSize(uint64_t want, uint64_t file_size) const;

  // Producer: carves the next request of `req_size` bytes (ReqHead plus
  // payload) with a data area for `want` bytes of a file of `file_size`
  // (want 0: no data area). Waits for space; null on abort, on a failed flush
  // or on an internal error. `prev_head` receives the head before the carve
  // (for CancelReqBuf).
  ReqHead* AllocReqBuf(uint32_t req_size, uint64_t want, uint64_t file_size,
                       uint8_t** prev_head = nullptr) REQUIRES(cond_);
  // As AllocReqBuf under its own lock, but refuses (null, nothing carved)
  // when `file_id` is the cancel id, which it then clears.
  ReqHead* AllocReqBufFor(uint64_t file_id, uint32_t req_size, uint64_t want, uint64_t file_size,
                          uint8_t** prev_head = nullptr);
  // Stamps and queues a carved request. Returns false when the run aborts.
  bool PutReq(int32_t cmd, ReqHead* req) REQUIRES(cond_);
  // Queues a request without data: `req` when given, else a new one carrying
  // `rec_len` bytes of `rec` (ReqNextSource: the two values). False when
  // nothing could be carved or the run aborts.
  bool SendRequest(int32_t cmd, ReqHead* req, const void* rec, uint32_t rec_len, int32_t v1 = 0,
                   int32_t v2 = 0);
  // Gives back a request carved but not filled: the head returns to
  // `prev_head` (when not null). Nothing newer may have been carved.
  void CancelReqBuf(uint8_t* prev_head);
  // Same-drive mode: hands the holding queue to the writer and waits until
  // every queue is drained. False when the run aborts.
  bool FlushToWriter() REQUIRES(cond_);
  // End of a pass: flushes (same-drive) and waits until the queues are
  // drained. False when the run aborts.
  bool WaitForConsumeQueue();
  // Same-drive mode: the newest request lies within 1.25 MiB of the ring end.
  bool NearEnd() const REQUIRES(cond_) { return near_end_; }

  // Consumer: releases the current request (kept in the done queue when
  // `keep`), frees finished ones (all, or `count` when keeping), and waits
  // for the next. True when there is a current request and the run goes on.
  bool GetReq(bool keep, int count);
  ReqHead* Current() const { return current_; }
  // The current request is the last one available: collect outstanding I/O.
  bool FinishNow() const { return finish_now_; }
  // Consumer: a request is queued behind the current one, so that the next
  // GetReq returns without waiting for the producer.
  bool HasNext();
  // Frees the kept requests and the current one (the consumer is leaving).
  void ReleaseCurrent();
  // Gives a request's space back. Requests are freed in carving order.
  void FreeReq(ReqHead* req) REQUIRES(cond_);

  // Read-side digest: the oldest request waiting to be hashed, unlinked, or
  // null; and its hand-over once hashed.
  ReqHead* TakeDigestIn() REQUIRES(cond_);
  void DigestDone(ReqHead* req) REQUIRES(cond_);

  // The consumer gives up on a file: the producer's next block allocation
  // for it is refused.
  void SetCancelId(uint64_t file_id) REQUIRES(cond_) { cancel_id_ = file_id; }
  uint64_t CancelId() const REQUIRES(cond_) { return cancel_id_; }

  // Verify flush request: 0 none, 1 requested, 2 in progress (verify side).
  int verifyFlush GUARDED_BY(cond_) = 0;
  // Side task: work the producer hands to the consumer while the consumer
  // waits for requests (a destination listing on another drive, so that both
  // drives are read at once). PostSideTask queues it; the consumer runs it
  // without the lock from its wait in GetReq; WaitSideTask waits (in 100 ms
  // steps) until it has run and returns its result, or runs it itself when
  // the consumer has not taken it (false on abort).
  void PostSideTask(std::function<bool()> task);
  bool WaitSideTask();

  // Pending source-digest work of the verify side, run without the lock.
  // Returns true when it did some work. Set before the threads start.
  std::function<bool()> digestWork;

  // Ring state, for diagnostics and tests.
  uint8_t* RingBase() const { return ring_.Buf(); }
  size_t RingSize() const { return ring_size_; }
  uint8_t* Head() const REQUIRES(cond_) { return head_; }
  uint8_t* Tail() const REQUIRES(cond_) { return tail_; }
  uint64_t Sequence() const REQUIRES(cond_) { return sequence_; }
  size_t WriterCount() const REQUIRES(cond_) { return writer_.count; }
  size_t HoldingCount() const REQUIRES(cond_) { return holding_.count; }

 private:
  struct List {
    ReqHead* head = nullptr;
    ReqHead* tail = nullptr;
    size_t count = 0;
    bool Empty() const { return count == 0; }
    void Append(ReqHead* r);
    void Remove(ReqHead* r);
    ReqHead* PopFront();
    void AppendAll(List* other);
    void Clear() { head = tail = nullptr, count = 0; }
  };

  bool Aborted() const { return abort_->load(std::memory_order_relaxed); }
  bool Drained() const REQUIRES(cond_);
  // Waits up to 100 ms on the condition, counting the time as idle for pacing.
  void WaitStep() REQUIRES(cond_);
  // Runs pending source-digest work without the lock; true when it did any.
  bool DoDigestWork() REQUIRES(cond_);
  // Runs a posted side task without the lock; true when it ran one.
  bool DoSideTask() REQUIRES(cond_);
  void DumpHeader(const ReqHead* req) const;
  void Fatal(const char* text);

  const std::atomic<bool>* abort_;
  const std::atomic<int32_t>* wait_tick_;
  ConfirmErrFn report_;
  Condition cond_;

  VBuf ring_;
  size_t ring_size_ = 0;
  ReqQueueConfig config_;
  uint32_t sector_ = 512;
  uint32_t mem_align_ = 4096;
  uint32_t max_read_ = 1 << 20;

  uint8_t* head_ GUARDED_BY(cond_) = nullptr;
  uint8_t* tail_ GUARDED_BY(cond_) = nullptr;
  uint8_t* last_put_end_ GUARDED_BY(cond_) = nullptr;
  bool near_end_ GUARDED_BY(cond_) = false;
  bool same_drive_ GUARDED_BY(cond_) = false;
  bool consumer_same_drive_ GUARDED_BY(cond_) = false;
  uint64_t sequence_ GUARDED_BY(cond_) = 0;
  uint64_t cancel_id_ GUARDED_BY(cond_) = 0;
  std::function<bool()> side_task_ GUARDED_BY(cond_);
  int side_state_ GUARDED_BY(cond_) = 0;  // 0 none, 1 posted, 2 running, 3 done
  bool side_result_ GUARDED_BY(cond_) = false;

  List writer_ GUARDED_BY(cond_);
  List digest_in_ GUARDED_BY(cond_);
  List holding_ GUARDED_BY(cond_);
  List done_ GUARDED_BY(cond_);
  // Written by the consumer under the lock; read by the consumer alone.
  ReqHead* current_ = nullptr;
  bool finish_now_ = false;
};
