/*
 * Decodes, encodes and cuts UTF-8 by the bit patterns of lead and continuation bytes, and provides
 * one shared locale. DecodeUtf8 validates what it reads, whereas EncodeUtf8 writes whatever value
 * it gets, so its caller must pass a scalar value.
 */
#include "util/utf8.h"

namespace util {

// Needs i < s.size(), because the first byte is read before the length check. On a 0 return *cp is
// left untouched.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t len;
  char32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    len = 2, v = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3, v = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4, v = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; k++) {
    if ((b(k) & 0xc0) != 0x80) return 0;
    v = (v << 6) | (b(k) & 0x3f);
  }
  // Smallest value allowed for each length; 0xc0 0x80 decodes to 0, below 0x80, and is rejected as
  // overlong.
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *cp = v;
  return len;
}

void EncodeUtf8(char32_t v, std::string* out) {
  if (v < 0x80) {
    out->push_back(static_cast<char>(v));
  } else if (v < 0x800) {
    out->push_back(static_cast<char>(0xc0 | (v >> 6)));
    out->push_back(static_cast<char>(0x80 | (v & 0x3f)));
  } else if (v < 0x10000) {
    out->push_back(static_cast<char>(0xe0 | (v >> 12)));
    out->push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (v & 0x3f)));
  } else {
    out->push_back(static_cast<char>(0xf0 | (v >> 18)));
    out->push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (v & 0x3f)));
  }
}

std::string_view CutUtf8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte dropped; while it is a continuation byte, the cut moves back.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) n--;
  return s.substr(0, n);
}

locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace util
