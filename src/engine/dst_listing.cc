/*
 * Turns one destination directory into file records and a hash table over them, so that source
 * entries can be looked up by name. Read takes the entries from a snapshot, either one read ahead
 * or its own, adjusts links, appends a record for each and then chains the records by name hash.
 * The complete flag is set as the last step, and FindName finds nothing without it, so a listing
 * that broke off is not mistaken for a directory lacking those names.
 */
#include "engine/dst_listing.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "engine/run_context.h"
#include "engine/walk_ahead.h"
#include "os/dir.h"
#include "util/debug.h"
#include "util/path_array.h"

namespace engine {

bool DstListing::Read(int dstfd, const DirSnapshot* pre, WalkAhead* ahead) {
  // Lives until the method returns, since snap may point at `pre` throughout and every return path
  // has to give it back.
  HeldListing held(ahead, pre);
  stat_.Clear();
  // The buckets point into the records just cleared, so both go together.
  buckets_.clear();
  complete_ = false;
  os::DirReader dir;
  // A second descriptor enumerates; `dstfd` stays the parent of *at calls.
  if (!dir.Open(dstfd, ".", true)) {
    AddCount(ctx_->Cur().wErrDirs);
    ctx_->ConfirmErr("FindFirstFileEx(stat)", ctx_->Paths().dst_path().c_str(), 0);
    return false;
  }
  std::string folded;
  const DirSnapshot* snap = pre;
  bool listed = true;
  if (!snap) {
    listed = snap_.Load(&dir, nullptr);
    snap = &snap_;
  }
  if (!listed) {
    AddCount(ctx_->Cur().wErrFiles);
    ctx_->ConfirmErr("FindNextFile(stat)", ctx_->Paths().dst_path().c_str(), 0);
    return false;
  }
  for (size_t i = 0; i < snap->Count(); ++i) {
    const char* name = snap->Name(i);
    os::EntryInfo info = snap->Info(i);
    if (int err = snap->Error(i)) {
      // An entry that vanished between listing and stat is skipped; another error ends the
      // listing, as a gap would look like a missing file.
      if (err == ENOENT) continue;
      errno = err;
      AddCount(ctx_->Cur().wErrFiles);
      ctx_->ConfirmErr("FindNextFile(stat)", name, 0);
      return false;
    }
    if (info.kind == os::EntryType::kSymlink && cfg_.follow) {
      // Links are followed in this run: compare with what the link points to.
      os::EntryInfo t;
      // A dangling link, or one to something other than a regular file, keeps its own metadata and
      // stays a link.
      if (os::StatAt(dir.fd(), name, true, &t) && t.kind == os::EntryType::kFile) info = t;
    }
    if (cfg_.debug_flags & 0x8) {
      DBG("dir(d) %s size=%llu mode=%o\n", name, (unsigned long long)info.size, info.mode);
    }
    const char* f = nullptr;
    if (cfg_.fold) {
      folded = util::FoldCase(name);
      f = folded.c_str();
    }
    if (!stat_.Append(name, info, {}, f, f ? folded.size() : 0)) {
      ctx_->ConfirmErr("Can't alloc memory(dstStatBuf)", nullptr, CE_FATAL | CE_NOSYSMSG);
      return false;
    }
  }
  // Chained hash table over the records: an odd bucket count of at least 7,
  // each record appended at the end of its bucket's chain.
  size_t n = stat_.Count() | 7;
  // Setting the low three bits never lowers the count, so there is at least one bucket per record:
  // 0 records give 7 buckets, 20 give 23.
  buckets_.assign(n, nullptr);
  for (FileStat* r = stat_.First(); r != stat_.End(); r = r->Next()) {
    r->hashNext = nullptr;
    FileStat** slot = &buckets_[r->nameHash % n];
    while (*slot) slot = &(*slot)->hashNext;
    *slot = r;
  }
  complete_ = true;
  return true;
}

FileStat* DstListing::FindName(std::string_view folded) {
  if (!complete_ || buckets_.empty()) return nullptr;
  uint32_t h = NameHash(folded.data(), folded.size());
  for (FileStat* r = buckets_[h % buckets_.size()]; r; r = r->hashNext) {
    // Different names can share a bucket or even a hash, so the text decides.
    if (r->nameHash == h && std::string_view(r->Folded()) == folded) return r;
  }
  return nullptr;
}

}  // namespace engine
