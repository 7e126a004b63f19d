/*
 * Writes time-stamped debug lines to standard error or to a file. A single sink reads the
 * environment once, when it is constructed at load time, and after that its settings stay fixed;
 * printing builds a line on the stack and takes the lock just for the write.
 */
#include "util/debug.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "os/clock.h"
#include "os/console.h"

namespace util {

namespace {

constexpr size_t kMaxLine = 4095;

struct DebugSink {
  bool enabled = false;
  int fd = -1;
  uint64_t start_ms = 0;
  std::mutex mu;
  DebugSink() {
    start_ms = os::TickMs();
    const char* v = getenv("OLX_DEBUG");
    if (!v || !*v || strcmp(v, "0") == 0) return;
    enabled = true;
    if (strcmp(v, "1") == 0) {
      fd = STDERR_FILENO;
    } else {
      fd = ::open(v, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      // A file that cannot be opened turns debug output off without a message.
      if (fd < 0) enabled = false;
    }
  }
};

DebugSink& Sink() {
  static DebugSink sink;
  return sink;
}

// Taken at load time so the clock starts with the process.
[[maybe_unused]] DebugSink& g_sink_init = Sink();

}  // namespace

bool DebugEnabled() { return Sink().enabled; }

void DebugVPrint(const char* fmt, va_list ap) {
  DebugSink& s = Sink();
  if (!s.enabled) return;
  char line[kMaxLine + 1];
  uint64_t t = os::TickMs() - s.start_ms;
  // 12345 ms after the start gives "0012.34".
  int n = snprintf(line, sizeof line, "%04d.%02d: [%4x]: ", int(t / 1000), int((t % 1000) / 10),
                   os::ThreadId());
  if (n < 0) return;
  int m = vsnprintf(line + n, sizeof line - size_t(n), fmt, ap);
  // vsnprintf returns the length the full text would have had, so the sum can pass the buffer and
  // is cut to kMaxLine below. On a format error the prefix alone is written.
  size_t len = size_t(n) + (m < 0 ? 0 : size_t(m));
  if (len > kMaxLine) len = kMaxLine;
  std::lock_guard<std::mutex> lock(s.mu);
  os::WriteAll(s.fd, line, len);
}

void DebugPrint(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  DebugVPrint(fmt, ap);
  va_end(ap);
}

}  // namespace util
