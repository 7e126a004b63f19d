// What the Verifier needs of the run it works for: the error reporter, the
// counters, the file list, the abort flag and the pacing point. Plain types
// only, so that any run (the copy engine, a test harness) can be the host.
//
// Threads: every call comes from the verify thread, except IsAborted and
// NewAsyncIo, which the Verifier's workers call too. The host outlives the
// Verifier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "os/async_io.h"

namespace verify {

// ConfirmErr flags; the same values as the engine's CE_* flags.
constexpr uint32_t kErrNoSysMsg = 0x2;  // no system error text (CE_NOSYSMSG)

// The run counters the Verifier adds to (TransCounters fields).
enum class VerifyCounter {
  kVerifyFiles,     // verifyFiles: a file verified (links not counted)
  kVerifySrcTrans,  // verifySrcTrans: source bytes re-read
  kVerifyDstTrans,  // verifyDstTrans: destination bytes read back
  kReadErrFiles,    // rErrFiles: a file whose verification failed
};

// File-list kind bits; the same values as the engine's LK_* bits.
constexpr uint32_t kListFile = 0x1;              // LK_FILE
constexpr uint32_t kListSymlink = 0x8;           // LK_SYMLINK
constexpr uint32_t kListVerifyFailed = 0x10000;  // LK_VERIFY_FAILED (the " !!" suffix)

// One file-list line for a verified or failed file.
struct VerifyListLine {
  std::string_view path;  // destination path as the writer wrote it
  uint32_t kind = kListFile;
  int64_t mtime = 0;  // last-write time (FILETIME)
  int64_t size = 0;
  // The digest: the source's for a verified file, the one read back for a
  // failed one; DigestSize bytes, and the same as lower-case hex.
  const uint8_t* digest = nullptr;
  size_t digest_len = 0;
  std::string_view digest_hex;
};

// The outcome of one entry, for a run that must know (move mode).
enum class VerifyResult {
  kVerified,     // the copy matches
  kFailed,       // it does not, or could not be read
  kNotVerified,  // it was not written
};

class VerifyHost {
 public:
  virtual ~VerifyHost() = default;
  // Reports a problem with `path` (may be null): never fatal. Unless `flags`
  // has kErrNoSysMsg, the error code is the calling thread's errno at the
  // call. Returns the engine's answer, which the Verifier does not need.
  virtual int ConfirmErr(const char* text, const char* path, uint32_t flags) = 0;
  virtual void Count(VerifyCounter which, uint64_t n) = 0;
  // A file-list line; the host drops it when the run keeps no list.
  virtual void ListLine(const VerifyListLine& line) = 0;
  virtual bool IsAborted() const = 0;
  // The run's pacing point, called after every chunk read.
  virtual void WaitCheck() = 0;
  // The outcome of each entry, after its line and counts.
  virtual void OnResult(uint64_t file_id, VerifyResult result) {}
  // The asynchronous reads the Verifier re-reads files through.
  virtual std::unique_ptr<os::AsyncIo> NewAsyncIo(uint32_t depth) { return os::NewAsyncIo(depth); }
};

}  // namespace verify
