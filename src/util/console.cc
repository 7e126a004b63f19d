/*
 * Formats printf-style text and writes it to a descriptor in the form its target wants. The print
 * functions build the whole string with VFormat and hand it to ConsoleWrite, which picks the
 * stream's state, classifies the descriptor and passes the text through ToCrlf only for a file.
 * That state carries the last CR from one call to the next.
 */
#include "util/console.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "os/console.h"

namespace util {

namespace {

struct StreamState {
  std::once_flag once;
  os::OutputKind kind = os::OutputKind::kClosed;
  std::mutex mu;
  bool prev_cr = false;
};

StreamState& State(int fd) {
  static StreamState out, err, other;
  return fd == STDOUT_FILENO ? out : fd == STDERR_FILENO ? err : other;
}

}  // namespace

std::string ToCrlf(std::string_view text, bool* prev_cr) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 2);
  bool cr = *prev_cr;
  for (char c : text) {
    if (c == '\n' && !cr) out += '\r';
    out += c;
    cr = (c == '\r');
  }
  *prev_cr = cr;
  return out;
}

bool ConsoleWrite(int fd, std::string_view text) {
  StreamState& st = State(fd);
  if (fd == STDOUT_FILENO || fd == STDERR_FILENO) {
    // The standard streams are classified once per process, so a later redirection goes unnoticed;
    // other descriptors are classified on each call, as their numbers can be reused.
    std::call_once(st.once, [&] { st.kind = os::ClassifyOutput(fd); });
  } else {
    st.kind = os::ClassifyOutput(fd);
  }
  if (st.kind == os::OutputKind::kClosed) return false;
  // Held over both conversion and write, so that prev_cr follows the order in which the bytes go
  // out.
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.kind == os::OutputKind::kFile) {
    std::string crlf = ToCrlf(text, &st.prev_cr);
    return os::WriteAll(fd, crlf.data(), crlf.size());
  }
  return os::WriteAll(fd, text.data(), text.size());
}

std::string VFormat(const char* fmt, va_list ap) {
  char small[1024];
  va_list ap2;
  // The first pass consumes its list, and long text needs a second pass over ap.
  va_copy(ap2, ap);
  int n = vsnprintf(small, sizeof small, fmt, ap2);
  va_end(ap2);
  if (n < 0) return std::string();
  // n leaves out the terminator: 1023 bytes fit, 1024 go to the second pass.
  if (size_t(n) < sizeof small) return std::string(small, size_t(n));
  std::string s(size_t(n), '\0');
  vsnprintf(s.data(), s.size() + 1, fmt, ap);
  return s;
}

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VFormat(fmt, ap);
  va_end(ap);
  return s;
}

bool ConsolePrint(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VFormat(fmt, ap);
  va_end(ap);
  return ConsoleWrite(STDOUT_FILENO, s);
}

bool ConsoleErrPrint(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VFormat(fmt, ap);
  va_end(ap);
  return ConsoleWrite(STDERR_FILENO, s);
}

}  // namespace util
