#include <fcntl.h>

#include <cerrno>

#include "os/page_cache.h"

namespace os {

bool DropCachedPages(int fd) {
  // Dirty pages survive POSIX_FADV_DONTNEED, so they are written first.
  const unsigned flags =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  while (::sync_file_range(fd, 0, 0, flags) != 0) {
    if (errno == EINTR) continue;
    // File systems without write-back (pipes are refused earlier) report
    // ESPIPE or EINVAL; there is then nothing to write.
    if (errno != EINVAL && errno != ESPIPE) return false;
    break;
  }
  int rc = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  return true;
}

}  // namespace os
