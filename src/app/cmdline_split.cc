/*
 * Cuts a command-line text into tokens in one pass from left to right.
 */
#include "app/cmdline_split.h"

namespace app {

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view text) {
  std::vector<std::string> tokens;
  size_t i = 0;
  const size_t n = text.size();
  while (true) {
    while (i < n && IsBlank(text[i])) ++i;
    if (i >= n) break;
    std::string tok;
    bool quoted = false;
    for (; i < n; ++i) {
      char c = text[i];
      if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && IsBlank(c)) {
        break;
      } else {
        tok += c;
      }
    }
    while (!tok.empty() && IsBlank(tok.back())) tok.pop_back();
    // An empty token here can stem only from quotes, and it is kept. Trimming reaches quoted
    // blanks too: "a " in quotes gives a.
    tokens.push_back(std::move(tok));
  }
  return tokens;
}

}  // namespace app
