// Ordered, duplicate-free list of paths (or patterns, or command words).
//
// Every entry keeps its text as given, a comparison copy (the text itself
// when the list compares exactly, its case-folded form otherwise) and the
// 32-bit hash of that copy. Adding an entry whose comparison copy is already
// present merges it into the existing one (nothing is added). Lookups go
// through a hash table, so large lists stay fast.
//
// Filling from text: items are separated by any of the given separator
// characters; separators and blanks before an item are skipped; a
// double-quoted stretch may hold separators and blanks, and the quote
// characters themselves are removed; trailing blanks of an item are cut;
// empty items are dropped.
//
// A PathArray is owned by one thread at a time; it is copyable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/hash_table.h"

namespace util {

// Case-folds UTF-8 text for comparisons without letter case: every character
// is upper-cased (simple one-to-one Unicode mapping); bytes that are not valid
// UTF-8 stay as they are.
std::string FoldCase(std::string_view text);

// True when `a` and `b` are equal without regard to letter case (FoldCase).
bool EqualNoCase(std::string_view a, std::string_view b);
// Three-way comparison of FoldCase(a) and FoldCase(b) by bytes.
int CompareNoCase(std::string_view a, std::string_view b);

class PathObj : public THashObjT {
 public:
  PathObj(std::string path, std::string key, uint32_t hash);

  const std::string& path() const { return path_; }
  // Comparison copy: the folded text for a case-insensitive list.
  const std::string& key() const { return key_; }
  bool IsSameKey(std::string_view key) const { return key_ == key; }

 private:
  std::string path_;
  std::string key_;
};

class PathArray {
 public:
  enum Case { kCaseSensitive, kCaseInsensitive };
  // How GetMultiPath quotes items.
  enum Quote {
    kNoQuote,      // items as they are
    kQuoteNeeded,  // quote items holding a separator, a blank or a quote
    kQuoteAlways,  // quote every item
  };
  static constexpr const char* kDefaultSeparators = "\r\n";

  explicit PathArray(Case mode = kCaseSensitive);
  PathArray(const PathArray& other);
  PathArray& operator=(const PathArray& other);
  PathArray(PathArray&&) noexcept;
  PathArray& operator=(PathArray&&) noexcept;
  ~PathArray();

  // Removes every entry; the case mode stays.
  void Init();
  // Changes the case mode; the entries are re-keyed (and merged where they
  // now collide).
  void SetCase(Case mode);
  Case case_mode() const { return mode_; }

  int Num() const { return static_cast<int>(objs_.size()); }
  bool Empty() const { return objs_.empty(); }
  // Entry text; `idx` must be in [0, Num()).
  const std::string& Path(int idx) const { return objs_[idx]->path(); }
  const PathObj& Obj(int idx) const { return *objs_[idx]; }

  // Adds one path as it is (no splitting, no trimming). Returns false when it
  // is empty or already present (merged).
  bool RegisterPath(std::string_view path);
  // Splits `text` at any of `separators` (see above) and adds every item.
  // Returns the number of entries added.
  int RegisterMultiPath(std::string_view text, std::string_view separators = kDefaultSeparators);
  // Replaces entry `idx`; false when out of range or when the new text
  // collides with another entry.
  bool ReplacePath(int idx, std::string_view path);
  // Removes entry `idx`; false when out of range.
  bool DelPath(int idx);

  // Index of the entry equal to `path` under the list's case mode, or -1.
  int SearchPath(std::string_view path) const;

  // Joins the entries with `separator` (for example ";" or "\r\n"), quoting
  // as `quote` says; the separator's first character and blanks decide what
  // kQuoteNeeded quotes.
  std::string GetMultiPath(std::string_view separator = "\r\n", Quote quote = kNoQuote) const;

 private:
  std::string MakeKey(std::string_view path) const;
  void Rebuild();

  Case mode_;
  std::vector<std::unique_ptr<PathObj>> objs_;
  THashTblT<PathObj> table_;
};

}  // namespace util
