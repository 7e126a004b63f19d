#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/console.h"

namespace os {

OutputKind ClassifyOutput(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return OutputKind::kClosed;
  // Both tests matter: /dev/null is a character device but no terminal, so it ends up as kOther.
  if (S_ISCHR(st.st_mode) && ::isatty(fd)) return OutputKind::kTerminal;
  if (S_ISREG(st.st_mode)) return OutputKind::kFile;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return OutputKind::kPipe;
  return OutputKind::kOther;
}

bool WriteAll(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      // An interrupted write moved nothing, so the same range is tried again. On other errors,
      // earlier bytes may already be written.
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= size_t(n);
  }
  return true;
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

int TerminalColumns(int fd) {
  struct winsize ws;
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace os
