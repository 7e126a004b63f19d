/*
 * Digests a file through a rotating set of buffer slots: DigestAt tops up the reads in flight,
 * takes one back, feeds it to the digest and refills the freed slot. This relies on Reap returning
 * requests in submission order, both for the digest and for slot reuse. Init must succeed before a
 * non-empty file is digested, and error exits after the initial checks go through Fail, which
 * cancels outstanding reads.
 */
#include "verify/file_digester.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "os/file.h"
#include "os/fs_ops.h"
#include "os/memory.h"
#include "os/page_cache.h"

namespace verify {

namespace {

uint64_t RoundUp(uint64_t n, uint64_t a) { return (n + a - 1) / a * a; }

}  // namespace

FileDigester::~FileDigester() {
  // Reads still in flight write into buf_, so they are cancelled before it is released.
  if (io_) io_->CancelAll();
  os::ReleaseMemory(buf_, buf_size_);
}

bool FileDigester::Init(uint32_t chunk, uint32_t depth, bool bypass_cache,
                        std::unique_ptr<os::AsyncIo> io) {
  chunk = static_cast<uint32_t>(RoundUp(std::clamp(chunk, kMinChunk, kMaxChunk), kMinChunk));
  if (depth == 0) depth = 1;
  if (!io) io = os::NewAsyncIo(depth);
  if (!io) return false;
  const size_t size = size_t(chunk) * depth;
  void* p = os::ReserveIoMemory(size);
  if (!p) return false;
  if (!os::CommitMemory(p, size)) {
    int saved = errno;
    os::ReleaseMemory(p, size);
    errno = saved;
    return false;
  }
  if (io_) io_->CancelAll();
  os::ReleaseMemory(buf_, buf_size_);
  io_ = std::move(io);
  reqs_ = std::make_unique<os::IoRequest[]>(depth);
  buf_ = static_cast<uint8_t*>(p);
  buf_size_ = size;
  chunk_ = chunk;
  // An AsyncIo with a smaller depth lowers the number of slots used; buffers and requests were
  // sized for the larger count.
  depth_ = std::min(depth, io_->Depth());
  bypass_cache_ = bypass_cache;
  return true;
}

bool FileDigester::Fail(Failure f, int err) {
  // Cancelling comes before errno is set, so it cannot overwrite the reported error, and before
  // DigestAt closes the file.
  if (io_) io_->CancelAll();
  failure_ = f;
  errno = err;
  return false;
}

// With 8 MiB chunks and depth 4, a 4 MiB file has 1 MiB per read, so the unit doubles from 256 KiB
// to 1 MiB and four reads run together.
uint32_t FileDigester::UnitFor(uint64_t size) const {
  const uint32_t ways = std::min<uint32_t>(depth_, 20);
  if (ways < 2 || chunk_ <= kMinUnit || size >= uint64_t(ways) * chunk_) return chunk_;
  uint64_t per = size / ways;
  uint32_t unit = kMinUnit;
  while (uint64_t(unit) * 2 <= per && unit * 2 <= chunk_) unit *= 2;
  return unit;
}

bool FileDigester::DigestAt(int dirfd, const char* name, bool follow, uint64_t expected_size,
                            digest::TDigest* d, uint8_t* out, const AbortFn& aborted,
                            const ByteFn& on_bytes) {
  failure_ = Failure::kNone;
  last_direct_ = false;
  if (!d->Reset()) return Fail(Failure::kDigest, EINVAL);
  if (expected_size == 0) {
    d->GetZeroVal(out);
    return true;
  }
  if (!buf_) return Fail(Failure::kIssue, EINVAL);

  os::ReadFile file;
  if (!os::OpenForRead(dirfd, name, bypass_cache_, os::kDirectMemAlign, !follow, &file))
    return Fail(Failure::kOpen, errno);
  if (!S_ISREG(file.mode)) return Fail(Failure::kOpen, S_ISDIR(file.mode) ? EISDIR : EINVAL);
  if (file.size != expected_size) return Fail(Failure::kSizeChanged, 0);
  last_direct_ = file.direct;
  const int fd = file.fd.get();
  if (bypass_cache_ && !file.direct && !os::DropCachedPages(fd)) return Fail(Failure::kOpen, errno);
  os::AdviseSequential(fd);

  const uint64_t align = file.direct ? std::max<uint32_t>(file.offset_align, 512) : 1;
  const uint32_t unit = UnitFor(expected_size);
  uint64_t next = 0;  // file offset of the next read to issue
  uint64_t done = 0;  // bytes fed to the digest
  uint64_t issued = 0;
  while (done < expected_size) {
    while (io_->Outstanding() < depth_ && next < expected_size) {
      if (aborted && aborted()) return Fail(Failure::kAborted, ECANCELED);
      const uint32_t slot = static_cast<uint32_t>(issued % depth_);
      os::IoRequest& r = reqs_[slot];
      const uint64_t want = std::min<uint64_t>(unit, expected_size - next);
      r = os::IoRequest();
      r.fd = fd;
      // Slots are spaced by chunk_ even when the unit is smaller, so they never overlap.
      r.buf = buf_ + size_t(slot) * chunk_;
      r.offset = next;
      // Direct reads need aligned lengths: with 4096 alignment, a 10000-byte file asks for 12288
      // bytes but requires only 10000. Only the last read can be partial, so earlier ones keep the
      // offsets at multiples of the unit.
      r.length = static_cast<uint32_t>(RoundUp(want, align));
      r.min_length = static_cast<uint32_t>(want);
      if (!io_->Submit(&r)) return Fail(Failure::kIssue, errno);
      next += want;
      ++issued;
    }
    io_->Flush();
    os::IoRequest* r = io_->Reap();
    if (!r) return Fail(Failure::kRead, EIO);
    if (r->error) return Fail(Failure::kRead, r->error);
    // The file got shorter since it was opened.
    if (r->transferred < r->min_length) return Fail(Failure::kRead, ENODATA);
    // Only the required bytes are fed, so anything read past the expected size stays out of the
    // digest.
    if (!d->Update(r->buf, r->min_length)) return Fail(Failure::kDigest, EINVAL);
    done += r->min_length;
    if (on_bytes) on_bytes(r->min_length);
  }
  if (!d->GetVal(out)) return Fail(Failure::kDigest, EINVAL);
  return true;
}

}  // namespace verify
