// Creating destination files for the copy engine's writer without ever
// writing through something planted at the name: a symbolic link, a FIFO or
// a device node is never opened for writing.
#pragma once

#include <cstdint>

#include "os/fd.h"

namespace os {

// How CreateRegularAt is to make a destination file, and what it found.
struct DstCreate {
  bool direct = false;    // ask for O_DIRECT
  bool only_new = false;  // leave an existing entry alone: fail with EEXIST
  // Remove whatever is at the name (not a directory) and make the file anew,
  // instead of emptying an existing file in place.
  bool replace = false;
  // The file the data comes from: an entry at the name that is this very
  // file (same device and inode: a hard link, or the source reached along
  // another path) is never opened, truncated or removed; the call fails with
  // EEXIST and sets `same_file`.
  bool has_src = false;
  uint64_t src_dev = 0, src_ino = 0;
  // Permission bits a file made by the call is created with (the umask and a
  // default ACL of the directory apply).
  uint32_t mode = 0600;
  // Results.
  bool is_direct = false;  // the file system took O_DIRECT
  bool fresh = false;      // the file was made by this call
  uint32_t made_mode = 0;  // permission bits of the made file (st_mode & 07777)
  bool same_file = false;  // the entry at the name is the source file itself
};

// Creates the regular file `name` in `dirfd` for writing, with `how->mode`
// when new, or opens the regular file there and empties it. Never follows a
// final symlink and never blocks on a FIFO. When something other than a
// regular file is at the name the call fails with errno ELOOP (a symlink),
// EISDIR (a directory) or ENXIO (a FIFO, socket or device) and nothing was
// written. An existing file with further names (hard links) is never written
// through, since that would change the other names too: its name is given a
// new file.
//
// The file carries an open-file-description write lock for as long as the
// returned descriptor is open, so that two runs never write one file at
// once: a file another process holds locked is left as it is, and so is a
// name another process has just put a file of its own at; the call fails
// with EBUSY. A regular file at the name is removed (replace, or further
// names) only with its lock held. File systems without such locks are
// written unlocked. Any thread.
bool CreateRegularAt(int dirfd, const char* name, DstCreate* how, UniqueFd* out);

// Creates a regular file in `dirfd` that has no name (O_TMPFILE), mode
// 0600, for writing (O_DIRECT as `how` asks; `how->is_direct` tells). It
// disappears with its last descriptor, even when the process is killed.
// Where the file system makes no such files, the file `name` is created as
// CreateRegularAt does and its name removed at once, so that it too lives
// only as long as its descriptor; `*named` then tells so. False with errno
// set.
bool CreateUnnamedAt(int dirfd, const char* name, DstCreate* how, UniqueFd* out, bool* named);

// True when `name` in `dirfd` (not followed) is the file `dev`/`ino`.
bool IsFileAt(int dirfd, const char* name, uint64_t dev, uint64_t ino);

// Copies the bytes of `in` from offset 0 to its end into `out` at offset 0,
// through the page cache (copy_file_range, or read and write where the file
// systems do not take it). `*copied` gets the count. False with errno set.
// Any thread.
bool CopyFileData(int in, int out, uint64_t* copied);

// A second descriptor for writing the very file `fd` is open on (not a
// name, which another process may have reused), without O_DIRECT.
bool ReopenForWrite(int fd, UniqueFd* out);

// Creates the symbolic link `name` in `dirfd` pointing at `target`
// (NUL-terminated bytes).
bool MakeSymlinkAt(const char* target, int dirfd, const char* name);

// True when the entry `name` in `dirfd` (not followed) is a directory.
bool IsDirAt(int dirfd, const char* name);

}  // namespace os
