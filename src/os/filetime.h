// FILETIME values (100-ns units since 1601-01-01 UTC) in local time.
#pragma once

#include <cstdint>

namespace os {

struct CivilTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Converts a FILETIME to the local date and time. False when it is out of
// range for the system's conversion.
bool FileTimeToLocal(int64_t filetime, CivilTime* out);

}  // namespace os
