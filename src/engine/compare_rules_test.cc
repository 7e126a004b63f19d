/*
 * Checks the overwrite decision, the time adjustment behind it and the duplicate names, mostly
 * through tables whose rows hold inputs and the expected result. The first test leaves the
 * destination's time step and range at their defaults, so its results come from policy, grace and
 * volume flags alone. The second fills those fields through SetDestinationTimes and keeps the
 * grace at zero, so that its skips come from StoredTime. The last drives the name search with a
 * fixed set of taken names and a counter carried from call to call.
 */
#include "engine/compare_rules.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "os/file_time.h"

namespace engine {

namespace {

constexpr int64_t kSec = 10000000LL;
// The tests use this for the daylight-saving shift, so it has to equal kDstGrace: 3600 * 10000000
// = 36000000000.
constexpr int64_t kHour = 3600 * kSec;
constexpr int64_t kT = 130000000000000000LL;  // a whole second
// The fraction matters: a time off the whole second does not by itself raise the grace to two
// seconds, so rows choose between kT and kTf on purpose.
constexpr int64_t kTf = kT + 1234567;         // the same second plus a fraction
constexpr uint32_t kNtfs = FS_FULL;
constexpr uint32_t kFat = FS_FAT;
// Full-featured but remote: such a volume can get the two-second tolerance, which a pair of kNtfs
// volumes does not.
constexpr uint32_t kNet = FS_FULL | FS_NET;

TEST(CompareRulesTest, OverwriteDecisions) {
  const OverWrite W = OverWrite::kWrite, S = OverWrite::kSkip;
  // Rows are filled by position, so the field order must match them. Each stamp reads {write_time,
  // create_time, size}; most rows leave the creation time at 0 because it counts only with
  // CF_COMPARE_CREATETIME.
  struct Case {
    const char* what;
    int32_t policy;
    int32_t dlsvt;
    int64_t grace;
    uint32_t src_fs, dst_fs;
    uint64_t flags;
    CompareStamp src, dst;
    OverWrite want;
  } cases[] = {
      // clang-format off
      {"equal", OW_DIFF, 0, 0, kNtfs, kNtfs, 0, {kTf, 0, 5}, {kTf, 0, 5}, S},
      {"one unit newer", OW_DIFF, 0, 0, kNtfs, kNtfs, 0, {kTf + 1, 0, 5}, {kTf, 0, 5}, W},
      {"one unit older", OW_DIFF, 0, 0, kNtfs, kNtfs, 0, {kTf - 1, 0, 5}, {kTf, 0, 5}, W},
      {"whole seconds, local full-featured: no raise", OW_DIFF, 0, 0, kNtfs, kNtfs, 0, {kT, 0, 5}, {kT + kSec, 0, 5}, W},
      {"FAT rounds to an even second", OW_DIFF, 0, 0, kNtfs, kFat, 0, {kTf, 0, 5}, {kT + 2 * kSec, 0, 5}, S},
      {"FAT, 2 s exactly", OW_DIFF, 0, 0, kNtfs, kFat, 0, {kT, 0, 5}, {kT + 2 * kSec, 0, 5}, S},
      {"FAT, beyond 2 s", OW_DIFF, 0, 0, kNtfs, kFat, 0, {kT, 0, 5}, {kT + 2 * kSec + 1, 0, 5}, W},
      {"FAT, fractions on both sides: no raise", OW_DIFF, 0, 0, kNtfs, kFat, 0, {kTf, 0, 5}, {kTf + 1, 0, 5}, W},
      {"DST hour, dlsvt 1, FAT", OW_DIFF, 1, 0, kNtfs, kFat, 0, {kTf, 0, 5}, {kTf + kHour, 0, 5}, S},
      {"DST hour back, dlsvt 1, FAT", OW_DIFF, 1, 0, kNtfs, kFat, 0, {kTf, 0, 5}, {kTf - kHour, 0, 5}, S},
      {"DST hour, dlsvt 0", OW_DIFF, 0, 0, kNtfs, kFat, 0, {kTf, 0, 5}, {kTf + kHour, 0, 5}, W},
      {"DST hour, dlsvt 1, both full-featured", OW_DIFF, 1, 0, kNtfs, kNtfs, 0, {kTf, 0, 5}, {kTf + kHour, 0, 5}, W},
      {"DST hour, dlsvt 2", OW_DIFF, 2, 0, kNtfs, kNtfs, 0, {kTf, 0, 5}, {kTf + kHour, 0, 5}, S},
      {"DST hour plus a unit, dlsvt 2", OW_DIFF, 2, 0, kNtfs, kNtfs, 0, {kTf, 0, 5}, {kTf + kHour + 1, 0, 5}, W},
      {"network, whole second", OW_DIFF, 0, 0, kNtfs, kNet, 0, {kT, 0, 5}, {kT + 15000000, 0, 5}, S},
      {"network, beyond 2 s", OW_DIFF, 0, 0, kNet, kNtfs, 0, {kTf, 0, 5}, {kT + 2 * kSec + kSec, 0, 5}, W},
      {"configured 3 s", OW_DIFF, 0, 3 * kSec, kNtfs, kNtfs, 0, {kTf, 0, 5}, {kTf + 3 * kSec, 0, 5}, S},
      {"configured 3 s plus a unit", OW_DIFF, 0, 3 * kSec, kNtfs, kNtfs, 0, {kTf, 0, 5}, {kTf + 3 * kSec + 1, 0, 5}, W},
      {"configured 3 s on FAT is kept", OW_DIFF, 0, 3 * kSec, kNtfs, kFat, 0, {kT, 0, 5}, {kT - 3 * kSec - 1, 0, 5}, W},
      {"equal times, other size", OW_DIFF, 2, 3 * kSec, kNtfs, kNtfs, 0, {kT, 0, 5}, {kT, 0, 6}, W},
      {"newer by the grace", OW_NEWER, 0, 3 * kSec, kNtfs, kNtfs, 0, {kTf + 3 * kSec, 0, 5}, {kTf, 0, 5}, S},
      {"newer by grace plus a unit", OW_NEWER, 0, 3 * kSec, kNtfs, kNtfs, 0, {kTf + 3 * kSec + 1, 0, 5}, {kTf, 0, 5}, W},
      {"newer by hour plus grace, DST", OW_NEWER, 2, 3 * kSec, kNtfs, kNtfs, 0, {kTf + kHour + 3 * kSec, 0, 5}, {kTf, 0, 5}, S},
      {"newer by hour plus grace plus a unit, DST", OW_NEWER, 2, 3 * kSec, kNtfs, kNtfs, 0, {kTf + kHour + 3 * kSec + 1, 0, 5}, {kTf, 0, 5}, W},
      {"newer by an hour, no DST", OW_NEWER, 0, 0, kNtfs, kNtfs, 0, {kTf + kHour, 0, 5}, {kTf, 0, 5}, W},
      {"newer and smaller", OW_NEWER, 0, 0, kNtfs, kNtfs, 0, {kTf + 1, 0, 1}, {kTf, 0, 9}, W},
      {"older and bigger", OW_NEWER, 0, 0, kNtfs, kNtfs, 0, {kTf - 1, 0, 9}, {kTf, 0, 1}, S},
      {"newer on FAT within 2 s", OW_NEWER, 0, 0, kNtfs, kFat, 0, {kT + 2 * kSec, 0, 5}, {kT, 0, 5}, S},
      {"never", OW_NONE, 0, 0, kNtfs, kNtfs, 0, {kTf + kHour, 0, 1}, {kTf, 0, 9}, S},
      {"always", OW_ALWAYS, 0, 0, kNtfs, kNtfs, 0, {kTf, 0, 5}, {kTf, 0, 5}, W},
      {"creation times differ", OW_DIFF, 0, 0, kNtfs, kNtfs, CF_COMPARE_CREATETIME, {kTf, kTf, 5}, {kTf, kTf + 1, 5}, W},
      {"creation times equal", OW_DIFF, 0, 0, kNtfs, kNtfs, CF_COMPARE_CREATETIME, {kTf, kTf, 5}, {kTf + kHour, kTf, 5}, S},
      {"unknown policy", 4, 0, 0, kNtfs, kNtfs, 0, {kTf, 0, 5}, {kTf, 0, 5}, OverWrite::kBadPolicy},
      // Times at the 64-bit limits never wrap around.
      {"max times", OW_DIFF, 2, 3 * kSec, kNtfs, kNtfs, 0, {INT64_MAX, 0, 5}, {INT64_MAX, 0, 5}, S},
      {"max source, min destination", OW_DIFF, 2, 3 * kSec, kNtfs, kNtfs, 0, {INT64_MAX, 0, 5}, {INT64_MIN, 0, 5}, W},
      {"min source, max destination", OW_DIFF, 2, 3 * kSec, kNtfs, kNtfs, 0, {INT64_MIN, 0, 5}, {INT64_MAX, 0, 5}, W},
      {"newer, min source", OW_NEWER, 2, 3 * kSec, kNtfs, kNtfs, 0, {INT64_MIN + 1, 0, 5}, {INT64_MIN, 0, 5}, S},
      {"newer, max source", OW_NEWER, 2, 3 * kSec, kNtfs, kNtfs, 0, {INT64_MAX, 0, 5}, {INT64_MIN, 0, 5}, W},
      {"newer, huge grace", OW_NEWER, 0, INT64_MAX, kNtfs, kNtfs, 0, {-5, 0, 5}, {INT64_MIN, 0, 5}, S},
      // clang-format on
  };
  // The "FAT rounds to an even second" row, traced: the destination is a whole second, so the
  // grace becomes 20000000; the times differ by 20000000 - 1234567 = 18765433, and the entry is
  // skipped. With fractions on both sides the grace stays 0 and one unit is enough to write.
  for (const Case& c : cases) {
    // Only the first five members are given, in declaration order. The step and range keep their
    // defaults, so StoredTime hands each source time back unchanged.
    CompareSetup setup{c.dlsvt, c.grace, c.src_fs, c.dst_fs, c.flags};
    EXPECT_EQ(IsOverWrite(c.policy, setup, c.src, c.dst), c.want) << c.what;
  }

  // Both ends of the window are inclusive: with grace 5, a destination 5 units away matches and
  // one 6 units away does not. The rows at the 64-bit limits would give wrong answers if the
  // bounds wrapped.
  struct Within {
    int64_t src, dst, grace;
    bool want;
  } within[] = {
      {kT, kT, 0, true},
      {kT, kT + 1, 0, false},
      {kT, kT - 5, 5, true},
      {kT, kT + 6, 5, false},
      {INT64_MAX, INT64_MAX, 10, true},
      {INT64_MAX - 1, INT64_MAX, 10, true},
      {INT64_MIN + 5, INT64_MIN, 10, true},
      {0, INT64_MAX, INT64_MAX, true},
      {0, INT64_MIN, INT64_MAX, false},  // 0 - MAX is MIN + 1
      {-2, INT64_MIN, INT64_MAX, true},  // -2 - MAX saturates at MIN
      {INT64_MAX, INT64_MIN, INT64_MAX, false},
      {INT64_MIN, INT64_MAX, 1, false},
  };
  for (const Within& w : within) {
    EXPECT_EQ(TimeWithin(w.src, w.dst, w.grace), w.want) << w.src << " " << w.dst << " " << w.grace;
  }
}

// A destination that keeps whole seconds up to 2038 (ext4 with small
// inodes): a source time is compared as it would be stored there, so that a
// copy made earlier is equal, and a later change still shows.
TEST(CompareRulesTest, CoarseAndBoundedDestinationTimes) {
  os::TimeLimits limits;
  // One second in nanoseconds, which SetDestinationTimes divides by 100 to get a step of 10000000
  // units.
  limits.granularity_ns = 1000000000;
  limits.bounded = true;
  // This lies in 1901, after FILETIME's start in 1601, so it stays a real lower bound instead of
  // being dropped.
  limits.min_sec = INT32_MIN;
  limits.max_sec = INT32_MAX;
  CompareSetup s;
  // Two local full-featured volumes with grace 0 rule out the two-second tolerance, so a skip
  // below can come only from the adjusted source time.
  s.src_fs = s.dst_fs = kNtfs;
  SetDestinationTimes(limits, &s);
  constexpr int64_t kEpoch = os::kFileTimeUnixEpoch;
  const int64_t max = int64_t(INT32_MAX) * kSec + kEpoch;
  // Beyond the upper bound and off the whole second, so the expected result shows the clamp, not
  // just the cut to a step.
  const int64_t y2100 = (int64_t(4102444800) * kSec) + kEpoch + 5;
  EXPECT_EQ(StoredTime(s, kTf), kT);
  EXPECT_EQ(StoredTime(s, kT), kT);
  EXPECT_EQ(StoredTime(s, y2100), max);
  // One unit below the lower bound is raised to it; cutting to the step alone would have moved the
  // time a further second back.
  EXPECT_EQ(StoredTime(s, int64_t(INT32_MIN) * kSec + kEpoch - 1),
            int64_t(INT32_MIN) * kSec + kEpoch);
  const OverWrite W = OverWrite::kWrite, S = OverWrite::kSkip;
  const struct {
    const char* what;
    int32_t policy;
    CompareStamp src, dst;
    OverWrite want;
  } cases[] = {
      {"copied half a second off", OW_DIFF, {kTf, 0, 5}, {kT, 0, 5}, S},
      {"newer by a second", OW_DIFF, {kTf + kSec, 0, 5}, {kT, 0, 5}, W},
      {"clamped at 2038", OW_DIFF, {y2100, 0, 5}, {max, 0, 5}, S},
      {"update, copied half a second off", OW_NEWER, {kTf, 0, 5}, {kT, 0, 5}, S},
      {"update, clamped", OW_NEWER, {y2100, 0, 5}, {max, 0, 5}, S},
      {"update, newer", OW_NEWER, {kTf + kSec, 0, 5}, {kT, 0, 5}, W},
  };
  // For "newer by a second", kTf + kSec is cut to kT + kSec, still one second past the
  // destination's kT, so the change is written under both policies.
  for (const auto& c : cases) EXPECT_EQ(IsOverWrite(c.policy, s, c.src, c.dst), c.want) << c.what;
  // A full-precision, unbounded destination changes nothing.
  SetDestinationTimes(os::TimeLimits(), &s);
  // SetDestinationTimes sets the step and both bounds on every call, so nothing of the coarse
  // limits above is left in the reused setup.
  EXPECT_EQ(StoredTime(s, kTf), kTf);
  EXPECT_EQ(StoredTime(s, y2100), y2100);
  // The same pair was skipped with the one-second step; now the 1234567 units between them count.
  EXPECT_EQ(IsOverWrite(OW_DIFF, s, {kTf, 0, 5}, {kT, 0, 5}), W);
}

TEST(CompareRulesTest, DuplicateNames) {
  EXPECT_EQ(DupName("REPORT.TXT", false, 1), "REPORT(1).TXT");
  EXPECT_EQ(DupName("A.TAR.GZ", false, 12), "A.TAR(12).GZ");  // split at the last '.'
  // Without a '.', a file takes the same branch as a directory and the number goes at the end.
  EXPECT_EQ(DupName("README", false, 2), "README(2)");
  EXPECT_EQ(DupName("DIR.D", true, 3), "DIR.D(3)");  // directories keep their whole name
  // The cut applies to the name before the number is added, so the result is 263 characters long.
  EXPECT_EQ(DupName(std::string(300, 'A'), true, 1), std::string(260, 'A') + "(1)");

  std::set<std::string> dst = {"REPORT.TXT", "REPORT(1).TXT", "REPORT(2).TXT", "REPORT(4).TXT"};
  // The set is keyed by std::string and its default ordering cannot look up a string_view, hence
  // the temporary.
  auto taken = [&](std::string_view n) { return dst.count(std::string(n)) != 0; };
  int n = 0;
  // Numbers 1 and 2 are in the set, so 3 is the first free one, although 4 is taken as well.
  EXPECT_EQ(NextDupName("REPORT.TXT", false, &n, taken), "REPORT(3).TXT");
  EXPECT_EQ(n, 3);
  // The search goes on from the stored number.
  EXPECT_EQ(NextDupName("REPORT.TXT", false, &n, taken), "REPORT(5).TXT");
  // REPORT(3).TXT was never added to the set; only the counter, which resumed at 4, keeps it from
  // being returned again.
  EXPECT_EQ(n, 5);
  int d = 0;
  // As a directory, the same name is not split at the '.', so its first candidate is already free.
  EXPECT_EQ(NextDupName("REPORT.TXT", true, &d, taken), "REPORT.TXT(1)");
  EXPECT_EQ(d, 1);
}

}  // namespace

}  // namespace engine
