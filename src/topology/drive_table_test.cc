/*
 * Checks which paths a DriveTable takes to be on one drive, and which slots and masks they get.
 * The first tests feed the table made-up disks, loop devices, overlays and shares from FakeVolumes
 * and slot numbers from FakeSlots; the counters in the two fakes show when the table asks again.
 * The later ones build real loop devices and mounts, and skip with a reason where the machine
 * cannot do so. Both follow the same rules: a volume is the disks behind it, and ResetTable comes
 * before a changed mode or slot supply can show.
 */
#include "topology/drive_table.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "os/volume.h"
#include "testutil/faultfs.h"
#include "testutil/scratch_fs.h"
#include "testutil/testutil.h"
#include "topology/net_share.h"

namespace topology {
namespace {

// Volumes by path prefix ("/v/NAME/..."), and the devices behind them.
class FakeVolumes : public VolumeSource {
 public:
  // The entry is in the map before the size is read, so devices number from 1 and differ from
  // volume to volume. The reference stays good while more volumes are added, since std::map does
  // not move its elements.
  os::VolumeInfo& Add(const std::string& name) {
    os::VolumeInfo& v = vols_["/v/" + name];
    v.dev = vols_.size();
    v.mount_point = "/v/" + name;
    return v;
  }
  // `devices` also names the partitions and mappers on the way down to the disks. Left empty it
  // repeats `disks`, as for a file system put straight on sdb.
  os::VolumeInfo& Disk(const std::string& name, std::vector<std::string> disks,
                       std::vector<std::string> devices = {}) {
    os::VolumeInfo& v = Add(name);
    v.fs_type = "ext4";
    v.disks = std::move(disks);
    v.devices = devices.empty() ? v.disks : std::move(devices);
    return v;
  }
  // nfsA and nfsA2 get different device numbers but the same source, so only the source can show
  // that they are one share.
  os::VolumeInfo& Net(const std::string& name, const std::string& source) {
    os::VolumeInfo& v = Add(name);
    v.network = true;
    v.fs_type = "nfs4";
    v.source = source;
    return v;
  }
  // Goes through the prefixes in descending order, so a longer prefix is tried before a shorter
  // one that it starts with. A match must end at a slash or at the end of the path: "/v/nfsA2/x"
  // begins with "/v/nfsA", but a '2' follows, so it is not on nfsA. Without a match `out` stays as
  // it was.
  bool Volume(const std::string& path, os::VolumeInfo* out) override {
    ++lookups;
    for (auto it = vols_.rbegin(); it != vols_.rend(); ++it) {
      if (path.compare(0, it->first.size(), it->first) == 0 &&
          (path.size() == it->first.size() || path[it->first.size()] == '/')) {
        *out = it->second;
        return true;
      }
    }
    return false;
  }
  // Disks and devices come from the same entry here. An unknown name gives an empty list and
  // leaves `devices` alone.
  std::vector<std::string> DisksOf(const std::string& name,
                                   std::vector<std::string>* devices) override {
    auto it = device_disks.find(name);
    if (it == device_disks.end()) return {};
    *devices = it->second;
    return it->second;
  }
  // False means that the backing file is unknown, as for loop2 behind loopGone.
  bool LoopBacking(const std::string& disk, std::string* path) override {
    auto it = loops.find(disk);
    if (it == loops.end()) return false;
    *path = it->second;
    return true;
  }
  // The search starts at 4 to get past the 'n' of "nvme" itself. In "nvme0n1" it stops at position
  // 5 and yields "nvme0", the same as for "nvme0n2", while "nvme1n1" yields "nvme1".
  std::string PhysicalDrive(const std::string& disk) override {
    // NVMe namespaces belong to their controller.
    if (disk.compare(0, 4, "nvme") == 0 && disk.find('n', 4) != std::string::npos)
      return disk.substr(0, disk.find('n', 4));
    return disk;
  }

  std::map<std::string, std::string> loops;  // loop device -> backing file
  std::map<std::string, std::vector<std::string>> device_disks;
  // Calls of Volume, failed ones included.
  int lookups = 0;

 private:
  // Keyed by prefix without a closing slash; Volume relies on the sort order.
  std::map<std::string, os::VolumeInfo> vols_;
};

// Counts the slot requests and hands out slots as a registry would.
class FakeSlots : public DriveSlotSource {
 public:
  // Disks take slots 0 to 25 and shares 26 to 63, which together fill the 64 bits of a drive mask.
  int DiskSlot(uint64_t key) override { return Take(key, 0, 26); }
  int ShareSlot(uint64_t key) override { return Take(key, 26, 64); }
  // A known key gets its old slot back; a new one gets the lowest number in [from, to) that no key
  // holds, or -1 when the range is used up. Refused requests are counted too.
  int Take(uint64_t key, int from, int to) {
    ++requests;
    if (refuse) return -1;
    auto it = slots.find(key);
    if (it != slots.end()) return it->second;
    for (int s = from; s < to; ++s) {
      bool used = false;
      for (auto& [k, v] : slots) used = used || v == s;
      if (!used) return slots[key] = s;
    }
    return -1;
  }
  // Kept apart from the table, so a drive gets its old number again after a reset.
  std::map<uint64_t, int> slots;
  int requests = 0;
  bool refuse = false;
};

class DriveTableFake : public ::testing::Test {
 protected:
  void SetUp() override {
    v_.Disk("sda1", {"sda"}, {"sda", "sda1"});
    v_.Disk("sda2", {"sda"}, {"sda", "sda2"});
    v_.Disk("sdb", {"sdb"});
    v_.Disk("sdc", {"sdc"});
    v_.Disk("dm", {"sda", "sdb"}, {"dm-0", "sda", "sda3", "sdb", "sdb1"});  // LVM over two disks
    // sdd also has a volume of its own below, so the array can be compared with one of its
    // members.
    v_.Disk("md0", {"sdd", "sde"}, {"md0", "sdd", "sde"});
    v_.Disk("sdd", {"sdd"});
    v_.Disk("nvme0n1", {"nvme0n1"});
    v_.Disk("nvme0n2", {"nvme0n2"});
    v_.Disk("nvme1n1", {"nvme1n1"});
    v_.Add("shm").memory_backed = true;
    v_.Add("tmp").memory_backed = true;
    v_.Disk("loopA", {"loop0"});  // over a file on sda1
    v_.loops["loop0"] = "/v/sda1/images/a.img";
    v_.Disk("loopM", {"loop1"});  // over a file in memory
    v_.loops["loop1"] = "/v/shm/m.img";
    v_.Disk("loopGone", {"loop2"});  // its file cannot be found
    v_.Add("overlay").upper_dir = "/v/sdb/upper";
    // No volume holds this path, so the search for the upper directory's device ends here.
    v_.Add("overlayLost").upper_dir = "/nowhere/upper";
    v_.Add("fuse").fs_type = "fuse.olx_faultfs";
    v_.Add("fuse2").fs_type = "fuse.other";
    v_.Net("nfsA", "srv:/export/a");
    v_.Net("nfsA2", "srv:/export/a");
    v_.Net("nfsB", "srv:/export/b");
    v_.Net("other", "//Other/share");
    t_.SetSlotSource(&slots_);
    t_.ResetTable(kNetEachShare);
  }
  // The fakes are declared before the table that is given their addresses, and so are destroyed
  // after it.
  FakeVolumes v_;
  FakeSlots slots_;
  DriveTable t_{&v_};
};

// Gives a path inside the volume, so that lookups go through the prefix match. A name that was
// never added, such as "missing", gives a path on no volume.
std::string P(const std::string& vol) { return "/v/" + vol + "/x"; }

TEST_F(DriveTableFake, SameDriveFollowsTheDevicesBehindVolumes) {
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"sda1", "sda2", true},        // partitions of one disk
      {"sda1", "sdb", false},        // two disks
      {"dm", "sdb", true},           // a volume over several disks meets each
      {"dm", "sdc", false},          //
      {"md0", "sdd", true},          // md over its members
      {"nvme0n1", "nvme0n2", true},  // namespaces of one controller
      {"nvme0n1", "nvme1n1", false},
      {"loopA", "sda2", true},  // a loop device is the disk its file is on
      {"loopM", "shm", true},   // ... or the memory volume
      {"loopM", "sda1", false},
      {"loopGone", "sda1", false},  // a loop device of its own
      {"shm", "shm", true},
      {"shm", "tmp", false},  // each memory volume is a device of its own
      {"shm", "sda1", false},
      {"overlay", "sdb", true},  // an overlay is its upper directory's volume
      {"overlay", "sda1", false},
      {"overlayLost", "fuse", true},  // untraced local volumes count as one
      {"fuse", "fuse2", true},
      {"fuse", "sda1", false},
      {"nfsA", "nfsA2", true},  // by share
      {"nfsA", "nfsB", false},
      {"nfsA", "sda1", false},
      {"missing", "missing2", true},  // two unidentified paths
      {"missing", "sda1", false},     // unidentified and identified
  };
  for (const Case& c : cases) {
    // Asked in both orders: with no RAID list set, the answer must not depend on which path is the
    // source.
    EXPECT_EQ(t_.IsSameDrive(P(c.a), P(c.b)), c.same) << c.a << " " << c.b;
    EXPECT_EQ(t_.IsSameDrive(P(c.b), P(c.a)), c.same) << c.b << " " << c.a;
  }
}

// By server, "srv:/export/a" and "srv:/export/b" both become "srv", while "//Other/share" becomes
// "other". nfsA2 mounts the same export as nfsA and so matches in each of the three modes.
TEST_F(DriveTableFake, NetworkGroupingFollowsTheMode) {
  struct Case {
    int mode;
    bool share_b_same, other_same;
  } cases[] = {
      {kNetEachShare, false, false},
      {kNetEachServer, true, false},
      {kNetAllOne, true, true},
  };
  for (const Case& c : cases) {
    // The mode goes in with the reset, so each row starts from a table that has forgotten the
    // grouping before it.
    t_.ResetTable(c.mode);
    EXPECT_TRUE(t_.IsSameDrive(P("nfsA"), P("nfsA2"))) << c.mode;
    EXPECT_EQ(t_.IsSameDrive(P("nfsA"), P("nfsB")), c.share_b_same) << c.mode;
    EXPECT_EQ(t_.IsSameDrive(P("nfsA"), P("other")), c.other_same) << c.mode;
    EXPECT_GE(t_.GetDriveIndex(P("nfsA")), 26) << c.mode;
  }
}

TEST_F(DriveTableFake, MasksHoldEveryDiskOfAVolume) {
  uint64_t m = 0;
  ASSERT_TRUE(t_.RegisterDriveOfPath(P("dm"), &m));
  // dm lies on sda and sdb, hence two bits, and they are the same two that sda1 and sdb give on
  // their own.
  EXPECT_EQ(__builtin_popcountll(m), 2);
  uint64_t a = 0, b = 0;
  t_.RegisterDriveOfPath(P("sda1"), &a);
  t_.RegisterDriveOfPath(P("sdb"), &b);
  EXPECT_EQ(m, a | b);
  // The drive index is the position of the bit; sda2 has that of sda1 because both are on sda.
  EXPECT_EQ(a, uint64_t(1) << t_.GetDriveIndex(P("sda2")));
  uint64_t n = 0;
  t_.RegisterDriveOfPath(P("nfsA"), &n);
  // Comparing with bit 26 alone is enough: a smaller mask has disk bits only, a larger or equal
  // one has a share bit.
  EXPECT_LT(a, uint64_t(1) << 26);
  EXPECT_GE(n, uint64_t(1) << 26);
  // A volume is traced once per table; ResetTable forgets it.
  const int before = v_.lookups;
  t_.DrivesOf(P("dm"));
  EXPECT_EQ(v_.lookups, before + 1);  // only the path's own volume lookup
  const int requests = slots_.requests;
  t_.ResetTable(0);
  t_.DrivesOf(P("dm"));
  // One request for sda and one for sdb; the fake answers both with the slots it gave before.
  EXPECT_EQ(slots_.requests, requests + 2);
  // No slot to be had: the path adds nothing, but still compares by identity.
  slots_.refuse = true;
  // Makes the table trace sda1 anew, so that it meets the refusal instead of a slot it already
  // has.
  t_.ResetTable(0);
  uint64_t none = 0;
  // Registering still succeeds; the lack of a slot shows only in the empty mask and in the index
  // -1.
  ASSERT_TRUE(t_.RegisterDriveOfPath(P("sda1"), &none));
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(t_.GetDriveIndex(P("sda1")), -1);
  EXPECT_TRUE(t_.IsSameDrive(P("sda1"), P("sda2")));
  EXPECT_FALSE(t_.IsSameDrive(P("sda1"), P("sdb")));
}

TEST_F(DriveTableFake, DriveMapGroupsDisksAcrossTheMask) {
  // Set before the map names loop1, since the fake knows the disks of loop1 only through this
  // entry.
  v_.device_disks["loop1"] = {"loop1"};
  // A plus joins the disks of a group and a comma ends it: sda and sdb are group 1, sdc and loop1
  // are group 2.
  t_.SetDriveMap("sda+sdb,sdc+loop1");
  EXPECT_TRUE(t_.IsSameDrive(P("sda1"), P("sdb")));
  EXPECT_TRUE(t_.IsSameDrive(P("sdc"), P("loopM")));  // a named loop device: what backs it
  // The file behind loop1 is on shm, so the group takes in the memory volume although the map does
  // not name it.
  EXPECT_TRUE(t_.IsSameDrive(P("shm"), P("sdc")));
  EXPECT_FALSE(t_.IsSameDrive(P("sda1"), P("sdc")));
  EXPECT_FALSE(t_.IsSameDrive(P("nvme0n1"), P("sda1")));
  // The group's other disk is in the widened mask even when no path of
  // this run is on it.
  uint64_t m = 0;
  t_.RegisterDriveOfPath(P("sda1"), &m);
  // The bit of sda goes in alone and comes back with that of sdb. The comparison with b below
  // shows that it is the very slot the paths on sdb get.
  const uint64_t x = t_.ExpandMask(m);
  EXPECT_EQ(__builtin_popcountll(m), 1);
  EXPECT_EQ(__builtin_popcountll(x), 2);
  uint64_t b = 0;
  t_.RegisterDriveOfPath(P("sdb"), &b);
  EXPECT_EQ(x, m | b);
  EXPECT_EQ(t_.identity(t_.GetDriveIndex(P("sdb"))), DriveIdentity::Group(1));
  EXPECT_EQ(t_.identity(t_.GetDriveIndex(P("sdc"))), DriveIdentity::Group(2));
  // No bit, no group: an empty mask stays empty.
  EXPECT_EQ(t_.ExpandMask(0), 0u);
}

TEST_F(DriveTableFake, RaidDevicesAreNeverShared) {
  t_.SetRaidDisks("md0");
  EXPECT_FALSE(t_.IsSameDrive(P("md0"), P("sdd")));
  // A listed volume does not even share with itself.
  EXPECT_FALSE(t_.IsSameDrive(P("md0"), P("md0")));
  EXPECT_TRUE(t_.IsSameDrive(P("sdd"), P("md0")));  // only the source's is asked
  uint64_t m = 0;
  ASSERT_TRUE(t_.RegisterDriveOfPath(P("md0"), &m));
  // A zero mask conflicts with nothing in RegistryBlock::SurveyRuns, so a run on such a volume
  // waits for no other.
  EXPECT_EQ(m, 0u);
  // Only the array was listed, not its members, so sdd still takes a bit.
  t_.RegisterDriveOfPath(P("sdd"), &m);
  EXPECT_NE(m, 0u);
  // A partition's name, or a disk's, works as well.
  t_.ResetTable(0);
  // Both separators work in this list, and sdx and sdq match no volume. sda2 is among the devices
  // of the volume sda2 but not among those of sda1, so only the former stops sharing.
  t_.SetRaidDisks("sdx,sda2+sdq");
  EXPECT_FALSE(t_.IsSameDrive(P("sda2"), P("sda1")));
  EXPECT_TRUE(t_.IsSameDrive(P("sda1"), P("sda2")));
}

TEST_F(DriveTableFake, MarksAndOwnSlotsWithoutARegistry) {
  os::VolumeInfo& ssd = v_.Disk("ssd", {"sdf"});
  ssd.rotational = false;
  ssd.removable = true;
  v_.Disk("hdd", {"sdg"}).rotational = true;
  v_.Net("dav", "https://host/dav").webdav = true;
  // Marks are bits that add up. A fixed rotating disk has none, and shm has no seek penalty
  // because it is memory, its rotational field being left as it was.
  EXPECT_EQ(t_.DrivesOf(P("ssd")).marks, kMarkNoSeekPenalty | kMarkRemovable);
  EXPECT_EQ(t_.DrivesOf(P("hdd")).marks, 0u);
  EXPECT_EQ(t_.DrivesOf(P("shm")).marks, kMarkNoSeekPenalty);
  EXPECT_EQ(t_.DrivesOf(P("dav")).marks, kMarkWebDav);

  // Without SetSlotSource a table numbers drives itself, in the order they are first asked for:
  // sda gets 0, sdb 1, sda2 finds the 0 of sda again, and the first share starts at 26.
  DriveTable own(&v_);
  own.ResetTable(0);
  EXPECT_EQ(own.GetDriveIndex(P("sda1")), 0);
  EXPECT_EQ(own.GetDriveIndex(P("sdb")), 1);
  EXPECT_EQ(own.GetDriveIndex(P("sda2")), 0);
  EXPECT_EQ(own.GetDriveIndex(P("nfsA")), 26);
}

// Only the server part is put in lower case, so "//Host/Share/sub" keeps the capital of its share.
// A source without a separator is both its server and its share.
TEST(NetShareTest, ServersAndShares) {
  struct Case {
    const char *source, *server, *share;
  } cases[] = {
      {"//Host/Share/sub", "host", "//host/Share"},
      {"fileserver:/export/home", "fileserver", "fileserver:/export/home"},
      {"user@Box:dir/", "box", "box:dir"},
      {"[fe80::1]:/srv", "[fe80::1]", "[fe80::1]:/srv"},
      {"https://Dav.example/remote.php/", "dav.example", "https://dav.example/remote.php"},
      {"hostshare", "hostshare", "hostshare"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NetServerOf(c.source), c.server) << c.source;
    EXPECT_EQ(NetShareOf(c.source), c.share) << c.source;
  }
  EXPECT_EQ(GroupedNetName("//h/s", kNetEachShare), "//h/s");
  EXPECT_EQ(GroupedNetName("//h/s", kNetEachServer), "h");
  EXPECT_EQ(GroupedNetName("//h/s", kNetAllOne), "#COMMON#");
}

// ---- On this machine ----

// Makes loop devices and mounts, and undoes them at the end.
class Scratch : public testutil::ScratchMounts {
 public:
  // Each call mounts a new memory file system with a device number of its own, although the source
  // name is the same.
  bool Tmpfs(const std::string& dir) { return Mount("tmpfs", dir, "", 0, "tmpfs"); }
};

// "/dev/loop3" gives "loop3". Without a slash rfind returns npos, which plus one wraps to 0, so
// the whole name comes back.
std::string Base(const std::string& dev) { return dev.substr(dev.rfind('/') + 1); }

class DriveTableSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mounts come and go between tests, so volumes remembered from an earlier one may no longer be
    // there.
    os::ForgetVolumes();
    t_.ResetTable(0);
    os::MountEntry m;
    ASSERT_TRUE(os::FindMount(tmp_.path(), &m));
    // False where the temporary directory is on a mount of its own, such as a tmpfs; its files
    // then say nothing about the disk of "/".
    on_root_ = m.mount_point == "/";
  }
  // Runs after the test body, whose Scratch has gone out of scope by then.
  void TearDown() override { os::ForgetVolumes(); }
  // Root, and the temporary directory is on the root volume.
  bool RootOnRootVolume() const { return testutil::IsRoot() && on_root_; }
  // Outlives the Scratch in a test body, so mounts inside the directory are undone before it is
  // removed.
  testutil::TempDir tmp_;
  // Given neither volumes nor slots, so it looks at the real machine and numbers the drives
  // itself.
  DriveTable t_;
  bool on_root_ = false;
};

TEST_F(DriveTableSystem, RootDiskTmpfsAndBindMount) {
  const VolumeDrives& root = t_.DrivesOf("/");
  ASSERT_FALSE(root.refs.empty());
  EXPECT_GE(t_.GetDriveIndex("/"), 0);
  EXPECT_LT(t_.GetDriveIndex("/"), DriveTable::kDiskSlots);
  if (on_root_) EXPECT_TRUE(t_.IsSameDrive(tmp_.path(), "/"));
  os::MountEntry shm;
  // /dev/shm need not be a tmpfs on every machine, and the checks below hold only if it is.
  if (os::FindMount("/dev/shm", &shm) && shm.fs_type == "tmpfs") {
    EXPECT_FALSE(t_.IsSameDrive("/dev/shm", "/"));
    EXPECT_FALSE(t_.IsSameDrive("/", "/dev/shm"));
    EXPECT_TRUE(t_.IsSameDrive("/dev/shm", "/dev/shm/"));
  }
  // What comes before needs no rights, so the skip stands only here.
  if (!testutil::IsRoot()) GTEST_SKIP() << "mounting needs root";
  Scratch s;
  ASSERT_TRUE(s.Tmpfs(tmp_ / "tmpfs"));
  EXPECT_FALSE(t_.IsSameDrive(tmp_ / "tmpfs", "/"));
  EXPECT_FALSE(t_.IsSameDrive(tmp_ / "tmpfs", "/dev/shm"));  // another memory volume
  if (!on_root_) return;
  testutil::MakeDirs(tmp_ / "src");
  // A bind mount shows a directory of the root volume in a second place and brings no device of
  // its own, so even the drive index must be equal.
  ASSERT_TRUE(s.Mount("", tmp_ / "bound", "", MS_BIND, tmp_ / "src"));
  EXPECT_TRUE(t_.IsSameDrive(tmp_ / "bound", "/"));
  EXPECT_EQ(t_.GetDriveIndex(tmp_ / "bound"), t_.GetDriveIndex("/"));
}

TEST_F(DriveTableSystem, ALoopDeviceIsTheDiskOfItsFile) {
  if (!RootOnRootVolume()) GTEST_SKIP() << "needs root and a temporary directory on /";
  Scratch s;
  std::string why;
  const std::string dev = s.Loop(tmp_ / "a.img", 64, false, &why);
  if (dev.empty() || !s.Format("mkfs.ext4 -q -F", dev, tmp_ / "a", &why)) GTEST_SKIP() << why;
  os::VolumeInfo v;
  ASSERT_TRUE(os::GetVolumeInfo(tmp_ / "a", &v));
  // The volume information stops at the loop device; going on to the file and the disk below it is
  // the table's work.
  EXPECT_EQ(v.disks, std::vector<std::string>{Base(dev)});
  EXPECT_TRUE(t_.IsSameDrive(tmp_ / "a", "/"));
  EXPECT_EQ(t_.GetDriveIndex(tmp_ / "a"), t_.GetDriveIndex("/"));
  // Named in the RAID list, the volume shares nothing.
  DriveTable raid;
  raid.ResetTable(0);
  raid.SetRaidDisks(Base(dev));
  EXPECT_FALSE(raid.IsSameDrive(tmp_ / "a", "/"));
  EXPECT_TRUE(raid.IsSameDrive("/", tmp_ / "a"));
}

TEST_F(DriveTableSystem, APartitionIsTheDiskItIsOn) {
  if (!RootOnRootVolume()) GTEST_SKIP() << "needs root and a temporary directory on /";
  Scratch s;
  std::string why;
  const std::string dev = s.Loop(tmp_ / "p.img", 64, true, &why);
  if (dev.empty()) GTEST_SKIP() << why;
  // Linux puts a 'p' before the partition number when the disk's name ends in a digit: /dev/loop3
  // gives /dev/loop3p1.
  const std::string part = dev + "p1";
  // The partition's node can appear a little after the loop device, so this waits up to 20 times
  // 10 ms, 200 ms in all.
  for (int i = 0; i < 20 && !testutil::Exists(part); ++i) usleep(10000);
  if (!testutil::Exists(part)) GTEST_SKIP() << "this kernel reads no partition table";
  if (!s.Format("mkfs.ext4 -q -F", part, tmp_ / "p", &why)) GTEST_SKIP() << why;
  os::VolumeInfo v;
  ASSERT_TRUE(os::GetVolumeInfo(tmp_ / "p", &v));
  EXPECT_EQ(v.disks, std::vector<std::string>{Base(dev)});
  EXPECT_EQ(v.devices, (std::vector<std::string>{Base(dev), Base(part)}));
  // Takes two steps: from the partition to the loop device, and from there to the disk that holds
  // its file.
  EXPECT_TRUE(t_.IsSameDrive(tmp_ / "p", "/"));
}

TEST_F(DriveTableSystem, ABtrfsVolumeIsEveryDeviceItSpans) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "needs root";
  if (testutil::Shell("command -v mkfs.btrfs").status != 0) GTEST_SKIP() << "no mkfs.btrfs";
  // Two devices, each a loop device over a file on a memory volume of its own.
  Scratch s;
  ASSERT_TRUE(s.Tmpfs(tmp_ / "m1"));
  ASSERT_TRUE(s.Tmpfs(tmp_ / "m2"));
  std::string why;
  const std::string a = s.Loop(tmp_ / "m1/a.img", 128, false, &why);
  // Not tried when the first device failed, so that `why` keeps the first reason.
  const std::string b = a.empty() ? "" : s.Loop(tmp_ / "m2/b.img", 128, false, &why);
  if (b.empty()) GTEST_SKIP() << why;
  // The command names b itself, next to the a that Format is given, so that one file system spans
  // both devices.
  if (!s.Format("mkfs.btrfs -q -f -d single -m single '" + b + "'", a, tmp_ / "fs", &why))
    GTEST_SKIP() << why;
  os::VolumeInfo v;
  ASSERT_TRUE(os::GetVolumeInfo(tmp_ / "fs", &v));
  EXPECT_EQ(v.disks, (std::vector<std::string>{Base(a), Base(b)}));
  EXPECT_TRUE(t_.IsSameDrive(tmp_ / "fs", tmp_ / "m1"));
  EXPECT_TRUE(t_.IsSameDrive(tmp_ / "fs", tmp_ / "m2"));
  // The volume meets both, yet they do not meet each other: sharing a drive does not carry over
  // from pair to pair.
  EXPECT_FALSE(t_.IsSameDrive(tmp_ / "m1", tmp_ / "m2"));
  EXPECT_FALSE(t_.IsSameDrive(tmp_ / "fs", "/"));
  uint64_t mask = 0;
  // Nothing creates fs/x; the mask comes from the volume that would hold it.
  ASSERT_TRUE(t_.RegisterDriveOfPath(tmp_ / "fs/x", &mask));
  EXPECT_EQ(__builtin_popcountll(mask), 2);
}

TEST_F(DriveTableSystem, AnOverlayIsItsUpperDirectory) {
  if (!RootOnRootVolume()) GTEST_SKIP() << "needs root and a temporary directory on /";
  Scratch s;
  ASSERT_TRUE(s.Tmpfs(tmp_ / "mem"));
  struct Case {
    const char* name;
    std::string upper;  // empty: read-only, over two lower directories
    std::string same_as, not_as;
  } cases[] = {
      {"on disk", tmp_ / "up", "/", tmp_ / "mem"},
      {"in memory", tmp_ / "mem/up", tmp_ / "mem", "/"},
      {"read-only", "", "/", tmp_ / "mem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp_ / (std::string("ov_") + c.name);
    // overlayfs wants its work directory on the same file system as the upper one, and a sibling
    // name gives that. The read-only case does not use it.
    const std::string lower = dir + "_lower", lower2 = dir + "_lower2", work = c.upper + "_work";
    testutil::MakeDirs(lower);
    testutil::MakeDirs(lower2);
    std::string options = "lowerdir=" + lower;
    // Without an upper directory overlayfs asks for at least two lower ones, joined by a colon
    // with the topmost first.
    if (c.upper.empty()) {
      options += ":" + lower2;
    } else {
      testutil::MakeDirs(c.upper);
      testutil::MakeDirs(work);
      options += ",upperdir=" + c.upper + ",workdir=" + work;
    }
    if (!s.Mount("overlay", dir, options, 0, "overlay")) GTEST_SKIP() << "no overlay mounts here";
    os::VolumeInfo v;
    ASSERT_TRUE(os::GetVolumeInfo(dir, &v));
    // With no upper directory the topmost lower one takes its place.
    EXPECT_EQ(v.upper_dir, c.upper.empty() ? lower : c.upper);
    EXPECT_TRUE(t_.IsSameDrive(dir, c.same_as));
    // In the "in memory" case the lower directory is on disk, so this also shows that layers under
    // the upper one do not count.
    EXPECT_FALSE(t_.IsSameDrive(dir, c.not_as));
  }
}

TEST_F(DriveTableSystem, AFuseMountIsAnUntracedLocalVolume) {
  testutil::MakeDirs(tmp_ / "backing");
  testutil::MakeDirs(tmp_ / "mnt");
  testutil::FaultFs fs;
  if (!fs.Mount(tmp_ / "backing", tmp_ / "mnt")) GTEST_SKIP() << fs.error();
  const VolumeDrives& d = t_.DrivesOf(tmp_ / "mnt");
  ASSERT_EQ(d.refs.size(), 1u);
  // The files come from `backing`, but the mount does not tell which device that is on, so it
  // counts as untraced and not as the disk.
  EXPECT_EQ(d.refs[0].id, DriveIdentity::Untraced());
  EXPECT_FALSE(t_.IsSameDrive(tmp_ / "mnt", "/"));
  EXPECT_TRUE(t_.IsSameDrive(tmp_ / "mnt", tmp_ / "mnt/sub"));
}

}  // namespace
}  // namespace topology
