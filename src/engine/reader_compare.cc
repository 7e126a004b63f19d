// The reader's destination listing and the per-entry overwrite decision.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "engine/list_buf.h"
#include "engine/reader.h"
#include "engine/run_context.h"
#include "util/console.h"
#include "util/debug.h"
#include "util/path_array.h"

namespace engine {

void Reader::FoldInto(std::string_view name, std::string* out) const { *out = FoldCase(name); }

bool Reader::ReadDstListing(int dstfd, const DirSnapshot* pre) {
  HeldListing held(ahead_.get(), pre);
  dst_stat_.Clear();
  dst_buckets_.clear();
  have_listing_ = false;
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
    listed = dst_snap_.Load(&dir, nullptr);
    snap = &dst_snap_;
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
      if (err == ENOENT) continue;
      errno = err;
      AddCount(ctx_->Cur().wErrFiles);
      ctx_->ConfirmErr("FindNextFile(stat)", name, 0);
      return false;
    }
    if (info.kind == os::EntryType::kSymlink && follow_) {
      // Links are followed in this run: compare with what the link points to.
      os::EntryInfo t;
      if (os::StatAt(dir.fd(), name, true, &t) && t.kind == os::EntryType::kFile) info = t;
    }
    if (ctx_->Params().debugFlags & 0x8) {
      DBG("dir(d) %s size=%llu mode=%o\n", name, (unsigned long long)info.size, info.mode);
    }
    const char* f = nullptr;
    if (fold_) {
      FoldInto(name, &folded);
      f = folded.c_str();
    }
    if (!dst_stat_.Append(name, info, {}, f, f ? folded.size() : 0)) {
      ctx_->ConfirmErr("Can't alloc memory(dstStatBuf)", nullptr, CE_FATAL | CE_NOSYSMSG);
      return false;
    }
  }
  // Chained hash table over the records: an odd bucket count of at least 7,
  // each record appended at the end of its bucket's chain.
  size_t n = dst_stat_.Count() | 7;
  dst_buckets_.assign(n, nullptr);
  for (FileStat* r = dst_stat_.First(); r != dst_stat_.End(); r = r->Next()) {
    r->hashNext = nullptr;
    FileStat** slot = &dst_buckets_[r->nameHash % n];
    while (*slot) slot = &(*slot)->hashNext;
    *slot = r;
  }
  have_listing_ = true;
  return true;
}

FileStat* Reader::FindDstName(std::string_view folded) {
  if (!have_listing_ || dst_buckets_.empty()) return nullptr;
  uint32_t h = NameHash(folded.data(), folded.size());
  for (FileStat* r = dst_buckets_[h % dst_buckets_.size()]; r; r = r->hashNext) {
    if (r->nameHash == h && std::string_view(r->Folded()) == folded) return r;
  }
  return nullptr;
}

FileStat* Reader::FindDst(const FileStat* src) { return FindDstName(src->Folded()); }

bool Reader::CompareEntry(FileStat* src, FileStat* dst) {
  const RunParams& p = ctx_->Params();
  if (ctx_->Paths().dup_rename_active()) {
    int n = src->dupNum;
    NextDupName(src->Folded(), false, &n,
                [this](std::string_view cand) { return FindDstName(cand) != nullptr; });
    src->dupNum = n;
    return true;
  }
  dst->flags |= FSF_COUNTERPART;
  if (src->Name() != dst->Name())
    src->flags |= FSF_CASE_DIFFERS;
  else
    src->flags &= uint8_t(~FSF_CASE_DIFFERS);

  ListBuf* list = ctx_->List();
  if (src->linkDev == dst->linkDev && src->linkIno == dst->linkIno) {
    // The destination entry is the source itself (a hard link of it, or the
    // source reached along another path): the pair counts as copied.
    AddCount(ctx_->Cur().skipFiles);
    AddCount(ctx_->Cur().skipTrans, dst->fileSize);
    if (list && list->Active())
      list->PutList(DstPathOf(src), LK_SKIP | LK_HARDLINK, src->lastWriteTime,
                    int64_t(src->fileSize));
    return false;
  }
  CompareStamp a{src->lastWriteTime, src->creationTime, int64_t(src->fileSize)};
  CompareStamp b{dst->lastWriteTime, dst->creationTime, int64_t(dst->fileSize)};
  if ((p.debugFlags & 0x1) && list) {
    list->PutList(
        Format("DBG(compare): mode:%d flag=%llx fs=%x/%x grace=%lld/%lld mtime=%llx/%llx "
               "ctime=%llx/%llx attr=%x/%x resv=%x/%x size=%lld/%lld fname=%.99s",
               p.overWrite, (unsigned long long)p.flags, cmp_.src_fs, cmp_.dst_fs,
               (long long)p.timeDiffGrace,
               (long long)EffectiveGrace(cmp_, a.write_time, b.write_time),
               (unsigned long long)a.write_time, (unsigned long long)b.write_time,
               (unsigned long long)a.create_time, (unsigned long long)b.create_time, src->mode,
               dst->mode, 0u, 0u, (long long)a.size, (long long)b.size, src->name),
        LK_TEXT, -1, -1);
  }
  OverWrite ow = IsOverWrite(p.overWrite, cmp_, a, b);
  if (ow == OverWrite::kBadPolicy) {
    DBG("x=%p, %p\n", static_cast<void*>(src), static_cast<void*>(dst));
    ctx_->ConfirmErr("Internal Error(IsOverWrite)", PathOf(src), CE_FATAL | CE_NOSYSMSG);
    return false;
  }
  bool write = ow == OverWrite::kWrite;
  // A link meets a non-link: never equal when links are copied as links.
  if (!write && !follow_ && src->IsLink() != dst->IsLink()) write = true;
  if (write) {
    if ((p.verifyFlags & VF_RECOPY_SKIP) && dst->lastWriteTime == kMarkTime && !dst->IsLink()) {
      // An earlier run copied it and stopped before its verification set
      // the real time: it is verified now instead of copied again, and a
      // move's source waits for that verification.
      reverified_ = true;
      if (!FlushLazyDirs()) return false;
      if (moves_ && !AddMove(src, kMoveWaiting)) return false;
      SendRecord(ReqReverify, src);
      return false;
    }
    if (dst->IsLink() && (!src->IsLink() || follow_)) src->flags |= FSF_REMOVE_FIRST;
    return true;
  }
  // The verify command compares the pairs it would not copy by digest.
  if ((p.flags & CF_LISTING_ONLY) && (p.verifyFlags & (VF_VERIFY | VF_VERIFY_SRC))) {
    if (!VerifyPair(src, dst) && !ctx_->IsAborted()) {
      if (ListBuf* l = ctx_->List(); l && l->Active())
        l->PutList(vdst_path_, LK_LISTED | LK_VERIFY_FAILED, -1, -1);
    }
  }
  AddCount(ctx_->Cur().skipFiles);
  AddCount(ctx_->Cur().skipTrans, dst->fileSize);
  if (src->flags & FSF_CASE_DIFFERS) {
    if (FlushLazyDirs()) SendRecord(ReqRenameCase, src);
  }
  return false;
}

}  // namespace engine
