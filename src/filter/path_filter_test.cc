#include "filter/path_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace filter {
namespace {

constexpr int64_t kDay = 864000000000LL;  // 100-ns units
constexpr int64_t kT0 = 130000000000000000LL;

struct Node {
  std::string name;
  bool dir = false;
  int64_t mtime = kT0;
  int64_t size = 100;
  std::vector<Node> children;
};

Node F(std::string name, int64_t size = 100, int64_t mtime = kT0) {
  return Node{std::move(name), false, mtime, size, {}};
}
Node D(std::string name, std::vector<Node> children, int64_t mtime = kT0) {
  return Node{std::move(name), true, mtime, 0, std::move(children)};
}

// The source tree every case runs over.
std::vector<Node> Tree() {
  return {
      F("a.txt"),
      F("x.tmp"),
      F("obj"),
      F("B.TXT"),
      F("yfile"),
      D("docs", {F("readme.md"), F("x.tmp"), D("sub", {F("deep.txt")})}),
      D("src", {F("m.txt"), D("sub", {F("m.txt")})}),
      D("a", {F("z.txt"), D("src", {F("m.txt")}), D("b", {F("c.txt"), D("d", {F("e.txt")})})}),
      D("obj", {F("out.bin")}),
      D("zeta", {F("q.txt")}),
  };
}

// Walks `entries` the way the reader does: the path buffer holds the
// directory's path, the depth stack the position of each level's names; each
// entry is checked with its directory's state, directories that are not
// excluded are entered with their own state. Returns what a run would touch:
// "dir/" for an included directory, "dir/~" for one only entered (state 3),
// and the files taken.
class Walker {
 public:
  explicit Walker(const PathFilter& f, size_t index = 0) : f_(f), index_(index) {}

  void Walk(std::string* path, const std::vector<Node>& entries, int parent_state,
            const std::string& rel) {
    if (f_.UsesDepth()) PushDepth(&depth_, path->size());
    size_t len = path->size();
    for (const Node& n : entries) {
      path->resize(len);
      path->append(n.name);
      int state = f_.FilterCheck(*path, depth_, n.dir, n.mtime, n.size, parent_state, index_);
      ASSERT_NE(state, kInternalError) << *path;
      if (state == kExcluded) continue;
      if (!n.dir) {
        ASSERT_EQ(state, kIncluded);
        touched.push_back(rel + n.name);
        continue;
      }
      touched.push_back(rel + n.name + (state == kEnterOnly ? "/~" : "/"));
      path->push_back('/');
      Walk(path, n.children, state, rel + n.name + "/");
    }
    path->resize(len);
    if (f_.UsesDepth()) PopDepth(&depth_);
  }

  std::vector<std::string> touched;

 private:
  const PathFilter& f_;
  size_t index_;
  DepthStack depth_;
};

std::vector<std::string> Touched(const PathFilter& f, const std::string& base = "/data/src") {
  Walker w(f);
  std::string path = base + "/";
  w.Walk(&path, Tree(), f.TopState(), "");
  std::sort(w.touched.begin(), w.touched.end());
  return w.touched;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

const std::vector<std::string> kAll = {
    "a.txt",     "x.tmp",          "obj",         "B.TXT",         "yfile",
    "docs/",     "docs/readme.md", "docs/x.tmp",  "docs/sub/",     "docs/sub/deep.txt",
    "src/",      "src/m.txt",      "src/sub/",    "src/sub/m.txt", "a/",
    "a/z.txt",   "a/src/",         "a/src/m.txt", "a/b/",          "a/b/c.txt",
    "a/b/d/",    "a/b/d/e.txt",    "obj/",        "obj/out.bin",   "zeta/",
    "zeta/q.txt"};
const std::vector<std::string> kDirs = {"docs/",  "docs/sub/", "src/",   "src/sub/", "a/",
                                        "a/src/", "a/b/",      "a/b/d/", "obj/",     "zeta/"};

std::vector<std::string> AllBut(std::vector<std::string> gone) {
  std::vector<std::string> out;
  for (const std::string& s : kAll) {
    if (std::find(gone.begin(), gone.end(), s) == gone.end()) out.push_back(s);
  }
  return Sorted(out);
}
std::vector<std::string> DirsAnd(std::vector<std::string> files) {
  files.insert(files.end(), kDirs.begin(), kDirs.end());
  return Sorted(files);
}

bool Prepare(PathFilter* f, const std::string& inc, const std::string& exc, bool case_sensitive,
             const std::string& base = "/data/src", int depth = 0,
             DateSizeLimits limits = DateSizeLimits()) {
  f->SetLists(SplitPatternList(inc, case_sensitive), SplitPatternList(exc, case_sensitive),
              case_sensitive, limits);
  return f->RegisterRegFilter(base, depth, 0);
}

TEST(PathFilterTest, DecidesWhatARunTouches) {
  struct Case {
    const char* include;
    const char* exclude;
    bool case_sensitive;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", false, kAll},
      // Floating patterns apply at every level, anchored ones at the top.
      {"", "*.tmp", false, AllBut({"x.tmp", "docs/x.tmp"})},
      {"", "/*.tmp", false, AllBut({"x.tmp"})},
      {"", "\\*.tmp", false, AllBut({"x.tmp"})},
      // A trailing separator makes a directory pattern; without one a file one.
      {"", "obj/", false, AllBut({"obj/", "obj/out.bin"})},
      {"", "obj", false, AllBut({"obj"})},
      // Pattern depth: the last two components.
      {"src/*.txt", "", false, DirsAnd({"src/m.txt", "a/src/m.txt"})},
      {"src\\*.txt", "", false, DirsAnd({"src/m.txt", "a/src/m.txt"})},
      {"", "/a/b/", false, AllBut({"a/b/", "a/b/c.txt", "a/b/d/", "a/b/d/e.txt"})},
      // Anchored include directories: only their contents are taken; the way
      // down to them is entered without taking anything.
      {"/docs/",
       "",
       false,
       {"docs/", "docs/readme.md", "docs/sub/", "docs/sub/deep.txt", "docs/x.tmp"}},
      {"/a/b/", "", false, {"a/~", "a/b/", "a/b/c.txt", "a/b/d/", "a/b/d/e.txt"}},
      {"/a/b/", "d/", false, {"a/~", "a/b/", "a/b/c.txt"}},
      // Floating include directories: every directory may hold one.
      {"[ab]/",
       "",
       false,
       {"a/", "a/b/", "a/b/c.txt", "a/b/d/", "a/b/d/e.txt", "a/src/", "a/src/m.txt", "a/z.txt",
        "docs/sub/~", "docs/~", "obj/~", "src/sub/~", "src/~", "zeta/~"}},
      // Include directories and include files together.
      {"/docs/;*.md", "", false, {"docs/", "docs/readme.md", "docs/sub/"}},
      // Include files only: every directory is entered.
      {"*.txt", "", false,
       DirsAnd({"a.txt", "B.TXT", "docs/sub/deep.txt", "src/m.txt", "src/sub/m.txt", "a/z.txt",
                "a/src/m.txt", "a/b/c.txt", "a/b/d/e.txt", "zeta/q.txt"})},
      {"*.TXT", "", true, DirsAnd({"B.TXT"})},
      {"?.txt", "", false,
       DirsAnd({"a.txt", "B.TXT", "src/m.txt", "src/sub/m.txt", "a/z.txt", "a/src/m.txt",
                "a/b/c.txt", "a/b/d/e.txt", "zeta/q.txt"})},
      // Exclusion wins over inclusion.
      {"*.txt",
       "a.txt;/src/",
       false,
       {"B.TXT", "docs/", "docs/sub/", "docs/sub/deep.txt", "a/", "a/z.txt", "a/src/",
        "a/src/m.txt", "a/b/", "a/b/c.txt", "a/b/d/", "a/b/d/e.txt", "obj/", "zeta/",
        "zeta/q.txt"}},
      {"/docs/", "docs/", false, {}},
      // Sets, negated sets.
      {"", "[!x-z]*", false, DirsAnd({"x.tmp", "yfile", "docs/x.tmp", "a/z.txt"})},
      // ';' separates items, quotes group them.
      {"a.txt;yfile", "", false, DirsAnd({"a.txt", "yfile"})},
      {"\"a.txt;yfile\"", "", false, DirsAnd({})},
      {" a.txt ; ;yfile ", "", false, DirsAnd({"a.txt", "yfile"})},
      // Items naming paths under the base by their absolute path.
      {"", "/data/src/docs/", false,
       AllBut({"docs/", "docs/readme.md", "docs/x.tmp", "docs/sub/", "docs/sub/deep.txt"})},
      {"", "/DATA/SRC/a.txt", false, AllBut({"a.txt"})},
      {"", "/DATA/SRC/a.txt", true, kAll},  // exact names: not the base, an anchored path
      {"//data/src/a/b/", "", false, {"a/~", "a/b/", "a/b/c.txt", "a/b/d/", "a/b/d/e.txt"}},
      {"", "//elsewhere/a.txt", false, kAll},  // an exclude outside the base is ignored
  };
  for (const Case& c : cases) {
    PathFilter f;
    ASSERT_TRUE(Prepare(&f, c.include, c.exclude, c.case_sensitive))
        << c.include << " | " << c.exclude;
    EXPECT_EQ(Touched(f), Sorted(c.want)) << "include=" << c.include << " exclude=" << c.exclude;
  }
}

TEST(PathFilterTest, StatesOfTheWayDown) {
  PathFilter f;
  ASSERT_TRUE(Prepare(&f, "/a/b/", "", false));
  EXPECT_EQ(f.TopState(), kEnterOnly);
  EXPECT_EQ(f.mode(), FM_INC_DIR);
  DepthStack depth;
  std::string path = "/data/src/";
  PushDepth(&depth, path.size());
  EXPECT_EQ(f.FilterCheck(path + "a", depth, true, kT0, 0, kEnterOnly, 0), kEnterOnly);
  EXPECT_EQ(f.FilterCheck(path + "top.txt", depth, false, kT0, 1, kEnterOnly, 0), kExcluded);
  path += "a/";
  PushDepth(&depth, path.size());
  EXPECT_EQ(f.FilterCheck(path + "b", depth, true, kT0, 0, kEnterOnly, 0), kIncluded);
  EXPECT_EQ(f.FilterCheck(path + "B", depth, true, kT0, 0, kEnterOnly, 0), kIncluded);
  EXPECT_EQ(f.FilterCheck(path + "c", depth, true, kT0, 0, kEnterOnly, 0), kExcluded);
  PopDepth(&depth);
  EXPECT_EQ(f.FilterCheck("/data/src/ab", depth, true, kT0, 0, kEnterOnly, 0), kExcluded);
}

TEST(PathFilterTest, DirectoryTakenWholeIsNeverFiltered) {
  // The source names the directory "src" itself: its contents are the
  // patterns' first level, the directory's own name is not filtered.
  PathFilter f;
  ASSERT_TRUE(Prepare(&f, "/docs/", "", false, "/data/src", 1));
  std::string path = "/data/";
  DepthStack depth;
  PushDepth(&depth, path.size());
  path += "src";
  EXPECT_EQ(f.FilterCheck(path, depth, true, kT0, 0, f.TopState(), 0), f.TopState());
  // So is the item when it is a link to a directory copied as a link.
  EXPECT_EQ(f.FilterCheck(path, depth, false, kT0, 0, f.TopState(), 0), kIncluded);
  path += "/";
  PushDepth(&depth, path.size());
  EXPECT_EQ(f.FilterCheck(path + "docs", depth, true, kT0, 0, kEnterOnly, 0), kIncluded);
  EXPECT_EQ(f.FilterCheck(path + "zeta", depth, true, kT0, 0, kEnterOnly, 0), kExcluded);
  EXPECT_EQ(f.FilterCheck(path + "a.txt", depth, false, kT0, 1, kEnterOnly, 0), kExcluded);
}

TEST(PathFilterTest, BadItemsFailRegistration) {
  struct Case {
    const char* include;
    const char* exclude;
    const char* bad;
  } cases[] = {
      {"[abc", "", "[abc"},
      {"", "x;a[", "a["},
      {"/", "", "/"},
      {"", "\\", "\\"},
      {"ok;//elsewhere/x", "", "//elsewhere/x"},  // an include outside the base
      {"/data/src/", "", "/data/src/"},           // the base itself
  };
  for (const Case& c : cases) {
    PathFilter f;
    std::string msg, item;
    f.SetErrorSink([&](const char* m, const std::string& i) {
      msg = m;
      item = i;
    });
    EXPECT_FALSE(Prepare(&f, c.include, c.exclude, false)) << c.bad;
    EXPECT_EQ(msg, "Bad or Too long windcard string");
    EXPECT_EQ(item, c.bad);
  }

  // Too many states in one set: twenty 100-character items of one depth do
  // not fit; spread over two depths they do.
  std::string one_depth, two_depths;
  for (int i = 0; i < 20; i++) {
    std::string item = std::string(99, 'a') + static_cast<char>('A' + i);
    one_depth += item + ";";
    two_depths += (i % 2 ? "x/" : "") + item + ";";
  }
  PathFilter f;
  std::string item;
  f.SetErrorSink([&](const char*, const std::string& i) { item = i; });
  EXPECT_FALSE(Prepare(&f, "", one_depth, false));
  EXPECT_EQ(item, std::string(99, 'a') + "T");
  EXPECT_TRUE(Prepare(&f, "", two_depths, false));
}

TEST(PathFilterTest, DateAndSizeLimitsApplyToFilesOnly) {
  auto old = [](Node n) {
    n.mtime = kT0 - 30 * kDay;
    return n;
  };
  std::vector<Node> tree = {
      F("small", 10),
      F("exact_min", 50),
      F("exact_max", 500),
      F("big", 501),
      old(F("stale", 100)),
      F("at_from", 100, kT0 - kDay),
      F("at_to", 100, kT0 + kDay),
      F("future", 100, kT0 + kDay + 1),
      // Directory times and sizes do not matter, even when all files inside
      // are filtered out.
      D("olddir", {old(F("o.txt"))}, kT0 - 300 * kDay),
      D("keep", {F("k.txt", 60)}, kT0 - 300 * kDay),
  };
  for (const char* include : {"", "*"}) {
    PathFilter f;
    DateSizeLimits lim{kT0 - kDay, kT0 + kDay, 50, 500};
    ASSERT_TRUE(Prepare(&f, include, "", false, "/s", 0, lim));
    EXPECT_EQ(f.mode() & (FM_DATE | FM_SIZE), FM_DATE | FM_SIZE);
    Walker w(f);
    std::string path = "/s/";
    w.Walk(&path, tree, f.TopState(), "");
    EXPECT_EQ(Sorted(w.touched), Sorted({"exact_min", "exact_max", "at_from", "at_to", "olddir/",
                                         "keep/", "keep/k.txt"}))
        << include;
  }
}

TEST(PathFilterTest, ContextsFollowTheirSourceBase) {
  // With an absolute item, each source root gets its own patterns: the item
  // lies under the first base only; under the second it is an ordinary
  // anchored pattern.
  PathFilter f;
  f.SetLists(SplitPatternList("", false), SplitPatternList("/data/src/docs/", false), false,
             DateSizeLimits());
  ASSERT_TRUE(f.RegisterRegFilter("/data/src/", 0, 0));
  ASSERT_TRUE(f.RegisterRegFilter("/data/other", 0, 1));
  ASSERT_TRUE(f.RegisterRegFilter("/data/src", 0, 2));  // shares nothing with 1
  DepthStack depth;
  PushDepth(&depth, 10);
  EXPECT_EQ(f.FilterCheck("/data/src/docs", depth, true, kT0, 0, kIncluded, 0), kExcluded);
  depth.Clear();
  PushDepth(&depth, 12);
  EXPECT_EQ(f.FilterCheck("/data/other/docs", depth, true, kT0, 0, kIncluded, 1), kIncluded);
  depth.Clear();
  PushDepth(&depth, 10);
  EXPECT_EQ(f.FilterCheck("/data/src/docs", depth, true, kT0, 0, kIncluded, 2), kExcluded);

  // Without any filter nothing is checked and no depth is needed.
  PathFilter none;
  none.SetLists(PathArray(), PathArray(), false, DateSizeLimits());
  ASSERT_TRUE(none.RegisterRegFilter("/x", 0, 0));
  EXPECT_FALSE(none.Active());
  EXPECT_FALSE(none.UsesDepth());
  EXPECT_EQ(none.FilterCheck("/x/a", DepthStack(), false, 0, 0, kIncluded, 0), kIncluded);

  // Pattern items make the filter active before any source is registered:
  // callers register sources only for an active filter.
  PathArray exc;
  exc.RegisterPath("*.tmp");
  PathFilter items;
  items.SetLists(PathArray(), exc, true, DateSizeLimits());
  EXPECT_TRUE(items.Active());
  EXPECT_FALSE(items.UsesDepth());
  ASSERT_TRUE(items.RegisterRegFilter("/x", 0, 0));
  EXPECT_TRUE(items.UsesDepth());
}

}  // namespace
}  // namespace filter
