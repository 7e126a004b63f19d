// Path list files: a text file naming one source path per line.
#pragma once

#include <string>

namespace util {
class PathArray;
}  // namespace util

namespace app {

enum class PathListEncoding {
  kUtf16,     // UTF-16LE, an optional FF FE mark first
  kEightBit,  // UTF-8 with an optional EF BB BF mark; other bytes are taken as they are
};

// Reads `file` whole and adds each line to `list` (lines split at CR and LF,
// double quotes group and are removed, empty lines skipped, a path already in
// the list not added twice). Returns true when at least one path was added;
// false (errno set where the system failed) when the file cannot be opened
// or read whole, or names no new path (errno ENODATA). Any thread; `list`
// belongs to the caller.
bool LoadPathListFile(const std::string& file, PathListEncoding enc, util::PathArray* list);

}  // namespace app
