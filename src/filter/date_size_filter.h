// Date and size limits on file entries: the text forms users type for
// "/from_date=", "/to_date=", "/min_size=" and "/max_size=", and the test the
// filter check applies to each file. Directories are never subject to them.
#pragma once

#include <cstdint>
#include <string_view>

namespace filter {

// Shown by callers when ParseDate returns kBadDate.
inline constexpr const char kIllegalDateText[] =
    "Illegal date format.\r\nYYYYMMDD [HHMMSS] ex) 20090101\r\n-numberW|D|h|m|s     ex) -52W, -1D";
// Shown by callers when ParseSize returns kBadSize.
inline constexpr const char kIllegalSizeText[] =
    "Illegal size format.\r\n number[K|M|G|T]  ex) 100, 1K, 100M";

inline constexpr int64_t kBadDate = -1;
inline constexpr int64_t kNoSizeLimit = -1;
inline constexpr int64_t kBadSize = -2;

// Converts a date text to a FILETIME (100-ns units since 1601, UTC), or
// kBadDate. Two forms:
//  - relative: a sign, decimal digits and one unit letter W (weeks), D (days),
//    h (hours), m (minutes) or s (seconds), case-sensitive; the result is now
//    plus that span ("-1D" is exactly 24 hours ago);
//  - absolute local time "YYYYMMDD[hh[mm[ss]]]", digits optionally split by
//    ' ', '-', '/' or ':' into groups of even length ("2009/01/01 12:30").
//    Missing time fields are 0 for a from date; for a to date (`is_to_date`)
//    they are 23, 59 and 59 and the milliseconds are 999, so a bare day means
//    its end.
// Callers do not parse an empty field: it means no limit. Any thread.
int64_t ParseDate(std::string_view text, bool is_to_date);

// The same with "now" supplied, so results can be checked exactly.
int64_t ParseDateAt(std::string_view text, bool is_to_date, int64_t now_filetime);

// Converts a size text to bytes: a number (decimal, 0x hexadecimal or
// 0-prefixed octal) optionally followed by K, M, G or T (either case, powers
// of 1024) and optionally by white space. Returns kNoSizeLimit for an empty or
// all-white text and kBadSize for anything else that is not such a size
// (negative, fractional, unknown unit, trailing text, beyond 64 bits).
// Any thread.
int64_t ParseSize(std::string_view text);

// The four limits of a run. A date of 0 and a size of -1 mean no limit.
struct DateSizeLimits {
  int64_t from_date = 0;  // FILETIME
  int64_t to_date = 0;    // FILETIME
  int64_t min_size = kNoSizeLimit;
  int64_t max_size = kNoSizeLimit;

  bool HasDate() const { return from_date != 0 || to_date != 0; }
  bool HasSize() const { return min_size != kNoSizeLimit || max_size != kNoSizeLimit; }
};

// True when a file with this last-write time and size lies within the limits.
// The bounds themselves pass. Apply to files only.
bool WithinDateSize(const DateSizeLimits& limits, int64_t write_time, int64_t size);

}  // namespace filter
