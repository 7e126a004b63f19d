#include "verify/verifier.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "os/fs_ops.h"
#include "os/path.h"
#include "verify/verify_info.h"

namespace verify {

namespace {

// Longest piece of a path handed to one open call; longer parent paths are
// opened a piece at a time, each relative to the directory before.
constexpr size_t kPathPiece = 4000;

// Opens the directory holding the last component of `path` into `dir` and
// sets *dirfd to it (AT_FDCWD, `dir` left closed, for a bare name) and *name
// to that component inside `path`. `buf` is scratch. False with errno set.
bool OpenParentOf(const char* path, std::string* buf, os::UniqueFd* dir, int* dirfd,
                  const char** name) {
  // For "/a/b" the offset is 3, so the parent is "/a" and the name "b"; for "/b" it is 1 and the
  // parent is "/".
  const size_t len = std::strlen(path);
  const size_t off = os::LastComponentOffset(std::string_view(path, len));
  *name = path + off;
  dir->Reset();
  if (off == 0) {
    *dirfd = AT_FDCWD;
    return true;
  }
  // The parent without its trailing '/', except for the root itself.
  buf->assign(path, off > 1 ? off - 1 : 1);
  const char* p = buf->c_str();
  const size_t plen = buf->size();
  size_t pos = 0;
  int cur = AT_FDCWD;
  os::UniqueFd held;
  while (plen - pos > kPathPiece) {
    // The piece ends at the last '/' at most 4000 characters on. A 9000-character parent with a
    // '/' at 3990 and none from there to 4000 first opens characters 0 to 3989 and goes on at
    // 3991. A range with no '/' past its start gives ENAMETOOLONG.
    size_t end = pos + kPathPiece;
    while (end > pos && p[end] != '/') --end;
    if (end == pos) {
      errno = ENAMETOOLONG;
      return false;
    }
    std::string piece(p + pos, end - pos);
    os::UniqueFd next;
    if (!os::OpenDirAt(cur, piece.c_str(), false, &next)) return false;
    // cur refers to the old held descriptor, so held may be replaced only after the next piece has
    // been opened relative to it.
    held = std::move(next);
    cur = held.get();
    pos = end + 1;
    // A doubled '/' must not turn the next piece into an absolute path.
    while (pos < plen && p[pos] == '/') ++pos;
  }
  if (!os::OpenDirAt(cur, p + pos, false, dir)) return false;
  *dirfd = dir->get();
  return true;
}

}  // namespace

Verifier::Verifier(VerifyHost* host) : host_(host) {}

bool Verifier::Init(const VerifierConfig& cfg) {
  cfg_ = cfg;
  dsize_ = digest::TDigest::DigestSize(cfg.digest_type);
  if (dsize_ == 0 || !src_digest_.Init(cfg.digest_type) || !dst_digest_.Init(cfg.digest_type)) {
    errno = EINVAL;
    return false;
  }
  if (!digester_.Init(cfg.chunk, cfg.depth, cfg.bypass_cache, host_->NewAsyncIo(cfg.depth)))
    return false;
  aborted_ = [this] { return host_->IsAborted(); };
  src_bytes_ = [this](uint64_t n) {
    host_->Count(VerifyCounter::kVerifySrcTrans, n);
    host_->WaitCheck();
  };
  dst_bytes_ = [this](uint64_t n) {
    host_->Count(VerifyCounter::kVerifyDstTrans, n);
    host_->WaitCheck();
  };
  parent_buf_.reserve(1024);
  msg_.reserve(512);
  new_name_.reserve(512);
  // Both pools must stop before the vectors below are cleared, because their threads use workers_,
  // jobs_ and side_ through the work functions.
  run_.Stop();
  side_run_.Stop();
  workers_.clear();
  jobs_.clear();
  side_.reset();
  if (cfg.workers == 0) return true;
  for (uint32_t i = 0; i < cfg.workers; ++i) {
    auto w = std::make_unique<Worker>();
    if (!w->src_digest.Init(cfg.digest_type) || !w->dst_digest.Init(cfg.digest_type)) {
      errno = EINVAL;
      return false;
    }
    if (!w->digester.Init(cfg.small_limit, 1, cfg.bypass_cache, host_->NewAsyncIo(1))) return false;
    w->parent_buf.reserve(1024);
    workers_.push_back(std::move(w));
  }
  // Sized before the threads start and not again while they run, since they hold pointers into it.
  jobs_.resize(std::max<uint32_t>(cfg.window, cfg.workers));
  if (!run_.Start(cfg.workers, jobs_.size(), [this](uint32_t w, size_t i) {
        Worker* k = workers_[w].get();
        ReadJob({&k->digester, &k->src_digest, &k->dst_digest, &k->parent_buf, false}, &jobs_[i]);
      })) {
    const int err = errno;
    workers_.clear();
    jobs_.clear();
    errno = err;
    return false;
  }
  if (cfg.verify_flags & kVfVerifySrc) {
    // Without the helper the verify thread reads both sides of a large
    // file one after the other.
    auto w = std::make_unique<Worker>();
    if (w->src_digest.Init(cfg.digest_type) &&
        w->digester.Init(cfg.chunk, cfg.depth, cfg.bypass_cache, host_->NewAsyncIo(cfg.depth))) {
      // side_ is set before the thread starts because the work function reads it. A failure here
      // does not fail Init: side_ stays empty and ReadJob reads one side after the other. The
      // helper reads sources only, so no destination digest is set up.
      side_ = std::move(w);
      if (!side_run_.Start(1, 1, [this](uint32_t, size_t) {
            Worker* k = side_.get();
            ReadSide({&k->digester, &k->src_digest, nullptr, &k->parent_buf, false}, *side_job_->e,
                     Side::kSrc, side_job_->src_val, &side_job_->src);
          }))
        side_.reset();
    }
  }
  return true;
}

void Verifier::Hex(const uint8_t* v, size_t len, char* out) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < len; i++) {
    out[2 * i] = kDigits[v[i] >> 4];
    out[2 * i + 1] = kDigits[v[i] & 0xf];
  }
  out[2 * len] = '\0';
}

void Verifier::Report(const char* text, const char* path, bool sys_msg, int err) {
  errno = err;
  host_->ConfirmErr(text, path, sys_msg ? 0 : kErrNoSysMsg);
}

bool Verifier::OpenDstParent(const VerifyEntry& e) {
  // AT_FDCWD is not -1, so a bare name counts as opened too. StoreRecord, RestoreTime and
  // FailAction share the one open directory; a failed open is tried again by the next of them.
  if (dst_dirfd_ != -1) return true;
  if (!OpenParentOf(e.dst_path(), &parent_buf_, &dst_dir_, &dst_dirfd_, &dst_name_)) {
    dst_dirfd_ = -1;
    return false;
  }
  return true;
}

void Verifier::ReadSide(const Reader& rd, const VerifyEntry& e, Side side, uint8_t* out,
                        SideRead* r) {
  const bool src = side == Side::kSrc;
  *r = SideRead();
  r->tried = true;
  os::UniqueFd dir;
  int dirfd = -1;
  const char* name = nullptr;
  if (!OpenParentOf(src ? e.src_path() : e.dst_path(), rd.parent_buf, &dir, &dirfd, &name)) {
    r->parent_failed = true;
    r->err = errno;
    return;
  }
  // Only the live reader calls the host as bytes arrive. The others add to r->bytes, which Finish
  // counts later on the verify thread.
  ByteFn count;
  if (rd.live)
    count = src ? src_bytes_ : dst_bytes_;
  else
    count = [r](uint64_t n) { r->bytes += n; };
  // Following is asked for on the source side alone: a destination that has become a symbolic link
  // fails to open instead of being read through. aborted_ is polled on whichever thread reads.
  r->ok = rd.digester->DigestAt(dirfd, name, src && cfg_.follow_src_links, e.size,
                                src ? rd.src_digest : rd.dst_digest, out, aborted_, count);
  if (!r->ok) {
    r->err = errno;
    r->failure = rd.digester->failure();
  }
}

bool Verifier::ReReads(const VerifyEntry& e) const {
  return (cfg_.verify_flags & kVfVerifySrc) || (e.reread_src && e.src_len > 0);
}

void Verifier::ReadJob(const Reader& rd, Job* j) {
  const VerifyEntry& e = *j->e;
  j->src = SideRead();
  j->dst = SideRead();
  if (e.state == kStateWriteFailed || e.state == kStateLink || e.size == 0) return;
  if (ReReads(e) && rd.live && side_ && e.size > cfg_.small_limit) {
    // A large file: the helper re-reads the source while this thread reads
    // the destination back.
    side_job_ = j;
    side_run_.Add();
    std::memset(j->dst_val, 0, sizeof j->dst_val);
    ReadSide(rd, e, Side::kDst, j->dst_val, &j->dst);
    side_run_.Take();
    return;
  }
  if (ReReads(e)) {
    ReadSide(rd, e, Side::kSrc, j->src_val, &j->src);
    // A cancelled run leaves the file alone: the other side is not read.
    if (!j->src.ok && j->src.failure == FileDigester::Failure::kAborted) return;
  }
  std::memset(j->dst_val, 0, sizeof j->dst_val);
  ReadSide(rd, e, Side::kDst, j->dst_val, &j->dst);
}

void Verifier::ReportSide(const VerifyEntry& e, Side side, const SideRead& r) {
  const bool src = side == Side::kSrc;
  const char* path = src ? e.src_path() : e.dst_path();
  const char* text = nullptr;
  bool sys_msg = true;
  // Checked first because the digester never ran: failure is still kNone, and the switch would
  // return without a report.
  if (r.parent_failed) {
    Report(src ? "OpenFile(src_digest)" : "OpenFile(dst_digest)", path, true, r.err);
    return;
  }
  switch (r.failure) {
    case FileDigester::Failure::kOpen:
      text = src ? "OpenFile(src_digest)" : "OpenFile(dst_digest)";
      break;
    case FileDigester::Failure::kSizeChanged:
      text = src ? "Size is changed(src_digest)" : "Size is changed(dst_digest)";
      sys_msg = false;
      break;
    case FileDigester::Failure::kIssue:
      text = src ? "ReadFile(src_digest)" : "ReadFile(dst_digest)";
      break;
    case FileDigester::Failure::kRead:
    case FileDigester::Failure::kDigest:
      text = src ? "ReadFile(src_digest2)" : "ReadFile(dst_digest2)";
      break;
    case FileDigester::Failure::kAborted:
    case FileDigester::Failure::kNone:
      return;
  }
  Report(text, path, sys_msg, r.err);
}

void Verifier::StoreRecord(const VerifyEntry& e, bool done) {
  if (!(cfg_.verify_flags & kVfStoreInfo) || !cfg_.dst_records) return;
  if (!OpenDstParent(e)) return;
  RecordInput in;
  in.done = done;
  in.type = cfg_.digest_type;
  in.src_digest = src_val_;
  in.dst_digest = dst_val_;
  in.size = static_cast<int64_t>(e.size);
  in.mtime = e.mtime;
  // A record that cannot be stored is skipped without a report.
  WriteVerifyInfoAt(dst_dirfd_, dst_name_, in);
}

bool Verifier::RestoreTime(const VerifyEntry& e) {
  if (!OpenDstParent(e)) {
    Report("Failed to restore timestamp1", e.dst_path(), true, errno);
    return false;
  }
  if (!os::SetTimesAt(dst_dirfd_, dst_name_, -1, e.mtime, 0, e.mtime_rem)) {
    Report("Failed to restore timestamp2", e.dst_path(), true, errno);
    return false;
  }
  return true;
}

void Verifier::FailAction(const VerifyEntry& e, uint32_t err_bits, bool act) {
  switch (err_bits) {
    case 3:
      msg_ = "Verify src/dst read error ";
      break;
    case 1:
      msg_ = "Verify src read error ";
      break;
    case 2:
      msg_ = "Verify dst read error ";
      break;
    default:
      Hex(src_val_, dsize_, hex_);
      Hex(dst_val_, dsize_, hex2_);
      msg_ = "Verify Error src:";
      msg_ += hex_;
      msg_ += " dst:";
      msg_ += hex2_;
      msg_ += ' ';
      break;
  }
  if (!act) {
    Report(msg_.c_str(), e.dst_path(), false, 0);
    return;
  }
  ActOnFailure(e);
}

void Verifier::ActOnFailure(const VerifyEntry& e) {
  const char* path = e.dst_path();
  const size_t base = msg_.size();
  const uint32_t flags = cfg_.verify_flags;
  if (flags & kVfFailNoAction) {
    Report(msg_.c_str(), path, false, 0);
    return;
  }
  if (flags & (kVfFailOldTime | kVfFailDelete)) {
    const bool oldtime = flags & kVfFailOldTime;
    bool done = OpenDstParent(e);
    if (done) {
      done = oldtime ? os::SetTimesAt(dst_dirfd_, dst_name_, kFailedCopyTime, kFailedCopyTime)
                     : os::RemoveAt(dst_dirfd_, dst_name_, false);
    }
    const int err = errno;
    if (done) {
      msg_ += oldtime ? "and the timestamp was changed to 1980-01-01" : "and it was deleted";
      Report(msg_.c_str(), path, false, 0);
      return;
    }
    msg_ += oldtime ? "and it was tried to change the timstamp, but it was failed.\r\n So try to "
                      "rename..."
                    : "and it was tried to delete, but it was failed.\r\n So try to rename...";
    Report(msg_.c_str(), path, true, err);
    msg_.resize(base);
  }
  int number = 0;
  bool renamed = OpenDstParent(e) && RenameFailed(&number);
  const int err = errno;
  if (renamed) {
    if (number == 0) {
      msg_ += "in and it was renamed (.ox_verify_err)";
    } else {
      msg_ += "in and it was renamed (";
      msg_ += new_name_;
      msg_ += ')';
    }
    Report(msg_.c_str(), path, false, 0);
    return;
  }
  // No name for it: the copy keeps its name, and a time that makes the next
  // run copy it again.
  const bool redated =
      dst_dirfd_ != -1 && os::SetTimesAt(dst_dirfd_, dst_name_, kFailedCopyTime, kFailedCopyTime);
  msg_ += redated ? "and it was tried to rename, but it was failed.\r\n So the timestamp was "
                    "changed to 1980-01-01"
                  : "and it was tried to rename, but it was failed";
  Report(msg_.c_str(), path, true, err);
}

bool Verifier::RenameFailed(int* number) {
  // An entry that holds the name already (an earlier failed copy, or
  // anything else) is never replaced: the next free NAME(N).ox_verify_err
  // is taken instead.
  const std::string_view name(dst_name_);
  for (int n = 0; n < kMaxFailedNames; n++) {
    new_name_.assign(name);
    if (n > 0) {
      new_name_ += '(';
      new_name_ += std::to_string(n + 1);
      new_name_ += ')';
    }
    new_name_ += kFailedSuffix;
    if (os::RenameNoReplaceAt(dst_dirfd_, dst_name_, dst_dirfd_, new_name_.c_str())) {
      *number = n;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

void Verifier::List(const VerifyEntry& e, uint32_t kind, const uint8_t* digest) {
  Hex(digest, dsize_, hex_);
  VerifyListLine line;
  line.path = e.dst();
  line.kind = kind;
  line.mtime = e.mtime;
  line.size = static_cast<int64_t>(e.size);
  line.digest = digest;
  line.digest_len = dsize_;
  // Points into hex_, which the next List or FailAction may overwrite, so the line is valid only
  // during ListLine.
  line.digest_hex = std::string_view(hex_, 2 * dsize_);
  host_->ListLine(line);
}

bool Verifier::VerifyOne(const VerifyEntry& e) {
  job_.e = &e;
  job_.inline_read = true;
  return Finish(&job_);
}

bool Verifier::Stopped(Job* j) {
  j->stopped = true;
  return false;
}

bool Verifier::Finish(Job* j) {
  const VerifyEntry& e = *j->e;
  j->stopped = false;
  dst_dir_.Reset();
  dst_dirfd_ = -1;
  dst_name_ = nullptr;
  if (e.state == kStateWriteFailed) {
    host_->OnResult(e.file_id, VerifyResult::kNotVerified);
    return false;
  }
  if (j->inline_read) ReadJob({&digester_, &src_digest_, &dst_digest_, &parent_buf_, true}, j);
  if (j->src.bytes || j->dst.bytes) {
    // Read by a worker or the helper: counted now, and the run's pacing
    // point once.
    if (j->src.bytes) host_->Count(VerifyCounter::kVerifySrcTrans, j->src.bytes);
    if (j->dst.bytes) host_->Count(VerifyCounter::kVerifyDstTrans, j->dst.bytes);
    host_->WaitCheck();
  }
  const bool link = e.state == kStateLink;
  uint32_t err_bits = 0;

  // The source side.
  if (!j->src.tried && (link || e.size == 0)) {
    src_digest_.GetZeroVal(src_val_);
  } else if (ReReads(e)) {
    if (j->src.ok) {
      std::memcpy(src_val_, j->src_val, dsize_);
    } else {
      if (j->src.failure == FileDigester::Failure::kAborted) return Stopped(j);
      // Nothing was read of this source: a failed record names the digest
      // the entry carries (zeros unless the copy took one), never what the
      // file before left here.
      std::memcpy(src_val_, e.src_digest, dsize_);
      ReportSide(e, Side::kSrc, j->src);
      err_bits |= 1;
    }
  } else {
    std::memcpy(src_val_, e.src_digest, dsize_);
  }

  // The destination side.
  std::memset(dst_val_, 0, sizeof dst_val_);
  if (!j->dst.tried) {
    dst_digest_.GetZeroVal(dst_val_);
  } else if (!j->dst.ok) {
    if (j->dst.failure == FileDigester::Failure::kAborted) return Stopped(j);
    ReportSide(e, Side::kDst, j->dst);
    err_bits |= 2;
  } else {
    std::memcpy(dst_val_, j->dst_val, dsize_);
  }

  bool ok = err_bits == 0 && std::memcmp(src_val_, dst_val_, dsize_) == 0;
  // A destination the run did not write gets no record, time or failure
  // action: it is only compared.
  const bool written = !e.not_written;
  if (ok) {
    if (!link && written) StoreRecord(e, true);
    // A failed restore makes the file fail without a failure action.
    if (!link && written && (cfg_.verify_flags & kVfMarkTime)) ok = RestoreTime(e);
  } else {
    if (written) StoreRecord(e, false);
    // A side that could not be read has been reported as that error; the
    // copy is renamed, deleted or re-dated only where its data was seen to
    // differ (digests, or a size that changed).
    const bool unread = err_bits != 0 && (!(err_bits & 1) || j->src.Unreadable()) &&
                        (!(err_bits & 2) || j->dst.Unreadable());
    FailAction(e, err_bits, written && !unread);
  }

  if (ok) {
    // A pair that was only compared was not copied: the file list has no
    // line for it.
    if (written) List(e, link ? kListSymlink : kListFile, src_val_);
    if (!link) host_->Count(VerifyCounter::kVerifyFiles, 1);
    host_->OnResult(e.file_id, VerifyResult::kVerified);
  } else {
    host_->Count(VerifyCounter::kReadErrFiles, 1);
    List(e, kListFile | kListVerifyFailed, dst_val_);
    host_->OnResult(e.file_id, VerifyResult::kFailed);
  }
  dst_dir_.Reset();
  dst_dirfd_ = -1;
  return ok;
}

void Verifier::Feed(DigestRing* ring) {
  while (!run_.Full()) {
    // Pending jobs match the entries at the front of the ring: with 3 pending, Peek(3) is the
    // first entry not handed out yet.
    void* p = ring->Peek(run_.Pending());
    if (!p) return;
    const auto* e = static_cast<const VerifyEntry*>(p);
    if (e->state == kStateEnd) return;
    Job& j = jobs_[run_.NextSlot()];
    j.e = e;
    // Files with nothing to read, and large files, are the verify thread's.
    j.inline_read = e->state != kStateWritten || e->size == 0 || e->size > cfg_.small_limit;
    // An inline job takes a slot too, so that the oldest job stays the front entry.
    run_.Add(!j.inline_read);
  }
}

bool Verifier::RunPooled(DigestRing* ring) {
  for (;;) {
    void* p = ring->Front(true, aborted_);
    if (!p || host_->IsAborted()) {
      // The entries not acted on stay in the ring (SettleUnverified).
      run_.Drain();
      return false;
    }
    const auto* e = static_cast<const VerifyEntry*>(p);
    if (e->state == kStateEnd) {
      run_.Drain();
      ring->Pop();
      return true;
    }
    // The front is the oldest job (Feed hands out at least the front).
    Feed(ring);
    Job& j = jobs_[run_.Take()];
    if (!host_->IsAborted()) Finish(&j);
    if (host_->IsAborted() || j.stopped) {
      run_.Drain();
      return false;
    }
    ring->Pop();
  }
}

bool Verifier::Run(DigestRing* ring) {
  if (!workers_.empty()) return RunPooled(ring);
  for (;;) {
    void* p = ring->Front(true, aborted_);
    if (!p || host_->IsAborted()) return false;
    const auto* e = static_cast<const VerifyEntry*>(p);
    if (e->state == kStateEnd) {
      ring->Pop();
      return true;
    }
    VerifyOne(*e);
    if (job_.stopped || host_->IsAborted()) return false;
    ring->Pop();
  }
}

size_t Verifier::SettleUnverified(DigestRing* ring) {
  size_t settled = 0;
  while (void* p = ring->Front(false, nullptr)) {
    const auto* e = static_cast<const VerifyEntry*>(p);
    if (e->state == kStateLink || (e->state == kStateWritten && e->size == 0)) {
      // Nothing to read: verified as at any time.
      VerifyOne(*e);
    } else if (e->state == kStateWritten && e->not_written) {
      // Compared by nothing yet, and left as it is: its source stays.
      host_->OnResult(e->file_id, VerifyResult::kNotVerified);
    } else if (e->state == kStateWritten) {
      dst_dir_.Reset();
      dst_dirfd_ = -1;
      // A copy carrying the mark time shows as unverified already. Any other
      // keeps its name but gets the old time, which makes the next run copy
      // and verify it again: nothing found it wrong, so it is neither
      // renamed nor deleted (unless not even its time can be changed).
      if (!(cfg_.verify_flags & kVfMarkTime)) {
        msg_ = "Not verified (the run stopped) ";
        std::memset(dst_val_, 0, sizeof dst_val_);
        std::memcpy(src_val_, e->src_digest, dsize_);
        StoreRecord(*e, false);
        const bool redated = OpenDstParent(*e) && os::SetTimesAt(dst_dirfd_, dst_name_,
                                                                 kFailedCopyTime, kFailedCopyTime);
        if (redated) {
          msg_ += "and the timestamp was changed to 1980-01-01";
          Report(msg_.c_str(), e->dst_path(), false, 0);
        } else {
          ActOnFailure(*e);
        }
      }
      host_->Count(VerifyCounter::kReadErrFiles, 1);
      List(*e, kListFile | kListVerifyFailed, dst_val_);
      host_->OnResult(e->file_id, VerifyResult::kFailed);
      dst_dir_.Reset();
      dst_dirfd_ = -1;
      settled++;
    } else if (e->state != kStateEnd) {
      host_->OnResult(e->file_id, VerifyResult::kNotVerified);
    }
    ring->Pop();
  }
  return settled;
}

}  // namespace verify
