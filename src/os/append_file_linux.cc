/*
 * Opens files with O_APPEND, so the kernel positions each write at the current end, and writes
 * through WriteAll's retry loop.
 */
#include <fcntl.h>

#include "os/append_file.h"
#include "os/console.h"

namespace os {

UniqueFd OpenForAppend(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
}

bool AppendText(int fd, std::string_view data) { return WriteAll(fd, data.data(), data.size()); }

}  // namespace os
