/*
 * Builds a volume's flag word: the file-system type name picks exactly one class bit, then drive
 * marks and capabilities are OR-ed on, whatever the class.
 */
#include "engine/volume_flags.h"

#include <string>

#include "os/volume.h"
#include "topology/drive_table.h"

namespace engine {

namespace {

bool OneOf(const std::string& s, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (s == n) return true;
  return false;
}

}  // namespace

uint32_t VolumeFlagsOf(const os::VolumeInfo& v) {
  uint32_t fs = 0;
  const std::string& t = v.fs_type;
  // Names match whole and case-sensitively, so a FUSE type needs its full name listed; an unlisted
  // or empty one ends as FS_OTHER.
  if (OneOf(t, {"ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs", "zfs", "bcachefs", "tmpfs",
                "ntfs3"})) {
    fs |= FS_FULL;
  } else if (OneOf(t, {"vfat", "msdos", "exfat", "fat"})) {
    fs |= FS_FAT;
  } else if (OneOf(t, {"ltfs", "fuse.ltfs"})) {
    fs |= FS_LTFS;
  } else {
    fs |= FS_OTHER;
  }
  // The drive marks: a network volume's tell WebDAV, a local one's the
  // seek penalty and a removable drive.
  const uint32_t marks = topology::DriveMarksOf(v);
  // A network volume never gets FS_SSD or FS_NOOVL, even if its marks carry those bits.
  if (v.network) {
    fs |= FS_NET;
    if (marks & topology::kMarkWebDav) fs |= FS_DRVMARK2;
  } else {
    if (marks & topology::kMarkNoSeekPenalty) fs |= FS_SSD;
    if (marks & topology::kMarkRemovable) fs |= FS_NOOVL;
  }
  // A local ext4 volume without seek penalty that has all four capabilities yields 0x1 | 0x20 |
  // 0xF00 = 0xF21.
  if (v.posix_acl) fs |= FS_ACL;
  if (v.user_xattr) fs |= FS_STREAM;
  if (v.symlinks) fs |= FS_REPARSE;
  if (v.hard_links) fs |= FS_HARDLINK;
  return fs;
}

bool SameDriveTakesTurns(const os::VolumeInfo& v) { return v.rotational && !v.paravirtual; }

}  // namespace engine
