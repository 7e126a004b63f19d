/*
 * Checks the civil fields, lets mktime turn them into seconds since 1970 by the local zone, then
 * rebases and scales those to FILETIME units.
 */
#include <errno.h>
#include <time.h>

#include "os/utc_filetime.h"

namespace os {
namespace {

constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;
constexpr int64_t kUnitsPerSecond = 10000000LL;

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

bool LocalToFileTime(const CivilTime& t, int millis, int64_t* out) {
  // mktime would quietly turn 30 February into a day in March, so bad fields are rejected
  // beforehand. The month test must precede DaysInMonth, which indexes its table with it.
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
  // -1 is also the valid second just before 1970 UTC, so errno decides.
  if (secs == static_cast<time_t>(-1) && errno != 0) return false;
  *out = kUnixEpochAsFileTime + static_cast<int64_t>(secs) * kUnitsPerSecond +
         static_cast<int64_t>(millis) * 10000;
  return true;
}

}  // namespace os
