/*
 * Turns the typed text of a drive test into a TestPlan. Parse reads the leading letter and '=',
 * cuts the rest into fields with SplitFields and hands them by position to ParseTestSize,
 * ParseDecimal and ParseHex. The fields are views into the caller's text, which has to stay alive
 * and unchanged during the call. A failure is reported as a plain false, and Parse may have filled
 * part of its output by then.
 */
#include "engine/test_plan.h"

#include <string>
#include <vector>

namespace engine {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at commas, then each piece at runs of blanks. False when a field
// is empty ("1,,2", a trailing comma).
bool SplitFields(std::string_view text, std::vector<std::string_view>* out) {
  out->clear();
  // Blank text gives an empty list and succeeds, which lets "r=" through; the empty-piece check
  // below would refuse it.
  if (Trim(text).empty()) return true;
  for (;;) {
    const size_t comma = text.find(',');
    std::string_view piece = Trim(text.substr(0, comma));
    if (piece.empty()) return false;
    while (!piece.empty()) {
      size_t end = 0;
      while (end < piece.size() && !IsBlank(piece[end])) end++;
      out->push_back(piece.substr(0, end));
      piece = Trim(piece.substr(end));
    }
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

bool ParseDecimal(std::string_view s, uint64_t max, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
    if (v > max) return false;
  }
  *out = v;
  return true;
}

bool ParseHex(std::string_view s, uint64_t max, uint64_t* out) {
  // Needs more than two characters, so a bare "0x" keeps its prefix and fails at the 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = v * 16 + uint64_t(d);
    if (v > max) return false;
  }
  *out = v;
  return true;
}

// One term: digits and an optional unit letter.
bool ParseTerm(std::string_view s, int64_t* out) {
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') digits++;
  if (digits == 0 || digits + 1 < s.size()) return false;
  int shift = 0;
  if (digits < s.size()) {
    switch (s[digits]) {
      case 'k':
      case 'K':
        shift = 10;
        break;
      case 'm':
      case 'M':
        shift = 20;
        break;
      case 'g':
      case 'G':
        shift = 30;
        break;
      case 't':
      case 'T':
        shift = 40;
        break;
      case 'p':
      case 'P':
        shift = 50;
        break;
      case 'e':
      case 'E':
        shift = 60;
        break;
      default:
        return false;
    }
  }
  uint64_t v;
  // The limit is scaled down by the unit so that the shift below stays within int64_t: for E it is
  // INT64_MAX >> 60 = 7, so 7E passes and 8E fails.
  if (!ParseDecimal(s.substr(0, digits), uint64_t(INT64_MAX) >> shift, &v)) return false;
  *out = int64_t(v << shift);
  return true;
}

}  // namespace

bool TestPlan::ParseTestSize(std::string_view text, int64_t* out) {
  text = Trim(text);
  const size_t op = text.find_first_of("+-");
  int64_t head;
  // The head must be a whole term: "-1" leaves it empty and fails, and so does a blank just before
  // the sign.
  if (!ParseTerm(text.substr(0, op), &head)) return false;
  if (op == std::string_view::npos) {
    *out = head;
    return true;
  }
  // The rest is one expression, added or subtracted as a whole.
  int64_t rest;
  if (!ParseTestSize(text.substr(op + 1), &rest)) return false;
  int64_t v;
  // Both operands are zero or above here, so only the sum can overflow; a difference can at worst
  // be negative, which the next check refuses.
  if (text[op] == '+' ? __builtin_add_overflow(head, rest, &v)
                      : __builtin_sub_overflow(head, rest, &v))
    return false;
  if (v < 0) return false;
  *out = v;
  return true;
}

bool TestPlan::Parse(std::string_view text, TestPlan* out) {
  *out = TestPlan();
  text = Trim(text);
  if (text.size() < 2 || text[1] != '=' || (text[0] != 'w' && text[0] != 'r')) return false;
  out->write = text[0] == 'w';
  std::vector<std::string_view> f;
  if (!SplitFields(text.substr(2), &f)) return false;
  // Index of the first optional field: 0 for a read test, 3 for a write test. opt is then f[i] and
  // loop f[i + 1].
  size_t i = 0;
  if (out->write) {
    uint64_t dirs, files;
    if (f.size() < 3 || !ParseTestSize(f[0], &out->size) ||
        !ParseDecimal(f[1], UINT32_MAX, &dirs) || !ParseDecimal(f[2], UINT32_MAX, &files) ||
        dirs == 0 || files == 0)
      return false;
    out->dirs = uint32_t(dirs);
    out->files = uint32_t(files);
    i = 3;
  }
  if (f.size() > i + 2) return false;
  uint64_t v;
  if (f.size() > i) {
    // The mask serves as a numeric limit, which works because its bits are contiguous from bit 0:
    // each value up to 7 is a valid combination.
    if (!ParseHex(f[i], kTestOptMask, &v)) return false;
    out->opt = uint32_t(v);
  }
  if (f.size() > i + 1) {
    if (!ParseDecimal(f[i + 1], UINT32_MAX, &v) || v == 0) return false;
    out->loops = uint32_t(v);
  }
  return true;
}

}  // namespace engine
