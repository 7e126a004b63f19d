// A set of wildcard patterns of one depth, compiled into one bit-parallel
// automaton, and the matcher that runs it over a '/'-separated path text.
//
// Pattern elements:
//   *       any run of characters (possibly none) that holds no '/'
//   ?       any one character except '/'
//   [...]   one character of the set; "a-z" is a range, '^' or '!' right
//           after '[' negates it (a negated set also matches '/'), and '\'
//           inside the brackets makes the next character literal
//   / or \  a path separator; in the text only '/' separates
//   other   that character; compared without letter case unless the set is
//           case-sensitive
// Characters are Unicode code points decoded from UTF-8; bytes that are not
// valid UTF-8 are characters of their own that only match themselves.
//
// The states of all patterns live in one bit vector whose capacity grows in
// steps of 128 and stays below kMaxStates: adding a pattern of L characters to
// a set that uses n states needs floor((n + L + 129) / 128) * 128 of them.
//
// A PatternSet is built by one thread; once built, Match may be called from
// any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace filter {

class PatternSet {
 public:
  static constexpr int kMaxStates = 2048;

  explicit PatternSet(bool case_sensitive);
  PatternSet(const PatternSet&) = delete;
  PatternSet& operator=(const PatternSet&) = delete;

  // Adds one pattern (separators already stripped by the caller, see
  // PatternDepth). False, with the set unchanged, when the pattern is empty,
  // malformed (an unclosed or empty bracket set, a reversed range) or would
  // take the set to kMaxStates states or more.
  bool Add(std::string_view pattern);

  // True when `text` as a whole matches one of the patterns. When `partial`
  // is given it is set to whether `text` could continue with a '/' into a
  // match (the text is a prefix of a longer match ending a component).
  bool Match(std::string_view text, bool* partial = nullptr) const;

  bool empty() const { return patterns_ == 0; }
  int patterns() const { return patterns_; }
  int states() const { return states_; }
  int capacity() const { return capacity_; }

 private:
  enum Kind : uint8_t { kStart, kLiteral, kAny, kStar, kSeparator, kSet };
  struct Range {
    char32_t lo, hi;
  };
  struct State {
    Kind kind;
    bool accept = false;  // the last state of a pattern
    bool negate = false;
    char32_t ch = 0;            // kLiteral
    std::vector<Range> ranges;  // kSet
  };

  bool SetHas(const State& s, char32_t c) const;
  void Rebuild();
  void SetBit(uint64_t* mask, int state) const { mask[state >> 6] |= uint64_t{1} << (state & 63); }
  // Mask of the states character `c` can enter, in `scratch` when it has to
  // be computed.
  const uint64_t* Enter(char32_t c, uint64_t* scratch) const;

  bool case_sensitive_;
  int patterns_ = 0;
  int states_ = 0;
  int capacity_ = 0;
  int words_ = 0;
  std::vector<State> elems_;  // one per state
  // Masks of `words_` words each.
  std::vector<uint64_t> start_, accept_, star_, any_;
  std::vector<uint64_t> ascii_;  // 128 masks: states entered by each ASCII character
  std::unordered_map<char32_t, std::vector<uint64_t>> other_;  // non-ASCII literals
  std::vector<int> other_sets_;  // kSet states that non-ASCII characters must test
};

// Counts the separators outside brackets of a pattern: its depth. -1 when a
// bracket set is not closed.
int PatternDepth(std::string_view pattern);

// Decodes the character at text[*pos] and advances *pos. Invalid UTF-8 bytes
// come back as kRawByteBase + byte.
inline constexpr char32_t kRawByteBase = 0x110000;
char32_t NextChar(std::string_view text, size_t* pos);

}  // namespace filter
