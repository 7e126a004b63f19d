/*
 * Keeps an ordered list of distinct paths, matched exactly or without regard to case. The vector
 * owns the entries and fixes their order, while the hash table links the same objects by key for
 * lookup. Registering, replacing and searching all build their key with MakeKey, so stored and
 * searched keys agree. Because the table links objects in place, an entry must leave it before it
 * is freed or linked elsewhere, which dictates the order of steps in many methods here.
 */
#include "util/path_array.h"

#include <locale.h>
#include <wctype.h>

#include <utility>

#include "util/utf8.h"

namespace util {

namespace {

using util::DecodeUtf8;
using util::EncodeUtf8;
using util::Utf8Locale;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Buckets for `n` entries: grows in powers of four so that chains stay short.
size_t BucketsFor(size_t n) {
  // Even an empty array gets 64 buckets; 65 entries give 256.
  size_t b = 64;
  while (b < n) b *= 4;
  return b;
}

}  // namespace

std::string FoldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = Utf8Locale();
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A')
                                           : static_cast<char>(c));
      i++;
      continue;
    }
    char32_t cp;
    size_t len = DecodeUtf8(text, i, &cp);
    // A byte that does not decode is copied as it is, and the loop moves on by one.
    if (len == 0) {
      out.push_back(static_cast<char>(c));
      i++;
      continue;
    }
    // Without a locale, only ASCII letters are folded.
    char32_t up = loc ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc)) : cp;
    // A mapping into ASCII (such as the dotless i) would make distinct names
    // collide with plain ASCII ones; keep those characters as they are.
    if (up < 0x80) up = cp;
    EncodeUtf8(up, &out);
    i += len;
  }
  return out;
}

bool EqualNoCase(std::string_view a, std::string_view b) { return FoldCase(a) == FoldCase(b); }

// The order is that of the upper-case bytes: "a" sorts before "_" (0x41 against 0x5f), though its
// raw byte 0x61 would sort after it.
int CompareNoCase(std::string_view a, std::string_view b) {
  std::string fa = FoldCase(a), fb = FoldCase(b);
  int r = fa.compare(fb);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// The hash is dropped here because Register stores it in the entry; callers link each new object
// right after creating it.
PathObj::PathObj(std::string path, std::string key, uint32_t hash)
    : path_(std::move(path)), key_(std::move(key)) {
  (void)hash;
}

PathArray::PathArray(Case mode) : mode_(mode) { table_.Init(BucketsFor(0)); }

PathArray::PathArray(const PathArray& other) : mode_(other.mode_) {
  table_.Init(BucketsFor(other.objs_.size()));
  for (const auto& o : other.objs_) {
    objs_.push_back(std::make_unique<PathObj>(o->path(), o->key(), o->hash_id()));
    table_.Register(objs_.back().get(), o->hash_id());
  }
}

PathArray& PathArray::operator=(const PathArray& other) {
  if (this != &other) {
    // Copying first leaves this array untouched if an allocation throws.
    PathArray copy(other);
    *this = std::move(copy);
  }
  return *this;
}

PathArray::PathArray(PathArray&& other) noexcept : mode_(other.mode_) {
  objs_ = std::move(other.objs_);
  other.objs_.clear();
  // The moved entries are still linked in the other table; this unlinks them, as Rebuild may only
  // link entries that are in no list.
  other.table_.Init(BucketsFor(0));
  Rebuild();
}

PathArray& PathArray::operator=(PathArray&& other) noexcept {
  if (this != &other) {
    // Assigning objs_ frees the old entries, so they have to leave the table first.
    table_.Clear();
    mode_ = other.mode_;
    objs_ = std::move(other.objs_);
    other.objs_.clear();
    other.table_.Init(BucketsFor(0));
    Rebuild();
  }
  return *this;
}

// Unlinks the entries while they are still alive, whatever the order in which the members are
// destroyed.
PathArray::~PathArray() { table_.Clear(); }

void PathArray::Init() {
  table_.Init(BucketsFor(0));
  objs_.clear();
}

std::string PathArray::MakeKey(std::string_view path) const {
  return mode_ == kCaseInsensitive ? FoldCase(path) : std::string(path);
}

void PathArray::Rebuild() {
  table_.Init(BucketsFor(objs_.size()));
  for (const auto& o : objs_) table_.Register(o.get(), o->hash_id());
}

void PathArray::SetCase(Case mode) {
  if (mode == mode_) return;
  mode_ = mode;
  std::vector<std::unique_ptr<PathObj>> old = std::move(objs_);
  objs_.clear();
  table_.Init(BucketsFor(old.size()));
  // Keys depend on the mode, so each path is registered anew. Of paths that now match, such as "a"
  // and "A" once case stops counting, the first one stays.
  for (const auto& o : old) RegisterPath(o->path());
}

bool PathArray::RegisterPath(std::string_view path) {
  if (path.empty()) return false;
  std::string key = MakeKey(path);
  uint32_t hash = MakeHash32(key);
  if (table_.Search(std::string_view(key), hash)) return false;
  objs_.push_back(std::make_unique<PathObj>(std::string(path), std::move(key), hash));
  table_.Register(objs_.back().get(), hash);
  // The 129th entry in 64 buckets triggers a rebuild with 256.
  if (objs_.size() > table_.Buckets() * 2) Rebuild();
  return true;
}

// Splits at any separator character outside quotes, drops the quotes and trims outer blanks. With
// ";" the text a b ; "c " yields "a b" and then "c " with its blank kept. Empty items and paths
// already present are not counted.
int PathArray::RegisterMultiPath(std::string_view text, std::string_view separators) {
  auto is_sep = [&](char c) { return separators.find(c) != std::string_view::npos; };
  int added = 0;
  size_t i = 0, n = text.size();
  std::string item;
  while (i < n) {
    while (i < n && (is_sep(text[i]) || IsBlank(text[i]))) i++;
    if (i >= n) break;
    item.clear();
    bool quoted = false;
    size_t keep = 0;  // bytes up to the last closing quote are never trimmed
    for (; i < n; i++) {
      char c = text[i];
      if (c == '"') {
        quoted = !quoted;
        if (!quoted) keep = item.size();
        continue;
      }
      if (!quoted && is_sep(c)) break;
      item.push_back(c);
    }
    // An unclosed quote runs to the end of the text, and its trailing blanks are kept.
    if (quoted) keep = item.size();
    size_t end = item.size();
    while (end > keep && IsBlank(item[end - 1])) end--;
    item.resize(end);
    if (!item.empty() && RegisterPath(item)) added++;
  }
  return added;
}

bool PathArray::ReplacePath(int idx, std::string_view path) {
  if (idx < 0 || idx >= Num() || path.empty()) return false;
  std::string key = MakeKey(path);
  uint32_t hash = MakeHash32(key);
  PathObj* found = table_.Search(std::string_view(key), hash);
  // A match with the entry itself is allowed, so "a" can be respelled as "A" when case does not
  // count.
  if (found && found != objs_[idx].get()) return false;
  table_.UnRegister(objs_[idx].get());
  objs_[idx] = std::make_unique<PathObj>(std::string(path), std::move(key), hash);
  table_.Register(objs_[idx].get(), hash);
  return true;
}

bool PathArray::DelPath(int idx) {
  if (idx < 0 || idx >= Num()) return false;
  table_.UnRegister(objs_[idx].get());
  // Entries after idx move down by one, so indexes held by a caller change.
  objs_.erase(objs_.begin() + idx);
  return true;
}

int PathArray::SearchPath(std::string_view path) const {
  std::string key = MakeKey(path);
  const PathObj* o = table_.Search(std::string_view(key), MakeHash32(key));
  if (!o) return -1;
  // The table yields the object but not its position, so a hit costs a scan of the vector; a miss
  // does not.
  for (size_t i = 0; i < objs_.size(); i++) {
    if (objs_[i].get() == o) return static_cast<int>(i);
  }
  return -1;
}

std::string PathArray::GetMultiPath(std::string_view separator, Quote quote) const {
  std::string out;
  for (size_t i = 0; i < objs_.size(); i++) {
    const std::string& p = objs_[i]->path();
    if (i > 0) out.append(separator);
    bool q = quote == kQuoteAlways;
    // Each separator character counts on its own: with "; " as separator, a lone ";" in a path is
    // enough to quote it.
    if (quote == kQuoteNeeded) {
      for (char c : p) {
        if (IsBlank(c) || separator.find(c) != std::string_view::npos || c == '\r' || c == '\n') {
          q = true;
          break;
        }
      }
    }
    if (q) out.push_back('"');
    out.append(p);
    if (q) out.push_back('"');
  }
  return out;
}

}  // namespace util
