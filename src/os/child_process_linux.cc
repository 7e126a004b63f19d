#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "os/child_process.h"

extern char** environ;

namespace os {

namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ok = false, actions_ok = false;
  ~SpawnSetup() {
    if (attr_ok) posix_spawnattr_destroy(&attr);
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
  }
};

int Prepare(SpawnSetup* s, ChildIo io) {
  int rc = posix_spawnattr_init(&s->attr);
  if (rc != 0) return rc;
  s->attr_ok = true;
  rc = posix_spawn_file_actions_init(&s->actions);
  if (rc != 0) return rc;
  s->actions_ok = true;

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  flags |= io == ChildIo::kDetached ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  if ((rc = posix_spawnattr_setflags(&s->attr, flags)) != 0) return rc;
  if ((rc = posix_spawnattr_setsigmask(&s->attr, &none)) != 0) return rc;
  if ((rc = posix_spawnattr_setsigdefault(&s->attr, &all)) != 0) return rc;
  if ((rc = posix_spawnattr_setpgroup(&s->attr, 0)) != 0) return rc;

  posix_spawn_file_actions_t* fa = &s->actions;
  if ((rc = posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0)) != 0) return rc;
  if (io != ChildIo::kInherit) {
    for (int fd : {1, 2}) {
      if ((rc = posix_spawn_file_actions_addopen(fa, fd, "/dev/null", O_WRONLY, 0)) != 0) return rc;
    }
  }
  // Descriptors this process did not mark close-on-exec (a library's
  // socket, say) must not keep files or locks open in the child.
  return posix_spawn_file_actions_addclosefrom_np(fa, 3);
}

}  // namespace

ChildProcess::~ChildProcess() {
  int status;
  if (pid_ > 0) Poll(&status);
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    int status;
    if (pid_ > 0) Poll(&status);
    pid_ = std::exchange(o.pid_, -1);
  }
  return *this;
}

bool ChildProcess::Start(const std::vector<std::string>& argv, ChildIo io) {
  if (pid_ > 0 || argv.empty() || argv[0].empty()) {
    errno = argv.empty() || argv[0].empty() ? ENOENT : EBUSY;
    return false;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnSetup setup;
  int rc = Prepare(&setup, io);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  pid_ = pid;
  return true;
}

bool ChildProcess::Poll(int* status) {
  if (pid_ <= 0) {
    errno = ECHILD;
    return false;
  }
  for (;;) {
    pid_t r = ::waitpid(pid_, status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    // Reaped elsewhere (or never ours): nothing is left to wait for.
    *status = 0;
    pid_ = -1;
    return true;
  }
}

bool ChildProcess::Wait(int* status) {
  if (pid_ <= 0) {
    errno = ECHILD;
    return false;
  }
  for (;;) {
    pid_t r = ::waitpid(pid_, status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    *status = 0;
    break;
  }
  pid_ = -1;
  return true;
}

bool ChildProcess::Signal(int signo) {
  if (pid_ <= 0) {
    errno = ESRCH;
    return false;
  }
  // A detached child leads its session, whose process group has its id too.
  if (::kill(-pid_, signo) == 0) return true;
  return ::kill(pid_, signo) == 0;
}

std::string DescribeWaitStatus(int status) {
  char buf[128];
  if (WIFEXITED(status)) {
    snprintf(buf, sizeof buf, "exited with status %d", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    snprintf(buf, sizeof buf, "was killed by signal %d (%s)", WTERMSIG(status),
             strsignal(WTERMSIG(status)));
  } else {
    snprintf(buf, sizeof buf, "ended with wait status %#x", unsigned(status));
  }
  return buf;
}

bool WaitStatusSuccess(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

bool FindOnPath(std::string_view name, std::string* path) {
  if (name.empty()) return false;
  auto usable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    *path = std::string(name);
    return usable(*path);
  }
  const char* env = getenv("PATH");
  std::string_view dirs = env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate += '/';
    candidate += name;
    if (usable(candidate)) {
      *path = std::move(candidate);
      return true;
    }
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace os
