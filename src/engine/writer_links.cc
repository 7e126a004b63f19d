// The writer's hard links: a further link of a file is linked to the copy of
// the group's first member, or copied from the source on its own where that
// copy is missing.
#include <fcntl.h>

#include <cerrno>
#include <string>
#include <vector>

#include "engine/link_table.h"
#include "engine/run_context.h"
#include "engine/writer.h"
#include "os/dst_file.h"
#include "os/file.h"
#include "os/fs_ops.h"
#include "os/xattr.h"

namespace engine {

// A further link of a file copied earlier in this run: linked to that copy.
// When there is none (the group's copy failed, or the member that took its
// place is not written yet), the member is copied on its own; after a failed
// copy it becomes the one the links behind it point at.
bool Writer::WriteLinkMember(size_t depth, int dirfd, const FileStat* rec, const char* name,
                             bool* alone) {
  *alone = false;
  LinkTable* table = ctx_->Links();
  std::string target;
  const LinkKey key{rec->linkDev, rec->linkIno};
  const LinkTable::Resolved r = table ? table->Resolve(key, &target) : LinkTable::kGone;
  if (r == LinkTable::kGone) {
    // Links followed may lead to a file more often than it has names (a
    // directory met again through a link): such a name is copied on its
    // own. Otherwise the table has lost track.
    std::string rel;
    if (table && (cfg_.flags & CF_FOLLOW_REPARSE)) {
      *alone = true;
      return CopyLinkMember(depth, dirfd, rec, name, &rel);
    }
    ctx_->ConfirmErr(kMsgLinkGone, path_.c_str(), CE_NOSYSMSG);
    return false;
  }
  if (r == LinkTable::kTarget) {
    const std::string from = cfg_.dst_path + target;
    // Only a regular file is the group's copy: an entry of another kind at
    // its name (one the run has not replaced, or one put there since) is
    // never linked to, and the name gets a copy of its own.
    os::EntryInfo at;
    if (!os::StatAt(AT_FDCWD, from.c_str(), false, &at) || at.kind != os::EntryType::kFile) {
      errno = ENOENT;
    } else if (os::LinkAt(AT_FDCWD, from.c_str(), dirfd, name)) {
      return true;
    }
    if (errno != ENOENT) {
      ctx_->ConfirmErr(kMsgCreateHardLink, path_.c_str(), 0);
      return false;
    }
  }
  std::string rel;
  *alone = true;
  if (!CopyLinkMember(depth, dirfd, rec, name, &rel)) return false;
  if (r == LinkTable::kFirstFailed) table->Adopt(key, rel);
  return true;
}

bool Writer::CopyLinkMember(size_t depth, int dirfd, const FileStat* rec, const char* name,
                            std::string* rel) {
  SourceRel(depth, rec, rel);
  std::string src;
  if (!SourcePath(*rel, &src)) {
    errno = ENOENT;
    ctx_->ConfirmErr(kMsgCreateHardLink, path_.c_str(), 0);
    return false;
  }
  os::ReadFile in;
  os::EntryInfo info;
  os::UniqueFd out;
  os::DstCreate how;
  how.only_new = true;
  uint64_t copied = 0;
  bool ok =
      os::OpenForRead(AT_FDCWD, src.c_str(), false, 0, true, &in) && os::StatFd(in.fd.get(), &info);
  if (ok && (info.dev != rec->linkDev || info.ino != rec->linkIno)) {
    // Another file is at the name by now.
    errno = ESTALE;
    ok = false;
  }
  ok = ok && os::CreateRegularAt(dirfd, name, &how, &out) &&
       os::CopyFileData(in.fd.get(), out.get(), &copied);
  if (ok) {
    // Owner and set-id bits travel with /acl, as for any file; the owner
    // goes first, since a change of owner clears the set-id bits.
    const bool owner = (cfg_.flags & CF_WITH_ACL) != 0;
    if (owner) os::SetOwnerFd(out.get(), rec->uid, rec->gid);
    if (rec->mode) os::SetModeFd(out.get(), rec->mode & (owner ? 07777 : kPermBits));
    // Its ACLs and attributes come straight from the source, as the run asks
    // (no blob of them travels with a link request).
    CopyXattrs(in.fd.get(), out.get());
    os::SetTimesFd(out.get(), rec->lastAccessTime, rec->lastWriteTime, rec->accessTimeRem,
                   rec->writeTimeRem);
    AddCount(ctx_->Cur().readTrans, copied);
    AddCount(ctx_->Cur().writeTrans, copied);
    return true;
  }
  const int err = errno;
  if (out.valid()) {
    out.Reset();
    os::RemoveAt(dirfd, name, false);
  }
  errno = err;
  ctx_->ConfirmErr(kMsgCreateHardLink, path_.c_str(), 0);
  return false;
}

void Writer::CopyXattrs(int from, int to) {
  const bool acl = (cfg_.flags & CF_WITH_ACL) != 0, streams = (cfg_.flags & CF_WITH_ALTSTREAM) != 0;
  if (!acl && !streams) return;
  std::vector<std::string> names;
  if (!os::ListXattrFd(from, &names)) return;
  std::string value;
  for (const std::string& n : names) {
    const bool is_acl = n == "system.posix_acl_access" || n.rfind("security.", 0) == 0 ||
                        n.rfind("trusted.", 0) == 0;
    const bool is_user = n.rfind("user.", 0) == 0 && n != "user.ox_verify";
    if (!(acl && is_acl) && !(streams && is_user)) continue;
    if (os::GetXattrFd(from, n.c_str(), os::kXattrMaxValue, &value) &&
        !os::SetXattrFd(to, n.c_str(), value))
      AddCount(ctx_->Cur().wErrAclStream);
  }
}

void Writer::SourceRel(size_t depth, const FileStat* rec, std::string* out) const {
  out->assign(src_rel_, 0, levels_[depth].src_len);
  out->append(rec->Name());
}

bool Writer::SourcePath(const std::string& rel, std::string* out) const {
  if (source_index_ < 0 || size_t(source_index_) >= ctx_->SourceCount()) return false;
  out->assign(ctx_->Paths().source(size_t(source_index_)).base_dir);
  out->append(rel);
  return true;
}

}  // namespace engine
