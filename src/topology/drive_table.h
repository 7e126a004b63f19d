// The drive table: which physical devices a path lives on, so that a run
// knows whether its source and destination share one (same-drive mode) and
// which devices to name in the run registry (its drive mask).
//
// A volume is traced to the devices behind it: the whole disks behind its
// block device (partitions, device-mapper, md and btrfs members), the file
// behind a loop device, an overlay's upper directory; an NVMe namespace
// counts as its controller. A memory file system is a device of its own, a
// network volume is its share (or server, or all of them, as the grouping
// mode says), and a local volume that cannot be traced is one common device.
// Each device gets one of 64 slots: 0-25 for local ones, 26-63 for network
// ones, numbered through a DriveSlotSource so that processes agree. Slots
// with equal identities form a group that counts as one device; the drive
// map ("sda+sdb,nvme0n1") makes its disks one group each, and RAID devices
// named in the RAID list never count as shared.
//
// Ownership and threads: one table per engine, rebuilt at each run's setup.
// It is used by one thread at a time (the controller's during setup, the
// reader's for later sources); the slot source must outlive it.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "os/volume.h"
#include "topology/drive_slot_source.h"

namespace topology {

// A device's identity: a byte string of 1, 4 or 8 bytes (0: none).
struct DriveIdentity {
  uint8_t len = 0;
  uint8_t bytes[8] = {};

  static DriveIdentity Group(uint32_t n);  // a drive-map group (4 bytes)
  static DriveIdentity Hash(uint64_t h);   // a named device (8 bytes)
  static DriveIdentity Untraced();         // the common untraced local device (1 byte 0)
  bool operator==(const DriveIdentity& o) const;
  bool operator!=(const DriveIdentity& o) const { return !(*this == o); }
};

// Drive marks of a volume.
constexpr uint32_t kMarkNoSeekPenalty = 0x1;  // solid-state or memory
constexpr uint32_t kMarkWebDav = 0x2;         // a WebDAV network volume
constexpr uint32_t kMarkRemovable = 0x4;      // a removable drive

// The marks of a measured volume.
uint32_t DriveMarksOf(const os::VolumeInfo& v);

// What the table asks about volumes and devices: the live system, or a
// fixture in tests.
class VolumeSource {
 public:
  virtual ~VolumeSource() = default;
  // The volume holding `path` (os::GetVolumeInfo).
  virtual bool Volume(const std::string& path, os::VolumeInfo* out) = 0;
  // Whole disks behind the block device `name`, and the devices on the way.
  virtual std::vector<std::string> DisksOf(const std::string& name,
                                           std::vector<std::string>* devices) = 0;
  // The file behind the loop device `disk`.
  virtual bool LoopBacking(const std::string& disk, std::string* path) = 0;
  // The physical drive of the whole disk `disk` (an NVMe namespace's
  // controller).
  virtual std::string PhysicalDrive(const std::string& disk) = 0;
};

// The live system's volumes (/proc, /sys). Process-wide; any thread.
VolumeSource* SystemVolumes();

// One device a volume lives on.
struct DriveRef {
  uint64_t key = 0;  // hash of the device's name
  bool network = false;
  DriveIdentity id;
  int slot = -1;  // -1: none could be had
};

// The devices of one volume.
struct VolumeDrives {
  std::vector<DriveRef> refs;  // empty: not identified
  bool raid = false;           // on a device of the RAID list
  uint32_t marks = 0;
};

class DriveTable {
 public:
  static constexpr int kSlots = 64;
  static constexpr int kDiskSlots = 26;
  // How deep loop devices and overlays are followed to what backs them.
  static constexpr int kMaxDepth = 8;

  explicit DriveTable(VolumeSource* volumes = SystemVolumes());
  DriveTable(const DriveTable&) = delete;
  DriveTable& operator=(const DriveTable&) = delete;

  // Slot numbers from `source` (the run registry); null numbers them in this
  // table alone.
  void SetSlotSource(DriveSlotSource* source) { source_ = source; }

  // Forgets every slot and volume and sets the grouping mode of network
  // volumes (kNetEachShare...).
  void ResetTable(int net_mode);
  // Applies the drive map (after ResetTable): ',' separates groups, '+' the
  // devices of a group, each a kernel name (a disk, a partition, an md or
  // loop device...). The devices behind the n-th group's names (n counted
  // from 1) get the identity n.
  void SetDriveMap(std::string_view map);
  // Stores the RAID list: kernel device names separated by ',' or '+'. A
  // volume with one of them on its way to its disks is left out of run
  // masks, and a source on it never shares the destination's device.
  void SetRaidDisks(std::string_view names);

  // The devices of the volume holding `path`, identified on first use.
  const VolumeDrives& DrivesOf(const std::string& path);
  // The slot of the first device of `path`, or -1.
  int GetDriveIndex(const std::string& path);
  // True when `src` and `dst` share a device: a source on a RAID device
  // never does; two unidentified paths do; an unidentified and an
  // identified path do not; otherwise when an identity of one is an
  // identity of the other.
  bool IsSameDrive(const std::string& src, const std::string& dst);
  // `mask` together with the groups of its identified slots.
  uint64_t ExpandMask(uint64_t mask) const;
  // Adds the slots of `path`'s devices to `*mask` (nothing for a RAID
  // device or a device without a slot). False with errno when the path
  // cannot be made absolute.
  bool RegisterDriveOfPath(const std::string& path, uint64_t* mask);

  // The identity and group of a slot (for tests and traces).
  const DriveIdentity& identity(int slot) const { return slots_[slot].id; }
  uint64_t group(int slot) const { return slots_[slot].group; }

 private:
  struct Slot {
    DriveIdentity id;
    uint64_t group = 0;
  };

  // Collects the devices of `v` into `*out`.
  void Trace(const os::VolumeInfo& v, int depth, VolumeDrives* out);
  // Collects the devices behind whole disk `disk`.
  void TraceDisk(const std::string& disk, int depth, VolumeDrives* out);
  void AddRef(const std::string& name, bool network, VolumeDrives* out);
  DriveIdentity IdentityOf(uint64_t key) const;
  // Gives the devices of `d` their identities and slots.
  void Number(VolumeDrives* d);
  int SlotOf(uint64_t key, bool network);
  void SetIdentity(int slot, const DriveIdentity& id);

  VolumeSource* volumes_;
  DriveSlotSource* source_ = nullptr;
  int net_mode_ = 0;
  Slot slots_[kSlots];
  std::map<uint64_t, uint32_t> group_of_;  // device key -> drive-map group
  std::set<std::string> raid_;
  std::map<uint64_t, VolumeDrives> volumes_by_dev_;
  VolumeDrives unidentified_;
  // Slots numbered by the table itself (no slot source).
  std::map<uint64_t, int> own_slots_;
  int own_disk_next_ = 0, own_share_next_ = kDiskSlots;
};

}  // namespace topology
