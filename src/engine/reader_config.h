// What the reader needs of a run's request, fixed for the run: built once,
// when the reader starts, from the run's parameters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/run_params.h"

namespace engine {

struct ReaderConfig {
  int32_t mode = MODE_COPY;
  int32_t overwrite = OW_DIFF;       // OW_*
  uint64_t flags = 0;                // CF_*
  uint32_t verify_flags = 0;         // VF_*
  uint32_t debug_flags = 0;          // 0x1 compare trace, 0x2 read trace, 0x4/0x8 listing traces
  int32_t dlsvt_mode = 0;            // daylight-saving grace (RunParams::dlsvtMode)
  int64_t time_grace = 0;            // the run's time tolerance as given (for the compare trace)
  bool follow = false;               // follow symbolic links instead of copying them
  bool fold = false;                 // names compare without regard to letter case
  bool acl = false;                  // owner, ACLs and EAs are carried
  bool streams = false;              // streams (user attributes) are carried
  bool skip_verify_stream = false;   // the verify record is written anew, not copied
  bool direct = true;                // source files are read past the page cache
  bool trace_reads = false;          // a debug line for every read (0x2, debug output on)
  size_t dir_max = 128u << 20;       // room of each listing buffer
  int max_batch = 256;               // files of a batch held open at once
  uint32_t max_ovl = 1;              // reads in flight
  uint32_t max_ovl_size = 1u << 20;  // largest single read of a digest
  uint32_t cluster = 65536;          // unit the open pool aligns its reads to

  // The configuration of a run with request `params`; `fold` as the run
  // compares names, `listing_only` when the whole run only lists.
  static ReaderConfig For(const RunParams& params, bool fold, bool listing_only);
};

}  // namespace engine
