#include "testutil/scratch_fs.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testutil/testutil.h"

namespace testutil {
namespace {

void Put16(std::string* s, uint16_t v) { s->append(reinterpret_cast<const char*>(&v), 2); }
void Put32(std::string* s, uint32_t v) { s->append(reinterpret_cast<const char*>(&v), 4); }

}  // namespace

ScratchFs::~ScratchFs() {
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

std::string AclValue(const std::vector<AclEntry>& entries) {
  std::string s;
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
  Put32(&s, 0x02000000);  // VFS_CAP_REVISION_2, no effective bit
  Put32(&s, permitted);   // permitted, low word
  Put32(&s, 0);           // inheritable, low word
  Put32(&s, 0);           // permitted, high word
  Put32(&s, 0);           // inheritable, high word
  return s;
}

}  // namespace testutil
