// Creating files that must not exist yet, and directories that may.
#pragma once

#include <string>

#include "os/fd.h"

namespace os {

// Creates `path` for appending only when no entry of that name exists (a
// symlink counts as existing). Returns an invalid descriptor with errno set
// (EEXIST when the name is taken).
UniqueFd CreateNewForAppend(const std::string& path);

// Creates directory `path` (mode 0777 less the umask) unless a directory of
// that name already exists. False with errno set.
bool EnsureDirectory(const std::string& path);

}  // namespace os
