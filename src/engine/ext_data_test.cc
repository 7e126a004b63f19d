/*
 * Checks the extended-data functions in two ways: blob and record tests work on memory alone, the
 * others on real files in a temporary directory or on a scratch mount. Attributes are planted with
 * the raw helpers Set and Get, carried by the functions under test, and read back with the raw
 * helpers, so an error in reading cannot hide a matching one in writing. ACLs and EAs pass through
 * encode and decode on the way, as they do between source and destination. Where root, a mount or
 * attribute support is lacking, the tests that need it skip rather than fail.
 */
#include "engine/ext_data.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "engine/file_stat.h"
#include "os/fd.h"
#include "os/fs_ops.h"
#include "os/xattr.h"
#include "testutil/scratch_fs.h"
#include "testutil/testutil.h"

namespace engine {

namespace {

using testutil::AclEntry;

constexpr char kAccess[] = "system.posix_acl_access";
constexpr char kDefault[] = "system.posix_acl_default";

// Turns a failed read into text such as "<errno 61>" (ENODATA on Linux), so a missing attribute
// stays distinct from an empty one and absence can be checked with a plain string comparison.
std::string Get(int dirfd, const char* name, const char* attr) {
  std::string v;
  if (!os::GetXattrAt(dirfd, name, false, attr, os::kXattrMaxValue, &v))
    return "<errno " + std::to_string(errno) + ">";
  return v;
}

bool Set(int dirfd, const char* name, const char* attr, const std::string& v) {
  return os::SetXattrAt(dirfd, name, false, attr, v);
}

// Joins the losses in their reported order, for example "security.=22;user.x=22;", so one
// comparison checks names, errors, order and number together.
std::string Names(const std::vector<LostAttr>& lost) {
  std::string s;
  for (const LostAttr& l : lost) s += l.name + "=" + std::to_string(l.err) + ";";
  return s;
}

// Gives each test its own directory plus a descriptor for name-relative calls. Members are
// destroyed in reverse order, so the descriptor closes before tmp_ goes away.
class ExtDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = os::UniqueFd(::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_);
  }
  void File(const char* name, const std::string& data = "data") {
    testutil::WriteFile(tmp_ / name, data);
  }
  // A fatal assertion in a helper returns from the helper alone; the calling test runs on after a
  // failed mkdir, though it is marked as failed.
  void Dir(const char* name) { ASSERT_EQ(0, ::mkdir((tmp_ / name).c_str(), 0755)); }
  // The false keeps a symbolic link from being followed; the link checks depend on this to tell
  // the owner of "ln2" from that of "dst". On failure the default-made info is returned and the
  // test continues.
  os::EntryInfo Stat(const char* name) {
    os::EntryInfo info;
    EXPECT_TRUE(os::StatAt(dir_.get(), name, false, &info)) << name;
    return info;
  }

  testutil::TempDir tmp_;
  os::UniqueFd dir_;
};

TEST(ExtDataBlob, RoundTripsAndRejectsMalformedBlobs) {
  AclData acl;
  acl.uid = 1234;
  acl.gid = 5678;
  // The explicit length 8 is needed because the value holds zero bytes; built from the bare
  // literal, the string would end after its first byte.
  acl.acls = {{kAccess, std::string("\x02\0\0\0\x01\0\x06\0", 8)}, {kDefault, "d"}};
  std::string a = EncodeAclBlob(acl);
  ASSERT_GE(a.size(), kBackupHeadSize);
  uint32_t id = 0;
  uint64_t size = 0;
  // The id is at offset 0 and the data size at offset 8, after two 32-bit fields. Copying with
  // memcpy avoids any alignment demand on the string's buffer.
  std::memcpy(&id, a.data(), 4);
  std::memcpy(&size, a.data() + 8, 8);
  EXPECT_EQ(kBackupSecurityData, id);
  // The size field leaves out the header. By the documented layout the data here is 12 bytes of
  // ids and count, then 39 and 33 for the two attributes: 84, in a blob of 104.
  EXPECT_EQ(a.size() - kBackupHeadSize, size);
  AclData back;
  ASSERT_TRUE(DecodeAclBlob(a.data(), a.size(), &back));
  EXPECT_EQ(1234u, back.uid);
  EXPECT_EQ(5678u, back.gid);
  ASSERT_EQ(2u, back.acls.size());
  EXPECT_EQ(acl.acls[0].value, back.acls[0].value);
  EXPECT_EQ(kDefault, back.acls[1].name);

  EaData ea;
  // Covers a value that starts with a zero byte and a value of no length, neither of which
  // survives code that treats values as C strings.
  ea.attrs = {{"security.capability", std::string("\0\1\0", 3)}, {"trusted.t", ""}};
  std::string e = EncodeEaBlob(ea);
  std::memcpy(&id, e.data(), 4);
  EXPECT_EQ(kBackupEaData, id);
  EaData eback;
  ASSERT_TRUE(DecodeEaBlob(e.data(), e.size(), &eback));
  ASSERT_EQ(2u, eback.attrs.size());
  EXPECT_EQ(ea.attrs[0].value, eback.attrs[0].value);
  EXPECT_EQ("trusted.t", eback.attrs[1].name);
  // An empty list is still a valid blob: 20 header bytes and a 4-byte count of zero. Since eback
  // held two attributes before, this also shows that decoding replaces the old contents. The
  // temporary blob lives until the call has returned.
  ASSERT_TRUE(DecodeEaBlob(EncodeEaBlob({}).data(), kBackupHeadSize + 4, &eback));
  EXPECT_TRUE(eback.attrs.empty());

  // Offset 16 is the first byte of the name size (4 + 4 + 8 bytes precede it). A nonzero byte
  // there makes the field nonzero in either byte order.
  std::string name_size = e;
  name_size[16] = 1;
  // Each row breaks one rule, and `acl` selects the decoder that must refuse it. The last three
  // rows are well-formed blobs whose attribute names do not belong to their kind.
  const struct {
    const char* what;
    std::string blob;
    bool acl;
  } bad[] = {
      {"short header", a.substr(0, 12), true},
      {"data cut short", a.substr(0, a.size() - 1), true},
      {"extra byte", a + "x", true},
      {"EA blob as ACL blob", e, true},
      {"ACL blob as EA blob", a, false},
      {"name size set", name_size, false},
      {"ACL blob with another attribute", EncodeAclBlob({1, 2, {{"user.x", "v"}}}), true},
      {"EA blob with a user attribute", EncodeEaBlob({{{"user.x", "v"}}}), false},
      {"EA blob with an ACL", EncodeEaBlob({{{kAccess, "v"}}}), false},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    // Cleared so that an EINVAL left by the previous row cannot satisfy the check.
    errno = 0;
    AclData ao;
    EaData eo;
    EXPECT_FALSE(b.acl ? DecodeAclBlob(b.blob.data(), b.blob.size(), &ao)
                       : DecodeEaBlob(b.blob.data(), b.blob.size(), &eo));
    EXPECT_EQ(EINVAL, errno);
  }
}

// The permission bits an access ACL gives: the mask stands for the group.
TEST(ExtDataAcl, AccessAclGivesThePermissionBits) {
  struct Case {
    const char* what;
    std::vector<XattrPair> acls;
    bool ok;
    uint32_t bits;
  };
  // Entries are tag, permissions and an optional id. Owner 6, mask 6 and others 4 give 0664; using
  // the group entry 4 instead of the mask would give 0644, so the two rules yield different
  // results.
  const std::string with_mask =
      testutil::AclValue({{0x01, 6}, {0x02, 4, 1001}, {0x04, 4}, {0x10, 6}, {0x20, 4}});
  // With no 0x10 entry the group's own 5 counts: 7, 5 and 1 give 0751.
  const std::string no_mask = testutil::AclValue({{0x01, 7}, {0x04, 5}, {0x20, 1}});
  const std::string no_other = testutil::AclValue({{0x01, 7}, {0x04, 5}});
  // The cut value of 10 bytes holds the 4-byte version and only 6 bytes of the first 8-byte entry,
  // so the length check must catch it.
  const Case cases[] = {
      {"the mask stands for the group", {{"system.posix_acl_access", with_mask}}, true, 0664},
      {"without a mask the group's entry", {{"system.posix_acl_access", no_mask}}, true, 0751},
      {"a default ACL only", {{"system.posix_acl_default", no_mask}}, false, 0},
      {"no others' entry", {{"system.posix_acl_access", no_other}}, false, 0},
      {"cut short", {{"system.posix_acl_access", with_mask.substr(0, 10)}}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AclData a;
    a.acls = c.acls;
    uint32_t bits = 0;
    EXPECT_EQ(AccessAclModeBits(a, &bits), c.ok);
    // The bits carry meaning only on success, so the failing rows do not check them.
    if (c.ok) EXPECT_EQ(bits, c.bits) << std::oct << bits;
  }
}

// ACLs go from a source file and directory to new destination entries
// through the blob, by name and by descriptor alike; an ACL the destination
// inherited but the source does not have is removed.
TEST_F(ExtDataTest, AclsTravelThroughTheBlob) {
  // The named user 1234 matters: an ACL with just owner, group and others is folded into the mode
  // by the kernel and leaves no attribute to carry.
  const std::string file_acl =
      testutil::AclValue({{0x01, 6}, {0x02, 4, 1234}, {0x04, 4}, {0x10, 4}, {0x20, 0}});
  const std::string dir_default =
      testutil::AclValue({{0x01, 7}, {0x04, 5}, {0x08, 5, 777}, {0x10, 5}, {0x20, 5}});
  File("f");
  if (!Set(dir_.get(), "f", kAccess, file_acl)) {
    if (os::XattrUnsupported(errno)) GTEST_SKIP() << "no POSIX ACLs in the temporary directory";
    FAIL() << errno;
  }
  Dir("d");
  // This takes the owner's search bit from the directory but leaves the read bit, which is what
  // opening it below needs.
  ASSERT_TRUE(Set(dir_.get(), "d", kAccess, file_acl));
  ASSERT_TRUE(Set(dir_.get(), "d", kDefault, dir_default));
  File("plain");

  // Destinations: a new file, a new directory, and a file made inside a
  // directory with a default ACL (so it inherited an access ACL).
  File("g");
  Dir("e");
  Dir("inherit");
  // Must come before the file is made inside, because a default ACL is inherited at creation and
  // not afterwards.
  ASSERT_TRUE(Set(dir_.get(), "inherit", kDefault, dir_default));
  File("inherit/plain");
  // An ACL value starts with version byte 2, so the match must be at position 0. The error text of
  // a failed Get has no such byte and would not pass.
  ASSERT_EQ(0u, Get(dir_.get(), "inherit/plain", kAccess).find('\x02'));  // it has one

  struct Case {
    const char* src;
    const char* dst;
  };
  // The last pair has a source without an ACL and a destination with one, which makes ApplyAcls
  // remove rather than set.
  for (const Case& c : {Case{"f", "g"}, Case{"d", "e"}, Case{"plain", "inherit/plain"}}) {
    SCOPED_TRACE(c.src);
    AclData acl;
    std::vector<LostAttr> lost;
    ASSERT_TRUE(ReadAclData(dir_.get(), c.src, &acl, &lost)) << Names(lost);
    os::UniqueFd fd(::open((tmp_ / c.src).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    AclData by_fd;
    ASSERT_TRUE(ReadAclData(fd.get(), "", &by_fd, &lost));
    // Comparing the blobs covers owner, attribute names, values and their order at once.
    EXPECT_EQ(EncodeAclBlob(acl), EncodeAclBlob(by_fd));
    EXPECT_EQ(Stat(c.src).uid, acl.uid);

    std::string blob = EncodeAclBlob(acl);
    AclData back;
    ASSERT_TRUE(DecodeAclBlob(blob.data(), blob.size(), &back));
    ASSERT_TRUE(ApplyAcls(dir_.get(), c.dst, back, &lost)) << Names(lost);
    EXPECT_TRUE(lost.empty());
    // For "plain" both sides give the same ENODATA text, so this also compares absence with
    // absence.
    EXPECT_EQ(Get(dir_.get(), c.src, kAccess), Get(dir_.get(), c.dst, kAccess));
    if (Stat(c.src).kind == os::EntryType::kDir) {
      EXPECT_EQ(Get(dir_.get(), c.src, kDefault), Get(dir_.get(), c.dst, kDefault));
    }
  }
  // Pins down that the inherited ACL is really gone, which equality with the source alone would
  // not tell.
  EXPECT_EQ("<errno " + std::to_string(ENODATA) + ">", Get(dir_.get(), "inherit/plain", kAccess));
}

// The documented order on a copied file (data, owner, mode with set-id
// bits, ACLs, EA, times) ends with everything in place, the file capability
// and the set-id bits included; a symbolic link is read and changed as
// itself, never through its target. Root only: chown, trusted.*, and
// security.capability.
TEST_F(ExtDataTest, OwnerModeAndEaInTheDocumentedOrder) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "needs root";
  const std::string cap = testutil::CapabilityValue(1u << 13);  // CAP_NET_RAW
  File("src", "payload");
  // The owner is set first here too, since a later chown would clear the set-id bits and the
  // capability given next.
  ASSERT_EQ(0, ::chown((tmp_ / "src").c_str(), 1234, 5678));
  ASSERT_EQ(0, ::chmod((tmp_ / "src").c_str(), 06755));
  ASSERT_TRUE(Set(dir_.get(), "src", "security.capability", cap)) << errno;
  ASSERT_TRUE(Set(dir_.get(), "src", "trusted.t", "t-value"));
  ASSERT_TRUE(Set(dir_.get(), "src", "security.t", "s-value"));
  ASSERT_TRUE(Set(dir_.get(), "src", "user.s", "a stream, not EA"));

  AclData acl;
  EaData ea;
  std::vector<LostAttr> lost;
  ASSERT_TRUE(ReadAclData(dir_.get(), "src", &acl, &lost));
  ASSERT_TRUE(ReadEaData(dir_.get(), "src", &ea, &lost)) << Names(lost);
  std::string names;
  for (const XattrPair& p : ea.attrs) names += p.name + ";";
  EXPECT_NE(std::string::npos, names.find("security.capability;"));
  EXPECT_NE(std::string::npos, names.find("trusted.t;"));
  EXPECT_NE(std::string::npos, names.find("security.t;"));
  // The source does have "user.s", so this proves that ReadEaData leaves streams out and they are
  // not sent twice.
  EXPECT_EQ(std::string::npos, names.find("user.")) << names;
  EXPECT_EQ(std::string::npos, names.find("system.")) << names;

  std::string ablob = EncodeAclBlob(acl), eblob = EncodeEaBlob(ea);
  AclData a2;
  EaData e2;
  ASSERT_TRUE(DecodeAclBlob(ablob.data(), ablob.size(), &a2));
  ASSERT_TRUE(DecodeEaBlob(eblob.data(), eblob.size(), &e2));

  os::UniqueFd out(::open((tmp_ / "dst").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(out);
  ASSERT_EQ(7, ::write(out.get(), "payload", 7));
  // Changing the owner after SetModeFd would leave 0755, not the 06755 checked below.
  ASSERT_TRUE(ApplyOwner(out.get(), "", a2, &lost));
  ASSERT_TRUE(os::SetModeFd(out.get(), 06755));
  ASSERT_TRUE(ApplyAcls(out.get(), "", a2, &lost)) << Names(lost);
  ASSERT_TRUE(ApplyEa(out.get(), "", e2, &lost)) << Names(lost);
  ASSERT_TRUE(os::SetTimesFd(out.get(), -1, 130000000000000000LL));
  EXPECT_TRUE(lost.empty()) << Names(lost);
  // The steps above went through the descriptor; looking by name confirms that they reached the
  // directory entry.
  os::EntryInfo d = Stat("dst");
  EXPECT_EQ(1234u, d.uid);
  EXPECT_EQ(5678u, d.gid);
  EXPECT_EQ(06755u, d.mode & 07777);
  EXPECT_EQ(cap, Get(dir_.get(), "dst", "security.capability"));
  EXPECT_EQ("t-value", Get(dir_.get(), "dst", "trusted.t"));
  EXPECT_EQ(130000000000000000LL, d.mtime);

  // Links: the link's own owner and attributes, the target untouched.
  ASSERT_EQ(0, ::symlink("src", (tmp_ / "ln").c_str()));
  // Plain chown would follow the link and change "src" instead.
  ASSERT_EQ(0, ::lchown((tmp_ / "ln").c_str(), 42, 43));
  ASSERT_TRUE(ReadAclData(dir_.get(), "ln", &acl, &lost));
  EXPECT_EQ(42u, acl.uid);
  EXPECT_EQ(43u, acl.gid);
  EXPECT_TRUE(acl.acls.empty());
  ASSERT_TRUE(ReadEaData(dir_.get(), "ln", &ea, &lost));
  // The target "src" carries trusted.t, so finding it here would mean the link had been followed.
  for (const XattrPair& p : ea.attrs) EXPECT_NE("trusted.t", p.name);
  ASSERT_EQ(0, ::symlink("dst", (tmp_ / "ln2").c_str()));
  // `acl` now holds the link's 42 and 43. Were "ln2" followed, "dst" would lose its owner 1234,
  // which the last check guards.
  ASSERT_TRUE(ApplyOwner(dir_.get(), "ln2", acl, &lost));
  // A symbolic link has no ACL, and applying an empty list to one must count as success.
  ASSERT_TRUE(ApplyAcls(dir_.get(), "ln2", acl, &lost));
  EXPECT_EQ(42u, Stat("ln2").uid);
  EXPECT_EQ(1234u, Stat("dst").uid);
}

// Each attribute that cannot be written is named with its own errno, and
// the others are still written. Root only: security.* and mounting.
TEST_F(ExtDataTest, EachLostAttributeIsNamed) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "security.* needs root";
  File("f");
  if (!Set(dir_.get(), "f", "security.olx_test", "v") && os::XattrUnsupported(errno))
    GTEST_SKIP() << "no security attributes in the temporary directory";
  EaData ea;
  // The good attribute stands between two that must fail: a name with nothing after its prefix,
  // and one outside the EA namespaces. Stopping at the first failure would leave security.good
  // unwritten.
  ea.attrs = {{"security.", "bad name"}, {"security.good", "g"}, {"user.x", "not an EA"}};
  std::vector<LostAttr> lost;
  errno = 0;
  EXPECT_FALSE(ApplyEa(dir_.get(), "f", ea, &lost));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ("security.=" + std::to_string(EINVAL) + ";user.x=" + std::to_string(EINVAL) + ";",
            Names(lost));
  EXPECT_EQ("g", Get(dir_.get(), "f", "security.good"));
  EXPECT_EQ("<errno " + std::to_string(ENODATA) + ">", Get(dir_.get(), "f", "user.x"));
  EXPECT_EQ("dir/f:security.", LostAttrPath("dir/f", lost[0].name));

  // A volume without ACLs (ramfs, mounted as root): the ACL is lost, the
  // owner is not.
  testutil::ScratchFs ramfs;
  if (!ramfs.Mount("ramfs", tmp_ / "mnt")) GTEST_SKIP() << ramfs.why();
  testutil::WriteFile(ramfs.path() + "/f", "x");
  AclData acl;
  // The owner stays at the default 0 and 0, which root can set on ramfs, so the ACL is the one
  // loss expected.
  acl.acls = {{kAccess, testutil::AclValue({{0x01, 6}, {0x04, 4}, {0x20, 4}})}};
  lost.clear();
  std::string path = ramfs.path() + "/f";
  // The path comes from the mount, outside dir_, hence AT_FDCWD.
  EXPECT_TRUE(ApplyOwner(AT_FDCWD, path.c_str(), acl, &lost));
  EXPECT_FALSE(ApplyAcls(AT_FDCWD, path.c_str(), acl, &lost));
  EXPECT_TRUE(os::XattrUnsupported(errno));
  ASSERT_EQ(1u, lost.size());
  EXPECT_EQ(kAccess, lost[0].name);
  EXPECT_TRUE(os::XattrUnsupported(lost[0].err));
  // Reading there finds nothing to carry, which is no failure.
  EaData none;
  EXPECT_TRUE(ReadEaData(AT_FDCWD, path.c_str(), &none, &lost));
  EXPECT_TRUE(none.attrs.empty());
  std::vector<StreamInfo> streams;
  // Starts nonzero so that a call which forgets to set the count is noticed.
  size_t left_out = 1;
  EXPECT_TRUE(ListStreams(AT_FDCWD, path.c_str(), false, &streams, &left_out));
  EXPECT_TRUE(streams.empty());
  EXPECT_EQ(0u, left_out);
}

TEST_F(ExtDataTest, StreamsAreTheUserAttributes) {
  File("f");
  if (!Set(dir_.get(), "f", "user.a", "abc")) {
    if (os::XattrUnsupported(errno)) GTEST_SKIP() << "no user attributes here";
    FAIL() << errno;
  }
  // An attribute without a value is still a stream, of size 0.
  ASSERT_TRUE(Set(dir_.get(), "f", "user.b", ""));
  ASSERT_TRUE(Set(dir_.get(), "f", "user.ox_verify", "record"));
  // Setting this may need privileges, so failure is remembered instead of ending the test.
  bool have_security = Set(dir_.get(), "f", "security.t", "not a stream");

  // Listed in the kernel's order, which differs between file systems.
  auto sorted = [](std::vector<StreamInfo>* v) {
    std::sort(v->begin(), v->end(),
              [](const StreamInfo& a, const StreamInfo& b) { return a.name < b.name; });
  };
  std::vector<StreamInfo> s;
  size_t left_out = 9;
  ASSERT_TRUE(ListStreams(dir_.get(), "f", true, &s, &left_out));
  sorted(&s);
  EXPECT_EQ(0u, left_out);
  std::string got;
  for (const StreamInfo& i : s) got += i.name + "=" + std::to_string(i.size) + ";";
  EXPECT_EQ(":user.a=3;:user.b=0;", got);
  // Reuses the filled vector: three entries, not five, show that the list is replaced. Sorted by
  // name, the verify record comes last, at index 2.
  ASSERT_TRUE(ListStreams(dir_.get(), "f", false, &s, &left_out));
  sorted(&s);
  ASSERT_EQ(3u, s.size());
  EXPECT_TRUE(IsVerifyStream(s[2].name));
  EXPECT_EQ(6u, s[2].size);

  File("g");
  // Writes under the listed names unchanged, verify record included, so a name from ListStreams
  // must be accepted by ReadStream and WriteStream.
  for (const StreamInfo& i : s) {
    std::string v;
    ASSERT_TRUE(ReadStream(dir_.get(), "f", i.name, &v)) << i.name;
    ASSERT_TRUE(WriteStream(dir_.get(), "g", i.name, v)) << i.name;
  }
  EXPECT_EQ("abc", Get(dir_.get(), "g", "user.a"));
  EXPECT_EQ("record", Get(dir_.get(), "g", "user.ox_verify"));

  // A stream request can only ever reach the user namespace.
  for (const char* bad :
       {":trusted.x", ":security.x", ":system.posix_acl_access", ":user.", "user.x", ""}) {
    // The names fail for different reasons: a foreign namespace, nothing after ":user.", a missing
    // colon, and no name at all.
    SCOPED_TRACE(bad);
    errno = 0;
    EXPECT_FALSE(WriteStream(dir_.get(), "g", bad, "v"));
    EXPECT_EQ(EINVAL, errno);
  }
  // The length 9 takes in the zero byte and the "b" after it. Passed on as a C string, the name
  // would be cut to user.a and overwrite that attribute.
  EXPECT_FALSE(WriteStream(dir_.get(), "g", std::string_view(":user.a\0b", 9), "v"));
  EXPECT_EQ(EINVAL, errno);
  // The match is exact: one byte more, one byte less, a missing colon or a missing "user." must
  // all say no.
  for (const char* name :
       {":user.ox_verify", ":user.ox_verifyx", ":user.ox_verif", "user.ox_verify", ":ox_verify"})
    EXPECT_EQ(std::string(name) == ":user.ox_verify", IsVerifyStream(name)) << name;

  if (have_security) {
    // Planted to show that RemoveStreams clears user.* and leaves other namespaces alone.
    ASSERT_TRUE(Set(dir_.get(), "g", "security.t", "kept"));
  }
  std::vector<LostAttr> lost;
  ASSERT_TRUE(RemoveStreams(dir_.get(), "g", &lost)) << Names(lost);
  ASSERT_TRUE(ListStreams(dir_.get(), "g", false, &s, &left_out));
  EXPECT_TRUE(s.empty());
  if (have_security) {
    EXPECT_EQ("kept", Get(dir_.get(), "g", "security.t"));
  }
}

// More streams than a file may carry: the first ones are listed, the rest
// counted. tmpfs (mounted as root) holds that many attributes.
TEST_F(ExtDataTest, StreamsBeyondTheLimitAreCounted) {
  testutil::ScratchFs fs;
  if (!fs.Mount("tmpfs", tmp_ / "mnt")) GTEST_SKIP() << fs.why();
  std::string f = fs.path() + "/f";
  testutil::WriteFile(f, "x");
  // 999 + 3 = 1002 attributes, so exactly three must be counted as left out.
  const size_t n = kMaxStreamsPerFile + 3;
  for (size_t i = 0; i < n; ++i) {
    std::string attr = "user." + std::to_string(i);
    // A file system that refuses this many attributes cannot test the limit, so the test skips.
    if (!os::SetXattrAt(AT_FDCWD, f.c_str(), false, attr.c_str(), "v"))
      GTEST_SKIP() << "tmpfs took only " << i << " attributes (errno " << errno << ")";
  }
  std::vector<StreamInfo> s;
  size_t left_out = 0;
  ASSERT_TRUE(ListStreams(AT_FDCWD, f.c_str(), false, &s, &left_out));
  EXPECT_EQ(kMaxStreamsPerFile, s.size());
  EXPECT_EQ(3u, left_out);
}

TEST(ExtDataRecord, StreamRecordFollowsItsFile) {
  FileStatBuf buf;
  ASSERT_TRUE(buf.Init(1 << 20));
  os::EntryInfo info;
  info.kind = os::EntryType::kFile;
  info.mode = 0100644;
  info.size = 10;
  FileStat* file = buf.Append("file.txt", info, "", nullptr, 0);
  ASSERT_NE(nullptr, file);
  FileStat* st = AppendStreamRecord(&buf, file, ":user.comment", 1234);
  ASSERT_NE(nullptr, st);
  // The stream record directly follows its file's record, so walking with Next() reaches it.
  EXPECT_EQ(st, file->Next());
  EXPECT_EQ(0u, st->mode);
  // Mode 0 has no file type bits, so every kind test says no; that is how a stream record differs
  // from an entry of its own.
  EXPECT_FALSE(st->IsFile() || st->IsDir() || st->IsLink() || st->IsSpecial());
  EXPECT_EQ(1234u, st->fileSize);
  EXPECT_EQ(file, st->owner);
  EXPECT_EQ(":user.comment", st->Name());
  EXPECT_EQ(st->recLen, st->copyLen);  // no folded name
  EXPECT_EQ(0u, st->copyLen % 8);
  EXPECT_EQ(2u, buf.Count());

  errno = 0;
  // The name is 306 bytes long. The errno must separate a name that is too long from a full
  // buffer, which is reported as ENOMEM.
  EXPECT_EQ(nullptr, AppendStreamRecord(&buf, file, ":user." + std::string(300, 'n'), 1));
  EXPECT_EQ(ENAMETOOLONG, errno);
}

}  // namespace

}  // namespace engine
