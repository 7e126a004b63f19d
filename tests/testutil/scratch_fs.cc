/*
 * Creates throwaway volumes, by mount(2) directly or by shell commands for image files, loop
 * devices and mkfs, and builds raw extended-attribute values. A mount or loop device is recorded
 * only after the step that made it succeeded, and the destructors undo just what was recorded.
 * Failures come back as false or an empty string rather than as exceptions.
 */
#include "testutil/scratch_fs.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "testutil/testutil.h"

namespace testutil {
namespace {

// Appends the bytes in host order, which is the order the kernel's attribute formats use on
// little-endian machines.
void Put16(std::string* s, uint16_t v) { s->append(reinterpret_cast<const char*>(&v), 2); }
void Put32(std::string* s, uint32_t v) { s->append(reinterpret_cast<const char*>(&v), 4); }

}  // namespace

ScratchFs::~ScratchFs() {
  // MNT_DETACH takes the mount out of the tree even while a file on it is still open, where a
  // plain unmount would fail as busy.
  if (!dir_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool ScratchFs::Mount(const std::string& type, const std::string& dir, const std::string& options) {
  if (!IsRoot()) {
    why_ = "mounting needs root";
    return false;
  }
  MakeDirs(dir);
  if (type == "vfat" || type == "ext4") {
    const std::string image = dir + ".img";
    const std::string mkfs = type == "vfat" ? "mkfs.vfat" : "mkfs.ext4 -q -F " + options;
    // Each step runs only if the one before it succeeded, so a missing mkfs is found before an
    // image is made. The output of mkfs is discarded; `r.out` carries what mount printed. With -o
    // loop the device is released along with the mount.
    RunResult r = Shell("command -v mkfs." + type + " >/dev/null && truncate -s 32M '" + image +
                        "' && " + mkfs + " '" + image + "' >/dev/null 2>&1 && mount -o loop '" +
                        image + "' '" + dir + "' 2>&1");
    if (r.status != 0) {
      why_ = "cannot make a " + type + " volume: " + r.out;
      return false;
    }
  } else if (::mount(type.c_str(), dir.c_str(), type.c_str(), 0,
                     options.empty() ? nullptr : options.c_str()) != 0) {
    why_ = "mounting " + type + ": " + std::strerror(errno);
    return false;
  }
  dir_ = dir;
  return true;
}

ScratchMounts::~ScratchMounts() {
  // Newest first, so that a mount made inside another goes before the one it sits on. Loop devices
  // follow, because a mounted file system keeps its device in use.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  for (const std::string& l : loops_) Shell("losetup -d '" + l + "' 2>&1");
}

std::string ScratchMounts::Loop(const std::string& image, int mib, bool partitioned,
                                std::string* why) {
  if (!IsRoot()) {
    *why = "loop devices need root";
    return "";
  }
  Shell("truncate -s " + std::to_string(mib) + "M '" + image + "'");
  if (partitioned) {
    // One Linux partition from sector 2048 to the end.
    std::string mbr(512, '\0');
    // The first partition entry starts at byte 446 of the MBR: its type is at +4, the start sector
    // at +8 and the sector count at +12.
    mbr[446 + 4] = char(0x83);
    // A MiB is 2048 sectors of 512 bytes, so a 32 MiB image has 65536 sectors, of which 63488 are
    // left for the partition.
    const uint32_t start = 2048, count = uint32_t(mib) * 2048 - 2048;
    std::memcpy(&mbr[446 + 8], &start, 4);
    std::memcpy(&mbr[446 + 12], &count, 4);
    mbr[510] = char(0x55);
    mbr[511] = char(0xaa);
    // "r+" keeps the size truncate gave the file; "w" would cut it to these 512 bytes.
    FILE* f = fopen(image.c_str(), "r+");
    const bool ok = f && fwrite(mbr.data(), 1, 512, f) == 512;
    if (f) fclose(f);
    if (!ok) {
      *why = "cannot write the partition table";
      return "";
    }
  }
  RunResult l =
      Shell(std::string("losetup -f --show ") + (partitioned ? "-P '" : "'") + image + "' 2>&1");
  if (l.status != 0) {
    *why = "losetup: " + l.out;
    return "";
  }
  std::string dev = l.out.substr(0, l.out.find('\n'));
  loops_.push_back(dev);
  return dev;
}

bool ScratchMounts::Format(const std::string& mkfs, const std::string& dev, const std::string& dir,
                           std::string* why) {
  MakeDirs(dir);
  RunResult m = Shell(mkfs + " '" + dev + "' 2>&1 && mount '" + dev + "' '" + dir + "' 2>&1");
  if (m.status != 0) {
    *why = mkfs + "/mount: " + m.out;
    return false;
  }
  mounts_.push_back(dir);
  return true;
}

bool ScratchMounts::Mount(const std::string& type, const std::string& dir,
                          const std::string& options, unsigned long flags,
                          const std::string& source) {
  MakeDirs(dir);
  // A null type suits calls such as bind mounts, where the flags decide and the kernel ignores the
  // type.
  if (::mount(source.c_str(), dir.c_str(), type.empty() ? nullptr : type.c_str(), flags,
              options.empty() ? nullptr : options.c_str()) != 0)
    return false;
  mounts_.push_back(dir);
  return true;
}

std::string AclValue(const std::vector<AclEntry>& entries) {
  std::string s;
  // A 4-byte version is followed by 8 bytes per entry, so three entries make 28 bytes. They are
  // written in the order given, and the kernel refuses an ACL that is not in tag order.
  Put32(&s, 2);  // POSIX_ACL_XATTR_VERSION
  for (const AclEntry& e : entries) {
    Put16(&s, e.tag);
    Put16(&s, e.perm);
    Put32(&s, e.id);
  }
  return s;
}

std::string CapabilityValue(uint32_t permitted) {
  std::string s;
  // Revision 2 is five 32-bit words, 20 bytes in all, with the low halves of both sets before the
  // high halves.
  Put32(&s, 0x02000000);  // VFS_CAP_REVISION_2, no effective bit
  Put32(&s, permitted);   // permitted, low word
  Put32(&s, 0);           // inheritable, low word
  Put32(&s, 0);           // permitted, high word
  Put32(&s, 0);           // inheritable, high word
  return s;
}

}  // namespace testutil
