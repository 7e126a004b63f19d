// Whether a name is a wildcard pattern (the fnmatch forms *, ? and [...]).
// Any thread.
#pragma once

#include <string_view>

namespace util {

inline bool HasWildcard(std::string_view s) {
  return s.find_first_of("*?[") != std::string_view::npos;
}

}  // namespace util
