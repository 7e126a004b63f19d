// Console output shared by olx and olxsum.
//
// Text is UTF-8 inside the program. A terminal gets it unchanged, a regular
// file gets it with every LF that is not already preceded by CR turned into
// CRLF, a pipe gets it unchanged. Any thread may call; each call is written
// with one write where it fits.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace util {

// Applies the rule for descriptor `fd` and writes `text`.
bool ConsoleWrite(int fd, std::string_view text);
// printf-style output to standard output.
bool ConsolePrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// printf-style output to standard error.
bool ConsoleErrPrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// LF -> CRLF where the LF is not already preceded by CR. `prev_cr` carries the
// state across calls (the last byte written was a CR).
std::string ToCrlf(std::string_view text, bool* prev_cr);

// vsnprintf into a std::string.
std::string VFormat(const char* fmt, va_list ap);
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace util
