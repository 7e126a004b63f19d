/*
 * Checks the finish action's functions by comparing their results with literal expectations,
 * mostly in tables of cases run through one loop. The first tests cover the text helpers:
 * splitting, placeholders, JSON escaping and the cut of long error texts. Two tests then cover
 * PlanFinish from opposite sides: one gives complete settings and varies flags and errors, the
 * other leaves settings empty, unreadable or contradictory and compares the problem texts. The
 * last one checks the argument list of the power call. No case runs a command or sends anything.
 */
#include "app/finish_text.h"

#include <gtest/gtest.h>

namespace app {
namespace {

using Words = std::vector<std::string>;
using config::FinAct;

TEST(FinishTextTest, SplitCommands) {
  struct Case {
    const char* text;
    std::vector<Words> want;
  } cases[] = {
      // A quoted program path with a blank, a parameter, then a second program.
      {"\"/opt/my tools/run\" -x; /bin/echo done",
       {{"/opt/my tools/run", "-x"}, {"/bin/echo", "done"}}},
      // Quotes group ';' and blanks, and may stand inside a word.
      {"a \"b;c\" d\"e f\"g", {{"a", "b;c", "de fg"}}},
      // Empty commands and runs of blanks and tabs are skipped.
      {" ;; a\t\tb  ;  ; ", {{"a", "b"}}},
      // An empty quoted word stays a word.
      {"prog \"\" x", {{"prog", "", "x"}}},
      {"", {}},
  };
  // The nested lists are compared whole, so a word put into the wrong command fails as surely as a
  // wrong word.
  for (const Case& c : cases) EXPECT_EQ(SplitCommands(c.text), c.want) << c.text;
}

TEST(FinishTextTest, ExpandPlaceholders) {
  // The value of "body" itself contains a placeholder, which shows that inserted text is not
  // searched again.
  const Placeholders values = {{"body", "B$(icon)"}, {"icon", "I"}};
  // In "$$(icon)$(icon)$(" the first '$' is copied as plain text, both icons become I, and the
  // unclosed "$(" at the end stays, which gives "$II$(".
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"{ \"text\" : \"$(body)\", \"icon\" : \"$(icon)\" }",
       "{ \"text\" : \"B$(icon)\", \"icon\" : \"I\" }"},  // values are not expanded again
      {"no placeholder", "no placeholder"},
      {"$(foo) $(body)", "$(foo) B$(icon)"},  // unknown names stay
      {"$(bo dy) $() $(body $(icon", "$(bo dy) $() $(body $(icon"},
      {"$$(icon)$(icon)$(", "$II$("},
      {"$(ICON)", "$(ICON)"},  // names compare exactly
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandPlaceholders(c.text, values), c.want) << c.text;
}

TEST(FinishTextTest, JsonEscape) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\tb\r\nc", "a\\tb\\nc"},
      {"\"q\" /p\\", "\\\"q\\\" \\/p\\\\"},
      {std::string("\x01\x1f\x7f", 3), "\\u0001\\u001f\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 kept
      {"bad\xff\xc3", "bad\\ufffd\\ufffd"},                      // not UTF-8
      {"$(body) `x` ; rm", "$(body) `x` ; rm"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonEscape(c.in), c.want) << c.in;
}

// 2000 bytes is the longest text kept whole. One byte more and the text is cut to 1980 bytes, so
// the result with its notice is shorter than the limit.
TEST(FinishTextTest, HookErrorTextIsCutAfter2000Bytes) {
  const std::string whole(2000, 'e');
  EXPECT_EQ(HookErrorText(whole), whole);
  const std::string longer(2001, 'e');
  EXPECT_EQ(HookErrorText(longer), std::string(1980, 'e') + "\ntoo many errors\n");
  // A character that spans the cut is left out whole.
  std::string utf8(1979, 'e');
  // The two-byte character sits at offsets 1979 and 1980. The cut would fall at 1980, on its
  // second byte, so it moves back to 1979.
  utf8 += "\xc3\xa9" + std::string(100, 'e');
  EXPECT_EQ(HookErrorText(utf8), std::string(1979, 'e') + "\ntoo many errors\n");
}

TEST(FinishTextTest, PlanFollowsTheFlagsAndTheRunsErrors) {
  struct Case {
    const char* what;
    // Flags are written as numbers, not as the config constants, so a constant whose value changes
    // makes these cases fail.
    int flags;
    bool errors;
    bool sound, commands, hook;
    PowerKind power;
    bool close;
  } cases[] = {
      {"nothing set", 0, false, true, true, false, PowerKind::kNone, false},
      {"sound only after errors, none", 0x2, false, false, true, false, PowerKind::kNone, false},
      {"sound only after errors, some", 0x2, true, true, true, false, PowerKind::kNone, false},
      {"commands only after errors, none", 0x4, false, true, false, false, PowerKind::kNone, false},
      {"commands only after errors, some", 0x4, true, true, true, false, PowerKind::kNone, false},
      {"commands only without errors, none", 0x200, false, true, true, false, PowerKind::kNone,
       false},
      {"commands only without errors, some", 0x200, true, true, false, false, PowerKind::kNone,
       false},
      {"0x4 wins over 0x200", 0x204, true, true, true, false, PowerKind::kNone, false},
      {"web hook", 0x400, false, true, true, true, PowerKind::kNone, false},
      {"web hook only after errors, none", 0xc00, false, true, true, false, PowerKind::kNone,
       false},
      {"web hook only after errors, some", 0xc00, true, true, true, true, PowerKind::kNone, false},
      {"standby", 0x40, false, true, true, false, PowerKind::kStandby, false},
      {"hibernate after errors", 0x80, true, true, true, false, PowerKind::kHibernate, false},
      {"no power action after errors", 0x108, true, true, true, false, PowerKind::kNone, false},
      {"power action without errors", 0x108, false, true, true, false, PowerKind::kShutdown, false},
      {"close without errors", 0x1000, false, true, true, false, PowerKind::kNone, true},
      {"close without errors, some", 0x1000, true, true, true, false, PowerKind::kNone, false},
      {"close in any case", 0x2000, true, true, true, false, PowerKind::kNone, true},
  };
  // Sound, command, hook texts and grace time are all filled in, so the outcome depends on the
  // flags and the error state alone, and no row may report a problem.
  for (const Case& c : cases) {
    FinAct a;
    a.title = "t";
    a.section = "finaction_4";
    a.sound = "/s.wav";
    a.cmd = "/bin/true";
    a.flags = c.flags;
    a.shutdown_time = 30;
    FinishPlan p = PlanFinish(a, c.errors, "http://h/", "{}");
    EXPECT_EQ(p.sound, c.sound) << c.what;
    EXPECT_EQ(p.commands, c.commands) << c.what;
    EXPECT_EQ(p.hook, c.hook) << c.what;
    EXPECT_EQ(p.power, c.power) << c.what;
    EXPECT_EQ(p.close_request, c.close) << c.what;
    // The message reads problems[0] only when the check fails, and then the vector has at least
    // one element.
    EXPECT_TRUE(p.problems.empty()) << c.what << ": " << p.problems[0];
    // PlanFinish sets the grace time only together with a power action; without one it keeps its
    // default of 0.
    if (c.power != PowerKind::kNone) {
      EXPECT_EQ(p.grace_sec, 30) << c.what;
    }
  }
}

TEST(FinishTextTest, PlanNamesTheSettingsThatKeepAStepFromRunning) {
  struct Case {
    const char* what;
    int flags;
    int shutdown_time;
    const char* cmd;
    // Pairs of key and raw text, as PlanFinish quotes them in its message.
    std::vector<std::pair<std::string, std::string>> unreadable;
    std::string hook_url;
    // The whole list is compared, so an extra or repeated message fails too. In "grace unreadable"
    // the time is also -1, yet only the unreadable text may be reported.
    std::vector<std::string> problems;
    bool commands;
    PowerKind power;
  } cases[] = {
      {"flags unreadable",
       0,
       -1,
       "/bin/true",
       {{"flags", "0x400"}},
       "u",
       {"[finaction_4] flags=\"0x400\" is not a decimal number: the action is skipped"},
       false,
       PowerKind::kNone},
      {"grace unreadable",
       0x100,
       -1,
       "/bin/true",
       {{"shutdown_time", "soon"}},
       "u",
       {"[finaction_4] shutdown_time=\"soon\" is not a decimal number: no power action"},
       true,
       PowerKind::kNone},
      {"grace missing",
       0x100,
       -1,
       "",
       {},
       "u",
       {"[finaction_4] shutdown_time is missing or below 0: no power action"},
       false,
       PowerKind::kNone},
      {"several power flags",
       0x1c0,
       0,
       "",
       {},
       "u",
       {"[finaction_4] flags ask for several power actions: only standby is taken"},
       false,
       PowerKind::kStandby},
      {"no hook url",
       0x400,
       -1,
       "",
       {},
       "",
       {"[main] hookurl is empty: no web hook"},
       false,
       PowerKind::kNone},
      {"commands asked, none given",
       0x14,
       -1,
       "",
       {},
       "u",
       {"[finaction_4] cmd is empty, though flags ask for commands"},
       false,
       PowerKind::kNone},
  };
  // The sound stays empty here, which is no problem in itself, since no row sets the flag for a
  // sound after errors.
  for (const Case& c : cases) {
    FinAct a;
    a.title = "t";
    a.section = "finaction_4";
    a.cmd = c.cmd;
    a.flags = c.flags;
    a.shutdown_time = c.shutdown_time;
    a.unreadable = c.unreadable;
    // The run has no errors and the hook's body is given, so an empty URL is the only hook problem
    // that can come up.
    FinishPlan p = PlanFinish(a, false, c.hook_url, "{}");
    EXPECT_EQ(p.problems, c.problems) << c.what;
    EXPECT_EQ(p.commands, c.commands) << c.what;
    EXPECT_EQ(p.power, c.power) << c.what;
    // Holds for each row: only "no hook url" has a flags value that asks for the hook, and its URL
    // is empty.
    EXPECT_FALSE(p.hook) << c.what;
  }
}

TEST(FinishTextTest, PowerArgs) {
  // The parentheses around Words{...} are needed: the preprocessor would otherwise split the
  // macro's arguments at the commas inside the braces.
  EXPECT_EQ(PowerArgs("", PowerKind::kStandby, false), (Words{"systemctl", "suspend"}));
  EXPECT_EQ(PowerArgs("systemctl", PowerKind::kHibernate, true),
            (Words{"systemctl", "hibernate", "-i"}));
  EXPECT_EQ(PowerArgs("/t/rec", PowerKind::kShutdown, true), (Words{"/t/rec", "poweroff", "-i"}));
}

}  // namespace
}  // namespace app
