// The checks of verify records for several files at once.
//
// A CheckPool runs a fixed set of worker threads. The owner adds the files of
// a directory level in listing order and takes their outcomes back in the
// same order, so report lines come out exactly as if the files had been
// checked one after the other, while the workers read the records and the
// data of the files ahead. At most `window` files are added and not yet
// taken.
//
// Each worker has its own FileDigester, made once with a buffer of
// `small_limit` bytes, and reads a file of at most that size with a single
// read. For a larger file the worker only reads and settles the record;
// when the record asks for the digest, the outcome comes back with
// `digest_pending` set and the taker computes the digest itself (with a
// digester of its own) and calls FinishCheck. Nothing is allocated per
// file: slots, names and record texts keep their buffers between uses.
//
// Threads: Start, Add, Take, Drain and the destructor belong to one owning
// thread. A worker owns a slot from the moment it claims it until it marks
// it done; the owner touches a slot again only after that, under the lock.
// Descriptors given to Add must stay open until the file's outcome was taken
// or Drain has returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "digest/digest.h"
#include "os/async_io.h"
#include "verify/digest_ring.h"
#include "verify/file_digester.h"
#include "verify/ordered_workers.h"
#include "verify/verify_info.h"

namespace verify {

class CheckPool {
 public:
  struct Options {
    uint32_t workers = 4;
    uint32_t window = 32;                // files added and not taken, at most
    uint32_t small_limit = 1u << 20;     // largest file a worker digests
    bool bypass_cache = true;            // as FileDigester::Init
    CheckMode mode = CheckMode::kCheck;  // verify_read or verify_check
    // Makes each worker's AsyncIo (depth 1); empty: os::NewAsyncIo.
    std::function<std::unique_ptr<os::AsyncIo>(uint32_t)> new_io;
    // Asked by the workers before each read; may be empty.
    AbortFn aborted;
  };

  // What Take hands back.
  struct Result {
    CheckOutcome out;
    // The record asks for the digest of a file too large for the workers:
    // the taker computes it (type out.record.type) and calls FinishCheck.
    bool digest_pending = false;
  };

  CheckPool() = default;
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  // Makes the workers' digesters and starts the workers. False with errno
  // kept when a buffer or a thread cannot be had (nothing is left running).
  bool Start(const Options& opt);

  // True when `window` files are added and not yet taken: Take first.
  bool Full() const { return run_.Full(); }
  // Files added and not yet taken.
  size_t Pending() const { return run_.Pending(); }

  // Queues the file `name` (of `name_len` bytes) in `dirfd`, whose current
  // size is `size`; a final symbolic link is followed only with `follow`.
  // With `examine` false the file is only given its place in the order (an
  // unfollowed link, say): its outcome is empty. Must not be called when
  // Full().
  void Add(int dirfd, const char* name, size_t name_len, bool follow, uint64_t size,
           bool examine = true);

  // Waits for the oldest file added and not taken, and returns its outcome.
  // The result stays valid until the next Add. Must not be called when
  // Pending() is 0.
  Result& Take() { return slots_[run_.Take()].result; }

  // Waits until every file added has been dealt with and forgets them all
  // (used when a level is left early, before its descriptor is closed).
  void Drain() { run_.Drain(); }

 private:
  struct Slot {
    int dirfd = -1;
    std::string name;
    bool follow = false;
    uint64_t size = 0;
    std::string text;  // scratch: the record as read
    Result result;
  };
  struct Worker {
    FileDigester digester;
    digest::TDigest digest;
    uint8_t value[digest::kMaxDigestSize] = {};
  };

  void Check(Worker* w, Slot* s);

  Options opt_;
  std::vector<Slot> slots_;
  std::vector<std::unique_ptr<Worker>> workers_;
  // Declared last: its threads, which use the members above, end first.
  OrderedWorkers run_;
};

}  // namespace verify
