// Opening regular files for data reading.
#pragma once

#include <cstdint>
#include <string>

#include "os/fd.h"

namespace os {

// Alignment that every O_DIRECT buffer of this program honours.
constexpr uint32_t kDirectMemAlign = 4096;

struct ReadFile {
  UniqueFd fd;
  uint64_t size = 0;
  int64_t mtime = 0;          // last-write time as FILETIME (100 ns since 1601)
  uint32_t mode = 0;          // st_mode
  uint32_t uid = 0, gid = 0;  // owner and group
  bool direct = false;        // O_DIRECT is in force on fd
  uint32_t offset_align = 0;  // required file-offset alignment under O_DIRECT
};

// Opens `path` (relative to `dirfd`, or AT_FDCWD) for reading without
// following a final symlink when `nofollow` is set. With `direct`, O_DIRECT is
// used when the file system accepts it for this file with an alignment of at
// most `max_align` bytes (offsets) and kDirectMemAlign (memory); otherwise the
// file is read through the page cache. With `cached_stays_buffered` as well, a
// regular file whose data is (almost) all in the page cache is read from there
// instead: O_DIRECT would fetch again from the device what memory already
// holds. Readers that must see the device (read-back verification) leave it
// off. The descriptor is opened non-blocking so that a FIFO or device never
// stalls the caller; `mode` tells what it is. Returns false with errno set.
bool OpenForRead(int dirfd, const char* path, bool direct, uint32_t max_align, bool nofollow,
                 ReadFile* out, bool cached_stays_buffered = false);

// Last-write time (FILETIME) of an open descriptor; false with errno set.
bool ModTimeOf(int fd, int64_t* mtime);

// Raises the soft limit of open descriptors to the hard limit. Returns the
// soft limit in force afterwards, or -1 with errno set when it cannot be read.
int64_t RaiseOpenFileLimit();

// Reads up to `len` bytes at `offset`, retrying EINTR and short reads until
// EOF. Returns the count read or -1 with errno set.
int64_t PreadFull(int fd, void* buf, size_t len, uint64_t offset);

}  // namespace os
