/*
 * Runs the olx_faultfs program as a child process on a backing directory and a mount point, and
 * steers it through a rules file. Mount makes a private state directory, writes an empty rules
 * file, starts the child and waits until the mount shows. The fault methods go through AddRule,
 * which adds a line to `rules_` and writes the whole file anew. Unmount detaches, ends and reaps
 * the child, then removes the state directory, so rules can be added only between the two.
 */
#include "testutil/faultfs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "testutil/testutil.h"

extern char** environ;

namespace testutil {
namespace {

constexpr int kMountTimeoutMs = 10000;
// Unmount can wait this long three times, for the detach, the exit and the end after a kill, so
// about 15 seconds at worst.
constexpr int kExitTimeoutMs = 5000;

std::string RulesPath(const std::string& dir) { return dir + "/rules"; }
std::string LogPath(const std::string& dir) { return dir + "/log"; }

// A file system mounted on a path gives it another device number, which is what Mount polls for.
bool SameDev(const std::string& path, dev_t dev) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_dev == dev;
}

}  // namespace

FaultFs::~FaultFs() { Unmount(); }

// Each way to fail sets `error_`, and those after the state directory is made also remove it, so a
// failed call can be repeated.
bool FaultFs::Mount(const std::string& backing, const std::string& mountpoint) {
  if (mounted()) {
    error_ = "already mounted";
    return false;
  }
  const std::string prog = BinPath("olx_faultfs");
  if (!IsRoot()) {
    error_ = "mounting the fault file system needs root";
    return false;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    error_ = "/dev/fuse is not usable: " + std::string(strerror(errno));
    return false;
  }
  if (access(prog.c_str(), X_OK) != 0) {
    error_ = prog + " is not built (libfuse3 missing?)";
    return false;
  }
  // Must be read before the child starts, as the device number to compare with.
  struct stat before;
  if (stat(mountpoint.c_str(), &before) != 0) {
    error_ = mountpoint + ": " + strerror(errno);
    return false;
  }
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/olxfaultfs.XXXXXX";
  // mkdtemp writes the chosen name over the X characters in the string itself.
  if (!mkdtemp(tmpl.data())) {
    error_ = "mkdtemp: " + std::string(strerror(errno));
    return false;
  }
  state_dir_ = tmpl;
  mountpoint_ = mountpoint;
  rules_.clear();
  // The file has to exist before the start, since its path is passed in --rules.
  if (!WriteRules()) {
    error_ = "cannot write the rules file";
    RemoveTree(state_dir_);
    state_dir_.clear();
    return false;
  }

  // With -f libfuse stays in the foreground. Otherwise it would fork, and `pid_` would name a
  // process that ends while the mount lives on.
  std::vector<std::string> args = {prog,
                                   "--rules=" + RulesPath(state_dir_),
                                   backing,
                                   mountpoint,
                                   "-f",
                                   "-o",
                                   "default_permissions,fsname=olx_faultfs,subtype=olx_faultfs"};
  std::vector<char*> argv;
  // `argv` points into the strings of `args`, so `args` must not change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, LogPath(state_dir_).c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Comes after the open of descriptor 1, so both output streams reach the log that the error
  // texts quote.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // posix_spawn returns its error number and need not set errno.
    error_ = "cannot start " + prog + ": " + strerror(rc);
    RemoveTree(state_dir_);
    state_dir_.clear();
    return false;
  }
  pid_ = pid;

  // Mounted once the mount point's device changes; the process exiting first
  // means the mount failed.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kMountTimeoutMs);
  for (;;) {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      // The child is reaped here and its number may be used again, so `pid_` must not be left for
      // Unmount to signal.
      pid_ = -1;
      error_ = "olx_faultfs failed to mount: " + ReadFile(LogPath(state_dir_));
      RemoveTree(state_dir_);
      state_dir_.clear();
      return false;
    }
    if (!SameDev(mountpoint, before.st_dev)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      // The log is read before Unmount, which deletes it with the state directory.
      error_ = "olx_faultfs did not mount in time: " + ReadFile(LogPath(state_dir_));
      Unmount();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  error_.clear();
  return true;
}

// Polls and reaps the child. ECHILD counts as exited, so a second call after a successful one
// returns true at once.
bool FaultFs::WaitExit(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void FaultFs::Unmount() {
  if (pid_ <= 0) return;
  // Detaching needs no answer from the process, but the kernel still looks
  // the mount point up, which waits on a process that is stopped or stuck:
  // so it runs on its own thread, and if it or the exit takes too long the
  // process is killed, which aborts the connection and frees every waiter.
  // Once detached the file system goes away when its last file is closed.
  std::atomic<bool> detached{false};
  std::thread detach([&] {
    umount2(mountpoint_.c_str(), MNT_DETACH);
    detached = true;
  });
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitTimeoutMs);
  while (!detached && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The kill is sent only while the child has not been reaped, so the number still belongs to it.
  // If the detach hangs, the wait for the exit is skipped.
  if (!detached || !WaitExit(kExitTimeoutMs)) kill(pid_, SIGKILL);
  // Joined only after the possible kill, which is what frees a blocked umount2. The thread uses
  // `detached` and `mountpoint_`, so it must end before this function does.
  detach.join();
  WaitExit(kExitTimeoutMs);
  pid_ = -1;
  RemoveTree(state_dir_);
  state_dir_.clear();
  rules_.clear();
}

bool FaultFs::WriteRules() {
  std::string text;
  for (const auto& r : rules_) text += r + "\n";
  // Renamed into place so the file system never reads a half-written file.
  const std::string tmp = RulesPath(state_dir_) + ".new";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  // close stands first so that it runs even when the write failed.
  ok = close(fd) == 0 && ok;
  return ok && rename(tmp.c_str(), RulesPath(state_dir_).c_str()) == 0;
}

// Writes kind, offset, times, after and name. EioOnRead("a b", 4096, 1, 2) gives "eio 4096 1 2 a
// b". The name comes last so that it may hold blanks, while a newline would end the rule early and
// is refused.
bool FaultFs::AddRule(const char* kind, const std::string& name, uint64_t offset, uint64_t times,
                      uint64_t after) {
  if (!mounted() || name.empty() || name.find('\n') != std::string::npos) return false;
  rules_.push_back(std::string(kind) + " " + std::to_string(offset) + " " + std::to_string(times) +
                   " " + std::to_string(after) + " " + name);
  return WriteRules();
}

// The kind words used from here on are the format of the rules file, so renaming one needs the
// same change in the program that reads it.
bool FaultFs::FlipByteOnRead(const std::string& name, uint64_t offset, uint64_t times) {
  return AddRule("flip", name, offset, times);
}
bool FaultFs::EioOnRead(const std::string& name, uint64_t offset, uint64_t times, uint64_t after) {
  return AddRule("eio", name, offset, times, after);
}
bool FaultFs::ShortRead(const std::string& name, uint64_t offset, uint64_t times) {
  return AddRule("short", name, offset, times);
}
bool FaultFs::EofOnRead(const std::string& name, uint64_t offset, uint64_t times) {
  return AddRule("eof", name, offset, times);
}
bool FaultFs::FlipByteOnWrite(const std::string& name, uint64_t offset, uint64_t times) {
  return AddRule("wflip", name, offset, times);
}
bool FaultFs::EioOnWrite(const std::string& name, uint64_t offset, uint64_t times) {
  return AddRule("weio", name, offset, times);
}
bool FaultFs::EnospcOnWrite(const std::string& name, uint64_t offset, uint64_t times) {
  return AddRule("enospc", name, offset, times);
}

bool FaultFs::PauseRead(const std::string& name, uint64_t offset, uint64_t times) {
  return AddRule("pause", name, offset, times);
}

bool FaultFs::PauseWrite(const std::string& name, uint64_t offset, uint64_t times) {
  return AddRule("wpause", name, offset, times);
}

// Nothing here creates the ".paused" file beside the rules; it is the sign from the other process
// that a pause rule has taken hold.
bool FaultFs::Paused() const {
  return mounted() && access((RulesPath(state_dir_) + ".paused").c_str(), F_OK) == 0;
}

bool FaultFs::WaitPaused(int timeout_ms) const {
  // Counts sleeps and not clock time, so the real wait can be somewhat longer. A timeout of 12
  // checks three times, at 0, 5 and 10, and a timeout of 0 returns false without a check.
  for (int waited = 0; waited < timeout_ms; waited += 5) {
    if (Paused()) return true;
    usleep(5000);
  }
  return false;
}

bool FaultFs::Clear() {
  if (!mounted()) return false;
  // Leaves an empty rules file in place instead of deleting it, so the path given to the child
  // stays valid.
  rules_.clear();
  return WriteRules();
}

}  // namespace testutil
