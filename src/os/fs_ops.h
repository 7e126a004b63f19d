// File-system entry operations relative to open directory descriptors, for
// the copy engine's reader and writer. Every function returns false with
// errno set on failure (or a count / -1). Working through directory
// descriptors keeps trees deeper than PATH_MAX reachable and never
// re-resolves a path from the root. Any thread; descriptors belong to the
// caller.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "os/entry_type.h"
#include "os/fd.h"

struct timespec;

namespace os {

// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;

int64_t FileTimeFromUnix(int64_t sec, int64_t nsec);
// Splits a FILETIME into Unix seconds and nanoseconds (floor division).
void UnixFromFileTime(int64_t ft, int64_t* sec, int64_t* nsec);
// Current time as a FILETIME.
int64_t NowFileTime();

struct EntryInfo {
  EntryType kind = EntryType::kUnknown;
  uint32_t mode = 0;  // st_mode
  uint64_t size = 0;
  int64_t mtime = 0, atime = 0, btime = 0;  // FILETIME; btime 0 when unknown
  // Nanoseconds below the 100-ns unit of mtime and atime (0-99), so that
  // times can be copied to the nanosecond.
  uint8_t mtime_rem = 0, atime_rem = 0;
  uint64_t dev = 0, ino = 0;
  uint32_t nlink = 0, uid = 0, gid = 0;
  uint64_t rdev = 0;
  // Status change time in nanoseconds since 1970: whatever changes the
  // entry (its data, its size, its names, its attributes) moves it.
  int64_t ctime_ns = 0;
};

// statx of `name` in `dirfd` (AT_FDCWD for a path), following a final link
// when `follow` is set. An empty name with `dirfd` describes `dirfd` itself.
bool StatAt(int dirfd, const char* name, bool follow, EntryInfo* out);
bool StatFd(int fd, EntryInfo* out);

// Opens a directory for enumeration and as the parent of *at calls.
bool OpenDirAt(int dirfd, const char* name, bool nofollow, UniqueFd* out);

// Opens an existing regular file for writing without truncation or O_DIRECT.
bool OpenForWriteAt(int dirfd, const char* name, UniqueFd* out);

bool MakeDirAt(int dirfd, const char* name, uint32_t mode);
// Removes a file, link or special file (dir=false) or an empty directory.
bool RemoveAt(int dirfd, const char* name, bool dir);
bool RenameAt(int olddirfd, const char* oldname, int newdirfd, const char* newname);
// The same, but never replacing an entry at the new name (fails with EEXIST).
// Where the file system cannot rename so, the entry is linked to the new name
// and unlinked from the old one; a directory there fails with EINVAL.
bool RenameNoReplaceAt(int olddirfd, const char* oldname, int newdirfd, const char* newname);
bool SymlinkAt(const std::string& target, int dirfd, const char* name);
// Target of the symbolic link `name`.
bool ReadLinkAt(int dirfd, const char* name, std::string* target);
bool MakeNodeAt(int dirfd, const char* name, uint32_t mode, uint64_t rdev);
bool LinkAt(int olddirfd, const char* oldname, int newdirfd, const char* newname);

// Reserves `size` bytes of disk for `fd` (fallocate; ftruncate where the file
// system has no fallocate). The file size becomes `size`.
bool Preallocate(int fd, uint64_t size);
bool TruncateFd(int fd, uint64_t size);
// Last-access and last-write times (FILETIME, plus the nanoseconds below its
// 100-ns unit); a negative time leaves that time unchanged.
bool SetTimesFd(int fd, int64_t atime, int64_t mtime, uint32_t atime_rem = 0,
                uint32_t mtime_rem = 0);
// The same on `name` in `dirfd` without following a final link.
bool SetTimesAt(int dirfd, const char* name, int64_t atime, int64_t mtime, uint32_t atime_rem = 0,
                uint32_t mtime_rem = 0);
bool SetModeFd(int fd, uint32_t mode);
bool SetModeAt(int dirfd, const char* name, uint32_t mode);
bool SetOwnerFd(int fd, uint32_t uid, uint32_t gid);
bool SetOwnerAt(int dirfd, const char* name, uint32_t uid, uint32_t gid);
bool SyncData(int fd);
// Makes everything written to the file system holding `fd` durable
// (syncfs).
bool SyncFileSystem(int fd);
// Hints sequential reading of the whole file.
void AdviseSequential(int fd);
// Clears or sets O_DIRECT on an open descriptor.
bool SetDirect(int fd, bool on);

}  // namespace os
