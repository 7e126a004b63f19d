/*
 * Hashes file data in passing, one file at a time, with a single digest object reset for each new
 * file. The current file's id and its count of bytes still to come carry over from one request to
 * the next. Each request goes back to the queue through DigestDone once it is handled, including
 * the one that ends the loop.
 */
#include "engine/src_digest.h"

#include <algorithm>

#include "digest/digest.h"
#include "engine/file_stat.h"
#include "util/debug.h"
#include "util/zero_block.h"

namespace engine {

void SrcDigest::Run() {
  ReqQueue& queue = ctx_->Queue();
  const RunParams& params = ctx_->Params();
  digest::TDigest d;
  const int type = digest::DigestTypeFromVerifyFlags(params.verifyFlags);
  if (!d.Init(type)) {
    ctx_->ConfirmErr("Can't intialize hash", nullptr, CE_FATAL | CE_NOSYSMSG);
    return;
  }
  const bool follow = (params.flags & CF_FOLLOW_REPARSE) != 0;
  uint64_t cur_id = 0;  // the file being hashed, 0 none
  uint64_t remain = 0;  // its bytes still to come
  while (ReqHead* req = queue.WaitDigestIn()) {
    const int32_t cmd = req->command;
    if (cmd == ReqEnd) {
      queue.DigestDone(req);
      break;
    }
    FileStat* rec = nullptr;
    if (cmd == ReqFile || cmd == ReqFileBackup || cmd == ReqFileData)
      rec = reinterpret_cast<FileStat*>(req->Payload());
    // Data of a file that is not being hashed, such as one already aborted, passes through
    // unhashed.
    if (rec && cmd == ReqFileData && rec->fileId != cur_id) rec = nullptr;
    if (rec && cmd != ReqFileData) cur_id = 0;
    const bool hash = rec && ctx_->IsExecute() && !ctx_->IsPreSearch() && !rec->IsDir() &&
                      !(rec->IsLink() && !follow);
    if (hash && rec->fileSize == 0) {
      d.GetZeroVal(rec->verify);
    } else if (hash) {
      if (rec->fileId != cur_id) {
        cur_id = rec->fileId;
        remain = rec->fileSize;
        d.Reset();
      }
      const uint32_t len = req->dataLen;
      // The offset hashed so far. In a 2 MiB file with 512 KiB done, a chunk at 1 MiB finds pos at
      // 512 KiB and so a hole of 512 KiB.
      const uint64_t pos = rec->fileSize - remain;
      // Tested in this order so that none of the unsigned subtractions can wrap below zero.
      if (req->offset < pos || req->offset - pos > remain || len > remain - (req->offset - pos)) {
        DBG("digest: file %llu chunk of %u at %llu past the size (%llu of %llu left)\n",
            (unsigned long long)cur_id, len, (unsigned long long)req->offset,
            (unsigned long long)remain, (unsigned long long)rec->fileSize);
        ctx_->ConfirmErr("Internal Error(digest)", nullptr, CE_FATAL | CE_NOSYSMSG);
        queue.DigestDone(req);
        break;
      }
      // A hole of the source before the data: its zeros are not carried.
      for (uint64_t hole = req->offset - pos; hole > 0;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(hole, util::kZeroBlockSize));
        d.Update(util::ZeroBlock(), n);
        hole -= n;
        remain -= n;
      }
      d.Update(req->data, len);
      remain -= len;
      // A request without data at the file's end offset also gets here, once the loop above has
      // hashed a trailing hole.
      if (remain == 0) {
        d.GetVal(rec->verify);
        cur_id = 0;
      }
    } else if (cmd == ReqAbortFile) {
      cur_id = 0;
    }
    queue.DigestDone(req);
  }
}

}  // namespace engine
