/*
 * Carries out reads and writes through io_uring, or with pread and pwrite in the fallback, behind
 * one interface. Both kinds keep the caller's requests in a RequestFifo and hand out only its
 * front, so results come back in submission order even when the kernel finishes them in another.
 * In the ring kind, Prep queues entries, Flush passes them to the kernel, and PeekOne or WaitOne
 * gives each completion to Complete, which marks the request done or queues its remainder.
 * NewAsyncIo chooses the kind at run time.
 */
#include <liburing.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os/async_io.h"

namespace os {
namespace {

// Fixed-capacity FIFO of outstanding requests, in submission order.
class RequestFifo {
 public:
  // The capacity must not be zero, since the index arithmetic divides by it; both factories raise
  // a depth of 0 to 1.
  explicit RequestFifo(uint32_t cap) : slots_(cap) {}
  bool Full() const { return count_ == slots_.size(); }
  uint32_t Count() const { return count_; }
  uint32_t Capacity() const { return uint32_t(slots_.size()); }
  // The caller checks Full first, or the oldest entry could be overwritten. With capacity 4, head_
  // 3 and count_ 2, the new entry goes to slot (3 + 2) % 4 = 1.
  void Push(IoRequest* r) {
    slots_[(head_ + count_) % slots_.size()] = r;
    ++count_;
  }
  template <typename F>
  void ForEach(F f) const {
    for (uint32_t i = 0; i < count_; ++i) f(slots_[(head_ + i) % slots_.size()]);
  }
  IoRequest* Front() const { return count_ ? slots_[head_] : nullptr; }
  // Must not be called when empty: count_ is unsigned and would wrap.
  IoRequest* Pop() {
    IoRequest* r = slots_[head_];
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return r;
  }

 private:
  std::vector<IoRequest*> slots_;
  uint32_t head_ = 0, count_ = 0;
};

// Loops until len bytes are moved or a call returns 0, so the result is short only at end of file.
// On failure it returns -1 with errno set, and bytes already moved are not reported.
int64_t RunSync(IoRequest* r, uint64_t off, char* buf, uint32_t len) {
  uint32_t done = 0;
  while (done < len) {
    ssize_t n = r->write ? ::pwrite(r->fd, buf + done, len - done, off_t(off + done))
                         : ::pread(r->fd, buf + done, len - done, off_t(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += uint32_t(n);
  }
  return done;
}

class SyncIo final : public AsyncIo {
 public:
  explicit SyncIo(uint32_t depth) : fifo_(depth) {}
  bool Submit(IoRequest* r) override {
    if (fifo_.Full()) {
      errno = EBUSY;
      return false;
    }
    r->error = 0;
    int64_t n = RunSync(r, r->offset, static_cast<char*>(r->buf), r->length);
    if (n < 0) {
      r->error = errno;
      r->transferred = 0;
    } else {
      r->transferred = uint32_t(n);
    }
    // The request is finished before it enters the queue, so Reap and TryReap can pop without
    // checking done_.
    r->done_ = true;
    fifo_.Push(r);
    return true;
  }
  void Flush() override {}
  IoRequest* Reap() override { return fifo_.Count() ? fifo_.Pop() : nullptr; }
  IoRequest* TryReap() override { return Reap(); }
  // Nothing is running here, so the requests are just dropped from the queue and keep the results
  // Submit stored.
  void CancelAll() override {
    while (fifo_.Count()) fifo_.Pop();
  }
  uint32_t Outstanding() const override { return fifo_.Count(); }
  uint32_t Depth() const override { return fifo_.Capacity(); }
  const char* Kind() const override { return "sync"; }

 private:
  RequestFifo fifo_;
};

class UringIo final : public AsyncIo {
 public:
  explicit UringIo(uint32_t depth) : fifo_(depth) {}
  ~UringIo() override {
    // Requests must finish before the ring goes away, because the kernel may still be using their
    // buffers. If Init failed there is no ring to tear down.
    if (ready_) {
      CancelAll();
      io_uring_queue_exit(&ring_);
    }
  }

  bool Init() {
    // Each request may need a second SQE for a continued transfer or a
    // cancel, so the queue gets twice the depth.
    unsigned entries = fifo_.Capacity() * 2;
    io_uring_params p{};
    int rc = io_uring_queue_init_params(entries, &ring_, &p);
    if (rc < 0) {
      errno = -rc;
      return false;
    }
    ready_ = true;
    return true;
  }

  // Normally makes no system call: entries collect in the ring until a Flush, so several requests
  // can start with one call.
  bool Submit(IoRequest* r) override {
    if (fifo_.Full()) {
      errno = EBUSY;
      return false;
    }
    r->transferred = 0;
    r->error = 0;
    r->done_ = false;
    Prep(r);
    fifo_.Push(r);
    return true;
  }

  void Flush() override {
    if (!unsubmitted_) return;
    for (;;) {
      int rc = io_uring_submit(&ring_);
      if (rc >= 0 || (rc != -EINTR && rc != -EAGAIN)) break;
    }
    unsubmitted_ = 0;
  }

  IoRequest* Reap() override {
    IoRequest* front = fifo_.Front();
    if (!front) return nullptr;
    Flush();
    // Collect whatever has completed without a system call first.
    while (!front->done_ && PeekOne()) {
    }
    while (!front->done_) WaitOne();
    return fifo_.Pop();
  }

  IoRequest* TryReap() override {
    IoRequest* front = fifo_.Front();
    if (!front) return nullptr;
    Flush();
    // A younger request that finishes first is marked done here but stays queued until it reaches
    // the front.
    while (!front->done_ && PeekOne()) {
    }
    return front->done_ ? fifo_.Pop() : nullptr;
  }

  void CancelAll() override {
    if (!fifo_.Count()) return;
    Flush();
    io_uring_sqe* sqe = GetSqe();
    // Matches every request on the ring rather than one descriptor or tag. A cancelled request
    // completes with -ECANCELED, which Complete stores as its error.
    io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY | IORING_ASYNC_CANCEL_ALL);
    io_uring_sqe_set_data64(sqe, kCancelTag);
    cancel_pending_ = true;
    ++unsubmitted_;
    Flush();
    while (fifo_.Count()) {
      IoRequest* r = fifo_.Front();
      while (!r->done_) WaitOne();
      fifo_.Pop();
    }
    // The cancel's own completion may still be pending.
    while (cancel_pending_) WaitOne();
  }

  uint32_t Outstanding() const override { return fifo_.Count(); }
  uint32_t Depth() const override { return fifo_.Capacity(); }
  const char* Kind() const override { return "io_uring"; }

 private:
  // Cannot collide with a request's tag, which is its address: an IoRequest is aligned to more
  // than one byte.
  static constexpr uint64_t kCancelTag = 1;

  io_uring_sqe* GetSqe() {
    io_uring_sqe* sqe;
    while (!(sqe = io_uring_get_sqe(&ring_))) {
      // The submission queue is full, so it is submitted to make room. The count is forced to
      // nonzero because Flush returns at once when it is 0.
      unsubmitted_ = 1;
      Flush();
    }
    return sqe;
  }

  // Also used to continue a partial transfer: buffer, length and offset all move on by the bytes
  // already transferred, which is 0 for a new request.
  void Prep(IoRequest* r) {
    io_uring_sqe* sqe = GetSqe();
    char* buf = static_cast<char*>(r->buf) + r->transferred;
    uint32_t len = r->length - r->transferred;
    uint64_t off = r->offset + r->transferred;
    if (r->write)
      io_uring_prep_write(sqe, r->fd, buf, len, off);
    else
      io_uring_prep_read(sqe, r->fd, buf, len, off);
    io_uring_sqe_set_data(sqe, r);
    ++unsubmitted_;
  }

  // Handles one completion if one is ready; false when none is.
  bool PeekOne() {
    io_uring_cqe* cqe = nullptr;
    if (io_uring_peek_cqe(&ring_, &cqe) != 0 || !cqe) return false;
    Complete(cqe);
    return true;
  }

  void WaitOne() {
    // A completion handled just before may have queued a continuation; waiting without submitting
    // it could block forever.
    Flush();
    io_uring_cqe* cqe = nullptr;
    int rc = io_uring_wait_cqe(&ring_, &cqe);
    if (rc < 0) {
      if (rc == -EINTR || rc == -EAGAIN) return;
      // The ring itself failed: complete everything outstanding with the
      // error so that no caller waits forever.
      fifo_.ForEach([rc](IoRequest* r) {
        if (!r->done_) {
          r->error = -rc;
          r->done_ = true;
        }
      });
      // Ends the last loop of CancelAll, which would otherwise wait for a completion that a failed
      // ring may not deliver.
      cancel_pending_ = false;
      return;
    }
    Complete(cqe);
  }

  void Complete(io_uring_cqe* cqe) {
    // Tag and result are copied out first, because the ring may reuse the entry once it is marked
    // seen.
    uint64_t tag = io_uring_cqe_get_data64(cqe);
    int res = cqe->res;
    io_uring_cqe_seen(&ring_, cqe);
    if (tag == kCancelTag) {
      cancel_pending_ = false;
      return;
    }
    auto* r = reinterpret_cast<IoRequest*>(tag);
    if (res == -EINTR || res == -EAGAIN) {
      Prep(r);
      return;
    }
    if (res < 0) {
      r->error = -res;
      r->done_ = true;
      return;
    }
    r->transferred += uint32_t(res);
    // With length and min_length 65536 and a first result of 40000, the remaining 25536 bytes are
    // queued at offset + 40000. A result of 0 means end of file and finishes the request short;
    // with min_length 0 any result finishes it.
    if (res > 0 && r->transferred < r->min_length && r->transferred < r->length) {
      Prep(r);
      return;
    }
    r->done_ = true;
  }

  io_uring ring_{};
  bool ready_ = false;
  bool cancel_pending_ = false;
  // Nonzero when entries wait for io_uring_submit; lets Flush skip the system call otherwise.
  uint32_t unsubmitted_ = 0;
  RequestFifo fifo_;
};

}  // namespace

bool UringDisabledByEnv() {
  const char* v = getenv("OLX_NO_URING");
  // Unset, empty and "0" leave io_uring enabled; any other value disables it.
  return v && *v && strcmp(v, "0") != 0;
}

std::unique_ptr<AsyncIo> NewSyncIo(uint32_t depth) {
  return std::make_unique<SyncIo>(depth ? depth : 1);
}

std::unique_ptr<AsyncIo> NewAsyncIo(uint32_t depth) {
  if (depth == 0) depth = 1;
  if (!UringDisabledByEnv()) {
    auto u = std::make_unique<UringIo>(depth);
    // When setup fails, the unready object is destroyed and the synchronous kind takes over.
    if (u->Init()) return u;
  }
  return NewSyncIo(depth);
}

}  // namespace os
