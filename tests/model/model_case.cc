/*
 * Plays one generated case from start to end and gathers what broke the invariants, with a log of
 * the runs. RunCase lays out the source, the destination and any mounts, arms a fault or an edit
 * if the case has one, and takes snapshots around each run of the command. The snapshots go to
 * CheckRun and, where they apply, to the rsync, torn-copy and repeat checks. Order matters: trees
 * are filled before a fault file system is mounted over them, and faults are armed before the run
 * starts. Snapshots are read from the stores beneath the fault file systems, so they do not trip
 * the faults themselves.
 */
#include "model/model_case.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "model/runner.h"
#include "testutil/faultfs.h"
#include "testutil/testutil.h"

namespace model {
namespace {

// Nanoseconds in a second: the modification times here are whole seconds times this, plus a few
// odd nanoseconds.
constexpr int64_t kSec = 1000000000;

// A bind or tmpfs mount, detached again when it goes.
class Mounted {
 public:
  // Last mounted goes first, so a mount that lies within an earlier one is gone before it.
  // MNT_DETACH takes the mount point out of the tree even while something still uses it.
  ~Mounted() {
    for (auto it = points_.rbegin(); it != points_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }
  // The point is recorded only after mount() succeeds, so the destructor never detaches something
  // this object did not mount.
  bool Bind(const std::string& from, const std::string& to) {
    testutil::MakeDirs(to);
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    points_.push_back(to);
    return true;
  }
  bool Tmpfs(const std::string& at, const std::string& options) {
    testutil::MakeDirs(at);
    if (mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    points_.push_back(at);
    return true;
  }

 private:
  std::vector<std::string> points_;
};

// The source's tree without the part of it that is the destination.
Tree Without(Tree t, const std::string& inner) {
  // An empty `inner` means the destination is not inside the source; the tree stays whole.
  if (inner.empty()) return t;
  // The prefix is tested with its slash: for "inner" the entries "inner" and "inner/a" go, while
  // "inner2" stays. erase() returns the next iterator, so the loop must not step again after it.
  for (auto it = t.begin(); it != t.end();)
    it = (it->first == inner || it->first.rfind(inner + "/", 0) == 0) ? t.erase(it) : ++it;
  return t;
}

// Maps a link's path to the entry of what it finally leads to. Links that cannot be resolved, such
// as dangling or circular ones, get no entry, and CheckRun then falls back to the link itself.
std::map<std::string, Entry> Followed(const Tree& src, const std::string& root) {
  std::map<std::string, Entry> out;
  for (const auto& [rel, e] : src) {
    if (e.type != Type::kLink) continue;
    char* real = realpath((root + "/" + rel).c_str(), nullptr);
    if (!real) continue;
    Entry f;
    if (StatEntry(real, &f)) out[rel] = f;
    // With a null second argument realpath() allocates its result, which the caller must free.
    free(real);
  }
  return out;
}

// "/t/src" gives "src". Without a slash rfind() gives npos, npos + 1 wraps to 0, and the whole
// string comes back. A path ending in a slash gives an empty name.
std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A regular file the run reads: the case's filter selects it and the
// fault file system can name it.
std::string PickReadFile(Rng& rng, const Case& c, const Tree& src, uint64_t min_size) {
  std::vector<std::string> pick;
  for (const auto& [rel, e] : src) {
    // A file with several names is passed over: a change made through one name would show under
    // the others too.
    if (e.type != Type::kFile || e.size < min_size || e.nlink != 1) continue;
    if (rel.find('\n') != std::string::npos || rel.back() == ' ') continue;
    // With any filter set no file qualifies, so the result is empty; callers must be ready for
    // that and go on without a fault or an edit.
    if (c.filters.Any()) continue;
    pick.push_back(rel);
  }
  return pick.empty() ? "" : rng.Pick(pick);
}

void AddLog(CaseResult* r, const std::string& what, const OlxRun& run) {
  r->log += "  " + what + ": " + run.CommandLine() + "\n    " + run.Excerpt() + "\n";
}

// Puts the name of the run before each detail, since one case may check several runs against the
// same invariants.
void Append(std::vector<Violation>* to, const std::vector<Violation>& v, const std::string& when) {
  for (const Violation& x : v) to->push_back({x.invariant, when + ": " + x.detail});
}

}  // namespace

// Takes the case by value because it adds files and overrides the destination's state. When the
// setup fails it returns early with `notes` set and no violations, so an empty violation list
// alone does not mean that the case was run.
CaseResult RunCase(Case c, const Environment& env, const std::string& dir, int timeout_sec) {
  CaseResult res;
  const std::string home = dir + "/home", runtime = dir + "/run", outside = dir + "/outside";
  testutil::MakeDirs(home);
  testutil::MakeDirs(runtime);
  chmod(runtime.c_str(), 0700);
  MakeOutside(outside);
  Runner runner(home, runtime, timeout_sec);
  // Seeded from the case, so the same case makes the same choices again. MakeDestination gets a
  // generator of its own below, so however many numbers it draws, the picks made here do not
  // shift.
  Rng rng(c.dest_seed);
  // Declared before the fault file systems, and so destroyed after them.
  Mounted mounts;
  testutil::FaultFs src_fs, dst_fs;

  // Where the trees lie: `src_real` holds the source's contents (as the
  // test sees them), `src_arg` names the source for olx; `dst_real` is the
  // destination as the test sees it, `dst_arg` the /to= path.
  std::string src_real = dir + "/src", src_arg = src_real;
  std::string dst_real = dir + "/dst", dst_arg = dst_real;
  std::string inner;  // the destination's path inside the source, if it lies there
  bool weak = false;
  // In each layout but the first, the two trees overlap. Where a link or bind mount is involved,
  // `*_real` is the direct path and `*_arg` the detour olx is given; the link or mount itself is
  // made further down, once its target exists.
  switch (c.layout) {
    case Layout::kApart:
      break;
    case Layout::kDstInsideSrc:
      dst_real = dst_arg = src_real + "/inner";
      inner = "inner";
      break;
    case Layout::kSrcInsideDst:
      dst_real = dst_arg = dir + "/top";
      src_real = src_arg = dst_real + "/a_src";
      break;
    case Layout::kDstThroughLink:
      dst_real = src_real + "/inner";
      dst_arg = dir + "/lnk/inner";
      inner = "inner";
      break;
    case Layout::kSrcThroughLink:
      dst_real = dst_arg = dir + "/top";
      src_real = dst_real + "/a_src";
      src_arg = dir + "/lnk";
      break;
    // Source and destination are one directory here. `inner` stays empty, as there is no part of
    // the source to leave out of its snapshot.
    case Layout::kSameThroughBind:
      dst_real = src_real;
      dst_arg = dir + "/bind";
      break;
    case Layout::kDstInsideBind:
      dst_real = src_real + "/inner";
      dst_arg = dir + "/bind/inner";
      inner = "inner";
      break;
    case Layout::kSrcInsideDstBind:
      dst_real = dst_arg = dir + "/top";
      src_real = dst_real + "/a_src";
      src_arg = dir + "/bind/a_src";
      break;
  }
  // For overlapping trees CheckRun tests little more than the bytes, the time limit and the exit
  // status, and the rsync and repeat checks are left out.
  weak = c.layout != Layout::kApart;

  // Extra files the case's events need.
  if (c.during == During::kSecondRun) {
    // 12 << 20 is 12582912 bytes. The second source is made from this same tree, so both runs
    // write this name with the same size but other bytes.
    Node big;
    big.path = "shared_big.bin";
    big.size = 12 << 20;
    big.seed = c.seed * 31 + 7;
    big.mtime_ns = 1600000000 * kSec + 12345;
    c.tree.nodes.push_back(big);
  }
  if (c.during == During::kDiskFull) {
    // Together 2800000 bytes, for a tmpfs of 2 MiB (2097152 bytes): either file fits alone, but
    // not both.
    for (uint64_t size : {uint64_t(1500000), uint64_t(1300000)}) {
      Node n;
      n.path = "fill_" + std::to_string(size) + ".bin";
      n.size = size;
      n.seed = size ^ c.seed;
      n.mtime_ns = 1650000000 * kSec + 777;
      c.tree.nodes.push_back(n);
    }
  }

  // The source.
  std::string src_store = src_real;  // where the test makes and reads it
  const bool edits_during =
      c.during == During::kRenameSave || c.during == During::kAppend || c.during == During::kRemove;
  // The run is held while it reads the file (the fault file system under
  // the source) or while it writes the file's copy, after the read (under
  // the destination): the edit then falls between the read and the
  // source's removal.
  const bool hold_write = edits_during && (c.edit_seed & 1);
  // The low bit of the edit seed picks the side: 6 holds the read, 7 holds the write.
  const bool fuse_src = edits_during && !hold_write;
  // The files then live in "srcback" and `src_real` is only the mount point olx reads through. The
  // test edits the store directly, so its own access is not held.
  if (fuse_src) src_store = dir + "/srcback";
  std::string why;
  // The source lies below the destination here, so the directory around it has to exist first.
  if (c.layout == Layout::kSrcInsideDst || c.layout == Layout::kSrcThroughLink ||
      c.layout == Layout::kSrcInsideDstBind)
    testutil::MakeDirs(dst_real);
  if (!Materialize(src_store, c.tree, &why)) {
    res.notes = "could not make the source: " + why;
    return res;
  }
  if (fuse_src) {
    testutil::MakeDirs(src_real);
    if (!src_fs.Mount(src_store, src_real)) {
      res.notes = "no fault file system: " + src_fs.error();
      return res;
    }
  }

  // The destination: its state is made where the source's contents go.
  const bool fuse_dst =
      c.during == During::kWriteFlip || c.during == During::kWriteFails || hold_write;
  c.identity_hidden = fuse_src || fuse_dst;
  std::string dst_store = dst_real;
  if (fuse_dst) dst_store = dir + "/dstback";
  // Mounted before the destination is filled; files made earlier would be hidden under the mount
  // and take no room in it.
  if (c.during == During::kDiskFull) {
    if (!mounts.Tmpfs(dst_real, "size=2m")) {
      res.notes = "cannot mount a tmpfs";
      return res;
    }
  }
  const std::string src_name = Base(src_arg);
  // Where the source's contents really land: with a trailing slash on /to=, source "/t/src" and
  // store "/t/dst" give "/t/dst/src".
  std::string dst_eff = c.dst_slash ? dst_store + "/" + src_name : dst_store;
  if (c.dst_slash) testutil::MakeDirs(dst_store);
  // Making a destination state here would write into the source itself, so these layouts start
  // without one.
  if (!inner.empty() || c.layout == Layout::kSameThroughBind) c.dest = DestState::kAbsent;
  if (c.cmd == Cmd::kDelete) c.dest = DestState::kAbsent;
  {
    Rng dest_rng(c.dest_seed);
    if (c.layout == Layout::kSrcInsideDst || c.layout == Layout::kSrcThroughLink ||
        c.layout == Layout::kSrcInsideDstBind) {
      // A destination around the source: made from a copy beside it.
      const std::string copy = dir + "/made_copy";
      testutil::MakeDirs(copy);
      // An absent state becomes an empty one, because the `cp -a` below needs a directory to copy
      // from. The copy is merged into `dst_real`, which already holds the source.
      if (!MakeDestination(dest_rng, c.dest == DestState::kAbsent ? DestState::kEmpty : c.dest,
                           src_store, copy, &why) ||
          testutil::Shell("cp -a '" + copy + "'/. '" + dst_real + "'/").status != 0) {
        res.notes = "could not make the destination: " + why;
        return res;
      }
      testutil::RemoveTree(copy);
    } else if (!MakeDestination(dest_rng, c.dest, src_store, dst_eff, &why)) {
      res.notes = "could not make the destination: " + why;
      return res;
    }
  }
  std::string fault_file;
  if (fuse_dst) {
    // The destination's state may be "absent", but the mount needs both its store and its mount
    // point.
    testutil::MakeDirs(dst_store);
    testutil::MakeDirs(dst_real);
    if (!dst_fs.Mount(dst_store, dst_real)) {
      res.notes = "no fault file system: " + dst_fs.error();
      return res;
    }
    // An empty name means that no write fault is armed: either the run is to be held instead, or
    // no file qualifies. The check for an unreported fault after the run is then skipped.
    fault_file = hold_write ? "" : PickReadFile(rng, c, Snapshot(src_store), 1);
    if (!fault_file.empty()) {
      // The file is written anew: its old copy goes; a copy that fails its
      // verification meets a NAME.ox_verify_err of an earlier run.
      testutil::RemoveTree(dst_eff + "/" + fault_file);
      Entry parent;
      // The old destination may lack the parent directory or have another kind of entry there, so
      // it is looked at before the file is written.
      if (rng.Chance(70) && StatEntry(Parent(dst_eff + "/" + fault_file), &parent) &&
          parent.type == Type::kDir)
        testutil::WriteFile(dst_eff + "/" + fault_file + ".ox_verify_err",
                            "an earlier failed copy");
      // The fault file system names files from its own root, which is `dst_real`: for "a/b" this
      // is "/a/b", or "/src/a/b" when /to= ends in a slash.
      const std::string rel = "/" + (c.dst_slash ? src_name + "/" : "") + fault_file;
      if (c.during == During::kWriteFlip)
        dst_fs.FlipByteOnWrite(rel, 0, 1);
      else if (rng.Chance(50))
        dst_fs.EioOnWrite(rel, 0);
      else
        dst_fs.EnospcOnWrite(rel, 0);
    }
  }
  if (c.layout == Layout::kDstThroughLink) symlink(src_real.c_str(), (dir + "/lnk").c_str());
  if (c.layout == Layout::kSrcThroughLink) symlink(src_real.c_str(), (dir + "/lnk").c_str());
  if (c.layout == Layout::kSameThroughBind || c.layout == Layout::kDstInsideBind) {
    if (!mounts.Bind(src_real, dir + "/bind")) {
      res.notes = "cannot bind mount";
      return res;
    }
  }
  if (c.layout == Layout::kSrcInsideDstBind && !mounts.Bind(dst_real, dir + "/bind")) {
    res.notes = "cannot bind mount";
    return res;
  }

  // The command line.
  std::vector<std::string> args = c.Options();
  // CheckRun searches the file log for the digest lines of verified copies.
  args.push_back("/filelog");
  // The source comes right before /to=; the case with two runs replaces it by that position.
  args.push_back(src_arg + (c.src_slash ? "/" : ""));
  const bool with_to =
      c.cmd != Cmd::kDelete && c.cmd != Cmd::kVerifyRead && c.cmd != Cmd::kVerifyCheck;
  if (with_to) args.push_back("/to=" + dst_arg + (c.dst_slash ? "/" : ""));
  const std::string dst_path = c.dst_slash ? dst_arg + "/" + src_name : dst_arg;

  // verify_read and verify_check look at digests a verified copy stored:
  // the source is given them by a copy of its own first, and perhaps one
  // file rots afterwards (its bytes change, its size and time stay).
  bool rotted = false;
  if (c.cmd == Cmd::kVerifyRead || c.cmd == Cmd::kVerifyCheck) {
    const std::string stored = dir + "/stored";
    OlxRun prep =
        runner.Run({"/cmd=diff", "/verify", "/verifyinfo", src_arg + "/", "/to=" + stored});
    if (!prep.Clean()) {
      res.notes = "the copy that stores digests failed";
      AddLog(&res, "preparing copy", prep);
    }
    // The copy with the stored digests takes the source's place. The old tree has to go first, as
    // rename() cannot replace a directory that is not empty.
    testutil::RemoveTree(src_store);
    rename(stored.c_str(), src_store.c_str());
    const std::string f = PickReadFile(rng, c, Snapshot(src_store), 1);
    if (!f.empty() && c.cmd == Cmd::kVerifyCheck && rng.Chance(50)) {
      Entry e;
      StatEntry(src_store + "/" + f, &e);
      const int fd = open((src_store + "/" + f).c_str(), O_RDWR | O_CLOEXEC);
      char b = 0;
      if (fd >= 0 && pread(fd, &b, 1, 0) == 1) {
        // Flipping one bit makes a different byte whatever was there: 0x41 becomes 0x01. `rotted`
        // is set only if the byte was really written, so a failed write does not make the test
        // expect an error.
        b = char(b ^ 0x40);
        rotted = pwrite(fd, &b, 1, 0) == 1;
      }
      if (fd >= 0) close(fd);
      SetMtime(src_store + "/" + f, e.mtime_ns);
    }
  }

  CheckOptions opts;
  opts.runner_uid = geteuid();
  opts.weak = weak;
  // Fills one half of a RunTrees. The followed links and the destination's path are taken only
  // before the run, since CheckRun judges by the state the run started from. A destination inside
  // the source is cut out, or its new files would look like changes to the source.
  auto snap = [&](RunTrees* t, bool before) {
    Tree s = Without(Snapshot(src_store), inner);
    Tree d = with_to
                 ? Snapshot(fuse_dst ? dst_store + (c.dst_slash ? "/" + src_name : "") : dst_eff)
                 : Tree();
    if (before) {
      t->src_before = s;
      t->dst_before = d;
      t->outside_before = Snapshot(outside);
      t->followed = c.Follows() ? Followed(s, src_store) : std::map<std::string, Entry>();
      t->dst_path = dst_path;
    } else {
      t->src_after = s;
      t->dst_after = d;
      t->outside_after = Snapshot(outside);
    }
  };

  RunTrees t1;
  snap(&t1, true);
  OlxRun run1;
  std::string edited_file;
  if (c.during == During::kSecondRun) {
    // Another source of the same names and sizes, other bytes and times.
    TreeSpec other = c.tree;
    // The bytes differ, the sizes stay, and the times move by a day and one nanosecond. A file
    // with one source's time and the other's bytes can thus be told apart.
    for (Node& n : other.nodes) {
      n.seed ^= 0x5deece66dull;
      n.mtime_ns += 86400 * kSec + 1;
    }
    const std::string src2 = dir + "/src2";
    if (!Materialize(src2, other, &why)) {
      res.notes = "could not make the second source: " + why;
      return res;
    }
    const Tree s2 = Snapshot(src2);
    testutil::MakeDirs(dir + "/home2");
    testutil::MakeDirs(dir + "/run2");
    chmod((dir + "/run2").c_str(), 0700);
    Runner runner2(dir + "/home2", dir + "/run2", timeout_sec);
    std::vector<std::string> args2 = args;
    // Swaps only the source, which is the last argument but one; this relies on /to= being last.
    args2[args2.size() - 2] = src2 + "/";
    OlxRun run2;
    Runner::RunTogether(runner, args, runner2, args2, &run1, &run2);
    snap(&t1, false);
    AddLog(&res, "run", run1);
    AddLog(&res, "second run at the same time", run2);
    // Checked as weak, because the other run writes to the same destination and no exact result
    // can be expected of either.
    Append(&res.violations, CheckRun(c, t1, run1, {opts.runner_uid, true}), "first of two runs");
    // One snapshot stands for the second source both before and after, so this call tests the
    // second run's time limit, its status and the outside tree, not its source.
    RunTrees t2 = t1;
    t2.src_before = t2.src_after = s2;
    Append(&res.violations, CheckRun(c, t2, run2, {opts.runner_uid, true}), "second of two runs");
    Append(&res.violations, CheckNotTorn(t1.dst_before, t1.dst_after, {&t1.src_before, &s2}),
           "two runs into one destination");
    return res;
  }
  if (edits_during) {
    edited_file = PickReadFile(rng, c, t1.src_before, 1);
    testutil::FaultFs& held = fuse_src ? src_fs : dst_fs;
    if (edited_file.empty()) {
      // The run still takes place and is checked, just without an edit.
      res.notes = "no file to edit during the run";
      run1 = runner.Run(args);
    } else {
      if (fuse_src)
        src_fs.PauseRead("/" + edited_file, 0, 1);
      else
        dst_fs.PauseWrite("/" + edited_file, 0, 1);
      const std::string p = src_store + "/" + edited_file;
      run1 = runner.RunWhile(args, [&](const std::function<bool()>& running) {
        // Waits until the run is held at the chosen file or has ended; without the test of
        // running() a run that never touches the file would keep this loop going for good.
        while (running() && !held.Paused())
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!held.Paused()) {
          res.notes = "the run never read or wrote " + Printable(edited_file);
          return;
        }
        Entry old;
        StatEntry(p, &old);
        if (c.during == During::kRenameSave) {
          // Saves as many editors do: a new file, 5 bytes longer and 3 seconds newer, is renamed
          // over the old one. The path then leads to another inode, while a descriptor the run
          // already holds still refers to the old bytes.
          testutil::WriteFile(p + ".new~", NodeBytes(c.seed + 99, old.size + 5));
          SetMtime(p + ".new~", old.mtime_ns + 3 * kSec);
          rename((p + ".new~").c_str(), p.c_str());
        } else if (c.during == During::kAppend) {
          // Unlike the rename, this keeps the inode, so a descriptor the run has open sees the
          // file grow by 36 bytes.
          const int fd = open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
          if (fd >= 0) {
            (void)!write(fd, "appended while the run read the file", 36);
            close(fd);
          }
        } else {
          unlink(p.c_str());
        }
        Entry now;
        // After a removal there is nothing to record; that case is dealt with after the run.
        if (StatEntry(p, &now)) t1.edited[edited_file] = now;
        // Only now may the run go on: released earlier, it could pass the file before the edit was
        // made.
        held.Clear();
      });
    }
  } else {
    run1 = runner.Run(args);
  }
  snap(&t1, false);
  if (c.during == During::kRemove && !edited_file.empty()) {
    // The user removed it: whatever happened to it is theirs.
    t1.src_before.erase(edited_file);
    t1.src_after.erase(edited_file);
    // Makes CheckRun accept any outcome for this path in the destination.
    t1.removed.insert(edited_file);
  }
  AddLog(&res, "run", run1);

  if (c.cmd == Cmd::kVerifyRead || c.cmd == Cmd::kVerifyCheck) {
    // Nothing is written; a rotted file is an error, nothing else is.
    CheckOptions w = opts;
    // These commands have no destination, so the weak check is used, and the loop below compares
    // the source far more strictly.
    w.weak = true;
    Append(&res.violations, CheckRun(c, t1, run1, w), "run");
    for (const auto& [p, e] : t1.src_before) {
      auto it = t1.src_after.find(p);
      if (it == t1.src_after.end() || !Same(e, it->second, kFAll & ~kFCtime))
        res.violations.push_back({"(b) the result is what the command says",
                                  std::string(CmdName(c.cmd)) + " changed '" + Printable(p) + "'"});
    }
    // Links followed (/reparse=FALSE) may lead to files without a record;
    // a source given as a link without a trailing '/' is the link alone.
    const bool link_alone = c.layout == Layout::kSrcThroughLink && !c.src_slash;
    // A rotted file must give an error and an intact source must not: rotted with status 0 is a
    // violation, and so is status 1 without rot. The second is not held against a run that follows
    // links.
    if (c.cmd == Cmd::kVerifyCheck && !run1.timed_out && rotted != (run1.status != 0) &&
        (rotted || !c.Follows()) && !link_alone)
      res.violations.push_back(
          {"(b) the result is what the command says",
           rotted ? "a file whose bytes changed after its digest was stored passed verify_check"
                  : "verify_check reports errors for files that match their stored digests"});
    return res;
  }

  Append(&res.violations, CheckRun(c, t1, run1, opts), "run");
  // The fault must show in the status only if the run had to write the file: it was not there
  // before, and the command is not one of the two kExist ones. A failed write counts in any case,
  // a wrong byte only with verification, as without it the run has no read-back to notice it.
  if (fuse_dst && !fault_file.empty() && run1.status == 0 && !run1.timed_out &&
      t1.dst_before.count(fault_file) == 0 && c.cmd != Cmd::kExistDiff &&
      c.cmd != Cmd::kExistUpdate && (c.during == During::kWriteFails || c.verify))
    res.violations.push_back(
        {"(c) the run ends in time and its status tells its errors",
         "the destination " +
             std::string(c.during == During::kWriteFails ? "failed every write of '"
                                                         : "stored a wrong byte of '") +
             Printable(fault_file) + "', and the run ends with status 0"});
  // rsync's view counts only after a clean, undisturbed mirror. Followed links are left out, since
  // the rsync call copies links as links.
  if (IsMirror(c.cmd) && !weak && c.during == During::kNothing && run1.status == 0 && !c.Follows())
    Append(&res.violations, CheckMirrorWithRsync(c, src_store, dst_eff, t1, run1), "run");
  if (run1.timed_out || weak) return res;

  // `last` and `last_run` stand for the newest run, with or without edits, so the repeat check
  // below compares with the right one.
  RunTrees last = t1;
  OlxRun last_run = run1;
  if (c.edit_between) {
    Rng er(c.edit_seed);
    const std::string what = EditSource(er, src_store);
    res.log += "  edits of the source: " + what + "\n";
    RunTrees t2;
    // A new "before" snapshot is needed, as the edits have made the one after the first run out of
    // date.
    snap(&t2, true);
    OlxRun run2 = runner.Run(args);
    snap(&t2, false);
    AddLog(&res, "run after the edits", run2);
    Append(&res.violations, CheckRun(c, t2, run2, opts), "run after the edits");
    if (IsMirror(c.cmd) && run2.status == 0 && !c.Follows())
      Append(&res.violations, CheckMirrorWithRsync(c, src_store, dst_eff, t2, run2),
             "run after the edits");
    if (run2.timed_out) return res;
    last = t2;
    last_run = run2;
  }
  // After a fault or an edit during the run, a second run may rightly find work to do, so it is
  // not expected to be idle.
  if (c.during != During::kNothing) return res;

  // (d) Once more, the same command line.
  RunTrees again;
  again.src_before = last.src_after;
  again.dst_before = last.dst_after;
  OlxRun rerun = runner.Run(args);
  snap(&again, false);
  AddLog(&res, "identical second run", rerun);
  // After a delete or a move the source may be gone, so CheckRepeat does not object if the repeat
  // ends with an error.
  const bool source_gone = c.cmd == Cmd::kDelete || IsMove(c.cmd);
  Append(&res.violations,
         CheckRepeat(last, again, last_run, rerun, source_gone, Policy(c.cmd) == 5),
         "identical second run");
  Entry copied_root;
  // The destination root may not exist even after a clean run; then there are no copies to check.
  if (c.verifyinfo && Writes(c.cmd) && last_run.status == 0 && !c.Follows() &&
      StatEntry(dst_eff, &copied_root)) {
    // Reads the copies back against their stored digests, by the path olx itself wrote them to.
    OlxRun check = runner.Run({"/cmd=verify_check", "/filelog", dst_path + "/"});
    AddLog(&res, "verify_check of the copies", check);
    if (check.status != 0 || check.timed_out)
      res.violations.push_back({"(b) the result is what the command says",
                                "verify_check finds errors in the copies a clean /verifyinfo run "
                                "stored digests with" +
                                    std::string(check.timed_out ? " (it hangs)" : "")});
  }
  return res;
}

}  // namespace model
