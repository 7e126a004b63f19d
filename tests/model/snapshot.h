// Snapshots of a directory tree for the model check: every entry below a
// root (links not followed) with its type, mode, owner, size, times,
// identity (device, inode, link count), a digest of its bytes or its link
// target, and its extended attributes (user.*, trusted.*, security.* and the
// POSIX ACLs, which the kernel keeps as system.posix_acl_* attributes).
// Snapshots are compared field by field; Describe() says what differs in
// words fit for a failure report.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace model {

enum class Type { kFile, kDir, kLink, kFifo, kOther };
const char* TypeName(Type t);

struct Entry {
  Type type = Type::kOther;
  uint32_t mode = 0;  // the permission, set-id and sticky bits (07777)
  uint32_t uid = 0, gid = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t dev = 0, ino = 0, nlink = 0;
  uint64_t digest = 0;  // of the bytes of a file (0 for other types)
  std::string target;   // of a symbolic link
  std::map<std::string, std::string> xattrs;

  // user.* attributes except the ones olx itself writes (user.ox_verify).
  std::map<std::string, std::string> UserXattrs() const;
  // system.posix_acl_*, security.* and trusted.* attributes.
  std::map<std::string, std::string> AclXattrs() const;
};

// Paths relative to the root; the root itself is "".
using Tree = std::map<std::string, Entry>;

// The tree below `root` (its own entry under ""); an absent root gives an
// empty tree.
Tree Snapshot(const std::string& root);
// One entry, or false when `path` does not exist.
bool StatEntry(const std::string& path, Entry* e);

// 64-bit digest of a byte string (FNV-1a with a final mix).
uint64_t DigestBytes(const std::string& bytes);

// Which fields Same() and Describe() look at.
enum Field : uint32_t {
  kFType = 1,
  kFMode = 2,
  kFOwner = 4,
  kFSize = 8,
  kFMtime = 16,
  kFData = 32,  // digest of a file, target of a link
  kFUserX = 64,
  kFAcl = 128,
  kFIdentity = 256,  // device and inode
  kFCtime = 512,
  kFAll = 1023,
};
// Mode and time of a symbolic link carry no meaning; they are left out.
bool Same(const Entry& a, const Entry& b, uint32_t fields);
// "size 3 != 5, mtime ..." for the fields that differ.
std::string Describe(const Entry& a, const Entry& b, uint32_t fields);
// One line about an entry: type, size, mode, mtime, digest.
std::string Show(const Entry& e);
// A path as printable text: bytes outside printable ASCII as \xNN.
std::string Printable(const std::string& path);

}  // namespace model
