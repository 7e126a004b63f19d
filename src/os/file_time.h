// Times as the program keeps them: FILETIME values, 100-ns units since
// 1601-01-01 UTC (the filters, the logs, the compare rules and the verify
// record all use them), and their conversions from and to Unix time and
// local civil time. Any thread.
#pragma once

#include <cstdint>

namespace os {

// A FILETIME value. Kept as a plain 64-bit count so that records copied
// byte for byte (the engine's ring, the verify record) keep their layout.
using FileTime = int64_t;

// 100-ns units between 1601-01-01 and 1970-01-01, and in a second.
constexpr FileTime kFileTimeUnixEpoch = 116444736000000000LL;
constexpr int64_t kFileTimeUnitsPerSecond = 10000000LL;

FileTime FileTimeFromUnix(int64_t sec, int64_t nsec);
// Splits a FILETIME into Unix seconds and nanoseconds (floor division).
void UnixFromFileTime(FileTime ft, int64_t* sec, int64_t* nsec);
// Current time as a FILETIME.
FileTime NowFileTime();

struct CivilTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Converts a FILETIME to the local date and time. False when it is out of
// range for the system's conversion.
bool FileTimeToLocal(FileTime ft, CivilTime* out);
// Converts a local date and time (current time zone, daylight saving decided
// by the zone rules for that moment) plus `millis` (0-999) to a FILETIME.
// False when the fields do not name a real date and time (month 13, 30
// February, hour 24, year before 1601 or after 9999).
bool LocalToFileTime(const CivilTime& local, int millis, FileTime* out);

}  // namespace os
