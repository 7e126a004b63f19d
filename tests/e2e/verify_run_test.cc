// Black-box tests of copies that read their destination back (/verify) or
// only compute digests on the way (hashAdd): counts in the result, digest
// lines in the file log that agree with olxsum, and what happens to a copy
// that reads back differently (through olx_faultfs; needs root).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "testutil/faultfs.h"
#include "testutil/testutil.h"

namespace {

using testutil::Contains;
using testutil::Olx;
using testutil::RunResult;
using testutil::WriteSettings;

// path -> "name=hex" of the file log's lines that carry a digest, and the
// set of lines marked as failed.
struct LogLines {
  std::map<std::string, std::string> digest;
  std::vector<std::string> failed;
};

LogLines ParseFileLog(const std::string& log) {
  LogLines out;
  static const std::regex line(R"(^(.) (.*?)( !!)?   <[^>]* ([a-z0-9_]+=[0-9a-f]+)>\r?$)");
  for (const std::string& l : testutil::Lines(log)) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    out.digest[m[2]] = m[4];
    if (m[3].matched) out.failed.push_back(m[2]);
  }
  return out;
}

// path -> "name=hex" as olxsum computes it over `dir`.
std::map<std::string, std::string> SumTree(const std::string& dir, const std::string& algo = "") {
  std::vector<std::string> argv{testutil::BinPath("olxsum"), "--recursive", dir};
  if (!algo.empty()) argv.insert(argv.begin() + 1, algo);
  RunResult r = testutil::Run(argv);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::map<std::string, std::string> m;
  static const std::regex line(R"(^  ([a-z0-9_]+) <([0-9a-f]+)>: (.*)$)");
  for (const std::string& l : testutil::Lines(r.out)) {
    std::smatch sm;
    if (std::regex_match(l, sm, line)) m[sm[3]] = std::string(sm[1]) + "=" + std::string(sm[2]);
  }
  return m;
}

// A tree with files of one, several and no read units, and a link.
struct Tree {
  Tree(const testutil::TempDir& tmp, const std::string& dst_root)
      : src(tmp / "src"), dst(dst_root) {
    testutil::WriteFile(src + "/a.txt", std::string(100, 'a'));
    testutil::WriteFile(src + "/sub/b.bin", testutil::PatternData(200000, 1));
    testutil::WriteFile(src + "/sub/deep/big.bin", testutil::PatternData(5 * 1048576 + 4321, 2));
    testutil::WriteFile(src + "/empty", "");
    unlink((src + "/link").c_str());
    EXPECT_EQ(symlink("a.txt", (src + "/link").c_str()), 0);
  }
  std::string src, dst;
  const std::vector<std::string> files = {"a.txt", "sub/b.bin", "sub/deep/big.bin", "empty"};
};

int VerifyFilesOf(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(VerifyFiles= *([0-9,]+))"))) return -1;
  std::string n = m[1];
  std::erase(n, ',');
  return std::stoi(n);
}

TEST(VerifyRunTest, VerifiedCopyCountsFilesAndLogsTheDigestsOlxsumComputes) {
  // The source digest comes from the copy's own read (verifyMode=0) or from
  // reading the source again (the default); the digest is the settings'
  // choice.
  const struct {
    const char* settings;
    const char* olxsum;  // olxsum's option for the same digest
    const char* job;     // how the job line names the run
  } cases[] = {
      {"verifyMode=0\r\n", "", "(with Verify)"},
      {"verifyMode=0\r\nhash_mode3=2\r\n", "--sha256", "(with Verify)"},
      {"", "", "(with PerfectVerify)"},
  };
  for (const auto& h : cases) {
    SCOPED_TRACE(h.settings);
    testutil::TempDir tmp;
    WriteSettings(tmp, h.settings);
    Tree t(tmp, tmp / "dst");
    RunResult r = Olx({"/cmd=force_copy", "/verify", t.src + "/", "/to=" + t.dst});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Links are not counted.
    EXPECT_EQ(VerifyFilesOf(r.out), 4) << r.out;
    EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 0 / ErrDirs : 0)")) << r.out;
    EXPECT_TRUE(Contains(r.out, h.job)) << r.out;
    for (const std::string& f : t.files)
      EXPECT_EQ(testutil::ReadFile(t.dst + "/" + f), testutil::ReadFile(t.src + "/" + f)) << f;

    LogLines log = ParseFileLog(testutil::FileLogOf(r.out));
    EXPECT_TRUE(log.failed.empty());
    std::map<std::string, std::string> want = SumTree(t.dst, h.olxsum);
    want.erase(t.dst + "/link");  // olxsum follows it; the copy is a link
    ASSERT_EQ(want.size(), t.files.size());
    std::map<std::string, std::string> got;
    for (const std::string& f : t.files) got[t.dst + "/" + f] = log.digest[t.dst + "/" + f];
    EXPECT_EQ(got, want);
    EXPECT_FALSE(log.digest.count(t.dst + "/link"));
  }
}

TEST(VerifyRunTest, DigestOnlyListsDigestsWithoutReadingBack) {
  testutil::TempDir tmp;
  WriteSettings(tmp, "hashAdd=1\r\n");
  Tree t(tmp, tmp / "dst");
  RunResult r = Olx({"/cmd=force_copy", t.src + "/", "/to=" + t.dst});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Nothing is read back, so the result has no verify lines.
  EXPECT_FALSE(Contains(r.out, "VerifyFiles")) << r.out;
  LogLines log = ParseFileLog(testutil::FileLogOf(r.out));
  std::map<std::string, std::string> want = SumTree(t.src);
  want.erase(t.src + "/link");
  ASSERT_EQ(want.size(), t.files.size());
  std::map<std::string, std::string> got;
  for (const std::string& f : t.files) got[t.src + "/" + f] = log.digest[t.dst + "/" + f];
  EXPECT_EQ(got, want);
}

// Whether `dir` keeps user extended attributes, where verify records live.
bool KeepsRecords(const std::string& dir) {
  const std::string probe = dir + "/.xattr_probe";
  testutil::WriteFile(probe, "x");
  const bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  unlink(probe.c_str());
  return ok;
}

// The report lines of a verify_read / verify_check run, wherever it shows
// them: path -> prefix ("VerifyOK", "Info", ...).
std::map<std::string, std::string> RecordLines(const RunResult& r) {
  std::map<std::string, std::string> m;
  static const std::regex line(R"(^  ([A-Za-z/]+): (.*?)( : \{.*\}|:)\r?$)");
  for (const std::string& l : testutil::Lines(r.out + testutil::FileLogOf(r.out))) {
    std::smatch sm;
    if (std::regex_match(l, sm, line)) m[sm[2]] = sm[1];
  }
  return m;
}

TEST(VerifyRunTest, StoredRecordsPassVerifyCheckUntilTheCopyChanges) {
  testutil::TempDir tmp;
  testutil::MakeDirs(tmp / "dst");
  if (!KeepsRecords(tmp / "dst")) GTEST_SKIP() << "no user extended attributes here";
  WriteSettings(tmp, "verifyMode=0\r\n");
  Tree t(tmp, tmp / "dst");
  testutil::WriteFile(t.src + "/norecord.txt", "copied before");
  RunResult r = Olx({"/cmd=force_copy", "/verify", "/verifyinfo", t.src + "/", "/to=" + t.dst});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // A file copied without records since.
  testutil::WriteFile(t.dst + "/norecord.txt", "copied before");
  removexattr((t.dst + "/norecord.txt").c_str(), "user.ox_verify");

  r = Olx({"/cmd=verify_read", t.dst + "/"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::map<std::string, std::string> lines = RecordLines(r);
  EXPECT_EQ(lines[t.dst + "/a.txt"], "Info") << r.out;
  EXPECT_EQ(lines[t.dst + "/norecord.txt"], "NoInfo") << r.out;
  EXPECT_EQ(lines[t.dst + "/link"], "Symlink/etc") << r.out;

  r = Olx({"/cmd=verify_check", t.dst + "/"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  lines = RecordLines(r);
  for (const std::string& f : t.files) EXPECT_EQ(lines[t.dst + "/" + f], "VerifyOK") << f << r.out;
  EXPECT_EQ(lines[t.dst + "/norecord.txt"], "NoInfo") << r.out;
  // The result counts every file looked at (the link too) and their bytes.
  EXPECT_TRUE(Contains(r.out, "TotalFiles = 6 (")) << r.out;
  EXPECT_TRUE(Contains(r.out, "TotalSize  = 5.2 MiB")) << r.out;
  EXPECT_FALSE(Contains(r.out, " !!")) << r.out;

  // One byte of a copy changes, its size and time stay: only it fails.
  const std::string big = t.dst + "/sub/deep/big.bin";
  struct stat before {};
  ASSERT_EQ(stat(big.c_str(), &before), 0);
  std::string data = testutil::ReadFile(big);
  data[3 * 1048576 + 7] ^= 0x20;
  testutil::WriteFile(big, data);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, big.c_str(), times, 0), 0);
  r = Olx({"/cmd=verify_check", t.dst + "/"});
  lines = RecordLines(r);
  EXPECT_EQ(lines[big], "VerifyNG") << r.out;
  EXPECT_EQ(lines[t.dst + "/sub/b.bin"], "VerifyOK") << r.out;
  // Marked as failed in the listing too, with the digest it has now.
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(r.out, m, std::regex("\n  (.*) !!   <[^>]* ([a-z0-9_]+=[0-9a-f]+)>")))
      << r.out;
  EXPECT_EQ(m[1], big);
  EXPECT_EQ(m[2], SumTree(t.dst)[big]);
  EXPECT_EQ(testutil::Count(r.out, " !!"), 1u) << r.out;
}

// A scheduled verify_check is read by its exit status and counts: each file
// that fails its check is an error file and the run ends with 255; a file
// without a record is only listed.
TEST(VerifyRunTest, VerifyCheckFailuresEndTheRunWithErrors) {
  testutil::TempDir tmp;
  testutil::MakeDirs(tmp / "dst");
  if (!KeepsRecords(tmp / "dst")) GTEST_SKIP() << "no user extended attributes here";
  const std::string src = tmp / "src", dst = tmp / "dst";
  for (const char* f : {"rot.bin", "grown.bin", "record.bin", "good.bin"})
    testutil::WriteFile(src + "/" + f, testutil::PatternData(70000, 7));
  RunResult r = Olx({"/cmd=force_copy", "/verify", "/verifyinfo", src + "/", "/to=" + dst});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  testutil::WriteFile(dst + "/norecord.txt", "never verified");
  r = Olx({"/cmd=verify_check", dst + "/"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 0 / ErrDirs : 0)")) << r.out;
  EXPECT_EQ(RecordLines(r)[dst + "/norecord.txt"], "NoInfo") << r.out;

  // One byte changes with size and time kept; a file grows; a record is
  // damaged.
  struct stat before {};
  ASSERT_EQ(stat((dst + "/rot.bin").c_str(), &before), 0);
  std::string data = testutil::ReadFile(dst + "/rot.bin");
  data[12345] ^= 1;
  testutil::WriteFile(dst + "/rot.bin", data);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (dst + "/rot.bin").c_str(), times, 0), 0);
  testutil::WriteFile(dst + "/grown.bin", testutil::PatternData(70001, 7));
  ASSERT_EQ(setxattr((dst + "/record.bin").c_str(), "user.ox_verify", "{size=1}", 8, 0), 0);
  r = Olx({"/cmd=verify_check", dst + "/"});
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 3 / ErrDirs : 0)")) << r.out;
  EXPECT_FALSE(Contains(r.out, "No Errors")) << r.out;
  std::map<std::string, std::string> lines = RecordLines(r);
  EXPECT_EQ(lines[dst + "/rot.bin"], "VerifyNG") << r.out;
  EXPECT_EQ(lines[dst + "/grown.bin"], "SizeNG") << r.out;
  EXPECT_EQ(lines[dst + "/record.bin"], "InfoErr") << r.out;
  EXPECT_EQ(lines[dst + "/good.bin"], "VerifyOK") << r.out;
  EXPECT_EQ(lines[dst + "/norecord.txt"], "NoInfo") << r.out;
  // Without the console the checks end all the same, with their status (a
  // read of every file finds nothing unreadable).
  for (auto [cmd, status] : {std::pair{"/cmd=verify_check", 255}, {"/cmd=verify_read", 0}}) {
    RunResult quiet = Olx({"/no_ui", cmd, dst + "/"}, {}, 60);
    EXPECT_EQ(quiet.status, status) << cmd << quiet.out << quiet.err;
  }
  // Checking changes nothing on disk.
  EXPECT_EQ(testutil::ReadFile(dst + "/rot.bin"), data);
  EXPECT_EQ(testutil::TreeEntries(dst).size(), 5u);
}

// A copy left with the marker time by a run that stopped before verifying
// it is verified instead of copied again when the run asks for that: a good
// copy passes without a byte written and gets its real time, a bad one fails
// verification like any copy. Without the setting it is copied again.
TEST(VerifyRunTest, MarkedCopiesAreVerifiedInsteadOfCopiedAgain) {
  testutil::TempDir tmp;
  const std::string src = tmp / "src", dst = tmp / "dst";
  const std::string good = testutil::PatternData(300000, 3),
                    bad_src = testutil::PatternData(5000, 4);
  testutil::WriteFile(src + "/good.bin", good);
  testutil::WriteFile(src + "/bad.bin", bad_src);
  testutil::WriteFile(src + "/new.txt", "never copied");
  std::string bad_dst = bad_src;
  bad_dst[100] ^= 1;
  auto mark = [&] {
    testutil::WriteFile(dst + "/good.bin", good);
    testutil::WriteFile(dst + "/bad.bin", bad_dst);
    unlink((dst + "/new.txt").c_str());
    // 1980-01-02 00:00:00 UTC, the marker of unverified copies.
    struct timespec t[2] = {{315619200, 0}, {315619200, 0}};
    for (const char* f : {"/good.bin", "/bad.bin"})
      EXPECT_EQ(utimensat(AT_FDCWD, (dst + f).c_str(), t, 0), 0);
  };
  struct stat s_good {};
  ASSERT_EQ(stat((src + "/good.bin").c_str(), &s_good), 0);

  mark();
  WriteSettings(tmp,
                "verifyMode=1\r\nverifyTimestamp=1\r\nverifyRecopySkip=1\r\nverifyRemove=3\r\n");
  RunResult r = Olx({"/verify", src, "/to=" + dst});
  EXPECT_EQ(r.status, 255) << r.out << r.err;   // bad.bin fails
  EXPECT_EQ(VerifyFilesOf(r.out), 2) << r.out;  // good.bin and the new file
  // Only new.txt's few bytes were written; good.bin (0.3 MiB) was not.
  EXPECT_TRUE(Contains(r.out, "TotalWrite = 0.0 MiB")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Verify Error")) << r.out;
  EXPECT_TRUE(Contains(r.out, dst + "/bad.bin")) << r.out;
  EXPECT_TRUE(testutil::ReadFile(dst + "/bad.bin") == bad_dst);  // not copied again
  struct stat st {};
  ASSERT_EQ(stat((dst + "/good.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, s_good.st_mtim.tv_sec);  // verified: its real time
  EXPECT_EQ(testutil::ReadFile(dst + "/new.txt"), "never copied");

  // Without the setting the marked copies differ in time and are copied.
  mark();
  WriteSettings(tmp, "verifyMode=1\r\nverifyTimestamp=1\r\n");
  r = Olx({"/verify", src, "/to=" + dst});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "TotalFiles = 3 (")) << r.out;
  EXPECT_TRUE(testutil::ReadFile(dst + "/bad.bin") == bad_src);
}

// Files with holes (at the start, in the middle and at the end; and holes
// only) are read only where they hold data, but every digest taken on the
// way covers the whole file: the verified copy passes with the digest olxsum
// gives the source, for either source digest and for digest-only runs, and
// the stored records pass verify_check.
TEST(VerifyRunTest, FilesWithHolesVerifyWithTheirWholeDigest) {
  const struct {
    const char* settings;
    bool verify;  // /verify /verifyinfo (else the digest is only listed)
  } cases[] = {
      {"verifyMode=0\r\n", true},
      {"", true},
      {"hashAdd=1\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    testutil::TempDir tmp;
    const std::string src = tmp / "src", dst = tmp / "dst";
    const uint64_t alloc = testutil::WriteSparseFile(
        src + "/sparse", (256 << 20) + 99,
        {{16 << 20, 300000, 1}, {(100 << 20) + 5, 1 << 20, 2}, {(200 << 20) + 4096, 8192, 3}});
    if (alloc > (32u << 20)) GTEST_SKIP() << "no holes in the temporary directory";
    testutil::WriteSparseFile(src + "/holes", 3 << 20, {});
    WriteSettings(tmp, c.settings);
    std::vector<std::string> args = {"/cmd=force_copy", src + "/", "/to=" + dst};
    if (c.verify) args.insert(args.begin() + 1, {"/verify", "/verifyinfo"});
    RunResult r = Olx(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 0 / ErrDirs : 0)")) << r.out;
    if (c.verify) EXPECT_EQ(VerifyFilesOf(r.out), 2) << r.out;
    LogLines log = ParseFileLog(testutil::FileLogOf(r.out));
    EXPECT_TRUE(log.failed.empty());
    std::map<std::string, std::string> want = SumTree(src);
    ASSERT_EQ(want.size(), 2u);
    EXPECT_EQ(log.digest[dst + "/sparse"], want[src + "/sparse"]);
    EXPECT_EQ(log.digest[dst + "/holes"], want[src + "/holes"]);
    EXPECT_EQ(testutil::Shell("cmp '" + src + "/sparse' '" + dst + "/sparse'").status, 0);
    if (!c.verify || !KeepsRecords(dst)) continue;
    r = Olx({"/cmd=verify_check", dst + "/"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::map<std::string, std::string> lines = RecordLines(r);
    EXPECT_EQ(lines[dst + "/sparse"], "VerifyOK") << r.out;
    EXPECT_EQ(lines[dst + "/holes"], "VerifyOK") << r.out;
  }
}

// A process allowed few open files copies and verifies a tree of many small
// files all the same, only more slowly: no open fails, nothing is set aside.
TEST(VerifyRunTest, LowOpenFileLimitSlowsAVerifiedCopyInsteadOfFailingIt) {
  testutil::TempDir tmp;
  const std::string src = tmp / "src", dst = tmp / "dst";
  constexpr int kDirs = 30, kPerDir = 100;
  for (int d = 0; d < kDirs; ++d)
    for (int f = 0; f < kPerDir; ++f)
      testutil::WriteFile(src + "/d" + std::to_string(d) + "/f" + std::to_string(f),
                          testutil::PatternData(100 + size_t(f) * 37, uint32_t(d * kPerDir + f)));
  testutil::WriteFile(src + "/big.bin", testutil::PatternData(3 << 20, 9));
  RunResult r = testutil::Shell("ulimit -n 64 && exec '" + testutil::BinPath("olx") +
                                "' /verify '" + src + "/' '/to=" + dst + "'");
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 4000) << r.err;
  EXPECT_FALSE(Contains(r.out, "Too many open files")) << r.out.substr(0, 4000);
  EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 0 / ErrDirs : 0)")) << r.out.substr(0, 4000);
  EXPECT_EQ(VerifyFilesOf(r.out), kDirs * kPerDir + 1) << r.out.substr(0, 4000);
  EXPECT_EQ(testutil::TreeEntries(dst), testutil::TreeEntries(src));
  EXPECT_TRUE(testutil::ReadFile(dst + "/d7/f42") == testutil::ReadFile(src + "/d7/f42"));
}

// A destination whose bytes read back differently from what was written.
class VerifyFaultTest : public testutil::FaultFsFixture {};

// A copy that cannot be read back is not known to be wrong: the read error
// is reported as it is and counted, and the copy is neither renamed, deleted
// nor re-dated, whatever verifyRemove asks for a copy that differs.
TEST_F(VerifyFaultTest, UnreadableReadBackLeavesTheCopyAlone) {
  for (const char* setting : {"", "verifyRemove=1\r\n", "verifyRemove=2\r\n"}) {
    SCOPED_TRACE(setting);
    WriteSettings(tmp_, std::string("verifyMode=0\r\n") + setting);
    testutil::RemoveTree(backing_ + "/dst");
    Tree t(tmp_, mnt_ + "/dst");
    ASSERT_TRUE(fs_.EioOnRead("dst/sub/b.bin", 70000));
    RunResult r = Olx({"/cmd=force_copy", "/verify", t.src + "/", "/to=" + t.dst});
    ASSERT_TRUE(fs_.Clear());
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 1 / ErrDirs : 0)")) << r.out;
    EXPECT_EQ(VerifyFilesOf(r.out), 3) << r.out;
    EXPECT_TRUE(
        Contains(r.out, "ReadFile(dst_digest2)(Input/output error 5) : " + t.dst + "/sub/b.bin"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "Verify dst read error  : " + t.dst + "/sub/b.bin")) << r.out;
    EXPECT_FALSE(Contains(r.out, "renamed") || Contains(r.out, "deleted") ||
                 Contains(r.out, "timestamp"))
        << r.out;
    const std::string copy = backing_ + "/dst/sub/b.bin";
    EXPECT_EQ(testutil::ReadFile(copy), testutil::ReadFile(t.src + "/sub/b.bin"));
    EXPECT_FALSE(testutil::Exists(copy + ".ox_verify_err"));
    struct stat a {
    }, b{};
    ASSERT_EQ(stat(copy.c_str(), &a), 0);
    ASSERT_EQ(stat((t.src + "/sub/b.bin").c_str(), &b), 0);
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
  }
}

TEST_F(VerifyFaultTest, FlippedByteOnReadBackIsReportedAndActedOn) {
  struct Case {
    const char* label;
    const char* setting;  // verifyRemove
    // What stays of the failed copy: its name, and whether its times are T0.
    const char* left;
    bool old_time;
  } cases[] = {
      {"rename", "", "sub/b.bin.ox_verify_err", false},
      {"delete", "verifyRemove=1\r\n", nullptr, false},
      {"old time", "verifyRemove=2\r\n", "sub/b.bin", true},
      {"no action", "verifyRemove=3\r\n", "sub/b.bin", false},
  };
  // Each action, with the source digest from the copy and from a re-read.
  struct Variant {
    int verify_mode;
    const Case& c;
  };
  std::vector<Variant> runs;
  for (int verify_mode : {0, 1})
    for (const Case& c : cases) runs.push_back({verify_mode, c});
  for (const auto& [verify_mode, c] : runs) {
    SCOPED_TRACE(std::string(c.label) + " verifyMode=" + std::to_string(verify_mode));
    WriteSettings(tmp_, "verifyMode=" + std::to_string(verify_mode) + "\r\n" + c.setting);
    testutil::RemoveTree(backing_ + "/dst");
    Tree t(tmp_, mnt_ + "/dst");
    ASSERT_TRUE(fs_.FlipByteOnRead("dst/sub/b.bin", 70000));
    RunResult r = Olx({"/cmd=force_copy", "/verify", t.src + "/", "/to=" + t.dst});
    ASSERT_TRUE(fs_.Clear());
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_EQ(VerifyFilesOf(r.out), 3) << r.out;
    EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 1 / ErrDirs : 0)")) << r.out;
    // The message names both digests and the file.
    EXPECT_TRUE(
        std::regex_search(r.out + r.err, std::regex("Verify Error src:[0-9a-f]+ dst:[0-9a-f]+ ")))
        << r.out << r.err;
    EXPECT_TRUE(Contains(r.out + r.err, "sub/b.bin")) << r.out << r.err;

    LogLines log = ParseFileLog(testutil::FileLogOf(r.out));
    ASSERT_EQ(log.failed.size(), 1u);
    EXPECT_EQ(log.failed[0], t.dst + "/sub/b.bin");

    // The other files are in place; the failed one went where its action
    // sends it, and its data is still what was written.
    EXPECT_EQ(testutil::ReadFile(backing_ + "/dst/a.txt"), std::string(100, 'a'));
    if (!c.left || std::string(c.left) != "sub/b.bin") {
      EXPECT_FALSE(testutil::Exists(backing_ + "/dst/sub/b.bin"));
    }
    if (c.left) {
      const std::string left = backing_ + "/dst/" + c.left;
      EXPECT_EQ(testutil::ReadFile(left), testutil::PatternData(200000, 1));
      struct stat st {};
      ASSERT_EQ(stat(left.c_str(), &st), 0);
      // 1980-01-01 00:00:00 UTC.
      EXPECT_EQ(st.st_mtim.tv_sec == 315532800, c.old_time) << st.st_mtim.tv_sec;
    } else {
      EXPECT_FALSE(testutil::Exists(backing_ + "/dst/sub/b.bin.ox_verify_err"));
    }
  }
}

// A failed copy is never renamed over anything: earlier failed copies keep
// their names and bytes, the new one takes the next free name, and a copy
// whose name leaves no room for the suffix keeps its name with the old time
// that makes the next run copy it again.
TEST_F(VerifyFaultTest, FailedCopyNeverReplacesAnEarlierOne) {
  const std::string src = tmp_ / "src", dst = mnt_ + "/dst";
  const std::string longest(255, 'n');
  testutil::WriteFile(src + "/b.bin", testutil::PatternData(200000, 1));
  testutil::WriteFile(src + "/" + longest, testutil::PatternData(100000, 2));
  testutil::WriteFile(dst + "/b.bin.ox_verify_err", "first failure");
  testutil::WriteFile(dst + "/b.bin(2).ox_verify_err", "second failure");
  ASSERT_TRUE(fs_.FlipByteOnRead("dst/b.bin", 7000));
  ASSERT_TRUE(fs_.FlipByteOnRead("dst/" + longest, 7000));
  RunResult r = Olx({"/cmd=force_copy", "/verify", src + "/", "/to=" + dst});
  ASSERT_TRUE(fs_.Clear());
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 2 / ErrDirs : 0)")) << r.out;
  EXPECT_EQ(testutil::ReadFile(backing_ + "/dst/b.bin.ox_verify_err"), "first failure");
  EXPECT_EQ(testutil::ReadFile(backing_ + "/dst/b.bin(2).ox_verify_err"), "second failure");
  EXPECT_EQ(testutil::ReadFile(backing_ + "/dst/b.bin(3).ox_verify_err"),
            testutil::PatternData(200000, 1));
  EXPECT_FALSE(testutil::Exists(backing_ + "/dst/b.bin"));
  EXPECT_TRUE(Contains(r.out + r.err, "renamed (b.bin(3).ox_verify_err)")) << r.out << r.err;
  struct stat st {};
  ASSERT_EQ(stat((backing_ + "/dst/" + longest).c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 315532800);  // 1980-01-01 00:00:00 UTC
  EXPECT_TRUE(Contains(r.out + r.err, "So the timestamp was changed to 1980-01-01"))
      << r.out << r.err;
  // The next run copies both again.
  r = Olx({"/cmd=diff", "/verify", src + "/", "/to=" + dst});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testutil::ReadFile(backing_ + "/dst/b.bin"), testutil::PatternData(200000, 1));
  EXPECT_EQ(testutil::ReadFile(backing_ + "/dst/" + longest), testutil::PatternData(100000, 2));
}

// A copy into its own directory gets "(N)" names; the source is re-read
// under its own names, not under the copy's, so a copy written wrongly
// fails even when its directory was renamed.
TEST_F(VerifyFaultTest, SourceReReadUsesTheSourceNamesOfRenamedDirectories) {
  WriteSettings(tmp_, "is_samedir_rename=1\r\n");
  const std::string work = mnt_ + "/w";
  testutil::WriteFile(work + "/sub/inner/f.bin", testutil::PatternData(300000, 4));
  testutil::WriteFile(work + "/sub/ok.txt", "fine");
  ASSERT_TRUE(fs_.FlipByteOnWrite("f.bin", 1000));
  RunResult r = Olx({"/cmd=diff", "/verify", work + "/sub", "/to=" + work + "/"});
  ASSERT_TRUE(fs_.Clear());
  // The copy went to sub(1), flipped on its way.
  ASSERT_TRUE(testutil::Exists(backing_ + "/w/sub(1)/ok.txt")) << r.out << r.err;
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 1 / ErrDirs : 0)")) << r.out;
  EXPECT_TRUE(Contains(r.out + r.err, "Verify Error src:")) << r.out << r.err;
  EXPECT_EQ(VerifyFilesOf(r.out), 1) << r.out;
  EXPECT_EQ(testutil::ReadFile(backing_ + "/w/sub/inner/f.bin"), testutil::PatternData(300000, 4));
}

// A source that reads well for the copy but fails when it is read again
// fails its file, and the failed record stored on the copy names no source
// digest (nothing was taken on the way), not that of the file verified
// before it; verify_read lists the record and verify_check cannot use it.
TEST_F(VerifyFaultTest, FailedSourceReReadStoresARecordOfItsOwn) {
  const std::string src = mnt_ + "/src", dst = tmp_ / "dst";
  testutil::MakeDirs(dst);
  if (!KeepsRecords(dst)) GTEST_SKIP() << "no user extended attributes here";
  WriteSettings(tmp_, "verifyMode=1\r\nverifyRemove=3\r\n");
  testutil::WriteFile(src + "/a.bin", testutil::PatternData(50000, 5));
  testutil::WriteFile(src + "/sub/z.bin", testutil::PatternData(40000, 6));
  // The copy's read goes through; the second read fails.
  ASSERT_TRUE(fs_.EioOnRead("z.bin", 0, 0, 1));
  RunResult r = Olx({"/cmd=force_copy", "/verify", "/verifyinfo", src + "/", "/to=" + dst});
  ASSERT_TRUE(fs_.Clear());
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_EQ(VerifyFilesOf(r.out), 1) << r.out;
  EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 1 / ErrDirs : 0)")) << r.out;
  EXPECT_TRUE(Contains(r.out + r.err, "Verify src read error ")) << r.out << r.err;
  const std::string z = dst + "/sub/z.bin";
  ASSERT_EQ(testutil::ReadFile(z), testutil::PatternData(40000, 6));

  r = Olx({"/cmd=verify_read", dst + "/"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::smatch m;
  const std::string out = r.out + testutil::FileLogOf(r.out);
  ASSERT_TRUE(std::regex_search(out, m,
                                std::regex("\n  Info: " + z +
                                           R"( : \{error=[^}]*, ([a-z0-9_]+)\(src=([0-9a-f]+), )"
                                           R"(dst=([0-9a-f]+)\)\}\r?\n)")))
      << out;
  const std::string want = SumTree(dst)[z];
  EXPECT_EQ(std::string(m[1]) + "=" + std::string(m[3]), want);
  EXPECT_EQ(m[2], std::string(m[3].length(), '0'));
  EXPECT_EQ(RecordLines(r)[dst + "/a.bin"], "Info") << out;

  r = Olx({"/cmd=verify_check", dst + "/"});
  std::map<std::string, std::string> lines = RecordLines(r);
  EXPECT_EQ(lines[z], "InfoErr") << r.out;
  EXPECT_EQ(lines[dst + "/a.bin"], "VerifyOK") << r.out;
}

// A file that cannot be read when checked fails the check like rot does.
TEST_F(VerifyFaultTest, VerifyCheckReadErrorEndsTheRunWithErrors) {
  const std::string src = tmp_ / "src", dst = mnt_ + "/dst";
  testutil::MakeDirs(dst);
  if (!KeepsRecords(dst)) GTEST_SKIP() << "no user extended attributes here";
  testutil::WriteFile(src + "/a.bin", testutil::PatternData(50000, 5));
  testutil::WriteFile(src + "/b.bin", testutil::PatternData(40000, 6));
  RunResult r = Olx({"/cmd=force_copy", "/verify", "/verifyinfo", src + "/", "/to=" + dst});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(fs_.EioOnRead("b.bin", 0));
  r = Olx({"/cmd=verify_check", dst + "/"});
  ASSERT_TRUE(fs_.Clear());
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 1 / ErrDirs : 0)")) << r.out;
  std::map<std::string, std::string> lines = RecordLines(r);
  EXPECT_EQ(lines[dst + "/b.bin"], "ReadErr") << r.out;
  EXPECT_EQ(lines[dst + "/a.bin"], "VerifyOK") << r.out;
}

}  // namespace

namespace {

// Digest-only never reads a copy back: destination reads that would fail go
// unnoticed, and the digests listed are those of the source.
TEST_F(VerifyFaultTest, DigestOnlyReadsNothingBack) {
  WriteSettings(tmp_, "hashAdd=1\r\n");
  Tree t(tmp_, mnt_ + "/dst");
  ASSERT_TRUE(fs_.EioOnRead("b.bin", 0));
  ASSERT_TRUE(fs_.EioOnRead("big.bin", 0));
  RunResult r = Olx({"/cmd=force_copy", t.src + "/", "/to=" + t.dst});
  ASSERT_TRUE(fs_.Clear());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 0 / ErrDirs : 0)")) << r.out;
  LogLines log = ParseFileLog(testutil::FileLogOf(r.out));
  std::map<std::string, std::string> want = SumTree(t.src);
  EXPECT_EQ(log.digest[t.dst + "/sub/deep/big.bin"], want[t.src + "/sub/deep/big.bin"]);
  EXPECT_EQ(log.digest[t.dst + "/sub/b.bin"], want[t.src + "/sub/b.bin"]);
}

}  // namespace
