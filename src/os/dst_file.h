// Creating destination files for the copy engine's writer without ever
// writing through something planted at the name: a symbolic link, a FIFO or
// a device node is never opened for writing.
#pragma once

#include <cstdint>

#include "os/fd.h"

namespace os {

// Creates (or truncates) the regular file `name` in `dirfd` for writing,
// mode 0600 when new. Never follows a final symlink and never blocks on a
// FIFO. When something other than a regular file is at the name the call
// fails with errno ELOOP (a symlink), EISDIR (a directory) or ENXIO (a FIFO,
// socket or device) and nothing was written. With `direct` O_DIRECT is asked
// for; *is_direct tells whether the file system took it. With `only_new` an
// existing entry is left alone and the call fails with EEXIST. `*fresh`
// (when given) tells whether the file was made by this call. Any thread.
bool CreateRegularAt(int dirfd, const char* name, bool direct, UniqueFd* out, bool* is_direct,
                     bool only_new = false, bool* fresh = nullptr);

// Copies the bytes of `in` from offset 0 to its end into `out` at offset 0,
// through the page cache (copy_file_range, or read and write where the file
// systems do not take it). `*copied` gets the count. False with errno set.
// Any thread.
bool CopyFileData(int in, int out, uint64_t* copied);

// Creates the symbolic link `name` in `dirfd` pointing at `target`
// (NUL-terminated bytes).
bool MakeSymlinkAt(const char* target, int dirfd, const char* name);

// True when the entry `name` in `dirfd` (not followed) is a directory.
bool IsDirAt(int dirfd, const char* name);

}  // namespace os
