// Scratch file systems for tests that need a volume with other capabilities
// than the temporary directory's (root only), and attribute values that the
// kernel accepts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testutil {

// Mounts a file system of `type` ("tmpfs", "ramfs", "vfat", "ext4") on `dir`
// (made when missing) and detaches it again on destruction. vfat and ext4
// are made on a small image file beside `dir` through a loop device; for
// ext4 `options` are those of mkfs.ext4 (say "-I 128"), for the others the
// mount's. Mount() returns false
// (with why() telling the reason) when this process may not mount or the
// tools are missing; callers then GTEST_SKIP.
class ScratchFs {
 public:
  ScratchFs() = default;
  ~ScratchFs();
  ScratchFs(const ScratchFs&) = delete;
  ScratchFs& operator=(const ScratchFs&) = delete;

  bool Mount(const std::string& type, const std::string& dir, const std::string& options = "");
  const std::string& path() const { return dir_; }
  const std::string& why() const { return why_; }

 private:
  std::string dir_, why_;
};

// Loop devices and mounts a test makes (root only), undone in reverse order
// on destruction. Each step returns false (or empty) with `*why` set when it
// cannot be done here; callers then GTEST_SKIP.
class ScratchMounts {
 public:
  ScratchMounts() = default;
  ~ScratchMounts();
  ScratchMounts(const ScratchMounts&) = delete;
  ScratchMounts& operator=(const ScratchMounts&) = delete;

  // A loop device (its /dev path) over a new file `image` of `mib` MiB;
  // with `partitioned` the file starts with an MBR holding one partition
  // over the rest of it, and the kernel is asked to read it.
  std::string Loop(const std::string& image, int mib, bool partitioned, std::string* why);
  // Runs the command line `mkfs` with `dev` appended, then mounts `dev` on
  // `dir` (made when missing).
  bool Format(const std::string& mkfs, const std::string& dev, const std::string& dir,
              std::string* why);
  // mount(2) of `source` on `dir` (made when missing).
  bool Mount(const std::string& type, const std::string& dir, const std::string& options,
             unsigned long flags = 0, const std::string& source = "none");

 private:
  std::vector<std::string> loops_, mounts_;
};

// One entry of a POSIX ACL: tag (ACL_USER_OBJ 0x01, ACL_USER 0x02,
// ACL_GROUP_OBJ 0x04, ACL_GROUP 0x08, ACL_MASK 0x10, ACL_OTHER 0x20),
// permission bits (4 read, 2 write, 1 execute) and the id for the named
// entries.
struct AclEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id = 0xffffffffu;
};

// The value of system.posix_acl_access / _default for `entries`, in the
// kernel's attribute format (version 2).
std::string AclValue(const std::vector<AclEntry>& entries);

// A file-capability value (security.capability, revision 2) granting the
// given permitted capability bits (of the first 32).
std::string CapabilityValue(uint32_t permitted);

}  // namespace testutil
