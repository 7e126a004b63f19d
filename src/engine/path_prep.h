// Preparation of a run's paths and volumes before any file is touched.
//
// PathPrep turns the destination, each source entry and each deletion target
// into an absolute path, decides what a source entry means (the directory
// itself, its contents, or a name pattern inside its parent), refuses the
// combinations that must never run (a source that is its own destination, a
// move of a directory into itself), measures the volumes on both sides and
// derives the run's I/O geometry from them.
//
// Ownership and threads: the engine owns one PathPrep. Reset and the Init*
// calls run on one thread at a time: the controller's thread inside
// RegisterInfo, later the reader or delete thread for further sources. The
// accessors may be read by the worker threads once the run has started (the
// values then change only on the thread that calls InitSrcPath/InitDelPath).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/confirm_err.h"
#include "engine/run_params.h"
#include "engine/volume_flags.h"
#include "os/dest_probe.h"
#include "os/volume.h"
#include "topology/drive_table.h"

namespace engine {

// The message for a destination directory that is a mount showing a source
// directory (or one holding a source); it is not entered.
inline constexpr const char kMsgMountedSource[] =
    "A source directory of this run is mounted here (not entered)";

// Hooks into the include/exclude filter; each may be left empty.
struct PathPrepFilterHooks {
  // Registers the base directory of source (or deletion target) `index`;
  // returning false fails the preparation step (the filter reports why).
  std::function<bool(size_t index, const std::string& base_dir)> register_base;
  // The destination was (re)prepared: forget destination-side path state.
  std::function<void()> reset_dst;
  // A source was prepared: reset the source-side path state for listing.
  std::function<void()> reset_src;
};

// What one source entry (or deletion target) turned out to be. Kept for the
// whole run so that the reader can rebuild paths when it returns to a source.
struct SourceItem {
  std::string entry;        // as given
  std::string base_dir;     // absolute directory that holds the item, ending in '/'
  std::string item;         // absolute path of the item: base_dir + name
  std::string name;         // last component: a name, "*" (contents) or a pattern
  bool dir_itself = false;  // a directory (or link) taken as a whole
  std::string root;         // mount point of the volume holding the item
  bool prepared = false;
  // The destination lies inside the tree this source walks: the walk leaves
  // it out, so that a run never copies its own output again.
  bool holds_dst = false;
};

class PathPrep {
 public:
  // Smallest largest-single-I/O size, and the unit it is rounded to.
  static constexpr uint32_t kMinIoSize = 256 * 1024;
  // Timestamp grace in 100-ns units that volumes without full-precision times
  // need at least (1 ms).
  static constexpr int64_t kMinCoarseGrace = 10000;
  // No destination file is ever large enough for unbuffered writes.
  static constexpr int64_t kNoUnbuffered = INT64_MAX;

  // Size from which destination files bypass the page cache on a volume with
  // flags `fs`: never on a network volume (unless `network_exception` is
  // off, as for wipe writes), `nb_ntfs` on the full-featured class,
  // `nb_fat` on the others.
  static int64_t NonBufferedThreshold(uint32_t fs, int64_t nb_ntfs, int64_t nb_fat,
                                      bool network_exception);
  // Timestamp tolerance for a pair of volumes: `grace`, raised to
  // kMinCoarseGrace when either side is not a local full-featured volume.
  static int64_t TimestampGrace(uint32_t src_fs, uint32_t dst_fs, int64_t grace);
  // Largest single read for a ring of `buf_size` bytes: the whole ring when
  // reader and writer share a drive, else a quarter; never above `current`,
  // rounded down to kMinIoSize steps and never below kMinIoSize.
  static uint32_t LargestRead(uint32_t buf_size, bool same_drive, uint32_t current);

  // The sector GetSectorSize derives from a measured volume.
  static uint32_t SectorOf(const os::VolumeInfo& v, uint32_t min_cluster, uint32_t max_cluster,
                           uint32_t* bytes_per_sector);

  PathPrep() = default;
  PathPrep(const PathPrep&) = delete;
  PathPrep& operator=(const PathPrep&) = delete;

  // Starts a run. `params` is the engine's copy of the run request and must
  // outlive this object's use; InitDstPath may set its overWrite to
  // OW_ALWAYS. The three largest-I/O sizes start at maxOvlSize and the
  // timestamp grace at timeDiffGrace. `err` receives every problem.
  void Reset(RunParams* params, std::vector<std::string> sources, std::string dest,
             ConfirmErrFn err, PathPrepFilterHooks hooks = {});

  // Before Start every problem is fatal; once the run has started, source
  // problems marked so are reported as non-fatal and the caller skips that
  // source.
  void set_running(bool running) { running_ = running; }

  // Volume flags (FS_*) of the volume holding `root`. A local volume that
  // cannot be queried is reported as "GetVolumeInformation" (fatal).
  uint32_t GetFsType(const std::string& root);
  // I/O sector of the volume holding `root`: its cluster (file-system block)
  // size clamped to [minClusterSize, maxClusterSize] and never below
  // `*bytes_per_sector`, the O_DIRECT offset alignment (at least 512). When
  // the volume cannot be queried both are 4096.
  uint32_t GetSectorSize(const std::string& root, uint32_t* bytes_per_sector);

  // What the walk of the source `full` (absolute, without a trailing '/') on
  // the volume mounted at `root` covers: a directory taken whole (with
  // `copy_dir_itself`, or an unfollowed link to a directory; never a volume
  // root), a directory's contents (name "*"), or a file or name pattern
  // inside its parent. Fills the item, base_dir, name and dir_itself fields
  // of `it`; `st` receives the lookup of `full`.
  static void DescribeSource(const std::string& full, const std::string& root, bool copy_dir_itself,
                             bool follow, SourceItem* it, os::PathStat* st);
  // For the source `entry` as given, whose absolute form without a trailing
  // '/' is `*full`: "link/" stands for the directory the link leads to
  // (`*full` becomes that), except in a deletion, which takes the link.
  static void FollowSlashedLink(const std::string& entry, int32_t mode, std::string* full);

  // Prepares the destination. False after reporting.
  bool InitDstPath();
  // Prepares source `index`. The same-drive answer goes to `*same_drive` when
  // given, else to same_drive(). False after reporting.
  bool InitSrcPath(size_t index, int* same_drive = nullptr);
  // Prepares source `index` as a deletion target (the destination-side path
  // holds it, for the delete thread works there). False after reporting.
  bool InitDelPath(size_t index);
  // A mirror (after InitDstPath): refuses a run whose source directory lies
  // inside the destination tree, which the mirror would delete, and records
  // the sources' directories for mirror_keep(). False after reporting.
  bool CheckMirrorSources();
  // The directories a mirror's deletion must never enter or remove (device,
  // inode; sorted): every source directory, the directory holding each
  // source, and the destination itself.
  const std::vector<std::pair<uint64_t, uint64_t>>& mirror_keep() const { return mirror_keep_; }
  // A run that writes the destination (after InitDstPath): records where
  // the sources lie in their file systems, and refuses a destination that
  // is a mount showing a source directory (or one holding a source), where
  // every write or deletion would land in the source. False after
  // reporting.
  bool CheckMountedSources();
  // Whether the directory `fd` of the destination is a mount (a bind mount
  // included) that shows a source directory or one holding a source: such
  // a directory is never written into or deleted from. One statx for a
  // directory that is no mount root.
  bool MountShowsSource(int fd) const;

  // Destination.
  // After InitDstPath the destination directory, ending in '/'; after
  // InitDelPath the deletion item, whose first dst_base_len() bytes are its
  // base directory.
  const std::string& dst_path() const { return dst_path_; }
  const std::string& dst_root() const { return dst_root_; }
  size_t dst_base_len() const { return dst_base_len_; }
  bool copy_dir_itself() const { return copy_dir_itself_; }
  const std::string& confirm_path() const { return confirm_path_; }
  int64_t nb_min_size_dst() const { return nb_min_size_dst_; }
  uint32_t dst_flags() const { return dst_flags_; }
  uint32_t dst_sector() const { return dst_sector_; }
  uint32_t dst_bytes_per_sector() const { return dst_bps_; }

  // Sources.
  size_t source_count() const { return items_.size(); }
  const SourceItem& source(size_t index) const { return items_[index]; }
  // The path the reader works from: the item for a whole directory, else the
  // base directory.
  const std::string& src_path() const { return src_path_; }
  uint32_t src_flags() const { return src_flags_; }
  uint32_t src_sector() const { return src_sector_; }
  uint32_t src_bytes_per_sector() const { return src_bps_; }

  // The measurements behind the flags (O_DIRECT support and alignment,
  // case-insensitive names, the disks), as of the last measurement.
  const os::VolumeInfo& src_volume() const { return src_vol_; }
  const os::VolumeInfo& dst_volume() const { return dst_vol_; }

  // Run geometry.
  uint32_t sector_size() const { return sector_size_; }
  uint32_t mem_align() const { return mem_align_; }
  uint32_t max_read() const { return max_read_; }
  uint32_t max_write() const { return max_write_; }
  uint32_t max_digest_read() const { return max_digest_read_; }
  bool acl_active() const { return acl_active_; }
  // Refines the destination's flags by probing the destination directory.
  void ProbeDestination();
  // Files made in the destination keep holes.
  bool dst_holes() const { return dst_holes_; }
  // Measures how the destination's file system keeps modification times:
  // in the destination directory, or where it does not exist yet in the
  // nearest directory above it (on whose volume it will be made).
  void ProbeDestTimes();
  const os::TimeLimits& dst_times() const { return dst_times_; }
  bool stream_active() const { return stream_active_; }
  // Audit-list access mask; there is no audit list on this platform, so 0.
  uint32_t audit_access() const { return 0; }
  int64_t time_grace() const { return time_grace_; }
  int same_drive() const { return same_drive_; }
  int dup_rename_active() const { return dup_rename_active_; }

  // Which physical devices the run's paths live on; rebuilt by Reset from
  // the run's driveMap, raidMap and netDrvMode.
  topology::DriveTable& drives() { return drives_; }
  // The drive slots of every source (none for a write/read test) and of the
  // destination (none in delete and verify-record modes), widened to their
  // groups: the devices the run registry holds for this run.
  uint64_t RunDriveMask();

 private:
  uint32_t SrcSeverity() const { return running_ ? 0u : CE_FATAL; }
  bool Report(const char* text, const std::string& path, uint32_t flags);
  bool FullPathOf(const std::string& entry, const char* op, uint32_t severity, std::string* full);
  // The absolute path of source entry `index` without a trailing '/'; an
  // index past the sources is reported as `internal_error`.
  bool FullSourcePath(size_t index, const char* internal_error, std::string* full);
  std::string RootOf(const std::string& full);
  void MeasureSource(const std::string& root);
  void DeriveGeometry(int same);

  RunParams* params_ = nullptr;
  std::vector<std::string> sources_;
  std::string dest_;
  ConfirmErrFn err_;
  PathPrepFilterHooks hooks_;
  bool running_ = false;

  std::string dst_path_, dst_root_, confirm_path_;
  size_t dst_base_len_ = 0;
  bool copy_dir_itself_ = false;
  int64_t nb_min_size_dst_ = kNoUnbuffered;
  uint32_t dst_flags_ = 0, dst_sector_ = 0, dst_bps_ = 0;
  os::VolumeInfo dst_vol_;
  bool dst_measured_ = false;

  std::vector<SourceItem> items_;
  std::string src_path_;
  std::string measured_src_root_;  // root whose measurements are current
  os::VolumeInfo src_vol_;
  uint32_t src_flags_ = 0, src_sector_ = 0, src_bps_ = 0;
  int measured_same_drive_ = 0;

  uint32_t sector_size_ = 0, mem_align_ = 0;
  uint32_t max_read_ = 0, max_write_ = 0, max_digest_read_ = 0;
  bool acl_active_ = false, stream_active_ = false;
  bool dst_holes_ = false;
  os::TimeLimits dst_times_;
  int64_t time_grace_ = 0;
  int same_drive_ = 0;
  int dup_rename_active_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>> mirror_keep_;
  std::vector<os::FsLocation> source_locs_;  // where the sources lie (CheckMountedSources)
  topology::DriveTable drives_;
};

}  // namespace engine
