// Test helper shared by the engine's whole-run tests: stands in for the
// controller's event loop, recording every notification and every error
// confirmation, which it answers with `answer` ("continue" unless set).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/run_params.h"

namespace engine {

class RunNotify : public EngineNotify {
 public:
  void Post(const EngineNotice& n) override {
    std::lock_guard<std::mutex> l(mu_);
    posts_.push_back(n.kind);
    if (n.kind == NOTIFY_END) ended_ = true;
    cv_.notify_all();
  }
  int Send(const EngineNotice& n) override {
    std::lock_guard<std::mutex> l(mu_);
    if (n.kind == NOTIFY_CONFIRM_ERR && n.confirm) {
      ConfirmErrInfo* info = n.confirm;
      confirms_.push_back(info->message);
      allow_.push_back(info->allowContinue);
      info->result = answer;
      return answer;
    }
    return 0;
  }
  bool WaitEnd(int seconds) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(seconds), [&] { return ended_; });
  }
  bool WaitPost(int kind, int timeout_ms) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] {
      for (int k : posts_)
        if (k == kind) return true;
      return false;
    });
  }
  std::vector<int> Posts() {
    std::lock_guard<std::mutex> l(mu_);
    return posts_;
  }
  std::vector<std::string> Confirms() {
    std::lock_guard<std::mutex> l(mu_);
    return confirms_;
  }
  // The allowContinue of each confirmation, in order.
  std::vector<int> Allow() {
    std::lock_guard<std::mutex> l(mu_);
    return allow_;
  }

  // The answer given to every error confirmation (2: continue).
  int answer = 2;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::vector<int> posts_;
  std::vector<std::string> confirms_;
  std::vector<int> allow_;
};

// Run parameters of a small copy run (64 MiB ring, 1 MiB I/O, 8 in flight).
inline RunParams CopyParams(EngineNotify* notify) {
  constexpr uint32_t kMiB = 1 << 20;
  RunParams p;
  p.mode = MODE_COPY;
  p.overWrite = OW_ALWAYS;
  p.bufSize = 64 * kMiB;
  p.maxOpenFiles = 64;
  p.maxOvlSize = kMiB;
  p.maxOvlNum = 8;
  p.maxDirSize = 16 * kMiB;
  p.maxClusterSize = 65536;
  p.minClusterSize = 4096;
  p.nbMinSizeNtfs = 64 * 1024;
  p.nbMinSizeFat = 128 * 1024;
  p.allowContFsize = int64_t(1) << 30;
  p.notify = notify;
  return p;
}

}  // namespace engine
