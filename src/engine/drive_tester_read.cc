// The read test: the files a write test left, read straight into the
// engine's buffer with several reads in flight, and checked.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/drive_tester.h"
#include "engine/run_context.h"
#include "engine/test_pattern.h"
#include "engine/volume_flags.h"
#include "os/dir.h"
#include "os/file.h"
#include "os/fs_ops.h"
#include "util/console.h"

namespace engine {

namespace {

// Works for every non-zero unit, not just powers of two: RoundUp(1000, 512) is 1511 / 512 * 512 =
// 1024, and a unit of 1 returns n unchanged.
uint64_t RoundUp(uint64_t n, uint64_t unit) { return (n + unit - 1) / unit * unit; }

// The number N of a name "<prefix>N" (decimal, no leading zero), or -1.
int64_t IndexOf(const char* name, const char* prefix) {
  const size_t plen = std::strlen(prefix);
  if (std::strncmp(name, prefix, plen) != 0) return -1;
  const char* d = name + plen;
  // Each number has a single spelling, so no two names share an index: "fname_0" gives 0, while
  // "fname_07" and a bare "fname_" give -1.
  if (*d < '0' || *d > '9' || (*d == '0' && d[1] != 0)) return -1;
  uint64_t v = 0;
  for (; *d; ++d) {
    if (*d < '0' || *d > '9') return -1;
    v = v * 10 + uint64_t(*d - '0');
    // Tested after every digit, so v stays far below the 64-bit limit however long the name is.
    if (v > UINT32_MAX) return -1;
  }
  return int64_t(v);
}

}  // namespace

void DriveTester::FileError(const std::string& text, int err) {
  AddCount(ctx_->Cur().rErrFiles);
  errno = err;
  ctx_->ConfirmErr(text.c_str(), path_.c_str(), err ? 0 : CE_NOSYSMSG);
}

void DriveTester::ListTestDirs(int root, std::vector<ReadDir>* dirs, uint32_t* files,
                               uint64_t* size) {
  dirs->clear();
  *files = 0;
  *size = 0;
  // Numbers are tried in order and the first directory that cannot be opened ends the list: with
  // dname_0, dname_1 and dname_3 present, only the first two are read.
  for (uint32_t n = 0;; n++) {
    snprintf(name_, sizeof name_, "dname_%u", n);
    os::DirReader dir;
    if (!dir.Open(root, name_, true)) break;
    ReadDir d{name_};
    os::DirEntry e;
    while (dir.Next(&e)) {
      const int64_t m = IndexOf(e.name, "fname_");
      if (m < 0) continue;
      os::EntryInfo info;
      if (!os::StatAt(dir.fd(), e.name, false, &info) || info.kind != os::EntryType::kFile)
        continue;
      // Highest index plus one, not a count: fname_0 and fname_5 alone give 6, so ReadTest also
      // asks for 1 to 4 and they are reported missing.
      d.files = std::max(d.files, uint32_t(m) + 1);
      *size = std::max(*size, info.size);
    }
    *files = std::max(*files, d.files);
    dirs->push_back(std::move(d));
  }
}

bool DriveTester::ReadTest() {
  // Several reads in flight where the run and the drive allow it.
  const uint32_t depth = std::max<uint32_t>(ctx_->Params().maxOvlNum, 1);
  // A depth above 1 is not enough: a destination flagged FS_NOOVL gets synchronous reads unless
  // CF_FORCE_OVERLAPPED is set.
  const bool overlapped = depth > 1 && (!(ctx_->Paths().dst_flags() & FS_NOOVL) ||
                                        (ctx_->Params().flags & CF_FORCE_OVERLAPPED));
  io_ = overlapped ? ctx_->NewAsyncIo(depth) : ctx_->NewSyncIo();
  if (!io_) {
    ctx_->ConfirmErr("Can't alloc memory(testIo)", nullptr, CE_FATAL);
    return false;
  }
  slots_.assign(depth, os::IoRequest());
  os::UniqueFd root;
  if (!os::OpenDirAt(AT_FDCWD, root_.c_str(), false, &root)) {
    path_ = root_;
    FileError("FindFirstFileEx", errno);
    return false;
  }
  std::vector<ReadDir> dirs;
  for (uint32_t loop = 0; loop < plan_.loops && !ctx_->IsAborted(); loop++) {
    uint32_t files;
    uint64_t size;
    // Both results are maxima over all directories, so a directory with fewer or shorter files
    // than its siblings fails in ReadOne.
    ListTestDirs(root.get(), &dirs, &files, &size);
    for (uint32_t n = 0; n < dirs.size() && !ctx_->IsAborted(); n++) {
      os::UniqueFd dirfd;
      path_.assign(root_).append(dirs[n].name);
      ctx_->SetCurPath(path_);
      if (!os::OpenDirAt(root.get(), dirs[n].name.c_str(), true, &dirfd)) {
        FileError("FindFirstFileEx", errno);
        continue;
      }
      for (uint32_t m = 0; m < files && !ctx_->IsAborted(); m++) {
        snprintf(name_, sizeof name_, "fname_%u", m);
        // False ends only this directory; the loop around goes on with the next one unless the run
        // was aborted.
        if (!ReadOne(dirfd.get(), name_, n, m, files, size)) break;
      }
    }
  }
  return !ctx_->IsAborted();
}

bool DriveTester::ReadOne(int dirfd, const char* name, uint32_t dir_index, uint32_t file_index,
                          uint32_t files, uint64_t size) {
  path_.assign(root_).append("dname_").append(std::to_string(dir_index)).append("/").append(name);
  os::ReadFile f;
  const uint32_t sector = std::max<uint32_t>(ctx_->Paths().sector_size(), 512);
  if (!os::OpenForRead(dirfd, name, true, sector, true, &f)) {
    if (errno == ENOENT)
      FileError("Test file missing");
    else
      FileError("OpenFile", errno);
    return true;
  }
  if ((f.mode & 0170000) != 0100000) {
    FileError("Test file missing");
    return true;
  }
  const uint64_t fsize = f.size;
  // With kTestSameBuffer the reads in flight overwrite one another's data, so there is nothing
  // left to compare.
  const bool check = !(plan_.opt & (kTestNoCheck | kTestSameBuffer));
  // The id the write test gave this file: the first checked file fixes
  // where the run's ids began.
  const uint64_t step = uint64_t(dir_index) * (uint64_t(files) + 1) + file_index;
  // The write test draws one id for a directory and then one per file. With files = 10, fname_3 of
  // dname_2 is therefore 2 * 11 + 3 = 25 ids after fname_0 of dname_0.
  TestPattern::Checker checker(fsize, base_known_, base_id_ + step);

  ReqQueue& q = ctx_->Queue();
  uint8_t* const base = q.RingBase();
  const size_t ring = q.RingSize();
  // Whole sectors, at least one: a MaxRead of 1000 with 512-byte sectors gives 512.
  const uint32_t chunk = std::max<uint32_t>(q.MaxRead(), sector) / sector * sector;
  const uint32_t align = f.direct ? std::max(sector, f.offset_align) : 1;
  // Each read goes to the next place of the buffer, leaving a gap as a
  // request's header would; with kTestSameBuffer always to the start.
  const uint64_t gap_unit = std::max<uint64_t>({sector, ctx_->Paths().mem_align(), 4096});
  const uint64_t advance = chunk + RoundUp(240, gap_unit);
  uint64_t at = 0;
  uint64_t issue = 0, done = 0;
  int err = 0;
  bool bad = false;
  size_t next_slot = 0;
  while (done < fsize && !ctx_->IsAborted()) {
    while (issue < fsize && io_->Outstanding() < io_->Depth() && !ctx_->IsAborted()) {
      // The last read may ask for more than the file holds, because a direct read needs an aligned
      // length. For 10000 bytes, a chunk of 4096 and an alignment of 512, the third read wants
      // 1808 bytes and asks for 2048.
      const uint64_t want = std::min<uint64_t>(chunk, fsize - issue);
      const uint64_t len = RoundUp(want, align);
      if (at + len > ring) at = 0;
      os::IoRequest* s = &slots_[next_slot];
      next_slot = (next_slot + 1) % slots_.size();
      *s = os::IoRequest();
      s->fd = f.fd.get();
      s->buf = base + at;
      s->offset = issue;
      s->length = uint32_t(len);
      s->min_length = uint32_t(want);
      if (!io_->Submit(s)) {
        err = errno;
        break;
      }
      issue += want;
      if (!(plan_.opt & kTestSameBuffer)) at += advance;
      ctx_->WaitCheck();
    }
    // The break after a failed Submit leaves only the inner loop; this one leaves the outer.
    if (err) break;
    os::IoRequest* r = io_->Reap();
    if (!r) break;
    if (r->error) {
      err = r->error;
      break;
    }
    // Capped at the wanted length, so that done adds up to exactly fsize.
    const uint32_t got = std::min<uint32_t>(r->transferred, r->min_length);
    AddCount(ctx_->Cur().readTrans, got);
    // Feed is given no file offset, so the check relies on reads being reaped in the order they
    // were submitted. After a mismatch the rest is still read, as a read error or an early end is
    // reported in preference to it.
    if (check && !bad && !checker.Feed(static_cast<const uint8_t*>(r->buf), got)) bad = true;
    done += got;
    if (got < r->min_length) break;  // the file ended early
  }
  // A break above can leave reads in flight that use this file's descriptor, the ring and slots_.
  // They are cancelled before a return closes the file or the next file takes over the slots.
  io_->CancelAll();
  if (ctx_->IsAborted()) return false;
  if (err) {
    // A failed read ends the directory: what follows on that device is
    // likely to fail too.
    FileError("ReadFile", err);
    return false;
  }
  // Also reached when Reap returned null. Each test from here on returns after its report, so a
  // file is counted as bad once at most.
  if (done < fsize) {
    FileError(util::Format("Test file ended early (%llu of %llu bytes)", (unsigned long long)done,
                           (unsigned long long)fsize));
    return true;
  }
  if (fsize < size) {
    FileError(util::Format("Test file too short (%llu of %llu bytes)", (unsigned long long)fsize,
                           (unsigned long long)size));
    return true;
  }
  if (check && !bad && !checker.Finish()) bad = true;
  if (bad) {
    FileError(util::Format("Test pattern mismatch at offset %llu",
                           (unsigned long long)checker.bad_offset()));
    return true;
  }
  // Only a file that passed everything fixes the base: an id of 125 at step 25 makes base_id_ 100,
  // and later files are held to it.
  if (check && !base_known_ && checker.has_id()) {
    base_known_ = true;
    base_id_ = checker.id() - step;
  }
  AddCount(ctx_->Cur().writeFiles);
  return true;
}

}  // namespace engine
