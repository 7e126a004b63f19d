// The usage text of olx, with CRLF line ends.
#pragma once

namespace app {

// As printed after the banner and for a run that names no sources.
extern const char kUsageText[];
// The same text preceded by an extra CRLF (used after "is not recognized.").
extern const char kUsageTextAfterError[];
// What "olx --help" prints: every option with what it does.
extern const char kHelpText[];

}  // namespace app
