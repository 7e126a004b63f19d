#include "filter/date_size_filter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "os/file_time.h"
#include "os/fs_ops.h"

namespace filter {
namespace {

constexpr int64_t kSec = 10000000LL;
constexpr int64_t kUnixEpoch = os::kFileTimeUnixEpoch;

// FILETIME of a Unix time given in seconds.
int64_t Ft(int64_t unix_seconds) { return kUnixEpoch + unix_seconds * kSec; }

// Runs each test in a fixed zone with daylight saving (UTC+1, summer UTC+2),
// spelled as a POSIX rule so no zone database is needed.
class DateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    had_tz_ = old != nullptr;
    if (had_tz_) old_tz_ = old;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(DateTest, AbsoluteDatesAreLocalTime) {
  const int64_t jan1 = 1230768000;  // 2009-01-01 00:00:00 UTC
  const int64_t jul1 = 1246406400;  // 2009-07-01 00:00:00 UTC
  struct Case {
    const char* text;
    bool to;
    int64_t want;
  } cases[] = {
      // Winter: local = UTC+1.
      {"20090101", false, Ft(jan1 - 3600)},
      {"20090101", true, Ft(jan1 - 3600 + 86399) + 999 * 10000},
      {"2009/01/01 12:30", false, Ft(jan1 - 3600 + 12 * 3600 + 30 * 60)},
      {"2009/01/01 12:30", true, Ft(jan1 - 3600 + 12 * 3600 + 30 * 60 + 59) + 999 * 10000},
      {"2009-01-01 12", false, Ft(jan1 - 3600 + 12 * 3600)},
      {"2009-01-01 12", true, Ft(jan1 - 3600 + 12 * 3600 + 59 * 60 + 59) + 999 * 10000},
      {"20090101 123456", false, Ft(jan1 - 3600 + 12 * 3600 + 34 * 60 + 56)},
      {"20090101 123456", true, Ft(jan1 - 3600 + 12 * 3600 + 34 * 60 + 56) + 999 * 10000},
      {"2009:01:01:00:00:01", false, Ft(jan1 - 3600 + 1)},
      // Summer: local = UTC+2.
      {"20090701 1230", false, Ft(jul1 - 7200 + 12 * 3600 + 30 * 60)},
      {"20080229", false, Ft(1204243200 - 3600)},  // leap day
      {"16010102", false, (86400LL - 3600) * kSec},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDate(c.text, c.to), c.want) << c.text << (c.to ? " (to)" : " (from)");
  }
}

TEST_F(DateTest, MalformedOrImpossibleDatesAreRejected) {
  const char* bad[] = {
      "2009/1/1",          // odd digit groups
      "20090101 123",      // odd last group
      "16001231",          // before 1601
      "20090230",          // no such day
      "20091301",          // no such month
      "20090101 24",       // no such hour
      "20090101 2360",     // no such minute
      "2009.01.01",        // not a separator
      "2009010a",          // not a digit
      "200901",            // too short
      "2009010112345600",  // too long
      "   ",               // no digits
      "",
  };
  for (const char* text : bad) {
    EXPECT_EQ(ParseDate(text, false), kBadDate) << text;
    EXPECT_EQ(ParseDate(text, true), kBadDate) << text;
  }
}

TEST_F(DateTest, RelativeDatesCountFromNow) {
  const int64_t now = Ft(1600000000) + 1234567;  // a sub-second part survives
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"-52W", now - 52 * 604800 * kSec}, {"-1D", now - 86400 * kSec}, {"+2h", now + 7200 * kSec},
      {"-90m", now - 5400 * kSec},        {"-15s", now - 15 * kSec},   {"+0s", now},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDateAt(c.text, false, now), c.want) << c.text;
    EXPECT_EQ(ParseDateAt(c.text, true, now), c.want) << c.text;  // no end-of-day rounding
  }
  const char* bad[] = {"-1d",
                       "-1w",
                       "-1H",
                       "-1",
                       "-D",
                       "-1.5D",
                       "- 1D",
                       "-1 D",
                       "--1D",
                       "-99999999999999999999s",  // beyond 64 bits
                       "-1000000W",               // before 1601
                       "+1000000000000W"};        // beyond the FILETIME range
  for (const char* text : bad) EXPECT_EQ(ParseDateAt(text, false, now), kBadDate) << text;

  // The clock-reading form agrees with the system clock.
  int64_t before = os::NowFileTime();
  int64_t got = ParseDate("-1D", false);
  int64_t after = os::NowFileTime();
  EXPECT_GE(got, before - 86400 * kSec);
  EXPECT_LE(got, after - 86400 * kSec);
}

TEST(SizeTest, ParsesNumbersAndUnits) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"100", 100},
      {"1K", 1024},
      {"1k", 1024},
      {"100M", 104857600},
      {"3g", 3LL << 30},
      {"1t", 1099511627776LL},
      {"0x10", 16},
      {"0x1fK", 31 * 1024},
      {"010", 8},
      {"0", 0},
      {"  7 ", 7},
      {"5000000000", 5000000000LL},  // beyond 32 bits is taken as written
      {"8388607T", 8388607LL << 40},
      {"", kNoSizeLimit},
      {" \t\r\n", kNoSizeLimit},
      // Errors.
      {"1.5M", kBadSize},
      {"-1", kBadSize},
      {"1X", kBadSize},
      {"1KB", kBadSize},
      {"1 K", kBadSize},
      {"K", kBadSize},
      {"abc", kBadSize},
      {"08", kBadSize},  // 8 is no octal digit
      {"0x", kBadSize},
      {"8388608T", kBadSize},  // beyond 64 bits
      {"99999999999999999999", kBadSize},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSize(c.text), c.want) << '"' << c.text << '"';
}

TEST(LimitsTest, BoundsPassAndOutsideFails) {
  const int64_t from = Ft(1000), to = Ft(2000);
  DateSizeLimits none;
  EXPECT_FALSE(none.HasDate());
  EXPECT_FALSE(none.HasSize());
  EXPECT_TRUE(WithinDateSize(none, 0, 0));
  EXPECT_TRUE(WithinDateSize(none, INT64_MAX, INT64_MAX));

  DateSizeLimits lim{from, to, 10, 20};
  EXPECT_TRUE(lim.HasDate());
  EXPECT_TRUE(lim.HasSize());
  struct Case {
    int64_t time, size;
    bool want;
  } cases[] = {
      {from, 10, true}, {to, 20, true},    {from - 1, 15, false}, {to + 1, 15, false},
      {from, 9, false}, {from, 21, false}, {Ft(1500), 15, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithinDateSize(lim, c.time, c.size), c.want) << c.time << " " << c.size;
  }

  // One-sided limits: a to date or max size of "none" leaves that side open.
  DateSizeLimits from_only{from, 0, kNoSizeLimit, kNoSizeLimit};
  EXPECT_TRUE(WithinDateSize(from_only, INT64_MAX, 0));
  EXPECT_FALSE(WithinDateSize(from_only, from - 1, 0));
  DateSizeLimits max_only{0, 0, kNoSizeLimit, 0};
  EXPECT_TRUE(WithinDateSize(max_only, 5, 0));  // an empty file fits a max size of 0
  EXPECT_FALSE(WithinDateSize(max_only, 5, 1));
}

}  // namespace
}  // namespace filter
