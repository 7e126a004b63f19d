#include "engine/req_queue.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/pacing.h"
#include "engine/side_task.h"
#include "os/clock.h"
#include "os/memory.h"
#include "util/debug.h"

namespace engine {

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kKiB256 = 256 << 10;
constexpr uint64_t kFirstSpan = 16 * kMiB;   // the ring in use at first
constexpr uint64_t kNearEndRoom = 0x140000;  // 1.25 MiB
// Waits are bounded so that a loop notices the abort flag even when nobody notifies the condition.
constexpr uint32_t kWaitMs = 100;

uint64_t RoundUp(uint64_t n, uint64_t unit) { return (n + unit - 1) / unit * unit; }
// Largest power of two not above n, and 0 for 0: 393216 gives 262144. Comparing with n / 2 keeps
// the shift from overflowing for large n.
uint64_t FloorPow2(uint64_t n) {
  uint64_t p = 1;
  while (p <= n / 2) p <<= 1;
  return n ? p : 0;
}

}  // namespace

void ReqQueue::List::Append(ReqHead* r) {
  r->next = nullptr;
  r->prev = tail;
  if (tail)
    tail->next = r;
  else
    head = r;
  tail = r;
  count++;
}

// Unlinks from any position; r must be in this list, since its neighbours and the count are
// adjusted without a check.
void ReqQueue::List::Remove(ReqHead* r) {
  if (r->prev)
    r->prev->next = r->next;
  else
    head = r->next;
  if (r->next)
    r->next->prev = r->prev;
  else
    tail = r->prev;
  r->next = r->prev = nullptr;
  count--;
}

ReqHead* ReqQueue::List::PopFront() {
  ReqHead* r = head;
  if (r) Remove(r);
  return r;
}

// Splices the whole list in constant time and keeps its order. The early return matters: an empty
// list would overwrite tail with null.
void ReqQueue::List::AppendAll(List* other) {
  if (other->Empty()) return;
  if (tail) {
    tail->next = other->head;
    other->head->prev = tail;
  } else {
    head = other->head;
  }
  tail = other->tail;
  count += other->count;
  other->Clear();
}

ReqQueue::ReqQueue(const std::atomic<bool>* abort, const std::atomic<int32_t>* wait_tick,
                   ConfirmErrFn report)
    : abort_(abort), wait_tick_(wait_tick), report_(std::move(report)) {}

ReqQueue::~ReqQueue() { Release(); }

bool ReqQueue::Init(size_t ring_size, const ReqQueueConfig& config) {
  Release();
  // Huge pages: every first touch of a page is a fault, and in a virtual
  // machine an expensive one, about 0.6 ms per MiB of ordinary pages even
  // where the memory was used before; a huge page takes one fault per 2 MiB,
  // 0.1 ms when the guest has one at hand but up to 8 ms when the host must
  // supply it afresh (a guest that handed its free memory back), and a
  // direct transfer into one is one segment. Only the head, which a small
  // run's requests fill, stays ordinary: a run that moves less than that
  // never clears a huge page. A run that goes past the head uses it that
  // once: its later laps start after it, where a direct transfer is one
  // segment (on ordinary pages a 1 MiB transfer takes 256, and a device
  // with few descriptors then holds one at a time).
  if (!ring_.Init(ring_size, ring_size, true, os::kIoSmallHead)) return false;
  util::ConditionLock lock(cond_);
  ring_size_ = ring_size;
  config_ = config;
  if (config_.maxOvlNum == 0) config_.maxOvlNum = 1;
  max_read_ = config_.maxOvlSize;
  head_ = tail_ = last_put_end_ = ring_.Buf();
  wrap_end_ = nullptr;
  lap_ = 0;
  near_end_ = consumer_same_drive_ = false;
  span_ = 0;
  largest_io_ = 0;
  turn_held_ = !config_.holdDeviceTurnsOnly;
  same_drive_.store(false, std::memory_order_relaxed);
  sequence_ = 0;
  cancel_id_ = 0;
  writer_.Clear();
  digest_in_.Clear();
  holding_.Clear();
  done_.Clear();
  current_ = nullptr;
  finish_now_ = false;
  return true;
}

void ReqQueue::Release() {
  {
    util::ConditionLock lock(cond_);
    head_ = tail_ = last_put_end_ = wrap_end_ = nullptr;
    writer_.Clear();
    digest_in_.Clear();
    holding_.Clear();
    done_.Clear();
    current_ = nullptr;
  }
  ring_.Release();
  ring_size_ = 0;
}

void ReqQueue::SetGeometry(uint32_t sector, uint32_t mem_align) {
  // A sector of at least 1 keeps RoundUp from dividing by zero.
  sector_ = std::max<uint32_t>(sector, 1);
  mem_align_ = std::max<uint32_t>(mem_align, 8);
}

void ReqQueue::SetMaxRead(uint32_t max_read) { max_read_ = max_read; }

void ReqQueue::SetSameDrive(bool same) {
  util::ConditionLock lock(cond_);
  same_drive_.store(same, std::memory_order_relaxed);
}

uint32_t ReqQueue::IoSize(uint64_t want, uint64_t file_size) const {
  uint64_t size = max_read_;
  int32_t wait_tick = wait_tick_->load(std::memory_order_relaxed);
  // While throttled, ticks below 11 give 1 MiB and higher ones 256 KiB, in place of max_read_.
  if (wait_tick != 0 && config_.autoSlow) size = wait_tick < 11 ? kMiB : kKiB256;
  uint64_t n = std::min<uint64_t>(config_.maxOvlNum, 20);
  // A file too small to fill every slot with full-size reads is cut into smaller ones so that
  // several can overlap. With 8 slots of 1 MiB, a 3 MiB file gives 393216 per slot, rounded down
  // to 256 KiB, hence 12 reads.
  if (config_.maxOvlNum >= 2 && !config_.noOvl && file_size >= 0x80000 &&
      file_size < n * config_.maxOvlSize) {
    uint64_t per_slot = FloorPow2(file_size / n);
    per_slot = std::min<uint64_t>(std::max(per_slot, kKiB256), config_.maxOvlSize);
    size = std::min(size, per_slot);
  }
  if (want <= size) size = want;
  return static_cast<uint32_t>(size);
}

ReqHead* ReqQueue::AllocReqBuf(uint32_t req_size, uint64_t want, uint64_t file_size,
                               uint8_t** prev_head) {
  if (!Ready() || req_size < sizeof(ReqHead)) {
    Fatal("Internal Error(AllocReqBuf)");
    return nullptr;
  }
  uint8_t* base = ring_.Buf();
  const uint64_t hsize = RoundUp(req_size, 8);
  for (;;) {
    if (Aborted()) return nullptr;
    uint8_t* const lap = base + lap_;
    if (head_ != lap && tail_ == head_ && !wrap_end_) {
      // Nothing carved is in use: start the lap again, on pages already
      // touched.
      head_ = tail_ = last_put_end_ = lap;
    }
    uint64_t io = want ? IoSize(want, file_size) : 0;
    // Room for the reads and writes in flight on both sides, several times,
    // at the largest transfer carved so far: small files need no more than
    // the first span, and every page more is one more page to fault in.
    largest_io_ = std::max(largest_io_, io);
    span_ = std::max(
        span_,
        std::min<uint64_t>(
            ring_size_,
            lap_ + std::max<uint64_t>(kFirstSpan, 4 * uint64_t(config_.maxOvlNum) * largest_io_)));
    uint64_t off = head_ - base;
    if (io) off = RoundUp(off, mem_align_);
    off = std::min<uint64_t>(off, span_);
    // A file read whole in one request keeps it (a small file's read).
    if (config_.headIoMax && io > config_.headIoMax && off < os::kIoSmallHead && io < file_size)
      io = config_.headIoMax;
    uint64_t dsize = io ? RoundUp(io, sector_) : 0;
    uint64_t total = hsize + dsize;

    uint64_t room = span_ - off;
    if (room < total) {
      if (room < std::max<uint64_t>(sector_, 4096) + kMiB) {
        if (span_ < ring_size_ && (Held() || !RegionFree(lap_, total))) {
          // A held turn takes the whole ring. Otherwise the ring grows only
          // when nothing the writer holds will free its start: what is in
          // the way are this side's own requests, not put yet.
          if (Held() ||
              (writer_.Empty() && done_.Empty() && digest_in_.Empty() && holding_.Empty())) {
            span_ = std::min<uint64_t>(ring_size_, span_ * 2);
            DBG("span grows to %llu: held=%d head=%lld tail=%lld wrap=%lld total=%llu\n",
                (unsigned long long)span_, Held() ? 1 : 0, (long long)(head_ - base),
                (long long)(tail_ - base), wrap_end_ ? (long long)(wrap_end_ - base) : -1LL,
                (unsigned long long)total);
          } else {
            WaitStep();
          }
          continue;
        }
        // A held turn ends at the ring's end; otherwise the ring wraps.
        if (Held()) {
          if (!FlushToWriter() || Aborted()) return nullptr;
          if (tail_ != head_ && tail_ != last_put_end_) {
            DBG("ring reset with tail=%p head=%p last=%p\n", static_cast<void*>(tail_),
                static_cast<void*>(head_), static_cast<void*>(last_put_end_));
          }
          head_ = tail_ = last_put_end_ = lap;
          wrap_end_ = nullptr;
          continue;
        }
        off = lap_;
      } else {
        dsize = (room - hsize) / kKiB256 * kKiB256;
        total = hsize + dsize;
      }
    }

    if (!RegionFree(off, total)) {
      WaitStep();
      continue;
    }

    uint8_t* data = base + off;
    ReqHead* req = reinterpret_cast<ReqHead*>(data + dsize);
    std::memset(req, 0, sizeof(ReqHead));
    req->bufSize = static_cast<uint32_t>(dsize);
    req->data = data;
    req->headSize = static_cast<uint32_t>(total - dsize);
    req->guard = kGuardFresh;
    if (prev_head) *prev_head = head_;
    // A carve at the lap's start behind the head starts the next lap; one
    // that reaches the lap's start by going on from the head does not.
    if (IsWrap(off)) wrap_end_ = head_;
    // Past the head: the next laps leave it out. Set only between laps, so
    // that a wrap always comes back to where it went.
    if (!lap_ && !wrap_end_ && off + total > os::kIoSmallHead && ring_size_ >= 2 * os::kIoSmallHead)
      lap_ = os::kIoSmallHead;
    near_end_ = SameDrive() && ring_size_ < off + total + kNearEndRoom;
    head_ = data + total;
    if (head_ > base + ring_size_ || off > ring_size_) {
      DumpHeader(req);
      Fatal("Internal Error(AllocReqBuf)");
      return nullptr;
    }
    return req;
  }
}

bool ReqQueue::RegionFree(uint64_t off, uint64_t total) const {
  // In use (queued, being written, or carved and not put yet) is
  // [tail_, head_), or after a wrap [tail_, wrap_end_) and [lap, head_).
  const uint8_t* base = ring_.Buf();
  const uint64_t in_use_from = uint64_t(tail_ - base);
  if (wrap_end_) return off >= uint64_t(head_ - base) && off + total <= in_use_from;
  if (IsWrap(off)) return off + total <= in_use_from;
  return true;
}

bool ReqQueue::IsWrap(uint64_t off) const {
  return off == lap_ && off < uint64_t(head_ - ring_.Buf());
}

ReqHead* ReqQueue::Reserve(uint32_t req_size, uint64_t want, uint64_t file_size,
                           uint8_t** prev_head, bool* near_end) {
  util::ConditionLock lock(cond_);
  ReqHead* req = AllocReqBuf(req_size, want, file_size, prev_head);
  if (near_end) *near_end = near_end_;
  return req;
}

ReqHead* ReqQueue::ReserveFor(uint64_t file_id, uint32_t req_size, uint64_t want,
                              uint64_t file_size, uint8_t** prev_head) {
  util::ConditionLock lock(cond_);
  if (file_id == cancel_id_ && cancel_id_ != 0) {
    cancel_id_ = 0;
    return nullptr;
  }
  return AllocReqBuf(req_size, want, file_size, prev_head);
}

bool ReqQueue::Put(int32_t cmd, ReqHead* req) {
  util::ConditionLock lock(cond_);
  return PutReq(cmd, req);
}

bool ReqQueue::NearEnd() {
  util::ConditionLock lock(cond_);
  return near_end_;
}

bool ReqQueue::PutReq(int32_t cmd, ReqHead* req) {
  // The sequence is stamped before the guard, which is derived from it: sequence 1 gives the guard
  // 0x5a17c3e99e3779b8. The check for the fresh value in between catches a request put twice.
  req->sequence = ++sequence_;
  req->command = cmd;
  if (req->guard != kGuardFresh) {
    DumpHeader(req);
    Fatal("Internal Error(seed)");
  }
  req->guard = QueuedGuard(req->sequence);
  last_put_end_ = req->End();
  if (config_.digestFirst) {
    digest_in_.Append(req);
  } else if (Held()) {
    // No notification here, as the consumer takes requests from the writer list alone.
    holding_.Append(req);
    return !Aborted();
  } else {
    writer_.Append(req);
  }
  cond_.Notify();
  return !Aborted();
}

bool ReqQueue::Send(int32_t cmd, const void* rec, uint32_t rec_len) {
  util::ConditionLock lock(cond_);
  ReqHead* req = AllocReqBuf(sizeof(ReqHead) + (rec ? rec_len : 0), 0, 0, nullptr);
  if (!req) return false;
  if (rec && rec_len) std::memcpy(req->Payload(), rec, rec_len);
  if (!Aborted()) PutReq(cmd, req);
  cond_.Notify();
  return !Aborted();
}

bool ReqQueue::SendNextSource(int32_t index, bool same_drive) {
  const NextSourcePayload p{index, same_drive ? 1 : 0};
  return Send(ReqNextSource, &p, sizeof(p));
}

void ReqQueue::EnterSource(size_t index, bool same) {
  util::ConditionLock lock(cond_);
  if (index > 0 && SameDrive() != same) FlushToWriter();
  same_drive_.store(same, std::memory_order_relaxed);
}

void ReqQueue::CancelReserve(uint8_t* prev_head) {
  util::ConditionLock lock(cond_);
  DBG("CancelReqBuf used=%p -> %p\n", static_cast<void*>(head_), static_cast<void*>(prev_head));
  if (prev_head) {
    // Going back before the lap's start undoes the wrap.
    if (wrap_end_ && prev_head > head_) wrap_end_ = nullptr;
    head_ = prev_head;
  }
}

bool ReqQueue::Drained() const {
  return holding_.Empty() && digest_in_.Empty() && writer_.Empty() && done_.Empty();
}

void ReqQueue::WaitStep() {
  uint64_t start = os::TickMs();
  cond_.Wait(kWaitMs);
  // The time is reported for pacing only while a throttle is set.
  if (wait_tick_->load(std::memory_order_relaxed) != 0) PacingAddWait(os::TickMs() - start);
}

bool ReqQueue::RunSideTask(SideTask* side) {
  if (!side || !side->Posted()) return false;
  cond_.UnLock();
  side->RunPosted();
  cond_.Lock();
  return true;
}

bool ReqQueue::Held() const {
  // Nothing goes past requests already held: the writer sees walk order.
  return SameDrive() && TurnPending();
}

void ReqQueue::HoldTurn() {
  util::ConditionLock lock(cond_);
  turn_held_ = true;
}

void ReqQueue::EndTurn() {
  util::ConditionLock lock(cond_);
  if (!config_.holdDeviceTurnsOnly || !turn_held_) return;
  turn_held_ = false;
  if (!holding_.Empty()) {
    writer_.AppendAll(&holding_);
    cond_.Notify();
  }
}

bool ReqQueue::FlushToWriter() {
  while (!Aborted()) {
    if (Drained()) {
      turn_held_ = !config_.holdDeviceTurnsOnly;
      return true;
    }
    if (!holding_.Empty()) {
      writer_.AppendAll(&holding_);
      cond_.Notify();
    }
    WaitStep();
  }
  return false;
}

bool ReqQueue::Flush() {
  util::ConditionLock lock(cond_);
  return FlushToWriter();
}

bool ReqQueue::WaitForConsumeQueue() {
  DBG("WaitForConsumeQueue\n");
  util::ConditionLock lock(cond_);
  if (SameDrive() && !FlushToWriter()) return false;
  while (!Aborted() && !Drained()) WaitStep();
  return !Aborted();
}

bool ReqQueue::HasNext() {
  util::ConditionLock lock(cond_);
  return writer_.count > (current_ ? 1u : 0u);
}

bool ReqQueue::Next(bool keep, int count, SideTask* side) {
  ReqHead* cur;
  {
    util::ConditionLock lock(cond_);
    if (!(keep && count == 0)) {
      int n = keep ? count : -1;
      while (n != 0 && !done_.Empty()) {
        FreeReq(done_.PopFront());
        if (n > 0) n--;
      }
    }
    if (current_) {
      writer_.Remove(current_);
      if (keep)
        done_.Append(current_);
      else
        FreeReq(current_);
      current_ = nullptr;
    }
    while (writer_.Empty() && !Aborted()) {
      if (!RunSideTask(side)) WaitStep();
    }
    current_ = writer_.head;
    if (current_ && current_->command == ReqNextSource &&
        current_->guard == QueuedGuard(current_->sequence)) {
      consumer_same_drive_ = NextSourcePayload::Load(current_).sameDrive != 0;
    }
    // On one drive that takes turns, the writer that caught up collects its
    // writes at once, so that the held turn passes back to the reader. A
    // drive without turns is read and written at the same time: the writer
    // keeps its writes in flight, as it does for another drive, and settles
    // them at the end of a file when nothing else is at hand.
    finish_now_ = consumer_same_drive_ && TurnPending() && current_ && current_ == writer_.tail;
    cur = current_;
  }
  if (cur && cur->guard != QueuedGuard(cur->sequence)) {
    DumpHeader(cur);
    Fatal("Internal Error(canaryw)");
  }
  return cur && !Aborted();
}

void ReqQueue::ReleaseCurrent() {
  util::ConditionLock lock(cond_);
  while (!done_.Empty()) FreeReq(done_.PopFront());
  if (!current_) return;
  writer_.Remove(current_);
  FreeReq(current_);
  current_ = nullptr;
}

void ReqQueue::FreeReq(ReqHead* req) {
  if (req->guard != QueuedGuard(req->sequence)) DumpHeader(req);
  req->guard = kGuardFreed;
  tail_ = req->End();
  if (tail_ == wrap_end_) {
    // The last request before the wrap: what is in use now starts at the
    // lap's start.
    tail_ = ring_.Buf() + lap_;
    wrap_end_ = nullptr;
  }
  // A held turn's producer waits for the whole turn to be written.
  if (!consumer_same_drive_ || !turn_held_ || (writer_.Empty() && done_.Empty())) cond_.Notify();
}

void ReqQueue::CancelFile(uint64_t file_id) {
  util::ConditionLock lock(cond_);
  cancel_id_ = file_id;
}

ReqHead* ReqQueue::WaitDigestIn() {
  util::ConditionLock lock(cond_);
  while (!Aborted()) {
    if (ReqHead* req = digest_in_.PopFront()) return req;
    WaitStep();
  }
  return nullptr;
}

void ReqQueue::DigestDone(ReqHead* req) {
  util::ConditionLock lock(cond_);
  if (Held()) {
    holding_.Append(req);
  } else {
    writer_.Append(req);
    cond_.Notify();
  }
}

void ReqQueue::WakeAll() {
  util::ConditionLock lock(cond_);
  cond_.Notify();
}

uint8_t* ReqQueue::Head() {
  util::ConditionLock lock(cond_);
  return head_;
}

uint8_t* ReqQueue::Tail() {
  util::ConditionLock lock(cond_);
  return tail_;
}

uint64_t ReqQueue::Sequence() {
  util::ConditionLock lock(cond_);
  return sequence_;
}

size_t ReqQueue::WriterCount() {
  util::ConditionLock lock(cond_);
  return writer_.count;
}

size_t ReqQueue::HoldingCount() {
  util::ConditionLock lock(cond_);
  return holding_.count;
}

uint64_t ReqQueue::CancelId() {
  util::ConditionLock lock(cond_);
  return cancel_id_;
}

void ReqQueue::DumpHeader(const ReqHead* req) const {
  DBG("x=%p seq=%llu cmd=%d buf=%u len=%u data=%p off=%llu hsize=%u guard=%llx\n",
      static_cast<const void*>(req), static_cast<unsigned long long>(req->sequence), req->command,
      req->bufSize, req->dataLen, static_cast<void*>(req->data),
      static_cast<unsigned long long>(req->offset), req->headSize,
      static_cast<unsigned long long>(req->guard));
}

void ReqQueue::Fatal(const char* text) {
  if (report_) report_(text, nullptr, CE_FATAL | CE_NOSYSMSG);
}

}  // namespace engine
