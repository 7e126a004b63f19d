// Volume flags: one 32-bit word per volume describing its file-system class,
// where it lives and what it can carry. The class bits FS_FULL, FS_FAT,
// FS_OTHER and FS_LTFS are exclusive; FS_NET and the rest combine.
#pragma once

#include <cstdint>

namespace os {
struct VolumeInfo;
}

namespace engine {

// A full-featured file system: full-precision times, ACLs, links (ext2/3/4,
// xfs, btrfs, f2fs, zfs, bcachefs, tmpfs, ntfs3); local unless FS_NET.
constexpr uint32_t FS_FULL = 0x1;
constexpr uint32_t FS_FAT = 0x2;         // vfat, msdos, exfat
constexpr uint32_t FS_OTHER = 0x8;       // any other file system
constexpr uint32_t FS_NET = 0x10;        // a network mount
constexpr uint32_t FS_SSD = 0x20;        // no seek penalty
constexpr uint32_t FS_DRVMARK2 = 0x40;   // a network mount that is a WebDAV share
constexpr uint32_t FS_LTFS = 0x80;       // tape file system
constexpr uint32_t FS_ACL = 0x100;       // POSIX ACLs are kept
constexpr uint32_t FS_STREAM = 0x200;    // user.* extended attributes are kept
constexpr uint32_t FS_REPARSE = 0x400;   // symbolic links
constexpr uint32_t FS_HARDLINK = 0x800;  // hard links
constexpr uint32_t FS_NOOVL = 0x2000;    // removable drive: no overlapped I/O unless forced

// The flags of a measured volume.
uint32_t VolumeFlagsOf(const os::VolumeInfo& v);

// On one drive, do files read from and written to the device directly take
// turns? Only a disk that seeks needs them. A disk without a seek penalty
// serves reading and writing at once faster, and so does a paravirtual disk,
// whose rotational flag says nothing about what backs it: on one, copies of
// a 2 GiB file, of 4 MiB files and of a source tree took 10-30% less time
// overlapped than in turns.
bool SameDriveTakesTurns(const os::VolumeInfo& v);

// True for a local volume of the full-featured class (FS_FULL without
// FS_NET).
inline bool IsLocalFullClass(uint32_t fs) { return (fs & FS_FULL) != 0 && (fs & FS_NET) == 0; }

}  // namespace engine
