// The destination side of the reader's current level: the listing of the
// destination directory that matches the source directory being walked,
// and the lookup of a source entry's counterpart in it by name (folded when
// the run's names fold).
//
// Ownership and threads: the reader owns one DstListing. It is read on the
// reader's thread, or on the writer's in a side task while the reader lists
// the source (the reader waits for that task before it looks at the
// listing); between levels only the reader touches it. The run context
// outlives it.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "engine/dir_snapshot.h"
#include "engine/file_stat.h"
#include "engine/reader_config.h"

namespace engine {

class RunContext;
class WalkAhead;

class DstListing {
 public:
  DstListing(RunContext* ctx, const ReaderConfig& cfg) : ctx_(ctx), cfg_(cfg) {}
  DstListing(const DstListing&) = delete;
  DstListing& operator=(const DstListing&) = delete;

  // Reserves the record buffer (cfg.dir_max); false when it cannot be had.
  bool Init() { return stat_.Init(cfg_.dir_max); }

  // Lists the directory `dstfd` anew, or takes its listing from `pre` (read
  // ahead by `ahead`, which gets it back; may be null). False after a
  // reported failure; the listing is then not complete (Complete()).
  bool Read(int dstfd, const DirSnapshot* pre, WalkAhead* ahead);
  // The last Read listed every entry.
  bool Complete() const { return complete_; }

  // The counterpart of the source record `src`, or null.
  FileStat* Find(const FileStat* src) { return FindName(src->Folded()); }
  // The entry whose lookup form is `folded`, or null.
  FileStat* FindName(std::string_view folded);

  // The records, in listing order.
  FileStat* First() { return stat_.First(); }
  FileStat* End() { return stat_.End(); }

 private:
  RunContext* ctx_;
  const ReaderConfig& cfg_;
  FileStatBuf stat_;
  DirSnapshot snap_;
  // Chained hash table over the records.
  std::vector<FileStat*> buckets_;
  bool complete_ = false;
};

}  // namespace engine
