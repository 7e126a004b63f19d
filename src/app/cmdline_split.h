// Splitting a command-line text into tokens.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace app {

// Tokens are separated by blanks and tabs outside double quotes. A double
// quote toggles quoting and is removed; a backslash is an ordinary character
// (it never escapes a quote). Leading blanks are skipped and trailing blanks
// of a token are trimmed. A pair of quotes with nothing between them is an
// empty token. Thread-safe (pure function).
std::vector<std::string> SplitCommandLine(std::string_view text);

}  // namespace app
