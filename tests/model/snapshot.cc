/*
 * Records a directory tree as entries keyed by their path relative to its root, and compares
 * entries field by field. Snapshot recurses through Walk, which has StatEntry fill each Entry with
 * its lstat data, a digest or link target, and extended attributes. Describe words the differences
 * in the fields asked for, and Same is true when there are none. Symbolic links met on the way are
 * recorded as links, not followed.
 */
#include "model/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace model {
namespace {

int64_t Ns(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Hashes the file in blocks of 64 KiB, byte by byte with the same steps as DigestBytes, so a file
// and a string with equal bytes get equal digests. Returns 1 when the file cannot be opened.
uint64_t DigestFile(const std::string& path) {
  uint64_t h = 1469598103934665603ull;
  // The path may have been replaced since lstat: O_NOFOLLOW makes the open fail on a symbolic
  // link, and O_NONBLOCK keeps it from waiting for a writer on a fifo.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 1;
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++) h = (h ^ buf[size_t(i)]) * 1099511628211ull;
  }
  close(fd);
  return h ^ (h >> 29);
}

// The 64 KiB buffers match the Linux limits for a list of names and for one value. A file without
// attributes, or a file system that does not support them, leaves the map as it was.
void ReadXattrs(const std::string& path, std::map<std::string, std::string>* out) {
  std::vector<char> names(1 << 16);
  const ssize_t n = llistxattr(path.c_str(), names.data(), names.size());
  if (n <= 0) return;
  // The names stand back to back, each ended by a NUL. For "user.a" and "user.b" the list is 14
  // bytes long and i goes 0, 7, 14.
  for (ssize_t i = 0; i < n;) {
    const std::string name(&names[size_t(i)]);
    i += ssize_t(name.size()) + 1;
    std::vector<char> value(1 << 16);
    const ssize_t k = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (k >= 0) (*out)[name] = std::string(value.data(), size_t(k));
  }
}

// Adds the entry at rel, then its children if it is a directory. The root has the empty key, and
// its children's keys have no leading slash, so snapshots of two roots can be matched key by key.
// An entry that lstat cannot read is left out along with what is below it.
void Walk(const std::string& root, const std::string& rel, Tree* tree) {
  Entry e;
  const std::string path = rel.empty() ? root : root + "/" + rel;
  if (!StatEntry(path, &e)) return;
  (*tree)[rel] = e;
  if (e.type != Type::kDir) return;
  DIR* d = opendir(path.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* de = readdir(d)) {
    const std::string n = de->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  // Closed before the recursion, so that a deep tree does not hold one open descriptor per level.
  closedir(d);
  for (const std::string& n : names) Walk(root, rel.empty() ? n : rel + "/" + n, tree);
}

std::string Hex(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
  return b;
}

// Seconds and nanoseconds, the latter padded to nine digits: 1500000000 gives "1.500000000".
std::string ShowTime(int64_t ns) {
  char b[48];
  snprintf(b, sizeof b, "%lld.%09lld", static_cast<long long>(ns / 1000000000),
           static_cast<long long>(ns % 1000000000));
  return b;
}

std::string ShowXattrs(const std::map<std::string, std::string>& x) {
  std::string s = "{";
  for (const auto& [k, v] : x) s += (s.size() > 1 ? "," : "") + k + "(" + Hex(DigestBytes(v)) + ")";
  return s + "}";
}

}  // namespace

const char* TypeName(Type t) {
  switch (t) {
    case Type::kFile:
      return "file";
    case Type::kDir:
      return "dir";
    case Type::kLink:
      return "symlink";
    case Type::kFifo:
      return "fifo";
    default:
      return "other";
  }
}

// The user attributes without user.ox_verify. AclXattrs leaves that one out as well, because of
// its prefix, so Describe never reports a difference in it.
std::map<std::string, std::string> Entry::UserXattrs() const {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : xattrs)
    if (k.rfind("user.", 0) == 0 && k != "user.ox_verify") out[k] = v;
  return out;
}

std::map<std::string, std::string> Entry::AclXattrs() const {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : xattrs)
    if (k.rfind("user.", 0) != 0) out[k] = v;
  return out;
}

// Overwrites *e from a fresh Entry, so nothing of an earlier use remains; when lstat fails, *e is
// untouched and the result is false.
bool StatEntry(const std::string& path, Entry* e) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  *e = Entry();
  if (S_ISREG(st.st_mode))
    e->type = Type::kFile;
  else if (S_ISDIR(st.st_mode))
    e->type = Type::kDir;
  else if (S_ISLNK(st.st_mode))
    e->type = Type::kLink;
  else if (S_ISFIFO(st.st_mode))
    e->type = Type::kFifo;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type, which e->type
  // already holds.
  e->mode = st.st_mode & 07777;
  e->uid = st.st_uid;
  e->gid = st.st_gid;
  e->size = uint64_t(st.st_size);
  e->mtime_ns = Ns(st.st_mtim);
  e->ctime_ns = Ns(st.st_ctim);
  e->dev = st.st_dev;
  e->ino = st.st_ino;
  e->nlink = st.st_nlink;
  if (e->type == Type::kFile) e->digest = DigestFile(path);
  if (e->type == Type::kLink) {
    std::vector<char> buf(size_t(st.st_size) + 2);
    const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    // readlink adds no terminating NUL, so the length has to come from its result.
    if (n >= 0) e->target.assign(buf.data(), size_t(n));
  }
  if (e->type != Type::kLink) ReadXattrs(path, &e->xattrs);
  return true;
}

Tree Snapshot(const std::string& root) {
  Tree t;
  Walk(root, "", &t);
  return t;
}

uint64_t DigestBytes(const std::string& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h ^ (h >> 29);
}

bool Same(const Entry& a, const Entry& b, uint32_t fields) {
  return Describe(a, b, fields).empty();
}

// Returns an empty string when nothing asked for in f differs; Same depends on that. Otherwise the
// differences are joined by commas, with a's value first.
std::string Describe(const Entry& a, const Entry& b, uint32_t f) {
  std::string s;
  auto add = [&](const std::string& what) { s += (s.empty() ? "" : ", ") + what; };
  if (a.type != b.type) {
    add(std::string("type ") + TypeName(a.type) + " != " + TypeName(b.type));
    // Entries of different types are not compared further.
    return s;
  }
  const bool link = a.type == Type::kLink;
  char buf[96];
  // Mode and mtime are skipped for symbolic links even when f asks for them; owner and size are
  // still compared.
  if ((f & kFMode) && !link && a.mode != b.mode) {
    snprintf(buf, sizeof buf, "mode %04o != %04o", a.mode, b.mode);
    add(buf);
  }
  if ((f & kFOwner) && (a.uid != b.uid || a.gid != b.gid)) {
    snprintf(buf, sizeof buf, "owner %u:%u != %u:%u", a.uid, a.gid, b.uid, b.gid);
    add(buf);
  }
  if ((f & kFSize) && a.size != b.size)
    add("size " + std::to_string(a.size) + " != " + std::to_string(b.size));
  if ((f & kFMtime) && !link && a.mtime_ns != b.mtime_ns)
    add("mtime " + ShowTime(a.mtime_ns) + " != " + ShowTime(b.mtime_ns));
  if ((f & kFData) && a.type == Type::kFile && a.digest != b.digest)
    add("bytes " + Hex(a.digest) + " != " + Hex(b.digest));
  if ((f & kFData) && link && a.target != b.target)
    add("target '" + Printable(a.target) + "' != '" + Printable(b.target) + "'");
  if ((f & kFUserX) && a.UserXattrs() != b.UserXattrs())
    add("user xattrs " + ShowXattrs(a.UserXattrs()) + " != " + ShowXattrs(b.UserXattrs()));
  if ((f & kFAcl) && a.AclXattrs() != b.AclXattrs())
    add("acl/security xattrs " + ShowXattrs(a.AclXattrs()) + " != " + ShowXattrs(b.AclXattrs()));
  if ((f & kFIdentity) && (a.dev != b.dev || a.ino != b.ino))
    add("inode " + std::to_string(a.ino) + " != " + std::to_string(b.ino));
  if ((f & kFCtime) && a.ctime_ns != b.ctime_ns)
    add("ctime " + ShowTime(a.ctime_ns) + " != " + ShowTime(b.ctime_ns));
  return s;
}

std::string Show(const Entry& e) {
  char buf[160];
  snprintf(buf, sizeof buf, "%s size %llu mode %04o owner %u:%u mtime %s nlink %llu",
           TypeName(e.type), static_cast<unsigned long long>(e.size), e.mode, e.uid, e.gid,
           ShowTime(e.mtime_ns).c_str(), static_cast<unsigned long long>(e.nlink));
  std::string s = buf;
  if (e.type == Type::kFile) s += " bytes " + Hex(e.digest);
  if (e.type == Type::kLink) s += " -> '" + Printable(e.target) + "'";
  return s;
}

// Works on bytes, so a UTF-8 letter comes out as several escapes. The backslash is escaped too, as
// \x5c, so a name that contains the text \x0a cannot be mistaken for one with a newline.
std::string Printable(const std::string& path) {
  std::string s;
  for (unsigned char c : path) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      s += char(c);
    } else {
      char b[8];
      snprintf(b, sizeof b, "\\x%02x", c);
      s += b;
    }
  }
  return s;
}

}  // namespace model
