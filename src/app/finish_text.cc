/*
 * Decides which steps a finish action takes after a run and builds the strings those steps need;
 * it carries none of them out. PlanFinish turns flags, settings and the error state into a
 * FinishPlan, and notes as text the settings that hold a step back. The other functions prepare
 * what the steps use: command words, the hook's body text and the power call's arguments.
 * ExpandPlaceholders inserts values exactly as given, so a value meant for a JSON string has to go
 * through JsonEscape beforehand. The power texts, names and verbs come from one constant table,
 * and no function changes shared state.
 */
#include "app/finish_text.h"

#include <bit>

#include "util/console.h"
#include "util/utf8.h"

namespace app {

namespace {

constexpr int kPowerBits = config::FA_STANDBY | config::FA_HIBERNATE | config::FA_SHUTDOWN;

bool IsNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

}  // namespace

FinishPlan PlanFinish(const config::FinAct& act, bool had_errors, const std::string& hook_url,
                      const std::string& hook_post) {
  FinishPlan p;
  const std::string where =
      "[" + (act.section.empty() ? std::string("finaction") : act.section) + "] ";
  bool flags_bad = false, time_bad = false;
  // Any key other than "flags" counts as an unreadable shutdown_time, so a new kind of unreadable
  // key would also block the power action.
  for (const auto& [key, text] : act.unreadable) {
    const bool is_flags = key == "flags";
    (is_flags ? flags_bad : time_bad) = true;
    p.problems.push_back(where + key + "=\"" + text + "\" is not a decimal number: " +
                         (is_flags ? "the action is skipped" : "no power action"));
  }
  // Without flags no step can be chosen, so the plan goes back with each step at its default, off,
  // and only the problems filled in.
  if (flags_bad) return p;
  const int f = act.flags;

  p.sound = !act.sound.empty() && (!(f & config::FA_SOUND_ON_ERROR) || had_errors);
  if ((f & config::FA_SOUND_ON_ERROR) && act.sound.empty())
    p.problems.push_back(where + "sound is empty, though flags ask for a sound after errors");

  p.close_request = (f & config::FA_CLOSE) || ((f & config::FA_CLOSE_NO_ERROR) && !had_errors);

  // The on-error flag is tested first and wins when both are set: after a run with errors the
  // commands then run, after a clean one they don't.
  const bool cmd_when = (f & config::FA_CMD_ON_ERROR)   ? had_errors
                        : (f & config::FA_CMD_NO_ERROR) ? !had_errors
                                                        : true;
  p.commands = !act.cmd.empty() && cmd_when;
  p.wait_commands = (f & config::FA_WAIT_CMD) != 0;
  if ((f & (config::FA_CMD_ON_ERROR | config::FA_CMD_NO_ERROR | config::FA_WAIT_CMD)) &&
      act.cmd.empty())
    p.problems.push_back(where + "cmd is empty, though flags ask for commands");

  if (f & config::FA_WEBHOOK) {
    // Both keys are checked before the error state, so an empty one is reported even after a run
    // that would not have sent the hook.
    if (hook_url.empty()) p.problems.push_back("[main] hookurl is empty: no web hook");
    if (hook_post.empty()) p.problems.push_back("[main] hookpost is empty: no web hook");
    p.hook = !hook_url.empty() && !hook_post.empty() &&
             (had_errors || !(f & config::FA_WEBHOOK_ON_ERROR));
  }

  if (const int power = f & kPowerBits) {
    // With several power bits set, standby goes before hibernation and hibernation before
    // shutdown; the popcount below only adds the problem text.
    const PowerKind kind = (power & config::FA_STANDBY)     ? PowerKind::kStandby
                           : (power & config::FA_HIBERNATE) ? PowerKind::kHibernate
                                                            : PowerKind::kShutdown;
    if (std::popcount(unsigned(power)) > 1)
      p.problems.push_back(where + "flags ask for several power actions: only " + PowerName(kind) +
                           " is taken");
    // An unreadable time was already reported in the loop above, so time_bad keeps it from being
    // reported twice. A time of 0 is valid and means no grace.
    if (!time_bad && act.shutdown_time < 0) {
      p.problems.push_back(where + "shutdown_time is missing or below 0: no power action");
    } else if (!time_bad && (!had_errors || !(f & config::FA_NO_POWER_ON_ERROR))) {
      p.power = kind;
      p.force_power = (f & config::FA_FORCE_POWER) != 0;
      p.grace_sec = act.shutdown_time;
    }
  }
  return p;
}

std::vector<std::vector<std::string>> SplitCommands(std::string_view text) {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> words;
  std::string word;
  // in_word is kept apart from word.empty() so that a pair of quotes with nothing between them
  // still yields an empty word.
  bool in_word = false, quoted = false;
  auto end_word = [&] {
    if (in_word) words.push_back(word);
    word.clear();
    in_word = false;
  };
  auto end_command = [&] {
    end_word();
    if (!words.empty()) out.push_back(std::move(words));
    // A moved-from vector has an unspecified content, so it is cleared before the next command
    // fills it.
    words.clear();
  };
  for (char c : text) {
    if (c == '"') {
      // A quote only toggles the state and doesn't end the word, so d"e f"g becomes "de fg". A
      // quote left open groups everything up to the end of the text.
      quoted = !quoted;
      in_word = true;
    } else if (!quoted && c == ';') {
      end_command();
    } else if (!quoted && (c == ' ' || c == '\t')) {
      end_word();
    } else {
      word += c;
      in_word = true;
    }
  }
  // The last command has no ';' after it and is stored here.
  end_command();
  return out;
}

std::string ExpandPlaceholders(std::string_view text, const Placeholders& values) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t at = text.find("$(", i);
    if (at == std::string_view::npos) break;
    size_t j = at + 2;
    while (j < text.size() && IsNameChar(text[j])) ++j;
    out.append(text.substr(i, at - i));
    const std::string_view* value = nullptr;
    if (j > at + 2 && j < text.size() && text[j] == ')') {
      std::string_view name = text.substr(at + 2, j - at - 2);
      // The loop doesn't stop at a match, so the last of several equal names wins.
      for (const auto& [n, v] : values) {
        if (n == name) value = &v;
      }
    }
    if (value) {
      out.append(*value);
      i = j + 1;
    } else {
      out.append("$(");
      // Only the "$(" is passed over, so a placeholder further on is still found: with icon = I,
      // "$(body $(icon)" becomes "$(body I".
      i = at + 2;
    }
  }
  out.append(text.substr(i));
  return out;
}

std::string JsonEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp;
      size_t n = util::DecodeUtf8(s, i, &cp);
      if (n == 0) {
        out += "\\ufffd";
        // One byte is skipped, not more, so decoding restarts at the very next byte and a valid
        // character there is kept.
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        break;
      case '"':
      case '/':
      case '\\':
        out += '\\';
        out += char(c);
        break;
      default:
        if (c < 0x20) {
          out += util::Format("\\u%04x", c);
        } else {
          out += char(c);
        }
    }
  }
  return out;
}

std::string HookErrorText(std::string_view err) {
  if (err.size() <= kHookErrTextMax) return std::string(err);
  // The 20 bytes leave room for the 17-byte notice, so a shortened text has at most 1997 bytes.
  // The loop then steps back while the first byte left out is a UTF-8 continuation byte.
  size_t n = kHookErrTextMax - 20;
  while (n > 0 && (static_cast<unsigned char>(err[n]) & 0xc0) == 0x80) --n;
  std::string out(err.substr(0, n));
  out += "\ntoo many errors\n";
  return out;
}

namespace {

struct PowerInfo {
  const char* verb;  // of systemctl
  const char* text;
  const char* name;
};

const PowerInfo& Power(PowerKind kind) {
  static const PowerInfo kNone = {"", "", ""};
  // The switch below picks rows by fixed index, so the order here must stay in step with it.
  static const PowerInfo kInfo[] = {
      {"suspend", "Entering standby mode.", "standby"},
      {"hibernate", "Entering hibernation mode.", "hibernation"},
      {"poweroff", "Shutting down", "power-off"},
  };
  switch (kind) {
    case PowerKind::kStandby:
      return kInfo[0];
    case PowerKind::kHibernate:
      return kInfo[1];
    case PowerKind::kShutdown:
      return kInfo[2];
    case PowerKind::kNone:
      break;
  }
  return kNone;
}

}  // namespace

std::vector<std::string> PowerArgs(const std::string& power_cmd, PowerKind kind, bool force) {
  if (kind == PowerKind::kNone) return {};
  // power_cmd becomes a single argument and is not split, so a path may hold blanks but options
  // can't be added to it.
  std::vector<std::string> argv = {power_cmd.empty() ? std::string("systemctl") : power_cmd,
                                   Power(kind).verb};
  if (force) argv.push_back("-i");
  return argv;
}

const char* PowerText(PowerKind kind) { return Power(kind).text; }

const char* PowerName(PowerKind kind) { return Power(kind).name; }

}  // namespace app
