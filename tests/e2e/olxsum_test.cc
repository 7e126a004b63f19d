// Black-box tests of the built olxsum program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace {

using testutil::Lines;

using testutil::RunResult;

std::string OlxSum() { return testutil::BinPath("olxsum"); }

// The arguments are taken by value, so putting the program path in front changes only this copy
// and a caller can go on using its own vector. The result carries the exit status, stdout and
// stderr separately, and the tests below rely on which stream a message went to.
RunResult Sum(std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), OlxSum());
  return testutil::Run(args, env);
}

// path -> digest from olxsum's per-file lines.
std::map<std::string, std::string> ParseLines(const std::string& out, const std::string& name) {
  std::map<std::string, std::string> m;
  // The name is spliced into the pattern unescaped, so it must hold no regex metacharacters. The
  // line "  sha1 <f572>: /d/one" gives the entry "/d/one" -> "f572"; headers, the blank line and
  // the total do not match and are dropped.
  std::regex re("^  " + name + " <([0-9a-f]+)>: (.*)$");
  for (auto& l : Lines(out)) {
    std::smatch sm;
    // A path printed twice ends up as one entry, so a caller that cares about repeats has to look
    // at the Total line as well.
    if (std::regex_match(l, sm, re)) m[sm[2]] = sm[1];
  }
  return m;
}

// path -> digest from a coreutils-style tool ("hex  path" lines).
std::map<std::string, std::string> Reference(const std::string& tool, const std::string& dir) {
  // Passing "$PWD/$f" makes the tool print absolute paths, which are the keys ParseLines yields;
  // with bare names the two maps could never be equal. The tool text stays unquoted so that
  // "xxhsum -H1" splits into a command and its option, while the directory is in single quotes and
  // so must not contain one.
  auto r = testutil::Shell("cd '" + dir + "' && for f in *; do " + tool + " \"$PWD/$f\"; done");
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> m;
  for (auto& l : Lines(r.out)) {
    auto sp = l.find(' ');
    if (sp == std::string::npos) continue;
    std::string hex = l.substr(0, sp);
    size_t p = sp;
    while (p < l.size() && (l[p] == ' ' || l[p] == '*')) ++p;
    m[l.substr(p)] = hex;
  }
  return m;
}

void MakeSizedFiles(const std::string& dir) {
  // Lengths one below, at and one above 4 KiB, 32 KiB and 1 MiB, where a mistake in handling the
  // last partial block would show, then two files of several MiB that end just off a boundary. The
  // digest test expects exactly these 12 files, so its two counts must change with this list.
  const size_t sizes[] = {1,
                          4095,
                          4096,
                          4097,
                          32767,
                          32768,
                          32769,
                          1048575,
                          1048576,
                          1048577,
                          3 * 1048576 + 4321,
                          5 * 1048576 + 1};
  for (size_t s : sizes) {
    // The size is in the name, so a mismatch in the maps tells which length failed. The second
    // argument differs for each file and stays within 32 bits: the largest is 5242881 * 7 =
    // 36700167.
    testutil::WriteFile(dir + "/f" + std::to_string(s), testutil::PatternData(s, uint32_t(s * 7)));
  }
}

TEST(OlxSumTest, DigestsMatchReferenceToolsOnEveryReadPath) {
  testutil::TempDir tmp;
  std::string disk = tmp / "data";
  MakeSizedFiles(disk);
  // tmpfs may or may not take O_DIRECT; either way the digests must agree.
  std::string shm_base = "/dev/shm";
  // Stays empty when /dev/shm is absent or no directory can be made there; the test then covers
  // the disk directory alone.
  std::string shm;
  if (testutil::Exists(shm_base)) {
    // This has to be a writable array because mkdtemp replaces the X characters in place.
    char tmpl[] = "/dev/shm/olxsum.XXXXXX";
    if (mkdtemp(tmpl)) {
      shm = tmpl;
      MakeSizedFiles(shm);
    }
  }
  struct Algo {
    const char* opt;
    const char* name;
    const char* tool;
  };
  const Algo algos[] = {
      {"--xxh3", "xxh3", "xxh128sum"},
      {"--xxh", "xxhash", "xxhsum -H1"},
      {"--md5", "md5", "md5sum"},
      {"--sha1", "sha1", "sha1sum"},
      {"--sha256", "sha256", "sha256sum"},
      {"--sha512", "sha512", "sha512sum"},
      {"--sha3_256", "sha3_256", "openssl dgst -sha3-256 -r"},
      {"--sha3_512", "sha3_512", "openssl dgst -sha3-512 -r"},
  };
  struct Mode {
    const char* label;
    std::vector<std::string> extra;
    std::vector<std::string> env;
  };
  // The way of reading, the use of the cache and the unit sizes must not affect a digest, so every
  // mode is held against the same reference map. The label serves only the failure message.
  const Mode modes[] = {
      {"io_uring direct", {}, {"OLX_NO_URING="}},
      {"sync direct", {}, {"OLX_NO_URING=1"}},
      {"io_uring cached", {"--use_cache"}, {"OLX_NO_URING="}},
      {"sync cached", {"--use_cache"}, {"OLX_NO_URING=1"}},
      {"small units", {"--io_unit=40", "--ovl=3"}, {}},
  };
  std::vector<std::string> dirs = {disk};
  if (!shm.empty()) dirs.push_back(shm);
  for (const auto& dir : dirs) {
    for (const Algo& a : algos) {
      auto want = Reference(a.tool, dir);
      // Stops before any comparison if a reference tool is missing or failed on some file, since
      // an incomplete map would otherwise look like a fault of olxsum.
      ASSERT_EQ(want.size(), 12u) << a.tool;
      for (const Mode& m : modes) {
        std::vector<std::string> args = m.extra;
        args.push_back(a.opt);
        args.push_back(dir);
        auto r = Sum(args, m.env);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ParseLines(r.out, a.name), want) << a.opt << " " << m.label << " in " << dir;
        EXPECT_NE(r.out.find("\nTotal: 12files, "), std::string::npos) << r.out;
      }
    }
  }
  // This directory lies outside tmp, so it has to be removed by hand.
  if (!shm.empty()) testutil::RemoveTree(shm);
}

TEST(OlxSumTest, OutputLinesHeaderTotalsAndEmptyFile) {
  testutil::TempDir tmp;
  std::string d = tmp / "d";
  testutil::WriteFile(d + "/one", "hello\n");
  testutil::WriteFile(d + "/empty", "");
  auto r = Sum({d});
  ASSERT_EQ(r.status, 0);
  auto lines = Lines(r.out);
  ASSERT_GE(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], d + "/ :");
  // The two file lines go into a set because their order within the directory is not part of what
  // is checked.
  std::set<std::string> files(lines.begin() + 1, lines.begin() + 3);
  // The constant is the 128-bit XXH3 digest of zero bytes. As no algorithm option was given, this
  // also pins xxh3 as the default.
  EXPECT_TRUE(files.count("  xxh3 <99aa06d3014798d86001c324468d497f>: " + d + "/empty")) << r.out;
  // 128 bits are 32 hex digits, so the cut leaves the digest and drops the path after it.
  auto ref = testutil::Shell("xxh128sum '" + d + "/one'").out.substr(0, 32);
  EXPECT_TRUE(files.count("  xxh3 <" + ref + ">: " + d + "/one")) << r.out;
  EXPECT_EQ(lines[3], "");
  // The empty file is shown but not counted: 1 file, 6 bytes.
  EXPECT_TRUE(
      std::regex_match(lines[4], std::regex(R"(Total: 1files, 0\.0MiB, \d+\.\dsec, \d+\.\dMiB/s)")))
      << lines[4];

  // A single file argument: its directory header, its line, a total of 1.
  r = Sum({"--sha1", d + "/one"});
  lines = Lines(r.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], d + "/ :");
  EXPECT_EQ(lines[1], "  sha1 <f572d396fae9206628714fb2ce00f72e94f2258f>: " + d + "/one");
  EXPECT_NE(r.out.find("Total: 1files"), std::string::npos);

  // A relative argument is shown as its absolute path; a wildcard selects.
  r = testutil::Run({"/bin/sh", "-c", "cd '" + d + "' && '" + OlxSum() + "' './o*'"});
  // The pattern was in single quotes, so the shell handed it over unexpanded and olxsum did the
  // matching itself. The expected path has no "./" left in it.
  EXPECT_NE(r.out.find(": " + d + "/one\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("empty"), std::string::npos) << r.out;
}

// Directories in the order their headers appear.
std::vector<std::string> Headers(const std::string& out) {
  // A header is a line ending in "/ :", and those three characters are cut off: "/t/a/ :" becomes
  // "/t/a". The length check comes first because size() - 3 would wrap around on a shorter line.
  std::vector<std::string> h;
  for (auto& l : Lines(out))
    if (l.size() > 3 && l.compare(l.size() - 3, 3, "/ :") == 0)
      h.push_back(l.substr(0, l.size() - 3));
  return h;
}

TEST(OlxSumTest, RecursionIsDepthFirstAfterTheParentsFiles) {
  testutil::TempDir tmp;
  std::string r0 = tmp / "t";
  for (std::string rel : {"f", "a/f", "a/x/f", "a/x/y/f", "a/z/f", "b/f", "b/c/f", "d/f"})
    testutil::WriteFile(r0 + "/" + rel, rel);
  auto flat = Sum({r0});
  // Without --recursive only the named directory is handled, although it has subdirectories with
  // files.
  EXPECT_EQ(Headers(flat.out), std::vector<std::string>{r0});
  EXPECT_NE(flat.out.find("Total: 1files"), std::string::npos);

  auto r = Sum({"--recursive", r0});
  ASSERT_EQ(r.status, 0);
  auto h = Headers(r.out);
  // The tree has eight directories with one file each, so the number of headers and the file total
  // are both 8.
  ASSERT_EQ(h.size(), 8u) << r.out;
  EXPECT_EQ(h[0], r0);
  // Depth-first pre-order: each directory's parent is the previous directory
  // or one of its ancestors, and no directory repeats.
  for (size_t i = 1; i < h.size(); ++i) {
    std::string parent = h[i].substr(0, h[i].rfind('/'));
    // Tests that the parent's path is a prefix of the previous header. "t/a/z" after "t/a/x/y"
    // passes because "t/a" is a prefix; a breadth-first walk would put "t/a/x" after something
    // like "t/d" and fail. The order of siblings is left open.
    EXPECT_EQ(h[i - 1].compare(0, parent.size(), parent), 0) << h[i - 1] << " then " << h[i];
  }
  // The prefix check would let a repeated directory through, so repeats are caught by comparing
  // with the size of a set.
  EXPECT_EQ(std::set<std::string>(h.begin(), h.end()).size(), h.size());
  EXPECT_NE(r.out.find("Total: 8files"), std::string::npos);
  // Each header is followed by exactly that directory's file.
  auto lines = Lines(r.out);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].size() > 3 && lines[i].compare(lines[i].size() - 3, 3, "/ :") == 0) {
      std::string dir = lines[i].substr(0, lines[i].size() - 3);
      EXPECT_NE(lines[i + 1].find(": " + dir + "/f"), std::string::npos) << lines[i + 1];
    }
  }
}

TEST(OlxSumTest, NotFoundStopsUnlessNonStop) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "ok", "x");
  std::string missing = tmp / "missing";
  // The missing path has to come first, as stopping can only be seen on the arguments after it.
  // The exit status is 0 with and without --non_stop, so the outcome shows only in the output.
  auto r = Sum({missing, tmp / "ok"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"" + missing + "\" not found\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(tmp / "ok"), std::string::npos) << "later arguments are not processed";
  EXPECT_NE(r.out.find("Total: 0files"), std::string::npos);

  r = Sum({"--non_stop", missing, tmp / "ok"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("not found"), std::string::npos);
  EXPECT_NE(r.out.find(": " + tmp / "ok"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Total: 1files"), std::string::npos);
}

TEST(OlxSumTest, ExistingNameWithBracketsIsThatFileNotAPattern) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "a[1].txt", "bracket");
  testutil::WriteFile(tmp / "a1.txt", "plain");
  // Read as a pattern, "a[1].txt" would match a1.txt and the total would still be 1. It is the
  // path check that tells the two readings apart, which is why a1.txt exists.
  auto r = Sum({tmp / "a[1].txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(": " + tmp / "a[1].txt\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Total: 1files"), std::string::npos) << r.out;
  // Without such a file the same text is a pattern.
  r = Sum({tmp / "a[0-9].txt"});
  // The pattern cannot match "a[1].txt", because '[' is not a digit, so the total stays at 1.
  EXPECT_NE(r.out.find(": " + tmp / "a1.txt\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Total: 1files"), std::string::npos) << r.out;
}

TEST(OlxSumTest, UsageErrorsExit255) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "f", "x");
  // Most rows include a readable file, so that the option alone can be the cause of the refusal;
  // "--md5" and "--" stand alone to test a missing file argument. "12k" and "--xxh3x" check that
  // trailing characters are not ignored after a valid start.
  const std::vector<std::vector<std::string>> bad = {{"-x", tmp / "f"},
                                                     {"-sha256", tmp / "f"},
                                                     {"--bogus", tmp / "f"},
                                                     {"--io_unit=0", tmp / "f"},
                                                     {"--io_unit=", tmp / "f"},
                                                     {"--io_unit=12k", tmp / "f"},
                                                     {"--ovl=0", tmp / "f"},
                                                     {"--ovl=abc", tmp / "f"},
                                                     {"--md5"},
                                                     {"--xxh3x", tmp / "f"},
                                                     {
                                                         "--",
                                                     }};
  for (auto& args : bad) {
    auto r = Sum(args);
    EXPECT_EQ(r.status, 255) << args[0];
    EXPECT_NE(r.err.find("  Usage: OlxSum [options] file1(or dir1) [,file2...]\n"),
              std::string::npos)
        << args[0];
    // An empty stdout shows that the arguments were rejected before any file was hashed, and that
    // usage text goes to stderr only.
    EXPECT_EQ(r.out, "") << args[0];
  }
  auto none = Sum({});
  EXPECT_EQ(none.status, 255);
  // rfind with position 0 can match only at the start, so this is a "starts with" test: with no
  // arguments the version banner precedes the usage text.
  EXPECT_EQ(none.err.rfind("OlxSum ver", 0), 0u) << none.err;
  EXPECT_NE(none.err.find("  Usage: OlxSum"), std::string::npos);

  auto ver = Sum({"--version"});
  EXPECT_EQ(ver.status, 0);
  EXPECT_EQ(ver.err.rfind("OlxSum ver", 0), 0u);
  auto self = Sum({"--selfinfo"});
  EXPECT_EQ(self.status, 0);
  // The name reported depends on the CPU, so any of the four is accepted.
  EXPECT_TRUE(std::regex_search(self.err, std::regex("XXH3: (scalar|SSE2|AVX2|AVX-512)")))
      << self.err;
  // An argument starting with '/' is a path, and "--" ends the options.
  auto dash = testutil::Run(
      {"/bin/sh", "-c", "cd '" + tmp.path() + "' && printf y > ./-n && '" + OlxSum() + "' -- -n"});
  EXPECT_EQ(dash.status, 0);
  EXPECT_NE(dash.out.find(": " + tmp / "-n\n"), std::string::npos) << dash.out;
}

TEST(OlxSumTest, HelpPrintsUsageAndExitsZero) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "f", "x");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, std::vector<std::string>{"--help"},
        std::vector<std::string>{"--md5", "--help", tmp / "f"}}) {
    auto r = Sum(args);
    EXPECT_EQ(r.status, 0) << args[0];
    // Usage must be the very first text here, with no version banner before it, unlike a run
    // without arguments.
    EXPECT_EQ(r.err.rfind("  Usage: OlxSum [options] file1(or dir1) [,file2...]\n", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find("[-h|--help]\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << args[0];  // nothing was hashed
  }
  // Near misses stay usage errors.
  for (const char* bad : {"-help", "--helpx", "-hh"}) {
    // The file is valid, so a parser that took these as "-h" or "--help" would exit 0 and one that
    // ignored them would print a digest.
    auto r = Sum({bad, tmp / "f"});
    EXPECT_EQ(r.status, 255) << bad;
    EXPECT_EQ(r.out, "") << bad;
  }
}

TEST(OlxSumTest, RegularFileGetsCrlfAndPipeGetsLf) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "d/a", "abc");
  std::string outfile = tmp / "out.txt";
  auto r = testutil::Run({OlxSum(), tmp / "d"}, {}, outfile);
  ASSERT_EQ(r.status, 0);
  std::string file = testutil::ReadFile(outfile);
  size_t lf = std::count(file.begin(), file.end(), '\n');
  // Header, file line, blank line and total make at least four line ends, so the loop below cannot
  // pass on an empty file.
  EXPECT_GE(lf, 4u);
  // A doubled CR would mean the line ends were converted twice, which the check for bare LFs alone
  // would miss.
  EXPECT_EQ(file.find("\r\r"), std::string::npos);
  for (size_t i = 0; i < file.size(); ++i)
    if (file[i] == '\n') {
      EXPECT_TRUE(i > 0 && file[i - 1] == '\r') << "bare LF at " << i;
    }

  auto piped = Sum({tmp / "d"});
  EXPECT_EQ(piped.out.find('\r'), std::string::npos);
  EXPECT_EQ(Lines(piped.out).size(), Lines(file).size());
}

// Runs `argv` with the real and effective ids of "nobody" when we are root, so
// that permission bits apply.
RunResult SumUnprivileged(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (testutil::IsRoot()) {
    // Supplementary groups are cleared too, because they survive a change of user and group id and
    // could still grant access.
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", OlxSum()};
  } else {
    argv = {OlxSum()};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::Run(argv, {}, "", 60);
}

TEST(OlxSumTest, UnreadableEntriesFifosAndStopOnError) {
  testutil::TempDir tmp;
  if (testutil::IsRoot() && !testutil::Exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv";
  std::string t = tmp / "t";
  testutil::WriteFile(t + "/locked", "secret");
  testutil::WriteFile(t + "/sub/in_sub", "visible");
  testutil::WriteFile(t + "/closed/hidden", "x");
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here, so
  // a program that tried to hash it would hang.
  ASSERT_EQ(mkfifo((t + "/sub/pipe").c_str(), 0644), 0);
  // Permissions are taken away only after the whole tree is built, since "closed" could not be
  // filled afterwards by an ordinary user.
  chmod((t + "/locked").c_str(), 0);
  chmod((t + "/closed").c_str(), 0);
  // The unprivileged user needs search permission on the temporary directory to reach the tree at
  // all.
  chmod(tmp.path().c_str(), 0755);
  auto r = SumUnprivileged({"--non_stop", "--recur", t});
  // Restored straight after the run so that the tree can be removed later. In the second run below
  // "closed" is therefore readable, and "locked" is the one entry that fails.
  chmod((t + "/closed").c_str(), 0755);
  EXPECT_EQ(r.status, 0) << r.err;
  // 13 is EACCES on Linux.
  EXPECT_NE(r.out.find("Can't open \"" + t + "/locked\" (13)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"" + t + "/closed/*\" not found\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": " + t + "/sub/in_sub\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("pipe"), std::string::npos) << "a FIFO is never hashed: " << r.out;
  EXPECT_NE(r.out.find("Total: 1files"), std::string::npos) << r.out;

  // With stop-on-error a failed file ends its directory's files but the
  // subdirectories are still walked.
  r = SumUnprivileged({"--recur", t});
  EXPECT_NE(r.out.find("Can't open"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": " + t + "/sub/in_sub\n"), std::string::npos) << r.out;
}

TEST(OlxSumTest, FileThatShrinksWhileReadReportsReadSizeError) {
  testutil::TempDir tmp;
  std::string f = tmp / "big";
  // 8 GiB, which is the 8589934592 expected in the message below, so both must change together.
  // The size keeps the program reading long enough for the file to be cut under it; a small file
  // could be finished first.
  const off_t kSize = off_t(8) << 30;  // sparse: nothing is written
  {
    int fd = open(f.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kSize), 0);
    close(fd);
  }
  std::string out = tmp / "out";
  pid_t pid;
  std::string bin = OlxSum();
  // posix_spawn wants a null-terminated array of non-const pointers. They point into bin and f,
  // which must stay alive and unchanged until the spawn. It is called directly because the test
  // needs the pid while the child is still running.
  std::vector<char*> argv = {bin.data(),
                             const_cast<char*>("--use_cache"),
                             const_cast<char*>("--io_unit=32"),
                             const_cast<char*>("--ovl=1"),
                             f.data(),
                             nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Wait until the file is open (its size is taken right after opening).
  bool open_seen = false;
  // Polls for up to 2000 rounds with 1 ms of sleep each, so at least about two seconds pass before
  // giving up.
  for (int i = 0; i < 2000 && !open_seen; ++i) {
    // The error codes keep the lookup from throwing if the process has already gone or a
    // descriptor closes between being listed and being read.
    std::error_code ec;
    for (auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code ec2;
      if (std::filesystem::read_symlink(e.path(), ec2) == f) open_seen = true;
    }
    if (!open_seen) usleep(1000);
  }
  ASSERT_TRUE(open_seen);
  // The first 1 MiB stays, so reading starts normally and comes up short only past the new end.
  ASSERT_EQ(truncate(f.c_str(), 1 << 20), 0);
  int st = 0;
  waitpid(pid, &st, 0);
  // WEXITSTATUS is meaningful only after a normal exit, so a death by signal has to be ruled out
  // first.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  std::string text = testutil::ReadFile(out);
  EXPECT_NE(text.find("read size err ("), std::string::npos) << text;
  EXPECT_NE(text.find(" of 8589934592) in \"" + f + "\""), std::string::npos) << text;
  // A file whose read failed is not counted, even though the exit status is 0.
  EXPECT_NE(text.find("Total: 0files"), std::string::npos) << text;
}

}  // namespace
