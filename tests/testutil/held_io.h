// An asynchronous I/O layer for tests that holds reads back as the test
// says: reads of at least `slow_from` bytes are slowed by `slow_ms`, so
// that later, smaller files finish first; while `gated`, every read waits
// at the gate until Open. Underneath it is the synchronous layer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "os/async_io.h"

namespace testutil {

struct HeldIoControl {
  std::mutex mu;
  std::condition_variable cv;
  bool gated = false;
  int submitted = 0;
  uint32_t slow_from = 0;  // 0: no read is slowed
  int slow_ms = 10;

  void Open() {
    std::lock_guard<std::mutex> l(mu);
    gated = false;
    cv.notify_all();
  }
  // True once `n` reads were submitted; false after ten seconds without.
  bool WaitSubmitted(int n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return submitted >= n; });
  }
};

class HeldIo final : public os::AsyncIo {
 public:
  HeldIo(HeldIoControl* c, uint32_t depth) : c_(c), io_(os::NewSyncIo(depth)) {}
  bool Submit(os::IoRequest* r) override {
    {
      std::unique_lock<std::mutex> l(c_->mu);
      ++c_->submitted;
      c_->cv.notify_all();
      c_->cv.wait(l, [&] { return !c_->gated; });
    }
    if (c_->slow_from && r->length >= c_->slow_from)
      std::this_thread::sleep_for(std::chrono::milliseconds(c_->slow_ms));
    return io_->Submit(r);
  }
  void Flush() override { io_->Flush(); }
  os::IoRequest* Reap() override { return io_->Reap(); }
  os::IoRequest* TryReap() override { return io_->TryReap(); }
  void CancelAll() override { io_->CancelAll(); }
  uint32_t Outstanding() const override { return io_->Outstanding(); }
  uint32_t Depth() const override { return io_->Depth(); }
  const char* Kind() const override { return "held"; }

 private:
  HeldIoControl* c_;
  std::unique_ptr<os::AsyncIo> io_;
};

}  // namespace testutil
