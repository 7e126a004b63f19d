#include "util/condition.h"

#include <chrono>
#include <cstdlib>

namespace util {

namespace {

// The caller holds `mu` through Lock(); adopt it for the wait and hand it back.
bool WaitOn(std::condition_variable& cv, std::mutex& mu, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lk(mu, std::adopt_lock);
  bool notified = true;
  if (timeout_ms == Condition::kInfinite) {
    cv.wait(lk);
  } else {
    notified = cv.wait_for(lk, std::chrono::milliseconds(timeout_ms)) == std::cv_status::no_timeout;
  }
  lk.release();
  return notified;
}

}  // namespace

bool Condition::Wait(uint32_t timeout_ms) { return WaitOn(cv_, mu_, timeout_ms); }

bool Condition::Wait(ConditionQueue& q, uint32_t timeout_ms) {
  // A queue of another lock would be waited on without its lock held.
  if (q.c_ != this) std::abort();
  return WaitOn(q.cv_, mu_, timeout_ms);
}

}  // namespace util
