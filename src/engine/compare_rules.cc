/*
 * Settles whether a source entry replaces the destination entry already there, and builds numbered
 * names for duplicates. SetDestinationTimes turns probed limits into the step and range that
 * StoredTime applies, so it has to run before IsOverWrite; with the defaults StoredTime changes
 * nothing. IsOverWrite feeds the adjusted source time to EffectiveGrace and then to saturating
 * comparisons.
 */
#include "engine/compare_rules.h"

#include <algorithm>
#include <climits>

#include "os/file_time.h"
#include "util/utf8.h"

namespace engine {

namespace {

constexpr int64_t kUnitsPerSecond = 10000000LL;
constexpr size_t kMaxDupStem = 260;

// A sum overflows only when both operands share a sign, so the sign of b tells which limit was
// passed.
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

int64_t SatSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? INT64_MIN : INT64_MAX;
  return r;
}

bool FullFeatured(uint32_t fs) { return (fs & FS_FULL) != 0; }

}  // namespace

int64_t StoredTime(const CompareSetup& s, int64_t t) {
  if (t <= s.dst_time_min) return s.dst_time_min;
  if (t >= s.dst_time_max) return s.dst_time_max;
  if (s.dst_time_step <= 1) return t;
  // Cut towards the past, as the kernel cuts nanoseconds (FILETIME's epoch
  // lies on a whole number of any step up to two seconds from 1970's).
  int64_t rem = t % s.dst_time_step;
  // The remainder takes the sign of t. With step 10, t = -3 leaves -3, raised to 7, which gives
  // -10 rather than 0.
  if (rem < 0) rem += s.dst_time_step;
  return t - rem;
}

void SetDestinationTimes(const os::TimeLimits& limits, CompareSetup* s) {
  s->dst_time_step = std::max<int64_t>(limits.granularity_ns / 100, 1);
  s->dst_time_min = INT64_MIN;
  s->dst_time_max = INT64_MAX;
  if (!limits.bounded) return;
  // Bounds before 1601 or past FILETIME's end do not bound it.
  auto to_filetime = [](int64_t sec, int64_t none) {
    // Seconds times ten million may exceed 64 bits, so the range is tested on the wide value
    // before narrowing.
    __int128 ft = __int128(sec) * kUnitsPerSecond + os::kFileTimeUnixEpoch;
    return ft <= 0 || ft >= INT64_MAX ? none : int64_t(ft);
  };
  s->dst_time_min = to_filetime(limits.min_sec, INT64_MIN);
  s->dst_time_max = to_filetime(limits.max_sec, INT64_MAX);
}

bool TimeWithin(int64_t src, int64_t dst, int64_t grace) {
  return dst >= SatSub(src, grace) && dst <= SatAdd(src, grace);
}

int64_t EffectiveGrace(const CompareSetup& s, int64_t src_time, int64_t dst_time) {
  if (FullFeatured(s.src_fs) && FullFeatured(s.dst_fs) && !((s.src_fs | s.dst_fs) & FS_NET)) {
    return s.grace;
  }
  // One whole-second time of the two is enough; a larger configured grace is kept.
  if (s.grace <= kCoarseGrace &&
      (src_time % kUnitsPerSecond == 0 || dst_time % kUnitsPerSecond == 0)) {
    return kCoarseGrace;
  }
  return s.grace;
}

OverWrite IsOverWrite(int32_t policy, const CompareSetup& s, const CompareStamp& src,
                      const CompareStamp& dst) {
  if (policy == OW_NONE) return OverWrite::kSkip;
  if (policy == OW_ALWAYS) return OverWrite::kWrite;
  if (policy != OW_DIFF && policy != OW_NEWER) return OverWrite::kBadPolicy;

  // Mode 1 looks at FS_FULL alone, so a full-featured network volume gets no hour here.
  const bool dst_grace = s.dlsvt_mode == 2 ||
                         (s.dlsvt_mode == 1 && !(FullFeatured(s.src_fs) && FullFeatured(s.dst_fs)));
  const bool by_create = (s.flags & CF_COMPARE_CREATETIME) != 0;
  // The source's time as the destination would have stored it: a copy
  // made earlier compares equal on a volume that keeps less of it.
  const int64_t st = by_create ? src.create_time : StoredTime(s, src.write_time);
  const int64_t dt = by_create ? dst.create_time : dst.write_time;
  const int64_t grace = EffectiveGrace(s, st, dt);

  if (policy == OW_DIFF) {
    if (src.size != dst.size) return OverWrite::kWrite;
    if (TimeWithin(st, dt, grace)) return OverWrite::kSkip;
    // Two narrow windows, one hour either side: with a small grace, times 30 minutes apart still
    // lead to a write.
    if (dst_grace && (TimeWithin(SatAdd(st, kDstGrace), dt, grace) ||
                      TimeWithin(SatSub(st, kDstGrace), dt, grace))) {
      return OverWrite::kSkip;
    }
    return OverWrite::kWrite;
  }
  // OW_NEWER: sizes are not looked at.
  if (dt >= SatSub(st, grace)) return OverWrite::kSkip;
  // Here the hour lowers a one-sided limit, so a source 30 minutes newer is skipped too.
  if (dst_grace && dt >= SatSub(SatSub(st, kDstGrace), grace)) return OverWrite::kSkip;
  return OverWrite::kWrite;
}

std::string DupName(std::string_view name, bool is_dir, int n) {
  std::string num = "(" + std::to_string(n) + ")";
  size_t dot = is_dir ? std::string_view::npos : name.rfind('.');
  if (dot == std::string_view::npos) return std::string(util::CutUtf8(name, kMaxDupStem)) + num;
  // The stem may be empty: ".profile" becomes "(1).profile". Names split here are not shortened.
  return std::string(name.substr(0, dot)) + num + std::string(name.substr(dot));
}

std::string NextDupName(std::string_view upper_name, bool is_dir, int* dup_num,
                        const std::function<bool(std::string_view)>& taken) {
  // Testing before the increment keeps the counter from overflowing; INT_MAX itself is still
  // tried.
  while (*dup_num < INT_MAX) {
    ++*dup_num;
    std::string candidate = DupName(upper_name, is_dir, *dup_num);
    if (!taken(candidate)) return candidate;
  }
  return std::string();
}

}  // namespace engine
