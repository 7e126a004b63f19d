// The reader's requests carved in the ring and not put yet. Small files
// (one request each) are read several at a time: their reads stay in
// flight while the walk goes on to the next entries and directories, and
// everything the reader sends meanwhile is carved at once but queued here
// behind the reads before it, so the writer sees the requests in walk order.
// A request is put once everything before it is: a read when it has
// completed (its file as read, or as ReqAbortFile when the read failed or
// the file changed meanwhile), a record at once.
//
// The extended data of a small file is queued behind its read (`ext`); when
// the read fails, it goes out as ReqAbortFile too. A failed read of the
// first member of a hard-link group hands its place to the group's next
// member (LinkTable::MarkFailed); a moved file that fails keeps its source
// (MoveList::SetStatus).
//
// Ownership and threads: the reader owns one PendingPuts and uses it from
// its thread only; the asynchronous I/O and the read slots are the reader's
// and outlive it. The run context outlives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/file_stat.h"
#include "engine/link_table.h"
#include "engine/req_head.h"
#include "os/async_io.h"
#include "os/fd.h"

namespace engine {

class RunContext;

// The first read slot not in use (its `user` is null), or null.
os::IoRequest* FreeReadSlot(std::vector<os::IoRequest>* slots);
// One read-path trace line for `r` of `io` (debug output): `submitted` after
// a Submit that succeeded, false once the read completed or failed.
void TraceRead(const os::AsyncIo& io, const os::IoRequest& r, bool submitted, int err,
               const char* what);

class PendingPuts {
 public:
  // `io` and `slots` are the reader's reads; `trace`: a debug line a read.
  PendingPuts(RunContext* ctx, os::AsyncIo* io, std::vector<os::IoRequest>* slots, bool trace);
  PendingPuts(const PendingPuts&) = delete;
  PendingPuts& operator=(const PendingPuts&) = delete;

  // Room for `n` requests at once; false when the memory cannot be had.
  bool Reserve(size_t n);
  size_t Count() const { return count_; }

  // Starts the read of the small file `rec` (open, one request's data) into
  // `req`, carved for it with its record copied in, as request `cmd`
  // (ReqFile, or ReqFileBackup when its extended data follows). The file's
  // descriptor passes to the read. `link_first`: `rec` is the first member
  // of a hard-link group; `level_path` the path of its directory (ending in
  // '/'), for messages. Needs a free slot and room (MakeRoom). `*in_flight`
  // tells whether the read started; when it could not, everything before
  // it has been put and the file has failed (reported). False when the run
  // stopped.
  bool StartRead(FileStat* rec, ReqHead* req, int32_t cmd, bool link_first,
                 const std::string& level_path, bool* in_flight);
  // Sends a request without data carrying `rec_len` bytes of `rec`: at once
  // when nothing is pending, else carved now and queued. `ext`: it belongs
  // to the extended data of the file queued last.
  bool Send(int32_t cmd, const void* rec, uint32_t rec_len, bool ext = false);
  // Puts `req`, carved just now, at once when nothing is pending, else
  // behind the pending requests (`ext` as for Send). `near_end` (the carve
  // lies near the ring's end, where the ring starts over): everything is
  // put before it returns.
  bool PutInTurn(int32_t cmd, ReqHead* req, bool near_end, bool ext);
  // Puts the oldest pending request, waiting for its read when it has one;
  // with `wait` false, only when that read has completed (`*taken` tells
  // whether it was put).
  bool Collect(bool wait = true, bool* taken = nullptr);
  // Puts every pending request. False when the run aborts: what is in
  // flight is then cancelled and forgotten.
  bool Drain();
  // Room for one more request (collecting the oldest while it is full).
  bool MakeRoom();

 private:
  // A request carved in the ring, not put yet: a small file's read in flight
  // (`read`), or a record queued behind such reads.
  struct Pending {
    ReqHead* req = nullptr;
    int32_t cmd = 0;
    os::IoRequest* read = nullptr;
    os::UniqueFd fd;  // the file being read
    uint64_t size = 0;
    int64_t mtime = 0;
    bool writeshare = false;
    // Extended data of the file queued before it: dropped (sent as
    // ReqAbortFile) when that file's read fails.
    bool ext = false;
    // The first member of a link group: a failed read hands its place to
    // the next member.
    bool link_first = false;
    LinkKey link;
    std::string path;  // for messages; its buffer is kept between uses
  };

  // The next free place behind the pending requests.
  Pending& Back() { return pending_[(head_ + count_) % pending_.size()]; }
  // Puts `req` of a file that failed as ReqAbortFile, with its report.
  void Fail(ReqHead* req, int err, bool modified, uint64_t size, const std::string& path);

  RunContext* ctx_;
  os::AsyncIo* io_;
  std::vector<os::IoRequest>* slots_;
  const bool trace_;
  LinkTable* links_;              // the run's, or null
  std::vector<Pending> pending_;  // ring, oldest at head_
  size_t head_ = 0;
  size_t count_ = 0;
  bool drop_ext_ = false;  // the last file collected failed: its extended data goes too
};

}  // namespace engine
