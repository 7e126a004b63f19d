// Extended data of files and directories as the engine carries it from the
// source to the destination: the ACL blob, the EA blob and the streams.
//
//   ACL blob   owner and group ids plus the POSIX ACL attributes
//              (system.posix_acl_access; system.posix_acl_default of a
//              directory), sent as ReqAcl.
//   EA blob    the security.* and trusted.* attributes (SELinux labels, file
//              capabilities...), sent as ReqEaData.
//   streams    the user.* attributes, one stream record each (a FileStat with
//              mode 0), sent as ReqStream plus ReqFileData blocks. A stream's
//              name is a colon and the attribute name (":user.comment"), and
//              its display path is the file's path followed by that name.
//
// Both blobs are backup blobs: a 20-byte header (stream id 32-bit, stream
// attributes 32-bit, data size 64-bit, name size 32-bit; host byte order,
// name size always 0) followed by the data. The ACL data is uid, gid and a
// list of attributes; the EA data is the list alone. An attribute list is a
// 32-bit count, then for each a 32-bit name length, a 32-bit value length,
// the name and the value bytes.
//
// Reading (source side) never follows a final symbolic link: the link's own
// owner and attributes are meant. `dirfd` with an empty `name` means the
// descriptor itself, so every function takes either an open file or a name
// in a directory.
//
// Applying (destination side) is split into steps because their order
// matters and is the caller's to keep. After the last data write (a write
// clears set-id bits and security.capability):
//   1. ApplyOwner    chown; it clears the set-id bits and security.capability,
//   2. the mode      os::SetModeFd/SetModeAt, set-id bits included, after the
//                    chown that would clear them and before the ACLs (a chmod
//                    rewrites the ACL mask),
//   3. ApplyAcls     the ACL attributes; absent ones are removed, so the blob
//                    replaces what the destination inherited,
//   4. ApplyEa       security.* and trusted.*; security.capability survives
//                    only when set after steps 1 and 2,
//   5. WriteStream   user.* (any time after the file exists),
//   6. the times     last, os::SetTimesFd/SetTimesAt.
// ApplyEa only adds and replaces: the destination's own labels (given by the
// security policy at creation) are not removed.
//
// Errors: every function returns false with errno set for the first failure.
// The Read/Apply functions also append each attribute that could not be read
// or written to `lost` (when not null) and carry on with the others, so each
// loss can be reported on its own: with kMsgWriteAclEa (kMsgWriteDirAcl for a
// directory) or kMsgReadAclEa, the display path LostAttrPath() and the
// attribute's errno. The owner is reported under the name "owner".
//
// Threads: any; nothing here keeps state. Descriptors and buffers belong to
// the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

struct FileStat;
class FileStatBuf;

// Stream ids of the backup blobs.
constexpr uint32_t kBackupEaData = 2;        // EA blob
constexpr uint32_t kBackupSecurityData = 3;  // ACL blob
// Bytes of the blob header before the data.
constexpr size_t kBackupHeadSize = 20;
// Streams of one file carried at most; further ones are left out.
constexpr size_t kMaxStreamsPerFile = 999;

// Message texts of the extended-data steps.
constexpr const char kMsgReadAclEa[] = "BackupRead(ACL/EADATA)";
constexpr const char kMsgWriteAclEa[] = "BackupWrite(ACL/EADATA)";
constexpr const char kMsgWriteDirAcl[] = "BackupWrite(DIRACL)";
constexpr const char kMsgTooManyStreams[] = "Too Many AltStream";
constexpr const char kMsgOpenStream[] = "OpenFile(st)";
constexpr const char kMsgReadStream[] = "ReadFile(st)";
constexpr const char kMsgWriteStream[] = "WriteFile(st)";

// The attribute that carries the verify record.
constexpr const char kVerifyAttr[] = "user.ox_verify";

struct XattrPair {
  std::string name;
  std::string value;
};

struct AclData {
  uint32_t uid = 0, gid = 0;
  std::vector<XattrPair> acls;  // system.posix_acl_access / _default, as the kernel gives them
};

struct EaData {
  std::vector<XattrPair> attrs;  // security.* and trusted.*
};

// One attribute (or "owner") that could not be read or written.
struct LostAttr {
  std::string name;
  int err = 0;
};

// "path:name", the form a lost attribute or a stream is shown in.
std::string LostAttrPath(std::string_view path, std::string_view name);

// Blob encoding. Decode fails with EINVAL when the blob is not one of its
// kind or its lengths do not add up; `*out` is then unspecified.
std::string EncodeAclBlob(const AclData& acl);
std::string EncodeEaBlob(const EaData& ea);
bool DecodeAclBlob(const void* blob, size_t size, AclData* out);
bool DecodeEaBlob(const void* blob, size_t size, EaData* out);

// Source side. On false, `*out` holds what could be read (an unreadable
// entry gives nothing; an unreadable attribute is left out and in `lost`).
// An attribute that vanishes between listing and reading is not a loss.
// `known`, when the caller has just looked at the entry (an open file),
// gives its owner and kind instead of looking again.
struct KnownEntry {
  uint32_t uid, gid;
  bool is_dir;
};
bool ReadAclData(int dirfd, const char* name, AclData* out, std::vector<LostAttr>* lost,
                 const KnownEntry* known = nullptr);
// `names`, when given, is the entry's attribute list from ListAttrNames, so
// that one listing serves ReadEaData and ListStreams; otherwise they list.
bool ReadEaData(int dirfd, const char* name, EaData* out, std::vector<LostAttr>* lost,
                const std::vector<std::string>* names = nullptr);
bool ListAttrNames(int dirfd, const char* name, std::vector<std::string>* names);

// Destination side, in the order described above.
bool ApplyOwner(int dirfd, const char* name, const AclData& acl, std::vector<LostAttr>* lost);
// The permission bits (0777) that setting the access ACL of `acl` gives an
// entry: the owner's, the mask's (the group's without a mask) and the
// others' entries. False when `acl` has no access ACL or it is malformed.
bool AccessAclModeBits(const AclData& acl, uint32_t* bits);
// `is_dir`, when the caller knows what the entry is (an open regular file or
// directory), spares looking at it.
bool ApplyAcls(int dirfd, const char* name, const AclData& acl, std::vector<LostAttr>* lost,
               std::optional<bool> is_dir = std::nullopt);
bool ApplyEa(int dirfd, const char* name, const EaData& ea, std::vector<LostAttr>* lost);

// Streams.
struct StreamInfo {
  std::string name;  // ":user.x"
  uint64_t size = 0;
  std::string value;  // read with the list
};

std::string StreamNameOf(std::string_view attr);
// The user.* attribute a stream name stands for; false (EINVAL) for any
// name that is not ":user." followed by at least one byte, so a stream
// request can never write outside the user namespace.
bool AttrOfStream(std::string_view stream, std::string* attr);
bool IsVerifyStream(std::string_view stream);

// The streams of an entry with their values, in the kernel's order. With
// `skip_verify` the verify record is left out (it is written anew). At most
// kMaxStreamsPerFile are returned; `*left_out` counts the others (each one
// is a kMsgTooManyStreams report). `names` as for ReadEaData.
bool ListStreams(int dirfd, const char* name, bool skip_verify, std::vector<StreamInfo>* out,
                 size_t* left_out, const std::vector<std::string>* names = nullptr);
bool ReadStream(int dirfd, const char* name, std::string_view stream, std::string* value);
bool WriteStream(int dirfd, const char* name, std::string_view stream, std::string_view value);
// Removes every stream of an existing destination entry (before a
// directory's streams are written anew). Streams that cannot be removed are
// in `lost`.
bool RemoveStreams(int dirfd, const char* name, std::vector<LostAttr>* lost);

// Appends the stream record of `stream` (size `size`) owned by `owner` to
// `buf`: mode 0, no folded name. Null with errno (ENOMEM, ENAMETOOLONG) when
// it does not fit. The reader's thread, like every FileStatBuf append.
FileStat* AppendStreamRecord(FileStatBuf* buf, FileStat* owner, std::string_view stream,
                             uint64_t size);

}  // namespace engine
