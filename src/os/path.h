// Path spelling: absolutisation without touching the file system's links.
#pragma once

#include <string>
#include <string_view>

namespace os {

// Longest path this program handles, in bytes.
constexpr size_t kMaxPath = 32767;

// Makes `in` absolute against the current directory and folds ".", ".." and
// repeated '/' lexically; symlinks are not resolved. A trailing '/' of `in`
// is kept (except on "/" itself, which stays "/"). Returns false with errno set
// (ENOENT for an empty path, ENAMETOOLONG past kMaxPath, or getcwd's error).
bool FullPath(std::string_view in, std::string* out);

// Lexical folding of an absolute path; exposed for tests.
std::string FoldAbsolutePath(std::string_view abs);

// Offset of the last component of `full` (the byte after the last '/').
size_t LastComponentOffset(std::string_view full);

}  // namespace os
