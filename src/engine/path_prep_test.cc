/*
 * Checks how PathPrep reads sources, destinations and deletion targets, against real directories
 * in a temporary tree and against made-up volume data. The directory cases drive a PathPrep
 * through the Prep wrapper, which supplies run parameters and collects what the error callback
 * receives; they follow the order Reset, then the destination, then the sources, because a source
 * is judged against the destination already prepared. Deletion cases go from Reset straight to
 * InitDelPath. The rule cases at the end call the static helpers with plain numbers, so they need
 * no particular file system. Cases that expect exact volume flags skip themselves where the
 * machine lacks ext4/xfs or a tmpfs.
 */
#include "engine/path_prep.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "engine/tree_deleter.h"
#include "os/path.h"
#include "os/volume.h"
#include "testutil/testutil.h"

namespace engine {

namespace {

constexpr uint32_t MiB = 1024 * 1024;
constexpr uint32_t KiB = 1024;

// One call of the error callback, copied into owned strings so that it can be examined after the
// call has returned. `err` is errno as it stood inside the callback, since later calls may change
// it.
struct Reported {
  std::string text, path;
  uint32_t flags;
  int err;
};

// A PathPrep over real directories with the reports collected.
class Prep {
 public:
  // Tests change `params` after construction and before Reset or All. PathPrep keeps a pointer to
  // this member, so a Prep has to stay in place while its `prep` is in use.
  explicit Prep(RunParams p = Defaults()) : params(p) {}
  // A quarter of the 256 MiB ring is 64 MiB, above maxOvlSize, so by default the ring size lowers
  // no I/O limit. The two nbMinSize values differ so that a result shows which of them was picked.
  static RunParams Defaults() {
    RunParams p;
    p.mode = MODE_COPY;
    p.overWrite = OW_DIFF;
    p.bufSize = 256 * MiB;
    p.maxOvlSize = 16 * MiB;
    p.maxOvlNum = 4;
    p.maxClusterSize = 64 * KiB;
    p.minClusterSize = 4 * KiB;
    p.nbMinSizeNtfs = 1 * MiB;
    p.nbMinSizeFat = 128 * MiB;
    return p;
  }
  void Reset(std::vector<std::string> src, std::string dst, PathPrepFilterHooks hooks = {}) {
    // `prep` works on the wrapper's own `params`, so a test can read back what InitDstPath did to
    // overWrite. The callback captures `this` for the same reason and appends to `reports`.
    prep.Reset(
        &params, std::move(src), std::move(dst),
        [this](const char* text, const char* path, uint32_t flags) {
          reports.push_back({text, path ? path : "", flags, errno});
          // Answers as a user would who has no choice on fatal errors: stop on those, continue on
          // the rest.
          return (flags & CE_FATAL) ? CE_STOP : CE_CONTINUE;
        },
        std::move(hooks));
  }
  // Destination, then every source.
  bool All(std::vector<std::string> src, std::string dst) {
    // Stops at the first step that fails, so a refused run is expected to leave exactly one entry
    // in `reports`.
    Reset(std::move(src), std::move(dst));
    if (!prep.InitDstPath()) return false;
    for (size_t i = 0; i < prep.source_count(); ++i)
      if (!prep.InitSrcPath(i)) return false;
    return true;
  }
  std::string LastError() const { return reports.empty() ? "" : reports.back().text; }

  RunParams params;
  PathPrep prep;
  std::vector<Reported> reports;
};

// The ASSERT returns from this helper only; a failed link marks the test as failed, but its caller
// goes on.
void Symlink(const std::string& target, const std::string& link) {
  ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str())) << link;
}

// A tree shared by the cases: src/ with files and a subdirectory, src2/,
// a link to src, a plain file, and an existing dst/.
class PathPrepTree : public ::testing::Test {
 protected:
  // dst/ has to exist beforehand, because a missing destination would switch overWrite to
  // OW_ALWAYS. srclink gets an absolute target, so it resolves the same from wherever it is
  // reached.
  void SetUp() override {
    testutil::WriteFile(t_ / "src/a.txt", "a");
    testutil::WriteFile(t_ / "src/sub/b.txt", "b");
    testutil::WriteFile(t_ / "src2/c.txt", "c");
    testutil::WriteFile(t_ / "file", "f");
    testutil::MakeDirs(t_ / "dst");
    Symlink(t_ / "src", t_ / "srclink");
  }
  // The cases depend on `rel` keeping its spelling, since a trailing '/' on the destination
  // changes what a source means.
  std::string P(const std::string& rel) const { return t_ / rel; }
  testutil::TempDir t_;
};

// Two things decide whether a directory is taken whole: the run-wide switch (a trailing '/' on the
// destination, or several sources) and the entry itself. The unfollowed srclink shows them apart:
// the switch is off, yet the item has dir_itself set.
TEST_F(PathPrepTree, WhatASourceEntryMeans) {
  struct Case {
    std::vector<std::string> src;
    std::string dst;
    uint64_t flags;
    bool switch_on;
    // per source: dir itself, name, base directory (relative, "" = the temp dir)
    std::vector<std::tuple<bool, std::string, std::string>> items;
  } cases[] = {
      // contents of src land directly in dst
      {{"src"}, "dst", 0, false, {{false, "*", "src/"}}},
      // a trailing '/' on the destination creates dst/src
      {{"src"}, "dst/", 0, true, {{true, "src", ""}}},
      // a trailing '/' on the source changes nothing
      {{"src/"}, "dst", 0, false, {{false, "*", "src/"}}},
      // several sources are each copied as themselves
      {{"src", "src2"}, "dst", 0, true, {{true, "src", ""}, {true, "src2", ""}}},
      // a pattern is matched inside its directory
      {{"src/*.txt"}, "dst", 0, false, {{false, "*.txt", "src/"}}},
      {{"src/a.txt"}, "dst", 0, false, {{false, "a.txt", "src/"}}},
      // a link to a directory is copied as itself unless links are followed
      {{"srclink"}, "dst", 0, false, {{true, "srclink", ""}}},
      {{"srclink"}, "dst", CF_FOLLOW_REPARSE, false, {{false, "*", "srclink/"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n++));
    Prep p;
    p.params.flags = c.flags;
    std::vector<std::string> src;
    // The strings get their temporary-directory prefix only here, so the table can stay relative.
    for (const std::string& s : c.src) src.push_back(P(s));
    ASSERT_TRUE(p.All(src, P(c.dst))) << p.LastError();
    EXPECT_EQ(c.switch_on, p.prep.copy_dir_itself());
    EXPECT_EQ(P("dst/"), p.prep.dst_path());
    EXPECT_EQ(P("dst/").size(), p.prep.dst_base_len());
    for (size_t i = 0; i < c.items.size(); ++i) {
      const SourceItem& it = p.prep.source(i);
      auto [itself, name, base] = c.items[i];
      EXPECT_EQ(itself, it.dir_itself) << i;
      EXPECT_EQ(name, it.name) << i;
      // An empty base in the table stands for the temporary directory itself, which needs its '/'
      // added because base_dir ends in one.
      EXPECT_EQ(base.empty() ? t_.path() + "/" : P(base), it.base_dir) << i;
      EXPECT_EQ(it.base_dir + it.name, it.item) << i;
    }
    const SourceItem& last = p.prep.source(c.items.size() - 1);
    EXPECT_EQ(last.dir_itself ? last.item : last.base_dir, p.prep.src_path());
    EXPECT_EQ(P("dst/") + last.name, p.prep.confirm_path());
    EXPECT_TRUE(p.reports.empty());
  }
}

// The trailing '/' on the destination asks for the directory itself, but a volume root has no name
// that could be created below dst/. It therefore falls back to "*", with "/" as both its base
// directory and its mount point.
TEST_F(PathPrepTree, VolumeRootIsAlwaysCopiedByContents) {
  Prep p;
  p.Reset({"/"}, P("dst/"));
  ASSERT_TRUE(p.prep.InitDstPath());
  ASSERT_TRUE(p.prep.InitSrcPath(0));
  EXPECT_FALSE(p.prep.source(0).dir_itself);
  EXPECT_EQ("*", p.prep.source(0).name);
  EXPECT_EQ("/", p.prep.source(0).base_dir);
  EXPECT_EQ("/", p.prep.source(0).root);
}

// The destination may exist or be missing, even by several levels, but no part of it may be a
// plain file.
TEST_F(PathPrepTree, DestinationStates) {
  {
    Prep p;  // existing directory: overwrite rule untouched
    ASSERT_TRUE(p.All({P("src")}, P("dst")));
    EXPECT_EQ(OW_DIFF, p.params.overWrite);
  }
  {
    Prep p;  // missing: created later, every file copied
    ASSERT_TRUE(p.All({P("src")}, P("new/deeper")));
    EXPECT_EQ(OW_ALWAYS, p.params.overWrite);
    EXPECT_EQ(P("new/deeper/"), p.prep.dst_path());
  }
  for (const char* bad : {"file", "file/", "file/below"}) {
    Prep p;
    p.Reset({P("src")}, P(bad));
    EXPECT_FALSE(p.prep.InitDstPath()) << bad;
    ASSERT_EQ(1u, p.reports.size()) << bad;
    EXPECT_EQ("Not a directory", p.reports[0].text);
    EXPECT_EQ(CE_FATAL | CE_NOSYSMSG, p.reports[0].flags);
    // Only a missing directory may change the overwrite rule; a refused destination leaves the
    // caller's parameters as they were.
    EXPECT_EQ(OW_DIFF, p.params.overWrite);
  }
}

// Sameness has to be found by what the paths lead to, not by their text: the rows reach one
// directory or file through dots, "..", symbolic links and a hard link. What counts is the final
// target, so "src" into "src/./" passes because it would create src/src.
TEST_F(PathPrepTree, SourceThatIsItsOwnDestination) {
  testutil::MakeDirs(P("hl"));
  // src/a.txt and hl/a.txt are now two names of one inode. No cleaning of the path text could show
  // that writing one overwrites the other.
  ASSERT_EQ(0, ::link(P("src/a.txt").c_str(), P("hl/a.txt").c_str()));
  struct Case {
    std::string src, dst;
    int32_t mode;
    uint64_t flags;
    const char* error;  // null: accepted
    int dup;
  } cases[] = {
      {"src", "src", MODE_COPY, 0, "Source and DestDir are identical.", 0},
      {"src", "./src", MODE_COPY, 0, "Source and DestDir are identical.", 0},
      {"src", "/src/.", MODE_COPY, 0, "Source and DestDir are identical.", 0},
      // with a trailing '/' src goes into src/src: a subdirectory, not itself
      {"src", "src/./", MODE_COPY, 0, nullptr, 0},
      {"src", "src2/../src", MODE_COPY, 0, "Source and DestDir are identical.", 0},
      {"src", "srclink", MODE_COPY, 0, "Source and DestDir are identical.", 0},
      {"srclink/sub", "src/sub", MODE_SYNC, 0, "Source and DestDir are identical.", 0},
      // the directory itself into its own parent
      {"src", "", MODE_COPY, 0, "Source and DestDir are identical.", 0},
      // a file onto itself through a link at the destination
      {"src/a.txt", "srclink", MODE_COPY, 0, "Source and DestDir are identical.", 0},
      // or onto a hard link of itself
      {"src/a.txt", "hl", MODE_COPY, 0, "Source and DestDir are identical.", 0},
      {"src/sub", "hl/", MODE_COPY, 0, nullptr, 0},
      // duplicates with numbered names instead, in copy mode only
      {"src", "src", MODE_COPY, CF_SAMEDIR_RENAME, nullptr, 1},
      {"src", "srclink", MODE_SYNC, CF_SAMEDIR_RENAME, "Source and DestDir are identical.", 0},
      // reading stored verify records never writes
      {"src", "src", MODE_VERIFY_READ, CF_LISTING_ONLY, nullptr, 0},
      {"src", "dst", MODE_COPY, 0, nullptr, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n++) + ": " + c.src + " -> " + c.dst);
    Prep p;
    p.params.mode = c.mode;
    p.params.flags = c.flags;
    // An empty `dst` means the temporary directory with a trailing '/'. "src" is then taken whole
    // and its target is the temporary directory plus "src", which is the source again.
    std::string dst = c.dst.empty() ? t_.path() + "/" : P(c.dst);
    bool ok = p.All({P(c.src)}, dst);
    if (c.error) {
      EXPECT_FALSE(ok);
      ASSERT_EQ(1u, p.reports.size());
      EXPECT_EQ(c.error, p.reports[0].text);
      EXPECT_EQ(CE_FATAL | CE_NOSYSMSG, p.reports[0].flags);
    } else {
      EXPECT_TRUE(ok) << p.LastError();
      EXPECT_EQ(c.dup, p.prep.dup_rename_active());
      // With numbered duplicates the contents of src go back into src, so the name part of the
      // confirm path is "*".
      if (c.dup) {
        EXPECT_EQ('*', p.prep.confirm_path().back());
      }
    }
  }
}

// A move deletes its source afterwards, so a target inside the moved tree would be lost with it.
// The refusal depends on what is moved: a directory or a pattern counts, while a single file or an
// unfollowed link does not carry the target along.
TEST_F(PathPrepTree, MoveIntoOwnSubdirectoryRefused) {
  testutil::MakeDirs(P("a/b"));
  // "ab" begins with the text of "a" without lying in it, so a comparison by prefix must also
  // require the '/' after "a".
  testutil::MakeDirs(P("ab"));
  testutil::WriteFile(P("a/x.txt"), "x");
  Symlink(P("a"), P("alink"));
  struct Case {
    std::string src, dst;
    bool refused;
  } cases[] = {
      {"a", "a/b/", true},          // the directory itself into its child
      {"a", "a/b", true},           // its contents into its child
      {"a", "alink/b/new/", true},  // the child spelled through a link, not there yet
      {"a", "a//b/./", true},
      {"a/*.txt", "a/b", true},  // a pattern moves out of a, which holds the target
      {"a", "ab/", false},       // a sibling that merely starts with the same letters
      {"a", "ab", false},
      {"a/b", "a", false},         // contents of the child up into the parent
      {"alink", "a/b/", false},    // the link is moved, not the tree behind it
      {"a/x.txt", "a/b/", false},  // a single file
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n++) + ": " + c.src + " -> " + c.dst);
    Prep p;
    p.params.mode = MODE_MOVE;
    bool ok = p.All({P(c.src)}, P(c.dst));
    if (c.refused) {
      EXPECT_FALSE(ok);
      ASSERT_EQ(1u, p.reports.size());
      EXPECT_EQ("Can not move parent directory to child directory", p.reports[0].text);
      EXPECT_EQ(CE_FATAL | CE_NOSYSMSG, p.reports[0].flags);
    } else {
      EXPECT_TRUE(ok) << p.LastError();
    }
  }
  // The same layout is fine to copy.
  Prep copy;
  // Copying below the source can work because nothing is removed and the walk leaves the
  // destination out (SourceItem::holds_dst).
  EXPECT_TRUE(copy.All({P("a")}, P("a/b/"))) << copy.LastError();
}

TEST_F(PathPrepTree, UnusablePathsAreFatalBeforeStartOnly) {
  // The last component alone has kMaxPath characters, so the whole path is too long however short
  // the temporary directory's name is.
  std::string huge = t_.path() + "/" + std::string(os::kMaxPath, 'x');
  for (bool running : {false, true}) {
    Prep p;
    p.Reset({P("src"), huge}, P("dst"));
    ASSERT_TRUE(p.prep.InitDstPath());
    ASSERT_TRUE(p.prep.InitSrcPath(0));
    // The switch is made between the two sources, as in a real run: the first is prepared before
    // the start and the second later, by the reader. The same failure must then lose its CE_FATAL,
    // so that the caller can skip just that source.
    p.prep.set_running(running);
    EXPECT_FALSE(p.prep.InitSrcPath(1));
    ASSERT_EQ(1u, p.reports.size());
    EXPECT_EQ("GetFullPathName", p.reports[0].text);
    EXPECT_EQ(ENAMETOOLONG, p.reports[0].err);
    EXPECT_EQ(running ? 0u : CE_FATAL, p.reports[0].flags);
    // The earlier source stays as prepared (two sources: src itself).
    EXPECT_TRUE(p.prep.source(0).prepared);
    EXPECT_EQ(P("src"), p.prep.source(0).item);
  }
  // A destination that is too long gives the same report, fatal here because the run has not
  // started.
  Prep d;
  d.Reset({P("src")}, huge);
  EXPECT_FALSE(d.prep.InitDstPath());
  ASSERT_EQ(1u, d.reports.size());
  EXPECT_EQ("GetFullPathName", d.reports[0].text);
  EXPECT_EQ(CE_FATAL, d.reports[0].flags);
}

// The filter gets the directory that holds the item, not the item: source 0 is src taken whole, so
// its base is the temporary directory, while the pattern in source 1 has src2/ as its base.
TEST_F(PathPrepTree, FilterHooks) {
  std::vector<std::pair<size_t, std::string>> registered;
  int dst_resets = 0, src_resets = 0;
  PathPrepFilterHooks hooks;
  hooks.register_base = [&](size_t i, const std::string& base) {
    registered.emplace_back(i, base);
    return i == 0;  // the filter refuses the second source
  };
  hooks.reset_dst = [&] { ++dst_resets; };
  hooks.reset_src = [&] { ++src_resets; };
  Prep p;
  p.Reset({P("src"), P("src2/*.txt")}, P("dst"), hooks);
  ASSERT_TRUE(p.prep.InitDstPath());
  EXPECT_TRUE(p.prep.InitSrcPath(0));
  EXPECT_FALSE(p.prep.InitSrcPath(1));
  ASSERT_EQ(2u, registered.size());
  EXPECT_EQ(std::make_pair(size_t{0}, t_.path() + "/"), registered[0]);
  EXPECT_EQ(std::make_pair(size_t{1}, P("src2/")), registered[1]);
  EXPECT_EQ(1, dst_resets);
  // Registration comes before the reset, so the refused second source neither resets the source
  // side nor counts as prepared.
  EXPECT_EQ(1, src_resets);
  EXPECT_FALSE(p.prep.source(1).prepared);
}

// A directory on tmpfs for the volume cases, removed afterwards.
class ShmDir {
 public:
  // The path stays empty when /dev/shm is not a tmpfs or the directory cannot be made; the tests
  // take an empty path as their signal to skip.
  ShmDir() {
    os::MountEntry m;
    if (!os::FindMount("/dev/shm", &m) || m.fs_type != "tmpfs") return;
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/dev/shm/olx-volume-XXXXXX";
    if (::mkdtemp(tmpl)) path_ = tmpl;
  }
  ~ShmDir() {
    if (!path_.empty()) testutil::RemoveTree(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// True only for the two file systems whose flags these tests know exactly. Others, and paths
// without a known mount, make the tests skip rather than fail.
bool OnBlockFs(const std::string& path) {
  os::MountEntry m;
  return os::FindMount(path, &m) && (m.fs_type == "ext4" || m.fs_type == "xfs");
}

TEST_F(PathPrepTree, VolumeClassesAndThresholds) {
  if (!OnBlockFs(t_.path())) GTEST_SKIP() << "temporary directory is not on ext4/xfs";
  Prep p;
  // With no grace of its own, a run shows plainly whether the 1 ms minimum was applied.
  p.params.timeDiffGrace = 0;
  ASSERT_TRUE(p.All({P("src")}, P("dst")));
  const uint32_t caps = FS_ACL | FS_STREAM | FS_REPARSE | FS_HARDLINK;
  // The mask leaves out the bits that depend on the machine's disk, such as FS_SSD, and keeps the
  // volume class, the network bit and the four capabilities.
  EXPECT_EQ(FS_FULL | caps, p.prep.dst_flags() & (FS_FULL | FS_FAT | FS_OTHER | FS_NET | caps));
  EXPECT_EQ(p.prep.dst_flags(), p.prep.src_flags());
  EXPECT_EQ(p.params.nbMinSizeNtfs, p.prep.nb_min_size_dst());
  EXPECT_EQ(1, p.prep.same_drive());
  EXPECT_EQ(0, p.prep.time_grace());  // full-precision times on both sides
  // The mount point is not known in advance, but it must be a leading part of the temporary
  // directory's path.
  EXPECT_EQ(t_.path().substr(0, p.prep.dst_root().size()), p.prep.dst_root());

  ShmDir shm;
  if (shm.path().empty()) GTEST_SKIP() << "no tmpfs at /dev/shm";
  Prep s;
  ASSERT_TRUE(s.All({P("src")}, shm.path()));
  EXPECT_EQ(FS_FULL | FS_SSD, s.prep.dst_flags() & (FS_FULL | FS_FAT | FS_OTHER | FS_NET | FS_SSD));
  EXPECT_EQ("/dev/shm", s.prep.dst_root());
  EXPECT_EQ(s.params.nbMinSizeNtfs, s.prep.nb_min_size_dst());
  EXPECT_EQ(0, s.prep.same_drive());  // memory is not the disk behind the source

  // A volume outside the full-featured class (procfs here): buffered from the
  // other threshold, and coarse timestamps get 1 ms of grace.
  Prep o;
  o.params.timeDiffGrace = 0;
  o.Reset({P("src")}, "/proc");
  ASSERT_TRUE(o.prep.InitDstPath());
  ASSERT_TRUE(o.prep.InitSrcPath(0));
  EXPECT_TRUE(o.prep.dst_flags() & FS_OTHER);
  EXPECT_EQ(o.params.nbMinSizeFat, o.prep.nb_min_size_dst());
  EXPECT_EQ(PathPrep::kMinCoarseGrace, o.prep.time_grace());
  Prep big;  // a grace above the minimum is kept
  // 20000000 units of 100 ns are 2 s, far above the 1 ms minimum. Here the coarse volume is on the
  // source side, so the rule is seen to apply from either end.
  big.params.timeDiffGrace = 20000000;
  ASSERT_TRUE(big.All({"/proc/version"}, P("dst")));
  EXPECT_EQ(20000000, big.prep.time_grace());
}

// A request flag alone is not enough: the last case asks for both copies and gets neither, because
// /proc cannot hold them. Without the flag a capable volume does not turn them on either.
TEST_F(PathPrepTree, CapabilitiesGateAclAndStreamCopies) {
  if (!OnBlockFs(t_.path())) GTEST_SKIP() << "temporary directory is not on ext4/xfs";
  struct Case {
    std::string dst;
    uint64_t flags;
    bool acl, stream;
  } cases[] = {
      {P("dst"), CF_WITH_ACL | CF_WITH_ALTSTREAM, true, true},
      {P("dst"), CF_WITH_ACL, true, false},
      {P("dst"), 0, false, false},
      {"/proc", CF_WITH_ACL | CF_WITH_ALTSTREAM, false, false},
  };
  for (const Case& c : cases) {
    Prep p;
    p.params.flags = c.flags;
    ASSERT_TRUE(p.All({P("src")}, c.dst)) << p.LastError();
    EXPECT_EQ(c.acl, p.prep.acl_active()) << c.dst << " " << c.flags;
    EXPECT_EQ(c.stream, p.prep.stream_active()) << c.dst << " " << c.flags;
    EXPECT_EQ(0u, p.prep.audit_access());
  }
}

// On separate drives a 32 MiB ring allows a quarter per read, 8 MiB. On one drive the whole ring
// is allowed and the 16 MiB maxOvlSize becomes the limit. CF_FIX_SAMEDISK and CF_FIX_DIFFDISK
// override what was measured, which the last two cases show by reversing the first two.
TEST_F(PathPrepTree, SingleIoLimits) {
  ShmDir shm;
  if (shm.path().empty() || !OnBlockFs(t_.path())) GTEST_SKIP() << "needs ext4/xfs and tmpfs";
  struct Case {
    uint32_t buf, ovl;
    bool other_drive;
    uint64_t disk_flags;
    uint32_t read;
  } cases[] = {
      {32 * MiB, 16 * MiB, true, 0, 8 * MiB},
      {32 * MiB, 16 * MiB, false, 0, 16 * MiB},
      {32 * MiB, 16 * MiB, true, CF_FIX_SAMEDISK, 16 * MiB},
      {32 * MiB, 16 * MiB, false, CF_FIX_DIFFDISK, 8 * MiB},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n++));
    Prep p;
    p.params.bufSize = c.buf;
    p.params.maxOvlSize = c.ovl;
    p.params.flags = c.disk_flags;
    ASSERT_TRUE(p.All({P("src")}, c.other_drive ? shm.path() : P("dst"))) << p.LastError();
    EXPECT_EQ(c.read, p.prep.max_read());
    EXPECT_EQ(std::min(c.read, c.ovl), p.prep.max_write());
    EXPECT_EQ(std::min(c.read, c.ovl), p.prep.max_digest_read());
    // One drive is expected when it is forced, or when both sides share the temporary directory
    // and nothing forces them apart.
    EXPECT_EQ(
        (c.disk_flags & CF_FIX_SAMEDISK) || (!c.other_drive && !(c.disk_flags & CF_FIX_DIFFDISK)),
        p.prep.same_drive() == 1);
  }
  // The limits only ever go down over the sources of a run; the same-drive
  // answer may go to the caller instead of the engine's flag.
  Prep p;
  p.params.bufSize = 32 * MiB;
  p.Reset({P("src"), shm.path()}, P("dst"));
  ASSERT_TRUE(p.prep.InitDstPath());
  // Source 1 goes first on purpose: it lies on another drive and lowers the read limit from 16 MiB
  // to 8 MiB.
  ASSERT_TRUE(p.prep.InitSrcPath(1));
  EXPECT_EQ(8u * MiB, p.prep.max_read());
  EXPECT_EQ(0, p.prep.same_drive());
  EXPECT_TRUE(p.prep.src_flags() & FS_SSD);
  int same = -1;
  // Given a pointer, InitSrcPath answers there and leaves same_drive() at 0 from the previous
  // source. On its own this source would allow 16 MiB, but the limit already lowered to 8 MiB is
  // the ceiling for every later one.
  ASSERT_TRUE(p.prep.InitSrcPath(0, &same));
  EXPECT_EQ(1, same);
  EXPECT_EQ(0, p.prep.same_drive());
  EXPECT_EQ(8u * MiB, p.prep.max_read());
  // Back on source 1 after source 0: its volume is measured again.
  ASSERT_TRUE(p.prep.InitSrcPath(1, &same));
  EXPECT_EQ(0, same);
  EXPECT_TRUE(p.prep.src_flags() & FS_SSD);
  // Going back must renew the source flags as well as the same-drive answer; stale ones would
  // still describe the tmpfs.
  ASSERT_TRUE(p.prep.InitSrcPath(0, &same));
  EXPECT_EQ(1, same);
  EXPECT_EQ(p.prep.dst_flags(), p.prep.src_flags());
}

TEST_F(PathPrepTree, SectorSizeAndAlignment) {
  if (!OnBlockFs(t_.path())) GTEST_SKIP() << "temporary directory is not on ext4/xfs";
  os::VolumeInfo v;
  ASSERT_TRUE(os::GetVolumeInfo(t_.path(), &v));
  {
    Prep p;
    p.params.minClusterSize = 8 * KiB;
    p.params.maxClusterSize = 64 * KiB;
    p.Reset({P("src")}, P("dst"));
    uint32_t bps = 0;
    // GetSectorSize needs only Reset, for the cluster limits. A 4 KiB block is raised to the 8 KiB
    // minimum, while a larger block would be kept.
    EXPECT_EQ(std::max(v.fs_block, 8 * KiB), p.prep.GetSectorSize(P("dst"), &bps));
    EXPECT_GE(bps, 512u);
    // A power of two has no bit in common with the number below it: 512 & 511 is 0, while 768 &
    // 767 is 512.
    EXPECT_EQ(0u, bps & (bps - 1));
  }
  Prep p;
  ASSERT_TRUE(p.All({P("src")}, P("dst")));
  EXPECT_GE(p.prep.mem_align(), 4096u);
  // One buffer serves both sides, so its alignment has to be a multiple of the destination's
  // sector and no less than the memory alignment the volume asks for.
  EXPECT_EQ(0u, p.prep.mem_align() % p.prep.dst_bytes_per_sector());
  EXPECT_GE(p.prep.mem_align(), v.dio_mem_align);
  // Both sides work in one common unit, so the larger of the two sectors wins.
  EXPECT_EQ(std::max(p.prep.src_sector(), p.prep.dst_sector()), p.prep.sector_size());
  EXPECT_EQ(0u, p.prep.sector_size() % v.dio_offset_align);
}

// A deletion names the thing to remove, so a directory is taken whole without any trailing '/' on
// a destination, and a link stands for itself. A link to a plain file is handled as a file:
// dir_itself stays false.
TEST_F(PathPrepTree, DeletionTargets) {
  Symlink(P("file"), P("filelink"));
  struct Case {
    std::string target;
    bool itself;
    std::string name, base;
  } cases[] = {
      {P("src"), true, "src", t_.path() + "/"},
      {P("src/"), true, "src", t_.path() + "/"},
      {P("srclink"), true, "srclink", t_.path() + "/"},  // the link, not its target tree
      {P("file"), false, "file", t_.path() + "/"},
      {P("filelink"), false, "filelink", t_.path() + "/"},
      {P("src/*.txt"), false, "*.txt", P("src/")},
  };
  for (const Case& c : cases) {
    Prep p;
    p.params.mode = MODE_DELETE;
    p.Reset({c.target}, "");
    ASSERT_TRUE(p.prep.InitDelPath(0)) << c.target << ": " << p.LastError();
    const SourceItem& it = p.prep.source(0);
    EXPECT_EQ(c.itself, it.dir_itself) << c.target;
    EXPECT_EQ(c.name, it.name) << c.target;
    EXPECT_EQ(c.base, it.base_dir) << c.target;
    // The delete thread works from the destination-side path. For src it holds the full item, and
    // dst_base_len() marks where the name "src" begins.
    EXPECT_EQ(it.item, p.prep.dst_path()) << c.target;
    EXPECT_EQ(c.base.size(), p.prep.dst_base_len()) << c.target;
    EXPECT_EQ(c.base, p.prep.dst_path().substr(0, p.prep.dst_base_len()));
  }
  // The system's root is refused in every spelling, even once running.
  for (const char* root : {"/", "//", "/.", "/tmp/.."}) {
    Prep p;
    p.params.mode = MODE_DELETE;
    p.Reset({root}, "");
    // Once running, source problems may be downgraded and skipped, so this shows that the refusal
    // of the root does not depend on the state of the run.
    p.prep.set_running(true);
    EXPECT_FALSE(p.prep.InitDelPath(0)) << root;
    EXPECT_NE(p.LastError().find(kRefuseRootText), std::string::npos) << root << p.LastError();
  }
}

// A wipe writes, so it needs a volume measurement and a write limit. It may use the whole ring: 1
// MiB gives 1 MiB, 128 KiB is raised to the 256 KiB minimum, and 64 MiB is held at the 16 MiB
// maxOvlSize.
TEST_F(PathPrepTree, WipeDeletionMeasuresTheVolume) {
  if (!OnBlockFs(t_.path())) GTEST_SKIP() << "temporary directory is not on ext4/xfs";
  struct Case {
    uint64_t flags;
    uint32_t buf, write;
  } cases[] = {
      {CF_OVERWRITE_DELETE, 1 * MiB, 1 * MiB},
      {CF_OVERWRITE_DELETE_NSA, 128 * KiB, 256 * KiB},
      {CF_OVERWRITE_DELETE, 64 * MiB, 16 * MiB},
      {0, 1 * MiB, 16 * MiB},  // no wipe: nothing measured or lowered
  };
  for (const Case& c : cases) {
    Prep p;
    p.params.mode = MODE_DELETE;
    p.params.flags = c.flags;
    p.params.bufSize = c.buf;
    p.Reset({P("src")}, "");
    ASSERT_TRUE(p.prep.InitDelPath(0));
    EXPECT_EQ(c.write, p.prep.max_write()) << c.flags << " " << c.buf;
    if (c.flags) {
      EXPECT_TRUE(p.prep.dst_flags() & FS_FULL);
      EXPECT_EQ(p.params.nbMinSizeNtfs, p.prep.nb_min_size_dst());
      EXPECT_EQ(P("src"), p.prep.confirm_path());
    } else {
      EXPECT_EQ(0u, p.prep.dst_flags());
    }
  }
}

// The volumes are filled in by hand, so file systems the machine does not have can be covered. The
// class follows the type name, while the other bits come from the separate fields: `removable`
// gives FS_NOOVL, `network` gives FS_NET and `webdav` gives FS_DRVMARK2.
TEST(VolumeFlags, ClassesAndCapabilities) {
  struct Case {
    const char* type;
    bool network, webdav, memory, rotational, removable, has_disk;
    uint32_t expect;
  } cases[] = {
      {"ext4", false, false, false, true, false, true, FS_FULL},
      {"xfs", false, false, false, false, false, true, FS_FULL | FS_SSD},
      {"btrfs", false, false, false, false, true, true, FS_FULL | FS_SSD | FS_NOOVL},
      {"tmpfs", false, false, true, false, false, false, FS_FULL | FS_SSD},
      {"ntfs3", false, false, false, true, false, true, FS_FULL},
      {"vfat", false, false, false, true, true, true, FS_FAT | FS_NOOVL},
      {"exfat", false, false, false, true, false, true, FS_FAT},
      {"msdos", false, false, false, true, false, true, FS_FAT},
      {"nfs4", true, false, false, false, false, false, FS_OTHER | FS_NET},
      {"cifs", true, false, false, false, false, false, FS_OTHER | FS_NET},
      {"fuse.sshfs", true, false, false, false, false, false, FS_OTHER | FS_NET},
      {"fuse.davfs2", true, true, false, false, false, false, FS_OTHER | FS_NET | FS_DRVMARK2},
      {"iso9660", false, false, false, true, true, true, FS_OTHER | FS_NOOVL},
      {"proc", false, false, false, false, false, false, FS_OTHER},
  };
  for (const Case& c : cases) {
    os::VolumeInfo v;
    v.fs_type = c.type;
    v.network = c.network;
    v.webdav = c.webdav;
    v.memory_backed = c.memory;
    v.rotational = c.rotational;
    v.removable = c.removable;
    // A volume needs a disk before "not rotational" can mean FS_SSD: nfs4 and proc have none and
    // do not get the bit. tmpfs gets it through memory_backed instead.
    if (c.has_disk) v.disks = {"sdz"};
    EXPECT_EQ(c.expect, VolumeFlagsOf(v)) << c.type;
  }
  os::VolumeInfo caps;
  caps.fs_type = "ext4";
  caps.posix_acl = caps.user_xattr = caps.symlinks = caps.hard_links = true;
  EXPECT_EQ(FS_FULL | FS_ACL | FS_STREAM | FS_REPARSE | FS_HARDLINK, VolumeFlagsOf(caps));
  // Each capability maps to its own bit: dropping user_xattr removes FS_STREAM and dropping
  // hard_links removes FS_HARDLINK, with the other two unchanged.
  caps.user_xattr = caps.hard_links = false;
  EXPECT_EQ(FS_FULL | FS_ACL | FS_REPARSE, VolumeFlagsOf(caps));

  EXPECT_TRUE(IsLocalFullClass(FS_FULL | FS_SSD));
  EXPECT_FALSE(IsLocalFullClass(FS_FULL | FS_NET));
  EXPECT_FALSE(IsLocalFullClass(FS_FAT));
}

}  // namespace

namespace {

// The network bit is looked at before the class, so even a full-featured network volume gets
// kNoUnbuffered. With the exception off, that bit is ignored and the class alone picks the
// threshold.
TEST(PathPrepRules, NonBufferedThreshold) {
  const int64_t ntfs = 1 << 20, fat = 128 << 20;
  struct Case {
    uint32_t fs;
    bool network_exception;
    int64_t expect;
  } cases[] = {
      {FS_FULL | FS_ACL, true, ntfs},
      {FS_FAT, true, fat},
      {FS_OTHER, true, fat},
      {FS_OTHER | FS_NET, true, PathPrep::kNoUnbuffered},  // never unbuffered over the network
      {FS_FULL | FS_NET, true, PathPrep::kNoUnbuffered},
      {FS_OTHER | FS_NET, false, fat},  // wipe writes: no network exception
      {FS_FULL | FS_NET, false, ntfs},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expect, PathPrep::NonBufferedThreshold(c.fs, ntfs, fat, c.network_exception))
        << std::hex << c.fs << " " << c.network_exception;
  }
}

// One coarse side is enough to raise the grace, and FS_FULL together with FS_NET counts as coarse.
// The raise is a maximum and not a sum: 5000 becomes 10000, and 10000 stays as it is.
TEST(PathPrepRules, TimestampGrace) {
  struct Case {
    uint32_t src, dst;
    int64_t grace, expect;
  } cases[] = {
      {FS_FULL, FS_FULL, 0, 0},
      {FS_FULL, FS_FAT, 0, 10000},  // a FAT destination with no grace still gets 1 ms
      {FS_FAT, FS_FULL, 5000, 10000},
      {FS_FULL | FS_NET, FS_FULL, 0, 10000},
      {FS_FULL, FS_OTHER, 10000, 10000},
      {FS_FULL, FS_FAT, 20000000, 20000000},  // a larger grace is kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expect, PathPrep::TimestampGrace(c.src, c.dst, c.grace))
        << std::hex << c.src << "/" << c.dst << std::dec << " " << c.grace;
  }
}

// The offset alignment is settled first: the O_DIRECT value, else the logical block, but at least
// 512. The block size is then clamped, and only after that raised to the alignment. With a 4096
// block, a 2 KiB maximum and 4096 alignment, the clamp gives 2048 and the last step restores 4096.
TEST(PathPrepRules, SectorFromVolume) {
  struct Case {
    uint32_t dio_align, logical, fs_block, min, max;
    uint32_t bps, sector;
  } cases[] = {
      {512, 512, 4096, 4 * KiB, 64 * KiB, 512, 4096},
      {0, 4096, 4096, 4 * KiB, 64 * KiB, 4096, 4096},  // device block size without statx's answer
      {0, 0, 4096, 4 * KiB, 64 * KiB, 512, 4096},      // no device: at least 512
      {512, 512, 4096, 16 * KiB, 64 * KiB, 512, 16 * KiB},    // lower clamp
      {512, 512, 1 << 20, 4 * KiB, 64 * KiB, 512, 64 * KiB},  // upper clamp (NFS-sized blocks)
      {4096, 4096, 4096, 512, 2 * KiB, 4096, 4096},           // never below the O_DIRECT alignment
      {512, 512, 0, 512, 64 * KiB, 512, 512},                 // no block size reported: one sector
  };
  for (const Case& c : cases) {
    os::VolumeInfo v;
    v.dio_offset_align = c.dio_align;
    v.logical_block = c.logical;
    v.fs_block = c.fs_block;
    uint32_t bps = 0;
    EXPECT_EQ(c.sector, PathPrep::SectorOf(v, c.min, c.max, &bps))
        << c.dio_align << " " << c.logical << " " << c.fs_block << " " << c.min << " " << c.max;
    EXPECT_EQ(c.bps, bps);
  }
}

// Rounding down comes before the minimum: 1000 KiB holds three steps of 256 KiB and gives 768 KiB,
// while 100 KiB holds none and is lifted to 256 KiB. The last row takes a 1 GiB ring with the
// largest 32-bit limit, where the quarter of 256 MiB decides.
TEST(PathPrepRules, LargestRead) {
  struct Case {
    uint32_t buf;
    bool same;
    uint32_t current, expect;
  } cases[] = {
      {256 * MiB, false, 16 * MiB, 16 * MiB},  {32 * MiB, false, 16 * MiB, 8 * MiB},
      {32 * MiB, true, 16 * MiB, 16 * MiB},    {8 * MiB, true, 16 * MiB, 8 * MiB},
      {512 * KiB, false, 16 * MiB, 256 * KiB}, {32 * MiB, true, 1000 * KiB, 768 * KiB},
      {32 * MiB, true, 100 * KiB, 256 * KiB},  {0x40000000, false, 0xFFFFFFFF, 256 * MiB},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expect, PathPrep::LargestRead(c.buf, c.same, c.current))
        << c.buf << " " << c.same << " " << c.current;
  }
}

}  // namespace

}  // namespace engine
