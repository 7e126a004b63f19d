// Directory enumeration in the order the file system returns entries.
#pragma once

#include <cstdint>
#include <memory>

#include "os/entry_type.h"
#include "os/fd.h"

namespace os {

struct DirEntry {
  const char* name;  // valid until the next call of Next
  uint64_t ino;
  EntryType type;  // kUnknown when the file system does not say
};

// Reads the entries of one open directory. One thread at a time.
class DirReader {
 public:
  DirReader();
  ~DirReader();
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;

  // Opens `path` relative to `dirfd` (AT_FDCWD for a plain path) as a
  // directory, never following a final symlink when `nofollow` is set.
  bool Open(int dirfd, const char* path, bool nofollow);
  // Takes ownership of an open directory descriptor.
  void Adopt(UniqueFd fd);
  // Next entry other than "." and "..". Returns false at the end (errno 0)
  // or on failure (errno set).
  bool Next(DirEntry* e);
  int fd() const { return fd_.get(); }
  void Close() {
    fd_.Reset();
    pos_ = end_ = 0;
  }
  // Gives the descriptor up (for use as a parent of *at calls).
  UniqueFd TakeFd() { return std::move(fd_); }

 private:
  UniqueFd fd_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0, end_ = 0;
};

// Type of `name` in `dirfd` (AT_FDCWD for a plain path) from fstatat,
// following a final symlink when `follow` is set. kUnknown when it fails.
EntryType StatType(int dirfd, const char* name, bool follow);
// The same with the failure reported: false with errno set.
bool GetEntryType(int dirfd, const char* name, bool follow, EntryType* out);

}  // namespace os
