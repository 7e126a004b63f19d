/*
 * Formats listing lines and collects them in a bounded buffer that another thread empties. PutList
 * builds a line and passes it to PutRaw, which gets room and the lock from Reserve, copies the
 * bytes and unlocks. When the buffer cannot grow enough, Reserve notifies the controller with the
 * lock released, so that Take can empty it. Lines are refused while the buffer is inactive or the
 * estimate flag is set.
 */
#include "engine/list_buf.h"

#include <cctype>
#include <cstring>

#include "os/file_time.h"
#include "util/console.h"

namespace engine {

namespace {
constexpr size_t kMax = 4 << 20;
constexpr size_t kStep = 1 << 20;
}  // namespace

std::string GroupedNumber(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); i++) {
    // A comma goes in where the digits left are a multiple of three: 1234567 gets one at i = 1 (6
    // left) and i = 4 (3 left). The test on i prevents a leading comma.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

bool ListBuf::Init(EngineNotify* notify, const std::atomic<bool>* estimate, bool info_only,
                   const char* digest_name) {
  util::MutexLock l(mu_);
  if (!buf_.Init(kMax, kStep)) return false;
  notify_ = notify;
  estimate_ = estimate;
  info_only_ = info_only;
  digest_name_ = digest_name ? digest_name : "none";
  // Stored last: Reserve reads estimate_ without the lock once Active() returns true.
  active_.store(true, std::memory_order_release);
  return true;
}

void ListBuf::Release() {
  util::MutexLock l(mu_);
  active_.store(false, std::memory_order_release);
  buf_.Release();
}

bool ListBuf::Reserve() {
  if (!Active() || (estimate_ && estimate_->load(std::memory_order_relaxed))) return false;
  mu_.Lock();
  // Active() was read without the lock, so Release may have run since.
  if (!buf_.Buf()) {
    mu_.Unlock();
    return false;
  }
  if (buf_.RemainSize() < kMinFree && buf_.Size() < buf_.MaxSize())
    buf_.Grow(std::min(buf_.Size() + kStep, buf_.MaxSize()));
  if (buf_.RemainSize() < kMinFree && notify_) {
    // Take needs this lock, so holding it during Send would keep the controller from draining the
    // buffer.
    mu_.Unlock();
    notify_->Send(EngineNotice{NOTIFY_LIST_FULL});
    mu_.Lock();
  }
  // Checked again because the buffer may have been released, or filled by other threads, while
  // unlocked. Success returns with the lock held.
  if (buf_.Buf() && buf_.RemainSize() >= kMinFree) return true;
  mu_.Unlock();
  return false;
}

bool ListBuf::PutRaw(std::string_view line) {
  // Reserve guarantees only kMinFree bytes, so a longer line is cut to stay within them.
  if (line.size() > kMinFree) line = line.substr(0, kMinFree);
  if (!Reserve()) return false;
  std::memcpy(buf_.UsedEnd(), line.data(), line.size());
  buf_.SetUsedSize(buf_.UsedSize() + line.size());
  // Releases the lock that Reserve took.
  mu_.Unlock();
  return true;
}

bool ListBuf::PutList(std::string_view text, uint32_t kind, int64_t write_time, int64_t size,
                      const uint8_t* digest, size_t digest_len, const char* digest_name) {
  if (info_only_ && !(kind & LK_INFO)) return false;
  std::string line;
  if (kind & LK_TEXT) {
    line.assign(text);
    line += "\r\n";
    return PutRaw(line);
  }
  const char* marker = "+";
  // The first matching bit wins, so a line with both LK_LISTED and LK_DELETED gets the blank
  // marker.
  if (kind & LK_LISTED)
    marker = " ";
  else if (kind & LK_DELETED)
    marker = "-";
  else if (kind & LK_VERIFY_OK)
    marker = " VerifyOK";
  else if (kind & LK_SKIP)
    marker = " Skip";

  const char* suffix = "";
  if ((kind & LK_DIR) && (kind & LK_SYMLINK))
    suffix = "/ ->";
  else if (kind & LK_DIR)
    suffix = "/";
  else if (kind & LK_SYMLINK)
    suffix = " ->";
  else if (kind & LK_HARDLINK)
    suffix = " =>";
  else if (kind & LK_CASE_CHANGED)
    suffix = " (CaseChanged)";
  else if (kind & LK_VERIFY_FAILED)
    suffix = " !!";

  std::string info;
  auto add = [&info](const std::string& part) {
    if (!info.empty()) info += ' ';
    info += part;
  };
  os::CivilTime ct;
  if (write_time >= 0 && os::FileTimeToLocal(write_time, &ct)) {
    add(util::Format("%04d%02d%02d-%02d%02d%02d", ct.year, ct.month, ct.day, ct.hour, ct.minute,
                     ct.second));
  }
  if (size >= 0) add(GroupedNumber(static_cast<uint64_t>(size)));
  if (digest && !(kind & (LK_HARDLINK | LK_SYMLINK))) {
    std::string part = digest_name ? digest_name : digest_name_;
    // LK_UPPER_DIGEST changes the name only; the hex digits stay lower case.
    if (kind & LK_UPPER_DIGEST)
      for (char& c : part) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    part += '=';
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < digest_len; i++) {
      part += kHex[digest[i] >> 4];
      part += kHex[digest[i] & 0xf];
    }
    add(part);
  }
  // For example, text "d/a" with LK_FILE, no time, no digest and size 1234567 gives "+ d/a
  // <1,234,567>".
  line = marker;
  line += ' ';
  line.append(text);
  line += suffix;
  if (!info.empty()) line += "   <" + info + ">";
  line += "\r\n";
  return PutRaw(line);
}

// Appends to what `out` already holds, and leaves it alone once the buffer is released.
void ListBuf::Take(std::string* out) {
  util::MutexLock l(mu_);
  if (!buf_.Buf()) return;
  out->append(Data(), buf_.UsedSize());
  buf_.SetUsedSize(0);
}

}  // namespace engine
