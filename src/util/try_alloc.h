// Vector growth that reports a failed allocation as false instead of
// throwing, for sizes that come from settings. Any thread may call these on
// containers it owns.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>

namespace util {

template <typename Vec>
bool TryResize(Vec* v, size_t n) {
  try {
    v->resize(n);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

template <typename Vec>
bool TryReserve(Vec* v, size_t n) {
  try {
    v->reserve(n);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

}  // namespace util
