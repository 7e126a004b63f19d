/*
 * Compiles wildcard patterns into bit masks and runs a text through them, one bit per automaton
 * state. Add parses a pattern into a local list, appends it behind a start state to elems_, and
 * has Rebuild derive the masks anew. Match then keeps a vector of live states and, for each
 * character from NextChar, shifts it by one and cuts it with the mask from Enter. The shift works
 * because a pattern's states sit side by side in order, and one pattern cannot run into the next
 * because no character enters a start state.
 */
#include "filter/pattern_set.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "util/utf8.h"

namespace filter {
namespace {

// Size of the stack vectors in Match: 2048 / 64 = 32 words. Add refuses a capacity of kMaxStates,
// so words_ reaches 30 at most.
constexpr int kMaxWords = PatternSet::kMaxStates / 64;

// The lower- and upper-case forms of `c`. A mapping that would cross between
// ASCII and the rest (the Kelvin sign and 'k') is not followed, as in
// FoldCase, so such characters keep to themselves.
void CaseForms(char32_t c, char32_t* lower, char32_t* upper) {
  *lower = *upper = c;
  // Raw bytes lie above the last code point and have no case, so they must not reach the locale
  // functions.
  if (c >= kRawByteBase) return;
  if (c < 0x80) {
    if (c >= 'A' && c <= 'Z') *lower = c + 32;
    if (c >= 'a' && c <= 'z') *upper = c - 32;
    return;
  }
  locale_t loc = util::Utf8Locale();
  if (!loc) return;
  char32_t l = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
  char32_t u = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc));
  if (l >= 0x80) *lower = l;
  if (u >= 0x80) *upper = u;
}

// Length of `c` in UTF-16 code units, the unit the capacity rule counts in.
int Utf16Units(char32_t c) { return c >= 0x10000 && c < kRawByteBase ? 2 : 1; }

// Each word's top bit has to carry into the word above, or a pattern would break at a word border:
// state 63 moves to bit 0 of word 1, which is state 64.
void ShiftLeft(const uint64_t* in, uint64_t* out, int words) {
  for (int k = words - 1; k > 0; k--) out[k] = (in[k] << 1) | (in[k - 1] >> 63);
  if (words > 0) out[0] = in[0] << 1;
}

bool AnyCommon(const uint64_t* a, const uint64_t* b, int words) {
  for (int k = 0; k < words; k++) {
    if (a[k] & b[k]) return true;
  }
  return false;
}

}  // namespace

// The caller keeps *pos below s.size(), as the byte is read unchecked. *pos moves on even for
// invalid input, so loops over a text end.
char32_t NextChar(std::string_view s, size_t* pos) {
  size_t i = *pos;
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *pos = i + 1;
    return c;
  }
  char32_t v;
  const size_t len = util::DecodeUtf8(s, i, &v);
  if (len == 0) {
    // A byte that starts no valid sequence stands for itself.
    *pos = i + 1;
    return kRawByteBase + c;
  }
  *pos = i + len;
  return v;
}

// Scanning bytes is enough, because the bytes of a multi-byte UTF-8 character are 0x80 or above
// and cannot pass for a bracket or separator.
int PatternDepth(std::string_view p) {
  int depth = 0;
  bool in_set = false;
  for (size_t i = 0; i < p.size(); i++) {
    char c = p[i];
    if (in_set) {
      if (c == '\\') {
        i++;
      } else if (c == ']') {
        in_set = false;
      }
    } else if (c == '[') {
      in_set = true;
    } else if (c == '/' || c == '\\') {
      depth++;
    }
  }
  return in_set ? -1 : depth;
}

PatternSet::PatternSet(bool case_sensitive) : case_sensitive_(case_sensitive) {}

// Members change only after the last check, which is what leaves the set as it was on failure.
// `units` measures the pattern as written, so it can exceed the number of elements: "a**b" has 4
// units but 3 elements.
bool PatternSet::Add(std::string_view p) {
  std::vector<State> elems;
  int units = 0;
  size_t i = 0;
  // Reads one character of a bracket set, honouring the '\' escape.
  auto set_char = [&](char32_t* out) {
    if (i >= p.size()) return false;
    char32_t c = NextChar(p, &i);
    units += Utf16Units(c);
    if (c == '\\') {
      if (i >= p.size()) return false;
      c = NextChar(p, &i);
      units += Utf16Units(c);
    }
    *out = c;
    return true;
  };
  while (i < p.size()) {
    char32_t c = NextChar(p, &i);
    units += Utf16Units(c);
    State s;
    switch (c) {
      case '*':
        if (!elems.empty() && elems.back().kind == kStar) continue;
        s.kind = kStar;
        break;
      case '?':
        s.kind = kAny;
        break;
      case '/':
      case '\\':
        s.kind = kSeparator;
        break;
      case '[': {
        s.kind = kSet;
        if (i < p.size() && (p[i] == '^' || p[i] == '!')) {
          s.negate = true;
          i++;
          units++;
        }
        for (;;) {
          if (i >= p.size()) return false;  // not closed
          if (p[i] == ']') {
            i++;
            units++;
            break;
          }
          char32_t lo, hi;
          if (!set_char(&lo)) return false;
          hi = lo;
          // "[a-c]" gives the one range {a, c}, while "[a-]" gives {a, a} and then {-, -}.
          if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
            i++;
            units++;
            if (!set_char(&hi)) return false;
            if (hi < lo) return false;
          }
          s.ranges.push_back({lo, hi});
        }
        if (s.ranges.empty()) return false;
        break;
      }
      default:
        s.kind = kLiteral;
        s.ch = c;
        break;
    }
    elems.push_back(std::move(s));
  }
  if (elems.empty()) return false;

  // At most units + 1 states are added, and the rounding leaves room for them: states_ = 100 and
  // units = 30 give 259 / 128 * 128 = 256 for up to 131 states.
  int need = (states_ + units + 129) / 128 * 128;
  if (need >= kMaxStates) return false;
  capacity_ = std::max(capacity_, need);
  State start;
  start.kind = kStart;
  elems_.push_back(start);
  for (State& s : elems) elems_.push_back(std::move(s));
  elems_.back().accept = true;
  states_ = static_cast<int>(elems_.size());
  patterns_++;
  Rebuild();
  return true;
}

// Negation comes last, after the other letter case was tried. Without case sensitivity "[!x-z]"
// thus rejects 'Y': its lower form is found, and found equals negate.
bool PatternSet::SetHas(const State& s, char32_t c) const {
  auto in = [&](char32_t x) {
    for (const Range& r : s.ranges) {
      if (x >= r.lo && x <= r.hi) return true;
    }
    return false;
  };
  bool found = in(c);
  if (!found && !case_sensitive_) {
    char32_t lower, upper;
    CaseForms(c, &lower, &upper);
    found = in(lower) || in(upper);
  }
  return found != s.negate;
}

// Starts from empty masks because a new words_ moves the masks in ascii_, where the one for c
// begins at c * words_.
void PatternSet::Rebuild() {
  words_ = capacity_ / 64;
  auto fresh = [&](std::vector<uint64_t>* v, size_t masks) { v->assign(masks * words_, 0); };
  fresh(&start_, 1);
  fresh(&accept_, 1);
  fresh(&star_, 1);
  fresh(&any_, 1);
  fresh(&ascii_, 128);
  other_.clear();
  other_sets_.clear();
  auto ascii = [&](int c) { return &ascii_[static_cast<size_t>(c) * words_]; };
  auto other = [&](char32_t c) {
    std::vector<uint64_t>& m = other_[c];
    if (m.empty()) m.assign(words_, 0);
    return m.data();
  };
  for (int s = 0; s < states_; s++) {
    const State& st = elems_[s];
    if (st.accept) SetBit(accept_.data(), s);
    switch (st.kind) {
      case kStart:
        SetBit(start_.data(), s);
        break;
      case kLiteral: {
        char32_t forms[3] = {st.ch, st.ch, st.ch};
        // The state is entered under each case form, so Match need not fold the text.
        if (!case_sensitive_) CaseForms(st.ch, &forms[1], &forms[2]);
        for (char32_t f : forms) SetBit(f < 0x80 ? ascii(static_cast<int>(f)) : other(f), s);
        break;
      }
      case kStar:
        SetBit(star_.data(), s);
        [[fallthrough]];
      case kAny:
        SetBit(any_.data(), s);
        for (int c = 0; c < 128; c++) {
          if (c != '/') SetBit(ascii(c), s);
        }
        break;
      case kSeparator:
        SetBit(ascii('/'), s);
        break;
      case kSet:
        for (int c = 0; c < 128; c++) {
          if (SetHas(st, static_cast<char32_t>(c))) SetBit(ascii(c), s);
        }
        // Non-ASCII characters are too many to tabulate, so Enter runs SetHas for them, on plain
        // and negated sets alike.
        other_sets_.push_back(s);
        break;
    }
  }
}

// For ASCII the result points into ascii_ and holds until the next Rebuild. Otherwise it is put
// together from any_, the literals and the sets.
const uint64_t* PatternSet::Enter(char32_t c, uint64_t* scratch) const {
  if (c < 0x80) return &ascii_[static_cast<size_t>(c) * words_];
  std::copy(any_.begin(), any_.end(), scratch);
  auto it = other_.find(c);
  if (it != other_.end()) {
    for (int k = 0; k < words_; k++) scratch[k] |= it->second[k];
  }
  for (int s : other_sets_) {
    if (SetHas(elems_[s], c)) SetBit(scratch, s);
  }
  return scratch;
}

bool PatternSet::Match(std::string_view text, bool* partial) const {
  if (partial) *partial = false;
  if (patterns_ == 0) return false;
  const int w = words_;
  uint64_t cur[kMaxWords], next[kMaxWords], shifted[kMaxWords], scratch[kMaxWords];
  // A '*' may match nothing: a state before a star also makes the star's
  // state alive. Runs of stars are merged when patterns are added, so one
  // step of this closure is enough.
  auto close = [&](uint64_t* d) {
    ShiftLeft(d, shifted, w);
    for (int k = 0; k < w; k++) d[k] |= shifted[k] & star_[k];
  };
  std::copy(start_.begin(), start_.end(), cur);
  close(cur);
  for (size_t pos = 0; pos < text.size();) {
    const uint64_t* enter = Enter(NextChar(text, &pos), scratch);
    ShiftLeft(cur, shifted, w);
    uint64_t alive = 0;
    for (int k = 0; k < w; k++) {
      // A state lives on by moving to the next one or, for a star, by staying. With "a*b" (a = 1,
      // star = 2, b = 3) 'a' leaves {1}, closed to {1, 2}; 'b' then gives {2, 3}, and 3 accepts.
      next[k] = (shifted[k] | (cur[k] & star_[k])) & enter[k];
      alive |= next[k];
    }
    // With no live state nothing later can match; *partial stays false.
    if (!alive) return false;
    close(next);
    std::copy(next, next + w, cur);
  }
  if (partial) {
    ShiftLeft(cur, shifted, w);
    *partial = AnyCommon(shifted, &ascii_[static_cast<size_t>('/') * w], w);
  }
  return AnyCommon(cur, accept_.data(), w);
}

}  // namespace filter
