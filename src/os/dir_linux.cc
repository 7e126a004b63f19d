/*
 * Lists a directory by having getdents64 fill a 64 KiB buffer with many records and handing them
 * out one per call of Next. Adopt, which Open ends in, empties the window [pos_, end_), so the
 * first Next fetches a batch; later calls walk it and fetch again once it is used up.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/dir.h"

namespace os {
namespace {

constexpr size_t kDirBufSize = 64 * 1024;

struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

EntryType FromDType(unsigned char t) {
  switch (t) {
    case DT_REG:
      return EntryType::kFile;
    case DT_DIR:
      return EntryType::kDir;
    case DT_LNK:
      return EntryType::kSymlink;
    case DT_FIFO:
      return EntryType::kFifo;
    case DT_SOCK:
      return EntryType::kSocket;
    case DT_CHR:
      return EntryType::kChar;
    case DT_BLK:
      return EntryType::kBlock;
    default:
      return EntryType::kUnknown;
  }
}

}  // namespace

DirReader::DirReader() = default;
DirReader::~DirReader() = default;

bool DirReader::Open(int dirfd, const char* path, bool nofollow) {
  int fd = ::openat(dirfd, path,
                    O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (nofollow ? O_NOFOLLOW : 0));
  if (fd < 0) return false;
  Adopt(UniqueFd(fd));
  return true;
}

void DirReader::Adopt(UniqueFd fd) {
  fd_ = std::move(fd);
  pos_ = end_ = 0;
}

bool DirReader::Next(DirEntry* e) {
  // Allocated on first use and kept when another directory is adopted, so a reused reader
  // allocates once.
  if (!buf_) buf_.reset(new char[kDirBufSize]);
  for (;;) {
    if (pos_ >= end_) {
      long n = ::syscall(SYS_getdents64, fd_.get(), buf_.get(), kDirBufSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) {
        // A successful call leaves errno alone, so an older value would pass for a failure.
        errno = 0;
        return false;
      }
      pos_ = 0;
      end_ = size_t(n);
    }
    auto* d = reinterpret_cast<LinuxDirent64*>(buf_.get() + pos_);
    // Steps on before the dot check: its `continue` would otherwise meet the same record forever.
    pos_ += d->d_reclen;
    const char* n = d->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    e->name = n;
    e->ino = d->d_ino;
    e->type = FromDType(d->d_type);
    return true;
  }
}

EntryType StatType(int dirfd, const char* name, bool follow) {
  EntryType t = EntryType::kUnknown;
  // The result can be dropped, since a failure leaves `t` at kUnknown.
  GetEntryType(dirfd, name, follow, &t);
  return t;
}

bool GetEntryType(int dirfd, const char* name, bool follow, EntryType* out) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return false;
  *out = EntryTypeFromMode(st.st_mode);
  return true;
}

}  // namespace os
