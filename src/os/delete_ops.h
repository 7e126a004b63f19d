// System calls the deletion procedures need beyond fs_ops.h: random bytes,
// renames that never replace, opening a file for overwriting in place, and
// waiting for a directory's entries to change. Every function returns false
// (or -1) with errno set on failure. Any thread; descriptors belong to the
// caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/fd.h"
#include "os/fs_ops.h"

namespace os {

// Fills `buf` from the kernel's random source (getrandom).
bool RandomBytes(void* buf, size_t len);

// Renames `oldname` to `newname` inside `dirfd`; fails with EEXIST instead of
// replacing an entry that already has the new name.
bool RenameNoReplaceAt(int dirfd, const char* oldname, const char* newname);

// Opens the regular file `name` in `dirfd` for writing in place, never
// following a final symlink and never blocking on a FIFO or device; anything
// but a regular file fails with EINVAL. `info` receives the opened file's
// own metadata (link count included).
bool OpenForOverwriteAt(int dirfd, const char* name, UniqueFd* out, EntryInfo* info);

// Writes all of `len` bytes at `offset`, retrying EINTR and short writes.
// Returns the count written or -1 with errno set.
int64_t PwriteFull(int fd, const void* buf, size_t len, uint64_t offset);

// Watches one directory for entries created, removed or renamed in it
// (inotify). One thread at a time.
class DirWatch {
 public:
  DirWatch() = default;
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // Starts watching the directory `name` of `dirfd` (no final symlink).
  bool Watch(int dirfd, const char* name);
  // Waits up to `timeout_ms` for a change and consumes every pending event:
  // 1 when something changed, 0 on time-out, -1 on failure.
  int Wait(uint32_t timeout_ms);

 private:
  UniqueFd ifd_;
};

// Removes the empty directory `name` of `dirfd`. With `wait`, a directory
// that is not empty yet (something inside is still going away) is watched and
// tried again as it changes, up to ten changes of 100 ms at most each.
bool RemoveDirWaiting(int dirfd, const char* name, bool wait);

}  // namespace os
