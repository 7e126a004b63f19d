// Black-box tests of the /json= result document: every command's document
// read back with the JSON library and held against the result block olx
// printed and against the tree; failed, stopped, cancelled and refused runs;
// targets that cannot be written; a killed run; names of any bytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testutil::Contains;
using testutil::Olx;
using testutil::RunResult;

// The document at `path`, parsed (null when it is missing or does not parse).
json ReadJson(const std::string& path) {
  if (!testutil::Exists(path)) return json();
  return json::parse(testutil::ReadFile(path), nullptr, false);
}

using testutil::Unhex;

// The bytes a text field stands for, as the schema says.
std::string BytesOf(const json& obj, const std::string& key) {
  if (obj.contains(key + "_hex")) return Unhex(obj[key + "_hex"].get<std::string>());
  return obj[key].get<std::string>();
}

// The result block's "Name = value" lines and the result line's counts.
std::map<std::string, std::string> ResultBlock(const std::string& out) {
  std::map<std::string, std::string> kv;
  static const std::regex line(R"(^([A-Za-z]+)\s*= (.*?)\r?$)");
  static const std::regex result(R"(Result : \(ErrFiles : ([\d,]+) / ErrDirs : ([\d,]+)\))");
  for (const std::string& l : testutil::Lines(out)) {
    std::smatch m;
    if (std::regex_match(l, m, line)) kv[m[1]] = m[2];
    if (std::regex_search(l, m, result)) {
      kv["ErrFiles"] = m[1];
      kv["ErrDirs"] = m[2];
    }
  }
  return kv;
}

// The result block's number forms.
std::string Count(uint64_t n) {
  std::string d = std::to_string(n), out;
  for (size_t i = 0; i < d.size(); ++i) {
    if (i > 0 && (d.size() - i) % 3 == 0) out += ',';
    out += d[i];
  }
  return out;
}
std::string MiB(uint64_t bytes) {
  if (bytes < 10485760) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%.1f", double(bytes) / 1048576.0);
    return std::string(buf) + " MiB";
  }
  return Count(bytes / 1048576) + " MiB";
}
uint64_t U(const json& c, const char* key) { return c[key].get<uint64_t>(); }

// Every counter the result block shows, against the document's.
void ExpectCountersMatchBlock(const json& j, const std::string& out) {
  SCOPED_TRACE(out);
  const auto kv = ResultBlock(out);
  const json& c = j["counters"];
  ASSERT_TRUE(c.is_object());
  const std::string mode = j["mode"];
  const auto has = [&](const char* k) { return kv.count(k) != 0; };
  EXPECT_EQ(kv.at("ErrFiles"), Count(U(c, "error_files")));
  EXPECT_EQ(kv.at("ErrDirs"), Count(U(c, "error_dirs")));
  if (kv.count("TotalTime")) {
    char secs[32];
    snprintf(secs, sizeof(secs), "%.1f sec", double(U(c, "total_ms")) / 1000.0);
    EXPECT_EQ(kv.at("TotalTime"), secs);  // these runs take less than a minute
  }
  if (mode == "delete") {
    EXPECT_EQ(kv.at("TotalDel"), MiB(U(c, "deleted_bytes")));
    EXPECT_EQ(kv.at("DelFiles"),
              Count(U(c, "deleted_files")) + " (" + Count(U(c, "deleted_dirs")) + ")");
    return;
  }
  if (mode == "verify") {
    EXPECT_EQ(kv.at("VerifyRead"), MiB(U(c, "verified_destination_bytes")));
    EXPECT_EQ(kv.at("VerifyFiles"), Count(U(c, "verified_files")));
    return;
  }
  if (has("TotalRead")) {
    EXPECT_EQ(kv.at("TotalRead"), MiB(U(c, "read_bytes")));
    EXPECT_EQ(kv.at("TotalWrite"), MiB(U(c, "written_bytes")));
  } else {
    EXPECT_EQ(kv.at("TotalSize"), MiB(U(c, "written_bytes")));  // a listing
  }
  EXPECT_EQ(kv.at("TotalFiles"),
            Count(U(c, "written_files")) + " (" + Count(U(c, "written_dirs")) + ")");
  if (U(c, "skipped_files") || U(c, "skipped_dirs")) {
    EXPECT_EQ(kv.at("TotalSkip"), MiB(U(c, "skipped_bytes")));
    EXPECT_EQ(kv.at("SkipFiles"),
              Count(U(c, "skipped_files")) + " (" + Count(U(c, "skipped_dirs")) + ")");
  } else {
    EXPECT_FALSE(has("TotalSkip"));
  }
  if (U(c, "deleted_files") || U(c, "deleted_dirs")) {
    EXPECT_EQ(kv.at("TotalDel"), MiB(U(c, "deleted_bytes")));
    EXPECT_EQ(kv.at("DelFiles"),
              Count(U(c, "deleted_files")) + " (" + Count(U(c, "deleted_dirs")) + ")");
  } else {
    EXPECT_FALSE(has("TotalDel"));
  }
  if (has("VerifyRead")) {
    EXPECT_EQ(kv.at("VerifyRead"),
              MiB(U(c, "verified_source_bytes") + U(c, "verified_destination_bytes")));
    EXPECT_EQ(kv.at("VerifyFiles"), Count(U(c, "verified_files")));
  }
}

size_t FilesBelow(const std::string& dir) {
  size_t n = 0;
  for (const std::string& e : testutil::TreeEntries(dir))
    if (e.back() != '/') ++n;
  return n;
}

// src: a.txt (100), sub/b.bin (200,000), sub/deep/c.txt (10).
class JsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = tmp_ / "src";
    dst_ = tmp_ / "dst";
    json_ = tmp_ / "result.json";
    testutil::WriteFile(src_ + "/a.txt", std::string(100, 'a'));
    testutil::WriteFile(src_ + "/sub/b.bin", testutil::PatternData(200000, 1));
    testutil::WriteFile(src_ + "/sub/deep/c.txt", "0123456789");
  }
  RunResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), "/json=" + json_);
    return Olx(args);
  }
  testutil::TempDir tmp_;
  std::string src_, dst_, json_;
};

TEST_F(JsonTest, EveryCommandReportsWhatItsResultBlockAndTheTreeShow) {
  struct Case {
    const char* cmd;
    std::vector<std::string> extra;
    void (*prepare)(const std::string& src, const std::string& dst);
    void (*check)(const json& c, const std::string& src, const std::string& dst);
  } cases[] = {
      {"diff",
       {},
       nullptr,
       [](const json& c, const std::string&, const std::string& dst) {
         EXPECT_EQ(U(c, "written_files"), 3u);
         EXPECT_EQ(U(c, "written_files"), FilesBelow(dst));
         EXPECT_EQ(U(c, "written_bytes"), 200110u);
       }},
      {"diff",
       {"/verify"},
       nullptr,
       [](const json& c, const std::string&, const std::string&) {
         EXPECT_EQ(U(c, "verified_files"), 3u);
         EXPECT_GE(U(c, "verified_destination_bytes"), 200110u);
       }},
      // A second run over an equal copy skips everything.
      {"diff",
       {},
       [](const std::string& src, const std::string& dst) {
         ASSERT_EQ(Olx({src + "/", "/to=" + dst}).status, 0);
       },
       [](const json& c, const std::string&, const std::string&) {
         EXPECT_EQ(U(c, "written_files"), 0u);
         EXPECT_EQ(U(c, "skipped_files"), 3u);
         EXPECT_EQ(U(c, "skipped_bytes"), 200110u);
       }},
      {"force_copy",
       {},
       [](const std::string& src, const std::string& dst) {
         ASSERT_EQ(Olx({src + "/", "/to=" + dst}).status, 0);
       },
       [](const json& c, const std::string&, const std::string&) {
         EXPECT_EQ(U(c, "written_files"), 3u);
         EXPECT_EQ(U(c, "skipped_files"), 0u);
       }},
      // What the destination has already is kept.
      {"noexist_only",
       {},
       [](const std::string&, const std::string& dst) { testutil::WriteFile(dst + "/a.txt", "x"); },
       [](const json& c, const std::string&, const std::string& dst) {
         EXPECT_EQ(U(c, "written_files"), 2u);
         EXPECT_EQ(U(c, "skipped_files"), 1u);
         EXPECT_EQ(testutil::ReadFile(dst + "/a.txt"), "x");
       }},
      // A newer destination file is kept.
      {"update",
       {},
       [](const std::string& src, const std::string& dst) {
         testutil::WriteFile(dst + "/a.txt", "x");
         fs::last_write_time(dst + "/a.txt",
                             fs::last_write_time(src + "/a.txt") + std::chrono::hours(1));
       },
       [](const json& c, const std::string&, const std::string& dst) {
         EXPECT_EQ(U(c, "written_files"), 2u);
         EXPECT_EQ(testutil::ReadFile(dst + "/a.txt"), "x");
       }},
      // Only onto what exists: no directory is made.
      {"exist_diff",
       {},
       [](const std::string&, const std::string& dst) { testutil::WriteFile(dst + "/a.txt", "x"); },
       [](const json& c, const std::string&, const std::string& dst) {
         EXPECT_EQ(U(c, "written_files"), 1u);
         EXPECT_EQ(U(c, "written_bytes"), 100u);
         EXPECT_FALSE(testutil::Exists(dst + "/sub"));
       }},
      {"exist_update",
       {},
       [](const std::string& src, const std::string& dst) {
         testutil::WriteFile(dst + "/a.txt", "x");
         fs::last_write_time(dst + "/a.txt",
                             fs::last_write_time(src + "/a.txt") - std::chrono::hours(1));
       },
       [](const json& c, const std::string&, const std::string& dst) {
         EXPECT_EQ(U(c, "written_files"), 1u);
         EXPECT_EQ(testutil::ReadFile(dst + "/a.txt"), std::string(100, 'a'));
       }},
      {"sync_update",
       {},
       [](const std::string&, const std::string& dst) {
         testutil::WriteFile(dst + "/old.txt", "o");
       },
       [](const json& c, const std::string&, const std::string& dst) {
         EXPECT_EQ(U(c, "written_files"), 3u);
         EXPECT_EQ(U(c, "deleted_files"), 1u);
         EXPECT_FALSE(testutil::Exists(dst + "/old.txt"));
       }},
      // A source whose copy exists stays.
      {"move_noexist",
       {},
       [](const std::string&, const std::string& dst) { testutil::WriteFile(dst + "/a.txt", "x"); },
       [](const json& c, const std::string& src, const std::string& dst) {
         EXPECT_EQ(U(c, "written_files"), 2u);
         EXPECT_EQ(FilesBelow(src), 1u);
         EXPECT_EQ(testutil::ReadFile(dst + "/a.txt"), "x");
       }},
      {"sync",
       {},
       [](const std::string&, const std::string& dst) {
         testutil::WriteFile(dst + "/extra/old.txt", "old");
       },
       [](const json& c, const std::string&, const std::string& dst) {
         EXPECT_EQ(U(c, "deleted_files"), 1u);
         EXPECT_EQ(U(c, "deleted_dirs"), 1u);
         EXPECT_FALSE(testutil::Exists(dst + "/extra"));
         EXPECT_EQ(FilesBelow(dst), 3u);
       }},
      {"move",
       {},
       nullptr,
       [](const json& c, const std::string& src, const std::string& dst) {
         EXPECT_EQ(U(c, "written_files"), 3u);
         EXPECT_EQ(FilesBelow(dst), 3u);
         EXPECT_EQ(FilesBelow(src), 0u);
       }},
      {"verify",
       {},
       [](const std::string& src, const std::string& dst) {
         ASSERT_EQ(Olx({src + "/", "/to=" + dst}).status, 0);
       },
       [](const json& c, const std::string&, const std::string&) {
         EXPECT_EQ(U(c, "verified_files"), 3u);
         EXPECT_EQ(U(c, "verified_destination_bytes"), 200110u);
       }},
      {"delete",
       {},
       nullptr,
       [](const json& c, const std::string& src, const std::string&) {
         EXPECT_EQ(U(c, "deleted_files"), 3u);
         EXPECT_EQ(U(c, "deleted_dirs"), 3u);
         EXPECT_FALSE(testutil::Exists(src));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + (c.extra.empty() ? "" : " " + c.extra[0]));
    testutil::RemoveTree(dst_);
    SetUp();
    testutil::MakeDirs(dst_);
    if (c.prepare) c.prepare(src_, dst_);
    std::vector<std::string> args{"/cmd=" + std::string(c.cmd)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(src_ + "/");
    if (std::string(c.cmd) != "delete") args.push_back("/to=" + dst_);
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const json j = ReadJson(json_);
    ASSERT_TRUE(j.is_object()) << testutil::ReadFile(json_);
    EXPECT_EQ(j["schema_version"], 1);
    EXPECT_EQ(j["outcome"], "ok");
    EXPECT_EQ(j["exit_status"], r.status);
    EXPECT_EQ(j["command"], c.cmd);
    EXPECT_EQ(j["sources"], json::array({src_ + "/"}));
    EXPECT_TRUE(j["errors"].empty());
    EXPECT_EQ(j["options"]["verify"], !c.extra.empty() || std::string(c.cmd) == "verify");
    ExpectCountersMatchBlock(j, r.out);
    c.check(j["counters"], src_, dst_);
    // The file log the header names is the one the document names.
    if (std::string(c.cmd) != "verify") {
      ASSERT_TRUE(j["file_log"].is_string());
      EXPECT_TRUE(Contains(r.out, "<FileLog> " + j["file_log"].get<std::string>() + "\r\n"));
      EXPECT_TRUE(testutil::Exists(j["file_log"]));
    }
  }
}

TEST_F(JsonTest, RecordCheckCountsEachOutcome) {
  if (!testutil::TakesUserXattrs(tmp_.path())) GTEST_SKIP() << "no user.* attributes here";
  testutil::WriteFile(src_ + "/d.txt", "dddd");
  ASSERT_EQ(Olx({"/cmd=force_copy", "/verify", "/verifyinfo", src_ + "/", "/to=" + dst_}).status,
            0);
  // verify_read lists each record.
  RunResult r = Run({"/cmd=verify_read", dst_ + "/"});
  EXPECT_EQ(r.status, 0) << r.out;
  json j = ReadJson(json_);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["command"], "verify_read");
  EXPECT_EQ(j["verify_outcomes"]["Info"], 4);
  EXPECT_EQ(j["outcome"], "ok");
  ExpectCountersMatchBlock(j, r.out);
  // One file rots (same size, other bytes), one changes size, one is new
  // and has no record.
  testutil::WriteFile(dst_ + "/a.txt", std::string(100, 'b'));
  testutil::WriteFile(dst_ + "/d.txt", "ddddd");
  testutil::WriteFile(dst_ + "/new.txt", "n");
  // And one has a record that is not one.
  testutil::WriteFile(dst_ + "/bad.txt", "b");
  ASSERT_EQ(setxattr((dst_ + "/bad.txt").c_str(), "user.ox_verify", "garbage", 7, 0), 0);
  r = Run({"/cmd=verify_check", dst_ + "/"});
  EXPECT_EQ(r.status, 255) << r.out;
  j = ReadJson(json_);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["outcome"], "errors");
  const json& k = j["verify_outcomes"];
  EXPECT_EQ(k["VerifyOK"], 2);  // sub/b.bin, sub/deep/c.txt
  EXPECT_EQ(k["VerifyNG"], 1);
  EXPECT_EQ(k["SizeNG"], 1);
  EXPECT_EQ(k["NoInfo"], 1);
  EXPECT_EQ(k["ReadErr"], 0);
  EXPECT_EQ(k["InfoErr"], 1);
  // As many of each as the listing has lines.
  EXPECT_EQ(testutil::Count(r.out, "  VerifyOK: "), 2u);
  EXPECT_EQ(testutil::Count(r.out, "  VerifyNG: "), 1u);
  EXPECT_EQ(j["counters"]["error_files"], 3);
  ExpectCountersMatchBlock(j, r.out);
  // Each failed file is one error: its path, the check that failed and the
  // line the listing shows for it.
  std::set<std::string> failed;
  for (const json& e : j["errors"]) {
    failed.insert(e["operation"].get<std::string>() + " " + e["path"].get<std::string>());
    EXPECT_TRUE(Contains(r.out, "\r\n  " + e["message"].get<std::string>() + "\r\n")) << e;
    EXPECT_EQ(e["code"], 0);
    EXPECT_EQ(e["fatal"], false);
  }
  EXPECT_EQ(failed,
            (std::set<std::string>{"VerifyNG " + dst_ + "/a.txt", "SizeNG " + dst_ + "/d.txt",
                                   "InfoErr " + dst_ + "/bad.txt"}))
      << j["errors"];
  EXPECT_EQ(j["errors_more"], 0);
}

TEST_F(JsonTest, FailedStoppedCancelledAndRefusedRunsReportToo) {
  // A FIFO a run that follows links cannot copy is an error of its file.
  ASSERT_EQ(mkfifo((src_ + "/pipe").c_str(), 0600), 0);
  RunResult r = Run({"/reparse=FALSE", src_ + "/", "/to=" + dst_});
  EXPECT_EQ(r.status, 255);
  json j = ReadJson(json_);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["outcome"], "errors");
  EXPECT_EQ(j["exit_status"], 255);
  ASSERT_EQ(j["errors"].size(), 1u);
  EXPECT_EQ(j["errors"][0]["path"], src_ + "/pipe");
  EXPECT_TRUE(Contains(r.out, j["errors"][0]["message"].get<std::string>() + "\r\n")) << r.out;
  EXPECT_EQ(j["options"]["follow_links"], true);
  ExpectCountersMatchBlock(j, r.out);
  fs::remove(src_ + "/pipe");

  // A missing source: its error with the system's name for it.
  r = Run({tmp_ / "nothing", "/to=" + dst_});
  EXPECT_EQ(r.status, 255);
  j = ReadJson(json_);
  ASSERT_EQ(j["errors"].size(), 1u);
  EXPECT_EQ(j["errors"][0]["errno"], "ENOENT");
  EXPECT_EQ(j["errors"][0]["code"], 2);
  EXPECT_EQ(j["errors"][0]["operation"], "FindFirstFileEx");
  EXPECT_EQ(j["counters"]["error_dirs"], 1);

  // Stopped at the first error.
  ASSERT_EQ(mkfifo((src_ + "/pipe").c_str(), 0600), 0);
  r = Run({"/error_stop", "/reparse=FALSE", src_ + "/", "/to=" + dst_ + "2"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(ReadJson(json_)["outcome"], "stopped");
  fs::remove(src_ + "/pipe");

  // Refused on the command line, and by the path checks: no counters,
  // the reason in the messages or the errors.
  struct Refusal {
    std::vector<std::string> args;
    const char* said;  // in a message, or (path checks) an error
  } refusals[] = {
      {{"/bogus", src_, "/to=" + dst_}, "Illegal Command: /bogus is not recognized."},
      {{"/speed=fast", src_, "/to=" + dst_}, "Illegal value: /speed=fast"},
      {{src_}, "Usage: olx"},
      {{src_ + "/", "/to=" + src_}, "Source and DestDir are identical."},
  };
  testutil::WriteSettings(tmp_, "is_samedir_rename=0\r\n");
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.said);
    fs::remove(json_);
    r = Run(c.args);
    EXPECT_EQ(r.status, 255);
    j = ReadJson(json_);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["outcome"], "refused");
    EXPECT_TRUE(j["counters"].is_null());
    std::string said = j["messages"].dump() + j["errors"].dump();
    EXPECT_TRUE(Contains(said, c.said)) << said;
    EXPECT_FALSE(Contains(said, "[/include=")) << "no usage text after a message";
  }

  // Cancelled: an interrupt during a slowed run.
  testutil::WriteFile(src_ + "/big.bin", testutil::PatternData(32 << 20, 2));
  testutil::OlxChild child({"/json=" + json_, "/speed=1", src_ + "/", "/to=" + dst_ + "3"},
                           tmp_ / "out.txt", tmp_ / "err.txt");
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(testutil::WaitForText(tmp_ / "out.txt", "<Command>", 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(60), 255);
  j = ReadJson(json_);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["outcome"], "cancelled");
  EXPECT_EQ(j["exit_status"], 255);
  EXPECT_TRUE(j["counters"].is_object());
}

TEST_F(JsonTest, TargetsThatCannotBeWrittenAreRefusedBeforeTheRun) {
  testutil::MakeDirs(tmp_ / "adir");
  testutil::WriteFile(tmp_ / "afile", "x");
  ASSERT_EQ(mkfifo((tmp_ / "apipe").c_str(), 0600), 0);
  struct Case {
    std::string value;
    const char* said;
  } cases[] = {
      {tmp_ / "adir", "Is a directory"},
      {tmp_ / "adir/", "Is a directory"},
      {tmp_ / "missing/result.json", "No such file or directory"},
      {tmp_ / "afile/result.json", "Not a directory"},
      {tmp_ / "apipe", "not a regular file"},
      {"", "needs a file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    RunResult r = Olx({"/json=" + c.value, src_ + "/", "/to=" + dst_});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(Contains(r.err, "olx: Option error: /json=")) << r.err;
    EXPECT_TRUE(Contains(r.err, c.said)) << r.err;
    EXPECT_FALSE(testutil::Exists(dst_)) << "nothing is copied";
  }
  EXPECT_TRUE(fs::is_directory(tmp_ / "adir"));
  EXPECT_TRUE(fs::is_empty(tmp_ / "adir"));

  // A directory that takes no new files: for a user its mode says so; for
  // root, a read-only mount.
  std::string ro = tmp_ / "ro";
  testutil::MakeDirs(ro);
  bool made = false;
  if (testutil::IsRoot()) {
    made = testutil::Shell("mount -t tmpfs -o ro,size=1m none '" + ro + "'").status == 0;
  } else {
    made = chmod(ro.c_str(), 0555) == 0;
  }
  if (made) {
    RunResult r = Olx({"/json=" + ro + "/result.json", src_ + "/", "/to=" + dst_});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(Contains(r.err, "/json=")) << r.err;
    EXPECT_FALSE(testutil::Exists(dst_));
    if (testutil::IsRoot()) {
      testutil::Shell("umount '" + ro + "'");
    } else {
      chmod(ro.c_str(), 0755);
    }
  }
  // A file that may not be replaced (immutable; root on a file system that
  // has the flag).
  if (testutil::IsRoot() &&
      testutil::Shell("chattr +i '" + tmp_ / "afile" + "' 2>/dev/null").status == 0) {
    RunResult r = Olx({"/json=" + tmp_ / "afile", src_ + "/", "/to=" + dst_});
    testutil::Shell("chattr -i '" + tmp_ / "afile" + "'");
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(Contains(r.err, "may not be replaced")) << r.err;
    EXPECT_FALSE(testutil::Exists(dst_));
    EXPECT_EQ(testutil::ReadFile(tmp_ / "afile"), "x");
  }
}

TEST_F(JsonTest, KilledRunLeavesThePreviousDocumentOrNone) {
  ASSERT_EQ(Run({src_ + "/", "/to=" + dst_}).status, 0);
  const std::string previous = testutil::ReadFile(json_);
  ASSERT_TRUE(ReadJson(json_).is_object());
  // Killed at moments from the start to past the end of small runs: the
  // document is always a whole one, and nothing is left beside it.
  for (int i = 0; i < 12; ++i) {
    testutil::RemoveTree(dst_);
    testutil::OlxChild child({"/json=" + json_, "/cmd=force_copy", src_ + "/", "/to=" + dst_},
                             tmp_ / "out.txt", tmp_ / "err.txt");
    ASSERT_TRUE(child.started());
    std::this_thread::sleep_for(std::chrono::milliseconds(i * 4));
    child.Signal(SIGKILL);
    child.Wait(30);
    const json j = ReadJson(json_);
    ASSERT_TRUE(j.is_object()) << i << ": " << testutil::ReadFile(json_);
    if (testutil::ReadFile(json_) != previous) EXPECT_EQ(j["outcome"], "ok");
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      EXPECT_FALSE(Contains(e.path().filename().string(), "result.json.")) << e.path();
  }
  // A slow run killed in the middle: the previous document stays as it was.
  testutil::WriteFile(src_ + "/big.bin", testutil::PatternData(32 << 20, 3));
  const std::string before = testutil::ReadFile(json_);
  testutil::OlxChild child({"/json=" + json_, "/speed=1", src_ + "/", "/to=" + dst_ + "2"},
                           tmp_ / "out.txt", tmp_ / "err.txt");
  ASSERT_TRUE(testutil::WaitForText(tmp_ / "out.txt", "<Command>", 20));
  child.Signal(SIGKILL);
  child.Wait(30);
  EXPECT_EQ(testutil::ReadFile(json_), before);
}

TEST_F(JsonTest, NamesOfAnyBytesRoundTrip) {
  // Each odd name is a FIFO: a run following links reports it by its path.
  const std::vector<std::string> names = {
      "new\nline", "quote\"d", "back\\slash", "ctl\x01\x1b[31m", "latin1 \xe9t\xe9", "cut \xe5\x86",
  };
  const std::string dir = tmp_ / "odd \xff dir";
  testutil::MakeDirs(dir);
  for (const std::string& n : names) ASSERT_EQ(mkfifo((dir + "/" + n).c_str(), 0600), 0) << n;
  RunResult r = Run({"/reparse=FALSE", dir + "/", "/to=" + dst_});
  EXPECT_EQ(r.status, 255);
  const std::string text = testutil::ReadFile(json_);
  const json j = json::parse(text, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << text;
  // The source's name is not UTF-8: its bytes stand beside it.
  ASSERT_TRUE(j.contains("sources_hex"));
  EXPECT_EQ(Unhex(j["sources_hex"][0]), dir + "/");
  EXPECT_EQ(j["sources"][0], tmp_.path() + "/odd \xef\xbf\xbd dir/");
  // Every error names its file exactly, and says what the error text says.
  std::set<std::string> want, got;
  for (const std::string& n : names) want.insert(dir + "/" + n);
  ASSERT_EQ(j["errors"].size(), names.size());
  for (const json& e : j["errors"]) {
    const std::string path = BytesOf(e, "path");
    got.insert(path);
    EXPECT_EQ(BytesOf(e, "message"), "Not a regular file (skipped) : " + path);
  }
  EXPECT_EQ(got, want);
  // What is not UTF-8 has its _hex twin; the rest has none.
  for (const json& e : j["errors"]) {
    const std::string path = BytesOf(e, "path");
    const bool plain =
        !Contains(path, "\xff") && !Contains(path, "\xe9") && !Contains(path, "\xe5\x86");
    EXPECT_EQ(e.contains("path_hex"), !plain) << path;
  }
}

TEST_F(JsonTest, StandardOutputGetsTheDocumentLast) {
  RunResult r = Olx({"/json=-", src_ + "/", "/to=" + dst_});
  EXPECT_EQ(r.status, 0);
  // The console text first, ending with the result block; then the document.
  const size_t at = r.out.find("\n{\n");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_TRUE(Contains(r.out.substr(0, at), "Result : (ErrFiles : 0 / ErrDirs : 0)"));
  json j = json::parse(r.out.substr(at + 1), nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  EXPECT_EQ(j["outcome"], "ok");
  ExpectCountersMatchBlock(j, r.out.substr(0, at));
  // With /no_ui it is all there is.
  r = Olx({"/no_ui", "--json=-", src_ + "/", "/to=" + dst_ + "2"});
  EXPECT_EQ(r.status, 0);
  j = json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;
  EXPECT_EQ(j["counters"]["written_files"], 3);
}

}  // namespace
