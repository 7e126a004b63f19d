// Asynchronous file I/O with several requests in flight.
//
// One AsyncIo belongs to one thread: Submit, Reap and CancelAll are called by
// that thread only. Requests are owned by the caller and must stay alive (with
// their buffers) until they are returned by Reap or CancelAll has returned.
// Completions are handed back strictly in the order the requests were
// submitted, so a reader can feed data to a digest or a writer in file order.
#pragma once

#include <cstdint>
#include <memory>

namespace os {

struct IoRequest {
  // Filled by the caller.
  int fd = -1;
  bool write = false;
  void* buf = nullptr;
  uint64_t offset = 0;
  uint32_t length = 0;
  // A transfer that ends short of `min_length` with bytes still coming is
  // continued by the layer; a shorter result means end of file (reads) or an
  // error. 0 accepts any short transfer.
  uint32_t min_length = 0;
  void* user = nullptr;

  // Filled on completion.
  uint32_t transferred = 0;
  int error = 0;  // errno of the failure, 0 on success

  // Private to the implementation.
  bool done_ = false;
};

class AsyncIo {
 public:
  virtual ~AsyncIo() = default;

  // Queues `req`; it may start at once or at the next Reap. Fails (errno set)
  // when `depth` requests are already outstanding.
  virtual bool Submit(IoRequest* req) = 0;
  // Starts every queued request without waiting.
  virtual void Flush() = 0;
  // Waits for the oldest outstanding request and returns it; nullptr when
  // none is outstanding.
  virtual IoRequest* Reap() = 0;
  // Returns the oldest outstanding request if it has completed, without
  // waiting; nullptr when none is outstanding or the oldest is still running.
  virtual IoRequest* TryReap() = 0;
  // Cancels what can be cancelled and waits until no request is outstanding.
  // Requests that did not complete get error ECANCELED.
  virtual void CancelAll() = 0;
  virtual uint32_t Outstanding() const = 0;
  virtual uint32_t Depth() const = 0;
  // "io_uring" or "sync".
  virtual const char* Kind() const = 0;
};

// io_uring with `depth` requests in flight, or the synchronous fallback when
// io_uring cannot be set up or OLX_NO_URING=1 is in the environment. Returns
// nullptr (errno set) only when not even the fallback can be made.
std::unique_ptr<AsyncIo> NewAsyncIo(uint32_t depth);
// The synchronous implementation: each request runs to completion in Submit.
std::unique_ptr<AsyncIo> NewSyncIo(uint32_t depth);
// True when OLX_NO_URING forces the fallback.
bool UringDisabledByEnv();

}  // namespace os
