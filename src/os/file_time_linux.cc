/*
 * Converts between Unix time, FILETIME counts and local civil time by shifting the epoch and
 * rescaling to 100-ns units. Nothing is stored between calls, but the civil conversions go through
 * localtime_r and mktime, so their results depend on the process's time zone. Times before 1970
 * are rounded down, not toward zero.
 */
#include <errno.h>
#include <time.h>

#include "os/file_time.h"

namespace os {
namespace {

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

FileTime FileTimeFromUnix(int64_t sec, int64_t nsec) {
  return sec * kFileTimeUnitsPerSecond + nsec / 100 + kFileTimeUnixEpoch;
}

void UnixFromFileTime(FileTime ft, int64_t* sec, int64_t* nsec) {
  int64_t rel = ft - kFileTimeUnixEpoch;
  int64_t s = rel / kFileTimeUnitsPerSecond, r = rel % kFileTimeUnitsPerSecond;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder: rel -1
  // gives s 0 and r -1, corrected here to -1 and 9999999.
  if (r < 0) {
    r += kFileTimeUnitsPerSecond;
    s -= 1;
  }
  *sec = s;
  *nsec = r * 100;
}

FileTime NowFileTime() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FileTimeFromUnix(ts.tv_sec, ts.tv_nsec);
}

bool FileTimeToLocal(FileTime ft, CivilTime* out) {
  int64_t secs = (ft - kFileTimeUnixEpoch) / kFileTimeUnitsPerSecond;
  if ((ft - kFileTimeUnixEpoch) % kFileTimeUnitsPerSecond < 0) secs--;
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

bool LocalToFileTime(const CivilTime& t, int millis, FileTime* out) {
  // Without this check mktime would normalise 30 February into March. The month is tested before
  // DaysInMonth uses it as an index.
  if (t.year < 1601 || t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > DaysInMonth(t.year, t.month) || t.hour < 0 || t.hour > 23 || t.minute < 0 ||
      t.minute > 59 || t.second < 0 || t.second > 59 || millis < 0 || millis > 999) {
    return false;
  }
  struct tm tm = {};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  tm.tm_isdst = -1;  // let the zone rules decide
  errno = 0;
  time_t secs = mktime(&tm);
  // -1 is also the valid second just before 1970, so errno, cleared above, decides.
  if (secs == static_cast<time_t>(-1) && errno != 0) return false;
  *out = kFileTimeUnixEpoch + static_cast<int64_t>(secs) * kFileTimeUnitsPerSecond +
         static_cast<int64_t>(millis) * 10000;
  return true;
}

}  // namespace os
