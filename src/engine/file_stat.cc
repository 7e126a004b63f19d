/*
 * Packs directory entries into one growing buffer as records of varying length: a fixed header,
 * the name, then an optional link target and an optional folded name. Append works out the whole
 * record's size first, grows the buffer if needed, writes at the used end and only then advances
 * the used size. A failed append therefore leaves the used size and the count as they were. recLen
 * leads from one record to the next, and Truncate follows it to recount the records it keeps.
 */
#include "engine/file_stat.h"

#include <cerrno>
#include <cstring>

#include "util/hash_table.h"

namespace engine {

namespace {
constexpr size_t kGrowStep = 256 * 1024;
size_t Align8(size_t n) { return (n + 7) & ~size_t(7); }
}  // namespace

bool FileStatBuf::Init(size_t max_size) {
  count_ = 0;
  if (max_size < kGrowStep) max_size = kGrowStep;
  return buf_.Init(max_size, kGrowStep);
}

FileStat* FileStatBuf::Append(std::string_view name, const os::EntryInfo& info,
                              std::string_view link_target, const char* folded, size_t folded_len) {
  if (name.size() > kMaxNameLen || link_target.size() > kMaxLinkLen ||
      folded_len > 4 * kMaxNameLen) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  size_t off_link = sizeof(FileStat) + name.size() + 1;
  size_t copy_len = Align8(off_link + (link_target.empty() ? 0 : link_target.size() + 1));
  size_t rec_len = folded ? Align8(copy_len + folded_len + 1) : copy_len;
  // Keep room for the largest record after every append so that the next
  // one never has to fail halfway.
  size_t need = buf_.UsedSize() + rec_len + kMaxFileStatSize;
  if (need > buf_.Size()) {
    // Rounds up to whole steps: a need of 300000 bytes gives 524288, two steps of 262144. At the
    // maximum the spare room is given up, but this record must still fit.
    size_t want = (need + kGrowStep - 1) / kGrowStep * kGrowStep;
    if (want > buf_.MaxSize()) want = buf_.MaxSize();
    if (want < buf_.UsedSize() + rec_len || !buf_.Grow(want)) {
      errno = ENOMEM;
      return nullptr;
    }
  }
  auto* r = reinterpret_cast<FileStat*>(buf_.UsedEnd());
  // Truncate leaves old bytes behind, so the header has to be cleared: linkOff and foldOff are set
  // only when present, and 0 means none.
  memset(r, 0, sizeof(FileStat));
  r->fd = r->dataFd = -1;
  r->creationTime = info.btime;
  r->lastAccessTime = info.atime;
  r->lastWriteTime = info.mtime;
  r->writeTimeRem = info.mtime_rem;
  r->accessTimeRem = info.atime_rem;
  r->fileSize = info.kind == os::EntryType::kFile ? info.size : 0;
  r->mode = info.mode;
  r->uid = info.uid;
  r->gid = info.gid;
  r->rdev = info.rdev;
  r->linkDev = info.dev;
  r->linkIno = info.ino;
  r->changeTime = info.ctime_ns;
  r->nlink = info.nlink;
  r->recLen = uint32_t(rec_len);
  r->copyLen = uint32_t(copy_len);
  r->nameLen = uint16_t(name.size());
  memcpy(r->name, name.data(), name.size());
  r->name[name.size()] = 0;
  char* base = reinterpret_cast<char*>(r);
  if (!link_target.empty()) {
    r->linkOff = uint16_t(off_link);
    r->linkLen = uint16_t(link_target.size());
    memcpy(base + off_link, link_target.data(), link_target.size());
    base[off_link + link_target.size()] = 0;
  }
  // nameHash covers the same bytes that Folded() returns, so a lookup has to hash that form.
  if (folded) {
    r->foldOff = uint16_t(copy_len);
    memcpy(base + copy_len, folded, folded_len);
    base[copy_len + folded_len] = 0;
    r->nameHash = NameHash(folded, folded_len);
  } else {
    r->nameHash = NameHash(name.data(), name.size());
  }
  buf_.SetUsedSize(buf_.UsedSize() + rec_len);
  ++count_;
  return r;
}

// `used` must be 0 or a record boundary, such as an earlier Used(); otherwise the walk also counts
// a record that is cut off.
void FileStatBuf::Truncate(size_t used) {
  if (used == 0) {
    count_ = 0;
  } else {
    size_t n = 0;
    for (size_t off = 0; off < used; off += At(off)->recLen) ++n;
    count_ = n;
  }
  buf_.SetUsedSize(used);
}

uint32_t NameHash(const char* s, size_t len) { return util::MakeHash32(s, len); }

}  // namespace engine
