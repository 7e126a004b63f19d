// The work of the test thread of a drive test run: it takes the reader's
// place and either generates the tree a write test writes (directories
// "dname_N" directly under the destination, files "fname_M" in them, with
// the verifiable pattern of test_pattern.h) and hands it to the ordinary
// writer through the ring, or reads back and checks what a write test left.
//
// Write test: per loop and directory a ReqMakeDir, per file a ReqFile and
// its ReqFileData blocks filled in the ring itself, then ReqLeaveDir (and,
// leaving nothing behind, a ReqDelete of the directory, which the writer
// removes once its unnamed files are closed). Every record has a fresh file
// id: the run's counter in the low 32 bits and a number drawn for the run
// in the 16 bits above, so that files of different runs never look alike.
//
// Read test: each loop reads the files of dname_0, dname_1, ... (up to the
// first missing directory) with several reads in flight straight into the
// engine's buffer, without requests, and checks the pattern unless told not
// to. Within a directory every name up to the highest fname_M found in any
// directory must be there, no file may be shorter than the largest one, and
// the ids must follow one another as the write test drew them; each file
// that fails is reported once and counted as an error.
//
// Ownership and threads: made and used by the test thread alone; the run
// context outlives it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/file_stat.h"
#include "engine/test_plan.h"
#include "os/async_io.h"

namespace engine {

class RunContext;

class DriveTester {
 public:
  DriveTester(RunContext* ctx, const TestPlan& plan);
  ~DriveTester();
  DriveTester(const DriveTester&) = delete;
  DriveTester& operator=(const DriveTester&) = delete;

  // Runs the test and ends the request stream with ReqEnd.
  void Run();
  // Leaving nothing behind: removes what is left of the test's directories
  // once the writer has ended (a stopped run never sent their removal).
  // Only empty directories are removed.
  void RemoveLeftDirs();

 private:
  // ---- Write test (drive_tester.cc) ----
  bool WriteTest();
  bool SendDir(int32_t cmd, uint32_t index);
  bool SendFile(uint32_t index);
  FileStat* MakeRecord(const char* name, bool dir, uint64_t size);

  // ---- Read test (drive_tester_read.cc) ----
  struct ReadDir {
    std::string name;
    uint32_t files = 0;  // highest fname_M + 1
  };
  bool ReadTest();
  // The test's directories and the largest file count and size among them.
  void ListTestDirs(int root, std::vector<ReadDir>* dirs, uint32_t* files, uint64_t* size);
  // Reads and checks one file; false when the directory's reading is to end
  // (a failed read or an abort).
  bool ReadOne(int dirfd, const char* name, uint32_t dir_index, uint32_t file_index, uint32_t files,
               uint64_t size);
  // Counts and reports one bad file.
  void FileError(const std::string& text, int err = 0);

  RunContext* ctx_;
  const TestPlan plan_;
  std::string root_;  // the destination, ending in '/'
  FileStatBuf recs_;
  uint64_t nonce_ = 0;  // bits 32..47 of every file id of this run
  char name_[32];
  std::string path_;  // scratch: the path being worked on, for messages
  uint32_t dirs_sent_ = 0;

  // Read test.
  std::unique_ptr<os::AsyncIo> io_;
  std::vector<os::IoRequest> slots_;
  bool base_known_ = false;
  uint64_t base_id_ = 0;  // the id the first checked file gives fname_0 of dname_0
};

}  // namespace engine
