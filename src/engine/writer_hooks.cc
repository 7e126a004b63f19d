// Where the writer meets the parts of the engine that carry extended data,
// hard links, verification, move bookkeeping, deletion and CPU placement.
// Verification and sync deletion are here; for the others each hook keeps
// its call site working and does nothing (or refuses what it cannot do).
#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "digest/digest.h"
#include "engine/ext_data.h"
#include "engine/link_table.h"
#include "engine/move_list.h"
#include "engine/path_prep.h"
#include "engine/run_context.h"
#include "engine/run_delete_host.h"
#include "engine/tree_deleter.h"
#include "engine/writer.h"
#include "os/dst_file.h"
#include "os/file.h"
#include "os/fs_ops.h"
#include "os/thread.h"
#include "os/xattr.h"
#include "util/debug.h"
#include "verify/digest_ring.h"
#include "verify/verify_entry.h"

namespace engine {

// A further link of a file copied earlier in this run: linked to that copy.
// When there is none (the group's copy failed, or the member that took its
// place is not written yet), the member is copied on its own; after a failed
// copy it becomes the one the links behind it point at.
bool Writer::HookHardLink(size_t depth, int dirfd, const FileStat* rec, const char* name,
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
    if (os::LinkAt(AT_FDCWD, from.c_str(), dirfd, name)) return true;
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

// Requests that only come inside a file's extended data (WriteBackupData
// takes them there): nothing is left to do with one met elsewhere.
bool Writer::HookBackupStream(FileCtx*, const ReqHead*) { return true; }

// A stream of the directory the writer is inside of.
bool Writer::HookDirStream(size_t depth, const ReqHead* req) {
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

// Hands a finished file to the verify thread: `state` 0 written, 1 write
// failed, 2 a link written as a link. False (the file fails) when no entry
// could be had.
bool Writer::HookVerifyQueue(const FileCtx* f, int state) {
  verify::DigestRing* ring = ctx_->VerifyRing();
  if (!ring) return true;
  const FileStat* rec = f->rec;
  verify::VerifyItem item;
  item.file_id = rec->fileId;
  item.size = state == verify::kStateLink ? 0 : rec->fileSize;
  item.mtime = rec->lastWriteTime;
  item.mtime_rem = rec->writeTimeRem;
  item.state = verify::VerifyState(state);
  item.dst_path = f->path;
  item.src_digest = rec->verify;
  item.digest_len =
      digest::TDigest::DigestSize(digest::DigestTypeFromVerifyFlags(cfg_.verify_flags));
  // The source is read again by the verify thread, under the source's own
  // names. The buffer only grows, so steady copying allocates nothing.
  // A link member copied on its own took no digest on the way: its source
  // is read again whatever the settings say.
  thread_local std::string src;
  if (((cfg_.verify_flags & VF_VERIFY_SRC) || f->copied_alone) && SourcePath(f->src_rel, &src))
    item.src_path = src;
  item.reread_src = f->copied_alone;
  RunContext* ctx = ctx_;
  if (verify::PushVerifyEntry(ring, item, [ctx] { return ctx->IsAborted(); })) return true;
  if (!Aborted())
    ctx_->ConfirmErr("Can't alloc memory(wDObjList)", f->path.c_str(), CE_FATAL | CE_NOSYSMSG);
  return false;
}

// Waits until every file handed over has been verified: the end entry lets
// the verify thread finish once it has worked through the list.
void Writer::HookFlushVerify() {
  verify::DigestRing* ring = ctx_->VerifyRing();
  if (!ring) return;
  RunContext* ctx = ctx_;
  const verify::AbortFn aborted = [ctx] { return ctx->IsAborted(); };
  if (!verify::PushVerifyEnd(ring, aborted)) {
    if (!Aborted())
      ctx_->ConfirmErr("Can't alloc memory(wDObjList)", nullptr, CE_FATAL | CE_NOSYSMSG);
    return;
  }
  ring->WaitEmpty(aborted);
}

// A moved directory's end carries its id: its source may go once the
// directory is at the destination.
void Writer::HookMoveDirEnd(const ReqHead* leave, bool dead) {
  MoveList* m = ctx_->Moves();
  if (!m || !leave || leave->command != ReqLeaveDir ||
      leave->headSize < sizeof(ReqHead) + sizeof(uint64_t))
    return;
  uint64_t id;
  std::memcpy(&id, leave->Payload(), sizeof id);
  m->SetStatus(id, dead ? kMoveFailed : kMoveDone);
}

// Records the outcome of a moved file for the deletion of its source.
void Writer::HookMoveMark(const FileStat* rec, int state) {
  if (MoveList* m = ctx_->Moves()) m->SetStatus(rec->fileId, state);
}

// Moves the writer thread to the CPU the run was given for this source: the
// reader's when the source is on the destination's drive (they take turns),
// else the writer's own.
void Writer::HookBindCpu(int32_t, int32_t same_drive) {
  const int cpu = ctx_->RunCpu(same_drive ? 0 : 1);
  if (cpu >= 0 && !os::BindCurrentThreadToCpuNumber(cpu)) DBG("cpu(%d) not bound\n", cpu);
}

// Deletes a destination entry of the current level that has no source
// (sync on different drives), in order with the other destination changes.
bool Writer::HookDelete(size_t depth, const FileStat* rec) {
  if (cfg_.mode != MODE_SYNC) return Internal("Illegal Request (internal error)", nullptr);
  const Level& lv = levels_[depth];
  if (lv.dead) return true;  // the level failed and was reported
  std::string path = path_.substr(0, lv.path_len);
  int fd = LevelFd(depth);
  os::UniqueFd listed;
  if (fd < 0) {
    // Levels are not opened in a pass that only counts; their paths lead
    // there.
    if (Execute() || !os::OpenDirAt(AT_FDCWD, path.c_str(), false, &listed)) return true;
    fd = listed.get();
  }
  if (!deleter_) {
    del_host_ = std::make_unique<RunDeleteHost>(ctx_);
    deleter_ = std::make_unique<TreeDeleter>(
        del_host_.get(), DeleteConfigFor(ctx_, cfg_.sector, cfg_.max_write, cfg_.nb_min_size));
    // Without workers this thread deletes every file itself.
    deleter_->Start();
  }
  // The filter sees the destination levels as the reader saw the source's.
  filter::DepthStack levels;
  for (size_t i = 0; i <= depth; i++) levels.Push(levels_[i].path_len);
  // A failure has been reported and counted by the deleter; the writer goes
  // on.
  if (rec->IsDir())
    deleter_->DeleteDir(fd, &path, &levels, rec->name, rec->mode, rec->lastWriteTime,
                        filter::kIncluded, size_t(source_index_));
  else
    deleter_->DeleteFile(fd, &path, rec->name, rec->mode, rec->fileSize, rec->lastWriteTime);
  return !Aborted();
}

}  // namespace engine
