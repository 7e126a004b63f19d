/*
 * Moves a file's owner and extended attributes between the file system and the forms the engine
 * carries. Owner and POSIX ACLs, and the "security." and "trusted." attributes, are read into
 * structures, encoded as blobs with a common header, decoded with strict checks and applied;
 * "user." attributes travel singly as streams named with a leading colon. The ACL and attribute
 * steps go on after a failed attribute, note each loss in an optional list and at the end return
 * false with the first error in errno.
 */
#include "engine/ext_data.h"

#include <cerrno>
#include <cstring>

#include "engine/file_stat.h"
#include "os/fs_ops.h"
#include "os/xattr.h"

namespace engine {

namespace {

constexpr char kAclAccess[] = "system.posix_acl_access";
constexpr char kAclDefault[] = "system.posix_acl_default";
constexpr char kStreamPrefix[] = ":user.";

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// ACLs live under "system." and streams under "user.", so no attribute is carried twice.
bool IsEaName(std::string_view n) {
  return StartsWith(n, "security.") || StartsWith(n, "trusted.");
}

// Fields are in the machine's own byte order, and Reader copies them back the same way.
void Put32(std::string* out, uint32_t v) { out->append(reinterpret_cast<const char*>(&v), 4); }
void Put64(std::string* out, uint64_t v) { out->append(reinterpret_cast<const char*>(&v), 8); }

// The fields add up to 4 + 4 + 8 + 4 = 20 bytes, and GetHead reads them in this order.
void PutHead(std::string* out, uint32_t id, uint64_t data_size) {
  Put32(out, id);
  Put32(out, 0);  // stream attributes
  Put64(out, data_size);
  Put32(out, 0);  // name size: no name is stored
}

// After the count, each pair is two lengths followed by name and value without terminators: a
// 9-byte name with a 3-byte value takes 4 + 4 + 9 + 3 = 20 bytes.
void PutPairs(std::string* out, const std::vector<XattrPair>& pairs) {
  Put32(out, static_cast<uint32_t>(pairs.size()));
  for (const XattrPair& p : pairs) {
    Put32(out, static_cast<uint32_t>(p.name.size()));
    Put32(out, static_cast<uint32_t>(p.value.size()));
    out->append(p.name);
    out->append(p.value);
  }
}

// Reads fixed-size fields from a byte range, failing once past its end.
class Reader {
 public:
  Reader(const void* data, size_t size) : p_(static_cast<const char*>(data)), left_(size) {}
  bool Get32(uint32_t* v) { return Get(v, 4); }
  bool Get64(uint64_t* v) { return Get(v, 8); }
  bool Bytes(size_t n, std::string* out) {
    // Compared with what is left before anything is allocated, so a huge length in a damaged blob
    // simply fails.
    if (n > left_) return false;
    out->assign(p_, n);
    p_ += n;
    left_ -= n;
    return true;
  }
  size_t Left() const { return left_; }

 private:
  bool Get(void* v, size_t n) {
    if (n > left_) return false;
    std::memcpy(v, p_, n);
    p_ += n;
    left_ -= n;
    return true;
  }
  const char* p_;
  size_t left_;
};

// Checks the header and leaves `r` at the data, which must fill the rest.
bool GetHead(Reader* r, uint32_t want_id) {
  uint32_t id = 0, attrs = 0, name_size = 0;
  uint64_t size = 0;
  if (!r->Get32(&id) || !r->Get32(&attrs) || !r->Get64(&size) || !r->Get32(&name_size))
    return false;
  // A cut-off blob and one with trailing bytes both fail the size comparison. The stream
  // attributes are read only to step over them.
  return id == want_id && name_size == 0 && size == r->Left();
}

bool GetPairs(Reader* r, std::vector<XattrPair>* pairs) {
  uint32_t count = 0;
  if (!r->Get32(&count)) return false;
  pairs->clear();
  // The count is not used to reserve memory; one that is too high fails at the first missing pair.
  // A name must be non-empty and free of NULs, because it is later passed on as a C string, while
  // an empty value is accepted.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t nlen = 0, vlen = 0;
    XattrPair p;
    if (!r->Get32(&nlen) || !r->Get32(&vlen) || nlen == 0 || !r->Bytes(nlen, &p.name) ||
        !r->Bytes(vlen, &p.value) || p.name.find('\0') != std::string::npos)
      return false;
    pairs->push_back(std::move(p));
  }
  return r->Left() == 0;
}

// Lets callers end with `first == 0 || Fail(first)`, which restores the first error after later
// calls have changed errno.
bool Fail(int err) {
  errno = err;
  return false;
}

void Lose(std::vector<LostAttr>* lost, std::string_view name, int err, int* first) {
  // Later losses go to the list only; the first one becomes the method's error.
  if (*first == 0) *first = err;
  if (lost) lost->push_back(LostAttr{std::string(name), err});
}

// Reads `attr` when set. ENODATA (not set, or removed meanwhile) and an
// unsupported namespace are not losses: there is nothing to carry.
void ReadOne(int dirfd, const char* name, const char* attr, std::vector<XattrPair>* out,
             std::vector<LostAttr>* lost, int* first) {
  std::string v;
  if (os::GetXattrAt(dirfd, name, false, attr, os::kXattrMaxValue, &v)) {
    out->push_back(XattrPair{attr, std::move(v)});
  } else if (errno != ENODATA && !os::XattrUnsupported(errno)) {
    Lose(lost, attr, errno, first);
  }
}

}  // namespace

std::string LostAttrPath(std::string_view path, std::string_view name) {
  std::string s(path);
  s += ':';
  s += name;
  return s;
}

// The payload is built first because the header holds its size. Without ACLs it is uid, gid and a
// zero count, 12 bytes.
std::string EncodeAclBlob(const AclData& acl) {
  std::string data;
  Put32(&data, acl.uid);
  Put32(&data, acl.gid);
  PutPairs(&data, acl.acls);
  std::string blob;
  blob.reserve(kBackupHeadSize + data.size());
  PutHead(&blob, kBackupSecurityData, data.size());
  blob += data;
  return blob;
}

std::string EncodeEaBlob(const EaData& ea) {
  std::string data;
  PutPairs(&data, ea.attrs);
  std::string blob;
  blob.reserve(kBackupHeadSize + data.size());
  PutHead(&blob, kBackupEaData, data.size());
  blob += data;
  return blob;
}

bool DecodeAclBlob(const void* blob, size_t size, AclData* out) {
  Reader r(blob, size);
  if (!GetHead(&r, kBackupSecurityData) || !r.Get32(&out->uid) || !r.Get32(&out->gid) ||
      !GetPairs(&r, &out->acls))
    return Fail(EINVAL);
  // Only the two attributes that ReadAclData collects may appear. On failure `out` can already be
  // partly filled, so callers must not use it.
  for (const XattrPair& p : out->acls)
    if (p.name != kAclAccess && p.name != kAclDefault) return Fail(EINVAL);
  return true;
}

bool DecodeEaBlob(const void* blob, size_t size, EaData* out) {
  Reader r(blob, size);
  if (!GetHead(&r, kBackupEaData) || !GetPairs(&r, &out->attrs)) return Fail(EINVAL);
  for (const XattrPair& p : out->attrs)
    if (!IsEaName(p.name)) return Fail(EINVAL);
  return true;
}

bool ReadAclData(int dirfd, const char* name, AclData* out, std::vector<LostAttr>* lost,
                 const KnownEntry* known) {
  *out = AclData();
  bool is_dir;
  // What the caller already knows saves a stat of the entry.
  if (known) {
    out->uid = known->uid;
    out->gid = known->gid;
    is_dir = known->is_dir;
  } else {
    os::EntryInfo info;
    // A failed stat returns with its errno and adds nothing to `lost`, as no single attribute is
    // concerned.
    if (!os::StatAt(dirfd, name, false, &info)) return false;
    out->uid = info.uid;
    out->gid = info.gid;
    if (info.kind == os::EntryType::kSymlink) return true;  // links carry no ACLs
    is_dir = info.kind == os::EntryType::kDir;
  }
  int first = 0;
  ReadOne(dirfd, name, kAclAccess, &out->acls, lost, &first);
  // Only directories have a default ACL. It is read even if the access ACL failed, so `out` keeps
  // whatever could be had.
  if (is_dir) ReadOne(dirfd, name, kAclDefault, &out->acls, lost, &first);
  return first == 0 || Fail(first);
}

bool ListAttrNames(int dirfd, const char* name, std::vector<std::string>* names) {
  return os::ListXattrAt(dirfd, name, false, names);
}

bool ReadEaData(int dirfd, const char* name, EaData* out, std::vector<LostAttr>* lost,
                const std::vector<std::string>* names) {
  out->attrs.clear();
  std::vector<std::string> listed;
  // A list the caller already fetched saves a second listing call.
  if (!names) {
    if (!os::ListXattrAt(dirfd, name, false, &listed)) {
      // A file system without attributes has none to carry.
      return os::XattrUnsupported(errno);
    }
    names = &listed;
  }
  int first = 0;
  for (const std::string& n : *names) {
    if (IsEaName(n)) ReadOne(dirfd, name, n.c_str(), &out->attrs, lost, &first);
  }
  return first == 0 || Fail(first);
}

bool ApplyOwner(int dirfd, const char* name, const AclData& acl, std::vector<LostAttr>* lost) {
  // An empty name means the object `dirfd` itself refers to.
  bool ok = name[0] == '\0' ? os::SetOwnerFd(dirfd, acl.uid, acl.gid)
                            : os::SetOwnerAt(dirfd, name, acl.uid, acl.gid);
  if (ok) return true;
  // Saved first, as the push_back may allocate and change errno.
  int err = errno;
  if (lost) lost->push_back(LostAttr{"owner", err});
  return Fail(err);
}

bool AccessAclModeBits(const AclData& acl, uint32_t* bits) {
  // The kernel's form: a 4-byte version, then 8-byte entries of tag,
  // permissions and id, little-endian.
  constexpr uint16_t kUserObj = 0x01, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
  for (const XattrPair& x : acl.acls) {
    if (x.name != kAclAccess) continue;
    const std::string& v = x.value;
    // One version word plus whole entries: 28 bytes hold three, while 30 are rejected.
    if (v.size() < 4 || (v.size() - 4) % 8 != 0) return false;
    int user = -1, group = -1, mask = -1, other = -1;
    for (size_t off = 4; off < v.size(); off += 8) {
      const auto byte = [&](size_t i) { return uint16_t(uint8_t(v[off + i])); };
      // Put together byte by byte, so the result does not depend on the machine's byte order.
      const uint16_t tag = uint16_t(byte(0) | byte(1) << 8);
      const int perm = (byte(2) | byte(3) << 8) & 7;
      if (tag == kUserObj) user = perm;
      if (tag == kGroupObj) group = perm;
      if (tag == kMask) mask = perm;
      if (tag == kOther) other = perm;
    }
    // The three base entries are required and the mask is optional. Where a mask exists it takes
    // the place of the group bits, as in the mode of a file with an ACL: user 7, group 5, mask 4
    // and other 0 give octal 740.
    if (user < 0 || group < 0 || other < 0) return false;
    *bits = uint32_t(user << 6 | (mask >= 0 ? mask : group) << 3 | other);
    return true;
  }
  // No access ACL among the attributes: `bits` is left untouched and the caller has to use the
  // mode it has.
  return false;
}

bool ApplyAcls(int dirfd, const char* name, const AclData& acl, std::vector<LostAttr>* lost,
               std::optional<bool> is_dir) {
  if (!is_dir) {
    os::EntryInfo info;
    if (!os::StatAt(dirfd, name, false, &info)) return false;
    if (info.kind == os::EntryType::kSymlink) return true;
    is_dir = info.kind == os::EntryType::kDir;
  }
  int first = 0;
  const bool dir = *is_dir;
  for (const char* attr : {kAclAccess, kAclDefault}) {
    // Compares addresses, which works because the loop runs over these very arrays.
    if (!dir && attr == kAclDefault) break;
    const XattrPair* p = nullptr;
    for (const XattrPair& x : acl.acls)
      if (x.name == attr) p = &x;
    // An ACL missing from `acl` is removed from the entry, for instance one inherited from the
    // parent's default ACL. Having none to remove is no loss.
    if (p) {
      if (!os::SetXattrAt(dirfd, name, false, attr, p->value)) Lose(lost, attr, errno, &first);
    } else if (!os::RemoveXattrAt(dirfd, name, false, attr) && errno != ENODATA &&
               !os::XattrUnsupported(errno)) {
      Lose(lost, attr, errno, &first);
    }
  }
  return first == 0 || Fail(first);
}

bool ApplyEa(int dirfd, const char* name, const EaData& ea, std::vector<LostAttr>* lost) {
  int first = 0;
  for (const XattrPair& p : ea.attrs) {
    // Names are checked here too, for data that did not come through DecodeEaBlob. Unlike
    // ApplyAcls, this method removes no attribute that `ea` lacks.
    if (!IsEaName(p.name)) {
      Lose(lost, p.name, EINVAL, &first);
      continue;
    }
    if (!os::SetXattrAt(dirfd, name, false, p.name.c_str(), p.value))
      Lose(lost, p.name, errno, &first);
  }
  return first == 0 || Fail(first);
}

// "user.note" becomes ":user.note"; AttrOfStream undoes it.
std::string StreamNameOf(std::string_view attr) {
  std::string s(":");
  s += attr;
  return s;
}

bool AttrOfStream(std::string_view stream, std::string* attr) {
  // Something must follow the prefix, so ":user." alone is refused. A NUL would cut the name short
  // once it is passed as a C string.
  if (!StartsWith(stream, kStreamPrefix) || stream.size() == sizeof(kStreamPrefix) - 1 ||
      stream.find('\0') != std::string_view::npos)
    return Fail(EINVAL);
  attr->assign(stream.substr(1));
  return true;
}

bool IsVerifyStream(std::string_view stream) {
  // sizeof counts the terminating NUL, which makes up for the colon: a 10-character attribute
  // matches a stream of 11. The length test also keeps stream[0] from being read on an empty name.
  return stream.size() == sizeof(kVerifyAttr) && stream[0] == ':' &&
         stream.substr(1) == kVerifyAttr;
}

bool ListStreams(int dirfd, const char* name, bool skip_verify, std::vector<StreamInfo>* out,
                 size_t* left_out, const std::vector<std::string>* names) {
  out->clear();
  *left_out = 0;
  std::vector<std::string> listed;
  if (!names) {
    if (!os::ListXattrAt(dirfd, name, false, &listed)) return os::XattrUnsupported(errno);
    names = &listed;
  }
  std::string value;
  for (const std::string& n : *names) {
    if (!StartsWith(n, "user.") || (skip_verify && n == kVerifyAttr)) continue;
    // Streams past the limit are counted but their values are not read, so the caller can tell how
    // many were left out.
    if (out->size() == kMaxStreamsPerFile) {
      ++*left_out;
      continue;
    }
    if (!os::GetXattrAt(dirfd, name, false, n.c_str(), os::kXattrMaxValue, &value)) {
      if (errno == ENODATA) continue;  // removed since the listing
      // No list of losses here: a value that cannot be read ends the listing, with the streams
      // found so far still in `out`.
      return false;
    }
    // Taken before the value is moved into the record.
    const uint64_t size = value.size();
    out->push_back(StreamInfo{StreamNameOf(n), size, std::move(value)});
  }
  return true;
}

bool ReadStream(int dirfd, const char* name, std::string_view stream, std::string* value) {
  std::string attr;
  if (!AttrOfStream(stream, &attr)) return false;
  return os::GetXattrAt(dirfd, name, false, attr.c_str(), os::kXattrMaxValue, value);
}

bool WriteStream(int dirfd, const char* name, std::string_view stream, std::string_view value) {
  std::string attr;
  // A malformed stream name fails with EINVAL before the file is touched.
  if (!AttrOfStream(stream, &attr)) return false;
  return os::SetXattrAt(dirfd, name, false, attr.c_str(), value);
}

bool RemoveStreams(int dirfd, const char* name, std::vector<LostAttr>* lost) {
  std::vector<std::string> names;
  if (!os::ListXattrAt(dirfd, name, false, &names)) return os::XattrUnsupported(errno);
  int first = 0;
  for (const std::string& n : names) {
    // The attribute kVerifyAttr gets no exemption here, unlike in ListStreams with skip_verify.
    if (!StartsWith(n, "user.")) continue;
    if (!os::RemoveXattrAt(dirfd, name, false, n.c_str()) && errno != ENODATA)
      Lose(lost, n, errno, &first);
  }
  return first == 0 || Fail(first);
}

FileStat* AppendStreamRecord(FileStatBuf* buf, FileStat* owner, std::string_view stream,
                             uint64_t size) {
  os::EntryInfo info;  // everything 0: mode 0 marks a stream record
  FileStat* r = buf->Append(stream, info, std::string_view(), nullptr, 0);
  if (!r) return nullptr;
  r->fileSize = size;
  // A bare pointer, so the owner's record must stay in place for as long as the stream's record is
  // used.
  r->owner = owner;
  return r;
}

}  // namespace engine
