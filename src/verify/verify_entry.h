// The entry that tells the verify thread about one written file, as it sits
// in a DigestRing: a fixed header followed by the destination path and, for
// a run that re-reads the source, the source path (each NUL-terminated).
//
// The writer puts one entry per file it handed over (PushVerifyEntry) and
// one end entry after the last (PushVerifyEnd); the Verifier takes them in
// that order. Plain data: the entry owns nothing outside the ring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "digest/digest.h"
#include "verify/digest_ring.h"

namespace verify {

// How the writer left the file.
enum VerifyState : uint32_t {
  kStateWritten = 0,      // written as a regular file: verify it
  kStateWriteFailed = 1,  // writing failed: not verified, not counted
  kStateLink = 2,         // a symbolic link copied as a link: nothing to read
  kStateEnd = 3,          // no file: the end of the run's entries
};

struct VerifyEntry {
  uint64_t file_id = 0;
  uint64_t size = 0;       // bytes written (0 for a link)
  int64_t mtime = 0;       // the source's last-write time (FILETIME)
  uint32_t mtime_rem = 0;  // nanoseconds below mtime's 100-ns unit (0-99)
  uint32_t state = kStateWritten;
  uint32_t dst_len = 0;  // bytes of the destination path, NUL not counted
  uint32_t src_len = 0;  // bytes of the source path; 0 when there is none
  // The copy took no digest on the way (a link member copied on its own):
  // its source is read again whatever the run's settings are.
  uint32_t reread_src = 0;
  // The run did not write the destination (a pair found equal by size and
  // time, compared by its data only): a failure is reported and counted,
  // and nothing of the destination is changed, whatever the outcome.
  uint32_t not_written = 0;
  // The source digest as the copy computed it (DigestSize bytes of the run's
  // type; zeros when it took none). When the source is re-read it only
  // stands in for a source that could not be read, in the failed record.
  uint8_t src_digest[digest::kMaxDigestSize] = {};

  // The paths follow the header in the ring entry.
  const char* dst_path() const { return reinterpret_cast<const char*>(this + 1); }
  const char* src_path() const { return dst_path() + dst_len + 1; }
  std::string_view dst() const { return {dst_path(), dst_len}; }
  std::string_view src() const { return {src_path(), src_len}; }
};

// What PushVerifyEntry copies into the ring.
struct VerifyItem {
  uint64_t file_id = 0;
  uint64_t size = 0;
  int64_t mtime = 0;
  uint32_t mtime_rem = 0;
  VerifyState state = kStateWritten;
  std::string_view dst_path;            // full path of the destination file
  std::string_view src_path;            // full path of the source file (source re-read only)
  bool reread_src = false;              // see VerifyEntry::reread_src
  bool not_written = false;             // see VerifyEntry::not_written
  const uint8_t* src_digest = nullptr;  // null, or `digest_len` bytes
  size_t digest_len = 0;
};

// Ring bytes an entry for `item` takes (before the ring's own header).
size_t VerifyEntrySize(const VerifyItem& item);

// Copies `item` into a new entry of `ring`, waiting while the ring is full.
// False with errno set when no entry could be had (see DigestRing::Reserve).
bool PushVerifyEntry(DigestRing* ring, const VerifyItem& item, const AbortFn& aborted);
// Appends the end entry that makes the verify thread finish.
bool PushVerifyEnd(DigestRing* ring, const AbortFn& aborted);

}  // namespace verify
