#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "util/utf16_text.h"

namespace util {

namespace {

TEST(Utf8Test, CutNeverSplitsASequence) {
  const std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // a é € 😀: 1+2+3+4 bytes
  struct Case {
    size_t max;
    size_t want;
  } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3},   {4, 3},  {5, 3},
               {6, 6}, {7, 6}, {9, 6}, {10, 10}, {99, 10}};
  for (const Case& c : cases) EXPECT_EQ(c.want, CutUtf8(s, c.max).size()) << c.max;
  // Bytes that are no UTF-8 at all are cut where asked.
  EXPECT_EQ("\xff\xfe", CutUtf8("\xff\xfe\xfd", 2));
}

TEST(Utf8Test, EncodesWhatDecodesAndUtf16ComesOutTheSame) {
  std::string all;
  for (char32_t v : {U'A', U'\u00e9', U'\u20ac', U'\U0001F600'}) {
    std::string enc;
    EncodeUtf8(v, &enc);
    char32_t back = 0;
    EXPECT_EQ(enc.size(), DecodeUtf8(enc, 0, &back));
    EXPECT_EQ(v, back);
    all += enc;
  }
  // The same four as UTF-16LE (the last one a surrogate pair), then an
  // unpaired surrogate.
  const std::string le("A\0\xe9\0\xac\x20\x3d\xd8\x00\xde\x00\xd8", 12);
  EXPECT_EQ(all + "\xef\xbf\xbd", Utf16LeToUtf8(le));
}

}  // namespace

}  // namespace util
