// What a destination directory's file system can keep beyond file data:
// attribute namespaces, hard links and holes. Complements the volume
// measurements of os/volume.h, which also measure sources and so never make
// files; the probes here are for the destination only.
//
//   attribute namespaces: a missing attribute of the directory itself is
//     read (nothing changes). ENODATA means the namespace is understood;
//     only ENOTSUP counts as "not supported" (trusted.* reads as supported
//     without CAP_SYS_ADMIN too, though only root may write it).
//   hard links: a hidden file ".olx-probe-PID-N" is made, linked to a
//     second hidden name and both are removed at once; the directory's
//     access and modification times are then put back, so only its change
//     time (ctime) shows the probe. EPERM, ENOTSUP or ENOSYS from the link
//     means no hard links (vfat, exfat, sshfs without the extension).
//   holes: an unnamed temporary file (ProbeHoles in os/extents.h) that never
//     appears in the directory.
//
// Any thread; nothing is cached (the caller probes once per destination).
#pragma once

#include <cstdint>
#include <string>

namespace os {

struct DestCaps {
  bool posix_acl = false;       // system.posix_acl_access is understood
  bool user_xattr = false;      // user.* (the streams)
  bool security_xattr = false;  // security.* (labels, file capabilities)
  bool trusted_xattr = false;   // trusted.*
  bool hard_links = false;
  bool holes = false;  // sparse files keep their holes
};

// Probes the existing directory `dir`. Returns false with errno when the
// directory cannot be opened, or when the link probe could not make its
// file (read-only, no permission) or ended undecided (EMLINK, ENOSPC...):
// the attribute answers are filled in all the same, `hard_links` and
// `holes` are then false, and the caller keeps its own guess for links
// (os::VolumeInfo::hard_links).
bool ProbeDestCaps(const std::string& dir, DestCaps* out);

// The hard-link probe alone, on an open directory. `*links` is set only
// when the probe could decide.
bool ProbeHardLinks(int dirfd, bool* links);

// How a file system keeps modification times: the step of what it stores
// (1 s on ext4 with 128-byte inodes, 2 s on FAT) and the range of seconds it
// can hold; a time beyond the range is stored as the nearest bound.
struct TimeLimits {
  int64_t granularity_ns = 1;
  bool bounded = false;              // min_sec and max_sec hold
  int64_t min_sec = 0, max_sec = 0;  // seconds since 1970
};

// Probes the file system of the open directory `dirfd` by setting times on
// an unnamed temporary file (O_TMPFILE), which never appears in it; where
// there is none and `named_ok`, on a hidden file made there and removed at
// once, the directory's own times put back. False with errno when it could
// not tell: `*out` then says full precision and no bounds.
bool ProbeTimeLimits(int dirfd, bool named_ok, TimeLimits* out);

}  // namespace os
