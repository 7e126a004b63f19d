/*
 * Turns date and size texts into numbers and tests a file's write time and size against the
 * resulting bounds. A date text is sorted by its first character: a sign leads to an offset from
 * the current time, anything else to a calendar reading in local time. Bad input comes back as a
 * negative sentinel, so a result must be compared with it before it serves as a limit.
 */
#include "filter/date_size_filter.h"

#include <cctype>
#include <limits>

#include "os/file_time.h"
#include "os/fs_ops.h"

namespace filter {
namespace {

constexpr int64_t kUnitsPerSecond = 10000000LL;
constexpr size_t kMaxRelativeLen = 127;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsDateSeparator(char c) { return c == ' ' || c == '-' || c == '/' || c == ':'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// a * b, false on signed 64-bit overflow.
bool MulOk(int64_t a, int64_t b, int64_t* out) { return !__builtin_mul_overflow(a, b, out); }

int64_t ParseRelative(std::string_view text, int64_t now) {
  // A sign, a digit and a unit need three characters, so "-1" and "-D" fail on length alone.
  if (text.size() > kMaxRelativeLen || text.size() < 3) return kBadDate;
  int64_t unit_seconds;
  switch (text.back()) {
    case 'W':
      unit_seconds = 604800;
      break;
    case 'D':
      unit_seconds = 86400;
      break;
    case 'h':
      unit_seconds = 3600;
      break;
    case 'm':
      unit_seconds = 60;
      break;
    case 's':
      unit_seconds = 1;
      break;
    default:
      return kBadDate;
  }
  bool negative = text[0] == '-';
  std::string_view digits = text.substr(1, text.size() - 2);
  int64_t number = 0;
  for (char c : digits) {
    if (!IsDigit(c)) return kBadDate;
    if (!MulOk(number, 10, &number) || __builtin_add_overflow(number, c - '0', &number)) {
      return kBadDate;
    }
  }
  int64_t span;
  // Both products are checked: "-1D" gives 1 * 86400 * 10000000 = 864000000000 units.
  if (!MulOk(number, unit_seconds, &span) || !MulOk(span, kUnitsPerSecond, &span)) {
    return kBadDate;
  }
  int64_t result;
  if (negative ? __builtin_sub_overflow(now, span, &result)
               : __builtin_add_overflow(now, span, &result)) {
    return kBadDate;
  }
  // A span reaching back before 1601 names no representable time; 0 and
  // -1 would read as "no limit" and "error".
  if (result <= 0) return kBadDate;
  return result;
}

// Packs the digits into one number whose magnitude tells which time fields were given. "2009/01/01
// 12:30" becomes 200901011230, from which the third branch takes date 20090101, hour 12 and minute
// 30.
int64_t ParseAbsolute(std::string_view text, bool is_to_date) {
  int64_t v = 0;
  int digits = 0;
  int run = 0;
  for (char c : text) {
    if (IsDigit(c)) {
      // Fourteen digits, down to the seconds, are the most accepted, which also keeps v far from
      // overflow.
      if (++digits > 14) return kBadDate;
      v = v * 10 + (c - '0');
      ++run;
    } else if (IsDateSeparator(c)) {
      // A group may be empty or of even length, so "2009/1/1" fails after its one-digit month.
      if (run % 2 != 0) return kBadDate;
      run = 0;
    } else {
      return kBadDate;
    }
  }
  // The last group must be complete too: "20090101 123" names no time.
  if (run % 2 != 0) return kBadDate;
  if (v < 16010001) return kBadDate;

  os::CivilTime t;
  // Defaults come first; the branches below overwrite just the fields the text holds.
  t.hour = is_to_date ? 23 : 0;
  t.minute = is_to_date ? 59 : 0;
  t.second = is_to_date ? 59 : 0;
  int64_t date;
  if (v <= 1601000000LL) {
    date = v;
  } else if (v < 160100000001LL) {
    date = v / 100;
    t.hour = static_cast<int>(v % 100);
  } else if (v < 16010000000001LL) {
    date = v / 10000;
    t.hour = static_cast<int>(v / 100 % 100);
    t.minute = static_cast<int>(v % 100);
  } else {
    date = v / 1000000;
    t.hour = static_cast<int>(v / 10000 % 100);
    t.minute = static_cast<int>(v / 100 % 100);
    t.second = static_cast<int>(v % 100);
  }
  if (date / 10000 > std::numeric_limits<int>::max()) return kBadDate;
  t.year = static_cast<int>(date / 10000);
  t.month = static_cast<int>(date / 100 % 100);
  t.day = static_cast<int>(date % 100);
  int64_t out;
  // Month, day and time ranges are not checked above; "20090230" is turned down by this
  // conversion.
  if (!os::LocalToFileTime(t, is_to_date ? 999 : 0, &out)) return kBadDate;
  return out;
}

}  // namespace

int64_t ParseDateAt(std::string_view text, bool is_to_date, int64_t now_filetime) {
  if (text.empty()) return kBadDate;
  if (text[0] == '+' || text[0] == '-') return ParseRelative(text, now_filetime);
  return ParseAbsolute(text, is_to_date);
}

int64_t ParseDate(std::string_view text, bool is_to_date) {
  return ParseDateAt(text, is_to_date, os::NowFileTime());
}

int64_t ParseSize(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i == text.size()) return kNoSizeLimit;
  if (text[i] == '+') ++i;                                     // an explicit plus sign is harmless
  if (i == text.size() || !IsDigit(text[i])) return kBadSize;  // includes '-'

  int base = 10;
  // A bare "0x" does not count as hexadecimal: it reads as octal 0, and its 'x' then fails as a
  // unit.
  if (text[i] == '0' && i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      isxdigit(static_cast<unsigned char>(text[i + 2]))) {
    base = 16;
    i += 2;
  } else if (text[i] == '0') {
    base = 8;
  }
  int64_t number = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    int d;
    if (IsDigit(c)) {
      d = c - '0';
    } else if (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      d = (c | 0x20) - 'a' + 10;
    } else {
      break;
    }
    if (d >= base) break;  // "08": the 8 is left over and rejected below
    if (!MulOk(number, base, &number) || __builtin_add_overflow(number, d, &number)) {
      return kBadSize;
    }
  }
  int64_t unit = 1;
  // A unit must touch the number: "1 K" skips this step and leaves the K for the final check.
  if (i < text.size() && !IsSpace(text[i])) {
    switch (tolower(static_cast<unsigned char>(text[i]))) {
      case 'k':
        unit = 1LL << 10;
        break;
      case 'm':
        unit = 1LL << 20;
        break;
      case 'g':
        unit = 1LL << 30;
        break;
      case 't':
        unit = 1LL << 40;
        break;
      default:
        return kBadSize;
    }
    ++i;
  }
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i != text.size()) return kBadSize;
  int64_t bytes;
  // 8388607T still fits; 8388608T is 2^63 and overflows.
  if (!MulOk(number, unit, &bytes)) return kBadSize;
  return bytes;
}

// An unset from_date of 0 or min_size of -1 needs no test of its own, since ordinary times and
// sizes are not below it. Unset upper bounds must be skipped, or they would turn away nearly every
// file. A max_size of 0 is a real limit that only empty files meet.
bool WithinDateSize(const DateSizeLimits& limits, int64_t write_time, int64_t size) {
  if (write_time < limits.from_date) return false;
  if (limits.to_date != 0 && write_time > limits.to_date) return false;
  if (size < limits.min_size) return false;
  if (limits.max_size != kNoSizeLimit && size > limits.max_size) return false;
  return true;
}

}  // namespace filter
