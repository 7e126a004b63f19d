// The entries of one directory with their metadata, read in one go. Names
// are read in the order the file system returns them and collected in blocks;
// once a directory has more than one block, helper threads stat each full
// block while the caller goes on reading names, so the enumeration, several
// inode reads of a cold disk and the path lookups of a warm one all proceed
// at once. Blocks are kept between loads, so a walk allocates only while its
// largest directory grows them.
//
// One thread at a time calls Load and the accessors; the helpers belong to
// the snapshot, are started by the first large directory and stop when it is
// destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/dir.h"
#include "os/fs_ops.h"

namespace engine {

class DirSnapshot {
 public:
  // `helpers`: large directories are stat'ed by helper threads too.
  explicit DirSnapshot(bool helpers = true);
  ~DirSnapshot();
  DirSnapshot(const DirSnapshot&) = delete;
  DirSnapshot& operator=(const DirSnapshot&) = delete;

  // Reads `dir` to its end, keeping the names for which `keep` (may be null)
  // says yes, and stats each kept entry of `dir` without following links.
  // False (errno set) when the enumeration failed, or (errno EFBIG) when
  // `max_entries` (0: no limit) would be passed.
  bool Load(os::DirReader* dir, const std::function<bool(const char*)>& keep,
            size_t max_entries = 0);
  size_t Count() const { return count_; }
  const char* Name(size_t i) const {
    const Block& b = *blocks_[i / kBlock];
    return b.names.data() + b.ents[i % kBlock].name_off;
  }
  // 0, or the errno of a failed stat (the entry vanished: ENOENT).
  int Error(size_t i) const { return blocks_[i / kBlock]->ents[i % kBlock].err; }
  const os::EntryInfo& Info(size_t i) const { return blocks_[i / kBlock]->ents[i % kBlock].info; }

 private:
  static constexpr size_t kBlock = 512;
  struct Ent {
    uint32_t name_off;
    int err;
    os::EntryInfo info;
  };
  // Up to kBlock entries and their names. A block handed to the crew is not
  // touched by the caller until the crew has finished it.
  struct Block {
    std::vector<Ent> ents;
    std::string names;
    void Stat(int dirfd);
  };
  class Crew;

  Block* NewBlock();

  std::vector<std::unique_ptr<Block>> blocks_;
  size_t used_blocks_ = 0;
  size_t count_ = 0;
  const bool helpers_;
  std::unique_ptr<Crew> crew_;
};

}  // namespace engine
