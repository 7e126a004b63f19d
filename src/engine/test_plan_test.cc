/*
 * Runs tables of texts through ParseTestSize and Parse and checks the verdicts and the parsed
 * values. Size expressions share one table with an `ok` flag, while plans are split into good
 * ones, compared field by field, and bad ones, where only the refusal matters. Each check prints
 * the text, so a failing row can be told from the others.
 */
#include "engine/test_plan.h"

#include <gtest/gtest.h>

namespace engine {

namespace {

constexpr int64_t K = 1024, M = K * K, G = M * K;

TEST(TestPlanTest, SizeExpressions) {
  struct Case {
    const char* text;
    bool ok;
    int64_t size;
  } cases[] = {
      {"0", true, 0},
      {"4096", true, 4096},
      {"16k", true, 16 * K},
      {"1G", true, G},
      {"100M-1", true, 100 * M - 1},
      // The rest is taken as a whole: 1G - (1 + 2).
      {"1G-1+2", true, G - 3},
      {"2T", true, 2 * 1024 * G},
      {"7E", true, 7LL << 60},
      {"8E", false, 0},  // past 63 bits
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"1G-2G", false, 0},  // negative
      {"", false, 0},
      {"G", false, 0},
      {"1Q", false, 0},
      {"1KB", false, 0},
      {"-1", false, 0},
      {"1G-", false, 0},
      {"1.5G", false, 0},
  };
  for (const Case& c : cases) {
    // No row expects -7, so a parse that returns true without storing a result is caught by the
    // comparison below.
    int64_t v = -7;
    EXPECT_EQ(TestPlan::ParseTestSize(c.text, &v), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(v, c.size) << c.text;
  }
  // 1G+1-2 is 1G + (1 - 2), whose inner part is below zero.
  int64_t v;
  EXPECT_FALSE(TestPlan::ParseTestSize("1G+1-2", &v));
  EXPECT_TRUE(TestPlan::ParseTestSize("1G+2-1", &v));
  EXPECT_EQ(v, G + 1);
}

TEST(TestPlanTest, Plans) {
  struct Case {
    const char* text;
    bool write;
    int64_t size;
    uint32_t dirs, files, opt, loops;
  } cases[] = {
      {"w=1G,2,3", true, G, 2, 3, 0, 1},
      {"w=1G,2,3,1", true, G, 2, 3, 1, 1},
      {"w=1G,2,3,4", true, G, 2, 3, 4, 1},
      {"w=1G,2,3,0,5", true, G, 2, 3, 0, 5},
      {"w=1G 2 3 0x4 2", true, G, 2, 3, 4, 2},
      {"w=16K, 100, 200", true, 16 * K, 100, 200, 0, 1},
      {"w=100M-1,1,1", true, 100 * M - 1, 1, 1, 0, 1},
      {"r=", false, 0, 0, 0, 0, 1},
      {"r=2", false, 0, 0, 0, 2, 1},
      {"r=0,3", false, 0, 0, 0, 0, 3},
  };
  for (const Case& c : cases) {
    TestPlan s;
    // Asserted rather than expected: after a refusal the fields mean nothing, so the test ends
    // here instead of comparing them.
    ASSERT_TRUE(TestPlan::Parse(c.text, &s)) << c.text;
    EXPECT_EQ(s.write, c.write) << c.text;
    EXPECT_EQ(s.size, c.size) << c.text;
    EXPECT_EQ(s.dirs, c.dirs) << c.text;
    EXPECT_EQ(s.files, c.files) << c.text;
    EXPECT_EQ(s.opt, c.opt) << c.text;
    EXPECT_EQ(s.loops, c.loops) << c.text;
  }
  const char* bad[] = {
      "x=1",
      "W=1G,1,1",
      "w",
      "r",
      "w=",
      "w=1G",
      "w=1G,2",
      "w=1G,0,3",
      "w=1G,2,0",
      "w=1G,,3",
      "w=1G,2,3,",
      "w=1G,2,3,8",    // no such option bit
      "w=1G,2,3,g",    // not hexadecimal
      "w=1G,2,3,0,0",  // no loop
      "w=1G,2,3,0,1,9",
      "w=1G-2G,1,1",
      "w=99E,1,1",
      "w=1G,4294967296,1",
      "r=1,2,3",
      "r=,",
  };
  // Only the verdict is checked, as a refused plan can be half filled: "w=1G,2,3,8" stores size,
  // dirs and files before opt is refused.
  for (const char* text : bad) {
    TestPlan s;
    EXPECT_FALSE(TestPlan::Parse(text, &s)) << text;
  }
}

}  // namespace

}  // namespace engine
