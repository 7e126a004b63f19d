// INI text file kept whole in memory.
//
// The file is read into an ordered list of sections; each section holds an
// ordered list of entries, either key = value pairs or raw lines (comments,
// anything that is not a pair) kept as read. The first section has no name
// and holds what precedes the first header. Section and key names compare
// without regard to ASCII letter case; the first spelling seen is kept.
// Values are written back always in double quotes; empty lines are not kept.
//
// Whole loads and whole saves hold a per-user lock named after the file, so
// processes sharing one INI file never interleave. One TInifile is used by
// one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace os {
class NamedLock;
}

namespace config {

// Longest key plus value (and longest raw line) an entry may hold.
constexpr size_t kIniMaxEntry = 0xfff5;
// Largest file text a save produces.
constexpr size_t kIniMaxFileSize = 10 * 1024 * 1024;

struct TIniEntry {
  std::string key;  // empty for a raw line
  std::string val;  // the value, or the whole raw line
  bool raw = false;
};

class TIniSection {
 public:
  TIniSection() = default;  // the leading, unnamed section
  explicit TIniSection(std::string name) : name_(std::move(name)), named_(true) {}

  const std::string& name() const { return name_; }
  bool named() const { return named_; }
  const std::vector<TIniEntry>& entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }

  // Replaces the value of an existing key in place, else appends the pair.
  // Refuses (false) when key and value together are longer than kIniMaxEntry,
  // and a pair that could not be read back as written: a key that does not
  // start with an ASCII letter or digit or holds '=', and a key or value
  // holding CR, LF or NUL (which would let a value forge other lines).
  bool AddKey(std::string_view key, std::string_view val);
  // Appends a raw line; refuses (false) one longer than kIniMaxEntry or one
  // holding CR, LF or NUL.
  bool AddRaw(std::string_view line);
  // Removes the key; false when absent.
  bool DelKey(std::string_view key);
  // The entry of `key` (ASCII case-insensitive), or nullptr.
  const TIniEntry* SearchKey(std::string_view key) const;
  // Moves the key, when present, to the end of the section.
  void MoveKeyToEnd(std::string_view key);

 private:
  int KeyIndex(std::string_view key) const;

  std::string name_;
  bool named_ = false;
  std::vector<TIniEntry> entries_;
};

class TInifile {
 public:
  TInifile();
  ~TInifile();
  TInifile(const TInifile&) = delete;
  TInifile& operator=(const TInifile&) = delete;

  // Remembers `path` and loads the file under the lock. A missing or
  // unreadable file (or a directory) loads as empty; Init then returns false
  // with errno set, which callers may ignore. A lock that cannot be taken
  // (unusable runtime directory) is reported on the debug trace and the file
  // is read anyway: saves replace the file whole, so a reader never sees a
  // torn file.
  bool Init(const std::string& path);
  // Discards every section, forgets the path and drops the lock handle.
  void Clear();
  const std::string& path() const { return path_; }

  // Makes the named section current, creating it at the end when absent; an
  // empty name selects the leading section. A current named section left
  // without entries is removed before switching.
  void SetSection(std::string_view name);
  // Removes the first section of that name and its entries. False when absent.
  bool DelSection(std::string_view name);
  // Sections in file order (for inspection and tests).
  const std::vector<std::unique_ptr<TIniSection>>& sections() const { return sections_; }

  // Key operations act on the current section.
  bool DelKey(std::string_view key);
  bool HasKey(std::string_view key) const;
  bool SetStr(std::string_view key, std::string_view val);
  // Copies the value (or `def` when the key is absent), cut to `max_len`
  // bytes (never inside a UTF-8 sequence), into `out`; returns its length.
  // `found`, when given, tells whether the key was present.
  size_t GetStr(std::string_view key, std::string* out, std::string_view def = {},
                size_t max_len = kIniMaxEntry, bool* found = nullptr) const;
  std::string GetStr(std::string_view key, std::string_view def = {}) const;
  bool SetInt(std::string_view key, int n);
  // An absent or empty value gives `def`; otherwise the leading signed
  // decimal number (0 when there is none; saturated at the type's range).
  int GetInt(std::string_view key, int def) const;
  bool SetInt64(std::string_view key, int64_t n);
  int64_t GetInt64(std::string_view key, int64_t def) const;
  void MoveKeyToEnd(std::string_view key);

  // Parses `text` into the model in place of what it holds (no lock, no
  // file). Used by Init and by tests.
  void Parse(std::string_view text);
  // The file text a save writes.
  bool Render(std::string* out) const;
  // Writes the whole file under the lock: the text goes to a temporary file
  // beside it which then replaces the file, so a failed or interrupted save
  // leaves the old file whole. A new file is created with mode 0600; an
  // existing one keeps its mode. Returns false with errno set on failure.
  bool WriteIni();

  // The per-user lock around whole loads and saves (nestable by count).
  bool Lock();
  void UnLock();
  // Name of the lock for `path`: "<file name>_<hash of the path, hex>".
  static std::string LockName(std::string_view path);

 private:
  TIniSection* Current() const { return sections_[cur_].get(); }
  int FindSection(std::string_view name) const;

  std::string path_;
  std::vector<std::unique_ptr<TIniSection>> sections_;
  size_t cur_ = 0;
  std::unique_ptr<os::NamedLock> lock_;
  int lock_depth_ = 0;
};

}  // namespace config
