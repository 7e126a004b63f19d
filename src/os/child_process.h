// Child processes started without a shell: the commands, the sound player
// and the power command that end a run.
//
// A ChildProcess is owned and used by one thread. The child is started with
// posix_spawnp: the program is looked up on PATH when its name holds no '/',
// the arguments reach it byte for byte, and nothing is ever interpreted by a
// shell. It gets the default action for every signal, an empty signal mask,
// no descriptor of this process beyond 0, 1 and 2 (standard input is
// /dev/null), and a process group of its own, so that signalling it reaches
// everything it started and a terminal's Ctrl-C reaches only this process.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace os {

enum class ChildIo {
  kInherit,   // standard output and error shared with this process
  kQuiet,     // standard output and error on /dev/null
  kDetached,  // as kQuiet, in a session of its own: left to run on its own
};

class ChildProcess {
 public:
  ChildProcess() = default;
  // Reaps the child when it has ended; one still running is left to run
  // (once this process ends, init reaps it).
  ~ChildProcess();
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `argv[0]` with `argv` and this process's environment. False with
  // errno set (ENOENT, EACCES, ENOEXEC...) when it could not be started; a
  // program that is missing or not executable fails here, not later.
  bool Start(const std::vector<std::string>& argv, ChildIo io);
  // Started and not reaped yet.
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Reaps the child if it has ended, without waiting. True once it has
  // ended; `*status` then holds its wait status.
  bool Poll(int* status);
  // Waits for the child to end and reaps it.
  bool Wait(int* status);
  // Sends `signo` to the child's process group. False when the child is not
  // running (or the system refuses, errno set).
  bool Signal(int signo);

 private:
  pid_t pid_ = -1;
};

// "exited with status 3", "was killed by signal 9 (Killed)".
std::string DescribeWaitStatus(int status);
// True when `status` says the child exited with status 0.
bool WaitStatusSuccess(int status);

// The first executable regular file named `name` in the directories of
// PATH (a name holding '/' is taken as it is). False when there is none.
bool FindOnPath(std::string_view name, std::string* path);

}  // namespace os
