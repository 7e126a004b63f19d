/*
 * Turns a path into the devices behind its volume and gives each a key, an identity and a slot.
 * DrivesOf drives this: it asks the VolumeSource for the volume, Trace and TraceDisk collect the
 * devices recursively, and Number fills in identities and slots. Results are cached by device
 * number until ResetTable, so the slot source, drive map and RAID list have to be in place before
 * the first lookup. Keys name single devices, while identities decide what counts as shared and
 * masks work on slots.
 */
#include "topology/drive_table.h"

#include <cstring>

#include "os/path.h"
#include "topology/net_share.h"
#include "util/debug.h"
#include "util/hash_table.h"

namespace topology {

namespace {

class LiveVolumes final : public VolumeSource {
 public:
  bool Volume(const std::string& path, os::VolumeInfo* out) override {
    return os::GetVolumeInfo(path, out);
  }
  std::vector<std::string> DisksOf(const std::string& name,
                                   std::vector<std::string>* devices) override {
    return os::WholeDisksOfIn("/sys", name, devices);
  }
  bool LoopBacking(const std::string& disk, std::string* path) override {
    return os::LoopBackingFileIn("/sys", disk, path);
  }
  std::string PhysicalDrive(const std::string& disk) override {
    return os::PhysicalDriveIn("/sys", disk);
  }
};

// Hash of a device name; 0 stays free for "no key".
uint64_t KeyOf(std::string_view name) {
  uint64_t h = util::MakeHash64(name);
  return h ? h : 1;
}

// Device names passed to AddRef otherwise start with "disk:", "net:" or "mem:", so this one cannot
// equal any of them.
const char kUntraced[] = "#local";

}  // namespace

VolumeSource* SystemVolumes() {
  static LiveVolumes* v = new LiveVolumes;
  return v;
}

// The length is part of the comparison, so group 1 in 4 bytes never equals a hash, whatever its
// value.
DriveIdentity DriveIdentity::Group(uint32_t n) {
  DriveIdentity d;
  d.len = 4;
  std::memcpy(d.bytes, &n, 4);
  return d;
}

DriveIdentity DriveIdentity::Hash(uint64_t h) {
  DriveIdentity d;
  d.len = 8;
  std::memcpy(d.bytes, &h, 8);
  return d;
}

DriveIdentity DriveIdentity::Untraced() {
  DriveIdentity d;
  d.len = 1;
  return d;
}

bool DriveIdentity::operator==(const DriveIdentity& o) const {
  return len == o.len && std::memcmp(bytes, o.bytes, len) == 0;
}

uint32_t DriveMarksOf(const os::VolumeInfo& v) {
  if (v.network) return v.webdav ? kMarkWebDav : 0;
  uint32_t m = 0;
  // A local volume with no known disks gets no such mark, since its rotational flag then says
  // nothing about a disk.
  if (v.memory_backed || (!v.disks.empty() && !v.rotational)) m |= kMarkNoSeekPenalty;
  if (v.removable) m |= kMarkRemovable;
  return m;
}

DriveTable::DriveTable(VolumeSource* volumes) : volumes_(volumes) {}

void DriveTable::ResetTable(int net_mode) {
  net_mode_ = net_mode;
  for (Slot& s : slots_) s = Slot();
  group_of_.clear();
  // The RAID list goes too, so SetRaidDisks has to be called again after each reset; the slot
  // source stays.
  raid_.clear();
  volumes_by_dev_.clear();
  own_slots_.clear();
  own_disk_next_ = 0;
  own_share_next_ = kDiskSlots;
}

// For "sda+sdb,nvme0n1", sda and sdb get group 1 and nvme0n1 group 2. Each comma raises the number
// even after an empty name, so ",sda" puts sda in group 2.
void DriveTable::SetDriveMap(std::string_view map) {
  uint32_t group = 1;
  size_t pos = 0;
  while (pos <= map.size()) {
    size_t end = map.find_first_of(",+", pos);
    if (end == std::string_view::npos) end = map.size();
    std::string name(map.substr(pos, end - pos));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    if (!name.empty()) {
      // The devices behind the name, traced as a volume on it would be.
      VolumeDrives named;
      std::vector<std::string> devices;
      std::vector<std::string> disks = volumes_->DisksOf(name, &devices);
      if (disks.empty()) disks.push_back(name);  // not on this machine now
      for (const std::string& d : disks) TraceDisk(d, 0, &named);
      // The groups must be recorded before Number runs, because IdentityOf looks them up there and
      // a slot keeps its first identity.
      for (const DriveRef& r : named.refs) group_of_[r.key] = group;
      Number(&named);
    }
    if (end < map.size() && map[end] == ',') ++group;
    pos = end + 1;
  }
}

void DriveTable::SetRaidDisks(std::string_view names) {
  size_t pos = 0;
  while (pos <= names.size()) {
    size_t end = names.find_first_of(",+ ", pos);
    if (end == std::string_view::npos) end = names.size();
    if (end > pos) raid_.insert(std::string(names.substr(pos, end - pos)));
    pos = end + 1;
  }
}

DriveIdentity DriveTable::IdentityOf(uint64_t key) const {
  // The drive map wins over the device's own hash, which is how different disks come to have equal
  // identities.
  auto g = group_of_.find(key);
  if (g != group_of_.end()) return DriveIdentity::Group(g->second);
  if (key == KeyOf(kUntraced)) return DriveIdentity::Untraced();
  return DriveIdentity::Hash(key);
}

void DriveTable::Number(VolumeDrives* d) {
  for (DriveRef& r : d->refs) {
    r.id = IdentityOf(r.key);
    r.slot = SlotOf(r.key, r.network);
    if (r.slot >= 0) SetIdentity(r.slot, r.id);
  }
}

int DriveTable::SlotOf(uint64_t key, bool network) {
  if (source_) return network ? source_->ShareSlot(key) : source_->DiskSlot(key);
  auto it = own_slots_.find(key);
  if (it != own_slots_.end()) return it->second;
  int slot = -1;
  if (network && own_share_next_ < kSlots) slot = own_share_next_++;
  if (!network && own_disk_next_ < kDiskSlots) slot = own_disk_next_++;
  // A failed numbering is not stored. Without a source, the 27th local device gets -1 and simply
  // has no slot.
  if (slot >= 0) own_slots_[key] = slot;
  return slot;
}

void DriveTable::SetIdentity(int slot, const DriveIdentity& id) {
  if (slot < 0 || slot >= kSlots) return;
  Slot& s = slots_[slot];
  // A slot keeps the identity it was given first: the drive map's groups are
  // set before anything is traced.
  if (s.id.len != 0) return;
  s.id = id;
  // Example: slot 0 holds an identity and has group 0b01. When slot 1 gets the same identity, its
  // group becomes 0b10 | 0b01 = 0b11, and slot 0 gains bit 1.
  s.group = uint64_t(1) << slot;
  for (int j = 0; j < kSlots; ++j) {
    if (j == slot || slots_[j].id != id) continue;
    s.group |= slots_[j].group;
    slots_[j].group |= uint64_t(1) << slot;
  }
  // Every member ends up with the full group, which lets ExpandMask read it from any one slot.
  for (int j = 0; j < kSlots; ++j) {
    if (s.group & (uint64_t(1) << j)) slots_[j].group |= s.group;
  }
}

void DriveTable::AddRef(const std::string& name, bool network, VolumeDrives* out) {
  // Two disks can lead to one physical drive, such as two namespaces of an NVMe controller; the
  // key check keeps a single reference.
  const uint64_t key = KeyOf(name);
  for (const DriveRef& r : out->refs)
    if (r.key == key) return;
  DriveRef r;
  r.key = key;
  r.network = network;
  DBG("drive: %s\n", name.c_str());
  out->refs.push_back(r);
}

void DriveTable::TraceDisk(const std::string& disk, int depth, VolumeDrives* out) {
  std::string file;
  os::VolumeInfo backing;
  // At the depth limit, or when the backing file's volume cannot be read, the loop device itself
  // is recorded as the disk.
  if (depth < kMaxDepth && volumes_->LoopBacking(disk, &file) && volumes_->Volume(file, &backing)) {
    // A loop device is the device its file lives on.
    Trace(backing, depth + 1, out);
    return;
  }
  AddRef("disk:" + volumes_->PhysicalDrive(disk), false, out);
}

// Runs once per nesting level, so a RAID device found beneath a loop device or overlay marks the
// outermost volume as well.
void DriveTable::Trace(const os::VolumeInfo& v, int depth, VolumeDrives* out) {
  for (const std::string& d : v.devices)
    if (raid_.count(d)) out->raid = true;
  for (const std::string& d : v.disks)
    if (raid_.count(d)) out->raid = true;
  if (v.network) {
    AddRef("net:" + GroupedNetName(v.source, net_mode_), true, out);
    return;
  }
  if (v.memory_backed) {
    // Memory is no disk to share: each memory volume is a device of its own.
    AddRef("mem:" + std::to_string(v.dev), false, out);
    return;
  }
  if (!v.upper_dir.empty()) {
    os::VolumeInfo upper;
    // An upper directory reported on the overlay's own device would lead back here, so it ends as
    // untraced.
    if (depth < kMaxDepth && volumes_->Volume(v.upper_dir, &upper) && upper.dev != v.dev) {
      Trace(upper, depth + 1, out);
      return;
    }
  } else if (!v.disks.empty()) {
    for (const std::string& d : v.disks) TraceDisk(d, depth, out);
    return;
  }
  AddRef(kUntraced, false, out);
}

const VolumeDrives& DriveTable::DrivesOf(const std::string& path) {
  os::VolumeInfo v;
  // Failures are not cached, so a later call for the same path asks again.
  if (!volumes_->Volume(path, &v)) return unidentified_;
  auto it = volumes_by_dev_.find(v.dev);
  if (it != volumes_by_dev_.end()) return it->second;
  VolumeDrives d;
  Trace(v, 0, &d);
  Number(&d);
  d.marks = DriveMarksOf(v);
  // Map nodes do not move on insertion, so a returned reference survives later lookups until
  // ResetTable clears the map; IsSameDrive relies on this.
  return volumes_by_dev_.emplace(v.dev, std::move(d)).first->second;
}

int DriveTable::GetDriveIndex(const std::string& path) {
  const VolumeDrives& d = DrivesOf(path);
  return d.refs.empty() ? -1 : d.refs[0].slot;
}

bool DriveTable::IsSameDrive(const std::string& src, const std::string& dst) {
  const VolumeDrives& s = DrivesOf(src);
  if (s.raid) return false;
  const VolumeDrives& d = DrivesOf(dst);
  // From here both lists must be non-empty to compare. Identities are used instead of slots, so
  // devices without a slot still match.
  if (s.refs.empty() || d.refs.empty()) return s.refs.empty() && d.refs.empty();
  for (const DriveRef& a : s.refs)
    for (const DriveRef& b : d.refs)
      if (a.id == b.id) return true;
  return false;
}

uint64_t DriveTable::ExpandMask(uint64_t mask) const {
  uint64_t out = mask;
  for (int i = 0; i < kSlots; ++i) {
    // Bits of slots that have no identity here stay in the result unexpanded.
    if ((mask & (uint64_t(1) << i)) && slots_[i].id.len) out |= slots_[i].group;
  }
  return out;
}

bool DriveTable::RegisterDriveOfPath(const std::string& path, uint64_t* mask) {
  std::string full;
  if (!os::FullPath(path, &full)) return false;
  const VolumeDrives& d = DrivesOf(full);
  // A volume left out of the mask, like one that could not be identified, still counts as success.
  if (d.raid) return true;
  for (const DriveRef& r : d.refs)
    if (r.slot >= 0) *mask |= uint64_t(1) << r.slot;
  return true;
}

}  // namespace topology
