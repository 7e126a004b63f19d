/*
 * Caps a wanted count of open files by the process's descriptor limit.
 */
#include "engine/open_budget.h"

#include <algorithm>
#include <cstdint>

#include "os/file.h"

namespace engine {

size_t OpenFileShare(size_t wanted, size_t fraction, size_t least) {
  const int64_t limit = os::RaiseOpenFileLimit();
  if (limit <= 0 || fraction == 0) return wanted;
  // With limit 256, fraction 8 and least 40, 32 rises to 40.
  const size_t share = std::max(size_t(uint64_t(limit) / fraction), least);
  return std::min(wanted, share);
}

}  // namespace engine
