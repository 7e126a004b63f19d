// The engine's error text, its single error reporter and the abort.
#include <cerrno>
#include <cstring>

#include "engine/ollivex.h"
#include "util/console.h"

namespace engine {

namespace {
// Bytes that must stay free behind an accepted line, which leaves room for the 21-byte marker
// below once a later line no longer fits.
constexpr size_t kErrReserve = 66;
constexpr const char kTooMany[] = " Too Many Errors...\r\n";
}  // namespace

// A negative len means text is NUL-terminated. False means the line was dropped, which ConfirmErr
// ignores, so a full text does not stop a run.
bool Ollivex::AppendErrText(const char* text, ptrdiff_t len) {
  size_t n = len < 0 ? std::strlen(text) : static_cast<size_t>(len);
  util::MutexLock l(err_mu_);
  if (err_full_ || !err_buf_.Buf()) return false;
  size_t used = err_buf_.UsedSize();
  if (used + n + 2 + kErrReserve > kErrTextMax) {
    size_t marker = sizeof(kTooMany) - 1;
    if (kErrTextMax - used > 60 && err_buf_.Grow(used + marker)) {
      std::memcpy(err_buf_.UsedEnd(), kTooMany, marker);
      err_buf_.SetUsedSize(used + marker);
    }
    // Stays set, so a shorter line that would still fit is refused too and the marker remains the
    // last thing appended here.
    err_full_ = true;
    return false;
  }
  if (!err_buf_.Grow(used + n + 2)) return false;
  std::memcpy(err_buf_.UsedEnd(), text, n);
  std::memcpy(err_buf_.UsedEnd() + n, "\r\n", 2);
  err_buf_.SetUsedSize(used + n + 2);
  return true;
}

// Past kMaxErrRecords only the count grows; records are kept even after the text is full.
void Ollivex::KeepErrRecord(const std::string& line, const char* text, const char* path,
                            uint32_t code, bool fatal) {
  util::MutexLock l(err_mu_);
  if (err_records_.size() >= kMaxErrRecords) {
    ++err_records_more_;
    return;
  }
  ErrorRecord r;
  r.line = line;
  r.operation = text ? text : "";
  r.path = path ? path : "";
  r.code = code;
  r.fatal = fatal;
  err_records_.push_back(std::move(r));
}

void Ollivex::TakeErrRecords(std::vector<ErrorRecord>* out, uint64_t* more) {
  util::MutexLock l(err_mu_);
  for (ErrorRecord& r : err_records_) out->push_back(std::move(r));
  err_records_.clear();
  *more = err_records_more_;
  err_records_more_ = 0;
}

int Ollivex::ConfirmErr(const char* text, const char* path, uint32_t flags) {
  // Read before anything else here can overwrite errno.
  const int last_err = errno;
  if (IsAborted()) return CE_STOP;
  const bool fatal = (flags & CE_FATAL) != 0;
  if (!fatal && pre_search_.load()) return CE_CONTINUE;
  if (fatal) {
    // Set before abort_, so a thread that sees the abort can already see its cause. Setting abort_
    // directly also turns a later Abort() into a no-op.
    fatal_stop_.store(true);
    abort_.store(true);
  }

  int code = 0;
  if (!(flags & CE_NOSYSMSG)) code = (flags & CE_STORED_ERR) ? ThreadErr() : last_err;

  std::string line = text ? text : "";
  if (flags & CE_MODIFIED) line += "(file is modified)";
  if (code) {
    char buf[256];
    // This strerror_r returns the message pointer, which need not be buf, so only msg is used.
    const char* msg = strerror_r(code, buf, sizeof(buf));
    line += util::Format("(%s %u)", msg ? msg : "", static_cast<unsigned>(code));
  }
  line += " : ";
  if (path) line += path;

  AppendErrText(line.data(), static_cast<ptrdiff_t>(line.size()));
  KeepErrRecord(line, text, path, static_cast<uint32_t>(code), fatal);
  if (list_.Active()) list_.PutList(line, LK_TEXT, -1, -1);

  if (!fatal && (ctrl_flags_.load() & EF_IGNORE_ERR)) return CE_CONTINUE;

  // One confirmation at a time; whoever waited behind another one looks at
  // the outcome of that one first.
  util::MutexLock confirm(confirm_mu_);
  if (!fatal && IsAborted()) return CE_STOP;
  if (!fatal && (ctrl_flags_.load() & EF_IGNORE_ERR)) return CE_CONTINUE;

  int answer;
  if (ctrl_flags_.load() & EF_AUTO_STOP) {
    answer = 0;
  } else {
    ConfirmErrInfo info;
    info.message = line;
    info.allowContinue = fatal ? 0 : 1;
    info.path = path;
    info.errorCode = static_cast<uint32_t>(code);
    info.result = 2;
    // Only the caller that switched the pause on takes it off and shifts the start: a question
    // open from tick 1000 to 6000 moves start_tick_ by 5000, keeping the wait out of the run time.
    bool was_paused = paused_.exchange(true);
    uint64_t t0 = Now();
    if (!was_paused) pause_tick_.store(t0);
    if (params_.notify) params_.notify->Send(EngineNotice{NOTIFY_CONFIRM_ERR, &info});
    if (!was_paused) {
      start_tick_.fetch_add(Now() - t0);
      paused_.store(false);
    }
    answer = info.result;
  }

  if (answer == 1) {
    ctrl_flags_.fetch_or(EF_IGNORE_ERR);
    return fatal ? CE_STOP : CE_CONTINUE;
  }
  if (answer == 0) {
    // A fatal error has set abort_ already, so it adds neither the abort line nor the count.
    if (!IsAborted()) {
      Abort((ctrl_flags_.load() & EF_AUTO_STOP) != 0);
      AddCount(Cur().abortCnt);
    }
    return CE_STOP;
  }
  return fatal ? CE_STOP : CE_CONTINUE;
}

void Ollivex::Abort(bool automatic) {
  if (abort_.exchange(true)) return;
  const char* text = automatic ? " Aborted by User (automatic)" : " Aborted by User";
  WriteErrLog(text);
  if (execute_.load() && list_.Active()) list_.PutList(text, LK_TEXT, -1, -1);
  // Holding the gate here means a worker in WaitRunnable cannot miss the wake-up between its check
  // and its wait.
  util::ConditionLock l(run_gate_);
  run_gate_.Notify();
}

}  // namespace engine
