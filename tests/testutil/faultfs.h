// A test's handle on olx_faultfs: a FUSE mount that passes through to a
// backing directory and corrupts or fails reads and writes of chosen files.
//
//   testutil::FaultFs fs;
//   if (!fs.Mount(backing, mnt)) GTEST_SKIP() << fs.error();
//   fs.FlipByteOnRead("big.bin", 4096);
//   ... read or copy through `mnt` ...
//   fs.Clear();
//
// Rules take effect from the next read or write request after the call
// returns and may be changed at any time while mounted. Each selects files by
// base name, or by path relative to the mount root when the name contains
// '/'. `times` limits how often a rule fires (0: every time), so a fault can
// be made transient; adding a rule or clearing them starts every count
// afresh. A request "covers" an offset when the bytes it transfers
// include it. Every file is served with direct_io: each read(2) or write(2),
// buffered or O_DIRECT, becomes one or more requests to the file system (the
// kernel splits large ones), and nothing is answered from the page cache.
//
// The mount (type fuse.olx_faultfs, no block device, no O_TMPFILE) is usable
// only by root, like the programs the tests run on it; permissions are
// checked by the kernel as on a local file system.
//
// Mount needs root, /dev/fuse and the built olx_faultfs; it returns false
// (with error() saying why) when any is missing, so the test can skip. The
// destructor unmounts and reaps the file system process even when the test
// failed; every wait on it is bounded.
//
// One thread owns a FaultFs; it is neither copyable nor thread-safe.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace testutil {

class FaultFs {
 public:
  FaultFs() = default;
  ~FaultFs();
  FaultFs(const FaultFs&) = delete;
  FaultFs& operator=(const FaultFs&) = delete;

  // Mounts `backing` (an existing directory) on `mountpoint` (an existing,
  // empty directory) and waits until the mount answers.
  bool Mount(const std::string& backing, const std::string& mountpoint);
  // Unmounts and reaps the process; does nothing when not mounted.
  void Unmount();
  bool mounted() const { return pid_ > 0; }
  // The file system process while mounted, else -1.
  pid_t pid() const { return pid_; }
  // Why Mount failed, with the file system's own messages if it printed any.
  const std::string& error() const { return error_; }

  // Reads covering `offset` see that byte XOR 0xFF; the backing file keeps
  // its data.
  bool FlipByteOnRead(const std::string& name, uint64_t offset, uint64_t times = 0);
  // Reads covering `offset` fail with EIO, except the first `after` of them
  // (say, the copy's read of a file whose second read is to fail).
  bool EioOnRead(const std::string& name, uint64_t offset, uint64_t times = 0, uint64_t after = 0);
  // A read that starts before `offset` and covers it returns only the bytes
  // before `offset`; a read that starts at `offset` is served in full, so a
  // reader that carries on after a short count gets all the data.
  bool ShortRead(const std::string& name, uint64_t offset, uint64_t times = 0);
  // Reads stop at `offset` as if the file ended there (its size does not
  // change).
  bool EofOnRead(const std::string& name, uint64_t offset, uint64_t times = 0);
  // Writes covering `offset` store that byte XOR 0xFF in the backing file.
  bool FlipByteOnWrite(const std::string& name, uint64_t offset, uint64_t times = 0);
  // Writes covering `offset` fail, writing nothing, with EIO / ENOSPC.
  bool EioOnWrite(const std::string& name, uint64_t offset, uint64_t times = 0);
  bool EnospcOnWrite(const std::string& name, uint64_t offset, uint64_t times = 0);
  // A read covering `offset` waits until the rule is removed (Clear()),
  // `times` reads at most; Paused() tells when one is waiting. A name
  // starting with '/' is a path from the mount root.
  bool PauseRead(const std::string& name, uint64_t offset, uint64_t times = 1);
  // The same for a write covering `offset`.
  bool PauseWrite(const std::string& name, uint64_t offset, uint64_t times = 1);
  bool Paused() const;
  // Waits until a request is held by a pause rule; false after `timeout_ms`.
  bool WaitPaused(int timeout_ms) const;
  // Removes every rule.
  bool Clear();

 private:
  bool AddRule(const char* kind, const std::string& name, uint64_t offset, uint64_t times,
               uint64_t after = 0);
  bool WriteRules();
  bool WaitExit(int timeout_ms);

  pid_t pid_ = -1;
  std::string state_dir_;  // rules file and the process's output
  std::string mountpoint_;
  std::string error_;
  std::vector<std::string> rules_;
};

// A test with the fault file system mounted at `mnt_` over `backing_`, both
// in the test's own `tmp_`; skipped when it cannot be mounted. A fixture that
// adds to SetUp calls this one first and returns when IsSkipped().
class FaultFsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs(backing_);
    MakeDirs(mnt_);
    if (!fs_.Mount(backing_, mnt_)) GTEST_SKIP() << fs_.error();
  }

  TempDir tmp_;
  const std::string backing_ = tmp_ / "backing";
  const std::string mnt_ = tmp_ / "mnt";
  FaultFs fs_;  // after tmp_: unmounted before the tree goes
};

}  // namespace testutil
