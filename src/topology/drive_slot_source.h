// Where a drive table gets its slot numbers. Every process that takes part
// in the run registry must give one disk or network share the same slot, so
// the numbers come from the registry they share; a table without one numbers
// its slots for its own process.
//
// Threads: called by the thread that uses the drive table.
#pragma once

#include <cstdint>

namespace topology {

class DriveSlotSource {
 public:
  virtual ~DriveSlotSource() = default;
  // The slot (0-25) of the local device whose name hashes to `key`, taken
  // now when it has none; -1 when no slot can be had at the moment.
  virtual int DiskSlot(uint64_t key) = 0;
  // The slot (26-63) of the network device whose name hashes to `key`; -1
  // when none can be had.
  virtual int ShareSlot(uint64_t key) = 0;
};

}  // namespace topology
