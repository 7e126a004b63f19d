/*
 * Runs LoadPathListFile on small files written to a temporary directory and checks both its result
 * and the paths the list then holds. The cases cover the two encodings with and without a mark,
 * duplicates, files that yield no path, and one large file. A load counts as successful only if it
 * added a path, so the failure cases include files that can be read without trouble.
 */
#include "app/path_list_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/testutil.h"
#include "util/path_array.h"

namespace app {

namespace {

std::vector<std::string> Paths(const util::PathArray& a) {
  std::vector<std::string> v;
  for (int i = 0; i < a.Num(); ++i) v.push_back(a.Path(i));
  return v;
}

// Writes each UTF-16 unit low byte first. A character beyond U+FFFF is two units in the string:
// U+1F600 gives the bytes 3D D8 00 DE.
std::string Utf16(const std::u16string& s, bool bom) {
  std::string out = bom ? std::string("\xff\xfe", 2) : std::string();
  for (char16_t c : s) {
    out += char(c & 0xff);
    out += char(c >> 8);
  }
  return out;
}

TEST(PathListFileTest, Encodings) {
  testutil::TempDir tmp;
  struct Case {
    const char* name;
    std::string content;
    PathListEncoding enc;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"utf16_bom",
       Utf16(u"/a/\u00e9t\u00e9\r\n\"/b c\"\r\n/d\U0001F600", true),
       PathListEncoding::kUtf16,
       {"/a/\u00e9t\u00e9", "/b c", "/d\U0001F600"}},
      {"utf16_plain", Utf16(u"/x\n/y", false), PathListEncoding::kUtf16, {"/x", "/y"}},
      {"utf8_bom",
       "\xef\xbb\xbf/caf\xc3\xa9\r\n/z",
       PathListEncoding::kEightBit,
       {"/caf\xc3\xa9", "/z"}},
      // Bytes that are not UTF-8 name files as they are.
      {"latin1", "/caf\xe9\n/n\xf1o\n", PathListEncoding::kEightBit, {"/caf\xe9", "/n\xf1o"}},
      {"blank_lines", "\r\n\r\n/p\r\n\n\n/q\r", PathListEncoding::kEightBit, {"/p", "/q"}},
  };
  for (const Case& c : cases) {
    std::string f = tmp / c.name;
    testutil::WriteFile(f, c.content);
    util::PathArray list;
    EXPECT_TRUE(LoadPathListFile(f, c.enc, &list)) << c.name;
    EXPECT_EQ(Paths(list), c.want) << c.name;
  }
}

TEST(PathListFileTest, DuplicatesAndNothingNew) {
  testutil::TempDir tmp;
  std::string f = tmp / "list";
  testutil::WriteFile(f, "/a\n/b\n/a\n");
  util::PathArray list;
  // "/b" is there before the load, so it stays first and the file adds only "/a", once.
  list.RegisterPath("/b");
  EXPECT_TRUE(LoadPathListFile(f, PathListEncoding::kEightBit, &list));
  EXPECT_EQ(Paths(list), (std::vector<std::string>{"/b", "/a"}));
  // Every path already present: nothing added, which fails.
  EXPECT_FALSE(LoadPathListFile(f, PathListEncoding::kEightBit, &list));
}

TEST(PathListFileTest, UnusableFilesFail) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "empty", "");
  testutil::WriteFile(tmp / "blank", "\r\n  \r\n");
  testutil::WriteFile(tmp / "bom_only", "\xff\xfe");
  testutil::MakeDirs(tmp / "dir");
  for (const char* name : {"empty", "blank", "dir", "missing"}) {
    util::PathArray list;
    EXPECT_FALSE(LoadPathListFile(tmp / name, PathListEncoding::kEightBit, &list)) << name;
    EXPECT_TRUE(list.Empty()) << name;
  }
  util::PathArray list;
  // Needs the UTF-16 setting: the mark is then removed and nothing is left, while as eight-bit
  // text the two bytes would be taken as a path.
  EXPECT_FALSE(LoadPathListFile(tmp / "bom_only", PathListEncoding::kUtf16, &list));
}

TEST(PathListFileTest, LargeGarbageFileLoads) {
  testutil::TempDir tmp;
  std::string f = tmp / "big";
  // 50 MiB of generated bytes, split wherever a CR or LF happens to occur, so the test asks only
  // for a loose lower bound on the paths.
  testutil::WriteFile(f, testutil::PatternData(50u << 20, 7));
  util::PathArray list;
  EXPECT_TRUE(LoadPathListFile(f, PathListEncoding::kEightBit, &list));
  EXPECT_GT(list.Num(), 1000);
}

}  // namespace

}  // namespace app
