// File-system queries and steps used to locate and set up the settings
// directory: the program's own directory, access checks, directory creation,
// copying without overwriting, renames and links.
#pragma once

#include <string>

namespace os {

// Directory holding the running program (from /proc/self/exe). False with
// errno set.
bool ProgramDir(std::string* dir);
// The user's home directory ($HOME, else the password database), or "".
std::string HomeDir();
// True when the effective user is the administrator (uid 0).
bool IsAdmin();

bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);
// True when the user may create and replace files in directory `dir`.
bool IsWritableDir(const std::string& dir);
// Creates `dir` and its missing parents with `mode`. True when it exists as a
// directory afterwards.
bool MakeDirs(const std::string& dir, unsigned mode);
// Copies regular file `from` to `to` only when `to` does not exist (never
// overwriting); the copy gets mode 0600. False with errno set (EEXIST when
// `to` is there).
bool CopyFileNoReplace(const std::string& from, const std::string& to);
// Renames, replacing `to`. False with errno set.
bool RenamePath(const std::string& from, const std::string& to);
// Removes a file (not a directory). False with errno set.
bool RemoveFile(const std::string& path);
// Creates symbolic link `link` -> `target` unless `link` exists.
bool SymlinkIfAbsent(const std::string& target, const std::string& link);

}  // namespace os
