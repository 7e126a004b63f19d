/*
 * Reads the real-time clock and breaks its whole seconds into local calendar fields, rebasing year
 * and month from struct tm.
 */
#include <time.h>

#include "os/local_time.h"

namespace os {

LocalTime NowLocal() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  LocalTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  return t;
}

}  // namespace os
