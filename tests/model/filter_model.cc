/*
 * Decides for one path at a time whether a filter selects it, by splitting path and patterns at
 * '/' and matching them component by component. Filters::Check() keeps no state of its own: the
 * caller walks from the top, starts with TopState() and passes each directory's result on to its
 * children. Patterns are parsed again on each check.
 */
#include "model/filter_model.h"

namespace model {
namespace {

struct Pattern {
  bool anchored = false, dir = false;
  std::vector<std::string> comps;
};

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find('/', i);
    out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) return out;
    i = j + 1;
  }
}

// "/a/b/" gives anchored, dir and the components "a", "b"; the slashes go before the split, since
// they would otherwise leave empty components.
Pattern Parse(std::string item) {
  Pattern p;
  if (!item.empty() && item[0] == '/') p.anchored = true, item.erase(0, 1);
  if (!item.empty() && item.back() == '/') p.dir = true, item.pop_back();
  p.comps = Split(item);
  return p;
}

// Names and patterns compare exactly: Linux file systems are case-sensitive.
char Fold(char c) { return c; }

bool Glob(const char* p, const char* t) {
  for (; *p; ++p) {
    if (*p == '*') {
      // Tries each tail of the text, the empty one included, so '*' also matches nothing.
      for (const char* s = t;; ++s) {
        if (Glob(p + 1, s)) return true;
        if (!*s) return false;
      }
    }
    if (!*t) return false;
    if (*p == '?') {
      ++t;
      continue;
    }
    if (*p == '[') {
      const char* q = p + 1;
      bool neg = *q == '!' || *q == '^';
      if (neg) ++q;
      bool hit = false;
      for (; *q && *q != ']'; ++q) {
        // A '-' just before ']' is no range: "[a-]" matches 'a' or '-'.
        if (q[1] == '-' && q[2] && q[2] != ']') {
          hit |= Fold(*t) >= Fold(q[0]) && Fold(*t) <= Fold(q[2]);
          q += 2;
        } else {
          hit |= Fold(*q) == Fold(*t);
        }
      }
      if (hit == neg) return false;
      p = q;
      ++t;
      continue;
    }
    if (Fold(*p) != Fold(*t)) return false;
    ++t;
  }
  return !*t;
}

// Whether the last comps.size() components of `path` match `pat` (floating),
// or all of them (anchored, same depth). `prefix`: the path may be shorter
// than the pattern and match its first components.
bool MatchComps(const Pattern& pat, const std::vector<std::string>& path, bool prefix = false) {
  const size_t n = pat.comps.size();
  if (prefix) {
    if (path.size() >= n) return false;
    for (size_t i = 0; i < path.size(); i++)
      if (!GlobMatch(pat.comps[i], path[i])) return false;
    return true;
  }
  // The length test also keeps `off` from wrapping below zero. Floating "b/c" matches "a/b/c" with
  // off = 1.
  if (pat.anchored ? path.size() != n : path.size() < n) return false;
  const size_t off = path.size() - n;
  for (size_t i = 0; i < n; i++)
    if (!GlobMatch(pat.comps[i], path[off + i])) return false;
  return true;
}

}  // namespace

bool GlobMatch(const std::string& pattern, const std::string& text) {
  return Glob(pattern.c_str(), text.c_str());
}

int Filters::TopState() const {
  for (const std::string& i : include)
    if (Parse(i).dir) return kEnter;
  return kIncluded;
}

bool Filters::InLimits(int64_t mtime_ns, int64_t size) const {
  // The limits are kept in 100 ns units, as the engine's times are.
  const int64_t t = mtime_ns / 100;
  if (from_ns && t < from_ns / 100) return false;
  if (to_ns && t > to_ns / 100) return false;
  if (min_size >= 0 && size < min_size) return false;
  if (max_size >= 0 && size > max_size) return false;
  return true;
}

int Filters::Check(const std::string& rel, bool dir, int64_t mtime_ns, int64_t size,
                   int parent_state) const {
  if (!Any()) return kIncluded;
  if (!dir && !InLimits(mtime_ns, size)) return kExcluded;
  if (!PathPatterns()) return kIncluded;
  // In a kEnter directory no file is selected, only directories further down can be.
  if (!dir && parent_state != kIncluded) return kExcluded;
  const std::vector<std::string> path = Split(rel);
  for (const std::string& item : exclude) {
    const Pattern p = Parse(item);
    // A pattern without a trailing '/' is tested against files only. Excludes come first, so they
    // win over includes.
    if (p.dir == dir && MatchComps(p, path)) return kExcluded;
  }
  if (dir && parent_state == kIncluded) return kIncluded;
  bool any_include = false, floating_dir = false;
  for (const std::string& item : include) {
    const Pattern p = Parse(item);
    if (p.dir != dir) continue;
    any_include = true;
    if (MatchComps(p, path)) return kIncluded;
    if (dir && !p.anchored) floating_dir = true;
  }
  // Without includes of this kind the entry inherits its parent's state.
  if (!any_include) return parent_state;
  if (!dir) return kExcluded;
  // A floating pattern may match at any depth, so no directory can be ruled out.
  if (floating_dir) return kEnter;
  for (const std::string& item : include) {
    const Pattern p = Parse(item);
    // With only "/a/b/" included, "a" is entered, "a/b" included and "c" excluded.
    if (p.dir && p.anchored && MatchComps(p, path, /*prefix=*/true)) return kEnter;
  }
  return kExcluded;
}

}  // namespace model
