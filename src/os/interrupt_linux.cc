/*
 * Hands the first signal from the signal handler to an ordinary thread through a pipe. OnSignal
 * counts it and writes its number as one byte; Watch blocks on the other end, calls the stored
 * function once and ends. g_mu guards that function, which OnSignal never touches.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "os/interrupt.h"

namespace os {
namespace {

std::atomic<int> g_count{0};
int g_pipe[2] = {-1, -1};
std::mutex g_mu;
std::function<void(int)> g_handler;

void OnSignal(int signo) {
  int saved = errno;
  if (g_count.fetch_add(1) == 0) {
    unsigned char b = static_cast<unsigned char>(signo);
    ssize_t r = ::write(g_pipe[1], &b, 1);
    (void)r;
  } else {
    // The second interrupt: the default action ends the process.
    ::signal(signo, SIG_DFL);
    ::raise(signo);
  }
  errno = saved;
}

void Watch() {
  unsigned char b;
  for (;;) {
    ssize_t n = ::read(g_pipe[0], &b, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
  // The copy lets the handler run without g_mu held, so it may itself call
  // InstallInterruptHandler.
  std::function<void(int)> h;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    h = g_handler;
  }
  if (h) h(b);
}

}  // namespace

bool InstallInterruptHandler(std::function<void(int)> handler) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_handler = std::move(handler);
  if (g_pipe[0] >= 0) return true;
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return false;
  // The pipe and its reader are set up before the signals are caught, since OnSignal writes to
  // g_pipe[1].
  std::thread(Watch).detach();
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    if (::sigaction(s, &sa, nullptr) != 0) return false;
  }
  return true;
}

int InterruptCount() { return g_count.load(); }

}  // namespace os
