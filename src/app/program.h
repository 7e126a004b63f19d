// Names this program shows.
#pragma once

namespace app {

// Prefix of console messages and the name in the run log header.
constexpr char kProgramName[] = "olx";

}  // namespace app
