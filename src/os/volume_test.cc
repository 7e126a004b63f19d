/*
 * Checks how paths are traced to mounts, block devices and whole disks. The mountinfo and sysfs
 * lookups run on data built here, string literals and a small tree of directories and symbolic
 * links under a temporary directory, so their expected values are fixed. The PathIdentity and
 * Volume tests ask the running kernel instead; where an answer depends on the machine they compare
 * two answers, check bounds or skip. ForgetVolumes comes before a measurement that should not be
 * answered from earlier results.
 */
#include "os/volume.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "testutil/testutil.h"

namespace os {
namespace {

// The temporary directory may itself lie behind a symbolic link, so an expected path goes through
// realpath before it is compared. Empty when realpath fails. The buffer has PATH_MAX bytes because
// realpath is not told its size.
std::string Canonicalize(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// Hidden files count too. A directory that cannot be opened gives -1, so it is not mistaken for an
// empty one.
int CountEntries(const std::string& dir) {
  int n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  while (struct dirent* e = ::readdir(d)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
  }
  ::closedir(d);
  return n;
}

// The target is stored as text and need not exist. A failed ASSERT returns from this helper only;
// the calling test is marked failed but runs on.
void Symlink(const std::string& target, const std::string& link) {
  ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str())) << link;
}

// Two optional fields stand before the lone "-" here and none in the nfs4 line below, so what
// follows can only be found from the separator, not by a fixed column. \040 is the octal escape
// for a space.
TEST(MountInfo, ParsesFieldsAndEscapes) {
  MountEntry m;
  ASSERT_TRUE(ParseMountInfoLine(
      "36 35 98:0 /mnt1 /mnt/my\\040disk rw,noatime master:1 shared:2 - ext3 /dev/root "
      "rw,errors=continue",
      &m));
  EXPECT_EQ("/mnt/my disk", m.mount_point);
  EXPECT_EQ("ext3", m.fs_type);
  EXPECT_EQ("/dev/root", m.source);
  EXPECT_EQ(98u, m.major);
  EXPECT_EQ(0u, m.minor);
  EXPECT_EQ(36u, m.id);
  EXPECT_EQ("/mnt1", m.root);

  ASSERT_TRUE(ParseMountInfoLine("50 28 0:44 / /remote rw - nfs4 srv:/export rw", &m));
  EXPECT_EQ("nfs4", m.fs_type);
  EXPECT_EQ("srv:/export", m.source);
  EXPECT_EQ("rw", m.options);

  EXPECT_FALSE(ParseMountInfoLine("", &m));
  EXPECT_FALSE(ParseMountInfoLine("36 35 98:0 / /mnt rw shared:2", &m));  // no separator
  EXPECT_FALSE(ParseMountInfoLine("36 35 98:0 / /mnt rw - ext4", &m));    // no source
}

// Directories are one file system's paths: they overlap where one holds
// the other, on the same device only, at whole components.
TEST(MountInfo, LocationsOverlapWhereOneHoldsTheOther) {
  // /home/u/src is a textual prefix of /home/u/src2, but the next character is not a slash, so
  // those two are apart. A parent and a child both appear among the cases, so holding works in
  // either direction.
  const FsLocation src{8, 1, "/home/u/src"};
  struct Case {
    FsLocation other;
    bool overlaps;
  } cases[] = {
      {{8, 1, "/home/u/src"}, true},      {{8, 1, "/home/u/src/sub"}, true},
      {{8, 1, "/home/u"}, true},          {{8, 1, "/"}, true},
      {{8, 1, "/home/u/src2"}, false},    {{8, 1, "/home/u/other"}, false},
      {{8, 2, "/home/u/src/sub"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(Overlaps(src, c.other), c.overlaps) << c.other.path;
}

TEST(MountInfo, OverlayUpperDirectoryFromItsOptions) {
  MountEntry m;
  ASSERT_TRUE(
      ParseMountInfoLine("60 1 0:51 / /merged rw - overlay overlay "
                         "rw,lowerdir=/l1:/l\\:2,upperdir=/var/up\\054per,workdir=/var/work",
                         &m));
  // The options hold the file system's own list from after the separator, where upperdir stands.
  // The comma in the name arrives as \054 and may be decoded only after the list is split at
  // commas, or the path would end at /var/up.
  EXPECT_EQ("/var/up,per", OverlayUpperDir(m.options));
  // Without an upperdir the first lowerdir is the answer. In /a\:b:/c the escaped colon belongs to
  // the name and the plain one ends it, giving /a:b. With neither option the result is empty.
  struct Case {
    const char *options, *dir;
  } cases[] = {
      {"rw,lowerdir=/a\\:b:/c", "/a:b"},  // read-only: the first lower directory
      {"rw,lowerdir+=/x,lowerdir+=/y", "/x"},
      {"rw,upperdir=/u", "/u"},
      {"rw,xino=off", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.dir, OverlayUpperDir(c.options)) << c.options;
}

TEST(MountInfo, PicksLongestMountPointAndTopmostOfStacked) {
  // Mounts 3 and 4 share /dev/shm, and 4 names 3 as its parent, so 4 covers it. /mnt/a/net lies
  // inside /mnt/a, which lies inside /, so a path there matches three mount points and the longest
  // must win.
  const std::string table =
      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "2 1 8:2 / /mnt/a rw - xfs /dev/sda2 rw\n"
      "3 1 0:24 / /dev/shm rw - tmpfs tmpfs rw\n"
      "4 3 0:28 / /dev/shm rw - tmpfs shm2 rw\n"
      "5 1 0:50 / /mnt/a/net rw - nfs host:/x rw\n";
  struct Case {
    const char* path;
    const char* mount_point;
    const char* source;
  } cases[] = {
      {"/", "/", "/dev/sda1"},
      {"/home/u", "/", "/dev/sda1"},
      {"/mnt/a", "/mnt/a", "/dev/sda2"},
      {"/mnt/a/x/y", "/mnt/a", "/dev/sda2"},
      {"/mnt/ab", "/", "/dev/sda1"},  // a prefix only at a component boundary counts
      {"/mnt/a/net/f", "/mnt/a/net", "host:/x"},
      {"/dev/shm/f", "/dev/shm", "shm2"},  // the later of two stacked mounts is on top
  };
  for (const Case& c : cases) {
    MountEntry m;
    ASSERT_TRUE(FindMountIn(table, c.path, &m)) << c.path;
    EXPECT_EQ(c.mount_point, m.mount_point) << c.path;
    EXPECT_EQ(c.source, m.source) << c.path;
  }
  MountEntry m;
  // With no root mount in the table nothing holds /home, and the lookup fails instead of returning
  // the nearest entry.
  EXPECT_FALSE(FindMountIn("2 1 8:2 / /mnt/a rw - xfs /dev/sda2 rw\n", "/home", &m));
}

// A miniature /sys: sda with partitions sda1 and sda2, sdb with sdb1, a
// device-mapper volume over sda2 and sdb1, and an md array over sdb and dm-0.
class FakeSysfs : public ::testing::Test {
 protected:
  // root_ is set first because Dev and Slave build their paths from it. Dev must run for a device
  // before Slave adds to it, since Dev makes the slaves directory that receives the link.
  void SetUp() override {
    root_ = dir_ / "sys";
    Dev("devices/sda", "8:0");
    Dev("devices/sda/sda1", "8:1", true);
    Dev("devices/sda/sda2", "8:2", true);
    Dev("devices/sdb", "8:16");
    Dev("devices/sdb/sdb1", "8:17", true);
    Dev("devices/virtual/dm-0", "253:0");
    Slave("devices/virtual/dm-0", "devices/sda/sda2");
    Slave("devices/virtual/dm-0", "devices/sdb/sdb1");
    Dev("devices/virtual/md0", "9:0");
    Slave("devices/virtual/md0", "devices/sdb");
    Slave("devices/virtual/md0", "devices/virtual/dm-0");
    Dev("devices/pci/nvme/nvme0/nvme0n1", "259:0");
    Dev("devices/pci/nvme/nvme0/nvme0n1/nvme0n1p1", "259:1", true);
    Dev("devices/virtual/nvme-subsystem/nvme-subsys1/nvme1n1", "259:2");
    Dev("devices/virtual/loop3", "7:3");
    testutil::MakeDirs(root_ + "/devices/virtual/loop3/loop");
    // The trailing newline is part of the file, as in sysfs, and must not show up in the path that
    // is returned.
    testutil::WriteFile(root_ + "/devices/virtual/loop3/loop/backing_file", "/srv/images/a.img\n");
    Dev("devices/virtual/loop4", "7:4");
    testutil::MakeDirs(root_ + "/devices/virtual/loop4/loop");
    testutil::WriteFile(root_ + "/devices/virtual/loop4/loop/backing_file",
                        "/srv/old.img (deleted)\n");
    // The first three letters name the disk: sda1 gives sda, so the link leads to
    // devices/sda/sda1.
    for (const char* d : {"sda1", "sdb1"}) {
      testutil::MakeDirs(root_ + "/fs/btrfs/0b6c-uuid/devices");
      Symlink(root_ + "/devices/" + std::string(d).substr(0, 3) + "/" + d,
              root_ + "/fs/btrfs/0b6c-uuid/devices/" + d);
    }
    // A second file system without members, which a search for a device's file system has to pass
    // over.
    testutil::MakeDirs(root_ + "/fs/btrfs/other-uuid/devices");
  }
  // Makes the device reachable by number and by name: for devices/sda/sda1 with 8:1, both
  // dev/block/8:1 and class/block/sda1 lead to its directory. The partition file marks it as a
  // partition, whose disk is the directory above.
  void Dev(const std::string& rel, const std::string& majmin, bool partition = false) {
    testutil::MakeDirs(root_ + "/" + rel + "/slaves");
    testutil::MakeDirs(root_ + "/dev/block");
    testutil::MakeDirs(root_ + "/class/block");
    if (partition) testutil::WriteFile(root_ + "/" + rel + "/partition", "1\n");
    Symlink(root_ + "/" + rel, root_ + "/dev/block/" + majmin);
    Symlink(root_ + "/" + rel, root_ + "/class/block/" + rel.substr(rel.rfind('/') + 1));
  }
  // Records that the device `rel` is built on `slave`, as a link named after the last component of
  // the slave's path.
  void Slave(const std::string& rel, const std::string& slave) {
    std::string name = slave.substr(slave.rfind('/') + 1);
    Symlink(root_ + "/" + slave, root_ + "/" + rel + "/slaves/" + name);
  }
  testutil::TempDir dir_;
  std::string root_;
};

TEST_F(FakeSysfs, WholeDisksBehindDevices) {
  using V = std::vector<std::string>;
  // For 9:0 the walk goes from md0 to sdb and dm-0, then from dm-0 to sda2 and sdb1, and from
  // those to sda and sdb. sdb is reached twice but listed once.
  struct Case {
    uint32_t major, minor;
    V disks;
  } cases[] = {
      {8, 0, {"sda"}},
      {8, 1, {"sda"}},  // a partition leads to its disk
      {8, 17, {"sdb"}},
      {253, 0, {"sda", "sdb"}},  // device mapper over partitions of two disks
      {9, 0, {"sda", "sdb"}},    // md over a disk and a dm device, duplicates merged
      {7, 5, {}},                // unknown device
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.disks, WholeDisksIn(root_, c.major, c.minor)) << c.major << ":" << c.minor;
  }
  // The devices on the way, and the same by kernel name.
  V devices;
  EXPECT_EQ((V{"sda", "sdb"}), WholeDisksIn(root_, 9, 0, &devices));
  EXPECT_EQ((V{"dm-0", "md0", "sda", "sda2", "sdb", "sdb1"}), devices);
  // The vector still holds the six names from the call above; the result must replace them, not
  // add to them.
  EXPECT_EQ((V{"sda"}), WholeDisksOfIn(root_, "sda1", &devices));
  EXPECT_EQ((V{"sda", "sda1"}), devices);
  EXPECT_EQ((V{"nvme0n1"}), WholeDisksOfIn(root_, "nvme0n1p1", nullptr));
  EXPECT_EQ(V{}, WholeDisksOfIn(root_, "../sda", &devices));
  EXPECT_EQ(V{}, WholeDisksOfIn(root_, "nosuch", &devices));
}

// The answer is the directory above the namespace, a controller or a subsystem. sda lies directly
// under devices and still answers with its own name, so the step up is not taken for other disks.
TEST_F(FakeSysfs, NvmeNamespacesBelongToTheirController) {
  EXPECT_EQ("nvme0", PhysicalDriveIn(root_, "nvme0n1"));
  EXPECT_EQ("nvme-subsys1", PhysicalDriveIn(root_, "nvme1n1"));  // multipath
  EXPECT_EQ("sda", PhysicalDriveIn(root_, "sda"));
  EXPECT_EQ("nvme9n1", PhysicalDriveIn(root_, "nvme9n1"));  // not in sysfs: itself
}

TEST_F(FakeSysfs, LoopBackingFilesAndBtrfsMembers) {
  std::string file;
  EXPECT_TRUE(LoopBackingFileIn(root_, "loop3", &file));
  EXPECT_EQ("/srv/images/a.img", file);
  EXPECT_FALSE(LoopBackingFileIn(root_, "loop4", &file));  // deleted since it was attached
  EXPECT_FALSE(LoopBackingFileIn(root_, "sda", &file));
  EXPECT_FALSE(LoopBackingFileIn(root_, "../../etc", &file));
  using V = std::vector<std::string>;
  // Asking for one member gives all members of the file system whose devices directory lists it.
  EXPECT_EQ((V{"sda1", "sdb1"}), BtrfsDevicesIn(root_, "sdb1"));
  EXPECT_EQ((V{"sda2"}), BtrfsDevicesIn(root_, "sda2"));  // in no btrfs list: itself
}

TEST(PathIdentity, SpellingsOfOneDirectoryAgree) {
  testutil::TempDir t;
  testutil::MakeDirs(t / "a/b");
  Symlink(t / "a", t / "link");
  std::vector<FileId> ref;
  ASSERT_TRUE(PathIds(t / "a/b", &ref));
  // At least b, a and the temporary directory: the list runs from the directory up through its
  // parents.
  ASSERT_GE(ref.size(), 3u);
  for (const std::string& p : {t / "a/./b", t.path() + "/a//b/", t / "link/b", t / "a/b/../b"}) {
    std::vector<FileId> ids;
    ASSERT_TRUE(PathIds(p, &ids)) << p;
    EXPECT_EQ(ref, ids) << p;
  }
  // A path that does not exist yet starts at its deepest existing directory.
  std::vector<FileId> ids;
  ASSERT_TRUE(PathIds(t / "link/b/new/deeper", &ids));
  EXPECT_EQ(ref, ids);

  std::string resolved, rest;
  // The existing part comes back with the link resolved, and the rest is relative, without a
  // leading slash.
  ASSERT_TRUE(ResolveExisting(t / "link/b/new/deeper", &resolved, &rest));
  EXPECT_EQ(Canonicalize(t / "a/b"), resolved);
  EXPECT_EQ("new/deeper", rest);
}

// A missing path is an answer, not a failure: StatPath returns true with exists unset and ENOENT
// in err. Other errors, such as a regular file used as a directory, return false.
TEST(PathIdentity, StatPathKinds) {
  testutil::TempDir t;
  testutil::MakeDirs(t / "d");
  testutil::WriteFile(t / "f", "x");
  Symlink(t / "d", t / "ld");
  Symlink(t / "nowhere", t / "dangling");
  PathStat d, ld, f, missing, dangling, under_file;
  ASSERT_TRUE(StatPath(t / "d", &d));
  ASSERT_TRUE(StatPath(t / "ld", &ld));
  ASSERT_TRUE(StatPath(t / "f", &f));
  ASSERT_TRUE(StatPath(t / "missing", &missing));
  ASSERT_TRUE(StatPath(t / "dangling", &dangling));
  EXPECT_TRUE(d.exists && d.is_dir && !d.is_link);
  // is_link describes the name itself, while is_dir and id describe what it leads to. A dangling
  // link therefore exists but is no directory.
  EXPECT_TRUE(ld.exists && ld.is_dir && ld.is_link);
  EXPECT_EQ(d.id, ld.id);
  EXPECT_TRUE(f.exists && !f.is_dir);
  EXPECT_FALSE(missing.exists);
  EXPECT_EQ(ENOENT, missing.err);
  EXPECT_TRUE(dangling.exists && dangling.is_link && !dangling.is_dir);
  EXPECT_FALSE(StatPath(t / "f/x", &under_file));
  EXPECT_EQ(ENOTDIR, under_file.err);
}

bool MountTypeIs(const std::string& path, const char* type) {
  MountEntry m;
  return FindMount(path, &m) && m.fs_type == type;
}

TEST(Volume, MeasuresBlockBackedVolume) {
  testutil::TempDir t;
  MountEntry m;
  ASSERT_TRUE(FindMount(t.path(), &m));
  // The expectations below, such as disks, ACLs and direct I/O, are only made of these three file
  // systems.
  if (m.fs_type != "ext4" && m.fs_type != "xfs" && m.fs_type != "btrfs") {
    GTEST_SKIP() << "temporary directory is on " << m.fs_type;
  }
  testutil::MakeDirs(t / "probe");
  ForgetVolumes();
  VolumeInfo v;
  // The last three components do not exist, so the volume is measured from probe, the deepest
  // directory that does.
  ASSERT_TRUE(GetVolumeInfo(t / "probe/not/yet/there", &v));
  EXPECT_EQ(m.mount_point, v.mount_point);
  EXPECT_FALSE(v.network);
  EXPECT_FALSE(v.memory_backed);
  EXPECT_FALSE(v.disks.empty());
  EXPECT_GE(v.logical_block, 512u);
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, but 1536 & 1535 is
  // 1024. Zero would pass too, which the bound above rules out.
  EXPECT_EQ(0u, v.logical_block & (v.logical_block - 1)) << v.logical_block;
  EXPECT_GE(v.fs_block, 1024u);
  EXPECT_TRUE(v.posix_acl);
  EXPECT_TRUE(v.user_xattr);
  EXPECT_TRUE(v.symlinks && v.hard_links);
  EXPECT_TRUE(v.direct_io);
  EXPECT_GE(v.dio_offset_align, 512u);
  EXPECT_LE(v.dio_offset_align, 65536u);
  // The probe leaves nothing behind.
  EXPECT_EQ(0, CountEntries(t / "probe"));
}

// Memory has no block device behind it, so the disk list is empty and the logical block size is 0.
TEST(Volume, MeasuresTmpfs) {
  if (!MountTypeIs("/dev/shm", "tmpfs")) GTEST_SKIP() << "/dev/shm is not tmpfs here";
  VolumeInfo v;
  ASSERT_TRUE(GetVolumeInfo("/dev/shm", &v));
  EXPECT_EQ("tmpfs", v.fs_type);
  EXPECT_EQ("/dev/shm", v.mount_point);
  EXPECT_TRUE(v.memory_backed);
  EXPECT_FALSE(v.network);
  EXPECT_TRUE(v.disks.empty());
  EXPECT_EQ(0u, v.logical_block);
  EXPECT_TRUE(v.symlinks && v.hard_links);
}

// Both directories lie on one file system, so the first two answers must agree. After
// ForgetVolumes a new measurement has to reach the same device and block size.
TEST(Volume, CachedPerDeviceUntilForgotten) {
  testutil::TempDir t;
  testutil::MakeDirs(t / "x");
  VolumeInfo a, b;
  ASSERT_TRUE(GetVolumeInfo(t / "x", &a));
  ASSERT_TRUE(GetVolumeInfo(t.path(), &b));
  EXPECT_EQ(a.dev, b.dev);
  EXPECT_EQ(a.mount_point, b.mount_point);
  ForgetVolumes();
  VolumeInfo c;
  ASSERT_TRUE(GetVolumeInfo(t.path(), &c));
  EXPECT_EQ(a.dev, c.dev);
  EXPECT_EQ(a.fs_block, c.fs_block);
}

}  // namespace
}  // namespace os
