// Wall-clock time in the local time zone.
#pragma once

namespace os {

struct LocalTime {
  int year = 0;
  int month = 0;  // 1-12
  int day = 0;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The current local date and time. Any thread.
LocalTime NowLocal();

}  // namespace os
