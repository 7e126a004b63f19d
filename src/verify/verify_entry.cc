/*
 * Lays out one file's verify data as a single block in a DigestRing: header, destination path,
 * NUL, source path, NUL. Room for exactly that many bytes is reserved first, the block is filled
 * in place, and Commit comes last, when no field is still to be written. The end marker takes the
 * same path with both paths empty.
 */
#include "verify/verify_entry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace verify {

size_t VerifyEntrySize(const VerifyItem& item) {
  return sizeof(VerifyEntry) + item.dst_path.size() + 1 + item.src_path.size() + 1;
}

bool PushVerifyEntry(DigestRing* ring, const VerifyItem& item, const AbortFn& aborted) {
  if (item.dst_path.size() > UINT32_MAX || item.src_path.size() > UINT32_MAX) {
    errno = E2BIG;
    return false;
  }
  void* p = ring->Reserve(VerifyEntrySize(item), aborted);
  if (!p) return false;
  auto* e = new (p) VerifyEntry;
  e->file_id = item.file_id;
  e->size = item.size;
  e->mtime = item.mtime;
  e->mtime_rem = item.mtime_rem;
  e->state = item.state;
  // Must be set before the source path is copied: src_path() is found through dst_len. With
  // dst_len 3 it starts 4 bytes after the header.
  e->dst_len = static_cast<uint32_t>(item.dst_path.size());
  e->src_len = static_cast<uint32_t>(item.src_path.size());
  e->reread_src = item.reread_src ? 1 : 0;
  e->not_written = item.not_written ? 1 : 0;
  if (item.src_digest)
    std::memcpy(e->src_digest, item.src_digest, std::min(item.digest_len, sizeof e->src_digest));
  char* dst = const_cast<char*>(e->dst_path());
  if (!item.dst_path.empty()) std::memcpy(dst, item.dst_path.data(), item.dst_path.size());
  dst[item.dst_path.size()] = '\0';
  char* src = const_cast<char*>(e->src_path());
  if (!item.src_path.empty()) std::memcpy(src, item.src_path.data(), item.src_path.size());
  src[item.src_path.size()] = '\0';
  ring->Commit(p);
  return true;
}

bool PushVerifyEnd(DigestRing* ring, const AbortFn& aborted) {
  VerifyItem end;
  end.state = kStateEnd;
  return PushVerifyEntry(ring, end, aborted);
}

}  // namespace verify
