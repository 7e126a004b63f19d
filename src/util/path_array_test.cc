/*
 * Fills PathArray from separated text and checks entry order, merging, lookups, edits and joined
 * output. Most tests add entries with RegisterMultiPath and read them back through Items, which
 * shows text and order, while SearchPath probes the lookup side on its own. The two must agree
 * after every edit, copy or move. Each test builds its own lists, so none depends on another.
 */
#include "util/path_array.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace util {

namespace {

// Collects the entry texts rather than the comparison keys, so a folded list shows the spelling
// that was registered first.
std::vector<std::string> Items(const PathArray& pa) {
  std::vector<std::string> v;
  for (int i = 0; i < pa.Num(); i++) v.push_back(pa.Path(i));
  return v;
}

TEST(PathArrayTest, SplitsTextAtSeparators) {
  struct Case {
    const char* text;
    const char* seps;
    std::vector<std::string> want;
  } cases[] = {
      {"a;b;c", ";", {"a", "b", "c"}},
      {"  a ;; ;b  ", ";", {"a", "b"}},                          // blanks and empty items dropped
      {"\"x;y\";z", ";", {"x;y", "z"}},                          // quotes group, quotes removed
      {"\"a b \";c", ";", {"a b ", "c"}},                        // quoted trailing blank kept
      {"pre\"mid;dle\"post;q", ";", {"premid;dlepost", "q"}},    // quotes inside an item
      {"\"open;ended", ";", {"open;ended"}},                     // unclosed quote runs to the end
      {"/a/b\r\n/c d\r\n\r\n/a/b\n", "\r\n", {"/a/b", "/c d"}},  // duplicates merged
      {"", ";", {}},
  };
  for (const Case& c : cases) {
    PathArray pa;
    pa.RegisterMultiPath(c.text, c.seps);
    EXPECT_EQ(Items(pa), c.want) << c.text;
  }
}

TEST(PathArrayTest, CaseModeDecidesDuplicates) {
  PathArray exact;
  EXPECT_EQ(exact.RegisterMultiPath("/Data;/data;/DATA", ";"), 3);
  EXPECT_EQ(exact.SearchPath("/data"), 1);
  EXPECT_EQ(exact.SearchPath("/dAta"), -1);

  PathArray folded(PathArray::kCaseInsensitive);
  // Six items leave three entries: /data and /DATA merge into /Data, and /straSSe merges into
  // /STRASSE. The one-to-one mapping cannot turn ß into SS, so /Straße keeps a key of its own.
  EXPECT_EQ(folded.RegisterMultiPath("/Data;/data;/DATA;/Straße;/STRASSE;/straSSe", ";"), 3);
  EXPECT_EQ(Items(folded), (std::vector<std::string>{"/Data", "/Straße", "/STRASSE"}));
  EXPECT_EQ(folded.SearchPath("/dAtA"), 0);
  EXPECT_EQ(folded.Obj(0).key(), "/DATA");

  // Switching the mode re-keys the entries and merges what now collides.
  exact.SetCase(PathArray::kCaseInsensitive);
  EXPECT_EQ(Items(exact), (std::vector<std::string>{"/Data"}));
}

TEST(PathArrayTest, FoldCaseHandlesUtf8AndInvalidBytes) {
  EXPECT_EQ(FoldCase("abcXYZ09"), "ABCXYZ09");
  EXPECT_EQ(FoldCase("éà ñ"), "ÉÀ Ñ");
  EXPECT_EQ(FoldCase("привет"), "ПРИВЕТ");
  std::string bad = "a\xff\xc3(b";  // stray and truncated sequences stay as bytes
  EXPECT_EQ(FoldCase(bad), "A\xff\xc3(B");
  EXPECT_TRUE(EqualNoCase("Ünï", "üNÏ"));
  // Folding decides the order here: by raw bytes, B (0x42) would sort before a (0x61).
  EXPECT_LT(CompareNoCase("apple", "Banana"), 0);
  EXPECT_EQ(CompareNoCase("ABC", "abc"), 0);
}

TEST(PathArrayTest, JoinsWithQuoting) {
  PathArray pa;
  pa.RegisterMultiPath("/a\r\n/b c\r\n/d;e", "\r\n");
  EXPECT_EQ(pa.GetMultiPath("\r\n"), "/a\r\n/b c\r\n/d;e");
  // With ";" as separator, /b c is quoted for its blank and /d;e for the semicolon, while /a stays
  // bare. Unquoted, /d;e would come back as two items.
  EXPECT_EQ(pa.GetMultiPath(";", PathArray::kQuoteNeeded), "/a;\"/b c\";\"/d;e\"");
  EXPECT_EQ(pa.GetMultiPath(" ", PathArray::kQuoteAlways), "\"/a\" \"/b c\" \"/d;e\"");

  // What kQuoteNeeded joins splits back to the same list.
  PathArray back;
  back.RegisterMultiPath(pa.GetMultiPath(";", PathArray::kQuoteNeeded), ";");
  EXPECT_EQ(Items(back), Items(pa));
}

TEST(PathArrayTest, EditsKeepTheIndexConsistent) {
  PathArray pa;
  pa.RegisterMultiPath("a;b;c", ";");
  EXPECT_FALSE(pa.RegisterPath("b"));
  EXPECT_FALSE(pa.RegisterPath(""));
  EXPECT_FALSE(pa.ReplacePath(0, "c"));  // would collide
  EXPECT_TRUE(pa.ReplacePath(0, "x"));
  EXPECT_EQ(pa.SearchPath("a"), -1);
  EXPECT_TRUE(pa.RegisterPath("a"));
  // The list is x, b, c, a at this point. Removing index 1 moves c and a down by one, and b must
  // leave the lookup table too, or adding it again below would be refused.
  EXPECT_TRUE(pa.DelPath(1));
  EXPECT_FALSE(pa.DelPath(7));
  EXPECT_EQ(Items(pa), (std::vector<std::string>{"x", "c", "a"}));
  EXPECT_EQ(pa.SearchPath("b"), -1);
  EXPECT_TRUE(pa.RegisterPath("b"));

  PathArray copy = pa;
  EXPECT_TRUE(pa.DelPath(0));
  EXPECT_EQ(copy.SearchPath("x"), 0);
  EXPECT_EQ(pa.SearchPath("x"), -1);
  PathArray moved = std::move(copy);
  // The moved list holds x, c, a, b, so b is at index 3.
  EXPECT_EQ(moved.SearchPath("b"), 3);
  EXPECT_FALSE(moved.RegisterPath("c"));
}

TEST(PathArrayTest, LargeListStaysDuplicateFree) {
  PathArray pa;
  std::string text;
  // The modulo makes 50000 lines from 20000 distinct names. The first 20000 lines are all new and
  // in numeric order, so file19999 lands at index 19999 and the later lines merge.
  for (int i = 0; i < 50000; i++) text += "/dir/file" + std::to_string(i % 20000) + "\n";
  EXPECT_EQ(pa.RegisterMultiPath(text), 20000);
  EXPECT_EQ(pa.Num(), 20000);
  EXPECT_EQ(pa.SearchPath("/dir/file19999"), 19999);
  EXPECT_EQ(pa.SearchPath("/dir/file20000"), -1);
}

}  // namespace

}  // namespace util
