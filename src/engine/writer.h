// The copy engine's writer: takes the reader's requests from the ring in
// order and performs them on the destination tree (directories, files and
// their data, symbolic links, special files, times and permissions).
//
// The writer works through directory descriptors: one open descriptor per
// directory level it is inside of, every create, open and remove relative to
// the current level, so trees deeper than PATH_MAX work and no path is
// resolved again from the root. The destination path text is kept alongside
// for messages and the file list only.
//
// File data goes from the ring's data areas straight into the writes (no
// copy): several writes in flight through os::AsyncIo; a ring request whose
// data is still being written is kept back (ReqQueue::Next with keep) and
// released once its writes have completed. The engine's ring therefore holds
// at least twice the bytes that can be in flight (maxOvlNum writes of at most
// maxOvlSize), so that the reader always finds room for the next request
// while the writer waits for it.
//
// Files are finished behind their writes: once every byte of a file has been
// handed to the asynchronous writes, the writer goes on with the next
// requests while they complete, and the file joins a short queue of entries
// awaiting their end (a file's size, times, permissions, close, counts and
// listing). While that queue is not empty, everything else that has to come
// after those files joins it too: the end of a directory (its times,
// permissions and the close of its descriptor, which the queued files of the
// directory are created through) and the listing of a new directory. Entries
// leave the queue strictly in request order, so the destination and the list
// see the same order as without it. Other requests (deletions, renames, the
// next source, the end) wait until the queue is empty. Whenever the writer
// would have to wait for the reader, it settles the queue first, so that it
// never sleeps on the reader with ring space held by completed writes.
//
// A volume that fills up must not make the outcome depend on how far the
// writes have got. A file that fails is not left behind: its writes in flight
// complete, and it is finished (its partial copy removed) together with the
// entries before it, before the writer goes on. An operation that finds the
// volume full while earlier files are still unfinished (a failure of theirs
// not yet collected) is judged only after those files are finished; when that
// gave space back, the operation is tried again first.
//
// Where it lives: writer.cc the request loop, directories, names and the
// run around the writer (CPU, move outcomes, mirror deletions);
// writer_file.cc a file entry, its data writes and the queue of ends;
// writer_ext.cc extended data; writer_links.cc hard links; writer_verify.cc
// the hand-over to the read-back.
//
// Ownership and threads: a Writer belongs to the engine's writer thread and
// is used by that thread only, from Run to its return. The run context (the
// engine, or a test harness) outlives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/file_stat.h"
#include "engine/list_buf.h"
#include "engine/req_queue.h"
#include "engine/run_context.h"
#include "engine/run_params.h"
#include "os/async_io.h"
#include "os/dst_file.h"
#include "os/fd.h"

namespace engine {

// What the writer needs of a run beyond its context, fixed for the run.
struct WriterConfig {
  std::string dst_path;  // destination root, ending in '/'
  int32_t mode = MODE_COPY;
  uint64_t flags = 0;         // CF_*
  uint32_t verify_flags = 0;  // VF_*
  uint32_t dst_flags = 0;     // FS_* of the destination volume
  uint32_t src_flags = 0;     // FS_* of the first source volume
  bool dst_holes = false;     // files made in the destination keep holes
  // Files of at least this size are written with O_DIRECT (unless the run
  // uses the page cache for writing).
  int64_t nb_min_size = INT64_MAX;
  uint32_t max_write = 1 << 20;          // largest single write
  uint32_t sector = 4096;                // the run's sector: data areas are multiples of it
  uint32_t max_ovl_num = 1;              // writes in flight; 1 = synchronous
  int64_t allow_cont_fsize = 1LL << 30;  // disk full below this size stops the run

  // The configuration of a run with request `params` and prepared `paths`.
  static WriterConfig For(const RunParams& params, const PathPrep& paths);
};

class Writer {
 public:
  // Time stamp given to unverified copies when the run marks them.
  static constexpr int64_t kMarkTime = ::engine::kMarkTime;
  // Directory descriptors kept open at most; levels further up are closed
  // and reopened through ".." on the way back.
  static constexpr size_t kMaxOpenLevels = 256;
  // Files of at least this size may have several writes in flight.
  static constexpr uint64_t kOverlapMinSize = 0x80000;
  // The mode bits every copy gets from its source: the permission bits and
  // the sticky bit, which only restricts (a world-writable directory must
  // never lose it). The set-id bits come only with the owner.
  static constexpr uint32_t kPermBits = 01777;

  Writer(RunContext* ctx, const WriterConfig& cfg);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The writer thread's loop: requests until ReqEnd, the end of the stream or
  // an abort. True when the run ended without the writer failing.
  bool Run();

  // The largest single write now in force (lowered when the system runs out
  // of resources for large writes).
  uint32_t MaxIo() const { return max_io_; }

 private:
  // What a directory gets once its contents are written.
  struct DirAttrs {
    uint32_t mode = 0;
    int64_t atime = 0, mtime = 0;
    uint8_t atime_rem = 0, mtime_rem = 0;  // nanoseconds below the 100-ns unit
    // ACL and EA blobs of the source directory (empty: none came).
    std::string acl, ea;
    bool ext_lost = false;  // a loss of its extended data was reported
  };

  // One directory level the writer is inside of.
  struct Level {
    os::UniqueFd fd;       // invalid: not opened (listing pass, failed, or closed to save)
    size_t path_len = 0;   // path_ length of this level, its trailing '/' included
    size_t src_len = 0;    // src_rel_ length of this level, its trailing '/' included
    bool dead = false;     // the directory could not be made or opened
    bool created = false;  // made by this run
    uint8_t flags = 0;     // FSF_* of its record
    DirAttrs attrs;
  };

  struct FileCtx;

  // One write slot: a write in flight, the file it belongs to and which ring
  // request its bytes are in.
  struct Slot {
    os::IoRequest io;
    FileCtx* file = nullptr;
    uint64_t ordinal = 0;   // number of the request holding the bytes (see TakeNext)
    bool last = false;      // the last write from that request
    uint64_t freed_at = 0;  // space_freed_ when the write was issued
  };

  // State of one file entry, from its request until it is finished, or of
  // another entry of the queue of ends. The writer owns a fixed set of them
  // (files_): the file being written and the queued ones; each keeps its own
  // copy of the record and of the destination path, so that it can be
  // finished and reported after the writer has moved on.
  struct FileCtx {
    enum Kind : uint8_t {
      kFile,
      kDirEnd,   // a directory's end: times and permissions through fd, then close
      kDirList,  // the list line of a directory (list_kind)
    };
    Kind kind = kFile;
    uint64_t* rec_buf = nullptr;  // kMaxFileStatSize bytes in rec_pool_
    std::string path;             // destination path, for messages and the list
    std::string src_rel;          // source path below its base (source re-read only)
    FileStat* rec = nullptr;      // the record, in rec_buf
    const char* name = nullptr;   // destination name (suffix applied), in path
    int32_t cmd = ReqFile;
    int dirfd = -1;  // the directory level's descriptor (not owned)
    os::UniqueFd fd, tail_fd;
    bool as_link = false;
    bool remove_first = false;
    bool opened = false;        // fd was created for the data
    bool fresh = false;         // the file was made anew for it (nothing of an old one is left)
    uint32_t made_mode = 0;     // permission bits it was made with (fresh only)
    bool same_file = false;     // the destination entry is the source file itself
    bool copied_alone = false;  // a further link copied as a file of its own
    bool unnamed = false;       // made without a name (a test leaving nothing behind)
    bool ok = false;            // outcome of everything up to the last write's issue
    bool direct = false;
    bool overlapped = false;
    bool truncate = false;           // write truncation in force
    bool sparse = false;             // zero blocks are left as holes
    uint64_t pos = 0;                // next file offset to write
    uint64_t end = 0;                // file offset just past the last byte written
    uint32_t outstanding = 0;        // writes in flight
    bool write_failed = false;       // a collected write failed
    bool failed_reported = false;    // the failure has been reported
    bool aborted_by_reader = false;  // ReqAbortFile ended the data
    DirAttrs dir;                    // kDirEnd
    uint32_t list_kind = 0;          // kDirList
    std::string acl, ea;             // ACL and EA blobs that came with the file (empty: none)
    bool ext_lost = false;           // a loss of its extended data was reported

    // Makes the context ready for the next entry, keeping its buffers.
    void Reset();
  };

  // Request loop of one directory level at depth `depth`.
  bool WriteLevel(size_t depth);
  bool MakeDirEntry(size_t depth, int32_t cmd);
  bool MakeDestRoot();
  bool FixNameCase(size_t depth, const FileStat* rec);

  bool WriteFileEntry(size_t depth, int32_t cmd);
  // Everything after a file's data: size, times, permissions, close, the
  // removal of a failed file, counts, verification and the list.
  bool FinishFile(FileCtx* f);
  // The context for the next entry, behind the queue of ends; a full queue
  // gives up its oldest entry first. Null after an internal error.
  FileCtx* NextCtx();
  // The same, for an entry that has to wait for the queued ones; null when
  // none are queued (the entry is then done at once) or on an internal error.
  // The caller queues it by counting it in (fifo_count_++).
  FileCtx* QueuedCtx();
  // Applies a directory's times and permissions through its descriptor.
  void SetDirEnd(int fd, const DirAttrs& a);
  // Lists a directory now, or in its turn behind the queue.
  void ListDir(uint32_t kind);
  bool OpenDstFile(FileCtx* f, bool direct);
  // A drive test's file that leaves nothing behind: made without a name.
  bool CreateUnnamed(FileCtx* f, os::DstCreate* how);
  // A drive test's ReqDelete: removes the test directory `rec` once it is
  // empty.
  bool RemoveTestDir(size_t depth, const FileStat* rec);
  bool WriteFileCore(FileCtx* f);
  bool WriteDataLoop(FileCtx* f);
  // Writes `len` bytes of `data` (a data area of `room` bytes) at the
  // file's position and advances it, keeping direct writes aligned: an
  // unaligned end goes through the tail descriptor or truncation, any other
  // unaligned block makes the rest of the file buffered. `of_req`: `data` is
  // the current request's area, whose last write, once completed, lets the
  // request be given back.
  bool WriteChunk(FileCtx* f, uint8_t* data, uint32_t len, uint32_t room, bool of_req);
  // The hole of a sparse source from the file's position up to `req`'s
  // offset: left unwritten where the file was made a hole, written as zeros
  // otherwise. False on a write failure, or after reporting an offset that
  // goes back or past the size.
  bool WriteHole(FileCtx* f, const ReqHead* req);
  bool WriteWithReduce(FileCtx* f, int fd, uint8_t* buf, uint32_t len, uint64_t off, bool last);
  // The same for a sparse file: blocks of zeros are not written (the file
  // was made a hole of its size beforehand).
  bool WriteSkippingZeros(FileCtx* f, int fd, uint8_t* buf, uint32_t len, uint64_t off);
  // Collects completed writes of the current file's I/O: all of them
  // (`wait_all`) or until a slot is free. False when a write of `f` failed.
  bool WriteFileWait(FileCtx* f, bool wait_all);
  // Accounts one completed write to its file.
  void CollectWrite(os::IoRequest* r);
  // The queue of entries awaiting their end (see the file comment).
  // FinishReady finishes the leading entries that are ready (files whose
  // writes have all completed, and what follows them); PollFiles first
  // collects the writes completed by now, without waiting; DrainFiles waits
  // until the queue is empty; SettleFiles drains it after cancelling the
  // writes when the run has been aborted.
  void FinishReady();
  // Finishes the oldest entry of the queue.
  void FinishHead();
  // Finishes every entry queued before `f` (every queued entry when `f` is
  // not queued), waiting for their writes.
  void SettleBefore(const FileCtx* f);
  // Called when an operation of `f` found the volume full: settles the
  // entries before `f` and tells whether space has been given back since
  // `mark` (a value of space_freed_), so that the operation may have failed
  // only for space a failed file still held, and is to be tried again
  // before the failure is judged.
  bool SpaceFreedSince(const FileCtx* f, uint64_t mark);
  void PollFiles();
  void DrainFiles();
  void SettleFiles();
  // Cancels every write in flight; their files fail.
  void CancelWrites();
  // Releases the current request (kept back while writes are in flight) and
  // takes the next one, numbering it.
  bool TakeNext();
  // Writes a slot's bytes again in pieces of the maximum size, lowered
  // first when `reduce` is set.
  bool RedoReduced(FileCtx* f, Slot* s, bool reduce);
  bool NextDataReq(FileCtx* f);
  // Collects the writes in flight and writes the rest of the file through
  // the page cache (data that cannot keep the O_DIRECT alignment).
  bool FinishBuffered(FileCtx* f);
  // Renames the entry that differs from `name` only in letter case to it.
  void RenameCase(int dirfd, const char* name);
  bool CreateReplacing(int dirfd, const char* name, const std::function<bool()>& make);
  bool MakeLinkEntry(int dirfd, const FileStat* rec, const char* name);
  bool MakeSpecialEntry(int dirfd, const FileStat* rec, const char* name);
  void ReportWriteError(FileCtx* f, int err);
  int ReportFile(const FileCtx& f, const char* text, uint32_t flags = 0);
  void PublishFailed(uint64_t file_id);
  bool WriteBackupData(FileCtx* f);

  // ---- Extended data (writer_ext.cc) ----

  // Owner, permissions (`mode`, 0: none), ACLs and attributes of a written
  // entry, in the order ext_data.h gives, from the blobs `acl` and `ea` (empty:
  // none); `fd` with an empty `name` is the entry itself. Losses are reported
  // when ACL errors are; false when one was. `path` is for messages. `fresh`:
  // `fd` is a file this run has just made, so what it already is need not be
  // undone.
  bool ApplyExtData(int fd, const char* name, const std::string& path, bool is_dir, uint32_t mode,
                    const std::string& acl, const std::string& ea, bool fresh = false);
  // A stream of the entry (fd, or name in dirfd) from request `req`.
  bool WriteStreamReq(int fd, const char* name, const std::string& path, const ReqHead* req,
                      bool count);
  // Whether a failed WriteStreamReq was reported as an error.
  bool ReportsStreamLoss() const { return (cfg_.flags & CF_REPORT_STREAM_ERROR) != 0; }
  // A stream of the directory the writer is inside of (ReqStream outside a
  // file's extended data).
  bool WriteDirStream(size_t depth, const ReqHead* req);

  // ---- Hard links (writer_links.cc) ----

  // A further link of a file copied earlier in this run (ReqHardLink):
  // linked to that copy, or copied on its own where there is none;
  // `*alone` tells whether it was copied as a file of its own (nothing to
  // link to) rather than linked.
  bool WriteLinkMember(size_t depth, int dirfd, const FileStat* rec, const char* name, bool* alone);
  // Copies the hard-link member `rec` from the source as a file of its own
  // (its group has no copy to link to); `*rel` gets its path relative to the
  // roots. False after reporting.
  bool CopyLinkMember(size_t depth, int dirfd, const FileStat* rec, const char* name,
                      std::string* rel);
  // Copies the ACL and attributes the run carries from the file `from` to
  // the file `to` (a link member copied on its own).
  void CopyXattrs(int from, int to);
  // `rec`'s path below its source's base (the source's own names, which a
  // copy's may differ from by a "(N)" suffix), into `*out`.
  void SourceRel(size_t depth, const FileStat* rec, std::string* out) const;
  // The full source path of `rel` (a SourceRel) in the current source, into
  // `*out`; false when no source is current.
  bool SourcePath(const std::string& rel, std::string* out) const;

  // ---- Read-back (writer_verify.cc) ----

  // Hands a finished file to the verify thread (`state` a verify::VerifyState);
  // false (the file fails) when no entry could be had.
  bool QueueForVerify(const FileCtx* f, int state);
  // At the end of the run: waits until every file handed over is verified.
  void WaitAllVerified();

  // ---- The run around the writer (writer.cc) ----

  // Records the outcome (kMove*) of a moved entry for the deletion of its
  // source.
  void MarkMoved(const FileStat* rec, int state);
  // The end of a directory of a move (`leave`, its ReqLeaveDir): when the
  // reader waits for it, the outcome (`dead`: it could not be made or
  // entered) goes to the move list.
  void MarkMovedDir(const ReqHead* leave, bool dead);
  // Binds this thread to the writer's CPU of the run, if it has one.
  void BindToRunCpu();
  // Deletes a destination entry of the level at `depth` that has no source
  // (ReqDelete: a mirror on two drives), through the run's SyncDeleter.
  bool DeleteExtra(size_t depth, const FileStat* rec);

  // The record of request `req`, checked, where it lies in the ring (valid
  // until the request is released); null (after a fatal report) when it is
  // malformed.
  const FileStat* TakeRecord(const ReqHead* req);
  // The same, copied into `into` (kMaxFileStatSize bytes, 8-byte aligned):
  // for a file, whose end may come after its request was released.
  FileStat* TakeRecordCopy(const ReqHead* req, uint64_t* into);
  // Appends the destination name of `rec` at `depth`'s path length (with
  // the duplicate suffix); returns the name as it sits in path_.
  const char* AppendName(size_t depth, const FileStat* rec, bool split_ext);
  int LevelFd(size_t depth);
  bool Internal(const char* text, const ReqHead* req);
  int Report(const char* text, uint32_t flags = 0);
  void List(uint32_t kind, int64_t write_time, int64_t size) {
    List(path_, kind, write_time, size);
  }
  void List(const std::string& path, uint32_t kind, int64_t write_time, int64_t size);
  bool Execute() const { return ctx_->IsExecute(); }
  bool Aborted() const { return ctx_->IsAborted(); }
  bool WriteTruncAllowed() const;

  RunContext* ctx_;
  ReqQueue* queue_;
  WriterConfig cfg_;
  std::string path_;  // destination path of the entry being worked on
  // The current level's path below the source's base directory, with the
  // source's own names (a destination name may carry a "(N)" suffix).
  std::string src_rel_;
  std::vector<Level> levels_;
  std::unique_ptr<os::AsyncIo> aio_;   // several writes in flight
  std::unique_ptr<os::AsyncIo> sync_;  // one write at a time
  os::AsyncIo* io_ = nullptr;          // the one the current file uses
  std::vector<Slot> slots_;            // aio_'s, one per depth; reused in submission order
  Slot sync_slot_;
  uint64_t aio_submitted_ = 0;  // writes ever submitted through aio_
  // Files: the queue awaiting their end (fifo_count_ from fifo_head_, in
  // request order) and, right behind it, the one being written.
  std::vector<FileCtx> files_;
  // The records' room of every context, in one block: one allocation at the
  // start instead of one each, which a new thread's heap would meet with as
  // many calls to grow it.
  std::unique_ptr<uint64_t[]> rec_pool_;
  size_t rec_pool_count_ = 0;  // contexts rec_pool_ has room for
  size_t fifo_head_ = 0, fifo_count_ = 0;
  // Request numbering (TakeNext): the current request is number req_no_;
  // the kept ones are [freed_, req_no_); every request below done_below_ has
  // no write in flight.
  uint64_t req_no_ = 0, freed_ = 0, done_below_ = 0;
  uint32_t max_io_ = 1 << 20;
  bool reduced_ = false;  // max_io_ was lowered: wait for each write
  // Partial copies of failed files removed so far: each gave its space back.
  uint64_t space_freed_ = 0;
  int32_t source_index_ = 0;
  bool ended_ = false;                               // ReqEnd seen: every level returns
  std::vector<std::pair<uint32_t, uint32_t>> runs_;  // scratch of WriteSkippingZeros
};

}  // namespace engine
