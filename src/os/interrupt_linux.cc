#include <pthread.h>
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
std::mutex g_mu;
std::function<void(int)> g_handler;  // guarded by g_mu
bool g_started = false;              // guarded by g_mu

// The only thread that takes the signals: every other thread has them
// blocked, so that a thread waiting in the kernel (say on a network file
// system) never holds a signal back.
void Watch(sigset_t set) {
  for (;;) {
    int signo = 0;
    if (::sigwait(&set, &signo) != 0) continue;
    if (g_count.fetch_add(1) == 0) {
      std::function<void(int)> h;
      {
        std::lock_guard<std::mutex> lock(g_mu);
        h = g_handler;
      }
      // On a thread of its own, so that a second signal is taken at once
      // even while the handler works.
      if (h) std::thread([h, signo] { h(signo); }).detach();
      continue;
    }
    // The second interrupt: the signal's default action ends the process.
    ::signal(signo, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signo);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signo);
    ::_exit(128 + signo);
  }
}

}  // namespace

bool InstallInterruptHandler(std::function<void(int)> handler) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_handler = std::move(handler);
  if (g_started) return true;
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal the program was started with ignored (nohup's SIGHUP, a
    // background job's SIGINT) stays ignored.
    struct sigaction old = {};
    if (::sigaction(s, nullptr, &old) != 0) return false;
    if (old.sa_handler != SIG_IGN) sigaddset(&set, s);
  }
  // Blocked here, the signals stay blocked in every thread started later.
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    errno = err;
    return false;
  }
  std::thread(Watch, set).detach();
  g_started = true;
  return true;
}

int InterruptCount() { return g_count.load(); }

void ExitAtOnce(int status) { ::_exit(status); }

}  // namespace os
