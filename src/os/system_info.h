// Facts about the running system and program.
#pragma once

#include <string>

namespace os {

// Kernel name, release, version and machine (from uname), for example
// "Linux 6.1.0-18-amd64 #1 SMP ... x86_64". Empty when unknown.
std::string SystemText();

// Absolute path of the running program, or empty when unknown.
std::string ProgramPath();

}  // namespace os

namespace os {

// True when the effective user is root (this system's administrator).
bool IsAdmin();

// True when the calling user may create files in directory `dir`.
bool CanWriteDir(const std::string& dir);

// True when `path` names an existing entry (a final symlink is not followed).
bool EntryExists(const std::string& path);

// True when `path` is a directory (symlinks followed).
bool IsDirectory(const std::string& path);

// Reads standard input until its end, at most `max` bytes. Returns false
// with errno E2BIG when more would follow, or the read error.
bool ReadStdinAll(size_t max, std::string* out);

}  // namespace os
