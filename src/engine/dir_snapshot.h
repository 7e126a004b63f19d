// The entries of one directory with their metadata, read in one go: names in
// the order the file system returns them, metadata fetched in inode-number
// order, which turns the inode reads of a cold directory into a mostly
// sequential sweep over the inode table. Buffers are kept between loads, so
// a walk allocates only while its largest directory grows them.
//
// One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "os/dir.h"
#include "os/fs_ops.h"

class DirSnapshot {
 public:
  // Reads `dir` to its end, keeping the names for which `keep` (may be null)
  // says yes, then stats each kept entry of `dir` without following links.
  // False (errno set) when the enumeration failed.
  bool Load(os::DirReader* dir, const std::function<bool(const char*)>& keep);
  size_t Count() const { return ents_.size(); }
  const char* Name(size_t i) const { return names_.data() + ents_[i].name_off; }
  // 0, or the errno of a failed stat (the entry vanished: ENOENT).
  int Error(size_t i) const { return ents_[i].err; }
  const os::EntryInfo& Info(size_t i) const { return ents_[i].info; }

 private:
  struct Ent {
    uint64_t ino;
    uint32_t name_off;
    int err;
    os::EntryInfo info;
  };
  std::string names_;
  std::vector<Ent> ents_;
  std::vector<std::pair<uint64_t, uint32_t>> order_;
};
