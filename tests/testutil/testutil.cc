/*
 * Gives tests a private directory and environment, files with known contents, and ways to run
 * programs and wait for what they do. A TempDir points OLX_HOME and XDG_RUNTIME_DIR into itself,
 * and programs started here inherit that through `environ`, so it has to exist before they are
 * spawned. Run() collects a program's output and blocks until it ends, while OlxChild returns at
 * once and is polled. The two report exit statuses in the same form. Setup failures mostly throw;
 * waits that run out return false or -1.
 */
#include "testutil/testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testutil {
namespace fs = std::filesystem;

namespace {
// Keeps a variable that was unset apart from one that was set to an empty string.
void SetOrUnset(const char* name, bool had, const std::string& value) {
  if (had)
    setenv(name, value.c_str(), 1);
  else
    unsetenv(name);
}
}  // namespace

TempDir::TempDir(const std::string& in) {
  const char* env = getenv("TMPDIR");
  const std::string base = !in.empty() ? in : env && *env ? env : "/tmp";
  // mkdtemp() replaces the X's in place, so `tmpl` holds the real path afterwards.
  std::string tmpl = base + "/olxtest.XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  // The old values are copied before the setenv() calls below, which may invalidate what getenv()
  // returned.
  if (const char* h = getenv("OLX_HOME")) had_home_ = true, old_home_ = h;
  if (const char* r = getenv("XDG_RUNTIME_DIR")) had_runtime_ = true, old_runtime_ = r;
  MakeDirs(home());
  MakeDirs(runtime());
  chmod(runtime().c_str(), 0700);
  setenv("OLX_HOME", home().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
}

// Puts back the values seen at construction, so TempDirs that overlap must be destroyed in reverse
// order; otherwise a variable is left naming a removed directory.
TempDir::~TempDir() {
  SetOrUnset("OLX_HOME", had_home_, old_home_);
  SetOrUnset("XDG_RUNTIME_DIR", had_runtime_, old_runtime_);
  RemoveTree(path_);
}

// Errors are dropped, and an existing directory is fine; a caller notices a failure when it next
// uses the path.
void MakeDirs(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
}

void WriteFile(const std::string& path, const std::string& data) {
  auto parent = fs::path(path).parent_path();
  if (!parent.empty()) MakeDirs(parent);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f.write(data.data(), std::streamsize(data.size()));
}

// The same size and seed give the same bytes on every run. Whole 8-byte words come first, then one
// generator call per leftover byte: size 11 takes one word and three single bytes. Because of that
// tail, shorter data is not always a prefix of longer data with the same seed.
std::string PatternData(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  std::mt19937_64 rng(seed);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    memcpy(&s[i], &v, 8);
  }
  for (; i < size; ++i) s[i] = char(rng());
  return s;
}

uint64_t WriteSparseFile(const std::string& path, uint64_t size,
                         const std::vector<SparseData>& data) {
  auto parent = fs::path(path).parent_path();
  if (!parent.empty()) MakeDirs(parent);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  // ftruncate() makes the whole file one hole, and only the ranges written below take up space. A
  // range beyond `size` makes the file longer.
  bool ok = ::ftruncate(fd, off_t(size)) == 0;
  for (const SparseData& d : data) {
    const std::string bytes = PatternData(d.length, d.seed);
    ok = ok && ::pwrite(fd, bytes.data(), bytes.size(), off_t(d.offset)) == ssize_t(bytes.size());
  }
  struct stat st {};
  ok = ok && ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path);
  // st_blocks counts units of 512 bytes whatever the file system's block size, so this is the
  // space allocated, not the length.
  return uint64_t(st.st_blocks) * 512;
}

// A file that cannot be opened gives an empty string, just like an empty file; use Exists() to
// tell them apart.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  // Restore permissions that tests took away so that removal succeeds.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           path, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The iterator yields a directory before it descends into it, so opening the permissions here
    // lets the next step enter. Links are left out because chmod() follows them and would change a
    // directory outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  chmod(path.c_str(), 0700);
  fs::remove_all(path, ec);
  if (ec) std::system(("chmod -R u+rwx '" + path + "' 2>/dev/null; rm -rf '" + path + "'").c_str());
}

// lstat() makes a dangling symbolic link count as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsRoot() { return geteuid() == 0; }

bool TakesUserXattrs(const std::string& dir) {
  const std::string probe = dir + "/probe";
  WriteFile(probe, "");
  char v[8];
  // The attribute is absent from the fresh probe file, so a file system that supports user
  // attributes fails with a different error, ENODATA. Only "not supported" counts as no. The probe
  // file stays in `dir`.
  return lgetxattr(probe.c_str(), "user.x", v, sizeof v) >= 0 ||
         (errno != ENOTSUP && errno != EOPNOTSUPP);
}

// Starts argv[0] directly, with no shell and no PATH search, and collects its output until both
// streams close or the time is up. An `env` entry "NAME=value" replaces the inherited variable and
// "NAME=" removes it. Each entry must contain '=', since without one the compared name is empty
// and matches every variable.
RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string& stdout_file, int timeout_sec) {
  RunResult r;
  int outp[2], errp[2];
  // Close-on-exec leaves the child only the copies made by dup2 on 1 and 2, so end of file arrives
  // once those are closed.
  if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_file.empty()) {
    posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  } else {
    // The stdout pipe exists in this case too, but with no writer it reports end of file at once,
    // and the loop below needs no special case.
    posix_spawn_file_actions_addopen(&fa, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  posix_spawn_file_actions_adddup2(&fa, errp[1], 2);

  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool overridden = false;
    for (auto& add : env) {
      // The name keeps its '=', so "A=1" replaces "A=..." but leaves "AB=..." alone.
      auto name = add.substr(0, add.find('=') + 1);
      if (kv.compare(0, name.size(), name) == 0) overridden = true;
    }
    if (!overridden) envs.push_back(kv);
  }
  for (auto& add : env) {
    if (add.back() != '=') envs.push_back(add);
  }
  std::vector<char*> envp, args;
  for (auto& s : envs) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must give up its write ends, or its own copies would keep the pipes open and end of
  // file would never come.
  close(outp[1]);
  close(errp[1]);
  if (rc != 0) {
    close(outp[0]);
    close(errp[0]);
    throw std::runtime_error("spawn failed: " + argv[0]);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_sec);
  pollfd pfd[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  // Both pipes are drained together, so a child that fills one cannot block while the other is
  // being read. The loop ends when the pipes close, not when the child exits: a background process
  // that inherited them keeps it going until the deadline.
  while (open_count > 0) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count());
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(pfd, 2, left);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (pfd[i].fd < 0 || !(pfd[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t k = read(pfd[i].fd, buf, sizeof buf);
      if (k <= 0) {
        close(pfd[i].fd);
        // poll() skips negative descriptors and clears their revents, so a finished pipe can stay
        // in the array.
        pfd[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? r.out : r.err).append(buf, size_t(k));
      }
    }
  }
  for (auto& p : pfd)
    if (p.fd >= 0) close(p.fd);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // An exit code is passed on as it is, and death by a signal gives 128 plus its number, as in a
  // shell: a child killed at the deadline by SIGKILL (9) reports 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

RunResult Shell(const std::string& cmdline, int timeout_sec) {
  return Run({"/bin/sh", "-c", cmdline}, {}, "", timeout_sec);
}

std::string SourcePath(const std::string& rel) {
  const char* s = getenv("OLX_TEST_SRCDIR");
  return std::string(s && *s ? s : OLX_SOURCE_DIR) + "/" + rel;
}

std::string BinPath(const std::string& name) {
  const char* b = getenv("OLX_TEST_BINDIR");
  return std::string(b && *b ? b : OLX_BUILD_DIR) + "/" + name;
}

// Takes two digits per byte, so "4f6c" gives "Ol"; an odd last digit is ignored. std::stoi throws
// when a pair does not start with a hex digit.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // Moving on by one character counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b". A '\r' before the newline stays in the line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

RunResult Olx(const std::vector<std::string>& args, const std::vector<std::string>& env,
              int timeout_sec) {
  std::vector<std::string> argv{BinPath("olx")};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, env, "", timeout_sec);
}

// Output goes to files, not pipes, so the child can run on without anyone draining it, and tests
// can watch those files meanwhile.
OlxChild::OlxChild(const std::vector<std::string>& args, const std::string& out,
                   const std::string& err) {
  std::vector<std::string> argv{BinPath("olx")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers refer to the strings in `argv`, which must not change until the spawn.
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A failed start does not throw. With pid_ at -1 signals are ignored, Ended() stays false and
  // Wait() runs out its time and returns -1.
  if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

OlxChild::~OlxChild() {
  // Once reaped, the process number may belong to another process, so it is signalled only while
  // `done_` is false.
  if (pid_ > 0 && !done_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void OlxChild::Signal(int sig) {
  if (pid_ > 0 && !done_) kill(pid_, sig);
}

bool OlxChild::Ended() {
  if (done_) return true;
  if (pid_ <= 0) return false;
  int st;
  // A child can be reaped only once, so the status is kept for later calls.
  if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
  done_ = true;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

int OlxChild::Wait(double sec) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(sec);
  for (;;) {
    // Tested before the clock, so even a wait of 0 seconds looks once. Running out of time returns
    // -1 and leaves the child running.
    if (Ended()) return status_;
    if (std::chrono::steady_clock::now() >= end) return -1;
    usleep(20000);
  }
}

bool WaitForFile(const std::string& path, off_t size, double sec) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(sec);
  for (;;) {
    struct stat st;
    // With size 0 this waits just for the file to exist. Only the length is compared, so a file
    // extended in advance passes before its data is written.
    if (stat(path.c_str(), &st) == 0 && st.st_size >= size) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    usleep(20000);
  }
}

bool WaitForText(const std::string& path, const std::string& text, double sec) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(sec);
  for (;;) {
    // The whole file is read again on each pass, so text that arrives in pieces is still found.
    if (Exists(path) && Contains(ReadFile(path), text)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    usleep(20000);
  }
}

void WriteSettings(const TempDir& tmp, const std::string& keys) {
  // `keys` lands in the [main] section, so it should be whole "name=value" lines ending in CRLF
  // like those before it.
  WriteFile(tmp.home() + "/Ollivex2.ini", "[main]\r\nini_version=2\r\n" + keys);
}

std::set<std::string> TreeEntries(const std::string& dir) {
  namespace fs = std::filesystem;
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string rel = it->path().lexically_relative(dir).string();
    // Real directories end in '/', while a link to a directory is listed without it, so the set
    // tells the two apart. An iteration error ends the walk with what was gathered so far.
    if (it->is_directory() && !it->is_symlink()) rel += '/';
    out.insert(rel);
  }
  return out;
}

std::string FileLogOf(const std::string& out) {
  std::smatch m;
  // Takes the first such line and needs its CRLF ending. The result is the log's contents, not its
  // path, and is empty when the line is missing or the log cannot be read.
  if (!std::regex_search(out, m, std::regex("<FileLog> ([^\r\n]+)\r\n"))) return "";
  return ReadFile(m[1]);
}

}  // namespace testutil
