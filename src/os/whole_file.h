// Reading and replacing small files whole (settings, lists).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace os {

// Reads the regular file `path` into `out`. Refuses directories and special
// files (EISDIR, EINVAL) without blocking on a FIFO, and files larger than
// `max_size` (EFBIG). False with errno set.
bool ReadWholeFile(const std::string& path, size_t max_size, std::string* out);

// Replaces the contents of `path` with `data`: the text is written to a
// temporary file in the same directory, flushed, and renamed over `path`, so
// readers see either the old or the new file, never a torn one. When `path`
// is a symbolic link the file it points to is replaced. An existing file keeps
// its permission bits; a new one gets `new_mode`. False with errno set (the
// old file is then untouched).
bool ReplaceFile(const std::string& path, std::string_view data, mode_t new_mode);

// Whether ReplaceFile could put a file at `path` now, without writing
// anything there: its directory exists and takes new files, and `path` (or
// the file a symbolic link there leads to) is missing or a regular file that
// may be replaced. False with errno set: EISDIR (a directory), ENOENT or
// ENOTDIR (no such directory), EACCES or EROFS (the directory takes no new
// files), EPERM (an immutable or append-only file, or another user's file
// in a sticky directory), EINVAL (not a regular file).
bool CheckReplaceable(const std::string& path);

}  // namespace os
