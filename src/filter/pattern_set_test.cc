#include "filter/pattern_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace filter {
namespace {

TEST(PatternSetTest, MatchesWholeTextsAndPrefixes) {
  struct Case {
    std::vector<std::string> patterns;
    bool case_sensitive;
    const char* text;
    bool match;
    bool partial;  // the text could go on with '/' into a match
  } cases[] = {
      {{"*.tmp"}, false, "x.tmp", true, false},
      {{"*.tmp"}, false, ".tmp", true, false},  // '*' may be empty
      {{"*.tmp"}, false, "x.tmpl", false, false},
      {{"*.tmp"}, false, "a/x.tmp", false, false},  // '*' stops at '/'
      {{"*.TXT"}, false, "a.txt", true, false},
      {{"*.TXT"}, true, "a.txt", false, false},
      {{"a**b"}, true, "ab", true, false},
      {{"a*b*c"}, true, "axxbyybc", true, false},
      {{"a*b*c"}, true, "axxbyyb", false, false},
      {{"?.c"}, true, "x.c", true, false},
      {{"?.c"}, true, ".c", false, false},
      {{"?"}, true, "/", false, false},        // '?' never matches the separator
      {{"?"}, true, "\\", true, false},        // a backslash is a name character in text
      {{"?"}, true, "\xc3\xa9", true, false},  // one character, two bytes
      {{"[a-c]x"}, true, "bx", true, false},
      {{"[a-c]x"}, true, "dx", false, false},
      {{"[a-c]x"}, false, "Bx", true, false},
      {{"[!x-z]*"}, true, "abc", true, false},
      {{"[!x-z]*"}, true, "yes", false, false},
      {{"[!x-z]*"}, false, "Yes", false, false},
      {{"[^a]"}, true, "/", true, false},  // a negated set also matches '/'
      {{"[\\]]"}, true, "]", true, false},
      {{"[\\\\]"}, true, "\\", true, false},
      {{"[a-]"}, true, "-", true, false},                        // '-' before ']' is literal
      {{"[\xc3\xa0-\xc3\xbf]"}, true, "\xc3\xa9", true, false},  // range beyond ASCII
      {{"\xc3\xa9t\xc3\xa9"}, false, "\xc3\x89T\xc3\x89", true, false},
      {{"\xc3\xa9t\xc3\xa9"}, true, "\xc3\x89T\xc3\x89", false, false},
      {{"a\xff"}, true, "a\xff", true, false},  // raw bytes match themselves only
      {{"a\xff"}, true, "a\xfe", false, false},
      {{"src/*.txt"}, true, "src/m.txt", true, false},
      {{"src\\*.txt"}, true, "src/m.txt", true, false},  // '\' separates in patterns
      {{"src\\*.txt"}, true, "src\\m.txt", false, false},
      {{"a/b/c"}, true, "a", false, true},
      {{"a/b/c"}, true, "a/b", false, true},
      {{"a/b/c"}, true, "a/x", false, false},
      {{"a/b/c"}, true, "a/b/c", true, false},
      {{"a*/b"}, true, "abc", false, true},
      {{"one", "two", "t*"}, true, "two", true, false},
      {{"one", "two"}, true, "three", false, false},
      {{"ab", "abc"}, true, "ab", true, false},  // the first pattern's end is not the next's start
      {{"ab", "c"}, true, "abc", false, false},
  };
  for (const Case& c : cases) {
    PatternSet set(c.case_sensitive);
    for (const std::string& p : c.patterns) ASSERT_TRUE(set.Add(p)) << p;
    bool partial = !c.partial;
    EXPECT_EQ(set.Match(c.text, &partial), c.match) << c.patterns[0] << " ~ " << c.text;
    EXPECT_EQ(partial, c.partial) << c.patterns[0] << " ~ " << c.text;
    EXPECT_EQ(set.Match(c.text), c.match);
  }
}

TEST(PatternSetTest, RejectsMalformedPatterns) {
  for (const char* p : {"", "[abc", "a[", "[]", "[!]", "[z-a]", "[a\\", "[a-"}) {
    PatternSet set(false);
    EXPECT_FALSE(set.Add(p)) << p;
    EXPECT_TRUE(set.empty());
  }
  EXPECT_EQ(PatternDepth("a/b\\c"), 2);
  EXPECT_EQ(PatternDepth("a[/\\]]b/c"), 1);  // separators inside brackets do not count
  EXPECT_EQ(PatternDepth("x[ab"), -1);
}

TEST(PatternSetTest, CapacityGrowsInStepsOf128AndStaysBelow2048) {
  // One pattern of L characters into an empty set needs ((L + 129) / 128) * 128.
  PatternSet big(true);
  EXPECT_FALSE(big.Add(std::string(1919, 'a')));
  EXPECT_TRUE(big.empty());
  ASSERT_TRUE(big.Add(std::string(1918, 'a')));
  EXPECT_EQ(big.capacity(), 1920);
  EXPECT_EQ(big.states(), 1919);
  // A run across all 30 words of the state vector.
  EXPECT_TRUE(big.Match(std::string(1918, 'a')));
  EXPECT_FALSE(big.Match(std::string(1917, 'a')));
  EXPECT_FALSE(big.Match(std::string(1919, 'a')));
  EXPECT_FALSE(big.Add("b"));  // (1919 + 1 + 129) / 128 * 128 = 2048

  // Patterns of 100 characters take 101 states each: the 19th still fits
  // (1818 + 229 = 2047 -> 1920), the 20th does not.
  PatternSet many(true);
  for (int i = 0; i < 19; i++) {
    std::string p(99, 'a');
    p += static_cast<char>('A' + i);
    ASSERT_TRUE(many.Add(p)) << i;
    EXPECT_EQ(many.capacity() % 128, 0);
    EXPECT_EQ(many.capacity(), (101 * i + 100 + 129) / 128 * 128);
  }
  EXPECT_FALSE(many.Add(std::string(100, 'z')));
  EXPECT_EQ(many.patterns(), 19);
  EXPECT_TRUE(many.Match(std::string(99, 'a') + "S"));  // the last one added
  EXPECT_TRUE(many.Match(std::string(99, 'a') + "A"));
  EXPECT_FALSE(many.Match(std::string(99, 'a') + "T"));
}

}  // namespace
}  // namespace filter
