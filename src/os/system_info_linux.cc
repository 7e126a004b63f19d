/*
 * Answers from system calls directly: uname for the kernel text, lstat for an entry, and a read
 * loop for standard input.
 */
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

#include "os/system_info.h"

namespace os {

std::string SystemText() {
  struct utsname u;
  if (::uname(&u) != 0) return std::string();
  std::string s = u.sysname;
  s += ' ';
  s += u.release;
  s += ' ';
  s += u.version;
  s += ' ';
  s += u.machine;
  return s;
}

bool EntryExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool ReadStdinAll(size_t max, std::string* out) {
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    // Checked before appending, so `out` never grows past `max`. Input of exactly `max` bytes
    // passes, as the next read returns 0.
    if (out->size() + size_t(n) > max) {
      errno = E2BIG;
      return false;
    }
    out->append(buf, size_t(n));
  }
}

}  // namespace os
