// What olx's filters select, as the README and the usage text describe
// them, written independently of the engine: wildcard patterns separated
// by ';' (a leading '/' anchors a pattern at the source, a trailing '/'
// makes it match directories only; '*' and '?' never cross a '/'; names
// compare exactly, as the file systems do), and the date and size limits,
// which apply to files only.
//
// Check() gives the state of one entry: kExcluded, kIncluded, or kEnter for
// a directory that is not itself selected but may hold selected entries
// (only include patterns for directories make such states). An entry is
// tested with the state of the directory holding it; the top level's state
// is TopState().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace model {

enum FilterState { kExcluded = 1, kIncluded = 2, kEnter = 3 };

struct Filters {
  std::vector<std::string> include, exclude;
  // Limits in nanoseconds since the epoch / bytes; 0 / -1 mean none.
  int64_t from_ns = 0, to_ns = 0;
  int64_t min_size = -1, max_size = -1;
  // The option texts as given on the command line ("/from_date=20200101").
  std::vector<std::string> args;

  bool PathPatterns() const { return !include.empty() || !exclude.empty(); }
  bool DateOrSize() const { return from_ns || to_ns || min_size >= 0 || max_size >= 0; }
  bool Any() const { return PathPatterns() || DateOrSize(); }
  int TopState() const;
  // `rel` is the path below the source root ("a/b/c"), `dir` whether the
  // entry is a directory (for files the mtime and size count).
  int Check(const std::string& rel, bool dir, int64_t mtime_ns, int64_t size,
            int parent_state) const;
  // Whether the date and size limits alone let a file through.
  bool InLimits(int64_t mtime_ns, int64_t size) const;
};

// One wildcard component match ('*', '?', '[...]').
bool GlobMatch(const std::string& pattern, const std::string& text);

}  // namespace model
