#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "os/extents.h"
#include "os/fd.h"

namespace os {

bool ListDataExtents(int fd, uint64_t size, std::vector<Extent>* out) {
  out->clear();
  const off_t end = static_cast<off_t>(size);
  off_t pos = 0;
  while (pos < end) {
    off_t data = ::lseek(fd, pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) return true;  // nothing but a hole up to the end
      if ((errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP) && pos == 0) {
        out->push_back(Extent{0, size});
        return true;
      }
      return false;
    }
    if (data >= end) return true;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) {
      // The file shrank under us between the two calls: its data ends here.
      if (errno == ENXIO) return true;
      return false;
    }
    if (hole > end) hole = end;
    if (!out->empty() && out->back().offset + out->back().length == static_cast<uint64_t>(data)) {
      out->back().length += static_cast<uint64_t>(hole - data);
    } else {
      out->push_back(Extent{static_cast<uint64_t>(data), static_cast<uint64_t>(hole - data)});
    }
    pos = hole;
  }
  return true;
}

void WidenExtents(std::vector<Extent>* extents, uint64_t size, uint64_t unit, uint64_t min_gap) {
  size_t out = 0;
  for (const Extent& e : *extents) {
    const uint64_t from = e.offset / unit * unit;
    uint64_t to = std::min(size, (e.offset + e.length + unit - 1) / unit * unit);
    if (to <= from) continue;
    if (out > 0) {
      Extent& last = (*extents)[out - 1];
      const uint64_t last_end = last.offset + last.length;
      if (from <= last_end || from - last_end < min_gap) {
        last.length = std::max(last_end, to) - last.offset;
        continue;
      }
    }
    (*extents)[out++] = Extent{from, to - from};
  }
  extents->resize(out);
}

bool MakeHoleFile(int fd, uint64_t size) {
  if (::ftruncate(fd, 0) != 0) return false;
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

bool ProbeHoles(int dirfd, bool* holes) {
  *holes = false;
  UniqueFd fd(::openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd) return true;  // no unnamed files here: holes are not relied on
  // A 4 MiB file with one 4 KiB block of data in the middle: a file system
  // that keeps holes allocates far less than the whole size.
  constexpr off_t kSize = 4 << 20;
  char block[4096] = {1};
  if (::ftruncate(fd.get(), kSize) != 0) return false;
  if (::pwrite(fd.get(), block, sizeof block, kSize / 2) != static_cast<ssize_t>(sizeof block))
    return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return false;
  *holes = static_cast<off_t>(st.st_blocks) * 512 < kSize / 2;
  return true;
}

}  // namespace os
