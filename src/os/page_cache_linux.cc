#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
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

namespace {

// The cachestat(2) interface; the system headers of older distributions do
// not carry it yet.
constexpr long kCachestatNr = 451;
struct CachestatRange {
  uint64_t off, len;
};
struct Cachestat {
  uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
};

std::atomic<bool> cachestat_missing{false};

}  // namespace

bool MostlyCached(int fd, uint64_t size) {
  if (size == 0 || cachestat_missing.load(std::memory_order_relaxed)) return false;
  static const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
  CachestatRange range{0, size};
  Cachestat cs{};
  if (::syscall(kCachestatNr, fd, &range, &cs, 0u) != 0) {
    if (errno == ENOSYS) cachestat_missing.store(true, std::memory_order_relaxed);
    return false;
  }
  const uint64_t pages = (size + page - 1) / page;
  return cs.nr_cache * 8 >= pages * 7;
}

}  // namespace os
