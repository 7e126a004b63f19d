// The olxsum program: digests of files and directory trees.
//
// Single-threaded. A HashTool is made for one command line; Run parses it,
// walks every path argument and prints per-file lines and the totals.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "digest/digest.h"
#include "os/async_io.h"
#include "os/file.h"
#include "util/vbuf.h"

namespace hashtool {

struct HashToolOptions {
  int digest_type = digest::DIGEST_XXH3;
  bool recursive = false;
  bool stop_on_error = true;
  bool use_cache = false;
  bool verbose = false;
  uint64_t io_unit = 1024 * 1024;  // bytes, a multiple of 32 KiB
  uint32_t ovl = 8;
};

// kUsage is a usage error; kHelp asks for the usage text ("-h", "--help").
enum class ParseResult { kRun, kUsage, kHelp, kVersion, kSelfInfo };

// Parses argv[1..]; `paths` receives the path arguments.
ParseResult ParseHashToolArgs(const std::vector<std::string>& args, HashToolOptions* opt,
                              std::vector<std::string>* paths);

class HashTool {
 public:
  explicit HashTool(const HashToolOptions& opt);
  ~HashTool();

  // Walks every path and prints the totals. Returns the exit status.
  int Run(const std::vector<std::string>& paths);

  uint64_t files() const { return files_; }
  uint64_t bytes() const { return bytes_; }

 private:
  bool Setup();
  bool Walk(const std::string& pattern, size_t dir_len);
  bool HashFile(const std::string& path);
  bool HashOpened(const std::string& path, os::ReadFile* f);
  bool HashInOrder(const std::string& dir, const std::string& path);
  bool CompleteSmall(const std::string& dir);
  bool DrainSmall(const std::string& dir);
  void AbandonSmall();
  bool ReadFile(int fd, uint64_t size, const std::string& path);
  void PrintHeader(const std::string& dir_with_slash);
  void Out(const std::string& text);
  void FlushOut();

  HashToolOptions opt_;
  digest::TDigest digest_;
  util::VBuf buf_;
  std::unique_ptr<os::AsyncIo> io_;
  std::vector<os::IoRequest> slots_;
  // Small files with their one read in flight, oldest first.
  struct Small {
    std::string path;
    uint64_t size = 0;
    uint32_t slot = 0;
    os::UniqueFd fd;
  };
  std::deque<Small> small_;
  std::vector<uint32_t> small_free_;
  std::string last_header_;
  bool have_header_ = false;
  std::string out_;
  uint64_t files_ = 0, bytes_ = 0;
};

// Texts written to standard error.
std::string HashToolUsage();
std::string HashToolVersion();
std::string HashToolSelfInfo();

// Entry point used by main().
int OlxSumMain(int argc, char** argv);

}  // namespace hashtool
