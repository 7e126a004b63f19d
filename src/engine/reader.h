// The reader side of a copy run: the tree walk over every source, level by
// level, the open pool that opens a level's files ahead, and the reading of
// file data and extended data into the engine's ring.
//
// The reader keeps the walk and hands the jobs that have state of their own
// to the classes beside it, each in its own file pair:
//   ReaderConfig   what the reader needs of the run's request (fixed)
//   DstListing     the destination side of the current level
//   PendingPuts    small-file reads in flight and the requests behind them
//   RecordChecker  the verify records of verify_read / verify_check runs
//   VerifyPairing  the verify command's digest comparison of pairs
// and the mirror's deletions to the run's SyncDeleter.
//
// Where it lives: reader.cc the passes, sources, levels, directories, the
// filter and the directory requests (the level walk); reader_compare.cc the
// per-file decision against the destination; reader_file.cc the batches and
// each file's data; reader_ext.cc extended data and hard links;
// reader_move.cc the records of a move, its sweep and the syncs it waits for.
//
// Ownership and threads: one Reader is made by the reader thread for one
// run and used by that thread only. The open pool's threads touch the
// current batch only under the pool's lock; the destination listing may be
// read by the writer thread in a side task, and the verify command's
// destination digest too, while the reader waits for them; the move delete
// pool's threads use the move state below, and the move list's syncer
// thread calls SyncDestination: the destructor stops both first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/compare_rules.h"
#include "engine/dir_snapshot.h"
#include "engine/dst_listing.h"
#include "engine/ext_data.h"
#include "engine/file_stat.h"
#include "engine/move_delete_pool.h"
#include "engine/move_list.h"
#include "engine/open_pool.h"
#include "engine/reader_config.h"
#include "engine/walk_ahead.h"
#include "filter/path_filter.h"
#include "os/async_io.h"
#include "os/dir.h"
#include "os/extents.h"
#include "os/fd.h"

namespace engine {

class LinkTable;
class PendingPuts;
class RecordChecker;
class RunContext;
class VerifyPairing;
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

  // ---- The level walk (reader.cc) ----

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
  // Whether the directory `rec` is the run's destination (skip_dst_ only).
  bool IsDestination(const FileStat* rec);
  // Whether the destination has the source directory `rec` of the current
  // level as a directory: from the level's destination listing when it was
  // `listed`, else looked up.
  bool AtDestination(const FileStat* rec, bool listed);
  const char* PathOf(const FileStat* rec);

  // ---- The per-file decision (reader_compare.cc) ----

  // The per-file decision for a source file whose destination exists: true
  // means write it.
  bool CompareEntry(FileStat* src, FileStat* dst);
  // The destination path of `rec` at the current level, into `vdst_path_`.
  const std::string& DstPathOf(const FileStat* rec);

  // ---- Batches and file data (reader_file.cc) ----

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
  // On one drive: a file read from the device that the writer writes to it
  // directly makes reading and writing take turns until the next flush, or
  // until a file whose data is in memory comes next.
  void NoteDeviceRead(const FileStat* rec);
  // Small files: their reads stay in flight while the walk goes on
  // (PendingPuts keeps the requests in walk order).
  bool IsSmallFile(const FileStat* rec) const;
  bool QueueSmallRead(FileStat* rec);
  // Sends a request without data: at once, or behind the pending reads.
  // `ext`: it belongs to the extended data of the file queued last.
  bool SendRecord(int32_t cmd, const FileStat* rec);
  bool Send(int32_t cmd, const void* rec, uint32_t rec_len, bool ext = false);

  // ---- Extended data and hard links (reader_ext.cc) ----

  // CollectExtData reads the ACL blob, the EA blob and the streams of `name`
  // in `dirfd` (`path` for messages) into `out` and keeps what cannot be
  // read in ext_reports_, which ReportExtErrors then reports (the caller
  // picks the moment, so that the messages keep the walk's order);
  // SendExtData sends the items after the entry's own requests, behind the
  // pending ones like every request.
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

  // ---- Moves (reader_move.cc) ----

  // Makes the move's delete pool (move runs only).
  void PrepareMoves();
  // Records `rec` of the current level in the move list.
  bool AddMove(const FileStat* rec, int state);
  // MoveSweeper: the sweep's deletions and its wait for outcomes.
  void DeleteSource(MoveRecord& rec) override;
  void HelpOutcomes(size_t deleted) override;
  // Makes everything the run wrote to the destination durable (the move
  // list's syncer thread only, which alone uses sync_fd_).
  bool SyncDestination();

  RunContext* ctx_;
  const ReaderConfig cfg_;
  bool execute_ = true;    // this pass writes (not an estimate or listing pass)
  bool del_pass_ = false;  // the delete pass of a sync that deletes first
  CompareSetup cmp_;

  // The walk.
  FileStatBuf dir_stat_;
  FileStatBuf file_stat_;
  std::vector<LazyDir> lazy_dirs_;
  std::vector<std::pair<uint64_t, uint64_t>> ancestors_;  // (dev, ino) of the open source levels
  std::string src_path_;  // the current level's source path, ending in '/'
  size_t src_index_ = 0;
  filter::DepthStack depth_;
  DirSnapshot snap_;  // source level
  DstListing dst_;    // destination level
  // Reads the subdirectories of the walk ahead of it while they are cold;
  // null when its threads could not be started.
  std::unique_ptr<WalkAhead> ahead_;
  // The listings read ahead for the level being entered, taken over by
  // its ReadProc.
  const DirSnapshot* pre_src_ = nullptr;
  const DirSnapshot* pre_dst_ = nullptr;
  // The destination lies inside the current source's tree: the walk never
  // enters it. Its identity is looked up once it exists.
  bool skip_dst_ = false;
  bool dst_id_known_ = false;
  // The writer is still to make the destination's root in this pass (it is
  // asked once the first source that is there has been listed).
  bool root_pending_ = false;
  // The next ReadProc lists the current source's own level.
  bool source_top_ = false;
  uint64_t dst_dev_ = 0, dst_ino_ = 0;
  // The lookup forms of the current level's source entries that the filter
  // left out, each ending in NUL (mirrors only).
  std::string filtered_names_;
  // Some entry of the current level's source listing could not be recorded:
  // its destination counterpart must not look extraneous.
  bool level_incomplete_ = false;
  // Set by CompareEntry when it sent the file for verification only.
  bool reverified_ = false;
  // A source time the destination cannot hold has been reported (once a
  // run).
  bool time_noted_ = false;
  std::string fold_scratch_;
  std::string msg_path_;  // scratch for messages
  // Sync deletion on the same drive: the level's destination path (ending
  // in '/') and its filter depth stack.
  std::string del_path_;
  filter::DepthStack del_depth_;

  // Batches and file data.
  std::vector<FileStat*> batch_;
  std::unique_ptr<OpenPool> pool_;
  std::unique_ptr<os::AsyncIo> io_;
  std::vector<os::IoRequest> slots_;
  std::unique_ptr<PendingPuts> pending_;  // over io_ and slots_
  int level_fd_ = -1;                     // the source directory of the batch being read
  bool device_turns_ = true;              // SameDriveTakesTurns of the current source's drive
  int32_t file_cmd_ = 3;                  // ReqFile, or ReqFileBackup with extended data
  bool first_sent_ = false;
  bool read_failed_ = false;  // the file being read failed (reported)
  // The ranges of the file being read that hold data (FSF_SPARSE files).
  std::vector<os::Extent> extents_;

  // Extended data and hard links (fixed by Prepare).
  LinkTable* links_ = nullptr;  // the run's link table; null: links are not restored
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
  FileStatBuf stream_stat_;              // the stream record being sent
  std::string link_rel_;                 // scratch: a file's path below the source root

  // verify_read / verify_check (made by Prepare for those modes).
  std::unique_ptr<RecordChecker> checker_;
  // The verify command (made by Prepare): the level's destination directory
  // (valid while its file pass runs; the source one is level_fd_) and the
  // pair's paths.
  std::unique_ptr<VerifyPairing> pairing_;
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
  os::UniqueFd sync_fd_;  // the destination, for SyncDestination
  // Source directories a move keeps because they are not at the
  // destination (the directories holding them stay too).
  uint64_t dirs_kept_ = 0;
  bool move_wait_ = true;
  MoveDeleteOps move_ops_;
  // Removes the files of a move's sweep; null unless a move. Its threads
  // use the members above: the destructor stops it first.
  std::unique_ptr<MoveDeletePool> move_pool_;
};

}  // namespace engine
