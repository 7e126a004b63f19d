// UTF-8 helpers for names and patterns. Names are bytes: callers decide what
// an invalid sequence stands for (these helpers only say that it is one).
// Pure functions; any thread may call them.
#pragma once

#include <locale.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes
// there are not a valid, shortest-form sequence of a scalar value.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp);

// Appends the UTF-8 form of scalar value `v`.
void EncodeUtf8(char32_t v, std::string* out);

// `s` cut to at most `max` bytes without splitting a UTF-8 sequence (a cut
// that would fall inside one goes back to its start).
std::string_view CutUtf8(std::string_view s, size_t max);

// The C.UTF-8 character-type locale for the *_l case mappings, or null when
// the system lacks it. Made once, never freed.
locale_t Utf8Locale();

}  // namespace util
