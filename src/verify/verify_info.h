// The verify record: a short text stored with a verified destination file in
// its extended attribute "user.ox_verify", saying when the file was verified,
// its last-write time and size at that moment, and its digest. Two forms:
//
//   {done=YYYYMMDD-hhmmss(0xU), ftime=YYYYMMDD-hhmmss(0xW), size=S, N=H}
//   {error=YYYYMMDD-hhmmss(0xU), ftime=YYYYMMDD-hhmmss(0xW), size=S, N(src=HS, dst=HD)}
//
// (local times, FILETIME values in hex, size in decimal, digest name and hex
// digests as digest.h prints them). The failed form records a copy whose
// verification failed; it is kept for inspection and never parses.
//
// Writing: WriteVerifyInfo / WriteVerifyInfoAt, called for one destination
// file after its read-back digest is known.
// Reading back for the verify_read and verify_check runs: ReadVerifyInfo*,
// then BeginCheck, then (when it asks for it) the file's digest of the
// recorded type and FinishCheck; CheckVerifyInfoAt does all of it for one
// file. Nothing on these paths writes to the file checked.
//
// Every function works on its arguments only; any thread may call, on
// different files at once. Descriptors belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "digest/digest.h"

namespace verify {

// Name of the extended attribute that holds the record.
inline constexpr char kVerifyAttr[] = "user.ox_verify";
// Longest record that is read or accepted, in bytes.
constexpr size_t kMaxRecordSize = 512;

// A parsed record. Times are FILETIME values (100 ns since 1601, UTC).
struct VerifyInfo {
  int64_t done_time = 0;  // when the record was written
  int64_t file_time = 0;  // the file's last-write time then
  int64_t size = 0;       // the file's size then
  int type = digest::DIGEST_NONE;
  uint8_t digest[digest::kMaxDigestSize] = {};
};

// What a record is written from.
struct RecordInput {
  bool done = true;  // verified; false: the verification failed
  int type = digest::DIGEST_NONE;
  // The source digest and (failed form only; may be null otherwise) the
  // destination digest, DigestSize(type) bytes each.
  const uint8_t* src_digest = nullptr;
  const uint8_t* dst_digest = nullptr;
  int64_t size = 0;
  int64_t mtime = 0;  // the file's last-write time (FILETIME)
};

// The record text for `in`, written at `now` (FILETIME).
std::string FormatVerifyInfo(const RecordInput& in, int64_t now);

// Parses a record. False for a text that is not a record: longer than
// kMaxRecordSize, not enclosed in braces, a time without "0x", or no digest
// piece ("md5=", "sha1=", "sha256=", "sha512=", "sha3_256=", "sha3_512=",
// "xxhash=", "xxh3="). A digest with fewer hex digits than its size leaves
// the rest zero.
bool ParseVerifyInfo(std::string_view text, VerifyInfo* out);

enum class WriteStatus {
  kWritten,
  kUnsupported,  // the volume takes no user attributes: no record, no error
  kFailed,       // errno says why; callers skip the record silently
};

// Stores the record for `in` on the open file `fd` (any access mode; the
// engine's read-back descriptor will do). A file without the owner's write
// bit gets it for the duration. The file's last-write time is the same
// afterwards as before (put back should the file system have moved it).
WriteStatus WriteVerifyInfo(int fd, const RecordInput& in);
// The same on `name` in `dirfd` (AT_FDCWD for a path), a final symbolic link
// not followed.
WriteStatus WriteVerifyInfoAt(int dirfd, const char* name, const RecordInput& in);

// Report line kinds, as bits; the indent bits may be or-ed in.
enum LineKind : uint32_t {
  kLineInfo = 0x01,      // record listed (verify_read)
  kLineNoInfo = 0x02,    // no record
  kLineVerifyOK = 0x04,  // digest matches
  kLineSizeNG = 0x08,    // recorded size differs
  kLineVerifyNG = 0x10,  // digest differs
  kLineReadErr = 0x20,   // file could not be read
  kLineInfoErr = 0x40,   // record cannot be parsed
  kLineSymlink = 0x80,   // unfollowed symbolic link, not examined
  kLineIndent1 = 0x100,  // one blank
  kLineIndent2 = 0x200,  // two blanks (every per-file line)
  kLineIndent4 = 0x400,  // four blanks
};

// The prefix of the first kind set in the order VerifyOK, Info, NoInfo,
// Symlink, SizeNG, VerifyNG, ReadErr, InfoErr; "" with none (directory line).
const char* LinePrefix(uint32_t bits);
// The same kind's name as the line shows it, without the ": " ("SizeNG");
// "" with none.
const char* LineKindName(uint32_t bits);
// One report line: indent, prefix, path, then " : " and the text (up to
// kMaxRecordSize bytes, ending at a NUL) when `text` is given, else ":";
// then "\r\n". A directory line is its path ending in "/" with bits 0.
std::string FormatVerifyLine(std::string_view path, const std::string* text, uint32_t bits);

// Reads the record of the open file `fd` into `text`: at most kMaxRecordSize
// bytes; `*too_long` tells whether the stored value was longer (`text` then
// holds its start). False with errno kept when there is none (ENODATA), the
// volume takes no user attributes, or it cannot be read.
bool ReadVerifyInfo(int fd, std::string* text, bool* too_long);
// The same on `name` in `dirfd`; a final symbolic link is followed only with
// `follow`.
bool ReadVerifyInfoAt(int dirfd, const char* name, bool follow, std::string* text, bool* too_long);

enum class CheckMode { kRead, kCheck };  // verify_read, verify_check

// The outcome for one file of a verify_read or verify_check run.
struct CheckOutcome {
  uint32_t kind = 0;      // one LineKind bit
  bool has_text = false;  // the line shows `text` (every kind but NoInfo)
  std::string text;       // the record as stored (start of it when too long)
  VerifyInfo record;      // valid once parsed (SizeNG, VerifyOK/NG, ReadErr)
  // SizeNG and VerifyNG also give the file list a line with the failure
  // mark; VerifyNG shows `digest` (the computed one) there.
  bool list_failure = false;
  uint8_t digest[digest::kMaxDigestSize] = {};
  bool NeedsLine() const { return kind != 0; }
  // The file failed its check: a scheduled check must not end as a success.
  bool Failed() const {
    return (kind & (kLineSizeNG | kLineVerifyNG | kLineReadErr | kLineInfoErr)) != 0;
  }
  std::string Line(std::string_view path) const {
    return FormatVerifyLine(path, has_text ? &text : nullptr, kind | kLineIndent2);
  }
};

// First step, from what ReadVerifyInfo* gave (`found` false: no record).
// Settles NoInfo, Info, InfoErr and SizeNG (against the file's current
// `file_size`, without reading data). Returns true when the caller must now
// compute the digest of the whole file with type `out->record.type` and
// call FinishCheck; false when `out` is complete.
bool BeginCheck(CheckMode mode, bool found, std::string_view text, bool too_long,
                uint64_t file_size, CheckOutcome* out);
// Second step: `digest_ok` false (the file could not be read) gives ReadErr,
// otherwise VerifyOK or VerifyNG by comparing `digest` with the record.
void FinishCheck(bool digest_ok, const uint8_t* digest, CheckOutcome* out);

// Computes the digest of type `type` over the whole file into `out`; false
// when the file cannot be read in full.
using DigestFn = std::function<bool(int type, uint8_t* out)>;

// Both steps for `name` in `dirfd` (a final link followed only with
// `follow`), whose current size is `file_size`; `make_digest` is called only
// when the record asks for it. Unfollowed links are the caller's to report
// (kLineSymlink) without calling this.
CheckOutcome CheckVerifyInfoAt(int dirfd, const char* name, bool follow, CheckMode mode,
                               uint64_t file_size, const DigestFn& make_digest);

}  // namespace verify
