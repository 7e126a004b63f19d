// Text files that grow by appending (logs).
#pragma once

#include <string>
#include <string_view>

#include "os/fd.h"

namespace os {

// Opens `path` for writing at its end, creating it (mode 0644 less the
// umask) when it does not exist. Every write lands at the end even when other
// processes append too. Returns an invalid descriptor with errno set.
UniqueFd OpenForAppend(const std::string& path);

// Writes all of `data` to `fd`, retrying short writes and EINTR.
bool AppendText(int fd, std::string_view data);

}  // namespace os
