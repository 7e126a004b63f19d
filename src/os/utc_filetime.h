// Conversion of local civil time to FILETIME values (100-ns units since
// 1601-01-01 UTC). The current time as a FILETIME is os::NowFileTime in
// os/fs_ops.h.
#pragma once

#include <cstdint>

#include "os/filetime.h"

namespace os {

// Converts a local date and time (current time zone, daylight saving decided
// by the zone rules for that moment) plus `millis` (0-999) to a FILETIME.
// False when the fields do not name a real date and time (month 13, 30
// February, hour 24, year before 1601 or after 9999). Any thread.
bool LocalToFileTime(const CivilTime& local, int millis, int64_t* out);

}  // namespace os
