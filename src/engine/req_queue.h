// The engine's request ring and its queues.
//
// One large aligned buffer (the ring) is both the transfer buffer between the
// reader and the writer and their back-pressure: requests are carved from it
// one after another at the head (Reserve), handed over in FIFO queues (Put),
// and given back strictly in the order they were carved, which moves the
// single tail pointer. When the ring is full the producer waits.
//
// Queues: writer (taken by the consumer through Next), digest-in (requests
// to hash before writing, taken by the source-digest stage), holding (same-drive mode: parked until
// a flush hands the whole batch over) and done (kept by the consumer while writes from their data
// areas are in flight).
//
// The same-drive mode (source and destination share a drive) is kept here
// alone: the producer's mode decides where Put parks requests, and the
// consumer's follows the ReqNextSource requests as it takes them.
//
// Threads: one producer (the reader side), one consumer (the writer side) and
// the digest threads meet under the queue's own lock, which never leaves the
// queue: every public operation takes it itself, and each is meant for the
// side its group below names. The producer reserves, fills and puts requests
// (or cancels a reservation), flushes the same-drive batch and waits for the
// queues to drain; the consumer takes the next request and releases the ones
// it is done with. Internal inconsistencies are reported as fatal errors
// through the error reporter given at construction.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/confirm_err.h"
#include "engine/req_head.h"
#include "util/condition.h"
#include "util/vbuf.h"

namespace engine {

class SideTask;

struct ReqQueueConfig {
  uint32_t maxOvlSize = 1 << 20;  // largest single read allowed by the run
  uint32_t maxOvlNum = 1;         // async I/O slots per stream
  bool noOvl = false;             // a volume cannot take async I/O (and it is not forced)
  bool autoSlow = false;          // limit the I/O size while throttled
  bool digestFirst = false;       // requests pass the read-side digest before the writer
  // Same-drive mode holds only turns that read from the device what is
  // written to it directly (HoldTurn); other requests go straight to the
  // writer. Off: every same-drive request is held until a flush.
  bool holdDeviceTurnsOnly = false;
  // Largest transfer carved in the ring's head of ordinary pages
  // (os::kIoSmallHead) for part of a file; 0 leaves those as large as
  // elsewhere, and a file read whole in one request is left alone. There a
  // transfer takes a segment per page, and a large one fills the queue of a
  // device with few descriptors by itself: the next transfer, or a block
  // the file system must read before it can write, waits for it.
  uint32_t headIoMax = 0;
};

class ReqQueue {
 public:
  // `abort` and `wait_tick` belong to the engine and outlive the queue.
  ReqQueue(const std::atomic<bool>* abort, const std::atomic<int32_t>* wait_tick,
           ConfirmErrFn report);
  ~ReqQueue();
  ReqQueue(const ReqQueue&) = delete;
  ReqQueue& operator=(const ReqQueue&) = delete;

  // ---- Set-up: the engine's thread, before the run's threads start ----

  // Allocates and commits a ring of `ring_size` bytes and resets every queue,
  // the sequence number, the cancel id and the same-drive mode. False (errno
  // kept) when the memory cannot be had.
  bool Init(size_t ring_size, const ReqQueueConfig& config);
  // Frees the ring and forgets every request. No thread may use the queue.
  void Release();
  bool Ready() const { return ring_.Buf() != nullptr; }
  // The same-drive mode the run starts in (see EnterSource for later changes).
  void SetSameDrive(bool same);

  // I/O geometry, set by path preparation on the producer thread (before the
  // first allocation for a source). `sector` is the unit of data-area sizes,
  // `mem_align` the alignment of data areas (both powers of two).
  void SetGeometry(uint32_t sector, uint32_t mem_align);
  void SetMaxRead(uint32_t max_read);
  uint32_t MaxRead() const { return max_read_; }
  // Size of one data request's I/O for a file of `file_size` bytes of which
  // `want` remain. Any thread.
  uint32_t IoSize(uint64_t want, uint64_t file_size) const;

  // Same-drive mode of the producer: requests are batched in the holding
  // queue. Owned by the queue; any thread may read it (progress shows it).
  bool SameDrive() const { return same_drive_.load(std::memory_order_relaxed); }

  // ---- Producer side: one thread (the reader) ----

  // Carves the next request of `req_size` bytes (ReqHead plus payload) with
  // a data area for `want` bytes of a file of `file_size` (want 0: no data
  // area). Waits for space; null on abort, on a failed flush or on an
  // internal error. `prev_head` receives the head before the carve (for
  // CancelReserve); `near_end` whether the request lies near the ring's end
  // in same-drive mode (as NearEnd, read with the carve).
  ReqHead* Reserve(uint32_t req_size, uint64_t want = 0, uint64_t file_size = 0,
                   uint8_t** prev_head = nullptr, bool* near_end = nullptr);
  // As Reserve, but refuses (null, nothing carved) when `file_id` is the id
  // the consumer cancelled (CancelFile), which it then clears.
  ReqHead* ReserveFor(uint64_t file_id, uint32_t req_size, uint64_t want, uint64_t file_size,
                      uint8_t** prev_head = nullptr);
  // Gives back a request carved but not put: the head returns to `prev_head`
  // (when not null). Nothing newer may have been carved.
  void CancelReserve(uint8_t* prev_head);
  // Stamps and queues a carved request. Returns false when the run aborts.
  bool Put(int32_t cmd, ReqHead* req);
  // Carves and queues a request without data carrying `rec_len` bytes of
  // `rec`. False when nothing could be carved or the run aborts.
  bool Send(int32_t cmd, const void* rec = nullptr, uint32_t rec_len = 0);
  // Queues ReqNextSource for source `index` and its same-drive mode.
  bool SendNextSource(int32_t index, bool same_drive);
  // Source `index` begins in same-drive mode `same`. When the mode changes
  // after the first source, the holding queue goes to the writer first and
  // the call waits until every queue is drained (or the run aborts).
  void EnterSource(size_t index, bool same);
  // Same-drive mode with holdDeviceTurnsOnly: the requests put from now on
  // read the device while the writer writes to it directly, so they are
  // held, and the writer waits for them, until the next flush.
  void HoldTurn();
  // Same-drive mode with holdDeviceTurnsOnly: what is put from now on is
  // read from memory, so a held turn goes to the writer at once, without
  // waiting for it to be written. The writer's device writes then overlap
  // only reads served from memory, and a tree that is mostly in the page
  // cache does not wait a whole ring for each file read from the device.
  void EndTurn();
  // Same-drive mode: hands the holding queue to the writer and waits until
  // every queue is drained. False when the run aborts.
  bool Flush();
  // End of a pass: flushes (same-drive) and waits until the queues are
  // drained. False when the run aborts.
  bool WaitForConsumeQueue();
  // Same-drive mode: the newest request lies within 1.25 MiB of the ring end.
  bool NearEnd();

  // ---- Consumer side: one thread (the writer) ----

  // Releases the current request (kept in the done queue when `keep`), frees
  // finished ones (all, or `count` when keeping), and waits for the next.
  // While it waits it runs the work posted to `side` (when given), without
  // the lock. True when there is a current request and the run goes on.
  bool Next(bool keep, int count, SideTask* side = nullptr);
  // The request Next returned; the consumer's alone until Next is called again.
  ReqHead* Current() const { return current_; }
  // Collect outstanding I/O now: on one drive the current request is the
  // last one available while the producer holds a device turn.
  bool FinishNow() const { return finish_now_; }
  // A request is queued behind the current one, so that Next
  // will return without waiting for the producer.
  bool HasNext();
  // Frees the kept requests and the current one (the consumer is leaving).
  void ReleaseCurrent();
  // The consumer gives up on file `file_id`: the producer's next ReserveFor
  // for it is refused.
  void CancelFile(uint64_t file_id);

  // ---- Read-side digest threads ----

  // The oldest request waiting to be hashed, unlinked, waiting in 100 ms
  // steps while none is there; null once the run is aborted. DigestDone
  // hands it on to the writer (or the holding queue) once hashed.
  ReqHead* WaitDigestIn();
  void DigestDone(ReqHead* req);

  // ---- Any thread ----

  // Wakes every thread waiting on the ring (so that it sees the end of the
  // run).
  void WakeAll();

  // Ring state, for diagnostics and tests; each takes the lock for the read.
  uint8_t* RingBase() const { return ring_.Buf(); }
  size_t RingSize() const { return ring_size_; }
  uint8_t* Head();
  uint8_t* Tail();
  uint64_t Sequence();
  size_t WriterCount();
  size_t HoldingCount();
  uint64_t CancelId();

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
  // The bodies of Reserve, Put and Flush, and the give-back of a request's
  // space (requests are freed in carving order).
  ReqHead* AllocReqBuf(uint32_t req_size, uint64_t want, uint64_t file_size, uint8_t** prev_head)
      REQUIRES(cond_);
  bool PutReq(int32_t cmd, ReqHead* req) REQUIRES(cond_);
  bool FlushToWriter() REQUIRES(cond_);
  void FreeReq(ReqHead* req) REQUIRES(cond_);
  bool Drained() const REQUIRES(cond_);
  // Same-drive requests are parked in the holding queue now.
  bool Held() const REQUIRES(cond_);
  // The producer holds a device turn, or requests of one wait for the flush.
  bool TurnPending() const REQUIRES(cond_) { return turn_held_ || !holding_.Empty(); }
  // Waits up to 100 ms on the condition, counting the time as idle for pacing.
  void WaitStep() REQUIRES(cond_);
  // Is [off, off + total) from the ring's base free of requests in use?
  bool RegionFree(uint64_t off, uint64_t total) const REQUIRES(cond_);
  // Is a carve at `off` one that wraps back to the lap's start, behind the
  // head? A carve reaching the lap's start by going on from the head is not.
  bool IsWrap(uint64_t off) const REQUIRES(cond_);
  // Runs the work posted to `side` without the lock; true when it ran some.
  bool RunSideTask(SideTask* side) REQUIRES(cond_);
  void DumpHeader(const ReqHead* req) const;
  void Fatal(const char* text);

  const std::atomic<bool>* abort_;
  const std::atomic<int32_t>* wait_tick_;
  ConfirmErrFn report_;
  util::Condition cond_;

  util::VBuf ring_;
  size_t ring_size_ = 0;
  ReqQueueConfig config_;
  uint32_t sector_ = 512;
  uint32_t mem_align_ = 4096;
  uint32_t max_read_ = 1 << 20;

  // The next carve starts at head_. tail_ is where the oldest request still
  // in use (carved and not given back) starts, or head_ when there is
  // none; requests are given back in the order they were carved. After a
  // carve went back to the base while older requests were in use, wrap_end_
  // is where those end, until the last of them is given back.
  uint8_t* head_ GUARDED_BY(cond_) = nullptr;
  uint8_t* tail_ GUARDED_BY(cond_) = nullptr;
  uint8_t* wrap_end_ GUARDED_BY(cond_) = nullptr;
  uint8_t* last_put_end_ GUARDED_BY(cond_) = nullptr;
  // Where a lap starts, from the ring's base: 0 until a request goes past
  // the ring's head of ordinary pages (os::kIoSmallHead), then the head's
  // end.
  uint64_t lap_ GUARDED_BY(cond_) = 0;
  bool near_end_ GUARDED_BY(cond_) = false;
  // Producer's same-drive mode: written under the lock, read by SameDrive
  // without it.
  std::atomic<bool> same_drive_{false};
  // The mode of the source the consumer is in: Next takes it from each
  // ReqNextSource as it reaches the consumer.
  bool consumer_same_drive_ GUARDED_BY(cond_) = false;
  // Requests wrap at span_ bytes into the ring. It starts at kFirstSpan (or
  // more, with the transfers in flight: largest_io_) and grows (up to the
  // ring) only for a held turn, which takes the whole ring, or when the
  // producer's own requests, not put yet, fill it. A page of the
  // ring is faulted in when first written, which on some virtual machines
  // costs as much as copying it: a writer that keeps pace is fed from pages
  // already touched.
  uint64_t span_ GUARDED_BY(cond_) = 0;
  // The largest transfer carved since Init (before the head's limit): the
  // span is kept at several times what is in flight at that size.
  uint64_t largest_io_ GUARDED_BY(cond_) = 0;
  // Same-drive requests are held until the next flush (always, unless
  // holdDeviceTurnsOnly).
  bool turn_held_ GUARDED_BY(cond_) = true;
  uint64_t sequence_ GUARDED_BY(cond_) = 0;
  uint64_t cancel_id_ GUARDED_BY(cond_) = 0;

  List writer_ GUARDED_BY(cond_);
  List digest_in_ GUARDED_BY(cond_);
  List holding_ GUARDED_BY(cond_);
  List done_ GUARDED_BY(cond_);
  // Written by the consumer under the lock; read by the consumer alone.
  ReqHead* current_ = nullptr;
  bool finish_now_ = false;
};

}  // namespace engine
