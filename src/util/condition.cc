#include "util/condition.h"

#include <chrono>

bool Condition::Wait(uint32_t timeout_ms) {
  // The caller holds mu_ through Lock(); adopt it for the wait and hand it back.
  std::unique_lock<std::mutex> lk(mu_, std::adopt_lock);
  bool notified = true;
  if (timeout_ms == kInfinite) {
    cv_.wait(lk);
  } else {
    notified =
        cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms)) == std::cv_status::no_timeout;
  }
  lk.release();
  return notified;
}
