// What a finish action does after a run, and the texts it builds: the steps
// its flags choose, the commands split from its `cmd` text, the web hook's
// body with its JSON escaping and placeholders, and the power command.
// Pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/cfg.h"

namespace app {

enum class PowerKind { kNone, kStandby, kHibernate, kShutdown };

// The steps of one finish action after one run.
struct FinishPlan {
  bool sound = false;
  bool commands = false;
  bool wait_commands = false;
  bool hook = false;
  PowerKind power = PowerKind::kNone;
  bool force_power = false;
  int grace_sec = 0;  // before the power action
  // The action asks the program to close (the window front end's matter:
  // on a console the program closes after every run).
  bool close_request = false;
  // Settings that keep a step the action names from being taken, each a
  // sentence naming the section and key.
  std::vector<std::string> problems;
};

// The plan of `act` after a run that `had_errors`; `hook_url` and
// `hook_post` are the [main] keys. An action whose `flags` cannot be read
// takes no step at all; one whose `shutdown_time` cannot be read takes no
// power action.
FinishPlan PlanFinish(const config::FinAct& act, bool had_errors, const std::string& hook_url,
                      const std::string& hook_post);

// Splits a `cmd` text into commands, each a list of words: commands are
// separated by ';', words by blanks and tabs; double quotes group (and are
// removed from the words); empty commands are skipped.
std::vector<std::vector<std::string>> SplitCommands(std::string_view text);

using Placeholders = std::vector<std::pair<std::string_view, std::string_view>>;
// Replaces every "$(name)" (name: letters and '_') whose name `values`
// knows by its value; any other stays as it is. Values are not searched
// again.
std::string ExpandPlaceholders(std::string_view text, const Placeholders& values);

// `s` escaped for the inside of a JSON string: tab, LF, '"', '/' and '\'
// take a '\', CR is dropped, other control characters become \u00XX and
// bytes that are not UTF-8 become \ufffd, so that the result is valid JSON.
std::string JsonEscape(std::string_view s);

// The longest error text the web hook's body carries whole.
constexpr size_t kHookErrTextMax = 2000;
// The run's error text as the web hook's body takes it: longer than
// kHookErrTextMax bytes, its first 1980 (cut at a character boundary) and
// "\ntoo many errors\n".
std::string HookErrorText(std::string_view err);

// Icon placed for "$(icon)".
constexpr char kHookIconUrl[] = "https://example.com/olx-icon.png";

// The arguments of the power call: `power_cmd` (or "systemctl" when empty),
// the verb ("suspend", "hibernate", "poweroff"), and "-i" when forced.
std::vector<std::string> PowerArgs(const std::string& power_cmd, PowerKind kind, bool force);
// "Entering standby mode.", "Entering hibernation mode.", "Shutting down".
const char* PowerText(PowerKind kind);
// "standby", "hibernation", "power-off".
const char* PowerName(PowerKind kind);

}  // namespace app
