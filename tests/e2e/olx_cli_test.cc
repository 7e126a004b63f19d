// Black-box tests of the olx front door: banner, help and version, option
// errors, "/no_ui" without a run, the run log, "/ini=", "/selfinfo" and bad
// input.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace {

using testutil::Run;
using testutil::RunResult;

using testutil::Contains;
using testutil::Count;

// Runs the built olx with `args` after the program path and returns its status and both output
// streams. The last argument to Run is the time limit in seconds, so a hanging olx ends as a
// failed check instead of blocking the suite. A non-empty `stdout_file` sends standard output to
// that file.
RunResult Olx(const std::vector<std::string>& args, const std::string& stdout_file = "") {
  std::vector<std::string> argv{testutil::BinPath("olx")};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, {}, stdout_file, 120);
}

// An empty command line and "/INSTALL" are held to the same result: banner and usage on standard
// output, nothing on standard error, status 0.
TEST(OlxCliTest, NoArgumentsPrintsBannerAndUsage) {
  testutil::TempDir tmp;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"/INSTALL"}}) {
    RunResult r = Olx(args);
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match only at index 0, so this is a "starts with" check; a later
    // occurrence gives npos and fails. The other tests use the same idiom.
    EXPECT_EQ(r.out.rfind("olx ver", 0), 0u) << r.out;
    EXPECT_TRUE(Contains(r.out, "xxHash"));
    EXPECT_TRUE(Contains(r.out, "Usage: olx\r\n"));
    EXPECT_TRUE(Contains(r.out, "from_file_or_dir  [/to=dest_dir]"));
    EXPECT_EQ(r.err, "");
  }
  // Standard output on a regular file gets CRLF line ends throughout.
  std::string file = tmp / "out.txt";
  ASSERT_EQ(Olx({}, file).status, 0);
  std::string text = testutil::ReadFile(file);
  // Each CRLF contains one LF, so equal counts mean that no bare LF is left.
  EXPECT_EQ(Count(text, "\n"), Count(text, "\r\n"));
  // An empty file would pass the comparison above with 0 == 0; this floor rules that out.
  EXPECT_GT(Count(text, "\r\n"), 30u);
}

TEST(OlxCliTest, UnknownOptionGoesToStderrAndRunLog) {
  testutil::TempDir tmp;
  RunResult r = Olx({"/x"});
  EXPECT_EQ(r.status, 255);
  // The rule of 49 "=" and the "olx(ver" line also head each entry of the run log, which is
  // checked further down.
  EXPECT_EQ(r.out.rfind(std::string(49, '=') + "\r\nolx(ver", 0), 0u) << r.out;
  EXPECT_EQ(r.err.rfind("olx: Illegal Command: /x is not recognized.\r\n\r\nUsage: olx", 0), 0u)
      << r.err;

  RunResult r2 = Olx({"--bogus=1"});
  EXPECT_EQ(r2.status, 255);
  EXPECT_TRUE(Contains(r2.err, "olx: Illegal Command: --bogus=1 is not recognized."));

  std::string log = testutil::ReadFile(tmp.home() + "/Ollivex.log");
  // Both runs append to one log, so two headers are expected; a log truncated at each start would
  // hold one.
  EXPECT_EQ(Count(log, std::string(49, '=') + "\r\nolx(ver"), 2u) << log;
  EXPECT_TRUE(Contains(log, " start at "));
  // The line break directly before the text pins the log's form of the message, which lacks the
  // "olx: " prefix standard error carries.
  EXPECT_TRUE(Contains(log, "\r\nIllegal Command: /x is not recognized.\r\n"));
  EXPECT_TRUE(Contains(log, "\r\nIllegal Command: --bogus=1 is not recognized.\r\n"));
}

TEST(OlxCliTest, HelpAndVersionExitZero) {
  testutil::TempDir tmp;
  // In the last case "-h" stands between a valid command and "/x", which alone ends with 255, so
  // the help request has to win over the bad option.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"-h"},
        std::vector<std::string>{"/cmd=sync", "-h", "/x"}}) {
    RunResult r = Olx(args);
    EXPECT_EQ(r.status, 0) << args[0] << "\n" << r.err;
    EXPECT_EQ(r.out.rfind("Usage: olx [/cmd=COMMAND] [options] SOURCE... /to=DESTINATION\r\n", 0),
              0u)
        << r.out;
    EXPECT_TRUE(Contains(r.out, "\r\nLogs and settings:\r\n")) << r.out;
    EXPECT_EQ(r.err, "");
  }

  RunResult v = Olx({"--version"});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out.rfind("olx ver", 0), 0u) << v.out;
  EXPECT_TRUE(Contains(v.out, "xxHash"));
  // This is what sets "--version" apart from a run without arguments, which prints the same banner
  // and then the usage.
  EXPECT_FALSE(Contains(v.out, "Usage:"));
  EXPECT_EQ(v.err, "");

  // Near misses stay unknown options.
  for (const char* bad : {"--helpme", "--versions", "--HELP"}) {
    RunResult r = Olx({bad});
    EXPECT_EQ(r.status, 255) << bad;
    EXPECT_TRUE(
        Contains(r.err, std::string("olx: Illegal Command: ") + bad + " is not recognized."))
        << r.err;
  }
}

TEST(OlxCliTest, HelpExplainsEveryOptionTheParserTakes) {
  testutil::TempDir tmp;
  RunResult r = Olx({"--help"});
  ASSERT_EQ(r.status, 0);
  const std::string& help = r.out;
  // As rsync --help: within 80 columns, in groups.
  for (std::string line : testutil::Lines(help)) {
    // The carriage return of the CRLF is not a visible column; left in place, a line of exactly 80
    // characters would count as 81.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    EXPECT_LE(line.size(), 80u) << line;
  }
  for (const char* group : {"Commands:", "Selection:", "Verification:", "Extended data:", "Speed:",
                            "Logs and settings:", "Ignored on Linux:"})
    EXPECT_TRUE(Contains(help, std::string("\r\n") + group)) << group;
  // Every option name the parser matches, as its source names them, is
  // explained or named as ignored; every command of the usage text too.
  const std::string parser = testutil::ReadFile(testutil::SourcePath("src/app/command_line.cc"));
  // Captures the option name from string literals that follow `is(`, `{` or `EqNoCase(token, `,
  // dropping a trailing "=": `is("/speed=` followed by a closing quote yields "/speed". The raw
  // string needs its own delimiter because the pattern itself contains a parenthesis followed by a
  // quote. Names with capitals do not match.
  static const std::regex option(R"re((?:is\(|\{|EqNoCase\(token, )"(/[a-z0-9_]+)=?")re");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(parser.begin(), parser.end(), option);
       it != std::sregex_iterator(); ++it)
    names.insert((*it)[1]);
  // If the parser's code style changed and the pattern matched nothing, the loop below would pass
  // without checking anything. The set counts a name once however often the source repeats it.
  EXPECT_GE(names.size(), 50u) << "the parser's source no longer reads as expected";
  for (const std::string& name : names) {
    // The name must be followed by a character that cannot belong to a name, or by the end of the
    // text. Otherwise "/logfile" would count as an explanation of "/log".
    EXPECT_TRUE(std::regex_search(help, std::regex(name + "([^a-z0-9_]|$)"))) << name;
  }
  // The match results in `m` point into this string, so it has to be a named variable that
  // outlives them.
  const std::string usage = Olx({}).out;
  std::smatch m;
  // Captures the command list between "[/cmd=(" and the first closing parenthesis, for the loop
  // below to split into words.
  ASSERT_TRUE(std::regex_search(usage, m, std::regex(R"(\[/cmd=\(([^)]*)\)\])")));
  const std::string commands = m[1];
  static const std::regex word("[a-z_]+");
  // The spaces around the searched text demand the whole command name, so a longer command that
  // starts the same way does not satisfy it.
  for (auto it = std::sregex_iterator(commands.begin(), commands.end(), word);
       it != std::sregex_iterator(); ++it)
    EXPECT_TRUE(Contains(help, "  /cmd=" + (*it)[0].str() + " ")) << (*it)[0];
  // Options of the window front end are named only as ignored.
  const std::string ignored = help.substr(help.find("Ignored on Linux:"));
  // The two checks work together: one mention in the whole help, and that one after the "Ignored
  // on Linux:" heading, means the option is described nowhere else.
  for (const char* name : {"/balloon", "/open_window", "/force_close", "/auto_close"}) {
    EXPECT_EQ(Count(help, name), 1u) << name;
    EXPECT_TRUE(Contains(ignored, name)) << name;
  }
}

TEST(OlxCliTest, NoUiNoExecSucceedsWithoutRunning) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "src/a", "data");
  const std::string dst = tmp / "dst";
  // "/no_ui" is tried with and without a value, with "/no_exec" and a complete copy, with a source
  // but no destination, and alone. Each must end silently with status 0 and leave the source file
  // as it was.
  const std::vector<std::vector<std::string>> cases = {
      {"/no_ui", "/no_exec", tmp / "src", "/to=" + dst},
      {"/no_ui=2", "/no_exec", tmp / "src", "/to=" + dst},
      {"/no_ui", tmp / "src"},
      {"/no_ui"},
  };
  for (const auto& args : cases) {
    RunResult r = Olx(args);
    EXPECT_EQ(r.status, 0) << args.size() << " " << args[1] << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(testutil::Exists(dst));
    EXPECT_EQ(testutil::ReadFile(tmp / "src/a"), "data");
  }
  // In console use the same command line prints the usage text and fails.
  RunResult r = Olx({"/no_exec", tmp / "src", "/to=" + dst});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(Contains(r.err, "Usage: olx")) << r.err;
  EXPECT_FALSE(testutil::Exists(dst));
}

TEST(OlxCliTest, RunLogOptionsApplyToTheMessage) {
  testutil::TempDir tmp;
  std::string own = tmp / "own.log";
  // "/logfile=" comes before the bad token, so it already governs where the error is recorded; the
  // default log must not appear.
  RunResult r = Olx({"/logfile=" + own, "/x"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(Contains(testutil::ReadFile(own), "Illegal Command: /x is not recognized."));
  EXPECT_FALSE(testutil::Exists(tmp.home() + "/Ollivex.log"));

  // Switching the log off silences only the file; standard error still names the bad option.
  r = Olx({"/log=FALSE", "/x"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(Contains(r.err, "/x is not recognized."));
  EXPECT_FALSE(testutil::Exists(tmp.home() + "/Ollivex.log"));
}

TEST(OlxCliTest, IniOption) {
  testutil::TempDir tmp;
  RunResult r = Olx({"/ini=sub/x.ini"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(Contains(r.err, "olx: msg: /ini= option can't contain dirname. fname only."))
      << r.err;
  // The name is refused before anything is created for it.
  EXPECT_FALSE(testutil::Exists(tmp.home() + "/sub"));

  // A bare name selects that file in the settings directory; alone it names
  // no run.
  r = Olx({"/ini=other.ini"});
  EXPECT_EQ(r.status, 255);
  // The settings file is created even though the run ends with 255, and it takes the place of the
  // default one.
  EXPECT_TRUE(testutil::Exists(tmp.home() + "/other.ini"));
  EXPECT_FALSE(testutil::Exists(tmp.home() + "/Ollivex2.ini"));
}

TEST(OlxCliTest, SelfInfo) {
  testutil::TempDir tmp;
  RunResult r = Olx({"/selfinfo"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("olx ver", 0), 0u) << r.out;
  EXPECT_TRUE(Contains(r.out, "System: Linux"));
  // Which XXH3 variant is reported is not fixed, so one of these four names is enough.
  bool build_named = Contains(r.out, "XXH3: scalar") || Contains(r.out, "XXH3: SSE2") ||
                     Contains(r.out, "XXH3: AVX2") || Contains(r.out, "XXH3: AVX-512");
  EXPECT_TRUE(build_named) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(OlxCliTest, BadInputEndsWithAnErrorNeverACrash) {
  testutil::TempDir tmp;
  std::string big = tmp / "big.lst";
  // 50u << 20 is 52,428,800 bytes of pattern data, handed to olx as if it were a list of paths.
  testutil::WriteFile(big, testutil::PatternData(50u << 20, 3));
  const std::vector<std::vector<std::string>> cases = {
      {"/srcfile=" + big},
      {"/cmd="},
      {"/job="},
      {"/srcfile="},
      {"/include=", "/exclude=", "/from_date=", "/bufsize=", "/speed=", "/to="},
      {"/linkdest=", "/filelog=", "/disk_mode=", "/postproc=", "/time_allow="},
      {tmp.path(), "/to=", "/verify"},
  };
  for (const auto& args : cases) {
    RunResult r = Olx(args);
    // A process ended by a signal is reported as 128 plus the signal number, for example 139 for a
    // segmentation fault, so exactly 255 also rules out a crash.
    EXPECT_EQ(r.status, 255) << args[0] << "\n" << r.err;
    EXPECT_TRUE(r.err.rfind("olx: ", 0) == 0) << args[0] << "\n" << r.err;
  }
}

}  // namespace

namespace {

// What a script reads of a command line that cannot run as written: exit
// status 255, a message naming the token or key at fault, and nothing
// copied.
TEST(OlxCliTest, MistakesAreNamedAndNothingIsCopied) {
  testutil::TempDir tmp;
  const std::string src = tmp / "src", dst = tmp / "dst";
  testutil::WriteFile(src + "/a.txt", "a");
  // The list exists and can be read but names no path, which must be told apart from a list that
  // cannot be opened.
  testutil::WriteFile(tmp / "empty.lst", "\r\n");
  // Each job has one mistake: an unknown command, an empty src, and no dst key at all. The cases
  // below select them by title.
  testutil::WriteSettings(tmp, "[job_0]\r\ntitle=bad\r\ncmd=bogus\r\nsrc=" + src +
                                   "\r\ndst=" + dst +
                                   "\r\n[job_1]\r\ntitle=nosrc\r\ncmd=diff\r\nsrc=\r\ndst=" + dst +
                                   "\r\n[job_2]\r\ntitle=nodst\r\ncmd=sync\r\nsrc=" + src + "\r\n");
  // `message` is searched for as a substring. Those ending in " (" leave the explanation in
  // parentheses open, so its wording may change without breaking the test.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"/speed=42", src + "/", "/to=" + dst}, "olx: Option error: Illegal value: /speed=42 ("},
      {{"/speed=fast", src + "/", "/to=" + dst}, "olx: Option error: Illegal value: /speed=fast ("},
      {{"/disk_mode=bogus", src + "/", "/to=" + dst},
       "olx: Option error: Illegal value: /disk_mode=bogus ("},
      {{"/time_allow=abc", src + "/", "/to=" + dst},
       "olx: Option error: Illegal value: /time_allow=abc ("},
      {{"/force_start=abc", src + "/", "/to=" + dst},
       "olx: Option error: Illegal value: /force_start=abc ("},
      {{"/dlsvt=maybe", src + "/", "/to=" + dst},
       "olx: Option error: Illegal value: /dlsvt=maybe ("},
      {{"/filelog=/no/such/dir/f.log", src + "/", "/to=" + dst},
       "olx: File log: CreateFile(No such file or directory 2) : /no/such/dir/f.log"},
      {{"/srcfile=" + tmp / "empty.lst", "/to=" + dst},
       "olx: Option error: Path list is empty: " + tmp / "empty.lst"},
      {{"/job=bad"}, "olx: Illegal Command: Job bad: cmd=bogus is not recognized"},
      {{"/job=nosrc"}, "olx: Illegal Command: Job nosrc: src is empty"},
      {{"/job=nodst"}, "olx: Illegal Command: Job nodst: dst is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RunResult r = Olx(c.args);
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    // Unlike an unknown option, a bad value or job must not bury its message under the usage text.
    EXPECT_FALSE(Contains(r.err, "Usage: olx")) << r.err;
    // All cases share `dst`, and it must still be missing after each one.
    EXPECT_FALSE(testutil::Exists(dst)) << r.out;
  }
  // The same values written as the options take them run.
  RunResult r = Olx({"/speed=5", "/disk_mode=auto", "/time_allow=2000", "/force_start=2",
                     "/filelog=" + tmp / "f.log", src + "/", "/to=" + dst});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testutil::ReadFile(dst + "/a.txt"), "a");
  // The file log has to name the copied file by its destination path, which shows that "/filelog="
  // took effect.
  EXPECT_TRUE(Contains(testutil::ReadFile(tmp / "f.log"), dst + "/a.txt")) << r.out;
}

// A mistyped absolute source is a source that cannot be found, not an
// unknown option: the run names it as it was given and ends with 255,
// copying nothing. Where every source is missing, not even the destination
// is made.
TEST(OlxCliTest, MistypedSourcePathIsASourceThatCannotBeFound) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "src/a.txt", "a");
  const std::string typo = tmp / "typo_src", dst = tmp / "x";
  // `no_parent` lacks its parent directory too, while `no_match` is a wildcard in an existing
  // directory that holds only a.txt.
  const std::string no_parent = tmp / "nodir/typo", no_match = tmp / "src/*.zzz";
  // `named` is the path as the message must show it. The first case passes "typo_src/" but expects
  // it without the slash, and the line break in the check below makes that exact.
  const struct {
    std::vector<std::string> args;
    std::string named;
  } missing[] = {
      {{typo + "/", "/to=" + dst}, typo},
      {{no_parent, "/to=" + dst}, no_parent},
      {{no_match, "/to=" + dst + "/"}, no_match},
      {{"/cmd=move", no_parent, "/to=" + dst}, no_parent},
      {{"/cmd=sync", typo, "/to=" + dst}, typo},
  };
  for (const auto& c : missing) {
    SCOPED_TRACE(c.named);
    RunResult r = Olx(c.args);
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    // Options and absolute paths both begin with "/", so this shows the token was taken as a path.
    EXPECT_FALSE(Contains(r.err, "is not recognized")) << r.err;
    EXPECT_FALSE(Contains(r.err + r.out, "Usage: olx")) << r.err;
    EXPECT_TRUE(
        Contains(r.out, "FindFirstFileEx(No such file or directory 2) : " + c.named + "\r\n"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "TotalFiles = 0 (0)\r\n")) << r.out;
    // A source that cannot be found counts as one directory error, not as a file error.
    EXPECT_TRUE(Contains(r.out, "Result : (ErrFiles : 0 / ErrDirs : 1)")) << r.out;
    EXPECT_FALSE(testutil::Exists(dst));
  }
  // With a good source beside the missing one, that source arrives (of
  // several sources each goes in as itself).
  RunResult r = Olx({tmp / "src/", typo + "/", "/to=" + dst});
  // One missing source is enough for 255 even though the other was copied.
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "FindFirstFileEx(No such file or directory 2) : " + typo + "\r\n"))
      << r.out;
  EXPECT_FALSE(testutil::Exists(dst + "/typo_src"));
  // The file lands in dst/src although the source was given as "src/"; as the only source, the
  // same spelling puts a.txt directly into the destination.
  EXPECT_EQ(testutil::ReadFile(dst + "/src/a.txt"), "a");
}

}  // namespace
