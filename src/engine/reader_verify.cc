// The verify command: pairs of existing files compared by the digests of
// both sides, without writing anything.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/list_buf.h"
#include "engine/reader.h"
#include "engine/run_context.h"
#include "util/debug.h"
#include "verify/file_digester.h"

namespace engine {

bool Reader::MakeDigest(DigestSide* side, int dirfd, const char* name, const FileStat* rec,
                        const std::string& path) {
  const RunParams& p = ctx_->Params();
  if (side->digester && !side->digester->Idle()) {
    DBG("MakeDigest: %s size=%llu mode=%o\n", path.c_str(), (unsigned long long)rec->fileSize,
        rec->mode);
    ctx_->ConfirmErr("Not clear ovl_list in MakeDigest", path.c_str(), CE_FATAL | CE_NOSYSMSG);
    return false;
  }
  const int type = digest::DigestTypeFromVerifyFlags(p.verifyFlags);
  if (side->digest.Type() != type && !side->digest.Init(type)) return false;
  if (rec->IsLink() && !follow_) {
    // A link copied as a link has no data of its own to compare.
    if (!side->digest.Reset()) return false;
    side->digest.GetZeroVal(side->value);
    return true;
  }
  if (!side->digester && rec->fileSize > 0) {
    auto d = std::make_unique<verify::FileDigester>();
    const uint32_t depth = std::max<uint32_t>(p.maxOvlNum, 1);
    if (!d->Init(p.maxOvlSize ? p.maxOvlSize : 1u << 20, depth, !(p.flags & CF_USE_OSCACHE_READ),
                 ctx_->NewAsyncIo(depth)))
      return false;
    side->digester = std::move(d);
  }
  if (!side->digester) {
    // An empty file is never opened: its digest is the empty-input value.
    if (!side->digest.Reset()) return false;
    side->digest.GetZeroVal(side->value);
    return true;
  }
  RunContext* ctx = ctx_;
  uint64_t* counter = side->dst ? &ctx_->Cur().verifyDstTrans : &ctx_->Cur().verifySrcTrans;
  if (side->digester->DigestAt(
          dirfd, name, follow_, rec->fileSize, &side->digest, side->value,
          [ctx] { return ctx->IsAborted(); }, [counter](uint64_t n) { AddCount(*counter, n); }))
    return true;
  const int err = errno;
  // A file that ended early is a short file, not a failed read.
  if (side->digester->failure() == verify::FileDigester::Failure::kRead && err != ENODATA) {
    errno = err;
    ctx_->ConfirmErr("MakeDigest(WaitOvl)", path.c_str(), 0);
  }
  return false;
}

const std::string& Reader::DstPathOf(const FileStat* rec) {
  const size_t base_len = ctx_->Paths().source(src_index_).base_dir.size();
  vdst_path_.assign(ctx_->Paths().dst_path());
  if (src_path_.size() > base_len) vdst_path_.append(src_path_, base_len, std::string::npos);
  vdst_path_.append(rec->name, rec->nameLen);
  return vdst_path_;
}

void Reader::ListSkipped(const std::string& path, const FileStat* rec) {
  ListBuf* l = ctx_->List();
  if (!l || !l->Active()) return;
  const uint32_t kind = rec->IsLink() && !follow_ ? LK_SYMLINK : LK_FILE;
  l->PutList(path, LK_SKIP | kind, rec->lastWriteTime, int64_t(rec->fileSize));
}

bool Reader::VerifyPair(const FileStat* src, const FileStat* dst) {
  vsrc_path_.assign(src_path_);
  vsrc_path_.append(src->name, src->nameLen);
  DstPathOf(dst);
  src_side_.dst = false;
  dst_side_.dst = true;
  // On two drives the writer reads the destination while this thread reads
  // the source; on one drive the two are read one after the other.
  const bool two = !ctx_->Queue().SameDrive();
  const int dfd = level_dstfd_;
  if (two) {
    ctx_->Side().Post(
        [this, dfd, dst] { return MakeDigest(&dst_side_, dfd, dst->name, dst, vdst_path_); });
  }
  const bool src_ok = MakeDigest(&src_side_, level_fd_, src->name, src, vsrc_path_);
  const bool dst_ok =
      two ? ctx_->Side().Wait() : MakeDigest(&dst_side_, dfd, dst->name, dst, vdst_path_);
  const size_t n = src_side_.digest.Size();
  const bool link = src->IsLink() && !follow_;
  if (src_ok && dst_ok && std::memcmp(src_side_.value, dst_side_.value, n) == 0) {
    AddCount(ctx_->Cur().verifyFiles);
    if (ListBuf* l = ctx_->List(); l && l->Active()) {
      l->PutList(vdst_path_, LK_VERIFY_OK | (link ? LK_SYMLINK : LK_FILE), dst->lastWriteTime,
                 int64_t(dst->fileSize), src_side_.value, n);
    }
    return true;
  }
  // A pair cut short by a cancel is neither verified nor failed.
  if (ctx_->IsAborted()) return false;
  AddCount(ctx_->Cur().rErrFiles);
  if (src_ok && dst_ok) {
    std::string msg = "Verify Error src:" + digest::DigestToHex(src_side_.value, n) +
                      " dst:" + digest::DigestToHex(dst_side_.value, n) + " ";
    ctx_->ConfirmErr(msg.c_str(), vdst_path_.c_str(), CE_NOSYSMSG);
  } else if (src_ok) {
    ctx_->ConfirmErr("Can't get dst digest", vdst_path_.c_str(), CE_NOSYSMSG);
  } else {
    ctx_->ConfirmErr("Can't get src digest", vsrc_path_.c_str(), CE_NOSYSMSG);
  }
  return false;
}

}  // namespace engine
