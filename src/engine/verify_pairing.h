// The verify command's pairs: a source file and its destination copy that
// compare equal by size and time are compared by the whole-file digests of
// both sides, without writing anything, with a "verified" line and count, or
// the verify error; and files that are not compared (missing on one side, or
// different) get their Skip line.
//
// On two drives both sides are read at once: the destination's digest is
// handed to the writer thread (the run's SideTask) while this thread reads
// the source's. On one drive the two are read one after the other here.
//
// Ownership and threads: the reader owns one VerifyPairing and calls it from
// its thread; while Compare runs, the destination side may be read on the
// writer thread. The run context outlives it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "digest/digest.h"
#include "engine/file_stat.h"
#include "engine/reader_config.h"

namespace verify {
class FileDigester;
}  // namespace verify

namespace engine {

class RunContext;

class VerifyPairing {
 public:
  VerifyPairing(RunContext* ctx, const ReaderConfig& cfg);
  ~VerifyPairing();
  VerifyPairing(const VerifyPairing&) = delete;
  VerifyPairing& operator=(const VerifyPairing&) = delete;

  // Compares `src` (in the directory `src_fd`, full path `src_path`) with
  // `dst` (in `dst_fd`, `dst_path`) by digest, with its line and counts;
  // true when the digests match. The paths stay valid until it returns.
  bool Compare(int src_fd, const FileStat* src, const std::string& src_path, int dst_fd,
               const FileStat* dst, const std::string& dst_path);
  // The Skip line of `rec` (full path `path`), a file that is not compared.
  void ListSkipped(const std::string& path, const FileStat* rec);

 private:
  // One side's whole-file digest.
  struct DigestSide {
    std::unique_ptr<verify::FileDigester> digester;  // made on first use
    digest::TDigest digest;
    uint8_t value[digest::kMaxDigestSize] = {};
    bool dst = false;  // counts verifyDstTrans (else verifySrcTrans)
  };

  // The digest of `name` in `dirfd` (record `rec`, full path `path` for
  // messages) into side->value. Reports read failures ("MakeDigest(WaitOvl)")
  // but not a failed open, which is the caller's to report.
  bool MakeDigest(DigestSide* side, int dirfd, const char* name, const FileStat* rec,
                  const std::string& path);

  RunContext* ctx_;
  const ReaderConfig& cfg_;
  DigestSide src_side_;
  DigestSide dst_side_;  // read by the writer thread on two drives
};

}  // namespace engine
