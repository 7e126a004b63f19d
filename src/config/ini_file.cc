/*
 * Loads INI text into ordered sections and entries, edits it in memory and saves it whole. Init
 * reads the file and hands the text to Parse; lookups and edits then act on the current section,
 * an index that SetSection chooses; WriteIni renders the model and replaces the file only if the
 * text differs. Between calls the list always begins with the unnamed section, so the index has
 * something to point at. The lock is counted, and its handle is kept until Clear because its name
 * comes from the path.
 */
#include "config/ini_file.h"

#include <errno.h>

#include <climits>
#include <cstdio>

#include "os/lock_file.h"
#include "os/path.h"
#include "os/whole_file.h"
#include "util/debug.h"
#include "util/hash_table.h"
#include "util/utf8.h"

namespace config {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool HasLineBreak(std::string_view s) {
  // The explicit length 3 brings the NUL into the set; a view built from the bare literal would
  // end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Key or value text as stored: a double-quoted text is taken up to its last
// quote (inner quotes stay, "" is empty); otherwise trailing blanks are cut
// and an empty result fails.
bool Unquote(std::string_view s, std::string* out) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
  s.remove_prefix(i);
  if (!s.empty() && s[0] == '"') {
    // Searching from the end lets inner quotes stand unescaped, as Render writes them: "a"b"
    // yields a"b. Text after the last quote is dropped, and a lone opening quote (last == 0)
    // fails.
    size_t last = s.rfind('"');
    if (last == 0) return false;
    out->assign(s.substr(1, last - 1));
    return true;
  }
  size_t end = s.size();
  while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\t')) end--;
  if (end == 0) return false;
  out->assign(s.substr(0, end));
  return true;
}

// Leading signed decimal number of `s` (at most 100 characters looked at),
// saturated to [lo, hi]; 0 when there are no digits.
int64_t ParseNumber(std::string_view s, int64_t lo, int64_t hi) {
  s = s.substr(0, 100);
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  // Accumulate as a negative number so that the full range fits.
  int64_t v = 0;
  bool over = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    int d = s[i] - '0';
    // Tests whether v * 10 - d would pass INT64_MIN before computing it, since signed overflow is
    // undefined. Division truncates toward zero: with v = -922337203685477580, digit 8 gives that
    // same limit and passes, while 9 gives -922337203685477579 and stops.
    if (v < (INT64_MIN + d) / 10) {
      over = true;
      break;
    }
    v = v * 10 - d;
  }
  if (over) return neg ? lo : hi;
  if (!neg) {
    // INT64_MIN has no positive counterpart, so it must be caught before -v is evaluated. For an
    // int, "2147483648" arrives as v = -2147483648; -v exceeds hi and INT_MAX is returned.
    if (v == INT64_MIN || -v > hi) return hi;
    return -v;
  }
  return v < lo ? lo : v;
}

}  // namespace

// ---- TIniSection ----

int TIniSection::KeyIndex(std::string_view key) const {
  for (size_t i = 0; i < entries_.size(); i++) {
    // Raw lines have an empty key and must be skipped, or an empty search key would match a
    // comment.
    if (!entries_[i].raw && EqualAscii(entries_[i].key, key)) return static_cast<int>(i);
  }
  return -1;
}

bool TIniSection::AddKey(std::string_view key, std::string_view val) {
  if (key.size() + val.size() > kIniMaxEntry) {
    DBG("Too long entry in TIniSection::AddKey\n");
    return false;
  }
  // These refusals mirror Parse, which takes only lines starting with a letter or digit as pairs
  // and splits them at the first '='.
  if (key.empty() || !IsAlnum(key[0]) || key.find('=') != std::string_view::npos ||
      HasLineBreak(key) || HasLineBreak(val)) {
    return false;
  }
  int idx = KeyIndex(key);
  if (idx >= 0) {
    // The entry keeps its place and spelling, so when a file repeats a key, the first line fixes
    // the position and the last accepted one the value.
    entries_[idx].val.assign(val);
    return true;
  }
  entries_.push_back(TIniEntry{std::string(key), std::string(val), false});
  return true;
}

bool TIniSection::AddRaw(std::string_view line) {
  if (line.size() > kIniMaxEntry) {
    DBG("Too long entry in TIniSection::AddKey\n");
    return false;
  }
  if (HasLineBreak(line)) return false;
  entries_.push_back(TIniEntry{std::string(), std::string(line), true});
  return true;
}

bool TIniSection::DelKey(std::string_view key) {
  int idx = KeyIndex(key);
  if (idx < 0) return false;
  entries_.erase(entries_.begin() + idx);
  return true;
}

// The pointer refers into the entry vector and holds only until entries are added, removed or
// moved.
const TIniEntry* TIniSection::SearchKey(std::string_view key) const {
  int idx = KeyIndex(key);
  return idx < 0 ? nullptr : &entries_[idx];
}

void TIniSection::MoveKeyToEnd(std::string_view key) {
  int idx = KeyIndex(key);
  if (idx < 0 || idx + 1 == static_cast<int>(entries_.size())) return;
  // Taken out before the erase, which shifts the later entries down over this slot.
  TIniEntry e = std::move(entries_[idx]);
  entries_.erase(entries_.begin() + idx);
  entries_.push_back(std::move(e));
}

// ---- TInifile ----

TInifile::TInifile() { sections_.push_back(std::make_unique<TIniSection>()); }

TInifile::~TInifile() {
  while (lock_depth_ > 0) UnLock();
}

// Releases every hold, including the caller's, so a Lock taken before Init does not span the load.
// The handle goes too, as the next path needs another lock name.
void TInifile::Clear() {
  while (lock_depth_ > 0) UnLock();
  lock_.reset();
  path_.clear();
  sections_.clear();
  sections_.push_back(std::make_unique<TIniSection>());
  cur_ = 0;
}

bool TInifile::Init(const std::string& path) {
  Clear();
  path_ = path;
  // A failed Lock leaves the depth at 0, which turns the UnLock below into a no-op.
  Lock();
  std::string text;
  bool ok = os::ReadWholeFile(path_, kIniMaxFileSize * 4, &text);
  // Kept because UnLock and the trace may change errno before the caller reads it.
  int saved = errno;
  if (ok) Parse(text);
  UnLock();
  if (!ok) {
    DBG("TInifile: cannot read %s (%d)\n", path_.c_str(), saved);
    errno = saved;
  }
  return ok;
}

void TInifile::Parse(std::string_view text) {
  sections_.clear();
  sections_.push_back(std::make_unique<TIniSection>());
  cur_ = 0;
  // A UTF-8 byte order mark left in place would make a header or key on the first line look like a
  // raw line. Render does not write it back.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  TIniSection* sec = sections_.front().get();
  std::string key, val;
  size_t pos = 0;
  while (pos < text.size()) {
    // CR and LF each end a line, so CRLF yields an extra empty line, which is skipped below.
    size_t eol = text.find_first_of("\r\n", pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty()) continue;
    // A NUL ends the text of a line as far as this format is concerned.
    size_t nul = line.find('\0');
    if (nul != std::string_view::npos) line = line.substr(0, nul);
    if (line.empty()) continue;
    size_t i = 0;
    while (i < line.size() && IsBlank(line[i])) i++;
    std::string_view body = line.substr(i);
    if (!body.empty() && body[0] == '[') {
      // The last bracket closes the name: "[a]b]" names a]b. A repeated header makes a second
      // section, and FindSection returns the first.
      size_t close = body.rfind(']');
      if (close != std::string_view::npos && close > 0) {
        sections_.push_back(std::make_unique<TIniSection>(std::string(body.substr(1, close - 1))));
        sec = sections_.back().get();
        continue;
      }
    } else if (!body.empty() && IsAlnum(body[0])) {
      size_t eq = body.find('=');
      // A failure anywhere in this chain falls through to the raw store: k= has no value text and
      // stays raw, while k="" is a pair with an empty value.
      if (eq != std::string_view::npos && Unquote(body.substr(0, eq), &key) &&
          Unquote(body.substr(eq + 1), &val) && sec->AddKey(key, val)) {
        continue;
      }
    }
    // Stores line, not body, so the indentation of comments survives a save.
    sec->AddRaw(line);
  }
}

int TInifile::FindSection(std::string_view name) const {
  for (size_t i = 0; i < sections_.size(); i++) {
    // The empty name is matched by the flag, not by text, since a "[]" header makes a named
    // section whose name is empty.
    if (name.empty() ? !sections_[i]->named()
                     : sections_[i]->named() && EqualAscii(sections_[i]->name(), name)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

void TInifile::SetSection(std::string_view name) {
  // Must run while cur_ still points at the section being left, and before the search, because the
  // erase shifts later indexes.
  if (cur_ < sections_.size() && sections_[cur_]->named() && sections_[cur_]->Empty()) {
    sections_.erase(sections_.begin() + cur_);
  }
  cur_ = 0;
  int idx = FindSection(name);
  if (idx < 0) {
    sections_.push_back(std::make_unique<TIniSection>(std::string(name)));
    idx = static_cast<int>(sections_.size()) - 1;
  }
  cur_ = static_cast<size_t>(idx);
}

bool TInifile::DelSection(std::string_view name) {
  // Protects the leading section, which the fallback to cur_ = 0 relies on.
  if (name.empty()) return false;
  int idx = FindSection(name);
  if (idx < 0) return false;
  sections_.erase(sections_.begin() + idx);
  // Keeps cur_ on the same section after the shift: with cur_ = 3, deleting index 1 makes it 2.
  // Deleting the current section selects the leading one.
  if (cur_ == static_cast<size_t>(idx)) {
    cur_ = 0;
  } else if (cur_ > static_cast<size_t>(idx)) {
    cur_--;
  }
  return true;
}

bool TInifile::DelKey(std::string_view key) { return Current()->DelKey(key); }

bool TInifile::HasKey(std::string_view key) const { return Current()->SearchKey(key) != nullptr; }

bool TInifile::SetStr(std::string_view key, std::string_view val) {
  return Current()->AddKey(key, val);
}

size_t TInifile::GetStr(std::string_view key, std::string* out, std::string_view def,
                        size_t max_len, bool* found) const {
  const TIniEntry* e = Current()->SearchKey(key);
  if (found) *found = e != nullptr;
  // The default replaces only an absent key; a stored empty value gives an empty string, unlike in
  // GetInt.
  std::string_view v = e ? std::string_view(e->val) : def;
  // Never cut inside a UTF-8 sequence.
  out->assign(util::CutUtf8(v, max_len));
  return out->size();
}

std::string TInifile::GetStr(std::string_view key, std::string_view def) const {
  std::string s;
  GetStr(key, &s, def);
  return s;
}

bool TInifile::SetInt(std::string_view key, int n) { return SetStr(key, std::to_string(n)); }

int TInifile::GetInt(std::string_view key, int def) const {
  const TIniEntry* e = Current()->SearchKey(key);
  if (!e || e->val.empty()) return def;
  // Text without leading digits gives 0, not def: "12px" is 12, "px" is 0.
  return static_cast<int>(ParseNumber(e->val, INT_MIN, INT_MAX));
}

bool TInifile::SetInt64(std::string_view key, int64_t n) { return SetStr(key, std::to_string(n)); }

int64_t TInifile::GetInt64(std::string_view key, int64_t def) const {
  const TIniEntry* e = Current()->SearchKey(key);
  if (!e || e->val.empty()) return def;
  return ParseNumber(e->val, INT64_MIN, INT64_MAX);
}

void TInifile::MoveKeyToEnd(std::string_view key) { Current()->MoveKeyToEnd(key); }

bool TInifile::Render(std::string* out) const {
  out->clear();
  for (const auto& sec : sections_) {
    // An empty section leaves no header, so it is gone after the next save and load.
    if (sec->Empty()) continue;
    if (sec->named()) {
      out->append("[").append(sec->name()).append("]\r\n");
    }
    for (const TIniEntry& e : sec->entries()) {
      if (e.raw) {
        out->append(e.val).append("\r\n");
      } else if (e.key.size() + e.val.size() > kIniMaxEntry) {
        DBG("Too long entry in TInifile::WriteIni\n");
      } else {
        out->append(e.key).append("=\"").append(e.val).append("\"\r\n");
      }
      // Checked after each entry, so on failure out holds an incomplete text slightly over the
      // limit.
      if (out->size() > kIniMaxFileSize) {
        errno = EFBIG;
        return false;
      }
    }
  }
  return true;
}

bool TInifile::WriteIni() {
  if (path_.empty()) {
    errno = ENOENT;
    return false;
  }
  std::string text;
  // Rendering comes before the lock, so a text that is too large returns with nothing to release.
  if (!Render(&text)) return false;
  Lock();
  // A save that changes nothing leaves the file as it is: replacing it
  // costs a flush to the device, and most runs save the same settings.
  std::string now;
  bool ok = (os::ReadWholeFile(path_, text.size() + 1, &now) && now == text) ||
            os::ReplaceFile(path_, text, 0600);
  int saved = errno;
  UnLock();
  errno = saved;
  return ok;
}

std::string TInifile::LockName(std::string_view path) {
  std::string full;
  // An unresolvable path is hashed as given. The hash keeps files of the same name in different
  // directories on separate locks.
  if (!os::FullPath(path, &full)) full.assign(path);
  size_t slash = full.rfind('/');
  std::string base = slash == std::string::npos ? full : full.substr(slash + 1);
  char hex[16];
  snprintf(hex, sizeof(hex), "%x", util::MakeHash32(full));
  return base + "_" + hex;
}

bool TInifile::Lock() {
  // A nested call only counts, so each successful Lock needs its own UnLock.
  if (lock_depth_ > 0) {
    lock_depth_++;
    return true;
  }
  if (!lock_) {
    auto l = std::make_unique<os::NamedLock>();
    if (!l->Open(LockName(path_))) {
      DBG("TInifile: lock unavailable (%d)\n", errno);
      return false;
    }
    // Stored only once Open succeeded, so a later call tries again after a failure.
    lock_ = std::move(l);
  }
  if (!lock_->Lock()) {
    DBG("TInifile: lock failed (%d)\n", errno);
    return false;
  }
  lock_depth_ = 1;
  return true;
}

void TInifile::UnLock() {
  if (lock_depth_ == 0) return;
  // Only the outermost call releases the lock; the handle stays for the next Lock.
  if (--lock_depth_ == 0 && lock_) lock_->Unlock();
}

}  // namespace config
