// Names this program shows.
#pragma once

// Prefix of console messages and the name in the run log header.
constexpr char kProgramName[] = "olx";
