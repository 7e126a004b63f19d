// The writer's extended data: the streams of directories and files, and the
// owner, permissions, ACLs and attributes of a written entry.
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "engine/ext_data.h"
#include "engine/run_context.h"
#include "engine/writer.h"
#include "os/fs_ops.h"

namespace engine {

// A stream of the directory the writer is inside of.
bool Writer::WriteDirStream(size_t depth, const ReqHead* req) {
  if (depth == 0 || !Execute()) return true;
  Level& lv = levels_[depth];
  if (lv.dead || !lv.fd.valid()) return true;
  std::string dir = path_.substr(0, lv.path_len - 1);
  if (!WriteStreamReq(lv.fd.get(), "", dir, req, false) && ReportsStreamLoss())
    lv.attrs.ext_lost = true;
  return !Aborted();
}

bool Writer::WriteStreamReq(int fd, const char* name, const std::string& path, const ReqHead* req,
                            bool count) {
  // A stream's name is an attribute name, which may hold a '/': checked here
  // for its bounds only (WriteStream accepts nothing outside user.*).
  const FileStat* rec = reinterpret_cast<const FileStat*>(req->Payload());
  const size_t room = req->headSize > sizeof(ReqHead) ? req->headSize - sizeof(ReqHead) : 0;
  if (room < sizeof(FileStat) || rec->copyLen > room || rec->nameLen == 0 ||
      offsetof(FileStat, name) + rec->nameLen >= rec->copyLen || rec->name[rec->nameLen] != 0)
    return Internal("Illegal Request (internal error)", req);
  std::string_view value;
  if (req->dataLen <= req->bufSize)
    value = std::string_view(reinterpret_cast<const char*>(req->data), req->dataLen);
  if (WriteStream(fd, name, rec->Name(), value)) return true;
  const int err = errno;
  if (count) {
    AddCount(ctx_->Cur().wErrAclStream);
    AddCount(ctx_->Cur().wErrAclStreamTrans, value.size());
  }
  if (cfg_.flags & CF_REPORT_STREAM_ERROR) {
    errno = err;
    std::string shown = path;
    shown.append(rec->Name());
    ctx_->ConfirmErr(kMsgWriteStream, shown.c_str(), 0);
  }
  return false;
}

bool Writer::ApplyExtData(int fd, const char* name, const std::string& path, bool is_dir,
                          uint32_t mode, const std::string& acl, const std::string& ea,
                          bool fresh) {
  std::vector<LostAttr> lost;
  AclData a;
  bool owner = false;
  const bool have_acl = !acl.empty() && DecodeAclBlob(acl.data(), acl.size(), &a);
  if (!acl.empty() && !have_acl) lost.push_back(LostAttr{"ACL", EINVAL});
  // A file just made by this run carries no set-id bits or capabilities, so
  // a chown to the owner it already has changes nothing and is left out:
  // each chown and chmod is a metadata transaction of its own.
  const bool fresh_fd = fresh && name[0] == '\0';
  os::EntryInfo now;
  const bool has_owner =
      have_acl && fresh_fd && os::StatFd(fd, &now) && now.uid == a.uid && now.gid == a.gid;
  if (have_acl) owner = has_owner || ApplyOwner(fd, name, a, &lost);
  // Setting the access ACL gives a fresh file its permission bits; a chmod
  // is needed only for set-id and sticky bits, or when the ACL is not set.
  uint32_t acl_bits = 0;
  const bool acl_sets_mode = mode && fresh_fd && (mode & 07000) == 0 && have_acl &&
                             AccessAclModeBits(a, &acl_bits) && acl_bits == (mode & 0777);
  const auto set_mode = [&] {
    // Set-id bits only on an entry that has its source's owner.
    const uint32_t perm = owner ? 07777 : kPermBits;
    if (name[0] == '\0')
      os::SetModeFd(fd, mode & perm);
    else
      os::SetModeAt(fd, name, mode & perm);
  };
  if (mode && !acl_sets_mode) set_mode();
  // An open descriptor is the file or directory itself.
  if (have_acl) {
    const size_t lost_before = lost.size();
    ApplyAcls(fd, name, a, &lost, name[0] == '\0' ? std::optional<bool>(is_dir) : std::nullopt);
    // Where the ACL did not take, or a file system keeps it apart from the
    // mode, the chmod is made after all.
    if (acl_sets_mode && (lost.size() != lost_before || !os::StatFd(fd, &now) ||
                          (now.mode & 07777) != (mode & 0777)))
      set_mode();
  }
  if (!ea.empty()) {
    EaData e;
    if (DecodeEaBlob(ea.data(), ea.size(), &e))
      ApplyEa(fd, name, e, &lost);
    else
      lost.push_back(LostAttr{"EA", EINVAL});
  }
  if (lost.empty()) return true;
  if (!is_dir) AddCount(ctx_->Cur().wErrAclStream);
  if (!(cfg_.flags & CF_REPORT_ACL_ERROR)) return true;
  for (const LostAttr& l : lost) {
    errno = l.err;
    ctx_->ConfirmErr(is_dir ? kMsgWriteDirAcl : kMsgWriteAclEa, LostAttrPath(path, l.name).c_str(),
                     0);
  }
  return false;
}

}  // namespace engine
