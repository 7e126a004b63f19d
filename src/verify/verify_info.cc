/*
 * Formats, stores, reads back and checks the text record of size, last-write time and digest that
 * a file carries in the attribute kVerifyAttr. Writing formats the text, sets it through
 * StoreRecord, then compares the last-write time with the one taken before. A check reads the
 * text, calls BeginCheck, has the digest computed only if that returns true, and ends with
 * FinishCheck; the CheckOutcome carries the parsed record from one to the other. CheckVerifyInfoAt
 * runs this chain for one file. The line functions turn kind bits and record text into log lines.
 */
#include "verify/verify_info.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "os/file_time.h"
#include "os/fs_ops.h"
#include "os/xattr.h"
#include "util/debug.h"

namespace verify {
namespace {

using digest::TDigest;

// The digest pieces a record may carry, with their types.
struct DigestKey {
  const char* key;
  int type;
};
// No key is the start of another, so the order of the table does not matter. The "=" is part of
// the key: a name followed by "(src=" does not match.
constexpr DigestKey kDigestKeys[] = {
    {"xxh3=", digest::DIGEST_XXH3},         {"xxhash=", digest::DIGEST_XXH64},
    {"md5=", digest::DIGEST_MD5},           {"sha1=", digest::DIGEST_SHA1},
    {"sha256=", digest::DIGEST_SHA256},     {"sha512=", digest::DIGEST_SHA512},
    {"sha3_256=", digest::DIGEST_SHA3_256}, {"sha3_512=", digest::DIGEST_SHA3_512},
};

// XXH3 value that records of empty files once carried in place of the
// digest of empty input; such records still check as good.
constexpr char kOldXxh3Zero[] = "07fd4e968e916ae11f17545bce1061f1";

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Hex digits at the start of `s` (none gives 0).
uint64_t ReadHex(std::string_view s) {
  // Stops at the first character that is not a hex digit: "1f)" gives 1, then 1 * 16 + 15 = 31.
  uint64_t v = 0;
  for (char c : s) {
    int d = digest::HexDigitValue(c);
    if (d < 0) break;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v;
}

// An optionally signed decimal number at the start of `s`.
int64_t ReadDecimal(std::string_view s) {
  bool neg = !s.empty() && s[0] == '-';
  if (neg || (!s.empty() && s[0] == '+')) s.remove_prefix(1);
  // Summed unsigned, so that a long run of digits wraps instead of overflowing a signed value.
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// The time in a "done=" or "ftime=" piece: the hex after its first "0x".
bool ReadTime(std::string_view piece, int64_t* out) {
  // The local time in front is for people only. In "done=20240102-030405(0x1f)" the search skips
  // to "1f)", which reads as 31.
  size_t at = piece.find("0x");
  if (at == std::string_view::npos) return false;
  *out = static_cast<int64_t>(ReadHex(piece.substr(at + 2)));
  return true;
}

void AppendLocal(std::string* s, int64_t filetime) {
  os::CivilTime t;
  // A time that cannot be converted is shown as a default CivilTime; the hex value that follows
  // still holds the exact one.
  if (!os::FileTimeToLocal(filetime, &t)) t = os::CivilTime();
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  *s += buf;
}

void AppendHex(std::string* s, int64_t v) {
  char buf[24];
  // A negative time is written as its 64-bit pattern: -1 becomes ffffffffffffffff, which ReadTime
  // turns back into -1.
  std::snprintf(buf, sizeof(buf), "%" PRIx64, static_cast<uint64_t>(v));
  *s += buf;
}

WriteStatus Failed() {
  // Reads errno, so it must come right after the failed call, before anything that may change it.
  return os::XattrUnsupported(errno) ? WriteStatus::kUnsupported : WriteStatus::kFailed;
}

bool SameMtime(const os::EntryInfo& a, const os::EntryInfo& b) {
  return a.mtime == b.mtime && a.mtime_rem == b.mtime_rem;
}

// Storing the attribute needs write permission on the file. The owner of a
// file without its write bit gets the bit for the one call. `set` and
// `set_mode` act on the same file; `before` is its state.
template <typename Set, typename SetMode>
bool StoreRecord(const os::EntryInfo& before, Set set, SetMode set_mode) {
  if (set()) return true;
  int err = errno;
  // A second try makes sense only when permission was refused on a regular file that lacks the
  // owner's write bit. Otherwise the first error is returned as it was.
  if ((err != EACCES && err != EPERM) || before.kind != os::EntryType::kFile ||
      (before.mode & S_IWUSR)) {
    errno = err;
    return false;
  }
  // Keeps the permission and set-id bits without the file type. A 0444 file is 0644 for the one
  // call, then 0444 again.
  uint32_t mode = before.mode & 07777;
  if (!set_mode(mode | S_IWUSR)) {
    errno = err;
    return false;
  }
  bool ok = set();
  // Saved because putting the mode back may change errno, and the caller picks its WriteStatus
  // from the error of set().
  err = errno;
  set_mode(mode);
  errno = err;
  return ok;
}

}  // namespace

// A good result gives "{done=..., ftime=..., size=..., name=hex}". A failed one starts with
// "{error=" and ends in "name(src=hex, dst=hex)}", where dst stays empty if no digest was read
// back.
std::string FormatVerifyInfo(const RecordInput& in, int64_t now) {
  size_t n = TDigest::DigestSize(in.type);
  std::string s = in.done ? "{done=" : "{error=";
  AppendLocal(&s, now);
  s += "(0x";
  AppendHex(&s, now);
  s += "), ftime=";
  AppendLocal(&s, in.mtime);
  s += "(0x";
  AppendHex(&s, in.mtime);
  s += "), size=";
  s += std::to_string(in.size);
  s += ", ";
  s += digest::DigestName(in.type);
  if (in.done) {
    s += "=";
    if (n) s += digest::DigestToHex(in.src_digest, n);
  } else {
    s += "(src=";
    if (n) s += digest::DigestToHex(in.src_digest, n);
    s += ", dst=";
    if (n && in.dst_digest) s += digest::DigestToHex(in.dst_digest, n);
    s += ")";
  }
  s += "}";
  return s;
}

// Splits the text between the braces at commas and takes the pieces in any order. Unknown pieces
// are skipped, and a repeated one replaces the earlier value. `out` is reset first and filled only
// on success, so a failure leaves no half-read record.
bool ParseVerifyInfo(std::string_view text, VerifyInfo* out) {
  *out = VerifyInfo();
  // The length test must precede front() and back(), which are undefined on an empty view.
  if (text.size() > kMaxRecordSize || text.size() < 2 || text.front() != '{' || text.back() != '}')
    return false;
  std::string_view body = text.substr(1, text.size() - 2);
  VerifyInfo r;
  for (;;) {
    size_t comma = body.find(',');
    std::string_view piece = body.substr(0, comma);
    while (!piece.empty() && (piece[0] == ' ' || piece[0] == '\t')) piece.remove_prefix(1);
    if (StartsWith(piece, "done=")) {
      if (!ReadTime(piece, &r.done_time)) return false;
    } else if (StartsWith(piece, "ftime=")) {
      if (!ReadTime(piece, &r.file_time)) return false;
    } else if (StartsWith(piece, "size=")) {
      r.size = ReadDecimal(piece.substr(5));
    } else {
      for (const DigestKey& k : kDigestKeys) {
        if (!StartsWith(piece, k.key)) continue;
        r.type = k.type;
        // Clears what an earlier, longer digest piece may have left behind.
        std::memset(r.digest, 0, sizeof(r.digest));
        // HexToDigest takes a C string, and the piece is a view into the text with no NUL at its
        // end.
        std::string hex(piece.substr(std::strlen(k.key)));
        digest::HexToDigest(hex.c_str(), r.digest, TDigest::DigestSize(k.type));
        break;
      }
    }
    if (comma == std::string_view::npos) break;
    body.remove_prefix(comma + 1);
  }
  // Size and times alone are not enough: with no digest piece there is nothing to compare. The
  // "name(src=" form of a failed record matches no key either.
  if (r.type == digest::DIGEST_NONE) return false;
  *out = r;
  return true;
}

WriteStatus WriteVerifyInfo(int fd, const RecordInput& in) {
  os::EntryInfo before, after;
  // Taken before the write, since both the mode and the last-write time to go back to come from
  // it.
  if (!os::StatFd(fd, &before)) return WriteStatus::kFailed;
  std::string text = FormatVerifyInfo(in, os::NowFileTime());
  bool ok = StoreRecord(
      before, [&] { return os::SetXattrFd(fd, kVerifyAttr, text); },
      [&](uint32_t mode) { return os::SetModeFd(fd, mode); });
  if (!ok) return Failed();
  // Local file systems leave the last-write time alone; others may not.
  if (os::StatFd(fd, &after) && !SameMtime(before, after))
    os::SetTimesFd(fd, -1, before.mtime, 0, before.mtime_rem);
  return WriteStatus::kWritten;
}

WriteStatus WriteVerifyInfoAt(int dirfd, const char* name, const RecordInput& in) {
  os::EntryInfo before, after;
  // The same steps as WriteVerifyInfo, but through a directory and a name, so each call looks the
  // name up again.
  if (!os::StatAt(dirfd, name, false, &before)) return WriteStatus::kFailed;
  std::string text = FormatVerifyInfo(in, os::NowFileTime());
  bool ok = StoreRecord(
      before, [&] { return os::SetXattrAt(dirfd, name, false, kVerifyAttr, text); },
      [&](uint32_t mode) { return os::SetModeAt(dirfd, name, mode); });
  if (!ok) return Failed();
  if (os::StatAt(dirfd, name, false, &after) && !SameMtime(before, after))
    os::SetTimesAt(dirfd, name, -1, before.mtime, 0, before.mtime_rem);
  return WriteStatus::kWritten;
}

namespace {

struct KindText {
  uint32_t bit;
  const char* prefix;
  const char* name;
};

// In the order a line's first kind is taken.
constexpr KindText kKindOrder[] = {
    {kLineVerifyOK, "VerifyOK: ", "VerifyOK"}, {kLineInfo, "Info: ", "Info"},
    {kLineNoInfo, "NoInfo: ", "NoInfo"},       {kLineSymlink, "Symlink/etc: ", "Symlink/etc"},
    {kLineSizeNG, "SizeNG: ", "SizeNG"},       {kLineVerifyNG, "VerifyNG: ", "VerifyNG"},
    {kLineReadErr, "ReadErr: ", "ReadErr"},    {kLineInfoErr, "InfoErr: ", "InfoErr"},
};

// With several kind bits set, the first in table order wins: kLineVerifyNG with kLineReadErr gives
// VerifyNG. Indent bits alone match nothing and give null, which the callers turn into "".
const KindText* FirstKind(uint32_t bits) {
  for (const KindText& k : kKindOrder)
    if (bits & k.bit) return &k;
  return nullptr;
}

}  // namespace

const char* LinePrefix(uint32_t bits) {
  const KindText* k = FirstKind(bits);
  return k ? k->prefix : "";
}

const char* LineKindName(uint32_t bits) {
  const KindText* k = FirstKind(bits);
  return k ? k->name : "";
}

std::string FormatVerifyLine(std::string_view path, const std::string* text, uint32_t bits) {
  // The indent bits add up, so kLineIndent1 with kLineIndent4 gives 5 spaces.
  size_t indent = ((bits & kLineIndent1) ? 1 : 0) + ((bits & kLineIndent2) ? 2 : 0) +
                  ((bits & kLineIndent4) ? 4 : 0);
  std::string line(indent, ' ');
  line += LinePrefix(bits);
  line += path;
  // Null means no text and ends the line in ":", while an empty string still gets " : ".
  if (text) {
    std::string_view shown(*text);
    shown = shown.substr(0, kMaxRecordSize);
    // Shows only what precedes the first NUL; without one, find gives npos and the text stays
    // whole.
    shown = shown.substr(0, shown.find('\0'));
    line += " : ";
    // A line break stored in the record must not start a line of its own
    // in the log: it is shown escaped.
    for (char c : shown) {
      if (c == '\r')
        line += "\\r";
      else if (c == '\n')
        line += "\\n";
      else
        line += c;
    }
  } else {
    line += ":";
  }
  line += "\r\n";
  return line;
}

namespace {

// Reads through `get(max, out)`; a value over the record bound is fetched
// whole and cut, so that it can be shown.
template <typename Get>
bool ReadBounded(Get get, std::string* text, bool* too_long) {
  *too_long = false;
  if (get(kMaxRecordSize, text)) return true;
  // ERANGE says the value is larger than the bound asked for; any other error is final. The cut
  // text is only for display, and `too_long` keeps BeginCheck from parsing it.
  if (errno != ERANGE || !get(os::kXattrMaxValue, text)) return false;
  text->resize(kMaxRecordSize);
  *too_long = true;
  return true;
}

}  // namespace

bool ReadVerifyInfo(int fd, std::string* text, bool* too_long) {
  return ReadBounded(
      [&](size_t max, std::string* out) { return os::GetXattrFd(fd, kVerifyAttr, max, out); }, text,
      too_long);
}

bool ReadVerifyInfoAt(int dirfd, const char* name, bool follow, std::string* text, bool* too_long) {
  return ReadBounded(
      [&](size_t max, std::string* out) {
        return os::GetXattrAt(dirfd, name, follow, kVerifyAttr, max, out);
      },
      text, too_long);
}

// Returns true only if the caller must now compute the file's digest and call FinishCheck. On
// false, `kind` already holds the final answer. `text` must not point into out->text, which is
// cleared before `text` is copied.
bool BeginCheck(CheckMode mode, bool found, std::string_view text, bool too_long,
                uint64_t file_size, CheckOutcome* out) {
  // Start afresh but keep the text's buffer: a caller that checks file
  // after file into one outcome allocates nothing per file.
  std::string keep = std::move(out->text);
  *out = CheckOutcome();
  out->text = std::move(keep);
  out->text.clear();
  if (!found || text.empty()) {
    out->kind = kLineNoInfo;
    return false;
  }
  // Set before the tests below, so that a record that is malformed or has the wrong size can still
  // be shown.
  out->has_text = true;
  out->text.assign(text.substr(0, kMaxRecordSize));
  // Reading only shows the record, so it is not parsed and a malformed one still counts as
  // kLineInfo.
  if (mode == CheckMode::kRead) {
    out->kind = kLineInfo;
    return false;
  }
  if (too_long || !ParseVerifyInfo(text, &out->record)) {
    out->kind = kLineInfoErr;
    return false;
  }
  // Spares reading the file when sizes already differ: a record of 5 bytes against a file of 6
  // ends here. A negative size turns into a huge number and does not match a file of ordinary
  // size.
  if (static_cast<uint64_t>(out->record.size) != file_size) {
    out->kind = kLineSizeNG;
    out->list_failure = true;
    return false;
  }
  return true;
}

// Needs the record that BeginCheck parsed, as its type says how many bytes of `digest` count. When
// `digest_ok` is false, `digest` is not looked at.
void FinishCheck(bool digest_ok, const uint8_t* digest, CheckOutcome* out) {
  const VerifyInfo& r = out->record;
  if (!digest_ok) {
    out->kind = kLineReadErr;
    return;
  }
  size_t n = TDigest::DigestSize(r.type);
  // Kept for a match and a mismatch alike, so the caller has the computed value either way.
  std::memcpy(out->digest, digest, n);
  if (std::memcmp(digest, r.digest, n) == 0) {
    out->kind = kLineVerifyOK;
    return;
  }
  // Reached only after a mismatch. The exception holds just for size 0 and XXH3; the same digest
  // on a file with data is still a failure.
  if (r.size == 0 && r.type == digest::DIGEST_XXH3 &&
      digest::DigestToHex(r.digest, n) == kOldXxh3Zero) {
    DBG("detect old xxh3 zero value (ignored)\n");
    out->kind = kLineVerifyOK;
    return;
  }
  out->kind = kLineVerifyNG;
  out->list_failure = true;
}

CheckOutcome CheckVerifyInfoAt(int dirfd, const char* name, bool follow, CheckMode mode,
                               uint64_t file_size, const DigestFn& make_digest) {
  std::string text;
  bool too_long = false;
  bool found = ReadVerifyInfoAt(dirfd, name, follow, &text, &too_long);
  CheckOutcome out;
  // `make_digest` runs only here, so a missing, malformed or wrong-size record costs no read of
  // the file's data. It is told the record's own digest type.
  if (BeginCheck(mode, found, text, too_long, file_size, &out)) {
    uint8_t value[digest::kMaxDigestSize] = {};
    bool ok = make_digest(out.record.type, value);
    FinishCheck(ok, value, &out);
  }
  return out;
}

}  // namespace verify
