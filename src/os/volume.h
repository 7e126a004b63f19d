// Volumes (mounted file systems) and the identity of paths on them.
//
// Everything here reads the live system: /proc/self/mountinfo, statfs/statx,
// extended-attribute probes and /sys/dev/block. Volume measurements are
// cached per st_dev for the life of the process (ForgetVolumes clears the
// cache), so each volume is probed once. All functions may be called from any
// thread; the cache is guarded internally.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// Identity of a file-system object: (st_dev, st_ino).
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino; }
  bool operator!=(const FileId& o) const { return !(*this == o); }
};

// What one path names, without failing on a missing path.
struct PathStat {
  bool exists = false;   // something (also a dangling symlink) is there
  bool is_dir = false;   // a directory, or a symlink that leads to one
  bool is_link = false;  // the final component itself is a symlink
  FileId id;             // identity of what the path leads to (links followed)
  int err = 0;           // errno of the failed lookup; ENOENT when missing
};

// Looks `path` up with lstat and, for a link, stat. Returns false only when
// the lookup failed for another reason than ENOENT (err and errno tell why).
bool StatPath(const std::string& path, PathStat* out);

// Splits an absolute `path` into the canonical (symlink-free) form of its
// longest existing leading part, `*resolved`, and the components after it
// that do not exist yet, `*rest` (empty or "a/b", no leading '/').
// Returns false with errno set when even "/" cannot be resolved.
bool ResolveExisting(const std::string& path, std::string* resolved, std::string* rest);

// Identities of the directories along `path`: the deepest existing one first,
// then each parent up to and including "/". Symlinks are resolved first, so
// "/a/./b", "/a//b" and a linked spelling of /a/b give the same list.
bool PathIds(const std::string& path, std::vector<FileId>* ids);

// One line of /proc/self/mountinfo.
struct MountEntry {
  uint64_t id = 0;          // the mount's id (statx's stx_mnt_id)
  std::string root;         // the directory of its file system it shows, decoded
  std::string mount_point;  // octal escapes (\040 ...) decoded
  std::string fs_type;      // "ext4", "tmpfs", "fuse.sshfs" (type.subtype)
  std::string source;       // mount source, e.g. "/dev/sda1", "server:/export"
  std::string options;      // the file system's own options ("lowerdir=...,upperdir=...")
  uint32_t major = 0, minor = 0;
};

// Parses one mountinfo line. Returns false when it is malformed.
bool ParseMountInfoLine(std::string_view line, MountEntry* out);

// The entry of `mountinfo` (the file's text) that holds the canonical path
// `resolved`: the longest mount point that is a prefix of it at a component
// boundary; of equal mount points the later line wins (it is mounted on top).
bool FindMountIn(std::string_view mountinfo, const std::string& resolved, MountEntry* out);

// The same on this process's /proc/self/mountinfo. `path` need not exist:
// its longest existing leading part decides.
bool FindMount(const std::string& path, MountEntry* out);

// A directory as its file system's device and its path inside that file
// system: the same for every mount that shows it (bind mounts included).
struct FsLocation {
  uint32_t major = 0, minor = 0;
  std::string path;  // from the file system's root, "/" for the root itself
};

// Where the existing directory `path` lies in its file system.
bool LocateDir(const std::string& path, FsLocation* out);
// Where the directory a mount shows lies, when the directory `fd` is the
// root of a mount (a bind mount included). False (errno 0) when it is no
// mount root; false with errno when that cannot be told.
bool LocateMountRoot(int fd, FsLocation* out);
// Whether one of the two directories lies inside the other (or both are
// one).
bool Overlaps(const FsLocation& a, const FsLocation& b);

// Measurements of one volume.
struct VolumeInfo {
  uint64_t dev = 0;         // st_dev of the probed directory
  std::string mount_point;  // the volume's root
  std::string fs_type;
  std::string source;
  bool network = false;           // NFS, CIFS/SMB, sshfs, 9p, Ceph and the like
  bool webdav = false;            // a WebDAV mount (davfs)
  bool memory_backed = false;     // tmpfs, ramfs: no device and no seek penalty
  bool case_insensitive = false;  // vfat, msdos, exfat, cifs, smb3
  bool posix_acl = false;         // system.posix_acl_access is understood
  bool user_xattr = false;        // user.* extended attributes are accepted
  bool symlinks = false;
  bool hard_links = false;
  bool direct_io = false;          // O_DIRECT is accepted by this file system
  uint32_t dio_mem_align = 0;      // from statx STATX_DIOALIGN; 0 when unknown
  uint32_t dio_offset_align = 0;   // likewise
  uint32_t logical_block = 0;      // of the underlying device; 0 without one
  uint32_t fs_block = 0;           // file-system block size (statfs f_bsize)
  std::vector<std::string> disks;  // whole disks behind the volume, kernel names, sorted
  // Every block device on the way from the volume to its disks (its own
  // device, partitions, device-mapper and md devices, the disks), sorted.
  std::vector<std::string> devices;
  // An overlay's upper directory (where its changes go), or its first lower
  // directory when it has no upper one; empty for other file systems.
  std::string upper_dir;
  bool rotational = false;  // one of the disks has a seek penalty
  // One of the disks is a virtual machine's paravirtual disk (virtio, Xen),
  // whose rotational flag is whatever the host set up, not what backs it.
  bool paravirtual = false;
  bool removable = false;  // one of the disks is removable
};

// Measures the volume holding `path` (the longest existing leading part of it
// when the path does not exist yet). Probes once per st_dev; later calls copy
// the cached result. Returns false with errno set when the volume cannot be
// queried at all.
bool GetVolumeInfo(const std::string& path, VolumeInfo* out);

// Drops every cached measurement.
void ForgetVolumes();

// Kernel names of the whole disks behind the block device major:minor, read
// from `sysfs` (normally "/sys"): a partition leads to its parent disk, a
// device-mapper or md device to the disks of its slaves. Sorted, no
// duplicates; empty when the device is not a block device in sysfs.
// `devices`, when given, receives every device on the way (the device
// itself included), sorted.
std::vector<std::string> WholeDisksIn(const std::string& sysfs, uint32_t major, uint32_t minor,
                                      std::vector<std::string>* devices = nullptr);
// The same for the block device with the kernel name `name`.
std::vector<std::string> WholeDisksOfIn(const std::string& sysfs, const std::string& name,
                                        std::vector<std::string>* devices = nullptr);

// The devices of the btrfs file system that lists the block device `member`
// (a kernel name) among its own in sysfs/fs/btrfs/<uuid>/devices. Sorted;
// just `member` when no btrfs file system lists it.
std::vector<std::string> BtrfsDevicesIn(const std::string& sysfs, const std::string& member);

// The file behind the loop device `disk` (a kernel name such as "loop3"), as
// sysfs shows it. False when `disk` is no loop device or has no file, or
// when the file has been deleted since it was attached.
bool LoopBackingFileIn(const std::string& sysfs, const std::string& disk, std::string* path);

// The physical drive a whole disk belongs to: for an NVMe namespace
// ("nvme0n1") its controller ("nvme0") or, with native multipathing, its
// subsystem ("nvme-subsys0"), since the namespaces of one controller share
// its flash; otherwise the disk's own name.
std::string PhysicalDriveIn(const std::string& sysfs, const std::string& disk);

// The directory an overlay mount's changes go to, from its file system
// options: the upper directory, else the first lower directory. Empty when
// neither is named.
std::string OverlayUpperDir(std::string_view options);

}  // namespace os
