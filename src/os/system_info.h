// Facts about the running system, and small queries the command line needs.
#pragma once

#include <cstddef>
#include <string>

namespace os {

// Kernel name, release, version and machine (from uname), for example
// "Linux 6.1.0-18-amd64 #1 SMP ... x86_64". Empty when unknown.
std::string SystemText();

// True when `path` names an existing entry (a final symlink is not followed).
bool EntryExists(const std::string& path);

// Reads standard input until its end, at most `max` bytes. Returns false
// with errno E2BIG when more would follow, or the read error.
bool ReadStdinAll(size_t max, std::string* out);

}  // namespace os
