/*
 * Turns a FILETIME into local calendar fields by way of whole Unix seconds and localtime_r.
 */
#include <time.h>

#include "os/filetime.h"

namespace os {

bool FileTimeToLocal(int64_t filetime, CivilTime* out) {
  constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;
  int64_t secs = (filetime - kUnixEpochAsFileTime) / 10000000LL;
  // Division truncates toward zero; this makes it a floor, so one unit before 1970 gives second
  // -1.
  if ((filetime - kUnixEpochAsFileTime) % 10000000LL < 0) secs--;
  time_t t = static_cast<time_t>(secs);
  struct tm tm;
  if (!localtime_r(&t, &tm)) return false;
  out->year = tm.tm_year + 1900;
  out->month = tm.tm_mon + 1;
  out->day = tm.tm_mday;
  out->hour = tm.tm_hour;
  out->minute = tm.tm_min;
  out->second = tm.tm_sec;
  return true;
}

}  // namespace os
