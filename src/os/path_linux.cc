/*
 * Folding is purely textual: FullPath puts the current directory before a relative path, and
 * FoldAbsolutePath splits the result at slashes and rebuilds it from a stack of components.
 */
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "os/path.h"

namespace os {

std::string FoldAbsolutePath(std::string_view abs) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < abs.size()) {
    while (i < abs.size() && abs[i] == '/') ++i;
    size_t j = i;
    while (j < abs.size() && abs[j] != '/') ++j;
    std::string_view c = abs.substr(i, j - i);
    if (c.empty() || c == ".") {
    } else if (c == "..") {
      // At the root there is nothing to pop, so "/../.." folds to "/".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(c);
    }
    i = j;
  }
  std::string out;
  for (auto c : parts) {
    out += '/';
    out += c;
  }
  // Covers an empty `abs` too, on which back() below would be undefined.
  if (out.empty()) return "/";
  // A trailing '/' marks a directory and is kept.
  if (abs.back() == '/') out += '/';
  return out;
}

bool FullPath(std::string_view in, std::string* out) {
  if (in.empty()) {
    errno = ENOENT;
    return false;
  }
  std::string abs;
  if (in.front() != '/') {
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return false;
    abs = buf;
    abs += '/';
  }
  abs.append(in);
  std::string folded = FoldAbsolutePath(abs);
  // The limit applies to the folded result, so a longer input that folds to fit is accepted.
  if (folded.size() > kMaxPath) {
    errno = ENAMETOOLONG;
    return false;
  }
  *out = std::move(folded);
  return true;
}

size_t LastComponentOffset(std::string_view full) {
  size_t p = full.rfind('/');
  return p == std::string_view::npos ? 0 : p + 1;
}

}  // namespace os
