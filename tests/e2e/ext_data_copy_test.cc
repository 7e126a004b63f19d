// Black-box tests of copies with extended data: owners, permissions with
// set-id bits, ACLs, security.* / trusted.* / user.* attributes, symbolic
// link owners, FIFOs, hard-link groups, sparse files and destinations that
// cannot keep some of it. Most need root (chown, trusted.*, mounts) and skip
// themselves otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testutil/faultfs.h"
#include "testutil/scratch_fs.h"
#include "testutil/testutil.h"

namespace {

using testutil::AclEntry;
using testutil::Olx;
using testutil::RunResult;

void SetX(const std::string& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
      << path << " " << name << ": " << strerror(errno);
}

// The value of `name` on `path` (not following a final link); "<none>" when unset.
std::string GetX(const std::string& path, const std::string& name) {
  char buf[65536];
  ssize_t n = lgetxattr(path.c_str(), name.c_str(), buf, sizeof buf);
  if (n < 0) return "<none>";
  return std::string(buf, size_t(n));
}

std::set<std::string> ListX(const std::string& path) {
  char buf[65536];
  ssize_t n = llistxattr(path.c_str(), buf, sizeof buf);
  std::set<std::string> out;
  for (ssize_t i = 0; i < n;) {
    std::string s(buf + i);
    out.insert(s);
    i += ssize_t(s.size()) + 1;
  }
  return out;
}

struct stat LStat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

void SetMTime(const std::string& path, time_t sec, long nsec) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

const std::string kFileAcl = testutil::AclValue(
    {{0x01, 6}, {0x02, 4, 1001}, {0x04, 4}, {0x08, 6, 2002}, {0x10, 6}, {0x20, 4}});
const std::string kSuidAcl =
    testutil::AclValue({{0x01, 7}, {0x02, 5, 1001}, {0x04, 5}, {0x10, 5}, {0x20, 0}});
const std::string kDirAcl =
    testutil::AclValue({{0x01, 7}, {0x04, 5}, {0x08, 7, 3003}, {0x10, 7}, {0x20, 5}});

// A source tree with every kind of extended data on it.
struct ExtTree {
  explicit ExtTree(const testutil::TempDir& tmp) : src(tmp / "src"), dst(tmp / "dst") {
    testutil::WriteFile(src + "/plain.txt", "plain");
    testutil::WriteFile(src + "/suid", testutil::PatternData(300000, 3));
    testutil::WriteFile(src + "/d/inner.txt", "inner");
    testutil::WriteFile(src + "/own.txt", "the copier's own");
    testutil::WriteFile(src + "/own_suid", "the copier's own, set-uid");
    testutil::MakeDirs(src + "/sticky");
    testutil::MakeDirs(dst);
  }
  void Decorate() {
    chown((src + "/plain.txt").c_str(), 1234, 2345);
    chmod((src + "/plain.txt").c_str(), 0640);
    SetX(src + "/plain.txt", "system.posix_acl_access", kFileAcl);
    SetX(src + "/plain.txt", "user.first", "one");
    SetX(src + "/plain.txt", "user.second", std::string(1500, 'x'));
    SetX(src + "/plain.txt", "user.empty", "");
    SetX(src + "/plain.txt", "trusted.note", "trusted value");

    chown((src + "/suid").c_str(), 1234, 2345);
    chmod((src + "/suid").c_str(), 06755);
    SetX(src + "/suid", "security.capability", testutil::CapabilityValue(1u << 10));
    chmod((src + "/suid").c_str(), 06755);  // setting the capability keeps the mode

    // Owned by the copying user: the copies need no chown, and the ACL
    // alone gives them their permissions unless set-id bits are wanted.
    chmod((src + "/own.txt").c_str(), 0600);
    SetX(src + "/own.txt", "system.posix_acl_access", kFileAcl);
    chmod((src + "/own_suid").c_str(), 04750);
    SetX(src + "/own_suid", "system.posix_acl_access", kSuidAcl);
    chmod((src + "/own_suid").c_str(), 04750);

    chown((src + "/d").c_str(), 4321, 5432);
    chmod((src + "/d").c_str(), 02770);
    SetX(src + "/d", "system.posix_acl_default", kDirAcl);
    SetX(src + "/d", "user.dirnote", "on a directory");
    chmod((src + "/sticky").c_str(), 01777);

    ASSERT_EQ(symlink("plain.txt", (src + "/link").c_str()), 0);
    ASSERT_EQ(lchown((src + "/link").c_str(), 1234, 2345), 0);
    ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0640), 0);
    chown((src + "/fifo").c_str(), 1234, 2345);

    SetMTime(src + "/link", 1500000000, 123456700);
    SetMTime(src + "/fifo", 1400000000, 0);
    SetMTime(src + "/plain.txt", 1300000000, 500);
    SetMTime(src + "/d/inner.txt", 1200000000, 0);
    SetMTime(src + "/d", 1100000000, 0);
  }
  std::string src, dst;
  std::string Out(const std::string& rel) const { return dst + "/src/" + rel; }
};

TEST(ExtDataCopyTest, AclCopiesOwnersModesAclsAndAttributes) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "needs root (chown, trusted.*)";
  testutil::TempDir tmp;
  ExtTree t(tmp);
  t.Decorate();
  RunResult r = Olx({"/acl", "/stream", t.src, "/to=" + t.dst + "/"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  struct Want {
    const char* rel;
    uid_t uid;
    gid_t gid;
    mode_t mode;  // with the type bits
  };
  const Want wants[] = {
      // The access ACL's mask and other entries make plain.txt's mode 0664.
      {"plain.txt", 1234, 2345, S_IFREG | 0664}, {"suid", 1234, 2345, S_IFREG | 06755},
      {"d", 4321, 5432, S_IFDIR | 02770},        {"sticky", 0, 0, S_IFDIR | 01777},
      {"link", 1234, 2345, S_IFLNK | 0777},      {"fifo", 1234, 2345, S_IFIFO | 0640},
      {"own.txt", 0, 0, S_IFREG | 0664},         {"own_suid", 0, 0, S_IFREG | 04750},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.rel);
    struct stat st = LStat(t.Out(w.rel));
    EXPECT_EQ(st.st_uid, w.uid);
    EXPECT_EQ(st.st_gid, w.gid);
    EXPECT_EQ(st.st_mode, w.mode) << std::oct << st.st_mode;
  }
  // ACLs, the capability (which a chown after it would have dropped), the
  // trusted attribute and every stream, empty ones too.
  EXPECT_EQ(GetX(t.Out("plain.txt"), "system.posix_acl_access"), kFileAcl);
  EXPECT_EQ(GetX(t.Out("d"), "system.posix_acl_default"), kDirAcl);
  EXPECT_EQ(GetX(t.Out("own.txt"), "system.posix_acl_access"), kFileAcl);
  EXPECT_EQ(GetX(t.Out("own_suid"), "system.posix_acl_access"), kSuidAcl);
  EXPECT_EQ(GetX(t.Out("suid"), "security.capability"), testutil::CapabilityValue(1u << 10));
  EXPECT_EQ(GetX(t.Out("plain.txt"), "trusted.note"), "trusted value");
  EXPECT_EQ(GetX(t.Out("plain.txt"), "user.first"), "one");
  EXPECT_EQ(GetX(t.Out("plain.txt"), "user.second"), std::string(1500, 'x'));
  EXPECT_EQ(GetX(t.Out("plain.txt"), "user.empty"), "");
  EXPECT_EQ(GetX(t.Out("d"), "user.dirnote"), "on a directory");
  EXPECT_EQ(testutil::ReadFile(t.Out("suid")), testutil::PatternData(300000, 3));
  // Times come last: nothing applied after them moved them.
  EXPECT_EQ(LStat(t.Out("link")).st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(LStat(t.Out("link")).st_mtim.tv_nsec, 123456700);
  EXPECT_EQ(LStat(t.Out("fifo")).st_mtim.tv_sec, 1400000000);
  EXPECT_EQ(LStat(t.Out("plain.txt")).st_mtim.tv_sec, 1300000000);
  EXPECT_EQ(LStat(t.Out("d")).st_mtim.tv_sec, 1100000000);
}

TEST(ExtDataCopyTest, WithoutSwitchesCopiesBelongToTheCopyingUser) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "needs root (chown)";
  testutil::TempDir tmp;
  ExtTree t(tmp);
  t.Decorate();
  RunResult r = Olx({t.src, "/to=" + t.dst + "/"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* rel : {"plain.txt", "suid", "d", "fifo", "link"}) {
    SCOPED_TRACE(rel);
    struct stat st = LStat(t.Out(rel));
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_mode & 07000, 0u) << std::oct << st.st_mode;
    for (const std::string& x : ListX(t.Out(rel)))
      EXPECT_TRUE(x.rfind("security.selinux", 0) == 0) << x;
  }
  EXPECT_EQ(LStat(t.Out("suid")).st_mode & 0777, 0755u);

  // /stream alone: the streams, but neither owners nor ACLs.
  testutil::RemoveTree(t.dst);
  testutil::MakeDirs(t.dst);
  r = Olx({"/stream", t.src, "/to=" + t.dst + "/"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(GetX(t.Out("plain.txt"), "user.first"), "one");
  EXPECT_EQ(GetX(t.Out("plain.txt"), "system.posix_acl_access"), "<none>");
  EXPECT_EQ(GetX(t.Out("plain.txt"), "trusted.note"), "<none>");
  EXPECT_EQ(LStat(t.Out("plain.txt")).st_uid, getuid());
}

TEST(ExtDataCopyTest, StreamsOfAnExistingCopyAreReplaced) {
  testutil::TempDir tmp;
  const std::string src = tmp / "src", dst = tmp / "dst";
  testutil::WriteFile(src + "/f", "new data");
  testutil::MakeDirs(src + "/dir");
  testutil::WriteFile(dst + "/src/f", "old");
  testutil::MakeDirs(dst + "/src/dir");
  if (lsetxattr((src + "/f").c_str(), "user.kept", "k", 1, 0) != 0)
    GTEST_SKIP() << "no user attributes here";
  SetX(src + "/f", "user.with/slash", "a name with a slash");
  SetX(dst + "/src/f", "user.stale", "s");
  SetX(dst + "/src/dir", "user.stale", "s");
  SetX(src + "/dir", "user.fresh", "f");
  SetMTime(src + "/dir", 1000000000, 0);  // the directories differ
  RunResult r = Olx({"/stream", src, "/to=" + dst + "/"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ListX(dst + "/src/f"), std::set<std::string>({"user.kept", "user.with/slash"}));
  EXPECT_EQ(GetX(dst + "/src/f", "user.with/slash"), "a name with a slash");
  EXPECT_EQ(ListX(dst + "/src/dir"), std::set<std::string>({"user.fresh"}));
  EXPECT_EQ(testutil::ReadFile(dst + "/src/f"), "new data");
}

// Inode of each path below `root`.
std::map<std::string, ino_t> Inodes(const std::string& root, const std::vector<std::string>& rels) {
  std::map<std::string, ino_t> out;
  for (const std::string& rel : rels) out[rel] = LStat(root + "/" + rel).st_ino;
  return out;
}

TEST(ExtDataCopyTest, LinkdestKeepsOneInodePerGroup) {
  testutil::TempDir tmp;
  const std::string src = tmp / "src", dst = tmp / "dst";
  testutil::WriteFile(src + "/a/one", testutil::PatternData(700000, 9));
  testutil::MakeDirs(src + "/b");
  testutil::MakeDirs(dst);
  ASSERT_EQ(link((src + "/a/one").c_str(), (src + "/a/two").c_str()), 0);
  ASSERT_EQ(link((src + "/a/one").c_str(), (src + "/b/three").c_str()), 0);
  testutil::WriteFile(src + "/b/x", "small");
  ASSERT_EQ(link((src + "/b/x").c_str(), (src + "/y").c_str()), 0);
  testutil::WriteFile(src + "/single", "single");
  const std::vector<std::string> rels{"a/one", "a/two", "b/three", "b/x", "y", "single"};

  RunResult r = Olx({"/linkdest", src, "/to=" + dst + "/"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto ino = Inodes(dst + "/src", rels);
  EXPECT_EQ(ino["a/one"], ino["a/two"]);
  EXPECT_EQ(ino["a/one"], ino["b/three"]);
  EXPECT_EQ(ino["b/x"], ino["y"]);
  EXPECT_NE(ino["a/one"], ino["b/x"]);
  EXPECT_EQ(LStat(dst + "/src/a/one").st_nlink, 3u);
  EXPECT_EQ(LStat(dst + "/src/single").st_nlink, 1u);
  EXPECT_EQ(testutil::ReadFile(dst + "/src/b/three"), testutil::PatternData(700000, 9));

  // Without /linkdest every name is a file of its own.
  const std::string dst2 = tmp / "dst2";
  testutil::MakeDirs(dst2);
  r = Olx({src, "/to=" + dst2 + "/"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ino = Inodes(dst2 + "/src", rels);
  EXPECT_NE(ino["a/one"], ino["a/two"]);
  EXPECT_EQ(LStat(dst2 + "/src/a/two").st_nlink, 1u);
}

TEST(ExtDataCopyTest, LinkGroupWhoseFirstMemberFailsIsCopiedAsFiles) {
  testutil::TempDir tmp;
  const std::string back = tmp / "back", mnt = tmp / "mnt", dst = tmp / "dst";
  testutil::WriteFile(back + "/g/m0", "group data");
  for (const char* n : {"m1", "m2", "m3"})
    ASSERT_EQ(link((back + "/g/m0").c_str(), (back + "/g/" + n).c_str()), 0);
  testutil::MakeDirs(mnt);
  testutil::MakeDirs(dst);
  testutil::FaultFs fs;
  if (!fs.Mount(back, mnt)) GTEST_SKIP() << fs.error();
  // The member the walk meets first (directory order) cannot be read.
  std::vector<std::string> order;
  if (DIR* d = opendir((mnt + "/g").c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') order.push_back(e->d_name);
    closedir(d);
  }
  ASSERT_EQ(order.size(), 4u);
  ASSERT_TRUE(fs.EioOnRead(order[0], 0));
  RunResult r = Olx({"/linkdest", mnt + "/g", "/to=" + dst + "/"});
  fs.Unmount();
  EXPECT_EQ(r.status, 255) << r.out;  // the failed member is an error
  EXPECT_FALSE(testutil::Exists(dst + "/g/" + order[0]));
  // The next member took its place; the others link to that copy.
  for (size_t i = 1; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(testutil::ReadFile(dst + "/g/" + order[i]), "group data") << r.out;
    EXPECT_EQ(LStat(dst + "/g/" + order[i]).st_ino, LStat(dst + "/g/" + order[1]).st_ino);
  }
}

// The group's first member cannot be made at the destination (a directory
// with contents is in its way), after the links behind it are on their way:
// the first of them is copied on its own and the others link to it.
TEST(ExtDataCopyTest, LinksOnTheirWayWhenTheFirstMemberFailsAreCopied) {
  testutil::TempDir tmp;
  const std::string src = tmp / "g", dst = tmp / "dst";
  testutil::WriteFile(src + "/m0", "group data");
  for (const char* n : {"m1", "m2", "m3"})
    ASSERT_EQ(link((src + "/m0").c_str(), (src + "/" + n).c_str()), 0);
  std::vector<std::string> order;
  if (DIR* d = opendir(src.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') order.push_back(e->d_name);
    closedir(d);
  }
  ASSERT_EQ(order.size(), 4u);
  testutil::WriteFile(dst + "/g/" + order[0] + "/keep", "in the way");
  std::vector<std::string> args{"/cmd=force_copy", "/linkdest", src, "/to=" + dst + "/"};
  const bool root = testutil::IsRoot();
  if (root) {
    // With /acl the copy made on its own keeps the owner and set-id bits.
    ASSERT_EQ(chown((src + "/m0").c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod((src + "/m0").c_str(), 02750), 0);
    args.insert(args.begin(), "/acl");
  }
  RunResult r = Olx(args);
  EXPECT_EQ(r.status, 255) << r.out;  // the blocked member is an error
  EXPECT_EQ(testutil::ReadFile(dst + "/g/" + order[0] + "/keep"), "in the way");
  for (size_t i = 1; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(testutil::ReadFile(dst + "/g/" + order[i]), "group data") << r.out;
    EXPECT_EQ(LStat(dst + "/g/" + order[i]).st_ino, LStat(dst + "/g/" + order[1]).st_ino);
  }
  EXPECT_EQ(LStat(dst + "/g/" + order[1]).st_nlink, 3u);
  if (root) {
    EXPECT_EQ(LStat(dst + "/g/" + order[1]).st_uid, 1234u);
    EXPECT_EQ(LStat(dst + "/g/" + order[1]).st_gid, 5678u);
    EXPECT_EQ(LStat(dst + "/g/" + order[1]).st_mode & 07777, 02750u);
  }
}

// Small files are read several at a time; their attributes travel behind
// each file's data. Many of them through the smallest buffer make the
// buffer start over many times with reads in flight.
TEST(ExtDataCopyTest, ManySmallFilesKeepTheirAttributesThroughASmallBuffer) {
  testutil::TempDir tmp;
  const std::string src = tmp / "src", dst = tmp / "dst";
  testutil::MakeDirs(dst);
  testutil::WriteFile(src + "/probe", "p");
  if (lsetxattr((src + "/probe").c_str(), "user.a", "1", 1, 0) != 0)
    GTEST_SKIP() << "no user attributes here";
  const bool root = testutil::IsRoot();
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) {
    const std::string f = src + "/d" + std::to_string(i / 300) + "/f" + std::to_string(i);
    testutil::WriteFile(f, testutil::PatternData(1 + (i * 7919) % 12000, i));
    SetX(f, "user.a", "value " + std::to_string(i));
    SetX(f, "user.b", std::string(100 + i % 900, 'b'));
    if (root) SetX(f, "system.posix_acl_access", kFileAcl);
  }
  std::vector<std::string> args{"/stream", "/bufsize=17", src, "/to=" + dst + "/"};
  if (root) args.insert(args.begin(), "/acl");
  RunResult r = Olx(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  int bad = 0;
  for (int i = 0; i < kFiles && bad < 5; ++i) {
    const std::string rel = "/d" + std::to_string(i / 300) + "/f" + std::to_string(i);
    const std::string f = dst + "/src" + rel;
    const bool ok = testutil::ReadFile(f) == testutil::ReadFile(src + rel) &&
                    GetX(f, "user.a") == "value " + std::to_string(i) &&
                    GetX(f, "user.b") == std::string(100 + i % 900, 'b') &&
                    (!root || GetX(f, "system.posix_acl_access") == kFileAcl);
    if (!ok) {
      ++bad;
      ADD_FAILURE() << rel << " arrived wrong";
    }
  }
  for (int d = 0; d < kFiles / 300; ++d)
    EXPECT_EQ(ListX(dst + "/src/d" + std::to_string(d)), std::set<std::string>());
}

// A small file that cannot be read takes its attributes with it: they reach
// neither its directory nor the next file.
TEST(ExtDataCopyTest, UnreadableSmallFileDropsItsAttributes) {
  testutil::TempDir tmp;
  const std::string back = tmp / "back", mnt = tmp / "mnt", dst = tmp / "dst";
  testutil::MakeDirs(mnt);
  testutil::MakeDirs(dst);
  for (int i = 0; i < 8; ++i) {
    const std::string f = back + "/d/f" + std::to_string(i);
    testutil::WriteFile(f, "data " + std::to_string(i));
    if (lsetxattr(f.c_str(), "user.n", "x", 1, 0) != 0) GTEST_SKIP() << "no user attributes";
    SetX(f, "user.n", "file " + std::to_string(i));
  }
  testutil::FaultFs fs;
  if (!fs.Mount(back, mnt)) GTEST_SKIP() << fs.error();
  ASSERT_TRUE(fs.EioOnRead("f3", 0));
  RunResult r = Olx({"/stream", mnt + "/d", "/to=" + dst + "/"});
  fs.Unmount();
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_NE(r.out.find("f3"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Illegal"), std::string::npos) << r.out;
  EXPECT_FALSE(testutil::Exists(dst + "/d/f3"));
  EXPECT_EQ(ListX(dst + "/d"), std::set<std::string>());
  for (int i = 0; i < 8; ++i) {
    if (i == 3) continue;
    const std::string f = dst + "/d/f" + std::to_string(i);
    EXPECT_EQ(testutil::ReadFile(f), "data " + std::to_string(i)) << f;
    EXPECT_EQ(ListX(f), std::set<std::string>({"user.n"})) << f;
    EXPECT_EQ(GetX(f, "user.n"), "file " + std::to_string(i)) << f;
  }
}

TEST(ExtDataCopyTest, RsyncFindsNothingLeftToDo) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "needs root (chown, trusted.*)";
  if (testutil::Shell("command -v rsync").status != 0) GTEST_SKIP() << "rsync is missing";
  testutil::TempDir tmp;
  ExtTree t(tmp);
  t.Decorate();
  testutil::WriteFile(t.src + "/d/big", testutil::PatternData(2 << 20, 5));
  ASSERT_EQ(link((t.src + "/d/big").c_str(), (t.src + "/big2").c_str()), 0);
  ASSERT_EQ(link((t.src + "/d/big").c_str(), (t.src + "/d/big3").c_str()), 0);
  RunResult r = Olx({"/acl", "/stream", "/linkdest", t.src, "/to=" + t.dst + "/"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  RunResult rs =
      testutil::Shell("rsync -aAXHn --itemize-changes '" + t.src + "/' '" + t.dst + "/src/'");
  EXPECT_EQ(rs.status, 0) << rs.err;
  EXPECT_EQ(rs.out, "");
}

// A destination that keeps no attributes at all: the data arrives, the
// attributes are lost, and the loss is reported only when asked for.
TEST(ExtDataCopyTest, DestinationWithoutAttributesLosesOnlyThem) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "needs root (mount)";
  testutil::TempDir tmp;
  const std::string src = tmp / "src";
  testutil::WriteFile(src + "/f", testutil::PatternData(100000, 7));
  // tmpfs keeps user.* on recent kernels; ramfs keeps no attributes.
  std::unique_ptr<testutil::ScratchFs> fs;
  std::string dst;
  for (const char* type : {"tmpfs", "ramfs"}) {
    fs = std::make_unique<testutil::ScratchFs>();
    if (!fs->Mount(type, tmp / type)) continue;
    if (setxattr(fs->path().c_str(), "user.probe", "1", 1, 0) != 0 && errno == EOPNOTSUPP) {
      dst = fs->path();
      break;
    }
  }
  if (dst.empty()) GTEST_SKIP() << "no mountable file system without user attributes";
  SetX(src + "/f", "user.note", "a note");

  RunResult r = Olx({"/stream", src, "/to=" + dst + "/"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(testutil::Contains(r.out + r.err, "(st)")) << r.out;
  EXPECT_EQ(testutil::ReadFile(dst + "/src/f"), testutil::PatternData(100000, 7));

  // Asked for, each loss is an error: the entry counts as one (however many
  // of its attributes are lost) and the run ends with 255, the data copied.
  SetX(src + "/f", "user.other", "another");
  SetX(src + "/f", "system.posix_acl_access", kFileAcl);
  testutil::WriteFile(src + "/g", "g data");
  SetX(src + "/g", "user.note", "g's note");
  testutil::WriteFile(src + "/plain", "nothing extra");
  testutil::MakeDirs(src + "/d");
  SetX(src + "/d", "user.dir", "a directory's note");
  const struct {
    const char* settings;
    const char* option;
    const char* message;
    const char* result;
  } cases[] = {
      {"streamerr_log=1\r\n", "/stream", "WriteFile(st)", "(ErrFiles : 2 / ErrDirs : 1)"},
      {"aclerr_log=1\r\n", "/acl", "BackupWrite(ACL/EADATA)", "(ErrFiles : 1 / ErrDirs : 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    testutil::RemoveTree(dst + "/src");
    testutil::WriteSettings(tmp, c.settings);
    r = Olx({c.option, src, "/to=" + dst + "/"});
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_TRUE(testutil::Contains(r.out, c.message)) << r.out;
    EXPECT_TRUE(testutil::Contains(r.out, "Result : " + std::string(c.result))) << r.out;
    EXPECT_FALSE(testutil::Contains(r.out, "No Errors")) << r.out;
    EXPECT_TRUE(testutil::Contains(r.out, "TotalFiles = 3 (")) << r.out;
    EXPECT_EQ(testutil::ReadFile(dst + "/src/f"), testutil::PatternData(100000, 7));
    EXPECT_EQ(testutil::ReadFile(dst + "/src/g"), "g data");
    EXPECT_EQ(testutil::ReadFile(dst + "/src/plain"), "nothing extra");
  }
}

// Bytes the file system allocated for `path`.
uint64_t Allocated(const std::string& path) { return uint64_t(LStat(path).st_blocks) * 512; }

// The bytes the reads of a run's trace (debug flag 0x2) transferred.
uint64_t BytesRead(const std::string& trace) {
  static const std::regex line(R"(ovl\(\s*\d+/\s*\d+/\s*(\d+)/0\) \S+ err=0: read OK)");
  uint64_t n = 0;
  for (std::sregex_iterator it(trace.begin(), trace.end(), line), end; it != end; ++it)
    n += std::stoull((*it)[1]);
  return n;
}

// A file with holes at its start, in its middle and at its end (an
// unaligned size) and a file of holes only, copied over both I/O layers,
// read with O_DIRECT and through the page cache: only the data is read, and
// the copies are the same bytes with the same holes.
TEST(ExtDataCopyTest, SparseFilesKeepTheirHolesInBothIoPaths) {
  testutil::TempDir tmp;
  const std::string src = tmp / "src";
  const uint64_t size = (1ull << 30) + 4321;
  const uint64_t alloc = testutil::WriteSparseFile(
      src + "/sparse", size,
      {{64 << 20, 1 << 20, 11}, {(300 << 20) + 12345, 1 << 20, 12}, {700 << 20, 1 << 20, 13}});
  if (alloc > (16u << 20)) GTEST_SKIP() << "no holes in the temporary directory";
  testutil::WriteSparseFile(src + "/holes", 5 << 20, {});
  const struct {
    const char* env;
    const char* settings;
  } cases[] = {
      {"OLX_NO_URING=", ""},
      {"OLX_NO_URING=1", ""},
      {"OLX_NO_URING=", "is_readosbuf=1\r\n"},
      {"OLX_NO_URING=1", "is_readosbuf=1\r\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env) + " " + c.settings);
    testutil::WriteSettings(tmp, std::string("debug_flags=2\r\n") + c.settings);
    const std::string dst = tmp / ("dst" + std::to_string(n++));
    testutil::MakeDirs(dst);
    RunResult r = Olx({src, "/to=" + dst + "/"}, {c.env, "OLX_DEBUG=1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Three MiB of data, each run widened to whole read units.
    EXPECT_LE(BytesRead(r.err), 4u << 20);
    EXPECT_GE(BytesRead(r.err), 3u << 20);
    const std::string out = dst + "/src/sparse";
    EXPECT_EQ(LStat(out).st_size, off_t(size));
    EXPECT_LE(Allocated(out), alloc + (4u << 20));
    EXPECT_EQ(testutil::Shell("cmp '" + src + "/sparse' '" + out + "'").status, 0);
    EXPECT_EQ(LStat(dst + "/src/holes").st_size, off_t(5 << 20));
    EXPECT_EQ(Allocated(dst + "/src/holes"), 0u);
    EXPECT_EQ(testutil::ReadFile(dst + "/src/holes"), std::string(5 << 20, '\0'));
  }
}

// A destination that cannot keep holes (vfat) gets the zeros of the holes
// written: the same bytes arrive.
TEST(ExtDataCopyTest, SparseFileOnVolumeWithoutHolesGetsItsZeros) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "needs root (mount)";
  testutil::TempDir tmp;
  const std::string src = tmp / "src";
  const uint64_t alloc = testutil::WriteSparseFile(src + "/sparse", (12 << 20) + 77,
                                                   {{3 << 20, 5000, 21}, {9 << 20, 1 << 20, 22}});
  if (alloc > (4u << 20)) GTEST_SKIP() << "no holes in the temporary directory";
  testutil::ScratchFs vfat;
  if (!vfat.Mount("vfat", tmp / "vfat")) GTEST_SKIP() << vfat.why();
  for (const char* env : {"OLX_NO_URING=", "OLX_NO_URING=1"}) {
    SCOPED_TRACE(env);
    RunResult r = Olx({"/cmd=force_copy", src + "/sparse", "/to=" + vfat.path() + "/"}, {env});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(testutil::ReadFile(vfat.path() + "/sparse") == testutil::ReadFile(src + "/sparse"));
  }
}

}  // namespace
