// The digest of one whole file, read from the device.
//
// A FileDigester reads a file from start to end with several reads in flight
// through os::AsyncIo and feeds each completed chunk, in file order, to a
// digest::TDigest, straight from the buffer it was read into. The buffers
// (depth chunks, page aligned) and the AsyncIo are made once by Init and
// reused for every file.
//
// Reads bypass the page cache, so that a file written a moment ago is read
// back from the device and not from memory: the file is opened with O_DIRECT
// and read in aligned chunks. When the file system refuses O_DIRECT for the
// file (EINVAL on open, or an alignment this reader cannot keep), it is read
// through the page cache instead, after its dirty pages were written out and
// its cached pages dropped (os::DropCachedPages); on file systems that keep
// data only in memory (tmpfs, ramfs) there is no device to go to and the data
// is read from memory. Init's `bypass_cache` false reads through the cache
// without dropping it.
//
// A zero-length file is never opened: its digest is the empty-input value.
//
// Ownership and threads: one thread uses a FileDigester at a time; the
// TDigest and the output buffer belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "digest/digest.h"
#include "os/async_io.h"
#include "verify/digest_ring.h"

namespace verify {

// Called with the byte count of each chunk fed to the digest, on the
// digesting thread; may be empty.
using ByteFn = std::function<void(uint64_t)>;

class FileDigester {
 public:
  // What made the last Digest call fail.
  enum class Failure {
    kNone,
    kOpen,         // open or status (errno); EISDIR / EINVAL: not a regular file
    kSizeChanged,  // the file's size is not the expected one (errno 0)
    kIssue,        // a read could not be issued (errno)
    kRead,         // a read failed (errno); ENODATA: the file ended early
    kDigest,       // the digest refused the data (errno EINVAL)
    kAborted,      // the abort predicate said so (errno ECANCELED)
  };

  // Smallest and largest chunk; chunks are multiples of 4096 bytes.
  static constexpr uint32_t kMinChunk = 4096;
  static constexpr uint32_t kMaxChunk = 64u << 20;
  // Below this many bytes per read in flight, a small file is read in
  // smaller chunks (at least kMinUnit) so that several reads stay in flight.
  static constexpr uint32_t kMinUnit = 256u << 10;

  FileDigester() = default;
  ~FileDigester();
  FileDigester(const FileDigester&) = delete;
  FileDigester& operator=(const FileDigester&) = delete;

  // Makes the buffers for `depth` reads of at most `chunk` bytes (rounded up
  // to 4096) in flight, through `io` when given (it must take `depth`
  // requests), else os::NewAsyncIo(depth). False with errno kept.
  bool Init(uint32_t chunk, uint32_t depth, bool bypass_cache,
            std::unique_ptr<os::AsyncIo> io = nullptr);

  // Digest of the file `name` in `dirfd` (AT_FDCWD for a path), following a
  // final symbolic link only with `follow`, into `out` (DigestSize bytes of
  // `d`'s type). The file must be `expected_size` bytes long. `d` is Reset
  // first. `aborted` is asked before every read; `on_bytes` hears of every
  // chunk. False with errno kept and failure() saying where; no read is in
  // flight and the file is closed when this returns.
  bool DigestAt(int dirfd, const char* name, bool follow, uint64_t expected_size,
                digest::TDigest* d, uint8_t* out, const AbortFn& aborted = {},
                const ByteFn& on_bytes = {});

  Failure failure() const { return failure_; }
  // No read of this digester is in flight (always so between calls).
  bool Idle() const { return !io_ || io_->Outstanding() == 0; }
  // Whether the last file opened was read with O_DIRECT.
  bool last_direct() const { return last_direct_; }
  uint32_t chunk() const { return chunk_; }
  uint32_t depth() const { return depth_; }

 private:
  bool Fail(Failure f, int err);
  // Bytes per read for a file of `size` bytes.
  uint32_t UnitFor(uint64_t size) const;

  std::unique_ptr<os::AsyncIo> io_;
  std::unique_ptr<os::IoRequest[]> reqs_;
  uint8_t* buf_ = nullptr;  // depth_ * chunk_ bytes, owned
  size_t buf_size_ = 0;
  uint32_t chunk_ = 0;
  uint32_t depth_ = 0;
  bool bypass_cache_ = true;
  bool last_direct_ = false;
  Failure failure_ = Failure::kNone;
};

}  // namespace verify
