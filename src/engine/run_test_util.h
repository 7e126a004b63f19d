// Test helper shared by the engine's whole-run tests: stands in for the
// controller's event loop, recording the end of the run and every error
// confirmation, which it answers with "continue".
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/run_params.h"

class RunNotify : public EngineNotify {
 public:
  void Post(int kind, uintptr_t) override {
    std::lock_guard<std::mutex> l(mu_);
    if (kind == NOTIFY_END) ended_ = true;
    cv_.notify_all();
  }
  int Send(int kind, uintptr_t arg) override {
    std::lock_guard<std::mutex> l(mu_);
    if (kind == NOTIFY_CONFIRM_ERR) {
      auto* info = reinterpret_cast<ConfirmErrInfo*>(arg);
      confirms_.push_back(info->message);
      info->result = 2;
      return 2;
    }
    return 0;
  }
  bool WaitEnd(int seconds) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(seconds), [&] { return ended_; });
  }
  std::vector<std::string> Confirms() {
    std::lock_guard<std::mutex> l(mu_);
    return confirms_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::vector<std::string> confirms_;
};
