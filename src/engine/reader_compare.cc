// The reader's per-entry overwrite decision against the destination.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "engine/list_buf.h"
#include "engine/reader.h"
#include "engine/run_context.h"
#include "engine/verify_pairing.h"
#include "util/console.h"
#include "util/debug.h"
#include "util/path_array.h"

namespace engine {

const std::string& Reader::DstPathOf(const FileStat* rec) {
  const size_t base_len = ctx_->Paths().source(src_index_).base_dir.size();
  vdst_path_.assign(ctx_->Paths().dst_path());
  if (src_path_.size() > base_len) vdst_path_.append(src_path_, base_len, std::string::npos);
  vdst_path_.append(rec->name, rec->nameLen);
  return vdst_path_;
}

bool Reader::CompareEntry(FileStat* src, FileStat* dst) {
  if (ctx_->Paths().dup_rename_active()) {
    int n = src->dupNum;
    NextDupName(src->Folded(), false, &n,
                [this](std::string_view cand) { return dst_.FindName(cand) != nullptr; });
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
  if ((cfg_.debug_flags & 0x1) && list) {
    list->PutList(
        util::Format("DBG(compare): mode:%d flag=%llx fs=%x/%x grace=%lld/%lld mtime=%llx/%llx "
                     "ctime=%llx/%llx attr=%x/%x resv=%x/%x size=%lld/%lld fname=%.99s",
                     cfg_.overwrite, (unsigned long long)cfg_.flags, cmp_.src_fs, cmp_.dst_fs,
                     (long long)cfg_.time_grace,
                     (long long)EffectiveGrace(cmp_, a.write_time, b.write_time),
                     (unsigned long long)a.write_time, (unsigned long long)b.write_time,
                     (unsigned long long)a.create_time, (unsigned long long)b.create_time,
                     src->mode, dst->mode, 0u, 0u, (long long)a.size, (long long)b.size, src->name),
        LK_TEXT, -1, -1);
  }
  OverWrite ow = IsOverWrite(cfg_.overwrite, cmp_, a, b);
  if (ow == OverWrite::kBadPolicy) {
    DBG("x=%p, %p\n", static_cast<void*>(src), static_cast<void*>(dst));
    ctx_->ConfirmErr("Internal Error(IsOverWrite)", PathOf(src), CE_FATAL | CE_NOSYSMSG);
    return false;
  }
  bool write = ow == OverWrite::kWrite;
  // A link meets a non-link: never equal when links are copied as links.
  if (!write && !cfg_.follow && src->IsLink() != dst->IsLink()) write = true;
  if (write) {
    if ((cfg_.verify_flags & VF_RECOPY_SKIP) && dst->lastWriteTime == kMarkTime && !dst->IsLink()) {
      // An earlier run copied it and stopped before its verification set
      // the real time: it is verified now instead of copied again, and a
      // move's source waits for that verification.
      reverified_ = true;
      if (!FlushLazyDirs()) return false;
      if (moves_ && !AddMove(src, kMoveWaiting)) return false;
      SendRecord(ReqReverify, src);
      return false;
    }
    if (dst->IsLink() && (!src->IsLink() || cfg_.follow)) src->flags |= FSF_REMOVE_FIRST;
    return true;
  }
  // The verify command compares the pairs it would not copy by digest.
  if ((cfg_.flags & CF_LISTING_ONLY) && (cfg_.verify_flags & (VF_VERIFY | VF_VERIFY_SRC))) {
    vsrc_path_.assign(src_path_);
    vsrc_path_.append(src->name, src->nameLen);
    DstPathOf(dst);
    if (!pairing_->Compare(level_fd_, src, vsrc_path_, level_dstfd_, dst, vdst_path_) &&
        !ctx_->IsAborted()) {
      if (ListBuf* l = ctx_->List(); l && l->Active())
        l->PutList(vdst_path_, LK_LISTED | LK_VERIFY_FAILED, -1, -1);
    }
  }
  AddCount(ctx_->Cur().skipFiles);
  AddCount(ctx_->Cur().skipTrans, dst->fileSize);
  if (src->flags & FSF_CASE_DIFFERS) {
    if (FlushLazyDirs()) SendRecord(ReqRenameCase, src);
  }
  if (moves_ && execute_ && cfg_.overwrite != OW_NONE &&
      (cfg_.verify_flags & (VF_VERIFY | VF_VERIFY_SRC)) && !(cfg_.flags & CF_LISTING_ONLY) &&
      src->IsFile() && !dst->IsDir()) {
    // A verifying move deletes no source on its size and time alone: the
    // pair is compared by its data first, and the source waits for that.
    reverified_ = true;
    if (!FlushLazyDirs()) return false;
    if (!AddMove(src, kMoveWaiting)) return false;
    SendRecord(ReqVerifyPair, src);
  }
  return false;
}

}  // namespace engine
