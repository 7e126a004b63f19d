// Verification of written files by reading them back.
//
// For each file the writer handed over (a VerifyEntry), the Verifier reads
// the destination back from the device (FileDigester) and compares its digest
// with the source digest: the one the copy computed, carried in the entry,
// or, when the run re-reads the source, the digest of a second read of the
// source file made just before. Then:
//
//  - a match counts as verified (links are not counted), may store the
//    verify record on the file (kVfStoreInfo, verify_info.h), may give the
//    file its real last-write time back (kVfMarkTime: copies carry the mark
//    time until verified), and gives the file list a line with the source
//    digest;
//  - a mismatch or a file that could not be read is reported, may store the
//    failed form of the record, and the destination is renamed to
//    NAME.ox_verify_err (default; never over an entry that has that name:
//    NAME(2).ox_verify_err and so on are taken then, and a copy that cannot
//    be renamed gets the times of 1980-01-01), deleted (kVfFailDelete),
//    given the times of 1980-01-01 (kVfFailOldTime) or left as it is
//    (kVfFailNoAction); it is counted as failed and listed with the failure
//    mark and the digest read back.
//
// A file whose write failed is neither read nor counted. An empty file or a
// link is not opened: both sides have the empty-input digest. When the run is
// aborted while a file is being read, that file stays in the ring with the
// ones behind it, for SettleUnverified.
//
// Paths in entries are full paths; files are reached through their parent
// directory (opened a piece at a time when the path is longer than the
// system takes), so trees deeper than PATH_MAX work.
//
// With workers (VerifierConfig::workers), Run hands the small files of the
// entries behind the front of the ring to them, and they read both sides
// while the verify thread acts on the front entry. The reading is all they
// do: reports, counts, records, actions and list lines stay on the verify
// thread, entry by entry in ring order, exactly as without workers.
//
// Ownership and threads: a Verifier belongs to the verify thread, which calls
// Init, then Run (or VerifyOne); the host outlives it and is called from the
// verify thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "digest/digest.h"
#include "os/fd.h"
#include "verify/digest_ring.h"
#include "verify/file_digester.h"
#include "verify/ordered_workers.h"
#include "verify/verify_entry.h"
#include "verify/verify_host.h"

namespace verify {

// Verify flag bits the Verifier acts on; the same values as the engine's VF_*.
constexpr uint32_t kVfVerifySrc = 0x200;      // re-read the source (VF_VERIFY_SRC)
constexpr uint32_t kVfFailDelete = 0x1000;    // VF_FAIL_DELETE
constexpr uint32_t kVfFailOldTime = 0x2000;   // VF_FAIL_OLDTIME
constexpr uint32_t kVfFailNoAction = 0x4000;  // VF_FAIL_NOACTION
constexpr uint32_t kVfStoreInfo = 0x10000;    // VF_STORE_INFO
constexpr uint32_t kVfMarkTime = 0x800000;    // VF_MARK_TIME

// Times given to a failed copy by kVfFailOldTime: 1980-01-01 00:00:00 UTC as
// a FILETIME.
constexpr int64_t kFailedCopyTime = 119600064000000000LL;
// Suffix of a failed copy's new name: NAME.ox_verify_err, or, when that is
// taken, NAME(2).ox_verify_err and so on up to kMaxFailedNames.
inline constexpr char kFailedSuffix[] = ".ox_verify_err";
constexpr int kMaxFailedNames = 1000;

struct VerifierConfig {
  uint32_t verify_flags = 0;  // kVf* bits (other bits are ignored)
  int digest_type = digest::DIGEST_XXH3;
  // The destination volume keeps verify records (user attributes); with
  // kVfStoreInfo, records are written only then.
  bool dst_records = true;
  // A source path's final symbolic link is followed (the run follows links).
  bool follow_src_links = false;
  // Reads bypass the page cache (false: the run reads through it).
  bool bypass_cache = true;
  uint32_t chunk = 1u << 20;  // largest single read
  uint32_t depth = 4;         // reads in flight per file
  // Worker threads that read small files ahead of the one being acted on
  // (0: every file is read by the verify thread), how many entries they may
  // run ahead, and the largest file they read (with a single read each);
  // larger files are read by the verify thread when their turn comes.
  uint32_t workers = 0;
  uint32_t window = 64;
  uint32_t small_limit = 1u << 20;
};

class Verifier {
 public:
  explicit Verifier(VerifyHost* host);
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // Sets up the digests and read buffers. False with errno kept when the
  // digest type is unknown (EINVAL) or memory cannot be had; the host
  // reports it.
  bool Init(const VerifierConfig& cfg);

  // Verifies one file and acts on the outcome. True when it verified.
  bool VerifyOne(const VerifyEntry& e);

  // The verify thread's loop: takes entries from `ring` in order, verifies
  // each and pops it once done, until the end entry (popped too; returns
  // true), or the ring is closed and empty, or the run is aborted (false).
  // An entry not acted on because the run stopped stays in the ring.
  bool Run(DigestRing* ring);

  // After a stopped run, once nothing adds to `ring` any more: every written
  // file left in it counts as failed and gets the time of 1980-01-01 (unless
  // copies carry the mark time until verified, which shows they are not),
  // so that no copy that was never read back looks verified and the next run
  // copies it again; what needs no reading is verified as at any time. Pops
  // everything; returns how many files it handled.
  size_t SettleUnverified(DigestRing* ring);

 private:
  enum class Side { kSrc, kDst };

  // How the reading of one side went.
  struct SideRead {
    bool tried = false;  // the side was read (not empty, not carried in the entry)
    bool ok = false;
    bool parent_failed = false;  // its directory could not be opened (err)
    FileDigester::Failure failure = FileDigester::Failure::kNone;
    int err = 0;
    uint64_t bytes = 0;  // bytes read and not yet counted
    // The side could not be opened or read (too many open files, EIO ...):
    // that says nothing about the copy's data. A file that ends before its
    // size (ENODATA) was read, and is short.
    bool Unreadable() const {
      return parent_failed || failure == FileDigester::Failure::kOpen ||
             failure == FileDigester::Failure::kIssue ||
             (failure == FileDigester::Failure::kRead && err != ENODATA);
    }
  };
  // Both sides of one entry, read ahead or on the verify thread.
  struct Job {
    const VerifyEntry* e = nullptr;  // in the ring until popped
    bool inline_read = false;        // the verify thread reads it when its turn comes
    SideRead src, dst;
    uint8_t src_val[digest::kMaxDigestSize] = {};
    uint8_t dst_val[digest::kMaxDigestSize] = {};
    bool stopped = false;  // left alone: the run stopped while it was read
  };
  // What one reading thread reads with.
  struct Reader {
    FileDigester* digester;
    digest::TDigest* src_digest;
    digest::TDigest* dst_digest;
    std::string* parent_buf;
    bool live;  // count bytes and pace as they come (the verify thread)
  };
  struct Worker {
    FileDigester digester;
    digest::TDigest src_digest, dst_digest;
    std::string parent_buf;
  };

  // Whether the source of `e` is read again: with kVfVerifySrc, and for an
  // entry whose copy took no digest on the way.
  bool ReReads(const VerifyEntry& e) const;
  // Reads what `j->e` needs of both sides into `j`, reporting nothing.
  void ReadJob(const Reader& rd, Job* j);
  // Reads one side of `e` into `out`, reporting nothing.
  void ReadSide(const Reader& rd, const VerifyEntry& e, Side side, uint8_t* out, SideRead* r);
  // Reports what made a side fail (nothing for an aborted read).
  void ReportSide(const VerifyEntry& e, Side side, const SideRead& r);
  // Acts on a read job: reports, records, actions, list line and counts.
  bool Finish(Job* j);
  // Run with workers: gives the pool the entries behind the front.
  void Feed(DigestRing* ring);
  bool RunPooled(DigestRing* ring);
  // Makes dst_dir_ / dst_name_ refer to `e`'s destination; false with errno.
  bool OpenDstParent(const VerifyEntry& e);
  void StoreRecord(const VerifyEntry& e, bool done);
  // Reports a failed file and, with `act`, renames, deletes or re-dates it
  // as the verify flags say; without, the report alone.
  void FailAction(const VerifyEntry& e, uint32_t err_bits, bool act);
  // The failure action of the settings on `e`, reported after the text in
  // msg_ (which says what failed).
  void ActOnFailure(const VerifyEntry& e);
  // Marks `j` as left alone because the run stopped while it was read.
  bool Stopped(Job* j);
  // Renames the destination (its parent open) to the first free failed
  // name, into new_name_; `*number` is 0 for NAME.ox_verify_err. False with
  // errno set when no name could be had.
  bool RenameFailed(int* number);
  // Gives the file its last-write time back; reports and returns false when
  // that fails.
  bool RestoreTime(const VerifyEntry& e);
  void List(const VerifyEntry& e, uint32_t kind, const uint8_t* digest);
  void Report(const char* text, const char* path, bool sys_msg, int err);
  // Lower-case hex of `len` bytes into `out` (2 * len + 1 bytes).
  static void Hex(const uint8_t* v, size_t len, char* out);

  VerifyHost* host_;
  VerifierConfig cfg_;
  size_t dsize_ = 0;
  digest::TDigest src_digest_, dst_digest_;
  FileDigester digester_;
  AbortFn aborted_;
  ByteFn src_bytes_, dst_bytes_;
  Job job_;  // VerifyOne's

  // Per entry.
  uint8_t src_val_[digest::kMaxDigestSize] = {};
  uint8_t dst_val_[digest::kMaxDigestSize] = {};
  os::UniqueFd dst_dir_;            // the destination's parent, when opened
  int dst_dirfd_ = -1;              // dst_dir_ or AT_FDCWD; -1 when not opened
  const char* dst_name_ = nullptr;  // the destination's name relative to dst_dirfd_

  // Text buffers reused from file to file.
  std::string parent_buf_;
  std::string msg_;
  std::string new_name_;
  char hex_[2 * digest::kMaxDigestSize + 1] = {};
  char hex2_[2 * digest::kMaxDigestSize + 1] = {};

  // Workers and their ring of jobs (Run with workers only), and the helper
  // that re-reads the source of a large file while the verify thread reads
  // its destination (side_job_ is the job it works on). The OrderedWorkers
  // are declared last so that their threads stop before anything they use
  // goes.
  std::vector<Job> jobs_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::unique_ptr<Worker> side_;
  Job* side_job_ = nullptr;
  OrderedWorkers run_;
  OrderedWorkers side_run_;
};

}  // namespace verify
