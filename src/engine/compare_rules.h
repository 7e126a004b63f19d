// The overwrite decision for a source entry whose destination exists, the
// time tolerance it uses, and the names of same-directory duplicates.
// Pure functions of their arguments; any thread.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/run_params.h"
#include "engine/volume_flags.h"
#include "os/dest_probe.h"

namespace engine {

// The run-wide inputs of the decision.
struct CompareSetup {
  int32_t dlsvt_mode = 0;  // 0 never, 1 with non-full-featured volumes, 2 always
  int64_t grace = 0;       // configured time grace, 100-ns units
  uint32_t src_fs = 0;     // FS_* word of the source volume
  uint32_t dst_fs = 0;     // FS_* word of the destination volume
  uint64_t flags = 0;      // CF_*; CF_COMPARE_CREATETIME is looked at
  // How the destination keeps modification times (see StoredTime): the
  // step in 100-ns units (1: full precision) and the range it holds.
  int64_t dst_time_step = 1;
  int64_t dst_time_min = INT64_MIN, dst_time_max = INT64_MAX;  // FILETIME
};

// What the decision reads of one entry.
struct CompareStamp {
  int64_t write_time = 0;   // FILETIME
  int64_t create_time = 0;  // FILETIME
  int64_t size = 0;
};

enum class OverWrite { kSkip, kWrite, kBadPolicy };

// One hour, the daylight-saving shift a destination time may show.
constexpr int64_t kDstGrace = 36000000000LL;
// The tolerance a whole-second time on a coarse or network volume needs.
constexpr int64_t kCoarseGrace = 20000000LL;

// The FILETIME `t` as the destination stores it: brought into its range and
// cut down to its step (as the kernel does when the time is set).
int64_t StoredTime(const CompareSetup& setup, int64_t t);

// Fills the destination fields of `setup` from a probe of its file system.
void SetDestinationTimes(const os::TimeLimits& limits, CompareSetup* setup);

// True when `dst` lies in [src - grace, src + grace], both bounds saturated
// at the 64-bit limits.
bool TimeWithin(int64_t src, int64_t dst, int64_t grace);

// The policy rule alone: OW_NONE skips, OW_ALWAYS writes, OW_DIFF writes
// unless sizes are equal and times equal within the grace, OW_NEWER writes
// only when the source is newer by more than the grace. Any other policy is
// kBadPolicy (a caller bug).
OverWrite IsOverWrite(int32_t policy, const CompareSetup& setup, const CompareStamp& src,
                      const CompareStamp& dst);

// The grace the decision uses for these two times (the configured one, raised
// to two seconds for whole-second times unless both volumes are local
// full-featured ones).
int64_t EffectiveGrace(const CompareSetup& setup, int64_t src_time, int64_t dst_time);

// Name of duplicate number `n` of `name`: for a file "stem(n).ext" split at
// the last '.', for a directory or a name without '.' "name(n)".
std::string DupName(std::string_view name, bool is_dir, int n);

// Finds the first free duplicate name of `upper_name` (the entry's
// case-folded name): tries n = *dup_num + 1, + 2, ..., storing each n tried
// back in *dup_num, and returns the first name for which `taken` is false.
// Returns an empty string when the numbers run out.
std::string NextDupName(std::string_view upper_name, bool is_dir, int* dup_num,
                        const std::function<bool(std::string_view)>& taken);

}  // namespace engine
