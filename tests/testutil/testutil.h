// Helpers shared by the unit and end-to-end tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace testutil {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on
// destruction. While it lives, OLX_HOME and XDG_RUNTIME_DIR point inside it
// so that runs never share settings, logs or the run registry.
class TempDir {
 public:
  // Made in `base` when given, else in $TMPDIR (or /tmp).
  explicit TempDir(const std::string& base = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  // Settings directory and runtime directory made for this test.
  std::string home() const { return path_ + "/.olxhome"; }
  std::string runtime() const { return path_ + "/.olxrun"; }

 private:
  std::string path_;
  std::string old_home_, old_runtime_;
  bool had_home_ = false, had_runtime_ = false;
};

// Creates parent directories as needed and writes `data`.
void WriteFile(const std::string& path, const std::string& data);
// `size` bytes of a deterministic pseudo-random pattern chosen by `seed`.
std::string PatternData(size_t size, uint32_t seed);
std::string ReadFile(const std::string& path);
// Makes `path` a file of `size` bytes that holds PatternData(length, seed)
// at each (offset, length, seed) of `data` and holes everywhere else.
// Returns the bytes the file system allocated for it; a file system without
// holes allocates about `size`, which callers take as a reason to skip.
struct SparseData {
  uint64_t offset, length;
  uint32_t seed;
};
uint64_t WriteSparseFile(const std::string& path, uint64_t size,
                         const std::vector<SparseData>& data);
void MakeDirs(const std::string& path);
void RemoveTree(const std::string& path);
bool Exists(const std::string& path);
bool IsRoot();
// Whether files in `dir` can carry user.* attributes; an empty file "probe"
// is made there to ask.
bool TakesUserXattrs(const std::string& dir);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs argv[0] (a path) with argv, optional environment additions ("NAME=VAL";
// "NAME=" with nothing after '=' removes NAME), and the given standard input
// text. Standard output and error are captured through pipes unless
// `stdout_file` names a file to redirect standard output to.
RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              const std::string& stdout_file = "", int timeout_sec = 120);
// Runs a shell command line (for reference tools); returns its stdout.
RunResult Shell(const std::string& cmdline, int timeout_sec = 120);

// Path of a built program ("olx", "olxsum") in the build directory.
std::string BinPath(const std::string& name);
// Path of `rel` in the source tree.
std::string SourcePath(const std::string& rel);
// Runs the built olx with `args` (and environment additions as Run takes
// them); a run still going after `timeout_sec` is killed.
RunResult Olx(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
              int timeout_sec = 300);
// A started olx process with its standard output and error in files, for
// tests that run it beside other processes. Killed (SIGKILL) and reaped on
// destruction unless it has ended.
class OlxChild {
 public:
  OlxChild(const std::vector<std::string>& args, const std::string& out, const std::string& err);
  ~OlxChild();
  OlxChild(const OlxChild&) = delete;
  OlxChild& operator=(const OlxChild&) = delete;
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Waits up to `sec` seconds; the exit status, 128 + signal, or -1 on
  // time-out.
  int Wait(double sec);
  // True when it has ended (and is reaped).
  bool Ended();

 private:
  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = -1;
};

// Waits up to `sec` seconds until `path` exists and has at least `size`
// bytes.
bool WaitForFile(const std::string& path, off_t size, double sec);
// Waits up to `sec` seconds until the file `path` contains `text`.
bool WaitForText(const std::string& path, const std::string& text, double sec);

// Writes the settings file of the test's own OLX_HOME: the [main] section
// with `keys` ("name=value\r\n" lines).
void WriteSettings(const TempDir& tmp, const std::string& keys);

// The bytes written as lower- or upper-case hexadecimal digits in `hex`.
std::string Unhex(const std::string& hex);

// Whether `hay` contains `needle`, and how many times (overlaps counted).
bool Contains(const std::string& hay, const std::string& needle);
size_t Count(const std::string& hay, const std::string& needle);

// Splits text into lines (without their '\n').
std::vector<std::string> Lines(const std::string& text);

// Every entry below `dir` (links not followed, nor resolved), as paths
// relative to it; directories end in '/'.
std::set<std::string> TreeEntries(const std::string& dir);

// The text of the file log an olx run wrote, found through the "<FileLog>"
// line of its standard output `out`; empty when there is none.
std::string FileLogOf(const std::string& out);

}  // namespace testutil
