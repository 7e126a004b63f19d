#include "engine/path_prep.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "engine/tree_deleter.h"
#include "engine/volume_flags.h"
#include "os/dest_probe.h"
#include "os/extents.h"
#include "os/fd.h"
#include "os/fs_ops.h"
#include "os/path.h"
#include "util/debug.h"

namespace engine {

namespace {

// "/a/b/c" -> "/a/b/"; "/c" -> "/".
std::string ParentDir(const std::string& full) {
  size_t slash = full.rfind('/');
  return slash == std::string::npos ? std::string("/") : full.substr(0, slash + 1);
}

std::string LastName(const std::string& full) { return full.substr(full.rfind('/') + 1); }

// The directory a source's walk starts from.
std::string WalkStart(const SourceItem& it) { return it.dir_itself ? it.item : it.base_dir; }

void EnsureTrailingSlash(std::string* p) {
  if (p->empty() || p->back() != '/') *p += '/';
}

uint32_t RoundDown(uint64_t v, uint32_t unit) { return static_cast<uint32_t>(v - v % unit); }

}  // namespace

int64_t PathPrep::NonBufferedThreshold(uint32_t fs, int64_t nb_ntfs, int64_t nb_fat,
                                       bool network_exception) {
  // Network file systems cache on the server side; bypassing the client's
  // cache only adds round trips.
  if (network_exception && (fs & FS_NET)) return kNoUnbuffered;
  return (fs & FS_FULL) ? nb_ntfs : nb_fat;
}

int64_t PathPrep::TimestampGrace(uint32_t src_fs, uint32_t dst_fs, int64_t grace) {
  if ((!IsLocalFullClass(src_fs) || !IsLocalFullClass(dst_fs)) && grace < kMinCoarseGrace) {
    return kMinCoarseGrace;
  }
  return grace;
}

uint32_t PathPrep::LargestRead(uint32_t buf_size, bool same_drive, uint32_t current) {
  // Sharing a drive, reader and writer take turns and one read may fill the
  // ring; on different drives both work at once, so a read takes a quarter.
  uint64_t size = same_drive ? buf_size : buf_size / 4;
  size = std::min<uint64_t>(size, current);
  return std::max(RoundDown(size, kMinIoSize), kMinIoSize);
}

void PathPrep::Reset(RunParams* params, std::vector<std::string> sources, std::string dest,
                     ConfirmErrFn err, PathPrepFilterHooks hooks) {
  params_ = params;
  sources_ = std::move(sources);
  dest_ = std::move(dest);
  err_ = std::move(err);
  hooks_ = std::move(hooks);
  running_ = false;

  dst_path_.clear();
  dst_root_.clear();
  confirm_path_.clear();
  dst_base_len_ = 0;
  copy_dir_itself_ = false;
  nb_min_size_dst_ = kNoUnbuffered;
  dst_flags_ = dst_sector_ = dst_bps_ = 0;
  dst_vol_ = os::VolumeInfo();
  dst_measured_ = false;

  items_.assign(sources_.size(), SourceItem());
  for (size_t i = 0; i < sources_.size(); ++i) items_[i].entry = sources_[i];
  src_path_.clear();
  measured_src_root_.clear();
  src_vol_ = os::VolumeInfo();
  src_flags_ = src_sector_ = src_bps_ = 0;
  measured_same_drive_ = 0;

  sector_size_ = mem_align_ = 0;
  max_read_ = max_write_ = max_digest_read_ = params_->maxOvlSize;
  acl_active_ = stream_active_ = false;
  dst_times_ = os::TimeLimits();
  time_grace_ = params_->timeDiffGrace;
  same_drive_ = 0;
  dup_rename_active_ = 0;

  drives_.ResetTable(params_->netDrvMode);
  drives_.SetDriveMap(
      std::string_view(params_->driveMap, strnlen(params_->driveMap, sizeof(params_->driveMap))));
  drives_.SetRaidDisks(
      std::string_view(params_->raidMap, strnlen(params_->raidMap, sizeof(params_->raidMap))));
}

uint64_t PathPrep::RunDriveMask() {
  uint64_t mask = 0;
  const int32_t mode = params_ ? params_->mode : MODE_COPY;
  if (mode != MODE_TEST) {
    for (const std::string& s : sources_) drives_.RegisterDriveOfPath(s, &mask);
  }
  if (mode != MODE_DELETE && mode != MODE_VERIFY_READ && mode != MODE_VERIFY_CHECK &&
      !dest_.empty())
    drives_.RegisterDriveOfPath(dest_, &mask);
  return drives_.ExpandMask(mask);
}

bool PathPrep::Report(const char* text, const std::string& path, uint32_t flags) {
  if (err_) err_(text, path.empty() ? nullptr : path.c_str(), flags);
  return false;
}

bool PathPrep::FullPathOf(const std::string& entry, const char* op, uint32_t severity,
                          std::string* full) {
  if (os::FullPath(entry, full)) return true;
  return Report(op, entry, severity);  // errno of FullPath is still in place
}

std::string PathPrep::RootOf(const std::string& full) {
  os::MountEntry m;
  return os::FindMount(full, &m) ? m.mount_point : std::string("/");
}

uint32_t PathPrep::GetFsType(const std::string& root) {
  os::VolumeInfo v;
  if (!os::GetVolumeInfo(root, &v)) {
    int e = errno;
    os::MountEntry m;
    bool net = false;
    if (os::FindMount(root, &m)) {
      os::VolumeInfo probe;
      probe.fs_type = m.fs_type;
      net = (VolumeFlagsOf(probe) & FS_NET) != 0;
    }
    errno = e;
    if (!net) Report("GetVolumeInformation", root, CE_FATAL);
    return net ? FS_NET : 0;
  }
  return VolumeFlagsOf(v);
}

uint32_t PathPrep::GetSectorSize(const std::string& root, uint32_t* bytes_per_sector) {
  os::VolumeInfo v;
  if (!os::GetVolumeInfo(root, &v)) {
    *bytes_per_sector = 4096;
    return 4096;
  }
  return SectorOf(v, params_->minClusterSize, params_->maxClusterSize, bytes_per_sector);
}

uint32_t PathPrep::SectorOf(const os::VolumeInfo& v, uint32_t min_cluster, uint32_t max_cluster,
                            uint32_t* bytes_per_sector) {
  uint32_t align = v.dio_offset_align ? v.dio_offset_align : v.logical_block;
  uint32_t bps = std::max<uint32_t>(align, 512);
  *bytes_per_sector = bps;
  uint32_t cluster = v.fs_block ? v.fs_block : bps;
  uint32_t sector = std::max(std::min(cluster, max_cluster), min_cluster);
  // Unbuffered lengths and offsets are multiples of the sector: a clamp below
  // the device's alignment would make every O_DIRECT transfer fail.
  return std::max(sector, bps);
}

bool PathPrep::InitDstPath() {
  std::string full;
  if (!FullPathOf(dest_, "GetFullPathName", CE_FATAL, &full)) return false;
  dst_root_ = RootOf(full);

  bool had_slash = full.back() == '/';
  std::string bare = full;
  if (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  // A verify run compares with what is there and makes nothing: a
  // destination it cannot find is an error, not an empty tree.
  const bool compares_only = params_->mode == MODE_VERIFY;
  os::PathStat st;
  if (!os::StatPath(bare, &st)) {
    if (st.err == ENOTDIR) return Report("Not a directory", bare, CE_FATAL | CE_NOSYSMSG);
    if (compares_only) {
      errno = st.err;
      return Report("DestDir", bare, CE_FATAL);
    }
    // Otherwise unreadable: the writer reports the real problem when it
    // tries to create the directory.
    params_->overWrite = OW_ALWAYS;
  } else if (!st.exists) {
    if (compares_only) return Report("DestDir not found", bare, CE_FATAL | CE_NOSYSMSG);
    params_->overWrite = OW_ALWAYS;  // created by the writer; nothing to compare with
  } else if (!st.is_dir) {
    return Report("Not a directory", bare, CE_FATAL | CE_NOSYSMSG);
  }

  dst_path_ = full;
  EnsureTrailingSlash(&dst_path_);
  if (dst_path_.size() > os::kMaxPath) {
    errno = ENAMETOOLONG;
    return Report("GetFullPathName", dest_, CE_FATAL);
  }
  copy_dir_itself_ = had_slash || sources_.size() > 1;
  dst_base_len_ = dst_path_.size();

  dst_flags_ = GetFsType(dst_root_);
  dst_sector_ = GetSectorSize(dst_root_, &dst_bps_);
  dst_measured_ = os::GetVolumeInfo(dst_root_, &dst_vol_);
  measured_src_root_.clear();  // the pairing with the destination changed
  ProbeDestination();
  ProbeDestTimes();

  nb_min_size_dst_ =
      NonBufferedThreshold(dst_flags_, params_->nbMinSizeNtfs, params_->nbMinSizeFat, true);
  DBG("minSize = %lld (ntfs=%lld fat=%lld)\n", static_cast<long long>(nb_min_size_dst_),
      static_cast<long long>(params_->nbMinSizeNtfs),
      static_cast<long long>(params_->nbMinSizeFat));

  confirm_path_ = dst_path_;
  if (hooks_.reset_dst) hooks_.reset_dst();
  return true;
}

bool PathPrep::FullSourcePath(size_t index, const char* internal_error, std::string* full) {
  if (index >= items_.size()) return Report(internal_error, "", CE_FATAL | CE_NOSYSMSG);
  if (!FullPathOf(sources_[index], "GetFullPathName", SrcSeverity(), full)) return false;
  if (full->size() > 1 && full->back() == '/') full->pop_back();
  FollowSlashedLink(sources_[index], params_->mode, full);
  return true;
}

void PathPrep::FollowSlashedLink(const std::string& entry, int32_t mode, std::string* full) {
  // "link/" names the directory the link leads to, as a path ending in '/'
  // does everywhere: its contents are the source. (A deletion takes the
  // link itself, never what it leads to.)
  if (mode != MODE_DELETE && entry.size() > 1 && entry.back() == '/') {
    os::PathStat st;
    std::string resolved, rest;
    if (os::StatPath(*full, &st) && st.is_link && st.is_dir &&
        os::ResolveExisting(*full, &resolved, &rest) && rest.empty())
      *full = resolved;
  }
}

void PathPrep::DescribeSource(const std::string& full, const std::string& root,
                              bool copy_dir_itself, bool follow, SourceItem* it, os::PathStat* st) {
  os::StatPath(full, st);  // a failed lookup leaves a name pattern for the reader to report
  bool is_root = false;
  if (st->exists && st->is_dir && !st->is_link) {
    std::string resolved, rest;
    is_root = os::ResolveExisting(full, &resolved, &rest) && rest.empty() && resolved == root;
  }
  if (st->exists && st->is_dir) {
    if (!is_root && (copy_dir_itself || (st->is_link && !follow))) {
      it->dir_itself = true;
      it->item = full;
      it->base_dir = ParentDir(full);
      it->name = LastName(full);
    } else {
      it->base_dir = full;
      EnsureTrailingSlash(&it->base_dir);
      it->name = "*";
      it->item = it->base_dir + "*";
    }
  } else {
    // A file, or a name pattern such as /dir/*.txt matched inside its parent.
    it->item = full;
    it->base_dir = ParentDir(full);
    it->name = LastName(full);
  }
}

bool PathPrep::InitSrcPath(size_t index, int* same_drive) {
  std::string full;
  if (!FullSourcePath(index, "Internal Error(InitSrcPath)", &full)) return false;
  const std::string& entry = sources_[index];
  std::string root = RootOf(full);

  os::PathStat st;
  SourceItem it;
  DescribeSource(full, root, copy_dir_itself_, (params_->flags & CF_FOLLOW_REPARSE) != 0, &it, &st);
  const bool real_dir = st.exists && st.is_dir && !st.is_link;
  it.entry = entry;
  it.root = root;

  const int32_t mode = params_->mode;
  if (mode != MODE_VERIFY_READ && mode != MODE_VERIFY_CHECK) {
    confirm_path_ = dst_path_ + it.name;
    // The copy would land on the item itself when the destination is the
    // directory that holds it, or when the destination-side name already is
    // the same file or directory (a link or hard link to it).
    bool identical = false;
    os::PathStat dst_st, base_st;
    std::string dst_bare =
        dst_path_.size() > 1 ? dst_path_.substr(0, dst_path_.size() - 1) : dst_path_;
    if (os::StatPath(dst_bare, &dst_st) && dst_st.exists && dst_st.is_dir &&
        os::StatPath(it.base_dir, &base_st) && base_st.exists && base_st.id == dst_st.id) {
      identical = true;
    }
    if (!identical && st.exists && !st.is_link && it.name != "*") {
      os::PathStat conf;
      if (os::StatPath(confirm_path_, &conf) && conf.exists && conf.id == st.id) identical = true;
    }
    if (identical) {
      if (mode == MODE_COPY && (params_->flags & CF_SAMEDIR_RENAME)) {
        confirm_path_ = dst_path_ + "*";
        dup_rename_active_ = 1;
      } else {
        return Report("Source and DestDir are identical.", entry, CE_FATAL | CE_NOSYSMSG);
      }
    } else {
      dup_rename_active_ = 0;
    }
  }

  if (mode == MODE_MOVE && !st.is_link && (real_dir || !st.exists)) {
    // The directory whose tree the move empties: the item itself, or the
    // directory a "*" or pattern item lives in.
    const std::string moved = it.dir_itself ? it.item : it.base_dir;
    os::PathStat moved_st;
    std::vector<os::FileId> dst_chain;
    if (os::StatPath(moved, &moved_st) && moved_st.exists && os::PathIds(dst_path_, &dst_chain) &&
        std::find(dst_chain.begin(), dst_chain.end(), moved_st.id) != dst_chain.end()) {
      return Report("Can not move parent directory to child directory", entry,
                    CE_FATAL | CE_NOSYSMSG);
    }
  }

  if (mode != MODE_VERIFY_READ && mode != MODE_VERIFY_CHECK && mode != MODE_DELETE) {
    // The destination, or the part of its path that exists, within the walk.
    os::PathStat walked;
    std::vector<os::FileId> dst_chain;
    if (os::StatPath(WalkStart(it), &walked) && walked.exists && walked.is_dir &&
        os::PathIds(dst_path_, &dst_chain))
      it.holds_dst = std::find(dst_chain.begin(), dst_chain.end(), walked.id) != dst_chain.end();
  }

  if (hooks_.register_base && !hooks_.register_base(index, it.base_dir)) return false;

  bool root_changed = !items_[index].prepared || items_[index].root != root;
  it.prepared = true;
  items_[index] = it;
  src_path_ = it.dir_itself ? it.item : it.base_dir;

  // Volumes are measured again only when this source sits on another volume
  // than the one measured last.
  if (root_changed || root != measured_src_root_) MeasureSource(root);

  if (same_drive) {
    *same_drive = measured_same_drive_;
  } else {
    same_drive_ = measured_same_drive_;
  }
  if (hooks_.reset_src) hooks_.reset_src();
  DBG("srcSector=%d/%d, dstSector=%d/%d memAlign=%d, wtrunc=%d\n", src_sector_, src_bps_,
      dst_sector_, dst_bps_, mem_align_, (params_->flags & CF_WRITE_TRUNCATE) ? 1 : 0);
  return true;
}

void PathPrep::ProbeDestination() {
  // What the destination directory itself keeps, where it exists already
  // (the volume's measurement is only a guess for links and holes). The
  // link probe leaves a trace in the directory's change time, so it is made
  // only for runs that carry extended data or links.
  const uint64_t flags = params_->flags;
  os::UniqueFd dir;
  dst_holes_ = false;
  if (!os::OpenDirAt(AT_FDCWD, dst_path_.c_str(), false, &dir)) {
    dst_holes_ = IsLocalFullClass(dst_flags_);
    return;
  }
  bool holes = false;
  dst_holes_ = os::ProbeHoles(dir.get(), &holes) && holes;
  if (!(flags & (CF_WITH_ACL | CF_WITH_ALTSTREAM | CF_LINKDEST))) return;
  os::DestCaps caps;
  const bool decided = os::ProbeDestCaps(dst_path_, &caps);
  dst_flags_ &= ~(FS_ACL | FS_STREAM);
  if (caps.posix_acl) dst_flags_ |= FS_ACL;
  if (caps.user_xattr) dst_flags_ |= FS_STREAM;
  if (decided) {
    if (caps.hard_links)
      dst_flags_ |= FS_HARDLINK;
    else
      dst_flags_ &= ~FS_HARDLINK;
  }
}

void PathPrep::ProbeDestTimes() {
  dst_times_ = os::TimeLimits();
  std::string dir = dst_path_;
  bool own = true;
  os::UniqueFd fd;
  while (!os::OpenDirAt(AT_FDCWD, dir.c_str(), false, &fd)) {
    if (errno != ENOENT || dir.size() <= 1) return;
    if (dir.back() == '/') dir.pop_back();
    dir.resize(dir.rfind('/') + 1);
    own = false;
  }
  // Only the destination itself may see a probe file come and go.
  if (!os::ProbeTimeLimits(fd.get(), own, &dst_times_))
    DBG("time probe of %s: %s\n", dir.c_str(), strerror(errno));
  DBG("dst times: step %lld ns, range %lld..%lld (%s)\n", (long long)dst_times_.granularity_ns,
      (long long)dst_times_.min_sec, (long long)dst_times_.max_sec,
      dst_times_.bounded ? "bounded" : "unbounded");
}

void PathPrep::MeasureSource(const std::string& root) {
  measured_src_root_ = root;
  src_flags_ = GetFsType(root);
  src_sector_ = GetSectorSize(root, &src_bps_);
  bool src_measured = os::GetVolumeInfo(root, &src_vol_);
  sector_size_ = std::max(dst_sector_, src_sector_);
  mem_align_ = std::max({src_bps_, dst_bps_, 4096u});
  if (src_measured) mem_align_ = std::max(mem_align_, src_vol_.dio_mem_align);
  if (dst_measured_) mem_align_ = std::max(mem_align_, dst_vol_.dio_mem_align);

  int same = 0;
  if (params_->flags & CF_FIX_SAMEDISK) {
    same = 1;
  } else if (params_->flags & CF_FIX_DIFFDISK) {
    same = 0;
  } else {
    same = drives_.IsSameDrive(root, dst_root_) ? 1 : 0;
  }
  measured_same_drive_ = same;
  DeriveGeometry(same);
}

void PathPrep::DeriveGeometry(int same) {
  const uint64_t flags = params_->flags;
  acl_active_ = (src_flags_ & FS_ACL) && (dst_flags_ & FS_ACL) && (flags & CF_WITH_ACL);
  stream_active_ =
      (src_flags_ & FS_STREAM) && (dst_flags_ & FS_STREAM) && (flags & CF_WITH_ALTSTREAM);

  max_read_ = LargestRead(params_->bufSize, same != 0, max_read_);
  max_write_ = std::min(max_write_, max_read_);
  max_digest_read_ = std::min(max_digest_read_, max_read_);

  time_grace_ = TimestampGrace(src_flags_, dst_flags_, params_->timeDiffGrace);
}

bool PathPrep::CheckMirrorSources() {
  mirror_keep_.clear();
  os::PathStat dst_st;
  const std::string dst_bare =
      dst_path_.size() > 1 ? dst_path_.substr(0, dst_path_.size() - 1) : dst_path_;
  const bool have_dst = os::StatPath(dst_bare, &dst_st) && dst_st.exists && dst_st.is_dir;
  const bool follow = (params_->flags & CF_FOLLOW_REPARSE) != 0;
  for (size_t i = 0; i < sources_.size(); i++) {
    std::string full;
    if (!FullSourcePath(i, "Internal Error(CheckMirrorSources)", &full)) return false;
    os::PathStat st;
    os::StatPath(full, &st);
    // The directory the mirror lists: the source directory itself when its
    // contents are mirrored, else the directory holding the source.
    const bool contents = st.exists && st.is_dir && (!st.is_link || follow) && !copy_dir_itself_;
    const std::string listed = contents ? full : ParentDir(full);
    std::vector<os::FileId> chain;
    if (!os::PathIds(listed, &chain)) continue;  // reported when the source is reached
    if (have_dst && std::find(chain.begin(), chain.end(), dst_st.id) != chain.end()) {
      return Report("Source lies inside DestDir (the mirror would delete it).",
                    sources_[i] + " in " + dst_bare, CE_FATAL | CE_NOSYSMSG);
    }
    mirror_keep_.emplace_back(chain.front().dev, chain.front().ino);
    if (st.exists && st.is_dir) mirror_keep_.emplace_back(st.id.dev, st.id.ino);
  }
  // Nor is the destination itself, met again through a mount inside it.
  if (have_dst) mirror_keep_.emplace_back(dst_st.id.dev, dst_st.id.ino);
  std::sort(mirror_keep_.begin(), mirror_keep_.end());
  return true;
}

bool PathPrep::CheckMountedSources() {
  source_locs_.clear();
  for (size_t i = 0; i < sources_.size(); i++) {
    std::string full;
    if (!FullSourcePath(i, "Internal Error(CheckMountedSources)", &full)) return false;
    os::PathStat st;
    os::StatPath(full, &st);
    // The directory the run reads: the source directory, or the one that
    // holds the source.
    const std::string dir = st.exists && st.is_dir ? full : ParentDir(full);
    os::FsLocation loc;
    if (os::LocateDir(dir, &loc)) source_locs_.push_back(std::move(loc));
  }
  const std::string dst_bare =
      dst_path_.size() > 1 ? dst_path_.substr(0, dst_path_.size() - 1) : dst_path_;
  os::UniqueFd dst;
  if (!source_locs_.empty() && os::OpenDirAt(AT_FDCWD, dst_bare.c_str(), false, &dst) &&
      MountShowsSource(dst.get())) {
    return Report("DestDir is a mount that shows a source of this run.", dst_bare,
                  CE_FATAL | CE_NOSYSMSG);
  }
  return true;
}

bool PathPrep::MountShowsSource(int fd) const {
  if (source_locs_.empty()) return false;
  os::FsLocation here;
  if (!os::LocateMountRoot(fd, &here)) return false;
  for (const os::FsLocation& s : source_locs_)
    if (os::Overlaps(here, s)) return true;
  return false;
}

bool PathPrep::InitDelPath(size_t index) {
  std::string full;
  if (!FullSourcePath(index, "Internal Error(InitDelPath)", &full)) return false;
  // The system's root is never a deletion target, not even by contents.
  if (ClassifyDeleteTarget(full) == DeleteTargetKind::kRefused)
    return Report(kRefuseRootText, full, CE_FATAL | CE_NOSYSMSG);
  const std::string& entry = sources_[index];
  std::string root = RootOf(full);

  const bool wipe = (params_->flags & (CF_OVERWRITE_DELETE | CF_OVERWRITE_DELETE_NSA)) != 0;
  if (wipe) {
    dst_flags_ = GetFsType(root);
    dst_sector_ = GetSectorSize(root, &dst_bps_);
    dst_measured_ = os::GetVolumeInfo(root, &dst_vol_);
    nb_min_size_dst_ =
        NonBufferedThreshold(dst_flags_, params_->nbMinSizeNtfs, params_->nbMinSizeFat, false);
  }

  os::PathStat st;
  os::StatPath(full, &st);
  SourceItem it;
  it.entry = entry;
  it.root = root;
  bool is_root = false;
  if (st.exists && st.is_dir && !st.is_link) {
    std::string resolved, rest;
    is_root = os::ResolveExisting(full, &resolved, &rest) && rest.empty() && resolved == root;
  }
  if (is_root) {
    // A volume root is emptied, never removed.
    it.base_dir = full;
    EnsureTrailingSlash(&it.base_dir);
    it.name = "*";
    it.item = it.base_dir + "*";
  } else {
    // A directory or a link is deleted as itself; a file or a pattern is
    // matched inside its parent.
    it.dir_itself = st.exists && st.is_dir;
    it.item = full;
    it.base_dir = ParentDir(full);
    it.name = LastName(full);
  }
  if (hooks_.register_base && !hooks_.register_base(index, it.base_dir)) return false;
  it.prepared = true;
  items_[index] = it;

  dst_path_ = it.item;  // the base is its first dst_base_len() bytes
  dst_root_ = root;
  dst_base_len_ = it.base_dir.size();
  if (wipe) {
    confirm_path_ = it.item;
    max_write_ = std::max(std::min(params_->bufSize, max_write_), kMinIoSize);
  }
  return true;
}

}  // namespace engine
