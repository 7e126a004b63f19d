// The reader's extended data and hard links: the ACL and EA blobs and the
// streams of files and directories, read on the source and sent behind the
// entry's own requests, and the registration of files of several links.
#include <cerrno>
#include <cstring>

#include "engine/ext_data.h"
#include "engine/link_table.h"
#include "engine/pending_puts.h"
#include "engine/reader.h"
#include "engine/run_context.h"

namespace engine {

namespace {

// Extended data of at most this size goes inside its request.
constexpr size_t kInlineExtData = 64 << 10;

}  // namespace

void Reader::CollectExtData(int dirfd, const char* name, const char* path, bool is_dir,
                            std::vector<ExtItem>* out, const KnownEntry* known) {
  out->clear();
  const size_t reports_before = ext_reports_.size();
  const uint64_t flags = cfg_.flags;
  const bool report_acl = (flags & CF_REPORT_ACL_ERROR) != 0;
  const bool report_stream = (flags & CF_REPORT_STREAM_ERROR) != 0;
  bool failed = false;
  auto report = [&](const char* msg, std::string shown, int err, int how) {
    ext_reports_.push_back(ExtReport{msg, std::move(shown), err, how});
  };
  std::vector<LostAttr> lost;
  auto report_lost = [&](bool on) {
    for (const LostAttr& l : lost) {
      failed = true;
      if (on) report(kMsgReadAclEa, LostAttrPath(path, l.name), l.err, 0);
    }
    lost.clear();
  };
  // One listing serves the EA blob and the streams; when it fails, each
  // lists again and meets the failure as its own.
  const bool listed = ListAttrNames(dirfd, name, &attr_names_);
  const std::vector<std::string>* names = listed ? &attr_names_ : nullptr;

  if (cfg_.acl) {
    AclData acl;
    if (ReadAclData(dirfd, name, &acl, &lost, known) || !lost.empty()) {
      out->push_back(ExtItem{ReqAcl, std::string(), EncodeAclBlob(acl)});
    } else {
      // The entry itself could not be looked at: no owner to carry.
      const int err = errno;
      failed = true;
      if (report_acl) report(kMsgReadAclEa, path, err, 0);
    }
    report_lost(report_acl);
    EaData ea;
    ReadEaData(dirfd, name, &ea, &lost, names);
    if (!ea.attrs.empty()) out->push_back(ExtItem{ReqEaData, std::string(), EncodeEaBlob(ea)});
    report_lost(report_acl);
  }

  if (cfg_.streams) {
    std::vector<StreamInfo> list;
    size_t left_out = 0;
    if (!ListStreams(dirfd, name, cfg_.skip_verify_stream && !is_dir, &list, &left_out, names)) {
      const int err = errno;
      failed = true;
      if (report_stream) report(kMsgOpenStream, path, err, 0);
    }
    for (StreamInfo& st : list) out->push_back(ExtItem{ReqStream, st.name, std::move(st.value)});
    for (size_t i = 0; i < left_out; ++i) {
      failed = true;
      if (report_stream) report(kMsgTooManyStreams, path, 0, CE_NOSYSMSG);
    }
  }
  // A directory's extended data is not counted.
  if (!is_dir) AddCount(failed ? ctx_->Cur().rErrAclStream : ctx_->Cur().readAclStream);
  // A loss the settings report makes the entry an error; it is copied all
  // the same.
  if (ext_reports_.size() > reports_before)
    AddCount(is_dir ? ctx_->Cur().rErrDirs : ctx_->Cur().rErrFiles);
}

void Reader::ReportExtErrors() {
  for (const ExtReport& r : ext_reports_) {
    errno = r.err;
    ctx_->ConfirmErr(r.msg, r.path.c_str(), r.flags);
  }
  ext_reports_.clear();
}

bool Reader::SendExtData(FileStat* owner, const std::vector<ExtItem>& items) {
  ReqQueue& q = ctx_->Queue();
  const uint64_t flags = cfg_.flags;
  const bool is_dir = owner->IsDir();
  bool reported = false;  // a loss was reported as an error
  for (const ExtItem& it : items) {
    const void* payload = nullptr;
    uint32_t payload_len = 0;
    if (it.cmd == ReqStream) {
      stream_stat_.Clear();
      FileStat* sr = AppendStreamRecord(&stream_stat_, owner, it.name, it.data.size());
      if (!sr && errno == ENAMETOOLONG) {
        // An attribute name longer than a record takes: this stream is lost.
        if (!is_dir) AddCount(ctx_->Cur().rErrAclStream);
        if (flags & CF_REPORT_STREAM_ERROR) {
          reported = true;
          ctx_->ConfirmErr(kMsgReadStream, (std::string(PathOf(owner)) + it.name).c_str(), 0);
        }
        continue;
      }
      if (!sr) {
        ctx_->ConfirmErr("Can't alloc memory(fileStatBuf2)", nullptr, CE_FATAL | CE_NOSYSMSG);
        return false;
      }
      sr->fileId = ctx_->NextFileId();
      payload = sr;
      payload_len = sr->copyLen;
    }
    if (!pending_->MakeRoom()) return false;
    uint8_t* prev = nullptr;
    bool near_end = false;
    ReqHead* req;
    if (it.data.size() <= kInlineExtData) {
      // Attribute values are not written to disk as they are: they travel
      // in the request itself, behind its record, instead of taking a
      // sector-aligned data area each.
      const uint32_t head = uint32_t(sizeof(ReqHead) + (payload_len + 7) / 8 * 8);
      req = q.Reserve(head + uint32_t(it.data.size()), 0, 0, &prev, &near_end);
      if (!req) return false;
      req->data = reinterpret_cast<uint8_t*>(req) + head;
      req->bufSize = uint32_t(it.data.size());
    } else {
      req = q.Reserve(uint32_t(sizeof(ReqHead) + payload_len), it.data.size(), it.data.size(),
                      &prev, &near_end);
      if (!req) return false;
    }
    if (req->bufSize < it.data.size()) {
      q.CancelReserve(prev);
      if (!is_dir) AddCount(ctx_->Cur().rErrAclStream);
      if (it.cmd == ReqStream) {
        if (flags & CF_REPORT_STREAM_ERROR) {
          reported = true;
          errno = E2BIG;
          ctx_->ConfirmErr(kMsgReadStream, (std::string(PathOf(owner)) + it.name).c_str(), 0);
        }
      } else if (flags & CF_REPORT_ACL_ERROR) {
        reported = true;
        ctx_->ConfirmErr(it.cmd == ReqAcl ? "Too big acl" : "Too big ead", PathOf(owner),
                         CE_NOSYSMSG);
      }
      continue;
    }
    if (payload_len) memcpy(req->Payload(), payload, payload_len);
    if (!it.data.empty()) memcpy(req->data, it.data.data(), it.data.size());
    req->dataLen = uint32_t(it.data.size());
    if (!pending_->PutInTurn(it.cmd, req, near_end, true)) return false;
  }
  if (reported) AddCount(is_dir ? ctx_->Cur().rErrDirs : ctx_->Cur().rErrFiles);
  if (!is_dir) return Send(ReqBackupEnd, nullptr, 0, true);
  return !ctx_->IsAborted();
}

bool Reader::RegisterLink(FileStat* rec) {
  if (!links_ || !rec->IsFile() || rec->nlink < 2) return false;
  const size_t base_len = ctx_->Paths().source(src_index_).base_dir.size();
  link_rel_.assign(src_path_, std::min(base_len, src_path_.size()));
  link_rel_.append(rec->name, rec->nameLen);
  return links_->Register(LinkKey{rec->linkDev, rec->linkIno}, rec->nlink, link_rel_) ==
         LinkTable::kLinked;
}

void Reader::MarkLinkFailed(const FileStat* rec) {
  if (rec->IsFile()) links_->MarkFailed(LinkKey{rec->linkDev, rec->linkIno});
}

}  // namespace engine
