/*
 * Converts UTF-16 to UTF-8 unit by unit, joining each surrogate pair into one code point before
 * encoding it.
 */
#include "util/utf16_text.h"

#include <cstdint>

namespace {

void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    *out += char(cp);
  } else if (cp < 0x800) {
    *out += char(0xc0 | (cp >> 6));
    *out += char(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    *out += char(0xe0 | (cp >> 12));
    *out += char(0x80 | ((cp >> 6) & 0x3f));
    *out += char(0x80 | (cp & 0x3f));
  } else {
    *out += char(0xf0 | (cp >> 18));
    *out += char(0x80 | ((cp >> 12) & 0x3f));
    *out += char(0x80 | ((cp >> 6) & 0x3f));
    *out += char(0x80 | (cp & 0x3f));
  }
}

}  // namespace

std::string Utf16LeToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const size_t n = bytes.size() / 2;
  auto unit = [&](size_t i) {
    // The uint8_t casts matter where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and spoil the unit.
    return uint32_t(uint8_t(bytes[2 * i])) | (uint32_t(uint8_t(bytes[2 * i + 1])) << 8);
  };
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = unit(i);
    if (u >= 0xd800 && u < 0xdc00 && i + 1 < n) {
      uint32_t lo = unit(i + 1);
      if (lo >= 0xdc00 && lo < 0xe000) {
        // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        AppendUtf8(0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00), &out);
        ++i;
        continue;
      }
    }
    // Reached by a high half without a low one or by a lone low half; only this unit is consumed,
    // so the next is read normally.
    if (u >= 0xd800 && u < 0xe000) u = 0xfffd;
    AppendUtf8(u, &out);
  }
  return out;
}
