/*
 * Checks the route from a raw command line to filled run options: splitting text into tokens,
 * matching an option and reading its value, building the command table, then parsing whole command
 * lines. The fixture keeps a settings store with a few jobs and finish actions. Its Parse helper
 * builds the table and the default options from that store, hands both to CommandLine and gathers
 * the outcome and the messages shown. A setting therefore has to be changed before Parse is
 * called. The exec callback just returns true, so "executed" means a run was requested, not that
 * files were touched.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "app/cmdline_split.h"
#include "app/mode_table.h"
#include "config/cfg.h"
#include "testutil/testutil.h"

namespace app {

namespace {

using Strings = std::vector<std::string>;

// Blanks separate tokens only outside quotes, and a quote may open or close in the middle of a
// token: a"b e"d gives the single token "ab ed". An empty pair of quotes still yields an empty
// token, an unclosed quote runs to the end of the text, and blanks at the end of a quoted token
// are dropped.
TEST(SplitCommandLineTest, QuotesAndBlanks) {
  struct Case {
    const char* text;
    Strings tokens;
  };
  const Case cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"olx a b", {"olx", "a", "b"}},
      {"  olx\t a  ", {"olx", "a"}},
      {"\"C:\\Program Files\\x\" y", {"C:\\Program Files\\x", "y"}},
      {"a\"b e\"d", {"ab ed"}},
      // A backslash never escapes the quote that follows it.
      {"\"dir\\\" next", {"dir\\", "next"}},
      {"/include=\"*.c *.h\"", {"/include=*.c *.h"}},
      {"\"\" x", {"", "x"}},
      {"\"trail  \" x", {"trail", "x"}},
      {"\"unclosed text", {"unclosed text"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.text), c.tokens) << c.text;
}

// Only a leading decimal digit makes a value numeric, so "=-3" counts as other text and gives 1,
// not -3. A number too large for an int is clamped: 99999999999 gives 2147483647.
TEST(OptionSyntaxTest, BooleanValueRule) {
  struct Case {
    const char* value;
    int want;
  };
  const Case cases[] = {{"", 1},
                        {"=", 1},
                        {"TRUE", 1},
                        {"=true", 1},
                        {"FALSE", 0},
                        {"=False", 0},
                        {"0", 0},
                        {"=0x10", 16},
                        {"010", 8},
                        {"=5", 5},
                        {"text", 1},
                        {"=-3", 1},
                        {"99999999999", 2147483647}};
  for (const Case& c : cases) EXPECT_EQ(BoolValue(c.value), c.want) << c.value;
}

// The '=' belongs to the value or to the name depending on how the option is declared: "/VERIFY=0"
// against "/verify" leaves "=0", while "/cmd=diff" against "/cmd=" leaves "diff". That is why
// BoolValue skips a leading '='. "/verifyinfo" must not match "/verify", or the shorter option
// would swallow the longer one.
TEST(OptionSyntaxTest, MatchingRules) {
  struct Case {
    const char* token;
    const char* name;
    bool match;
    const char* value;
  };
  const Case cases[] = {
      {"/verify", "/verify", true, ""},      {"/VERIFY=0", "/verify", true, "=0"},
      {"/verifyinfo", "/verify", false, ""}, {"/cmd=diff", "/cmd=", true, "diff"},
      {"/CMD=", "/cmd=", true, ""},          {"/cmd", "/cmd=", false, ""},
      {"/to=/a=b", "/to=", true, "/a=b"},
  };
  for (const Case& c : cases) {
    std::string_view v;
    EXPECT_EQ(MatchOption(c.token, c.name, &v), c.match) << c.token;
    // The value is compared only after a match; in the rows that do not match, the value column is
    // a filler.
    if (c.match) {
      EXPECT_EQ(v, c.value) << c.token;
    }
  }
  EXPECT_EQ(NormalizeOptionToken("--verify=0"), "/verify=0");
  EXPECT_EQ(NormalizeOptionToken("--"), "--");
  EXPECT_EQ(NormalizeOptionToken("-x"), "-x");
}

// Rows are found by command name without case. Separator and "(all)" entries give -1 like an
// unknown name, so they cannot be picked as commands. The first setting changes the label and
// overwrite rule of the move row; the second adds the test row, which takes the table from 19 rows
// to 20.
TEST(ModeTableTest, WorkingTableFollowsSettings) {
  auto t0 = BuildModeTable(0, 0);
  int move = FindModeRow(t0, "MOVE");
  // A name that is not found gives -1, so this has to stop the test before the result is used as
  // an index.
  ASSERT_GE(move, 0);
  EXPECT_STREQ(t0[move].display_name, "Move (Overwrite)");
  EXPECT_EQ(t0[move].over_write, kOverwriteAlways);
  EXPECT_EQ(FindModeRow(t0, "test"), -1);
  EXPECT_EQ(FindModeRow(t0, "sep1"), -1);
  EXPECT_EQ(FindModeRow(t0, "(all)"), -1);
  EXPECT_EQ(t0.size(), 19u);

  auto t1 = BuildModeTable(1, 1);
  move = FindModeRow(t1, "move");
  ASSERT_GE(move, 0);
  EXPECT_STREQ(t1[move].display_name, "Move (Size/Date)");
  EXPECT_EQ(t1[move].over_write, kOverwriteDiff);
  int test = FindModeRow(t1, "Test");
  ASSERT_GE(test, 0);
  EXPECT_EQ(t1[test].mode, kRunModeTest);
  EXPECT_EQ(t1.size(), 20u);
}

// Parses a command line against a settings store the test prepares.
class CommandLineTest : public ::testing::Test {
 protected:
  // Prepares one complete job and three that cannot run on their own: one names an unknown
  // command, one has no destination and one has no source. JobLoadingAndLaterOptions expects a
  // different message for each of them.
  CommandLineTest() {
    src_ = tmp_ / "src";
    testutil::MakeDirs(src_);
    config::Job job;
    job.title = "Nightly";
    job.cmd = "sync";
    // Sources in a job are separated by ';', and quotes keep an entry with a blank in one piece.
    // This text has to come out as the two paths "/data/a" and "/data/b c".
    job.src = "/data/a;\"/data/b c\"";
    job.dst = "/backup/";
    job.include_filter = "*.c";
    // A size limit together with filter = 1 is what makes the loaded job switch on the extended
    // filter as well as the plain one.
    job.minsize_filter = "1k";
    job.filter = 1;
    job.estimate_mode = 1;
    job.verify = 1;
    job.ignore_error = 0;
    job.disk_mode = 2;
    cfg_.AddJob(job);
    config::Job bad;
    bad.title = "Broken";
    bad.cmd = "no_such_command";
    bad.src = "/x";
    cfg_.AddJob(bad);
    config::Job no_dst;
    no_dst.title = "NoDst";
    no_dst.cmd = "diff";
    no_dst.src = "/x";
    cfg_.AddJob(no_dst);
    // Copied from the job without a destination, so the "diff" command carries over and just the
    // title, source and destination differ.
    config::Job no_src = no_dst;
    no_src.title = "NoSrc";
    no_src.src = "";
    no_src.dst = "/y";
    cfg_.AddJob(no_src);
    // The built-in finish actions go in first because options refer to an action by its index:
    // "Standby" is expected at 1 and the added "Beep" at 4. Adding "Beep" earlier would shift
    // these numbers.
    cfg_.SetBuiltinFinActs();
    config::FinAct act;
    act.title = "Beep";
    cfg_.AddFinAct(act);
  }

  // Outcome of one parse. no_ui carries the level left after parsing, which a "/no_ui" option may
  // have changed, and messages holds each shown text, prefixed with "caption: " when the caption
  // is not empty.
  struct Result {
    bool ok = false;
    bool executed = false;
    int no_ui = 3;
    RunOptions o;
    Strings messages;
  };

  // Runs one command line from a fresh state. The table and the defaults are rebuilt on each call,
  // so nothing carries over from an earlier parse except what the test stored in cfg_. The level
  // defaults to 3, console use, where a line that starts no run is a failure.
  Result Parse(Strings args, int no_ui = 3) {
    Result r;
    table_ = BuildModeTable(cfg_.move_attr, cfg_.test_mode);
    // Has to come before Exec, which changes these options in place and expects the settings
    // defaults to be there already.
    InitRunOptions(cfg_, table_, &r.o);
    CommandLine cl(
        cfg_, table_,
        [&](std::string_view caption, std::string_view text) {
          r.messages.push_back(caption.empty() ? std::string(text)
                                               : std::string(caption) + ": " + std::string(text));
        },
        [&](RunOptions*) { return true; }, [](CommandLine::Info) {});
    // Exec takes token 0 as the program path, so without this the first argument of the test would
    // be ignored.
    args.insert(args.begin(), "olx");
    r.no_ui = no_ui;
    r.ok = cl.Exec(args, &r.o, &r.no_ui, &r.executed);
    return r;
  }

  // Parses the options followed by a source and a destination.
  Result Run(Strings opts) {
    // The source follows the options because the first source ends them; an option placed after it
    // makes the line fail. "/to=" is the exception and may close the line.
    opts.push_back(src_);
    opts.push_back("/to=" + tmp_.path() + "/dst");
    return Parse(opts);
  }

  testutil::TempDir tmp_;
  std::string src_;
  config::Cfg cfg_;
  // Kept in the fixture rather than in Parse so that a test can look up command_index afterwards.
  // The next Parse replaces the rows, so an index is to be read against the table of its own
  // parse.
  std::vector<ModeEntry> table_;
};

// Needs test_mode on, as "/cmd=test" is otherwise not recognized. "r=2 3" must stay one source
// with its blank, and neither plan may gain the current directory in front, as an ordinary
// relative source would.
TEST_F(CommandLineTest, TestCommandTakesPlans) {
  cfg_.test_mode = 1;
  const std::string dst = tmp_ / "dst";
  // A drive test's sources are its test plans, kept as typed (never
  // made into paths), with or without blanks.
  Result r = Parse({"/cmd=test", "w=1G-1,2,3", "/to=" + dst});
  ASSERT_TRUE(r.ok) << (r.messages.empty() ? "" : r.messages[0]);
  EXPECT_EQ(r.o.mode, kRunModeTest);
  EXPECT_EQ(r.o.sources, Strings{"w=1G-1,2,3"});
  EXPECT_EQ(r.o.destination, dst);
  r = Parse({"/cmd=TEST", "r=2 3", "/to=" + dst});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.o.sources, Strings{"r=2 3"});
}

// Each row gives some options and a check on the run options they produce. Run adds a valid source
// and destination, so every row must also parse without a message and request a run.
TEST_F(CommandLineTest, EachOptionSetsItsRunOption) {
  struct Case {
    Strings opts;
    std::function<void(const RunOptions&)> check;
  };
  // Rows that repeat an option show that the later one wins: "/speed=5" then "/speed=" ends at 11.
  // An exception is "/force_close" followed by "/auto_close=0", which stays at close mode 2.
  // "/speed==3" still gives 3, because one extra '=' is skipped.
  const Case cases[] = {
      {{"/speed=5"}, [](auto& o) { EXPECT_EQ(o.speed_level, 5); }},
      {{"/speed=11"}, [](auto& o) { EXPECT_EQ(o.speed_level, 11); }},
      {{"/speed=0x3"}, [](auto& o) { EXPECT_EQ(o.speed_level, 3); }},
      {{"/speed=TRUE"}, [](auto& o) { EXPECT_EQ(o.speed_level, 1); }},
      {{"/speed=FULL"}, [](auto& o) { EXPECT_EQ(o.speed_level, 11); }},
      {{"/speed=autoslow"}, [](auto& o) { EXPECT_EQ(o.speed_level, 10); }},
      {{"/speed=suspend"}, [](auto& o) { EXPECT_EQ(o.speed_level, 0); }},
      {{"/speed==3"}, [](auto& o) { EXPECT_EQ(o.speed_level, 3); }},
      {{"/speed=5", "/speed="}, [](auto& o) { EXPECT_EQ(o.speed_level, 11); }},
      {{"/auto_slow"}, [](auto& o) { EXPECT_EQ(o.speed_level, 10); }},
      {{"/auto_slow=0"}, [](auto& o) { EXPECT_EQ(o.speed_level, 11); }},
      {{"/linkdest"}, [](auto& o) { EXPECT_EQ(o.linkdest, 1); }},
      {{"/linkdest", "/linkdest=FALSE"}, [](auto& o) { EXPECT_EQ(o.linkdest, 0); }},
      {{"/linkdest=300000"},
       [](auto& o) {
         // A value of 300000 or more is taken as the hash table size, while linkdest itself
         // becomes plain 1. The values 2 and 299999 are refused in FailuresShowTheirMessage.
         EXPECT_EQ(o.linkdest, 1);
         EXPECT_EQ(o.link_hash_size, 300000);
       }},
      {{"/linkdest=1"},
       [](auto& o) {
         // Here 1 means just "on" and is not read as a size, so the hash size is 300000 without
         // having been given.
         EXPECT_EQ(o.linkdest, 1);
         EXPECT_EQ(o.link_hash_size, 300000);
       }},
      {{"/filelog=TRUE"}, [](auto& o) { EXPECT_EQ(o.file_log_mode, 1); }},
      {{"/filelog=FALSE"}, [](auto& o) { EXPECT_EQ(o.file_log_mode, 0); }},
      {{"/filelog=FALSE", "/filelog"}, [](auto& o) { EXPECT_EQ(o.file_log_mode, 1); }},
      {{"/filelog=x.log"},
       [](auto& o) {
         // Any value other than TRUE or FALSE is a log file name and selects mode 2.
         EXPECT_EQ(o.file_log_mode, 2);
         EXPECT_EQ(o.file_log_name, "x.log");
       }},
      {{"/filelog=7"},
       [](auto& o) {
         // Digits are a name as well: unlike the boolean options, this one does not read "7" as a
         // number.
         EXPECT_EQ(o.file_log_mode, 2);
         EXPECT_EQ(o.file_log_name, "7");
       }},
      {{"/log=0"}, [](auto& o) { EXPECT_EQ(o.run_log_on, 0); }},
      {{"/log=0", "/log=0x1"}, [](auto& o) { EXPECT_EQ(o.run_log_on, 1); }},
      {{"/logfile=rel/r.log"}, [](auto& o) { EXPECT_EQ(o.run_log_path, "rel/r.log"); }},
      {{"/force_start"},
       [](auto& o) {
         // Without a number the start is forced and the run limit is left alone; with "=3" the
         // mode becomes 2 and 3 is stored as the limit for this run.
         EXPECT_EQ(o.force_start, 1);
         EXPECT_EQ(o.run_limit_override, 0);
       }},
      {{"/force_start=3"},
       [](auto& o) {
         EXPECT_EQ(o.force_start, 2);
         EXPECT_EQ(o.run_limit_override, 3);
       }},
      {{"/disk_mode=same"}, [](auto& o) { EXPECT_EQ(o.disk_mode, 1); }},
      {{"/disk_mode=DIFF"}, [](auto& o) { EXPECT_EQ(o.disk_mode, 2); }},
      {{"/disk_mode=same", "/disk_mode=auto"}, [](auto& o) { EXPECT_EQ(o.disk_mode, 0); }},
      {{"/postproc=Standby"}, [](auto& o) { EXPECT_EQ(o.postproc_index, 1); }},
      {{"/postproc=Beep"}, [](auto& o) { EXPECT_EQ(o.postproc_index, 4); }},
      {{"/postproc=FALSE"}, [](auto& o) { EXPECT_EQ(o.postproc_index, -1); }},
      {{"/error_stop"}, [](auto& o) { EXPECT_FALSE(o.ignore_errors); }},
      {{"/error_stop=0"}, [](auto& o) { EXPECT_TRUE(o.ignore_errors); }},
      {{"/verify", "/acl", "/stream", "/wipe_del"},
       [](auto& o) {
         // A bare switch counts as on. "/wipe_del" shares its field with "/overwrite_del", so in
         // the next row the later "/wipe_del=FALSE" undoes "/overwrite_del=1".
         EXPECT_TRUE(o.verify);
         EXPECT_TRUE(o.acl);
         EXPECT_TRUE(o.stream);
         EXPECT_TRUE(o.wipe_delete);
       }},
      {{"/overwrite_del=1", "/wipe_del=FALSE"}, [](auto& o) { EXPECT_FALSE(o.wipe_delete); }},
      {{"/balloon=false"}, [](auto& o) { EXPECT_EQ(o.finish_notify & 1, 0); }},
      {{"/force_close", "/auto_close=0"}, [](auto& o) { EXPECT_EQ(o.close_mode, 2); }},
      {{"/auto_close"}, [](auto& o) { EXPECT_EQ(o.close_mode, 1); }},
      {{"/dlsvt=always"}, [](auto& o) { EXPECT_EQ(o.dlsvt, 2); }},
      {{"/dlsvt=always", "/dlsvt=auto"}, [](auto& o) { EXPECT_EQ(o.dlsvt, 1); }},
      {{"/dlsvt=none"}, [](auto& o) { EXPECT_EQ(o.dlsvt, 0); }},
      {{"/force_start=FALSE"}, [](auto& o) { EXPECT_EQ(o.force_start, 0); }},
      {{"/time_allow=-1500"}, [](auto& o) { EXPECT_EQ(o.time_grace_ms, -1500); }},
      {{"/time_allow=9000000000"}, [](auto& o) { EXPECT_EQ(o.time_grace_ms, 9000000000LL); }},
      {{"/bufsize=256"}, [](auto& o) { EXPECT_EQ(o.bufsize_text, "256"); }},
      {{"/low_io", "/skip_empty_dir=0", "/reparse=0", "/recreate", "/verifyinfo"},
       [](auto& o) {
         EXPECT_EQ(o.low_io, 1);
         EXPECT_EQ(o.skip_empty_dir, 0);
         EXPECT_EQ(o.reparse, 0);
         EXPECT_EQ(o.recreate, 1);
         EXPECT_EQ(o.verify_info, 1);
       }},
      {{"/include=*.c *.h", "/exclude=tmp\\"},
       [](auto& o) {
         // Name patterns switch on the filter but not its extended part. The text is stored as
         // typed, including the closing backslash.
         EXPECT_TRUE(o.filter_on);
         EXPECT_FALSE(o.extend_filter);
         EXPECT_EQ(o.include, "*.c *.h");
         EXPECT_EQ(o.exclude, "tmp\\");
       }},
      {{"/from_date=-10D", "/max_size=1G"},
       [](auto& o) {
         // A date or size limit switches on both the filter and its extended part. The limits stay
         // as text, so "-10D" is not turned into a date at this stage.
         EXPECT_TRUE(o.filter_on);
         EXPECT_TRUE(o.extend_filter);
         EXPECT_EQ(o.from_date, "-10D");
         EXPECT_EQ(o.max_size, "1G");
       }},
      {{"/cmd=verify"},
       [](auto& o) {
         // Choosing verify as the command sets the run mode and verify_command; the "/verify"
         // switch is a separate field that can accompany another command, as the sync row below
         // shows.
         EXPECT_EQ(o.mode, kRunModeVerify);
         EXPECT_TRUE(o.verify_command);
       }},
      {{"/cmd=UPDATE"},
       [](auto& o) {
         // A command stands for a pair of run mode and overwrite rule: "update" is a copy that
         // overwrites when the source is newer.
         EXPECT_EQ(o.mode, kRunModeCopy);
         EXPECT_EQ(o.over_write, kOverwriteNewer);
         EXPECT_FALSE(o.verify_command);
       }},
      {{"--cmd=sync", "--verify"},
       [](auto& o) {
         EXPECT_EQ(o.mode, kRunModeSync);
         EXPECT_TRUE(o.verify);
       }},
      {{"/no_confirm_del=0", "/new", "/updated", "/open_window"},
       // Console use forces both confirmations off whatever was given.
       [](auto& o) {
         EXPECT_TRUE(o.no_confirm_del);
         EXPECT_TRUE(o.no_confirm_stop);
       }},
  };
  for (const Case& c : cases) {
    std::string label;
    for (auto& s : c.opts) label += s + " ";
    SCOPED_TRACE(label);
    Result r = Run(c.opts);
    ASSERT_TRUE(r.ok) << (r.messages.empty() ? "" : r.messages[0]);
    EXPECT_TRUE(r.executed);
    EXPECT_TRUE(r.messages.empty());
    c.check(r.o);
  }
}

// Every row must fail with exactly one message and without requesting a run. An unknown option, a
// refused value, an unreadable or empty path list, misplaced arguments and a line with nothing to
// do each have their own wording.
TEST_F(CommandLineTest, FailuresShowTheirMessage) {
  std::string missing = tmp_ / "no_such_list";
  std::string empty = tmp_ / "empty_list";
  // The file opens but holds nothing except line ends, which separates "Path list is empty" from
  // "Can't open".
  testutil::WriteFile(empty, "\r\n\r\n");
  struct Case {
    Strings args;
    std::string message_start;
  };
  // Just the start of each message is given, since usage text or an explanation may follow. After
  // a source, the sole option accepted is a single "/to=" as the last token, hence the "Too
  // few/many argument" rows. An empty "/to=" counts as no destination and leads to the usage text.
  const std::vector<Case> cases = {
      {{"/x"}, "Illegal Command: /x is not recognized.\r\n\r\nUsage: olx\r\n"},
      // "/utf8" is listed in the usage text but is no option.
      {{"/utf8", src_}, "Illegal Command: /utf8 is not recognized."},
      {{"/verify", "/no_such_dir"}, "Illegal Command: /no_such_dir is not recognized."},
      // A value an option does not take names the option.
      {{"/speed=12"}, "Option error: Illegal value: /speed=12 ("},
      {{"/speed=fast"}, "Option error: Illegal value: /speed=fast ("},
      {{"/speed=5x"}, "Option error: Illegal value: /speed=5x ("},
      {{"/speed=-1"}, "Option error: Illegal value: /speed=-1 ("},
      {{"/disk_mode=bogus"}, "Option error: Illegal value: /disk_mode=bogus ("},
      {{"/disk_mode="}, "Option error: Illegal value: /disk_mode= ("},
      {{"/dlsvt=sometimes"}, "Option error: Illegal value: /dlsvt=sometimes ("},
      {{"/time_allow=abc"}, "Option error: Illegal value: /time_allow=abc ("},
      {{"/time_allow=12ms"}, "Option error: Illegal value: /time_allow=12ms ("},
      {{"/force_start=abc"}, "Option error: Illegal value: /force_start=abc ("},
      {{"/force_start=-2"}, "Option error: Illegal value: /force_start=-2 ("},
      {{"/srcfile=" + empty}, "Option error: Path list is empty: " + empty},
      {{"/cmd=bogus"}, "Illegal Command: /cmd=bogus is not recognized.\r\n"},
      // Offered only when the settings enable it (TestCommandTakesPlans).
      {{"/cmd=test"}, "Illegal Command: /cmd=test is not recognized."},
      {{"/cmd="}, "Illegal Command: /cmd= is not recognized."},
      {{"/linkdest=299999"}, "Illegal Command: Too small(<300000) hashtable for linkdest"},
      {{"/linkdest=2"}, "Illegal Command: Too small(<300000) hashtable for linkdest"},
      {{"/job=nothing"}, "Illegal Command: Specified Job can not be found: nothing"},
      {{"/job="}, "Illegal Command: Specified Job can not be found: "},
      // Titles compare exactly; one that names no finish action is an error.
      {{"/postproc=nothing"}, "Illegal Command: Specified finish action can not be found: nothing"},
      {{"/postproc=standby"},
       "Illegal Command: Specified finish action can not be found: standby (titles match with "
       "case: \"Standby\")"},
      {{"/postproc="}, "Illegal Command: Specified finish action can not be found: "},
      {{"/srcfile=" + missing}, "Option error: Can't open: " + missing},
      {{"/srcfile_w="}, "Option error: Can't open: "},
      {{"/srcfile=" + src_}, "Option error: Can't open: " + src_},
      {{src_, "/verify", "/to=" + tmp_.path()}, "Too few/many argument"},
      {{src_, "/to=a", "/to=b"}, "Too few/many argument"},
      {{src_, "/to=a", "more"}, "Too few/many argument"},
      {{"/runas=1,2,<a><b><c>"}, "Option error: Not Admin or Failed to read parent window info"},
      // Nothing to copy: the usage text is the message.
      {{}, "Usage: olx\r\n"},
      {{src_}, "Usage: olx\r\n"},
      {{"/to=", src_}, "Usage: olx\r\n"},
      {{"/include=", "/bufsize=", "/to=" + tmp_.path()}, "Usage: olx\r\n"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (auto& s : c.args) label += s + " ";
    SCOPED_TRACE(label);
    Result r = Parse(c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.executed);
    // One failure, one message. It also guards the access to the first element below.
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].substr(0, c.message_start.size()), c.message_start);
  }
}

// Options take effect in order: "/no_ui=2" has already lowered the level when "/x" is rejected, so
// the starting level 3 no longer adds the usage text. The second parse starts at level 0, where
// the usage text is present again.
TEST_F(CommandLineTest, NotRecognizedCarriesUsageOnlyWhereTheLevelAsks) {
  Result r = Parse({"/no_ui=2", "/x"}, 3);
  EXPECT_EQ(r.no_ui, 2);
  ASSERT_EQ(r.messages.size(), 1u);
  // Compared in full, not by its start, because the point is that nothing follows this line.
  EXPECT_EQ(r.messages[0], "Illegal Command: /x is not recognized.\r\n");
  r = Parse({"/cmd=bogus"}, 0);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_NE(r.messages[0].find("Usage: olx"), std::string::npos);
}

TEST_F(CommandLineTest, InformationOnlyAndNoUiLevels) {
  // The information request ends parsing at once; otherwise the unknown "/x" behind it would
  // produce a failure.
  Result r = Parse({"/selfinfo", "/x"});
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.executed);
  EXPECT_EQ(r.o.close_mode, 4);
  EXPECT_TRUE(r.messages.empty());

  // Below console use a command line without a run succeeds quietly.
  r = Parse({"/no_ui"});
  // "/no_ui" without a value follows the boolean rule and gives level 1.
  EXPECT_EQ(r.no_ui, 1);
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.executed);
  EXPECT_TRUE(r.o.no_exec);
  EXPECT_TRUE(r.messages.empty());

  // Source and destination are complete here, but "/no_exec" holds the run back, and at the
  // console level a line that ends without a run is reported as failed.
  r = Parse({"/no_exec", src_, "/to=/d"});
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.executed);
}

TEST_F(CommandLineTest, SourcesAndDestination) {
  // Relative paths are resolved against the working directory, which belongs to the whole process;
  // the last line of this test moves it out of the temporary directory.
  ASSERT_EQ(chdir(tmp_.path().c_str()), 0);
  testutil::MakeDirs(tmp_ / "other");

  // Relative sources become absolute, duplicates are merged, and a trailing
  // destination is made absolute keeping its final '/'.
  Result r = Parse({"src", "./src", "other", "/to=out/"});
  ASSERT_TRUE(r.ok);
  // "src" and "./src" resolve to the same path, so three arguments leave two sources, in the order
  // they were first given.
  EXPECT_EQ(r.o.sources, (Strings{src_, tmp_ / "other"}));
  EXPECT_EQ(r.o.source_text, src_ + "\r\n" + tmp_ / "other");
  EXPECT_EQ(r.o.destination, tmp_ / "out/");

  // Without a closing '/' none is added, so "out" and "out/" remain two different destinations.
  r = Parse({"src", "/to=out"});
  EXPECT_EQ(r.o.destination, tmp_ / "out");

  // A destination among the options is stored as given.
  r = Parse({"/to=rel/x", "src"});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.o.destination, "rel/x");

  // An absolute path that is no option is the first source; so is a
  // wildcard pattern inside an existing directory.
  r = Parse({"/verify", src_, tmp_ / "oth*", "/to=" + tmp_ / "d"});
  ASSERT_TRUE(r.ok) << r.messages[0];
  EXPECT_TRUE(r.o.verify);
  // The pattern is kept as a pattern; parsing does not expand it into the entries it matches.
  EXPECT_EQ(r.o.sources, (Strings{src_, tmp_ / "oth*"}));

  // A token holding a second '/' before any '=' is a path even when nothing
  // is there (the run reports it missing), first or after other sources; an
  // option's value may hold '/'.
  const std::string typo = tmp_ / "typo_src/";
  // The position of the second '/' decides: in an absolute path such as this it comes before any
  // '=', while in "/exclude=a/b" it comes after the '=' and belongs to the value.
  r = Parse({typo, src_, tmp_ / "gone/x", "/to=" + tmp_ / "d"});
  ASSERT_TRUE(r.ok) << r.messages[0];
  EXPECT_EQ(r.o.sources, (Strings{typo, src_, tmp_ / "gone/x"}));
  r = Parse({"/exclude=a/b", src_, "/to=" + tmp_ / "d"});
  ASSERT_TRUE(r.ok) << r.messages[0];
  EXPECT_EQ(r.o.exclude, "a/b");
  // The same option that was accepted in front of the source is refused behind it.
  r = Parse({src_, "/exclude=a/b", "/to=" + tmp_ / "d"});
  EXPECT_FALSE(r.ok);

  // After "--" every token is a source, even one that looks like an option.
  r = Parse({"/to=" + tmp_ / "d", "--", "/verify", "src"});
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(r.o.verify);
  EXPECT_EQ(r.o.sources, (Strings{"/verify", src_}));

  // Delete and the verify-record commands need no destination.
  r = Parse({"/cmd=delete", "src"});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.executed);
  // The same line with "diff" fails, which shows that it is the delete command that lifts the need
  // for a destination.
  r = Parse({"/cmd=diff", "src"});
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(CommandLineTest, JobLoadingAndLaterOptions) {
  // Job titles are found without regard to case, and job_name takes the stored spelling "Nightly".
  // Finish action titles, by contrast, must match exactly.
  Result r = Parse({"/job=nightly"});
  ASSERT_TRUE(r.ok) << (r.messages.empty() ? "" : r.messages[0]);
  EXPECT_EQ(r.o.job_name, "Nightly");
  EXPECT_EQ(r.o.mode, kRunModeSync);
  EXPECT_EQ(r.o.sources, (Strings{"/data/a", "/data/b c"}));
  EXPECT_EQ(r.o.destination, "/backup/");
  EXPECT_EQ(r.o.include, "*.c");
  EXPECT_EQ(r.o.min_size, "1k");
  EXPECT_TRUE(r.o.filter_on);
  EXPECT_TRUE(r.o.extend_filter);  // a size text with the filter on
  EXPECT_TRUE(r.o.verify);
  EXPECT_FALSE(r.o.ignore_errors);
  EXPECT_EQ(r.o.disk_mode, 2);
  // The settings' estimate_mode is 0 and no /estimate was given: the job's
  // value stays.
  EXPECT_EQ(r.o.estimate, 1);

  // Options after the job override it; sources given replace the job's.
  r = Parse({"/job=Nightly", "/cmd=diff", "/verify=0", src_});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.o.mode, kRunModeCopy);
  EXPECT_EQ(r.o.over_write, kOverwriteDiff);
  EXPECT_FALSE(r.o.verify);
  EXPECT_EQ(r.o.sources, (Strings{src_}));
  EXPECT_EQ(r.o.destination, "/backup/");

  // A job for a command not in the table is not loaded; it says why.
  r = Parse({"/job=broken"});
  EXPECT_FALSE(r.ok);
  // The empty name shows that a job with an unknown command is refused as a whole and does not
  // leave its name behind.
  EXPECT_EQ(r.o.job_name, "");
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0], "Illegal Command: Job Broken: cmd=no_such_command is not recognized");
  // A job that lacks what its command needs says which key; a source or
  // destination given on the command line completes it.
  for (const auto& [title, message] :
       {std::pair{"NoDst", "Illegal Command: Job NoDst: dst is empty"},
        std::pair{"NoSrc", "Illegal Command: Job NoSrc: src is empty"}}) {
    r = Parse({std::string("/job=") + title});
    EXPECT_FALSE(r.ok);
    ASSERT_EQ(r.messages.size(), 1u) << title;
    EXPECT_EQ(r.messages[0], message);
  }
  // The missing destination is therefore judged once the whole line has been read, not while the
  // job is being loaded.
  r = Parse({"/job=NoDst", "/to=" + tmp_.path()});
  EXPECT_TRUE(r.ok) << (r.messages.empty() ? "" : r.messages[0]);
  r = Parse({"/job=NoSrc", src_});
  EXPECT_TRUE(r.ok) << (r.messages.empty() ? "" : r.messages[0]);
}

// In console use the estimate setting is ignored unless "/estimate" is given; at level 0 the
// setting applies. This holds for lines without a job: a loaded job keeps its own value, as the
// job test above shows.
TEST_F(CommandLineTest, EstimateRule) {
  struct Case {
    int setting;
    Strings opts;
    int no_ui;
    int want;
  };
  const Case cases[] = {
      {1, {}, 3, 0},             // console use without the option: off
      {1, {"/estimate"}, 3, 1},  // same as the setting: kept
      {0, {"/estimate"}, 3, 1},  // differs from the setting: taken
      {1, {"/estimate=0"}, 3, 0},
      {1, {}, 0, 1},  // window use: the setting
  };
  for (const Case& c : cases) {
    // Set before Parse, which copies the setting into the defaults.
    cfg_.estimate_mode = c.setting;
    Strings args = c.opts;
    args.push_back(src_);
    args.push_back("/to=" + tmp_ / "d");
    Result r = Parse(args, c.no_ui);
    EXPECT_EQ(r.o.estimate, c.want) << c.setting << " " << args[0] << " " << c.no_ui;
  }
}

TEST_F(CommandLineTest, MoveRowFollowsMoveAttr) {
  Result r = Run({"/cmd=MOVE"});
  // The std::string makes this a comparison of text; two plain character pointers would be
  // compared by address.
  EXPECT_EQ(table_[r.o.command_index].display_name, std::string("Move (Overwrite)"));
  cfg_.move_attr = 1;
  r = Run({"/cmd=move"});
  EXPECT_EQ(table_[r.o.command_index].display_name, std::string("Move (Size/Date)"));
  cfg_.test_mode = 1;
  // Run passes an ordinary directory where a test plan is expected and the line is still accepted,
  // so parsing does not check the plan text.
  r = Run({"/cmd=test"});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.o.mode, kRunModeTest);
}

// The default command supplies both the run mode and the overwrite rule. It is matched with case,
// unlike the value of "/cmd=", and a name that is not found falls back to "diff" without an error.
TEST_F(CommandLineTest, DefaultCommandFromSettings) {
  cfg_.def_copy_mode = "sync_update";
  Result r = Run({});
  EXPECT_EQ(r.o.mode, kRunModeSync);
  EXPECT_EQ(r.o.over_write, kOverwriteNewer);
  cfg_.def_copy_mode = "SYNC";  // compared exactly: falls back to "diff"
  r = Run({});
  EXPECT_EQ(std::string(table_[r.o.command_index].command), "diff");
}

}  // namespace

}  // namespace app
