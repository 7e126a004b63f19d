/*
 * Runs a real TreeDeleter over small trees built in temporary directories and compares what is
 * left on disk with the counters, errors and list lines it reported. FakeHost stands in for the
 * engine: it records what the deleter reports, takes its abort and execute answers from plain
 * fields and passes filter questions to a real PathFilter when one is set. Tests that need a race
 * or a look at a half-done state install a hook, which runs inside the deleter at a named point
 * and changes or reads the tree there. A test sets the host's fields and the DeleteConfig before
 * it constructs the deleter, starts workers where it wants them, and reads the host's records once
 * the deletion call has returned.
 */
#include "engine/tree_deleter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/confirm_err.h"
#include "engine/list_buf.h"
#include "filter/path_filter.h"
#include "testutil/testutil.h"

namespace engine {

namespace {

using testutil::Exists;
using testutil::TempDir;
using testutil::WriteFile;

// A run as the deleter sees it: errors and list lines are recorded, the
// filter is a real one when given.
class FakeHost : public DeleteHost {
 public:
  // One reported error; err holds the errno at the time of the report, or 0 when the caller passed
  // CE_NOSYSMSG and errno means nothing.
  struct Err {
    std::string text, path;
    int err;
    uint32_t flags;
  };
  struct Line {
    std::string path;
    uint32_t kind;
    int64_t size;
  };

  // Returning CE_CONTINUE lets the walk go on after a failure, so one test can collect several
  // errors. The lock is needed because workers report from their own threads.
  int ConfirmErr(const char* text, const char* path, uint32_t flags) override {
    // Saved before anything else: taking the lock or building the strings below may change errno.
    int e = errno;
    std::lock_guard<std::mutex> l(mu_);
    errors.push_back({text, path ? path : "", (flags & CE_NOSYSMSG) ? 0 : e, flags});
    return CE_CONTINUE;
  }
  TransCounters& Cur() override { return counters; }
  // With no filter set every entry is included, so tests that are not about filtering need no
  // pattern setup.
  int FilterCheck(const std::string& path, const filter::DepthStack& depth, bool is_dir,
                  int64_t write_time, int64_t size, int parent_state, size_t src) override {
    if (!filter) return filter::kIncluded;
    return filter->FilterCheck(path, depth, is_dir, write_time, size, parent_state, src);
  }
  void ListDeleted(const std::string& path, uint32_t kind, int64_t, int64_t size) override {
    std::lock_guard<std::mutex> l(mu_);
    lines.push_back({path, kind, size});
  }
  bool IsAborted() const override { return aborted; }
  void WaitCheck() override {}
  bool IsExecute() const override { return execute; }

  // Takes the lock, unlike the tests that read errors directly; those do so after the deletion
  // call has returned.
  bool HasError(const std::string& text) {
    std::lock_guard<std::mutex> l(mu_);
    for (const Err& e : errors)
      if (e.text == text) return true;
    return false;
  }

  // The braces zero all counters, which the exact comparisons in the tests rely on.
  TransCounters counters{};
  std::vector<Err> errors;
  std::vector<Line> lines;
  bool aborted = false;
  bool execute = true;
  filter::PathFilter* filter = nullptr;

 private:
  // Guards errors and lines, which are appended to from the walking thread and the workers alike.
  std::mutex mu_;
};

// The size lstat gives for a symlink is the length of its target text. That text contains the
// temporary directory's path, so the expected byte count has to be measured and cannot be a
// constant.
uint64_t LinkSize(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// A tree with files at every level, an empty file, a FIFO and a symlink to a
// directory outside it.
struct SampleTree {
  explicit SampleTree(const TempDir& t) {
    WriteFile(t / "top/a.txt", std::string(10, 'a'));
    WriteFile(t / "top/b/c.txt", std::string(20, 'c'));
    WriteFile(t / "top/b/d/e", "");
    WriteFile(t / "keep/k.txt", "kept");
    EXPECT_EQ(symlink((t / "keep").c_str(), (t / "top/b/lnk").c_str()), 0);
    EXPECT_EQ(mkfifo((t / "top/b/d/fifo").c_str(), 0644), 0);
    // Must be taken before the deletion, while the link exists. 10 bytes of a.txt and 20 of c.txt
    // make the 30; the empty file and the FIFO add nothing.
    bytes = 30 + LinkSize(t / "top/b/lnk");
  }
  uint64_t bytes;
};

struct WalkCase {
  bool workers;
  bool execute;
};

// One body serves real and listing runs, which must produce the same counters and list lines; they
// differ in whether the tree is still there afterwards.
class TreeDeleterWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(TreeDeleterWalk, DeletesBottomUpWithExactCounters) {
  TempDir t;
  SampleTree tree(t);
  FakeHost host;
  host.execute = GetParam().execute;
  DeleteConfig cfg;
  // Five files go through two records, so the walker has to wait for records to come back.
  cfg.max_open_files = 2;  // records are recycled
  TreeDeleter del(&host, cfg);
  if (GetParam().workers) {
    ASSERT_TRUE(del.Start());
  }
  EXPECT_TRUE(del.DeleteTarget(t.path() + "/", "top", filter::kIncluded, 0));
  // Joins the workers, so the unlocked reads of the host's vectors below cannot overlap with an
  // append.
  del.Stop();

  // The streamed message is evaluated only when the check fails, so errors[0] is not touched on an
  // empty vector.
  EXPECT_TRUE(host.errors.empty()) << host.errors[0].text << " " << host.errors[0].path;
  EXPECT_EQ(host.counters.deleteFiles, 5u);  // a.txt c.txt e fifo lnk
  EXPECT_EQ(host.counters.deleteDirs, 3u);   // top b d
  EXPECT_EQ(host.counters.deleteTrans, tree.bytes);
  EXPECT_EQ(host.counters.dErrFiles + host.counters.dErrDirs, 0u);
  EXPECT_EQ(Exists(t / "top"), !GetParam().execute);
  // The link's target is untouched either way.
  EXPECT_EQ(testutil::ReadFile(t / "keep/k.txt"), "kept");

  // Every directory is listed after everything inside it; the link as one.
  ASSERT_EQ(host.lines.size(), 8u);
  // For each directory line, no later line may lie below that directory. Searching backwards from
  // position 0 makes rfind a prefix test, and the added slash keeps a sibling whose name merely
  // starts the same from matching.
  for (size_t i = 0; i < host.lines.size(); i++) {
    const FakeHost::Line& l = host.lines[i];
    if (l.path == t / "top/b/lnk") {
      EXPECT_EQ(l.kind, LK_DELETED | LK_SYMLINK);
    }
    if (!(l.kind & LK_DIR)) continue;
    EXPECT_EQ(l.kind, LK_DELETED | LK_DIR);
    for (size_t j = i + 1; j < host.lines.size(); j++)
      EXPECT_NE(host.lines[j].path.rfind(l.path + "/", 0), 0u)
          << host.lines[j].path << " listed after " << l.path;
  }
  EXPECT_EQ(host.lines.back().path, t / "top");
}

// Covers a run with workers, one where the walking thread deletes every file itself, and a listing
// run with workers.
INSTANTIATE_TEST_SUITE_P(Modes, TreeDeleterWalk,
                         ::testing::Values(WalkCase{true, true}, WalkCase{false, true},
                                           WalkCase{true, false}));

TEST(TreeDeleter, LinkTargetsAreRemovedAsLinks) {
  TempDir t;
  WriteFile(t / "real/f.txt", "data");
  ASSERT_EQ(symlink((t / "real").c_str(), (t / "top_link").c_str()), 0);
  ASSERT_EQ(symlink((t / "real").c_str(), (t / "sync_link").c_str()), 0);
  FakeHost host;
  TreeDeleter del(&host, DeleteConfig{});
  ASSERT_TRUE(del.Start());
  // A deletion target that is a link to a directory.
  EXPECT_TRUE(del.DeleteTarget(t.path() + "/", "top_link", filter::kIncluded, 0));
  // A link handed over as a directory entry (sync deletion).
  int dfd = open(t.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dfd, 0);
  std::string path = t.path() + "/";
  filter::DepthStack depth;
  // The mode argument says symlink although the call is DeleteDir, as when sync meets a link to a
  // directory; the link must go and its target stay.
  EXPECT_TRUE(del.DeleteDir(dfd, &path, &depth, "sync_link", S_IFLNK | 0777, 0, 2, 0));
  close(dfd);
  // DeleteDir extends the path while it works and has to hand it back unchanged, since the caller
  // goes on using it for the next entry.
  EXPECT_EQ(path, t.path() + "/");
  EXPECT_FALSE(Exists(t / "top_link"));
  EXPECT_FALSE(Exists(t / "sync_link"));
  EXPECT_EQ(testutil::ReadFile(t / "real/f.txt"), "data");
  // The two links end up in different counters, one counted as a file and the other as a
  // directory.
  EXPECT_EQ(host.counters.deleteFiles, 1u);
  EXPECT_EQ(host.counters.deleteDirs, 1u);
  EXPECT_TRUE(host.errors.empty());
}

// Sync hands a directory straight to DeleteDir, with no DeleteTarget before.
TEST(TreeDeleter, DirectoryTreeHandedOverFirstIsDeleted) {
  TempDir t;
  WriteFile(t / "extra/a.txt", "a");
  WriteFile(t / "extra/sub/deep/b.txt", "b");
  FakeHost host;
  TreeDeleter del(&host, DeleteConfig{});
  ASSERT_TRUE(del.Start());
  int dfd = open(t.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dfd, 0);
  std::string path = t.path() + "/";
  filter::DepthStack depth;
  // This is the first call on a fresh deleter, so whatever the walk needs must be set up on this
  // route too. The three levels extra, sub and deep make it go through nested scans.
  EXPECT_TRUE(del.DeleteDir(dfd, &path, &depth, "extra", S_IFDIR | 0755, 0, 2, 0));
  close(dfd);
  del.Stop();
  EXPECT_FALSE(Exists(t / "extra"));
  EXPECT_TRUE(host.errors.empty()) << host.errors[0].text;
  EXPECT_EQ(host.counters.deleteFiles, 2u);
  EXPECT_EQ(host.counters.deleteDirs, 3u);
}

TEST(TreeDeleter, DirectorySwappedForLinkIsNotFollowed) {
  TempDir t;
  WriteFile(t / "top/sub/x.txt", "x");
  WriteFile(t / "victim/v.txt", "precious");
  FakeHost host;
  TreeDeleter del(&host, DeleteConfig{});
  ASSERT_TRUE(del.Start());
  del.SetTestHook([&](TreeDeleter::HookPoint p, const std::string& path) {
    // The swap happens after top was scanned and sub was found to be a directory, but before sub
    // is opened. This is the window in which following the link would empty victim.
    if (p != TreeDeleter::HookPoint::kEnterDir || path != t / "top/sub") return;
    ASSERT_EQ(rename((t / "top/sub").c_str(), (t / "moved").c_str()), 0);
    ASSERT_EQ(symlink((t / "victim").c_str(), (t / "top/sub").c_str()), 0);
  });
  EXPECT_FALSE(del.DeleteTarget(t.path() + "/", "top", filter::kIncluded, 0));
  EXPECT_EQ(testutil::ReadFile(t / "victim/v.txt"), "precious");
  EXPECT_TRUE(Exists(t / "moved/x.txt"));
  EXPECT_TRUE(host.HasError("FindFirstFileEx(del)"));
  EXPECT_TRUE(host.HasError("RemoveDirectory"));  // top still holds the link
  // One for sub, which could not be opened as a directory, and one for top, which could not be
  // removed after it.
  EXPECT_EQ(host.counters.dErrDirs, 2u);
  EXPECT_EQ(host.counters.deleteFiles, 0u);
}

// The next subdirectories are listed while the walk is in one; a directory
// put in the place of one listed that way is listed anew, so its own entries
// go and nothing is removed by a name of the one it replaced.
TEST(TreeDeleter, ReplacedDirectoryIsNotDeletedByItsOldListing) {
  TempDir t;
  for (const char* d : {"a", "b", "c"})
    for (int i = 0; i < 3; i++)
      WriteFile(t / ("top/" + std::string(d) + "/old" + std::to_string(i)), "x");
  FakeHost host;
  TreeDeleter del(&host, DeleteConfig{});
  ASSERT_TRUE(del.Start());
  std::string first;
  del.SetTestHook([&](TreeDeleter::HookPoint p, const std::string& path) {
    // Acts once, on entering whichever subdirectory comes first. Directory order depends on the
    // file system, so the test notes the name instead of expecting "a".
    if (p != TreeDeleter::HookPoint::kEnterDir || !first.empty() || path == t / "top") return;
    first = path;
    // The other two have been listed by now; both are swapped for new ones.
    ASSERT_TRUE(del.WaitReadAhead(10000));
    for (const char* d : {"a", "b", "c"}) {
      const std::string dir = t / ("top/" + std::string(d));
      if (dir == first) continue;
      // The old directory is moved away rather than deleted, so it keeps its inode and the new
      // directory cannot be given the same number. It also preserves the old files, whose survival
      // is checked at the end.
      ASSERT_EQ(rename(dir.c_str(), (t / (std::string("kept_") + d)).c_str()), 0);
      WriteFile(dir + "/new.txt", "n");
    }
  });
  EXPECT_TRUE(del.DeleteTarget(t.path() + "/", "top", filter::kIncluded, 0));
  del.Stop();

  EXPECT_TRUE(host.errors.empty()) << host.errors[0].text << " " << host.errors[0].path;
  EXPECT_FALSE(Exists(t / "top"));
  EXPECT_EQ(host.counters.deleteFiles, 3u + 2u);  // the first's own, and new.txt twice
  // These are top and the three subdirectories now standing in it, two of them the replacements;
  // the renamed originals lie outside top and are not counted.
  EXPECT_EQ(host.counters.deleteDirs, 4u);
  int kept = 0;
  for (const char* d : {"a", "b", "c"}) {
    if (t / ("top/" + std::string(d)) == first) continue;
    ++kept;
    for (int i = 0; i < 3; i++)
      EXPECT_TRUE(Exists(t / ("kept_" + std::string(d) + "/old" + std::to_string(i))));
  }
  EXPECT_EQ(kept, 2);
}

struct FilterCase {
  const char* name;
  const char* include;
  const char* exclude;
  uint64_t flags;
  std::set<std::string> remaining;  // under top, "" = top itself
  // Expected filterDelSkips: entries the filter kept, with nothing added for what lies below an
  // excluded directory.
  uint64_t filter_skips;
};

class TreeDeleterFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(TreeDeleterFilter, ExcludedEntriesStay) {
  const FilterCase& fc = GetParam();
  TempDir t;
  for (const char* f : {"top/a.txt", "top/x.log", "top/sub/y.log", "top/sub/z.txt",
                        "top/logs/only.log", "top/skip/w.txt"})
    WriteFile(t / f, "1234");
  testutil::MakeDirs(t / "top/empty");
  filter::PathFilter f;
  f.SetLists(filter::SplitPatternList(fc.include, true), filter::SplitPatternList(fc.exclude, true),
             true, filter::DateSizeLimits());
  ASSERT_TRUE(f.RegisterRegFilter(t.path(), 1, 0));
  FakeHost host;
  host.filter = &f;
  DeleteConfig cfg;
  cfg.flags = fc.flags;
  // The deleter gets the filter's mode separately from the filter itself, so both must come from
  // the same PathFilter.
  cfg.filter_mode = f.mode();
  TreeDeleter del(&host, cfg);
  ASSERT_TRUE(del.Start());
  // The result is not checked here; the outcome is judged by what remains, by the skip counter and
  // by the absence of errors. Directories that stay because of kept entries must not be reported
  // as failures.
  del.DeleteTarget(t.path() + "/", "top", f.TopState(), 0);
  del.Stop();
  EXPECT_TRUE(host.errors.empty());
  // Probes a fixed list of paths and keeps the suffix of each one still present, in the same form
  // as FilterCase::remaining.
  std::set<std::string> left;
  for (const char* p : {"", "/a.txt", "/x.log", "/sub", "/sub/y.log", "/sub/z.txt", "/logs",
                        "/logs/only.log", "/skip", "/skip/w.txt", "/empty"})
    if (Exists(t / (std::string("top") + p))) left.insert(p);
  EXPECT_EQ(left, fc.remaining);
  EXPECT_EQ(host.counters.filterDelSkips, fc.filter_skips);
}

// The skips of the first case are x.log, y.log, only.log and the directory skip, whose w.txt is
// never looked at: 4. In the other two they are a.txt, z.txt and w.txt: 3, the directories that
// stay not being counted. With CF_DELDIR_WITH_FILTER, logs (emptied) and empty go as well, while
// sub and skip still hold a file.
INSTANTIATE_TEST_SUITE_P(Cases, TreeDeleterFilter,
                         ::testing::Values(FilterCase{"Exclude",
                                                      "",
                                                      "*.log;skip/",
                                                      0,
                                                      {"", "/x.log", "/sub", "/sub/y.log", "/logs",
                                                       "/logs/only.log", "/skip", "/skip/w.txt"},
                                                      4},
                                           // Only file names selected: directories stay ...
                                           FilterCase{"IncludeFiles",
                                                      "*.log",
                                                      "",
                                                      0,
                                                      {"", "/a.txt", "/sub", "/sub/z.txt", "/logs",
                                                       "/skip", "/skip/w.txt", "/empty"},
                                                      3},
                                           // ... unless they may go once empty.
                                           FilterCase{"IncludeFilesDelDir",
                                                      "*.log",
                                                      "",
                                                      CF_DELDIR_WITH_FILTER,
                                                      {"", "/a.txt", "/sub", "/sub/z.txt", "/skip",
                                                       "/skip/w.txt"},
                                                      3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TreeDeleter, WipeOverwritesRenamesAndSparesOtherLinks) {
  TempDir t;
  const std::string orig = testutil::PatternData(200 * 1024, 7);
  WriteFile(t / "other/shared.bin", orig);
  // Builds the tree anew for each pass count, because the previous round deleted it.
  // other/shared.bin stays from round to round, and its second name in top/sub gives the file a
  // link count of 2.
  auto make = [&] {
    WriteFile(t / "top/data.bin", orig);
    WriteFile(t / "top/a.txt", "");
    testutil::MakeDirs(t / "top/sub");
    ASSERT_EQ(link((t / "other/shared.bin").c_str(), (t / "top/sub/shared.bin").c_str()), 0);
    ASSERT_EQ(chmod((t / "top/data.bin").c_str(), 0444), 0);  // read-only files are wiped too
  };

  for (int passes : {1, 3}) {
    SCOPED_TRACE(passes);
    make();
    FakeHost host;
    DeleteConfig cfg;
    cfg.flags = passes == 3 ? CF_OVERWRITE_DELETE_NSA : CF_OVERWRITE_DELETE;
    // The 204800 bytes of data.bin take four writes per pass: three of 65536 and a last one of
    // 8192.
    cfg.max_write = 64 * 1024;  // several writes per pass
    TreeDeleter del(&host, cfg);
    ASSERT_TRUE(del.Start());
    // Filled without a lock although workers are started: when wiping, the walking thread does all
    // the work, so the hook runs on this thread.
    std::vector<std::string> pass_data, unlinked, removed_dirs;
    del.SetTestHook([&](TreeDeleter::HookPoint p, const std::string& path) {
      // The file is read while it still exists at full length, after the pass was flushed and
      // before the truncation, which is the one moment the overwritten content can be seen.
      if (p == TreeDeleter::HookPoint::kWipePassDone) pass_data.push_back(testutil::ReadFile(path));
      if (p == TreeDeleter::HookPoint::kBeforeUnlink) unlinked.push_back(path);
      if (p == TreeDeleter::HookPoint::kBeforeRmdir) removed_dirs.push_back(path);
    });
    EXPECT_TRUE(del.DeleteTarget(t.path() + "/", "top", filter::kIncluded, 0));
    EXPECT_TRUE(host.errors.empty());
    EXPECT_FALSE(Exists(t / "top"));
    // The other name of the hard-linked file keeps its data.
    EXPECT_EQ(testutil::ReadFile(t / "other/shared.bin"), orig);

    ASSERT_EQ(pass_data.size(), size_t(passes));  // data.bin only
    for (size_t i = 0; i < pass_data.size(); i++) {
      ASSERT_EQ(pass_data[i].size(), orig.size());
      if (passes == 3 && i == 2) {
        EXPECT_EQ(pass_data[i], std::string(orig.size(), '\0'));
        continue;
      }
      // No 4 KiB block of the original survives a random pass.
      for (size_t off = 0; off < orig.size(); off += 4096)
        EXPECT_NE(pass_data[i].compare(off, 4096, orig, off, 4096), 0) << "block at " << off;
    }
    if (passes == 3) {
      // Two passes with the same random bytes would still pass the block check above, so the
      // difference between them is tested separately.
      EXPECT_NE(pass_data[0], pass_data[1]);
    }
    EXPECT_EQ(host.counters.writeTrans, uint64_t(passes) * orig.size());
    EXPECT_EQ(host.counters.writeFiles, 2u);  // data.bin, and the linked file (left as it is)

    // Every entry goes under a random name of its own length, the dot kept
    // at the same distance from the end.
    ASSERT_EQ(unlinked.size(), 3u);
    // Each name is reduced to its length and the distance of the dot from the end: data.bin gives
    // 8 - 4 = 4, so "8:4"; a.txt gives "5:4" and shared.bin "10:4". A name without a dot would
    // give "-".
    std::set<std::string> shapes;
    for (const std::string& p : unlinked) {
      std::string name = p.substr(p.rfind('/') + 1);
      EXPECT_EQ(name.find_first_not_of(TreeDeleter::kNameChars + std::string(".")),
                std::string::npos);
      EXPECT_TRUE(name != "data.bin" && name != "a.txt" && name != "shared.bin") << name;
      size_t dot = name.rfind('.');
      shapes.insert(std::to_string(name.size()) + ":" +
                    (dot == std::string::npos ? "-" : std::to_string(name.size() - dot)));
    }
    EXPECT_EQ(shapes, (std::set<std::string>{"5:4", "8:4", "10:4"}));
    for (const std::string& p : unlinked)
      EXPECT_EQ(std::count(p.begin() + p.rfind('/'), p.end(), '.'), 1) << p;
    // Both names are three characters long, so the length check below holds for either directory.
    ASSERT_EQ(removed_dirs.size(), 2u);  // sub, then top: random names of three characters
    for (const std::string& d : removed_dirs) {
      std::string name = d.substr(d.rfind('/') + 1);
      EXPECT_EQ(name.size(), 3u);
      EXPECT_TRUE(name != "sub" && name != "top") << name;
    }
    EXPECT_EQ(host.counters.deleteFiles, 3u);
    EXPECT_EQ(host.counters.deleteDirs, 2u);
  }
}

TEST(TreeDeleter, WipeCountsWithoutWritingWhenNotExecuting) {
  TempDir t;
  WriteFile(t / "top/f.bin", std::string(1000, 'x'));
  FakeHost host;
  host.execute = false;
  DeleteConfig cfg;
  cfg.flags = CF_OVERWRITE_DELETE_NSA;
  TreeDeleter del(&host, cfg);
  EXPECT_TRUE(del.DeleteTarget(t.path() + "/", "top", filter::kIncluded, 0));
  EXPECT_EQ(testutil::ReadFile(t / "top/f.bin"), std::string(1000, 'x'));
  EXPECT_EQ(host.counters.writeFiles, 1u);
  // Three passes over 1000 bytes are counted as if written, so a listing run shows the amount a
  // real one would write. No workers are started, since the walking thread handles wiping anyway.
  EXPECT_EQ(host.counters.writeTrans, 3000u);
  EXPECT_EQ(host.counters.deleteFiles, 1u);
}

TEST(TreeDeleter, PatternAndMissingTargets) {
  TempDir t;
  WriteFile(t / "d/a.tmp", "1");
  WriteFile(t / "d/b.tmp", "22");
  WriteFile(t / "d/c.txt", "333");
  FakeHost host;
  TreeDeleter del(&host, DeleteConfig{});
  EXPECT_TRUE(del.DeleteTarget(t / "d/", "*.tmp", filter::kIncluded, 0));
  EXPECT_FALSE(Exists(t / "d/a.tmp"));
  EXPECT_FALSE(Exists(t / "d/b.tmp"));
  EXPECT_TRUE(Exists(t / "d/c.txt"));
  // The sizes of the two matched files, 1 + 2 bytes; c.txt would add 3 more.
  EXPECT_EQ(host.counters.deleteTrans, 3u);
  // A named target that does not exist is an error, unlike an entry inside a tree that disappears
  // during the walk. It is counted under directories, as the failure belongs to the scan for the
  // name.
  EXPECT_FALSE(del.DeleteTarget(t / "d/", "nothing", filter::kIncluded, 0));
  ASSERT_EQ(host.errors.size(), 1u);
  EXPECT_EQ(host.errors[0].text, "FindFirstFileEx(del)");
  EXPECT_EQ(host.errors[0].err, ENOENT);
  EXPECT_EQ(host.counters.dErrDirs, 1u);
}

TEST(TreeDeleter, LateRemovalInsideADirectoryIsWaitedFor) {
  TempDir t;
  testutil::MakeDirs(t / "top/busy");
  FakeHost host;
  TreeDeleter del(&host, DeleteConfig{});
  // Declared outside the hook because the thread outlives the hook call. It must be joined before
  // the test ends: destroying a joinable std::thread terminates the process.
  std::thread other;
  del.SetTestHook([&](TreeDeleter::HookPoint p, const std::string& path) {
    // Another program still holds an entry that it removes a moment later.
    if (p != TreeDeleter::HookPoint::kBeforeRmdir || path != t / "top/busy") return;
    WriteFile(t / "top/busy/held.tmp", "x");
    // It goes away at once or a moment after the first removal failed: the
    // outcome must not depend on which.
    other = std::thread([&] { unlink((t / "top/busy/held.tmp").c_str()); });
  });
  EXPECT_TRUE(del.DeleteTarget(t.path() + "/", "top", filter::kIncluded, 0));
  if (other.joinable()) other.join();
  EXPECT_TRUE(host.errors.empty());
  EXPECT_FALSE(Exists(t / "top"));
  EXPECT_EQ(host.counters.deleteDirs, 2u);
}

TEST(TreeDeleter, DirectoryLeftNonEmptyStopsTheWaitingForLaterOnes) {
  TempDir t;
  testutil::MakeDirs(t / "top/stuck");
  FakeHost host;
  TreeDeleter del(&host, DeleteConfig{});
  ASSERT_TRUE(del.Start());
  del.SetTestHook([&](TreeDeleter::HookPoint p, const std::string& path) {
    // Something appears inside after the directory was emptied.
    if (p == TreeDeleter::HookPoint::kBeforeRmdir && path == t / "top/stuck")
      WriteFile(t / "top/stuck/late.txt", "x");
  });
  EXPECT_FALSE(del.DeleteTarget(t.path() + "/", "top", filter::kIncluded, 0));
  // Stops the test here when nothing was reported, since the checks below read errors[0].
  ASSERT_FALSE(host.errors.empty());
  EXPECT_EQ(host.errors[0].text, "RemoveDirectory");
  EXPECT_EQ(host.errors[0].path, t / "top/stuck");
  // late.txt never goes away, so waiting does not help and the final failure is reported with its
  // own errno. top then fails too, as it still holds stuck.
  EXPECT_EQ(host.errors[0].err, ENOTEMPTY);
  EXPECT_EQ(host.counters.dErrDirs, 2u);  // stuck, then top
  EXPECT_TRUE(Exists(t / "top/stuck/late.txt"));
}

// Entries another deletion removes first (a file just before its unlink, a
// directory before it is opened, or just before its removal) are no errors and
// are not counted as deleted by this one, with and without workers and
// wiping.
TEST(TreeDeleter, EntriesRemovedByAnotherDeletionFirstAreNoErrors) {
  struct Case {
    bool workers;
    uint64_t flags;
  } cases[] = {{false, 0}, {true, 0}, {false, CF_OVERWRITE_DELETE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.workers) + " " + std::to_string(c.flags));
    TempDir t;
    WriteFile(t / "top/a/f1", "1");
    WriteFile(t / "top/a/f2", "2");
    WriteFile(t / "top/b/x", "x");
    testutil::MakeDirs(t / "top/c");
    WriteFile(t / "top/d/y", "y");
    FakeHost host;
    DeleteConfig cfg;
    cfg.flags = c.flags;
    TreeDeleter del(&host, cfg);
    if (c.workers) ASSERT_TRUE(del.Start());
    // Without wiping, the unlink hook can run on several workers at once; the lock makes sure
    // exactly one of f1 and f2 is taken.
    std::mutex mu;
    bool took_file = false;
    del.SetTestHook([&](TreeDeleter::HookPoint p, const std::string& path) {
      std::lock_guard<std::mutex> l(mu);
      if (p == TreeDeleter::HookPoint::kBeforeUnlink && !took_file &&
          path.rfind(t / "top/a/", 0) == 0) {
        took_file = true;
        EXPECT_EQ(unlink(path.c_str()), 0);
      }
      // Removes b with its file x before it is opened, so neither of them may appear in the
      // counters.
      if (p == TreeDeleter::HookPoint::kEnterDir && path == t / "top/b") testutil::RemoveTree(path);
      // Every directory in top (under its wiping name too) goes just before.
      if (p == TreeDeleter::HookPoint::kBeforeRmdir && path.substr(0, path.rfind('/')) == t / "top")
        EXPECT_EQ(rmdir(path.c_str()), 0) << path;
    });
    EXPECT_TRUE(del.DeleteTarget(t.path() + "/", "top", filter::kIncluded, 0));
    del.Stop();
    for (const FakeHost::Err& e : host.errors) ADD_FAILURE() << e.text << " " << e.path;
    EXPECT_FALSE(Exists(t / "top"));
    EXPECT_EQ(host.counters.deleteFiles, 2u);  // one of a's, and d/y
    EXPECT_EQ(host.counters.deleteDirs, 1u);   // top
    EXPECT_EQ(host.counters.dErrFiles + host.counters.dErrDirs, 0u);
  }
}

TEST(TreeDeleter, AbortStopsTheWalk) {
  TempDir t;
  for (int i = 0; i < 50; i++) WriteFile(t / ("top/f" + std::to_string(i)), "x");
  FakeHost host;
  // Set before the walk begins, so no file may be removed at all, even though the workers are
  // running.
  host.aborted = true;
  TreeDeleter del(&host, DeleteConfig{});
  ASSERT_TRUE(del.Start());
  EXPECT_FALSE(del.DeleteTarget(t.path() + "/", "top", filter::kIncluded, 0));
  EXPECT_TRUE(Exists(t / "top"));
  EXPECT_EQ(host.counters.deleteFiles, 0u);
}

// Deletion as an ordinary user: what that user may not remove is reported
// and counted, the rest goes, and directories that are read-only for their
// owner are emptied and removed.
TEST(TreeDeleter, PermissionDeniedAsOrdinaryUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  TempDir t;
  const uid_t kUser = 65534;
  // The other user must be able to pass through the temporary directory but not write in it, which
  // is what later makes the removal of top itself fail.
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  WriteFile(t / "top/free/f.txt", "free");
  WriteFile(t / "top/ro/r.txt", "ro");
  WriteFile(t / "top/locked/l.txt", "12345");
  // locked and l.txt are left out and stay root's. The user can thus list locked but not remove
  // anything from it.
  for (const char* p : {"top", "top/free", "top/free/f.txt", "top/ro", "top/ro/r.txt"})
    ASSERT_EQ(lchown((t / p).c_str(), kUser, kUser), 0);
  // Even the owner cannot remove entries from a 0555 directory, so the deleter has to make it
  // writable first.
  ASSERT_EQ(chmod((t / "top/ro").c_str(), 0555), 0);
  ASSERT_EQ(chmod((t / "top/locked").c_str(), 0755), 0);  // root's: not the user's to empty

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The deletion runs in a child process because a process that has given up root for good cannot
  // return to it, and later tests may need it. Results come back as text through the pipe.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit on every path, so it runs no destructors of its copies of the
  // parent's objects and no further tests. The exit codes 3, 4 and 5 tell which step failed.
  if (pid == 0) {
    close(fds[0]);
    // The group is changed first: once the user id is dropped, the process may no longer change
    // its group ids.
    if (setresgid(kUser, kUser, kUser) != 0 || setresuid(kUser, kUser, kUser) != 0) _exit(3);
    FakeHost host;
    TreeDeleter del(&host, DeleteConfig{});
    if (!del.Start()) _exit(4);
    del.DeleteTarget(t.path() + "/", "top", filter::kIncluded, 0);
    del.Stop();
    std::string out;
    const TransCounters& c = host.counters;
    out += std::to_string(c.deleteFiles) + " " + std::to_string(c.deleteDirs) + " " +
           std::to_string(c.dErrFiles) + " " + std::to_string(c.dErrDirs) + " " +
           std::to_string(c.dErrTrans) + "\n";
    for (const FakeHost::Err& e : host.errors)
      out += e.text + "|" + e.path + "|" + std::to_string(e.err) + "\n";
    if (write(fds[1], out.data(), out.size()) != ssize_t(out.size())) _exit(5);
    _exit(0);
  }
  // The parent's copy of the write end must be closed, or the read loop below would never see the
  // end of the data.
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // On failure this prints the raw wait status, where the exit code sits in the second byte: exit
  // code 3 shows as 768.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::vector<std::string> lines = testutil::Lines(out);
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], "2 2 1 2 5");  // f.txt r.txt | free ro | l.txt | locked top | 5 bytes
  // Compared as a set because errors come from workers and from the walker, and the test does not
  // depend on their order.
  std::set<std::string> errs(lines.begin() + 1, lines.end());
  // The user owns top and may remove locked from it, so that attempt fails only because l.txt is
  // still inside. For top, the missing write permission on its parent is found before its contents
  // matter, hence EACCES although it is not empty.
  EXPECT_EQ(errs, (std::set<std::string>{
                      "DeleteFile|" + t / "top/locked/l.txt" + "|" + std::to_string(EACCES),
                      "RemoveDirectory|" + t / "top/locked" + "|" + std::to_string(ENOTEMPTY),
                      // top sits in a directory of root's
                      "RemoveDirectory|" + t / "top" + "|" + std::to_string(EACCES)}));
  EXPECT_FALSE(Exists(t / "top/free"));
  EXPECT_FALSE(Exists(t / "top/ro"));
  EXPECT_EQ(testutil::ReadFile(t / "top/locked/l.txt"), "12345");
}

TEST(DeleteTarget, RootIsRefusedAndVolumeRootsKeptByContents) {
  TempDir t;
  WriteFile(t / "f.txt", "x");
  // A link to "/" checks that the classification looks at the link itself; following it would give
  // the refused root.
  ASSERT_EQ(symlink("/", (t / "to_root").c_str()), 0);
  EXPECT_EQ(ClassifyDeleteTarget("/"), DeleteTargetKind::kRefused);
  EXPECT_EQ(ClassifyDeleteTarget(t.path()), DeleteTargetKind::kItself);
  EXPECT_EQ(ClassifyDeleteTarget(t / "to_root"), DeleteTargetKind::kItself);  // the link only
  EXPECT_EQ(ClassifyDeleteTarget(t / "f.txt"), DeleteTargetKind::kMatch);
  EXPECT_EQ(ClassifyDeleteTarget(t / "*.txt"), DeleteTargetKind::kMatch);
  // /proc is the root of a separate mount on Linux, which makes it a volume root without the test
  // having to mount anything.
  EXPECT_EQ(ClassifyDeleteTarget("/proc"), DeleteTargetKind::kContents);

  // The deleter itself refuses the contents of "/" (an aborted listing
  // run, so that nothing could happen even if it did not).
  FakeHost host;
  host.aborted = true;
  host.execute = false;
  TreeDeleter del(&host, DeleteConfig{});
  EXPECT_FALSE(del.DeleteTarget("/", "*", filter::kIncluded, 0));
  ASSERT_EQ(host.errors.size(), 1u);
  EXPECT_EQ(host.errors[0].text, kRefuseRootText);
  // The refusal is fatal and carries no system message, as no system call failed.
  EXPECT_EQ(host.errors[0].flags, CE_FATAL | CE_NOSYSMSG);
}

}  // namespace

}  // namespace engine
