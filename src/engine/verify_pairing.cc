#include "engine/verify_pairing.h"

#include <cerrno>
#include <cstring>

#include "engine/list_buf.h"
#include "engine/run_context.h"
#include "util/debug.h"
#include "verify/file_digester.h"

namespace engine {

VerifyPairing::VerifyPairing(RunContext* ctx, const ReaderConfig& cfg) : ctx_(ctx), cfg_(cfg) {
  dst_side_.dst = true;
}

VerifyPairing::~VerifyPairing() = default;

bool VerifyPairing::MakeDigest(DigestSide* side, int dirfd, const char* name, const FileStat* rec,
                               const std::string& path) {
  if (side->digester && !side->digester->Idle()) {
    DBG("MakeDigest: %s size=%llu mode=%o\n", path.c_str(), (unsigned long long)rec->fileSize,
        rec->mode);
    ctx_->ConfirmErr("Not clear ovl_list in MakeDigest", path.c_str(), CE_FATAL | CE_NOSYSMSG);
    return false;
  }
  const int type = digest::DigestTypeFromVerifyFlags(cfg_.verify_flags);
  if (side->digest.Type() != type && !side->digest.Init(type)) return false;
  if (rec->IsLink() && !cfg_.follow) {
    // A link copied as a link has no data of its own to compare.
    if (!side->digest.Reset()) return false;
    side->digest.GetZeroVal(side->value);
    return true;
  }
  if (!side->digester && rec->fileSize > 0) {
    auto d = std::make_unique<verify::FileDigester>();
    if (!d->Init(cfg_.max_ovl_size, cfg_.max_ovl, cfg_.direct, ctx_->NewAsyncIo(cfg_.max_ovl)))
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
          dirfd, name, cfg_.follow, rec->fileSize, &side->digest, side->value,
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

void VerifyPairing::ListSkipped(const std::string& path, const FileStat* rec) {
  ListBuf* l = ctx_->List();
  if (!l || !l->Active()) return;
  const uint32_t kind = rec->IsLink() && !cfg_.follow ? LK_SYMLINK : LK_FILE;
  l->PutList(path, LK_SKIP | kind, rec->lastWriteTime, int64_t(rec->fileSize));
}

bool VerifyPairing::Compare(int src_fd, const FileStat* src, const std::string& src_path,
                            int dst_fd, const FileStat* dst, const std::string& dst_path) {
  // On two drives the writer reads the destination while this thread reads
  // the source; on one drive the two are read one after the other.
  const bool two = !ctx_->Queue().SameDrive();
  if (two) {
    ctx_->Side().Post([this, dst_fd, dst, &dst_path] {
      return MakeDigest(&dst_side_, dst_fd, dst->name, dst, dst_path);
    });
  }
  const bool src_ok = MakeDigest(&src_side_, src_fd, src->name, src, src_path);
  const bool dst_ok =
      two ? ctx_->Side().Wait() : MakeDigest(&dst_side_, dst_fd, dst->name, dst, dst_path);
  const size_t n = src_side_.digest.Size();
  const bool link = src->IsLink() && !cfg_.follow;
  if (src_ok && dst_ok && std::memcmp(src_side_.value, dst_side_.value, n) == 0) {
    AddCount(ctx_->Cur().verifyFiles);
    if (ListBuf* l = ctx_->List(); l && l->Active()) {
      l->PutList(dst_path, LK_VERIFY_OK | (link ? LK_SYMLINK : LK_FILE), dst->lastWriteTime,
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
    ctx_->ConfirmErr(msg.c_str(), dst_path.c_str(), CE_NOSYSMSG);
  } else if (src_ok) {
    ctx_->ConfirmErr("Can't get dst digest", dst_path.c_str(), CE_NOSYSMSG);
  } else {
    ctx_->ConfirmErr("Can't get src digest", src_path.c_str(), CE_NOSYSMSG);
  }
  return false;
}

}  // namespace engine
