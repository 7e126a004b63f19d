// The reader side of a copy run: the tree walk, the open pool that opens a
// directory level's files ahead, and the reading of file data into the
// engine's ring. One Reader is made by the reader thread for one run and
// used by that thread only; the open pool's threads touch the current batch
// only under the pool's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "digest/digest.h"
#include "engine/compare_rules.h"
#include "engine/dir_snapshot.h"
#include "engine/ext_data.h"
#include "engine/file_stat.h"
#include "engine/link_table.h"
#include "engine/move_delete_pool.h"
#include "engine/move_list.h"
#include "engine/open_pool.h"
#include "engine/walk_ahead.h"
#include "filter/path_filter.h"
#include "os/async_io.h"
#include "os/dir.h"
#include "os/extents.h"
#include "os/fd.h"
#include "os/thread.h"
#include "util/condition.h"

namespace verify {
class CheckPool;
class FileDigester;
}  // namespace verify

namespace engine {

class LinkTable;
class RunContext;
class RunDeleteHost;
class TreeDeleter;
struct ReqHead;

class Reader final : private MoveSweeper {
 public:
  explicit Reader(RunContext* ctx);
  ~Reader() override;
  // Runs every pass over every source and ends with ReqEnd.
  void Run();

 private:
  // One request of an entry's extended data: a stream (ReqStream, `name`
  // its stream name), the ACL blob (ReqAcl) or the EA blob (ReqEaData).
  struct ExtItem {
    int32_t cmd;
    std::string name;
    std::string data;
  };
  // A directory waiting to be sent to the writer (lazy creation), with the
  // extended data read when it was met.
  struct LazyDir {
    FileStat* rec;
    bool create;
    std::vector<ExtItem> ext = {};
  };
  // How a level's entries are selected.
  struct Selector {
    enum Kind { kAll, kName, kPattern } kind = kAll;
    std::string text;
  };

  bool Prepare();
  bool RunSource(size_t index);
  // One directory level: `dirfd` is the source directory, `dstfd` its
  // destination counterpart when that exists and its listing is wanted.
  bool ReadProc(os::UniqueFd dirfd, os::UniqueFd dstfd, size_t level_len, int parent_state,
                const Selector& sel);
  // `pre`: the level's listing read ahead (null: list `dir` here); it is
  // given back before returning.
  bool ReadDirEntries(os::DirReader* dir, const Selector& sel, int parent_state,
                      const DirSnapshot* pre);
  // Records one entry of `dirfd`; `info`/`stat_err` are its metadata when
  // already known (null: stat it here).
  bool AddEntry(int dirfd, const char* name, int parent_state, const os::EntryInfo* info = nullptr,
                int stat_err = 0);
  bool FilePass(int dirfd, bool want_dst, int parent_state);
  // Hands the level's subdirectories (from `dir_start` in dir_stat_) to the
  // walk-ahead crew, so that their listings are read while this level's
  // files are; null when there is no crew or no subdirectory.
  std::shared_ptr<WalkAhead::Level> HintSubdirs(int dirfd, int dstfd, size_t dir_start,
                                                bool want_dst);
  // `ahead`: the level HintSubdirs made (may be null).
  bool DirPass(int dirfd, int dstfd, size_t level_len, size_t dir_start, bool want_dst,
               int parent_state, const Selector& sel, WalkAhead::Level* ahead);
  // Sync: deletes (or has the writer delete) the destination entries of
  // this level that have no source counterpart and that the filter
  // includes; the verify command lists such files with the Skip mark. Does
  // nothing unless both listings of the level are complete.
  bool DeleteExtras(int dstfd, size_t level_len, size_t dir_start, int parent_state,
                    const Selector& sel);
  // Sync: a destination entry of another kind than its source's (a
  // directory where the source has a file or a link, a file or a link where
  // it has a directory) is deleted first, under the same rules as an extra
  // entry, so that the source can take its place. True when the deletion was
  // handed on; the source then has no counterpart.
  bool ReplaceOtherKind(FileStat* dst, int parent_state);
  // Says once a run that a file's time lies outside what the destination
  // holds and is stored as the nearest bound.
  void NoteTimeOutOfRange(const FileStat* rec);
  bool FlushLazyDirs();
  int FilterCheck(const FileStat* rec, int parent_state);

  // Destination listing and the per-entry decision.
  // `pre` as for ReadDirEntries.
  bool ReadDstListing(int dstfd, const DirSnapshot* pre);
  FileStat* FindDst(const FileStat* src);
  // Looks a name up in lookup form (folded when names fold).
  FileStat* FindDstName(std::string_view folded);
  // The per-file decision for a source file whose destination exists: true
  // means write it.
  bool CompareEntry(FileStat* src, FileStat* dst);
  void FoldInto(std::string_view name, std::string* out) const;

  // Batch reading.
  bool ReadOpenedFiles();
  void CloseOpenedFiles();
  // A file of several links has been registered by the caller
  // (RegisterLink, which sets FSF_HARDLINK when it is sent as a link).
  bool ReadFileProc(FileStat* rec);
  // The reading of one file's own data; its first request goes out as
  // file_cmd_ (first_sent_ tells whether it did).
  bool ReadFileMain(FileStat* rec);
  bool ReadFileCore(FileStat* rec);
  // A file with holes whose end no read reached: true when its size and
  // (with the modification check) its last-write time are still those of
  // the record.
  bool SparseEndUnchanged(const FileStat* rec) const;
  bool SendFirst(FileStat* rec);

  // Extended data (ext_data.h). CollectExtData reads the ACL blob, the EA
  // blob and the streams of `name` in `dirfd` (`path` for messages) into
  // `out` and keeps what cannot be read in ext_reports_, which
  // ReportExtErrors then reports (the caller picks the moment, so that the
  // messages keep the walk's order); SendExtData sends the items after the
  // entry's own requests, behind the pending ones like every request.
  bool WantsExtData(const FileStat* rec) const;
  void CollectExtData(int dirfd, const char* name, const char* path, bool is_dir,
                      std::vector<ExtItem>* out, const KnownEntry* known = nullptr);
  void ReportExtErrors();
  // CollectExtData for a file of the batch, into ext_items_.
  void CollectExtFor(const FileStat* rec);
  bool SendExtData(FileStat* owner, const std::vector<ExtItem>& items);
  // Hard links: registers a file of several links; true when it is to be
  // sent as a link to an earlier member.
  bool RegisterLink(FileStat* rec);
  // The first member of a link group could not be read: a later member
  // takes its place.
  void MarkLinkFailed(const FileStat* rec);
  // On one drive: a file read from the device that the writer writes to it
  // directly makes reading and writing take turns until the next flush, or
  // until a file whose data is in memory comes next.
  void NoteDeviceRead(const FileStat* rec);
  // Small files: reads of several files in flight, which stay in flight
  // while the walk goes on to the next directories. Everything the reader
  // sends meanwhile is carved in the ring at once but put only after the
  // reads before it, so the writer sees the requests in walk order.
  bool IsSmallFile(const FileStat* rec) const;
  bool QueueSmallRead(FileStat* rec);
  // Puts the oldest pending request, waiting for its read when it has one;
  // with `wait` false, only when that read has completed (`*taken` tells
  // whether it was put).
  bool CollectPending(bool wait = true, bool* taken = nullptr);
  // Puts every pending request (false when the run aborts).
  bool DrainSmallReads();
  // Carves a pending slot's place at the back of the list (collecting the
  // oldest when the list is full).
  bool MakePendingRoom();
  void FailSmallRead(ReqHead* req, int err, bool modified, uint64_t size, const std::string& path);
  // Sends a request without data: at once, or behind the pending reads.
  // `ext`: it belongs to the extended data of the file queued last.
  bool SendRecord(int32_t cmd, const FileStat* rec);
  bool Send(int32_t cmd, const void* rec, uint32_t rec_len, bool ext = false);
  // Puts `req`, carved just now, at once when nothing is pending, else
  // behind the pending requests (`ext` as for Send).
  bool PutInTurn(int32_t cmd, ReqHead* req, bool near_end, bool ext);

  // Move runs: records `rec` of the current level in the move list.
  bool AddMove(const FileStat* rec, int state);
  // MoveSweeper: the sweep's deletions and its wait for outcomes.
  void DeleteSource(MoveRecord& rec) override;
  void HelpOutcomes(size_t deleted) override;

  const char* PathOf(const FileStat* rec);
  // One read-path trace line for `r` (debug output): `submitted` after a
  // Submit that succeeded, false once the read completed or failed. Called
  // only when `trace_reads_` is set.
  void TraceRead(const os::IoRequest& r, bool submitted, int err, const char* what) const;

  // verify_read / verify_check runs: the report lines of one file of the
  // level in `dirfd` (and the level's directory line before its first).
  // With the check pool the file's outcome is taken from it (every file of
  // the level is added to the pool in order by FeedChecks).
  void CheckRecord(int dirfd, const FileStat* rec);
  // The digest of type `type` of `rec` in `dirfd`, read on this thread.
  bool RecordDigest(int dirfd, const FileStat* rec, int type, uint8_t* value);
  // Makes check_pool_; false (and no pool) when its workers cannot be had.
  bool StartCheckPool();
  // Adds the level's files from `ahead` on to the pool while it has room;
  // returns the first file not added.
  FileStat* FeedChecks(int dirfd, FileStat* ahead);

  // The verify command. One side's whole-file digest: the reader thread
  // uses the source side, and the destination side on a shared drive; on
  // two drives the writer thread uses the destination side through a side
  // task, while the reader waits for it before the next pair.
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
  // Compares a pair equal by size and time by digest, with its line and
  // counts; true when the digests match. The source is in the level
  // `level_fd_`, the destination in `level_dstfd_`.
  bool VerifyPair(const FileStat* src, const FileStat* dst);
  // The destination path of `rec` at the current level, into `vdst_path_`.
  const std::string& DstPathOf(const FileStat* rec);
  // A verify command's Skip line for a file that is not compared.
  void ListSkipped(const std::string& path, const FileStat* rec);

  RunContext* ctx_;
  const bool follow_;      // follow symbolic links instead of copying them
  const bool fold_;        // names compare without regard to letter case
  bool execute_ = true;    // this pass writes (not an estimate or listing pass)
  bool del_pass_ = false;  // the delete pass of a sync that deletes first
  FileStatBuf dir_stat_;
  FileStatBuf file_stat_;
  std::vector<LazyDir> lazy_dirs_;
  std::vector<FileStat*> batch_;
  std::unique_ptr<OpenPool> pool_;
  std::unique_ptr<os::AsyncIo> io_;
  std::vector<os::IoRequest> slots_;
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
  std::vector<Pending> pending_;  // ring, oldest at pending_head_
  size_t pending_head_ = 0;
  size_t pending_count_ = 0;
  bool drop_ext_ = false;  // the last file collected failed: its extended data goes too
  std::vector<std::pair<uint64_t, uint64_t>> ancestors_;  // (dev, ino) of the open source levels
  std::string src_path_;  // the current level's source path, ending in '/'
  size_t src_index_ = 0;
  filter::DepthStack depth_;
  FileStatBuf dst_stat_;
  DirSnapshot snap_;      // source level (reader thread)
  DirSnapshot dst_snap_;  // destination level (reader, or writer in a side task)
  // Reads the subdirectories of the walk ahead of it while they are cold;
  // null when its threads could not be started.
  std::unique_ptr<WalkAhead> ahead_;
  // Removes the files of a move's sweep; null unless a move.
  // Its threads use the members below: the destructor stops it first.
  std::unique_ptr<MoveDeletePool> move_pool_;
  // Set by CompareEntry when it sent the file for verification only.
  bool reverified_ = false;
  // A source time the destination cannot hold has been reported (once a
  // run).
  bool time_noted_ = false;
  // The listings read ahead for the level being entered, taken over by
  // its ReadProc.
  const DirSnapshot* pre_src_ = nullptr;
  const DirSnapshot* pre_dst_ = nullptr;
  std::vector<FileStat*> dst_buckets_;
  bool have_listing_ = false;
  CompareSetup cmp_;
  std::string fold_scratch_;
  std::string msg_path_;  // scratch for messages
  // Extended data and hard links of this run (fixed by Prepare).
  bool acl_ = false;
  bool streams_ = false;
  bool skip_verify_stream_ = false;  // the verify record is written anew
  LinkTable* links_ = nullptr;       // the run's link table; null: links are not restored
  int level_fd_ = -1;                // the source directory of the batch being read
  bool device_turns_ = true;         // SameDriveTakesTurns of the current source's drive
  int32_t file_cmd_ = 3;             // ReqFile, or ReqFileBackup with extended data
  bool first_sent_ = false;
  bool read_failed_ = false;  // the file being read failed (reported)
  std::vector<ExtItem> ext_items_;
  // A report of CollectExtData waiting for ReportExtErrors.
  struct ExtReport {
    const char* msg;
    std::string path;
    int err;
    int flags;
  };
  std::vector<ExtReport> ext_reports_;
  std::vector<std::string> attr_names_;  // scratch: an entry's attribute names
  // The ranges of the file being read that hold data (FSF_SPARSE files).
  std::vector<os::Extent> extents_;
  FileStatBuf stream_stat_;  // the stream record being sent
  std::string link_rel_;     // scratch: a file's path below the source root
  // verify_read / verify_check state: whether the current level's directory
  // line is out, and the reading of a file's digest (made on first use).
  bool record_dir_listed_ = false;
  std::unique_ptr<verify::FileDigester> record_digester_;
  digest::TDigest record_digest_;
  // Workers that check the records of the files ahead of the walk (made on
  // the first level with files). Their reads are single reads of small
  // files; a larger file's digest is read by this thread. Reads of records
  // and of small files are latency bound, so many are kept in flight: 16
  // workers of 1 MiB each.
  static constexpr uint32_t kCheckWorkers = 16;
  static constexpr uint32_t kCheckWindow = 128;
  static constexpr uint32_t kCheckSmallLimit = 1u << 20;
  std::unique_ptr<verify::CheckPool> check_pool_;
  int max_batch_ = 256;
  uint32_t max_ovl_ = 1;
  bool trace_reads_ = false;  // debug flag 0x2 with the debug output on
  // The destination lies inside the current source's tree: the walk never
  // enters it. Its identity is looked up once it exists.
  bool skip_dst_ = false;
  bool dst_id_known_ = false;
  uint64_t dst_dev_ = 0, dst_ino_ = 0;
  // Whether the directory `rec` is the run's destination (skip_dst_ only).
  bool IsDestination(const FileStat* rec);
  // Whether the destination has the source directory `rec` of the current
  // level as a directory: from the level's destination listing when it was
  // `listed`, else looked up.
  bool AtDestination(const FileStat* rec, bool listed);
  // The lookup forms of the current level's source entries that the filter
  // left out, each ending in NUL (mirrors only).
  std::string filtered_names_;
  // Some entry of the current level's source listing could not be recorded:
  // its destination counterpart must not look extraneous.
  bool level_incomplete_ = false;
  // Sync deletion on the same drive (made on first use). The host outlives
  // the deleter.
  std::unique_ptr<RunDeleteHost> del_host_;
  std::unique_ptr<TreeDeleter> deleter_;
  std::string del_path_;          // destination path of the level, ending in '/'
  filter::DepthStack del_depth_;  // depth stack of del_path_
  // The verify command: the two digest sides, the level's destination
  // directory (valid while its file pass runs; the source one is level_fd_)
  // and path scratch.
  DigestSide src_side_;
  DigestSide dst_side_;
  int level_dstfd_ = -1;
  std::string vsrc_path_;
  std::string vdst_path_;
  // Move runs: the list (the engine's), the current source level as its
  // records refer to it, whether the file being read has gone to the writer
  // (which then reports its outcome), and the run-wide permission to wait
  // for late removals inside a directory (used by the one thread removing a
  // directory at a time: the delete pool's, or this one without a pool).
  MoveList* moves_ = nullptr;
  std::shared_ptr<const MoveDir> move_dir_;
  bool move_handed_ = false;
  // Makes everything the run wrote to the destination durable (the move
  // list's syncer thread only, which alone uses sync_fd_).
  bool SyncDestination();
  os::UniqueFd sync_fd_;
  // Source directories a move keeps because they are not at the
  // destination (the directories holding them stay too).
  uint64_t dirs_kept_ = 0;
  bool move_wait_ = true;
  MoveDeleteOps move_ops_;
};

}  // namespace engine
