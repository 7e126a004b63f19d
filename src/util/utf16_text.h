// Conversion of UTF-16 text (as found in files written on other systems)
// to the UTF-8 used inside the program. Pure function; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// Converts little-endian UTF-16 `bytes` to UTF-8. An unpaired surrogate
// becomes U+FFFD; a final odd byte is ignored.
std::string Utf16LeToUtf8(std::string_view bytes);

}  // namespace util
