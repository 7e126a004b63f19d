// The run's listing buffer: one text line per processed entry (file-log line
// form), drained by the controller when it fills up.
//
// Engine threads append with PutList (or GetListBuf/CommitListBuf for their
// own line formats); the controller copies the text out with Take under the
// same lock. Appending releases the lock while the controller drains the
// buffer (NOTIFY_LIST_FULL), so no line is lost while it answers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/run_params.h"
#include "util/condition.h"
#include "util/vbuf.h"

namespace engine {

// Kind bits of a listing line.
constexpr uint32_t LK_FILE = 0x1;
constexpr uint32_t LK_DIR = 0x2;
constexpr uint32_t LK_HARDLINK = 0x4;
constexpr uint32_t LK_SYMLINK = 0x8;
constexpr uint32_t LK_CASE_CHANGED = 0x10;
constexpr uint32_t LK_DELETED = 0x20;
constexpr uint32_t LK_VERIFY_FAILED = 0x10000;
constexpr uint32_t LK_TEXT = 0x20000;
constexpr uint32_t LK_LISTED = 0x40000;
constexpr uint32_t LK_INFO = 0x80000;
constexpr uint32_t LK_UPPER_DIGEST = 0x100000;
constexpr uint32_t LK_VERIFY_OK = 0x200000;
constexpr uint32_t LK_SKIP = 0x400000;

class ListBuf {
 public:
  static constexpr size_t kMinFree = 67584;

  // Reserves 4 MiB and commits 1 MiB. `notify` receives NOTIFY_LIST_FULL;
  // `estimate` is the engine's estimate-pass flag (no lines then). With
  // `info_only` only LK_INFO lines are written. `digest_name` is the lower
  // case digest name shown in lines. False (errno kept) on no memory.
  bool Init(EngineNotify* notify, const std::atomic<bool>* estimate, bool info_only,
            const char* digest_name);
  void Release();
  bool Active() const { return active_.load(std::memory_order_acquire); }

  // Formats and appends one line (see the kind bits). `write_time` (FILETIME)
  // and `size` are left out when negative, the digest when null or for links.
  // The digest is named `digest_name` when given, else by the run's digest.
  // False when the line was not written.
  bool PutList(std::string_view text, uint32_t kind, int64_t write_time, int64_t size,
               const uint8_t* digest = nullptr, size_t digest_len = 0,
               const char* digest_name = nullptr);
  // Appends `line` as it is (it carries its own CRLF).
  bool PutRaw(std::string_view line);

  // Controller side: moves the text out and empties the buffer.
  void Take(std::string* out);
  util::Mutex& lock() { return mu_; }
  const char* Data() const { return reinterpret_cast<const char*>(buf_.Buf()); }
  // Used length; read it under lock().
  size_t Used() const { return buf_.UsedSize(); }

 private:
  // With the lock held on success: room for one line of up to kMinFree bytes.
  bool Reserve() TRY_ACQUIRE(true, mu_);

  util::Mutex mu_;
  util::VBuf buf_;
  std::atomic<bool> active_{false};
  EngineNotify* notify_ = nullptr;
  const std::atomic<bool>* estimate_ = nullptr;
  bool info_only_ = false;
  std::string digest_name_;
};

// "1,234,567".
std::string GroupedNumber(uint64_t n);

}  // namespace engine
