// Black-box tests of what olx does once a run has ended: the finish action
// chosen with /postproc= runs commands (without a shell), posts the web hook
// to a server the test runs on 127.0.0.1, and calls the power command, for
// which a stand-in script records its arguments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testutil/http_server.h"
#include "testutil/testutil.h"
#include "testutil/tls_server.h"

namespace {

using testutil::Contains;
using testutil::HttpTestServer;
using testutil::RunResult;
using Words = std::vector<std::string>;

// The four built-in actions as olx saves them; `grace` is their
// shutdown_time.
std::string Builtins(int grace) {
  // Normal keeps shutdown_time=-1 whatever `grace` is. These sections take numbers 0 to 3, so an
  // action added by a test starts at 4.
  const std::string g = std::to_string(grace);
  return "[finaction_0]\r\ntitle=Normal\r\nflags=1\r\nshutdown_time=-1\r\n"
         "[finaction_1]\r\ntitle=Standby\r\nflags=65\r\nshutdown_time=" +
         g + "\r\n[finaction_2]\r\ntitle=Hibernate\r\nflags=129\r\nshutdown_time=" + g +
         "\r\n[finaction_3]\r\ntitle=Shutdown\r\nflags=257\r\nshutdown_time=" + g + "\r\n";
}

// A finish action section; `cmd` is stored quoted whole, as olx writes it.
std::string Action(int n, const std::string& title, const std::string& cmd, int flags,
                   int shutdown_time = -1) {
  // `cmd` goes between the quotes as it stands, with inner quotes not escaped: a command such as
  // "/a b" -x is stored as ""/a b" -x". Flags are written in decimal, so 0x400 becomes 1024.
  return "[finaction_" + std::to_string(n) + "]\r\ntitle=" + title + "\r\ncmd=\"" + cmd +
         "\"\r\nflags=" + std::to_string(flags) +
         "\r\nshutdown_time=" + std::to_string(shutdown_time) + "\r\n";
}

// Writes the whole settings file in the order its sections need: `main_keys` must come before the
// first section header and each key must end in CRLF, or it would run into "[finaction_0]".
// `sections` follows the built-in actions. The default grace of 0 lets a power action go ahead
// without a countdown.
void WriteSettings(const testutil::TempDir& tmp, const std::string& main_keys,
                   const std::string& sections, int grace = 0) {
  testutil::WriteFile(tmp.home() + "/Ollivex2.ini",
                      "[main]\r\nini_version=2\r\n" + main_keys + Builtins(grace) + sections);
}

// A script that writes its arguments, each ended by NUL, to `path`.args and
// then runs `extra`.
std::string Recorder(const std::string& path, const std::string& extra = "") {
  // The arguments go to a .tmp file that is then renamed, so .args is either absent or complete.
  // NUL as the end mark keeps spaces and newlines inside an argument intact. `path` stands between
  // single quotes in the script and so must not hold one. `extra` runs last, and its exit status
  // becomes that of the script.
  testutil::WriteFile(path, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + path + ".tmp'\nmv '" + path +
                                ".tmp' '" + path + ".args'\n" + extra);
  // The script is started directly, so it needs the execute bit as well as its #! line.
  chmod(path.c_str(), 0755);
  return path;
}

// The arguments a Recorder got; {"(not run)"} when it did not run.
Words ArgsOf(const std::string& path) {
  // The marker keeps "never started" apart from a script that ran with unexpected arguments.
  if (!testutil::Exists(path + ".args")) return {"(not run)"};
  std::string text = testutil::ReadFile(path + ".args");
  Words out;
  // Each pass takes the bytes up to the next NUL and steps over it: "-x\0two words\0" gives "-x"
  // and "two words". The loop counts on the closing NUL that Recorder writes after every argument.
  for (size_t i = 0; i < text.size();) {
    size_t nul = text.find('\0', i);
    out.push_back(text.substr(i, nul - i));
    i = nul + 1;
  }
  return out;
}

// olx with the test's servers reached directly, never through a proxy.
RunResult Olx(const std::vector<std::string>& args) {
  return testutil::Olx(args,
                       {"http_proxy=", "https_proxy=", "HTTP_PROXY=", "HTTPS_PROXY=", "ALL_PROXY=",
                        "all_proxy=", "no_proxy=", "NO_PROXY="},
                       120);
}

// A source tree; with `errors`, the destination holds a directory where the
// source has the file "bad", so that the run ends with one error.
struct Tree {
  // Both files exist in either mode, so a.txt can show that the copy itself worked. `sub` names
  // the source directory, which lets a test put awkward characters into the paths olx prints.
  Tree(const testutil::TempDir& tmp, bool errors, const std::string& sub = "src")
      : src(tmp / sub), dst(tmp / "dst") {
    testutil::WriteFile(src + "/a.txt", "aaa");
    testutil::WriteFile(src + "/bad", "b");
    testutil::MakeDirs(dst);
    // A directory cannot be opened for writing as a file, so "bad" fails while a.txt is still
    // copied.
    if (errors) testutil::MakeDirs(dst + "/bad");
  }
  std::vector<std::string> Args(const std::string& postproc) const {
    // The slash after `src` makes olx copy the directory's contents, so a.txt lands directly in
    // `dst`.
    return {"/postproc=" + postproc, src + "/", "/to=" + dst};
  }
  std::string src, dst;
};

// What the web hook's escaping makes of olx's console text.
std::string Escaped(const std::string& s) {
  // Example: the text a/b, CR, LF becomes a\/b\n, with the line end written as a backslash and an
  // n. CRs vanish, and quotes, slashes and backslashes each gain a backslash in front.
  std::string out;
  for (char c : s) {
    if (c == '\r') continue;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '/' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

// The reverse of Escaped, for text without CRs.
std::string Unescaped(const std::string& s) {
  // A backslash and the character after it are consumed as a pair, so an escaped backslash
  // followed by n decodes to a backslash and an n, not to a newline. A single backslash at the
  // very end is kept.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      ++i;
      out += s[i] == 'n' ? '\n' : s[i];
    } else {
      out += s[i];
    }
  }
  return out;
}

// The console ends its lines with CRLF, while the text handed to commands and to the web hook has
// no CRs. Comparisons between them go through this first.
std::string DropCr(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c != '\r') out += c;
  }
  return out;
}

TEST(OlxFinishTest, CommandsRunInTurnWithTheirWordsAndTheirStatusIsLogged) {
  testutil::TempDir tmp;
  Tree t(tmp, false);
  testutil::MakeDirs(tmp / "my tools");
  // The first runs longer than the run itself and fails; the second starts
  // only once the first has ended.
  const std::string first = Recorder(tmp / "my tools/rec one", "sleep 0.3\nexit 3\n");
  // The in-turn file appears only if the first command's record is already there when the second
  // one looks. If it is not, `test` fails, the script ends with status 1 and the expected log line
  // for status 0 is missing too.
  const std::string second =
      Recorder(tmp / "rec2", "test -e '" + first + ".args' && : > '" + tmp / "in-turn" + "'\n");
  // The first path holds spaces and is therefore quoted inside the command line, while the
  // semicolon outside quotes separates the two commands. $(status) is replaced by the run's own
  // exit status, here 0.
  WriteSettings(
      tmp, "",
      Action(4, "Two", "\"" + first + "\" -x \"two words\"; " + second + " $(status) done", 0x10));
  RunResult r = Olx(t.Args("Two"));
  // The first command's exit status 3 is only logged; it does not become the status of olx.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testutil::ReadFile(t.dst + "/a.txt"), "aaa");
  EXPECT_EQ(ArgsOf(first), (Words{"-x", "two words"}));
  EXPECT_EQ(ArgsOf(second), (Words{"0", "done"}));
  EXPECT_TRUE(testutil::Exists(tmp / "in-turn"));
  const std::string log = testutil::ReadFile(tmp.home() + "/Ollivex.log");
  for (const std::string& line : {"Finish action \"Two\": " + first + " exited with status 3",
                                  "Finish action \"Two\": " + second + " exited with status 0"}) {
    // On the console the message must be a full line with the "olx: " prefix and CRLF; in the log
    // only its text is checked.
    EXPECT_TRUE(Contains(r.err, "olx: " + line + "\r\n")) << r.err;
    EXPECT_TRUE(Contains(log, line)) << log;
  }
}

TEST(OlxFinishTest, CommandsRunOnlyWithOrWithoutErrorsAsTheFlagsSay) {
  // With neither bit the command runs after any outcome, with 0x4 only after a run with errors,
  // and with 0x200 only after a run without them.
  struct Case {
    int flags;
    bool errors;
    bool runs;
  } cases[] = {
      {0x0, false, true}, {0x0, true, true},    {0x4, false, false},
      {0x4, true, true},  {0x200, false, true}, {0x200, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags) + (c.errors ? " with errors" : ""));
    // A fresh directory per case is needed because an .args file left by one case would make the
    // next look as if its command had run.
    testutil::TempDir tmp;
    Tree t(tmp, c.errors);
    const std::string rec = Recorder(tmp / "rec");
    // 0x10 is set in every case, so only the bits under test differ.
    WriteSettings(tmp, "", Action(4, "When", rec + " $(status)", c.flags | 0x10));
    RunResult r = Olx(t.Args("When"));
    EXPECT_EQ(r.status, c.errors ? 255 : 0) << r.out << r.err;
    EXPECT_EQ(ArgsOf(rec), c.runs ? Words{c.errors ? "255" : "0"} : Words{"(not run)"});
  }
}

// Paths and error lines reach a command as the bytes of one parameter: no
// shell ever sees them.
TEST(OlxFinishTest, TheRunsTextReachesCommandsAsPlainArgumentBytes) {
  testutil::TempDir tmp;
  testutil::MakeDirs(tmp / "keep");
  // This becomes the name of the source directory, so it may hold no slash. If a shell parsed it,
  // the rm would delete "keep" and the touch commands would create the pwned files.
  const std::string hostile = "x; rm -rf keep $(touch pwned) `touch pwned2` \"q\" 'r'\nline2";
  Tree t(tmp, true, hostile);
  testutil::WriteFile(t.src + "/; rm -rf keep", "c");
  testutil::MakeDirs(t.dst + "/; rm -rf keep");  // a second error, named so
  const std::string rec = Recorder(tmp / "rec");
  // The placeholders are not quoted, yet each must arrive as exactly one argument, although the
  // body holds spaces, quotes and newlines. That is why three arguments are expected below.
  WriteSettings(tmp, "", Action(4, "Tell", rec + " $(body) $(filelog) $(status)", 0x10));
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  // The names inside `hostile` are relative. Running olx from the temporary directory makes them
  // point at the "keep" made above and at the places checked at the end. The old directory is
  // restored right after the run, before checks that may leave the test early.
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  RunResult r = Olx(t.Args("Tell"));
  ASSERT_EQ(chdir(old_cwd), 0);
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  Words args = ArgsOf(rec);
  ASSERT_EQ(args.size(), 3u) << args[0];
  // The body is what the console showed of the run, without CRs.
  EXPECT_EQ(DropCr(r.out).rfind(args[0], 0), 0u) << args[0] << "\n---\n" << r.out;
  EXPECT_TRUE(Contains(args[0], "<Source>  \"" + t.src + "/\"\n")) << args[0];
  EXPECT_TRUE(Contains(args[0], t.dst + "/; rm -rf keep\n")) << args[0];
  // One error comes from "bad" and one from the file named "; rm -rf keep".
  EXPECT_TRUE(Contains(args[0], "ErrFiles : 2")) << args[0];
  EXPECT_EQ(args[1].rfind(tmp.home() + "/Log/", 0), 0u) << args[1];
  EXPECT_TRUE(Contains(r.out, "<FileLog> " + args[1] + "\r\n")) << args[1];
  EXPECT_EQ(args[2], "255");
  EXPECT_TRUE(testutil::Exists(tmp / "keep"));
  EXPECT_FALSE(testutil::Exists(tmp / "pwned"));
  EXPECT_FALSE(testutil::Exists(tmp / "pwned2"));
}

TEST(OlxFinishTest, WebHookPostsTheRunsLogTextAsJson) {
  testutil::TempDir tmp;
  Tree t(tmp, false);
  HttpTestServer server;
  // $(body) and $(icon) are known placeholders; $(foo) is not and must be posted unchanged. The
  // icon address is escaped like the body, so its slashes arrive as \/.
  const std::string tmpl =
      "{ \"text\" : \"```$(body)```\", \"icon_url\" : \"$(icon)\", \"keep\" : \"$(foo)\" }";
  WriteSettings(tmp, "hookurl=" + server.Url("/hooks/run") + "\r\nhookpost=" + tmpl + "\r\n",
                Action(4, "Post", "", 0x400));
  RunResult r = Olx(t.Args("Post"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // A web hook that succeeds prints no message of its own.
  EXPECT_EQ(r.err, "");
  auto reqs = server.Requests();
  // Exactly one request is expected; the assertion also protects the reqs[0] accesses that follow.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/hooks/run");
  EXPECT_TRUE(Contains(reqs[0].headers, "Content-Type: application/json")) << reqs[0].headers;
  // The body is the run's log text as the console showed it: the header
  // with the file log, no error text, the result block.
  EXPECT_EQ(reqs[0].body, "{ \"text\" : \"```" + Escaped(r.out) +
                              "```\", \"icon_url\" : \"https:\\/\\/example.com\\/olx-icon.png\", "
                              "\"keep\" : \"$(foo)\" }");
  EXPECT_TRUE(Contains(reqs[0].body, "<FileLog> " + Escaped(tmp.home() + "/Log/"))) << reqs[0].body;
  // The doubled backslashes stand for the escaped line ends in the posted text, not for real
  // newlines.
  EXPECT_TRUE(Contains(reqs[0].body, "\\n No Errors\\n")) << reqs[0].body;
}

TEST(OlxFinishTest, WebHookBodyCutsErrorTextLongerThan2000Bytes) {
  testutil::TempDir tmp;
  Tree t(tmp, false);
  // Each name is taken by a directory in the destination, which gives 40 errors. The names alone
  // come to 1870 bytes, and the destination path printed with each carries the error text past
  // 2000.
  for (int i = 0; i < 40; ++i) {
    const std::string name = "file-with-a-long-name-to-fill-the-error-text-" + std::to_string(i);
    testutil::WriteFile(t.src + "/" + name, "x");
    testutil::MakeDirs(t.dst + "/" + name);
  }
  HttpTestServer server;
  // The template is the bare placeholder, so the posted body is nothing but the escaped log text
  // and Unescaped can restore it whole.
  WriteSettings(tmp, "hookurl=" + server.Url() + "\r\nhookpost=$(body)\r\n",
                Action(4, "Post", "", 0x400));
  RunResult r = Olx(t.Args("Post"));
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string console = DropCr(r.out);
  const std::string body = Unescaped(reqs[0].body);
  const std::string cut = "\ntoo many errors\n";
  const size_t at = body.find(cut);
  ASSERT_NE(at, std::string::npos) << body;
  // The cut mark must occur only once, since the checks below split the body at its first
  // occurrence.
  EXPECT_EQ(body.find(cut, at + 1), std::string::npos);
  // Before the cut: the header and the first 1980 bytes of the error text;
  // after it: the result block, as on the console.
  const size_t err_start = console.find("CreateFile");
  ASSERT_NE(err_start, std::string::npos);
  // The cut counts the log's own bytes, CRs included.
  EXPECT_EQ(body.substr(err_start, at - err_start),
            DropCr(r.out.substr(r.out.find("CreateFile"), 1980)));
  // Everything before the cut, header included, must equal the start of the console text. This
  // also justifies using `err_start`, an offset found in the console text, as an offset into the
  // body.
  EXPECT_EQ(console.compare(0, at, body, 0, at), 0) << body;
  const std::string tail = body.substr(at + cut.size());
  // Without this, a tail longer than the console text would make the subtraction in the next check
  // wrap around.
  ASSERT_LT(tail.size(), console.size());
  EXPECT_EQ(console.substr(console.size() - tail.size()), tail);
  EXPECT_TRUE(Contains(tail, "Result : (ErrFiles : 40")) << tail;
  EXPECT_FALSE(Contains(tail, "CreateFile")) << tail;
}

// Whatever the hook's server does, the run ends within the time-out and
// with its own exit status; the message carries curl's error text and no
// secret from the settings.
TEST(OlxFinishTest, WebHookFailuresAreLoggedAndLeaveTheRunsStatus) {
  testutil::TempDir tls_dir;
  testutil::TlsTestServer tls(tls_dir.path());
  HttpTestServer never(HttpTestServer::Mode::kNeverAnswer);
  HttpTestServer slow(HttpTestServer::Mode::kSlow);
  HttpTestServer reset(HttpTestServer::Mode::kReset);
  HttpTestServer broken(HttpTestServer::Mode::kAnswer, 500, "oops");
  // Nothing listens on a port just reported as free, so the connection is refused, which curl
  // reports as error 7.
  const std::string refused = "http://127.0.0.1:" + std::to_string(HttpTestServer::FreePort());
  // The path and the query each carry a marker, and the post template below carries a third, so a
  // leak shows which part of the settings it came from.
  const std::string secret_path = "/services/T0K3NPATH?key=QU3RYS3CR3T";
  struct Case {
    std::string url;
    std::string message;
  } cases[] = {
      {refused + secret_path, "web hook: HttpSendRequest err 7: "},
      {reset.Url(secret_path), "web hook: HttpSendRequest err "},
      {broken.Url(secret_path), "web hook: the server answered with status 500"},
      {slow.Url(secret_path), "web hook: InternetReadFile err 28: "},
      {never.Url(secret_path), "web hook: HttpSendRequest err 28: "},
      {tls.ok() ? tls.Url(secret_path) : "", "web hook: HttpSendRequest err 60: SSL certificate"},
  };
  for (const Case& c : cases) {
    if (c.url.empty()) continue;  // no openssl s_server here
    SCOPED_TRACE(c.url);
    testutil::TempDir tmp;
    Tree t(tmp, false);
    WriteSettings(tmp,
                  "hook_timeout=1\r\nhookurl=" + c.url +
                      "\r\nhookpost={\"token\":\"P0STS3CR3T\",\"text\":\"$(body)\"}\r\n",
                  Action(4, "Post", "", 0x400));
    auto began = std::chrono::steady_clock::now();
    RunResult r = Olx(t.Args("Post"));
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_LT(took, std::chrono::seconds(15));  // the one-second limit, not the default
    EXPECT_TRUE(Contains(r.err, "olx: Finish action \"Post\": " + c.message)) << r.err;
    const std::string log = testutil::ReadFile(tmp.home() + "/Ollivex.log");
    EXPECT_TRUE(Contains(log, c.message)) << log;
    // The file log's path differs from run to run, so it is found through the console text. All
    // four places where olx leaves text are then searched for each marker.
    const std::string file_log = testutil::FileLogOf(r.out);
    for (const char* secret : {"T0K3NPATH", "QU3RYS3CR3T", "P0STS3CR3T"}) {
      for (const std::string& text : std::vector<std::string>{r.out, r.err, log, file_log})
        EXPECT_FALSE(Contains(text, secret)) << secret << " in\n" << text;
    }
  }
}

TEST(OlxFinishTest, PowerActionsCallThePowerCommand) {
  struct Case {
    const char* what;
    std::string sections;
    const char* postproc;
    bool errors;
    // Expected arguments of the power command. The cases without own sections use the built-in
    // actions with grace 0, which act at once. A shutdown_time of 1 counts down first, and -1, the
    // default of Action, means the power command is not called at all.
    Words args;
  } cases[] = {
      {"standby", "", "Standby", false, {"suspend"}},
      {"hibernate", "", "Hibernate", false, {"hibernate"}},
      {"shutdown, even after errors", "", "Shutdown", true, {"poweroff"}},
      {"forced, after the countdown",
       Action(4, "Off", "", 0x100 | 0x20, 1),
       "Off",
       false,
       {"poweroff", "-i"}},
      {"not after errors", Action(4, "Off", "", 0x100 | 0x8, 0), "Off", true, {"(not run)"}},
      {"after a run without errors",
       Action(4, "Off", "", 0x100 | 0x8, 0),
       "Off",
       false,
       {"poweroff"}},
      {"no grace time given", Action(4, "Off", "", 0x100), "Off", false, {"(not run)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir tmp;
    Tree t(tmp, c.errors);
    const std::string power = Recorder(tmp / "power");
    WriteSettings(tmp, "power_cmd=" + power + "\r\n", c.sections);
    RunResult r = Olx(t.Args(c.postproc));
    EXPECT_EQ(r.status, c.errors ? 255 : 0) << r.out << r.err;
    EXPECT_EQ(ArgsOf(power), c.args);
    // The message belongs to shutting down only: standby, hibernate and the cases where nothing
    // runs are not checked for it. Indexing works because every case lists at least one word.
    if (c.args[0] == "poweroff") {
      EXPECT_TRUE(Contains(r.err, ": Shutting down\r\n")) << r.err;
    }
    // power_cmd is read, never written back.
    EXPECT_TRUE(
        Contains(testutil::ReadFile(tmp.home() + "/Ollivex2.ini"), "power_cmd=\"" + power + "\""));
  }
}

TEST(OlxFinishTest, BadFinishActionSettingsAreNamedAndTheRunIsUnchanged) {
  // The scripts live outside the per-case directories because the table below is built once and
  // holds their paths through all the cases.
  testutil::TempDir bins;
  testutil::WriteFile(bins / "not-executable", "#!/bin/sh\n");
  // The file exists but lacks the execute bit, so starting it gives "Permission denied" rather
  // than "No such file or directory".
  chmod((bins / "not-executable").c_str(), 0644);
  const std::string failing = Recorder(bins / "failing-power", "exit 1\n");
  struct Case {
    const char* what;
    std::string main_keys;
    std::string section;
    std::string message;
  } cases[] = {
      {"flags not a number", "",
       "[finaction_4]\r\ntitle=Act\r\ncmd=\"/bin/true\"\r\nflags=0x400\r\n",
       "[finaction_4] flags=\"0x400\" is not a decimal number: the action is skipped"},
      {"grace not a number", "",
       "[finaction_4]\r\ntitle=Act\r\nflags=256\r\nshutdown_time=soon\r\n",
       "[finaction_4] shutdown_time=\"soon\" is not a decimal number: no power action"},
      {"missing command", "", Action(4, "Act", "/no/such/program -x", 0x10),
       "cannot start /no/such/program: No such file or directory"},
      {"command not executable", "", Action(4, "Act", bins / "not-executable", 0),
       "cannot start " + bins / "not-executable" + ": Permission denied"},
      {"hook without url", "hookpost=x\r\n", Action(4, "Act", "", 0x400),
       "[main] hookurl is empty: no web hook"},
      {"hook url that does not parse", "hookurl=http://bad host/\r\nhookpost=x\r\n",
       Action(4, "Act", "", 0x400), "web hook: URL parse err "},
      {"hook url of another scheme", "hookurl=ftp://127.0.0.1/x\r\nhookpost=x\r\n",
       Action(4, "Act", "", 0x400), "web hook: URL parse err "},
      {"power command missing", "power_cmd=/no/such/systemctl\r\n", Action(4, "Act", "", 0x40, 0),
       "standby: cannot start /no/such/systemctl: No such file or directory"},
      {"power command fails", "power_cmd=" + failing + "\r\n", Action(4, "Act", "", 0x80, 0),
       "hibernation: " + failing + " exited with status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir tmp;
    Tree t(tmp, false);
    WriteSettings(tmp, c.main_keys, c.section);
    RunResult r = Olx(t.Args("Act"));
    // Whatever is wrong with the action, the files are copied and the exit status stays that of
    // the run.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(testutil::ReadFile(t.dst + "/a.txt"), "aaa");
    EXPECT_TRUE(Contains(r.err, "olx: Finish action \"Act\": " + c.message)) << r.err;
  }
}

TEST(OlxFinishTest, PostprocNamingNoActionIsRefusedBeforeTheRun) {
  struct Case {
    const char* value;
    std::string sections;
    const char* message;
  } cases[] = {
      {"nothing", "", "Specified finish action can not be found: nothing\r\n"},
      {"shutdown", "",
       "Specified finish action can not be found: shutdown (titles match with case"},
      {"Late", Action(6, "Late", "/bin/true", 0),
       "Specified finish action can not be found: Late ([finaction_6] is not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    testutil::TempDir tmp;
    Tree t(tmp, false);
    WriteSettings(tmp, "", c.sections);
    RunResult r = Olx(t.Args(c.value));
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, std::string("olx: Illegal Command: ") + c.message)) << r.err;
    // The missing file shows that olx stopped before copying, not merely that it ended with an
    // error.
    EXPECT_FALSE(testutil::Exists(t.dst + "/a.txt"));
  }
  // "FALSE" runs no finish action at all.
  testutil::TempDir tmp;
  Tree t(tmp, false);
  // No settings file is written here, so this also works without any action defined by the test.
  RunResult r = Olx(t.Args("FALSE"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::ReadFile(t.dst + "/a.txt"), "aaa");
}

// An interrupt while olx waits for a command that ignores SIGTERM: the
// command is ended and reaped, and olx exits with the run's own status.
TEST(OlxFinishTest, InterruptWhileWaitingEndsTheCommandAndKeepsTheRunsStatus) {
  testutil::TempDir tmp;
  Tree t(tmp, false);
  const std::string pids = tmp / "pids";
  // The script records its parent, which is olx because no shell stands between them, and then
  // itself. The rename keeps the other thread from reading half a line. The trap is set before the
  // ids appear, so the interrupt cannot arrive while SIGTERM would still end the script.
  const std::string stubborn =
      Recorder(tmp / "stubborn", "trap '' TERM\necho $PPID $$ > '" + pids + ".tmp'\nmv '" + pids +
                                     ".tmp' '" + pids + "'\nsleep 60\n");
  const std::string after = Recorder(tmp / "after");
  WriteSettings(tmp, "", Action(4, "Wait", stubborn + "; " + after, 0x10));
  // Olx blocks this thread until the run is over, so the signal has to come from another one. It
  // polls for at most 30 seconds (3000 times 10 ms) and then gives up, so the join below cannot
  // hang.
  std::thread interrupter([&] {
    for (int i = 0; i < 3000 && !testutil::Exists(pids); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!testutil::Exists(pids)) return;
    // stoi stops at the space: from "812 815" it reads 812, the process id of olx, not of the
    // script.
    kill(std::stoi(testutil::ReadFile(pids)), SIGTERM);
  });
  RunResult r = Olx(t.Args("Wait"));
  // The join comes before any assertion that could return early, since destroying a thread that is
  // still joinable ends the whole program.
  interrupter.join();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(testutil::Exists(pids));
  const std::string ids = testutil::ReadFile(pids);
  const pid_t command = std::stoi(ids.substr(ids.find(' ') + 1));
  // Signal 0 sends nothing and only asks whether the process exists. It would still succeed for a
  // process that has ended but was not waited for, so failure shows that the command was reaped.
  EXPECT_NE(kill(command, 0), 0) << "the command is still there";
  // Signal 9 is expected because the script ignores SIGTERM and only SIGKILL can end it.
  EXPECT_TRUE(Contains(r.err, stubborn + " was killed by signal 9 (Killed)")) << r.err;
  // The interrupt also drops the commands still to come.
  EXPECT_EQ(ArgsOf(after), Words{"(not run)"});
}

}  // namespace
