/*
 * Finds the file system a path lies on and describes the storage below it, using the mount table,
 * sysfs and a few probes. Path lookups start with ResolveExisting, which reduces the path to its
 * canonical existing part, and FindMountIn then picks the mount that covers it. GetVolumeInfo
 * looks the device number up in a shared cache; on a miss Measure fills a VolumeInfo, walking
 * sysfs to the disks before it probes direct I/O. The mutex covers only the cache map, not the
 * probing. Functions that take a sysfs root or the mount table's text work on whatever tree or
 * text they are given.
 */
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "os/fd.h"
#include "os/volume.h"

namespace os {
namespace {

// Reads until end of file, because the sizes reported for proc and sysfs files do not tell how
// much text they hold. After a failed read, `out` may hold part of the text.
bool ReadSmallFile(const std::string& path, std::string* out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  out->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

// Reads a decimal number from a one-line sysfs attribute.
bool ReadSysNumber(const std::string& path, uint64_t* v) {
  std::string s;
  if (!ReadSmallFile(path, &s)) return false;
  char* end = nullptr;
  // strtoull reports overflow only through errno, so it is cleared first. Text without a number
  // leaves `end` at the start and fails too; on failure `*v` keeps its old value.
  errno = 0;
  unsigned long long x = strtoull(s.c_str(), &end, 10);
  if (end == s.c_str() || errno != 0) return false;
  *v = x;
  return true;
}

// realpath allocates the result and the unique_ptr frees it. An empty string stands for every
// failure, with errno as realpath left it.
std::string Canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> p(::realpath(path.c_str(), nullptr), &free);
  return p ? std::string(p.get()) : std::string();
}

std::string DecodeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The first digit stops at 3 so that the value fits in a byte: \377 is 255. \040 gives 0 * 64
    // + 4 * 8 + 0 = 32, a space. An incomplete escape is copied unchanged.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The match has to end at a component boundary: /mnt/a holds /mnt/a and /mnt/a/b but not /mnt/ab.
// "/" is handled apart because the character after it is not a slash.
bool IsPrefixDir(const std::string& mp, const std::string& path) {
  if (mp == "/") return !path.empty() && path[0] == '/';
  if (path.compare(0, mp.size(), mp) != 0) return false;
  return path.size() == mp.size() || path[mp.size()] == '/';
}

bool OneOf(const std::string& s, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (s == n) return true;
  return false;
}

// Types are compared whole, so a FUSE type that is not listed counts as local.
bool IsNetworkType(const std::string& t) {
  return OneOf(
      t, {"nfs",         "nfs4",        "cifs",      "smb3",           "smbfs",  "9p",    "ceph",
          "fuse.sshfs",  "afs",         "glusterfs", "fuse.glusterfs", "lustre", "ncpfs", "davfs",
          "fuse.davfs2", "fuse.rclone", "fuse.s3fs", "fuse.cephfs",    "gfs2",   "ocfs2"});
}

bool IsFatFamily(const std::string& t) { return OneOf(t, {"vfat", "msdos", "exfat", "fat"}); }

// Collects the whole disks behind the sysfs device directory `devdir`, and
// every device on the way into `devices`.
void CollectDisks(const std::string& devdir, int depth, std::set<std::string>* out,
                  std::set<std::string>* devices) {
  // Bounds the recursion should the slave links go too deep or in a circle; what lies past the
  // limit is left out.
  if (depth > 16 || devdir.empty()) return;
  devices->insert(devdir.substr(devdir.rfind('/') + 1));
  struct stat st;
  // A partition has a `partition` attribute and its directory lies inside that of its disk, so
  // .../sda/sda1 continues at .../sda.
  if (::stat((devdir + "/partition").c_str(), &st) == 0) {
    CollectDisks(devdir.substr(0, devdir.rfind('/')), depth + 1, out, devices);
    return;
  }
  bool any = false;
  std::string slaves = devdir + "/slaves";
  if (DIR* d = ::opendir(slaves.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // The entries are links. Resolving them gives the real device directory, without which the
      // step from a partition to its parent would end up in the slaves directory.
      std::string target = Canonical(slaves + "/" + e->d_name);
      if (target.empty()) continue;
      any = true;
      CollectDisks(target, depth + 1, out, devices);
    }
    ::closedir(d);
  }
  // A device with no resolvable slave is itself the disk; one built on others only appears in
  // `devices`.
  if (!any) out->insert(devdir.substr(devdir.rfind('/') + 1));
}

std::vector<std::string> DisksOfDevDir(const std::string& devdir,
                                       std::vector<std::string>* devices) {
  // Sets sort the names and drop duplicates, as when two partitions of one disk belong to the same
  // md device.
  std::set<std::string> disks, seen;
  if (!devdir.empty()) CollectDisks(devdir, 0, &disks, &seen);
  if (devices) devices->assign(seen.begin(), seen.end());
  return std::vector<std::string>(disks.begin(), disks.end());
}

// A kernel device name as a path component: nothing that leads elsewhere.
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Adds the names of `add` to the sorted list `to`.
void Merge(std::vector<std::string>* to, const std::vector<std::string>& add) {
  std::set<std::string> all(to->begin(), to->end());
  all.insert(add.begin(), add.end());
  to->assign(all.begin(), all.end());
}

// Sysfs directory of a whole disk by its kernel name.
std::string DiskDir(const std::string& name) { return Canonical("/sys/class/block/" + name); }

bool ProbeXattr(const std::string& dir, const char* name) {
  char buf[1];
  // With a size of 0, getxattr reports the length of the value and writes nothing to buf.
  ssize_t n = ::getxattr(dir.c_str(), name, buf, 0);
  if (n >= 0) return true;
  // ENODATA: the name is understood but not set. Anything but "not
  // supported" (EACCES on a protected directory, say) counts as supported.
  return errno != EOPNOTSUPP && errno != ENOTSUP;
}

// Opens an unnamed temporary file in `dir` to learn whether O_DIRECT is
// accepted and with which alignment. Nothing appears in the directory and its
// times do not change.
void ProbeDirectIo(const std::string& dir, VolumeInfo* v) {
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_DIRECT | O_CLOEXEC, 0600));
  if (!fd) {
    int e = errno;
    // EINVAL alone does not say which flag was refused. A second open without O_DIRECT tells a
    // volume that lacks direct I/O from one that cannot be probed this way.
    if (e == EINVAL) {
      UniqueFd plain(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
      if (plain) {
        v->direct_io = false;  // temporary files work, O_DIRECT does not
        return;
      }
    }
    // No way to probe (read-only, no O_TMPFILE): a block-backed volume is
    // assumed to take O_DIRECT at the device's block size; opening each file
    // falls back to buffered I/O when it does not.
    v->direct_io = !v->disks.empty();
    if (v->direct_io) v->dio_offset_align = v->logical_block;
    return;
  }
  v->direct_io = true;
  struct statx stx;
  if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_DIOALIGN, &stx) == 0 &&
      (stx.stx_mask & STATX_DIOALIGN) && stx.stx_dio_offset_align != 0) {
    v->dio_mem_align = stx.stx_dio_mem_align;
    v->dio_offset_align = stx.stx_dio_offset_align;
  } else {
    // No alignment was reported, so the device's block size is used and dio_mem_align stays 0 for
    // unknown.
    v->dio_offset_align = v->logical_block;
  }
}

// Block device behind a mount: the mountinfo numbers, or for file systems that
// report an anonymous device (btrfs) the device node named as the source.
bool BlockDevOf(const MountEntry& m, uint32_t* major_out, uint32_t* minor_out) {
  // Major 0 belongs to anonymous devices. For those the source has to be a block device node; a
  // tmpfs mount, for example, has none and ends up without disks.
  if (m.major != 0) {
    *major_out = m.major;
    *minor_out = m.minor;
    return true;
  }
  if (m.source.compare(0, 5, "/dev/") != 0) return false;
  struct stat st;
  if (::stat(m.source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
  *major_out = major(st.st_rdev);
  *minor_out = minor(st.st_rdev);
  return true;
}

// Only a failing statfs makes this fail. Attributes that cannot be read from sysfs leave their
// fields at the defaults.
bool Measure(const std::string& dir, const MountEntry& m, uint64_t dev, VolumeInfo* v) {
  struct statfs sf;
  if (::statfs(dir.c_str(), &sf) != 0) return false;
  v->dev = dev;
  v->mount_point = m.mount_point;
  v->fs_type = m.fs_type;
  v->source = m.source;
  v->fs_block = static_cast<uint32_t>(sf.f_bsize);
  v->network = IsNetworkType(m.fs_type);
  v->webdav = m.fs_type == "davfs" || m.fs_type == "fuse.davfs2";
  v->memory_backed = OneOf(m.fs_type, {"tmpfs", "ramfs"});
  v->case_insensitive = IsFatFamily(m.fs_type) || OneOf(m.fs_type, {"cifs", "smb3", "smbfs"});
  v->posix_acl = ProbeXattr(dir, "system.posix_acl_access");
  // The attribute need not exist: ENODATA already shows that the user namespace is supported.
  v->user_xattr = ProbeXattr(dir, "user.olx_probe");
  // Links are not probed by creating entries in the user's directories (that
  // would change their times); the FAT family is the one common local class
  // without them.
  v->symlinks = !IsFatFamily(m.fs_type);
  v->hard_links = !IsFatFamily(m.fs_type);

  if (m.fs_type == "overlay") v->upper_dir = OverlayUpperDir(m.options);
  uint32_t maj = 0, min = 0;
  // Network types get no disks, which includes gfs2 and ocfs2 although they sit on block devices.
  if (!v->network && BlockDevOf(m, &maj, &min)) {
    v->disks = WholeDisksIn("/sys", maj, min, &v->devices);
    if (m.fs_type == "btrfs" && !v->devices.empty()) {
      // A btrfs file system may span several devices; mountinfo names one.
      const std::string self =
          Canonical("/sys/dev/block/" + std::to_string(maj) + ":" + std::to_string(min));
      // The list normally contains the device already measured above; Merge keeps its disks from
      // appearing twice.
      for (const std::string& member : BtrfsDevicesIn("/sys", self.substr(self.rfind('/') + 1))) {
        std::vector<std::string> devs;
        Merge(&v->disks, WholeDisksOfIn("/sys", member, &devs));
        Merge(&v->devices, devs);
      }
    }
    std::string self =
        Canonical("/sys/dev/block/" + std::to_string(maj) + ":" + std::to_string(min));
    uint64_t lbs = 0;
    // A partition has no queue directory of its own, so its block size comes from its disk in the
    // loop below.
    if (!self.empty() && ReadSysNumber(self + "/queue/logical_block_size", &lbs)) {
      v->logical_block = static_cast<uint32_t>(lbs);
    }
    for (const std::string& d : v->disks) {
      std::string dd = DiskDir(d);
      uint64_t x = 0;
      // The largest size wins, since an offset aligned for it suits the smaller ones too: disks
      // with 512 and 4096 give 4096.
      if (ReadSysNumber(dd + "/queue/logical_block_size", &x) && x > v->logical_block)
        v->logical_block = static_cast<uint32_t>(x);
      if (ReadSysNumber(dd + "/queue/rotational", &x) && x != 0) v->rotational = true;
      const std::string driver = Canonical(dd + "/device/driver");
      // The driver's name is the last component of the resolved link. If the link is missing,
      // rfind returns npos, npos + 1 wraps to 0, and the name is empty.
      const std::string_view name = std::string_view(driver).substr(driver.rfind('/') + 1);
      if (name == "virtio_blk" || name == "vbd") v->paravirtual = true;
      if (ReadSysNumber(dd + "/removable", &x) && x != 0) v->removable = true;
    }
  }
  // Has to follow the disk walk, because its fallbacks read v->disks and v->logical_block.
  ProbeDirectIo(dir, v);
  return true;
}

// Finished measurements keyed by st_dev; `mu` has to be held for every access to the map.
struct Cache {
  std::mutex mu;
  std::map<uint64_t, VolumeInfo> by_dev;
};

Cache& TheCache() {
  // Allocated once and not destroyed, so threads still running during process exit can keep using
  // it.
  static Cache* c = new Cache;
  return *c;
}

}  // namespace

bool StatPath(const std::string& path, PathStat* out) {
  *out = PathStat();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    out->err = errno;
    // A missing path is an answer, not a failure. Other errors, such as ENOTDIR when a file stands
    // in the middle of the path, return false.
    return errno == ENOENT;
  }
  out->exists = true;
  if (S_ISLNK(st.st_mode)) {
    out->is_link = true;
    struct stat t;
    if (::stat(path.c_str(), &t) == 0) st = t;  // a dangling link stays a link
  }
  out->is_dir = S_ISDIR(st.st_mode);
  // For a dangling link `st` still describes the link, so `id` is then the link's own identity.
  out->id = FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return true;
}

// Moves components from the end of the path to the tail until realpath accepts what is left. For
// /a/b/c with only /a present, the tail grows from "c" to "b/c" and /a resolves. Any realpath
// error moves a component, not just ENOENT.
bool ResolveExisting(const std::string& path, std::string* resolved, std::string* rest) {
  std::string head = path.empty() ? std::string("/") : path;
  std::string tail;
  for (;;) {
    while (head.size() > 1 && head.back() == '/') head.pop_back();
    std::string c = Canonical(head);
    if (!c.empty()) {
      *resolved = c;
      *rest = tail;
      return true;
    }
    if (head == "/" || head.empty()) return false;
    size_t slash = head.rfind('/');
    std::string comp = head.substr(slash + 1);
    if (!comp.empty()) tail = tail.empty() ? comp : comp + "/" + tail;
    head = slash == 0 ? std::string("/") : head.substr(0, slash);
  }
}

bool PathIds(const std::string& path, std::vector<FileId>* ids) {
  ids->clear();
  std::string resolved, rest;
  if (!ResolveExisting(path, &resolved, &rest)) return false;
  // The resolved path has no links or dots, so cutting off its last component gives the real
  // parent: /a/b, then /a, then "/".
  std::string p = resolved;
  for (;;) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return false;
    ids->push_back(FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
    if (p == "/") return true;
    size_t slash = p.rfind('/');
    p = slash == 0 ? std::string("/") : p.substr(0, slash);
  }
}

bool ParseMountInfoLine(std::string_view line, MountEntry* out) {
  // id parent major:minor root mount-point options [optional...] - type source super
  std::vector<std::string_view> f;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\n') ++j;
    if (j > i) f.push_back(line.substr(i, j - i));
    if (j < line.size() && line[j] == '\n') break;
    i = j;
  }
  if (f.size() < 7) return false;
  // A varying number of optional fields stands between the six fixed ones and the dash, so the
  // later fields are found relative to it. With one optional field the dash is at 7, the type at 8
  // and the source at 9.
  size_t dash = 6;
  while (dash < f.size() && f[dash] != "-") ++dash;
  // The type and the source are required; the file system's options may be absent.
  if (dash + 2 >= f.size()) return false;
  std::string_view mm = f[2];
  size_t colon = mm.find(':');
  if (colon == std::string_view::npos) return false;
  // Filled apart from `out`, which stays untouched when the line is refused.
  MountEntry m;
  m.id = strtoull(std::string(f[0]).c_str(), nullptr, 10);
  m.root = DecodeOctal(f[3]);
  m.major = static_cast<uint32_t>(strtoul(std::string(mm.substr(0, colon)).c_str(), nullptr, 10));
  m.minor = static_cast<uint32_t>(strtoul(std::string(mm.substr(colon + 1)).c_str(), nullptr, 10));
  m.mount_point = DecodeOctal(f[4]);
  m.fs_type = DecodeOctal(f[dash + 1]);
  m.source = DecodeOctal(f[dash + 2]);
  // Kept escaped: a comma inside a value is written \054, and the options
  // are split at the plain ones first.
  if (dash + 3 < f.size()) m.options = std::string(f[dash + 3]);
  *out = std::move(m);
  return true;
}

namespace {

// Calls `visit` with every well-formed entry of `mountinfo`, in order.
template <class Visit>
void ForEachMount(std::string_view mountinfo, Visit visit) {
  size_t pos = 0;
  while (pos < mountinfo.size()) {
    size_t nl = mountinfo.find('\n', pos);
    if (nl == std::string_view::npos) nl = mountinfo.size();
    MountEntry m;
    // Malformed lines are skipped silently. Each line gets a fresh entry, so a visitor may move
    // strings out of it.
    if (ParseMountInfoLine(mountinfo.substr(pos, nl - pos), &m)) visit(m);
    pos = nl + 1;
  }
}

}  // namespace

bool FindMountIn(std::string_view mountinfo, const std::string& resolved, MountEntry* out) {
  bool found = false;
  size_t best = 0;
  ForEachMount(mountinfo, [&](MountEntry& m) {
    // With mounts at / and /mnt/usb, the path /mnt/usb/x matches both, and length 8 beats length
    // 1. Using >= rather than > lets a later mount on the same point replace the earlier one.
    if (IsPrefixDir(m.mount_point, resolved) && (!found || m.mount_point.size() >= best)) {
      // The length is taken before the move below empties the entry.
      best = m.mount_point.size();
      *out = std::move(m);
      found = true;
    }
  });
  if (!found) errno = ENOENT;
  return found;
}

bool FindMount(const std::string& path, MountEntry* out) {
  std::string resolved, rest;
  if (!ResolveExisting(path, &resolved, &rest)) return false;
  std::string text;
  if (!ReadSmallFile("/proc/self/mountinfo", &text)) return false;
  return FindMountIn(text, resolved, out);
}

namespace {

// `base` with `rest` (a path below it, "" or beginning with '/') appended.
std::string JoinBelow(const std::string& base, std::string_view rest) {
  if (rest.empty()) return base;
  // Dropping the base here avoids a doubled slash at the start.
  if (base == "/") return std::string(rest);
  return base + std::string(rest);
}

}  // namespace

bool LocateDir(const std::string& path, FsLocation* out) {
  std::string resolved, rest;
  if (!ResolveExisting(path, &resolved, &rest)) return false;
  if (!rest.empty()) {
    errno = ENOENT;
    return false;
  }
  MountEntry m;
  std::string text;
  if (!ReadSmallFile("/proc/self/mountinfo", &text) || !FindMountIn(text, resolved, &m))
    return false;
  out->major = m.major;
  out->minor = m.minor;
  // Replaces the mount point by the directory the mount shows. If /mnt shows /srv/data, then
  // /mnt/x leaves "/x" and becomes /srv/data/x. For the path "/" the remainder is dropped, or the
  // result would gain a trailing slash.
  const std::string_view below = m.mount_point == "/"
                                     ? std::string_view(resolved)
                                     : std::string_view(resolved).substr(m.mount_point.size());
  out->path = JoinBelow(m.root, below == "/" ? std::string_view() : below);
  return true;
}

bool LocateMountRoot(int fd, FsLocation* out) {
  struct statx stx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) != 0) return false;
  // The masks tell which answers the kernel gave. Without these bits, a cleared mount-root
  // attribute would not prove that this is no mount root.
  if (!(stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) || !(stx.stx_mask & STATX_MNT_ID)) {
    errno = ENOTSUP;
    return false;
  }
  if (!(stx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
    errno = 0;
    return false;
  }
  std::string text;
  if (!ReadSmallFile("/proc/self/mountinfo", &text)) return false;
  bool found = false;
  ForEachMount(text, [&](MountEntry& m) {
    // The id singles out one mount even where several are stacked on the same mount point, which a
    // path could not do.
    if (found || m.id != stx.stx_mnt_id) return;
    out->major = m.major;
    out->minor = m.minor;
    out->path = std::move(m.root);
    found = true;
  });
  if (!found) errno = ENOENT;
  return found;
}

bool Overlaps(const FsLocation& a, const FsLocation& b) {
  if (a.major != b.major || a.minor != b.minor) return false;
  // Either directory may be the outer one, so both directions are tested; equal paths pass the
  // first test.
  return IsPrefixDir(a.path, b.path) || IsPrefixDir(b.path, a.path);
}

bool GetVolumeInfo(const std::string& path, VolumeInfo* out) {
  std::string dir, rest;
  if (!ResolveExisting(path, &dir, &rest)) return false;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    // Probe the directory that holds a file.
    size_t slash = dir.rfind('/');
    dir = slash == 0 ? std::string("/") : dir.substr(0, slash);
  }
  uint64_t dev = static_cast<uint64_t>(st.st_dev);
  Cache& c = TheCache();
  {
    // Released before the probing starts, so a slow volume does not hold up callers asking about
    // other ones.
    std::lock_guard<std::mutex> l(c.mu);
    auto it = c.by_dev.find(dev);
    if (it != c.by_dev.end()) {
      *out = it->second;
      return true;
    }
  }
  MountEntry m;
  if (!FindMount(dir, &m)) return false;
  VolumeInfo v;
  // A failure is not cached, so the next call tries again.
  if (!Measure(dir, m, dev, &v)) return false;
  std::lock_guard<std::mutex> l(c.mu);
  // Two threads may have measured the same device at once. emplace keeps the entry that is already
  // there, and each caller gets its own measurement.
  c.by_dev.emplace(dev, v);
  *out = std::move(v);
  return true;
}

void ForgetVolumes() {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> l(c.mu);
  // A measurement under way during this call can still add its result afterwards.
  c.by_dev.clear();
}

std::vector<std::string> WholeDisksIn(const std::string& sysfs, uint32_t major, uint32_t minor,
                                      std::vector<std::string>* devices) {
  // The entry, dev/block/8:1 for example, is a link; resolved, it gives the real directory that
  // CollectDisks needs to climb from a partition to its disk. An unknown number resolves to
  // nothing and gives empty lists.
  return DisksOfDevDir(
      Canonical(sysfs + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor)),
      devices);
}

std::vector<std::string> WholeDisksOfIn(const std::string& sysfs, const std::string& name,
                                        std::vector<std::string>* devices) {
  if (!PlainName(name)) {
    // Cleared here too, so the caller's list never keeps names from an earlier call.
    if (devices) devices->clear();
    return {};
  }
  return DisksOfDevDir(Canonical(sysfs + "/class/block/" + name), devices);
}

std::vector<std::string> BtrfsDevicesIn(const std::string& sysfs, const std::string& member) {
  std::vector<std::string> out{member};
  if (!PlainName(member)) return out;
  const std::string base = sysfs + "/fs/btrfs";
  DIR* d = ::opendir(base.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string devs = base + "/" + e->d_name + "/devices";
    struct stat st;
    // Only the presence of the entry counts, so the link is not followed. Directories without a
    // devices list, such as `features`, are passed over here as well.
    if (::lstat((devs + "/" + member).c_str(), &st) != 0) continue;
    std::set<std::string> names;
    if (DIR* dd = ::opendir(devs.c_str())) {
      while (struct dirent* m = ::readdir(dd)) {
        if (m->d_name[0] != '.') names.insert(m->d_name);
      }
      ::closedir(dd);
    }
    out.assign(names.begin(), names.end());
    // A block device belongs to one btrfs file system, so the first match ends the search.
    break;
  }
  ::closedir(d);
  return out;
}

bool LoopBackingFileIn(const std::string& sysfs, const std::string& disk, std::string* path) {
  if (!PlainName(disk)) return false;
  std::string text;
  if (!ReadSmallFile(sysfs + "/class/block/" + disk + "/loop/backing_file", &text)) return false;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // The kernel appends this to the path once the backing file is gone. The size test below keeps
  // the subtraction from wrapping around on a shorter text.
  static constexpr std::string_view kDeleted = " (deleted)";
  if (text.empty() || text[0] != '/' ||
      (text.size() > kDeleted.size() &&
       text.compare(text.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0))
    return false;
  *path = std::move(text);
  return true;
}

std::string PhysicalDriveIn(const std::string& sysfs, const std::string& disk) {
  if (disk.compare(0, 4, "nvme") != 0 || !PlainName(disk)) return disk;
  // .../nvme/nvme0/nvme0n1, or .../nvme-subsystem/nvme-subsys0/nvme0n1.
  const std::string dir = Canonical(sysfs + "/class/block/" + disk);
  const size_t slash = dir.rfind('/');
  if (dir.empty() || slash == 0 || slash == std::string::npos) return disk;
  const std::string parent = dir.substr(0, slash);
  // The parent directory's name decides: .../nvme0/nvme0n1 gives nvme0. If it does not begin with
  // "nvme", the disk's own name is returned.
  const std::string name = parent.substr(parent.rfind('/') + 1);
  return name.compare(0, 4, "nvme") == 0 ? name : disk;
}

std::string OverlayUpperDir(std::string_view options) {
  std::string upper, lower;
  size_t pos = 0;
  while (pos <= options.size()) {
    size_t comma = options.find(',', pos);
    if (comma == std::string_view::npos) comma = options.size();
    std::string_view opt = options.substr(pos, comma - pos);
    // Moved on before the `continue` below, which would otherwise repeat the same option forever.
    // After the last option it is size + 1, which ends the loop.
    pos = comma + 1;
    size_t eq = opt.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = opt.substr(0, eq);
    std::string value = DecodeOctal(opt.substr(eq + 1));
    // The first non-empty value of each kind is kept; later layers and repeated options are
    // ignored.
    if (key == "upperdir" && upper.empty()) {
      upper = value;
    } else if ((key == "lowerdir" || key == "lowerdir+") && lower.empty()) {
      // Layers are separated by ':'; "\:" is a colon inside a name.
      std::string first;
      // Copies up to the first plain colon, so /l1:/l2 gives /l1, while /a\:b gives /a:b.
      for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
          first += value[++i];
        } else if (value[i] == ':') {
          break;
        } else {
          first += value[i];
        }
      }
      lower = first;
    }
  }
  return upper.empty() ? lower : upper;
}

}  // namespace os
