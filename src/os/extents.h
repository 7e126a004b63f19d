// Data extents of sparse files: where a file holds data and where it has
// holes, and destination files made with holes so that only the data extents
// need to be written. Every function returns false with errno kept on
// failure. Any thread; descriptors belong to the caller.
#pragma once

#include <cstdint>
#include <vector>

namespace os {

// One run of bytes that may hold data: [offset, offset + length).
struct Extent {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const Extent& o) const { return offset == o.offset && length == o.length; }
};

// The data extents of the first `size` bytes of the regular file `fd`, in
// file order, as SEEK_DATA/SEEK_HOLE report them (a file system may report
// zeros it stores as data, never data as a hole). Extents are clipped to
// `size`, so a file that grew after `size` was taken is listed as it was.
// A file system that cannot tell holes apart (no SEEK_DATA: EINVAL or
// ENOTSUP) gets one extent covering the whole size; an empty file or a file
// of holes only gets none. The file offset of `fd` is left unchanged only in
// the sense that it is not used: reads must use pread.
bool ListDataExtents(int fd, uint64_t size, std::vector<Extent>* out);

// Turns data extents (in file order, as ListDataExtents lists them) into
// the ranges a reader takes, in place: each extent is widened to multiples
// of `unit` (clipped to `size`), and ranges that then overlap, touch or lie
// less than `min_gap` bytes apart become one. The result is in file order,
// without overlaps, and covers every byte of the extents.
void WidenExtents(std::vector<Extent>* extents, uint64_t size, uint64_t unit, uint64_t min_gap);

// Makes `fd` a file of `size` bytes that are all a hole: whatever it held is
// dropped (ftruncate to 0, then to `size`). Writing only the data extents
// afterwards gives a copy that allocates no more than the source. On a file
// system without holes the file is filled with zeros by the file system, so
// the bytes are right either way.
bool MakeHoleFile(int fd, uint64_t size);

// Whether files made in the directory `dirfd` keep holes unallocated. Probed
// with an unnamed temporary file (O_TMPFILE) that never appears in the
// directory, so the directory and its times stay as they were. A file
// system without O_TMPFILE (vfat, most network file systems) is answered
// "no" without touching it: holes are then never relied on. Returns false
// with errno only when the probe file could be made but not measured.
bool ProbeHoles(int dirfd, bool* holes);

}  // namespace os
