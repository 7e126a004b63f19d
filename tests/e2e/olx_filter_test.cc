// Black-box tests of include/exclude patterns, date and size limits and
// /skip_empty_dir: each case runs the built olx on a fixed tree and compares
// the exact set of files and directories that arrived.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::Run;
using testutil::RunResult;

using Entries = std::set<std::string>;

RunResult Olx(const std::vector<std::string>& args) {
  std::vector<std::string> argv{testutil::BinPath("olx")};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, {}, "", 120);
}

// Files of the source tree; every one holds a few bytes but big.txt, and
// every one is new but old.txt.
const char* const kFiles[] = {
    "a.txt",          "b.tmp",        "big.txt",   "old.txt",       "Case.TXT",
    "x;y.dat",        "xa.log",       "ya.log",    "ba.log",        "obj/o.c",
    "docs/readme.md", "docs/x/y.txt", "src/m.txt", "src/n.c",       "src/sub/m.txt",
    "sub/c.tmp",      "sub/m.txt",    "sub/obj",   "sub/src/m.txt",
};
// Directories; empty/ holds nothing.
const char* const kDirs[] = {"obj/",     "docs/", "docs/x/",  "src/",
                             "src/sub/", "sub/",  "sub/src/", "empty/"};

void MakeTree(const std::string& src) {
  for (const char* f : kFiles) {
    testutil::WriteFile(src + "/" + f, std::string(f) == "big.txt" ? std::string(5000, 'b')
                                                                   : std::string(f) + "\n");
  }
  testutil::MakeDirs(src + "/empty");
  struct timespec old[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
  ASSERT_EQ(utimensat(AT_FDCWD, (src + "/old.txt").c_str(), old, 0), 0);
}

// Every entry below `root`, relative, directories with a trailing '/'.
Entries Arrived(const std::string& root) {
  Entries out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    out.insert(e.is_directory() ? rel + "/" : rel);
  }
  return out;
}

// The whole tree; with the filter on, empty directories are skipped by
// default, so empty/ is left out unless `with_empty`.
Entries All(bool with_empty = false) {
  Entries out(std::begin(kFiles), std::end(kFiles));
  for (const char* d : kDirs) out.insert(d);
  if (!with_empty) out.erase("empty/");
  return out;
}

Entries Without(Entries e, const std::vector<std::string>& gone) {
  for (const auto& g : gone) e.erase(g);
  return e;
}

std::string Show(const Entries& e) {
  std::string s;
  for (const auto& x : e) s += "  " + x + "\n";
  return s;
}

struct Case {
  const char* what;
  std::vector<std::string> options;
  Entries expected;
};

std::vector<Case> PatternCases() {
  return {
      {"floating name pattern", {"/exclude=*.tmp"}, Without(All(), {"b.tmp", "sub/c.tmp"})},
      {"same with --", {"--exclude=*.tmp"}, Without(All(), {"b.tmp", "sub/c.tmp"})},
      {"anchored pattern", {"/exclude=/*.tmp"}, Without(All(), {"b.tmp"})},
      {"directory-only pattern", {"/exclude=obj/"}, Without(All(), {"obj/", "obj/o.c"})},
      {"file-only name that names a directory elsewhere",
       {"/exclude=obj"},
       Without(All(), {"sub/obj"})},
      // Empty directories are skipped by default once the filter is on, so
      // only directories that receive a file arrive.
      {"one-level include",
       {"/include=src/*.txt"},
       {"src/", "src/m.txt", "sub/", "sub/src/", "sub/src/m.txt"}},
      {"directory include",
       {"/include=/docs/"},
       {"docs/", "docs/readme.md", "docs/x/", "docs/x/y.txt"}},
      {"include plus exclude: exclude wins",
       {"/include=*.txt", "/exclude=a.txt"},
       {"big.txt", "old.txt", "docs/", "docs/x/", "docs/x/y.txt", "src/", "src/m.txt", "src/sub/",
        "src/sub/m.txt", "sub/", "sub/m.txt", "sub/src/", "sub/src/m.txt"}},
      {"two patterns",
       {"/exclude=*.tmp;*.log"},
       Without(All(), {"b.tmp", "sub/c.tmp", "xa.log", "ya.log", "ba.log"})},
      {"quoted pattern holding ';'", {"/exclude=\"x;y.dat\""}, Without(All(), {"x;y.dat"})},
      {"unquoted ';' splits", {"/exclude=x;y.dat"}, All()},
      {"negated character class with a range",
       {"/exclude=[!x-y]a.log"},
       Without(All(), {"ba.log"})},
      {"character class with a range",
       {"/exclude=[a-x]a.log"},
       Without(All(), {"ba.log", "xa.log"})},
      {"exact case", {"/exclude=*.TXT"}, Without(All(), {"Case.TXT"})},
      {"empty directories kept on request",
       {"/exclude=o.c", "/skip_empty_dir=FALSE"},
       Without(All(true), {"obj/o.c"})},
      {"empty directories skipped",
       {"/exclude=o.c", "/skip_empty_dir"},
       Without(All(), {"obj/o.c", "obj/"})},
  };
}

class OlxFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    src_ = root_ + "/src";
    MakeTree(src_);
  }
  void TearDown() override {
    if (mounted_) umount2(root_.c_str(), MNT_DETACH);
  }
  // Moves the source and every destination onto a fresh tmpfs; false when
  // mounting is not permitted.
  bool UseTmpfs() {
    const std::string dir = tmp_ / "tmpfs";
    testutil::MakeDirs(dir);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16m") != 0) return false;
    mounted_ = true;
    root_ = dir;
    src_ = root_ + "/src";
    MakeTree(src_);
    return true;
  }
  // Copies the source's contents into a fresh destination with `options`.
  Entries Copy(const std::vector<std::string>& options, RunResult* r) {
    const std::string dst = root_ + "/dst" + std::to_string(runs_++);
    std::vector<std::string> args{"/cmd=diff"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(src_ + "/");
    args.push_back("/to=" + dst);
    *r = Olx(args);
    return Arrived(dst);
  }
  void WriteIni(const std::string& text) {
    testutil::WriteFile(tmp_.home() + "/Ollivex2.ini", "[main]\r\nini_version=2\r\n" + text);
  }

  testutil::TempDir tmp_;
  std::string root_;  // holds the source and the destinations
  std::string src_;
  bool mounted_ = false;
  int runs_ = 0;
};

// Runs every pattern case, alone and with a size and a date limit: those
// leave out the large file and the old one as well.
void CheckPatternCases(
    const std::function<Entries(const std::vector<std::string>&, RunResult*)>& copy) {
  for (bool limited : {false, true}) {
    for (const Case& c : PatternCases()) {
      SCOPED_TRACE(std::string(c.what) + (limited ? " with limits" : ""));
      std::vector<std::string> options = c.options;
      Entries expected = c.expected;
      if (limited) {
        options.push_back("/max_size=4K");
        options.push_back("/from_date=20100101");
        expected = Without(expected, {"big.txt", "old.txt"});
      }
      RunResult r;
      Entries got = copy(options, &r);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(got, expected) << "arrived:\n" << Show(got) << "expected:\n" << Show(expected);
    }
  }
}

TEST_F(OlxFilterTest, PatternsSelectWhatArrives) {
  CheckPatternCases([this](const std::vector<std::string>& o, RunResult* r) { return Copy(o, r); });
}

TEST_F(OlxFilterTest, PatternsSelectWhatArrivesOnTmpfs) {
  if (!testutil::IsRoot() || !UseTmpfs()) GTEST_SKIP() << "mounting a tmpfs is not permitted";
  CheckPatternCases([this](const std::vector<std::string>& o, RunResult* r) { return Copy(o, r); });
}

TEST_F(OlxFilterTest, SettingsAndJobsCarryPatterns) {
  // The extended filter switched on by the settings must not make plain
  // patterns vanish.
  WriteIni("extend_filter=1\r\n");
  RunResult r;
  Entries got = Copy({"/exclude=*.tmp"}, &r);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(got, Without(All(), {"b.tmp", "sub/c.tmp"})) << Show(got);

  // A job's filter fields, with and without a size limit.
  struct JobCase {
    const char* include;
    const char* exclude;
    const char* max_size;
    Entries expected;
  } jobs[] = {
      {"", "*.tmp;obj/", "", Without(All(), {"b.tmp", "sub/c.tmp", "obj/", "obj/o.c"})},
      {"/docs/", "", "", {"docs/", "docs/readme.md", "docs/x/", "docs/x/y.txt"}},
      {"", "*.log", "4K", Without(All(), {"xa.log", "ya.log", "ba.log", "big.txt"})},
  };
  for (const JobCase& j : jobs) {
    SCOPED_TRACE(std::string(j.include) + " | " + j.exclude + " | " + j.max_size);
    const std::string dst = tmp_ / ("jobdst" + std::to_string(runs_++));
    WriteIni(std::string("[job_0]\r\ntitle=pick\r\ncmd=diff\r\nsrc=") + src_ + "/\r\ndst=" + dst +
             "\r\nfilter=1\r\ninclude_filter=" + j.include + "\r\nexclude_filter=" + j.exclude +
             "\r\nmaxsize_filter=" + j.max_size + "\r\n");
    RunResult jr = Olx({"/job=pick"});
    EXPECT_EQ(jr.status, 0) << jr.out << jr.err;
    Entries arrived = Arrived(dst);
    EXPECT_EQ(arrived, j.expected) << Show(arrived);
  }
}

TEST_F(OlxFilterTest, ExistingSourceNameWithBracketsIsThatEntryNotAPattern) {
  testutil::WriteFile(src_ + "/a[1].txt", "bracket");
  testutil::WriteFile(src_ + "/a1.txt", "plain");
  struct {
    const char* source;
    Entries expected;
  } cases[] = {{"a[1].txt", {"a[1].txt"}}, {"a[0-9].txt", {"a1.txt"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string dst = tmp_ / ("bdst" + std::to_string(runs_++));
    RunResult r = Olx({src_ + "/" + c.source, "/to=" + dst});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Arrived(dst), c.expected);
  }
  EXPECT_EQ(testutil::ReadFile(tmp_ / ("bdst" + std::to_string(runs_ - 2)) + "/a[1].txt"),
            "bracket");
}

TEST_F(OlxFilterTest, BadPatternStopsTheRunBeforeAnythingIsWritten) {
  for (const char* opt : {"/include=[abc", "/exclude=*.tmp;[abc", "/exclude=/"}) {
    SCOPED_TRACE(opt);
    RunResult r;
    Entries got = Copy({opt}, &r);
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_TRUE(testutil::Contains(r.out + r.err, "Bad or Too long windcard string"))
        << r.out << r.err;
    EXPECT_TRUE(got.empty()) << Show(got);
  }
}

}  // namespace
