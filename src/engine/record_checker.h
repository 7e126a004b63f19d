// The verify records of a listing run (verify_read shows them, verify_check
// checks each file against its record): for every file of a level, in
// listing order, its report line and, for a failed check, the count that
// makes the run end with errors and the file log's failure line; the level's
// directory line goes before its first file.
//
// A pool of workers (verify::CheckPool) checks the records of the files
// ahead of the walk; their reads are single reads of small files, and a
// larger file's digest is read on the calling thread when its turn comes.
// Reads of records and of small files are latency bound, so many are kept in
// flight: 16 workers of 1 MiB each, up to 128 files ahead. Without workers
// (they could not be started) every file is checked on the calling thread.
//
// Ownership and threads: the reader owns one RecordChecker and calls it
// from its thread only; the pool's workers touch no state of it. The run
// context outlives it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "digest/digest.h"
#include "engine/file_stat.h"
#include "engine/reader_config.h"

namespace verify {
class CheckPool;
class FileDigester;
}  // namespace verify

namespace engine {

class RunContext;

class RecordChecker {
 public:
  static constexpr uint32_t kWorkers = 16;
  static constexpr uint32_t kWindow = 128;
  static constexpr uint32_t kSmallLimit = 1u << 20;

  RecordChecker(RunContext* ctx, const ReaderConfig& cfg);
  ~RecordChecker();
  RecordChecker(const RecordChecker&) = delete;
  RecordChecker& operator=(const RecordChecker&) = delete;

  // A level's files begin: `dirfd` is their directory (open until
  // EndLevel), `level_path` its path ending in '/', [first, end) the file
  // records of the level in listing order (unchanged until EndLevel).
  void BeginLevel(int dirfd, const std::string& level_path, const FileStat* first,
                  const FileStat* end);
  // The lines of `rec`, the level's next file: every file from `first` on,
  // in order, until the level ends (it may end early).
  void Check(const FileStat* rec);
  // Files handed to the workers and not reported are done with before the
  // level's directory is closed.
  void EndLevel();

 private:
  // Makes pool_; false (and no pool) when its workers cannot be had.
  bool StartPool();
  // Hands the level's files from ahead_ on to the pool while it has room.
  void Feed();
  // The digest of type `type` of `rec`, read on this thread.
  bool Digest(const FileStat* rec, int type, uint8_t* value);
  const char* PathOf(const FileStat* rec);

  RunContext* ctx_;
  const ReaderConfig& cfg_;
  int level_fd_ = -1;
  std::string level_path_;
  const FileStat* ahead_ = nullptr;  // the next file to give the pool
  const FileStat* end_ = nullptr;
  bool dir_listed_ = false;  // the level's directory line is out
  std::string msg_path_;
  std::unique_ptr<verify::FileDigester> digester_;  // made on first use
  digest::TDigest digest_;
  std::unique_ptr<verify::CheckPool> pool_;  // made on the first level with files
};

}  // namespace engine
