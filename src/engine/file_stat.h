// FileStat: the record of one directory entry, shared by the reader, the
// compare rules, the writer, deletion, move and verify. Records are packed one
// after another into byte buffers (FileStatBuf); a request in the ring carries
// a copy of the first copyLen bytes of its record as its payload, so
// everything the writer needs (including a symbolic link's target) lies
// within copyLen, and only the folded copy of the name (used for destination
// lookups on the reader side) lies beyond it.
//
// Threads: a FileStatBuf belongs to the thread that fills it (the reader);
// the open pool touches records of the current batch only under the
// open-queue lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "os/fs_ops.h"
#include "util/vbuf.h"

namespace engine {

// FileStat::flags bits.
constexpr uint8_t FSF_COUNTERPART = 0x01;   // the other side has the entry
constexpr uint8_t FSF_CASE_DIFFERS = 0x02;  // names differ in letter case only
constexpr uint8_t FSF_WRITESHARE = 0x04;    // source opened with write sharing (modification check)
constexpr uint8_t FSF_REMOVE_FIRST = 0x08;  // remove the destination entry before writing
constexpr uint8_t FSF_DIR_EQUAL = 0x10;     // directory compares equal
constexpr uint8_t FSF_HARDLINK = 0x20;      // sent as a hard link to an earlier member
constexpr uint8_t FSF_SPARSE = 0x40;        // source file with holes
constexpr uint8_t FSF_DEVICE_READ = 0x80;   // source opened for O_DIRECT reads (not in memory)

// FileStat::openError of a file found to be another kind of entry when it
// was opened: the low bits hold the os::EntryType it has become.
constexpr uint32_t kOpenTypeChanged = 0x40000000;

// FileStat::flags2 bits.
constexpr uint8_t FSF2_DST_DIR = 0x01;  // the destination's entry of this name is a directory

struct FileStat {
  uint64_t fileId;       // run-unique id (0 until processed)
  int32_t fd;            // source descriptor of an opened file, -1 none
  int32_t dataFd;        // second descriptor for data reads, -1 none
  int64_t creationTime;  // FILETIME (birth time; 0 when unknown)
  int64_t lastAccessTime;
  int64_t lastWriteTime;
  uint64_t fileSize;
  uint32_t mode;  // st_mode (type and permission bits); 0 marks a stream record
  uint32_t uid, gid;
  uint32_t openError;         // errno of a failed open, or kOpenTypeChanged | os::EntryType
  uint64_t rdev;              // device number of a character or block device
  uint64_t linkDev, linkIno;  // hard-link key
  int64_t changeTime;         // status change time as listed (ns since 1970)
  uint32_t nlink;
  uint8_t flags;  // FSF_*
  // Nanoseconds below the 100-ns unit of lastWriteTime / lastAccessTime.
  uint8_t writeTimeRem;
  uint8_t accessTimeRem;
  uint8_t flags2;       // FSF2_*
  int32_t filterState;  // 2 included, 3 directory entered but not itself included
  int32_t dupNum;       // duplicate number N: the destination name gets "(N)"
  uint32_t recLen;      // whole record, rounded up to 8
  uint32_t copyLen;     // record without the folded name, rounded up to 8
  uint32_t nameHash;    // hash of the folded name
  uint16_t nameLen;     // bytes of name, without the NUL
  uint16_t foldOff;     // offset of the folded name from the record start; 0 none
  uint16_t linkOff;     // offset of a symbolic link's target; 0 none
  uint16_t linkLen;     // bytes of the link target, without the NUL
  FileStat* hashNext;   // destination hash bucket chain
  FileStat* owner;      // stream record: its file
  const uint8_t* aclData;
  const uint8_t* eaData;
  uint32_t aclSize, eaSize;
  uint8_t verify[64];  // verify pipeline scratch
  char name[];         // NUL-terminated bytes; then the link target; then the folded name

  bool IsDir() const { return (mode & 0170000) == 0040000; }
  bool IsFile() const { return (mode & 0170000) == 0100000; }
  bool IsLink() const { return (mode & 0170000) == 0120000; }
  // FIFO, socket or device: never opened for reading.
  bool IsSpecial() const { return mode != 0 && !IsDir() && !IsFile() && !IsLink(); }
  std::string_view Name() const { return {name, nameLen}; }
  std::string_view LinkTarget() const {
    return linkOff ? std::string_view(reinterpret_cast<const char*>(this) + linkOff, linkLen)
                   : std::string_view();
  }
  const char* Folded() const {
    return foldOff ? reinterpret_cast<const char*>(this) + foldOff : name;
  }
  const FileStat* Next() const {
    return reinterpret_cast<const FileStat*>(reinterpret_cast<const uint8_t*>(this) + recLen);
  }
  FileStat* Next() {
    return reinterpret_cast<FileStat*>(reinterpret_cast<uint8_t*>(this) + recLen);
  }
};

// Largest name and link target this program copies (bytes, without NUL).
constexpr size_t kMaxNameLen = 255;
constexpr size_t kMaxLinkLen = 4095;
// Largest possible record.
constexpr size_t kMaxFileStatSize = sizeof(FileStat) + 2 * (kMaxNameLen + 1) + kMaxLinkLen + 1 + 16;

// A growable buffer of records, reserved at `max_size` and committed in
// 256 KiB steps (VBuf), so records never move while the buffer lives.
class FileStatBuf {
 public:
  bool Init(size_t max_size);
  void Release() {
    buf_.Release();
    count_ = 0;
  }
  // Appends a record for `name` with `info`; `link_target` (may be empty) is
  // stored for symbolic links, `folded` (may be null) is the lookup form of
  // the name. Null when the buffer cannot grow (errno ENOMEM).
  FileStat* Append(std::string_view name, const os::EntryInfo& info, std::string_view link_target,
                   const char* folded, size_t folded_len);
  // Drops every record from `used` on (a level's records are popped this way).
  void Truncate(size_t used);
  void Clear() { Truncate(0); }
  size_t Used() const { return buf_.UsedSize(); }
  size_t Count() const { return count_; }
  FileStat* First() { return reinterpret_cast<FileStat*>(buf_.Buf()); }
  FileStat* At(size_t offset) { return reinterpret_cast<FileStat*>(buf_.Buf() + offset); }
  FileStat* End() { return reinterpret_cast<FileStat*>(buf_.UsedEnd()); }

 private:
  VBuf buf_;
  size_t count_ = 0;
};

// Hash of a (folded) name: the program's common 32-bit hash.
uint32_t NameHash(const char* s, size_t len);

}  // namespace engine
