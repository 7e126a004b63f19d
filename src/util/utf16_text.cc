/*
 * Reads byte pairs as 16-bit units, joins surrogate pairs into one code point and appends each
 * result as UTF-8.
 */
#include "util/utf16_text.h"

#include <cstdint>

#include "util/utf8.h"

namespace util {

std::string Utf16LeToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const size_t n = bytes.size() / 2;
  auto unit = [&](size_t i) {
    return uint32_t(uint8_t(bytes[2 * i])) | (uint32_t(uint8_t(bytes[2 * i + 1])) << 8);
  };
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = unit(i);
    if (u >= 0xd800 && u < 0xdc00 && i + 1 < n) {
      uint32_t lo = unit(i + 1);
      if (lo >= 0xdc00 && lo < 0xe000) {
        // Units 0xd83d and 0xde00 give 0x10000 + 0xf400 + 0x200 = 0x1f600; the extra increment
        // skips the low half.
        util::EncodeUtf8(0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00), &out);
        ++i;
        continue;
      }
    }
    if (u >= 0xd800 && u < 0xe000) u = 0xfffd;
    util::EncodeUtf8(u, &out);
  }
  return out;
}

}  // namespace util
