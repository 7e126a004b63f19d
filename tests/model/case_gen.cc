/*
 * Turns a seed into one random test case: a command with its options and filters, a layout, a
 * disturbance during the run and a source tree, and renders the case as command-line options or a
 * one-line summary. GenerateCase draws the parts in a fixed order from one generator, and later
 * steps may override the command, /verify or the destination state chosen earlier. The command
 * predicates decide which combinations are allowed. The same seed gives the same case only when
 * the environment flags, the outside path and the local time zone also stay the same, since all of
 * them feed into the result.
 */
#include "model/case_gen.h"

#include <ctime>

namespace model {

// Options() puts these strings after "/cmd=", so they are command-line spellings and not just
// labels for messages.
const char* CmdName(Cmd c) {
  switch (c) {
    case Cmd::kDiff:
      return "diff";
    case Cmd::kNoexistOnly:
      return "noexist_only";
    case Cmd::kUpdate:
      return "update";
    case Cmd::kForceCopy:
      return "force_copy";
    case Cmd::kExistDiff:
      return "exist_diff";
    case Cmd::kExistUpdate:
      return "exist_update";
    case Cmd::kSync:
      return "sync";
    case Cmd::kSyncUpdate:
      return "sync_update";
    case Cmd::kMove:
      return "move";
    case Cmd::kMoveNoexist:
      return "move_noexist";
    case Cmd::kDelete:
      return "delete";
    case Cmd::kVerify:
      return "verify";
    case Cmd::kVerifyRead:
      return "verify_read";
    case Cmd::kVerifyCheck:
      return "verify_check";
  }
  // Reached only by a value outside the cases above. With no default label in the switch,
  // compilers can warn when a new enumerator has no name.
  return "?";
}

bool IsMirror(Cmd c) { return c == Cmd::kSync || c == Cmd::kSyncUpdate; }
bool IsMove(Cmd c) { return c == Cmd::kMove || c == Cmd::kMoveNoexist; }
// Compares by declaration order, so the copy commands must come first in Cmd and kExistUpdate must
// be the last of them. GenerateCase relies on the same order when it casts 0 to 5 to Cmd.
bool IsCopy(Cmd c) { return int(c) <= int(Cmd::kExistUpdate); }
// Moves and deletes do not follow links even when reparse_false is set, although Options() still
// passes /reparse=FALSE for them.
bool Case::Follows() const { return reparse_false && !IsMove(cmd) && cmd != Cmd::kDelete; }

// False for kDelete and the three verify commands, which therefore get neither an edit between
// runs nor an event during the run.
bool Writes(Cmd c) { return IsCopy(c) || IsMirror(c) || IsMove(c); }

// Groups commands across families: kSync shares 2 with kDiff and kVerify. The default takes
// kForceCopy, kMove, kDelete, kVerifyRead and kVerifyCheck, and would silently take a new command
// too.
int Policy(Cmd c) {
  switch (c) {
    case Cmd::kNoexistOnly:
    case Cmd::kMoveNoexist:
      return 1;
    case Cmd::kDiff:
    case Cmd::kExistDiff:
    case Cmd::kSync:
    case Cmd::kVerify:
      return 2;
    case Cmd::kUpdate:
    case Cmd::kExistUpdate:
    case Cmd::kSyncUpdate:
      return 3;
    default:
      return 5;
  }
}

const char* LayoutName(Layout l) {
  switch (l) {
    case Layout::kApart:
      return "apart";
    case Layout::kDstInsideSrc:
      return "destination inside the source";
    case Layout::kSrcInsideDst:
      return "source inside the destination";
    case Layout::kDstThroughLink:
      return "destination through a link into the source";
    case Layout::kSrcThroughLink:
      return "source through a link into the destination";
    case Layout::kSameThroughBind:
      return "destination is a bind mount of the source";
    case Layout::kDstInsideBind:
      return "destination inside a bind mount of the source";
    case Layout::kSrcInsideDstBind:
      return "source inside a bind mount of the destination";
  }
  return "?";
}

const char* DuringName(During d) {
  switch (d) {
    case During::kNothing:
      return "nothing";
    case During::kRenameSave:
      return "a file being read is saved anew by rename";
    case During::kAppend:
      return "a file being read is appended to";
    case During::kRemove:
      return "a file being read is removed";
    case During::kSecondRun:
      return "a second run copies another source into the same destination";
    case During::kDiskFull:
      return "the destination fills up";
    case During::kWriteFlip:
      return "the destination stores one wrong byte";
    case During::kWriteFails:
      return "the destination fails a write";
  }
  return "?";
}

// Filter options are copied from filters.args as already formatted, so filters filled in without
// args would not reach the command line.
std::vector<std::string> Case::Options() const {
  std::vector<std::string> o{std::string("/cmd=") + CmdName(cmd)};
  if (acl) o.push_back("/acl");
  if (stream) o.push_back("/stream");
  if (linkdest) o.push_back("/linkdest");
  if (verify) o.push_back("/verify");
  if (verifyinfo) o.push_back("/verifyinfo");
  if (reparse_false) o.push_back("/reparse=FALSE");
  for (const std::string& a : filters.args) o.push_back(a);
  return o;
}

std::string Case::Summary() const {
  std::string s = "olx";
  for (const std::string& o : Options()) s += " " + o;
  s += std::string("; layout: ") + LayoutName(layout) + "; destination: " + DestStateName(dest) +
       (dst_slash ? " (/to= with a trailing /)" : "") + "; during the run: " + DuringName(during) +
       (edit_between ? "; the source is edited and the run repeated" : "");
  s += "; tree: " + std::to_string(tree.nodes.size()) + " entries, " +
       std::to_string(tree.total_bytes) + " bytes, largest link group " +
       std::to_string(tree.largest_group);
  return s;
}

namespace {

// Nanoseconds since the epoch at local midnight. tm_isdst of -1 makes mktime work out daylight
// saving for that date; a fixed 0 could shift summer dates by an hour.
int64_t LocalDayStart(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_isdst = -1;
  return int64_t(std::mktime(&tm)) * 1000000000;
}

std::string Date(int y, int m, int d) {
  char b[16];
  snprintf(b, sizeof b, "%04d%02d%02d", y, m, d);
  return b;
}

// Records each filter twice, as option text in args and as values in the other fields, and the two
// must state the same limit. Patterns are only collected in the loop and become options after it.
void PickFilters(Rng& rng, Filters* f) {
  const int n = int(rng.Range(1, 2));
  for (int i = 0; i < n; i++) {
    switch (rng.Range(0, 9)) {
      case 0:
        f->exclude.push_back("*.tmp");
        break;
      case 1:
        f->exclude.push_back("cache/");
        break;
      case 2:
        f->exclude.push_back("/a");
        break;
      case 3:
        f->include.push_back("*.txt");
        break;
      case 4:
        f->include.push_back("f*");
        break;
      case 5:
        f->exclude.push_back("*.TXT;k*");
        break;
      case 6: {
        const int y = int(rng.Range(2019, 2023));
        f->from_ns = LocalDayStart(y, 1, 1);
        f->args.push_back("/from_date=" + Date(y, 1, 1));
        break;
      }
      case 7: {
        const int y = int(rng.Range(2019, 2023));
        // The /to_date day counts in full, so the bound comes from the start of the following day:
        // for 2021 the option says 20210601 and the bound lies just before 2 June.
        f->to_ns = LocalDayStart(y, 6, 2) - 1000000;  // 23:59:59.999 of the day before
        f->args.push_back("/to_date=" + Date(y, 6, 1));
        break;
      }
      case 8:
        f->min_size = 1024;
        f->args.push_back("/min_size=1K");
        break;
      default:
        // Must equal the option text below: 64K is 64 * 1024 = 65536 bytes.
        f->max_size = 65536;
        f->args.push_back("/max_size=64K");
        break;
    }
  }
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += (s.empty() ? "" : ";") + x;
    return s;
  };
  // Patterns joined with ';' are split again into single ones.
  std::vector<std::string> inc, exc;
  for (const std::string& x : f->include) inc.push_back(x);
  for (const std::string& x : f->exclude) exc.push_back(x);
  if (!inc.empty()) f->args.push_back("/include=" + join(inc));
  if (!exc.empty()) f->args.push_back("/exclude=" + join(exc));
  // Drawing "*.tmp" and then "*.TXT;k*" gives the single option /exclude=*.tmp;*.TXT;k*, while the
  // list ends up with three patterns.
  auto split = [](std::vector<std::string>* v) {
    std::vector<std::string> out;
    for (const std::string& x : *v) {
      size_t i = 0;
      for (;;) {
        size_t j = x.find(';', i);
        out.push_back(x.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j + 1;
      }
    }
    *v = out;
  };
  split(&f->include);
  split(&f->exclude);
}

}  // namespace

Case GenerateCase(uint64_t seed, const Environment& env, const std::string& outside) {
  Rng rng(seed);
  Case c;
  c.seed = seed;
  // The three seeds are drawn before any choice, so they depend on the seed alone. The number of
  // draws below varies with the branches taken, and an added draw there changes later choices but
  // not these.
  Rng tree_rng = rng.Fork();
  c.tree_seed = tree_rng.Next();
  c.dest_seed = rng.Next();
  c.edit_seed = rng.Next();

  // The thresholds are cumulative: 60 is past 38 and 56 but below 80, so it gives a move.
  const unsigned pick = unsigned(rng.Range(0, 99));
  if (pick < 38)
    c.cmd = Cmd(rng.Range(0, 5));
  else if (pick < 56)
    c.cmd = rng.Chance(50) ? Cmd::kSync : Cmd::kSyncUpdate;
  else if (pick < 80)
    c.cmd = rng.Chance(75) ? Cmd::kMove : Cmd::kMoveNoexist;
  else if (pick < 87)
    c.cmd = Cmd::kDelete;
  else if (pick < 94)
    c.cmd = Cmd::kVerify;
  else
    c.cmd = rng.Chance(50) ? Cmd::kVerifyRead : Cmd::kVerifyCheck;

  c.acl = rng.Chance(25);
  c.stream = rng.Chance(25);
  c.linkdest = rng.Chance(30);
  c.verify = rng.Chance(25);
  c.verifyinfo = c.verify && rng.Chance(40);
  c.reparse_false = rng.Chance(8);
  if (rng.Chance(IsMirror(c.cmd) ? 40 : 22)) {
    PickFilters(rng, &c.filters);
    // A mirror's filter protects what it leaves out at the destination.
    if (IsMirror(c.cmd) && c.dest <= DestState::kEmpty && rng.Chance(70))
      c.dest = DestState::kOlderCopy;
  }
  c.dest = DestState(rng.Range(0, 6));
  c.dst_slash = rng.Chance(20);
  c.src_slash = rng.Chance(70);
  // Later steps replace cmd only with commands that write, so this condition still holds at the
  // end.
  c.edit_between = Writes(c.cmd) && rng.Chance(15);

  if (rng.Chance(12)) {
    std::vector<Layout> l{Layout::kDstInsideSrc, Layout::kSrcInsideDst, Layout::kDstThroughLink,
                          Layout::kSrcThroughLink};
    if (env.root)
      l.insert(l.end(),
               {Layout::kSameThroughBind, Layout::kDstInsideBind, Layout::kSrcInsideDstBind});
    c.layout = rng.Pick(l);
    c.dst_slash = false;
    // A mirror must never reach the source that lies inside its
    // destination.
    if ((c.layout == Layout::kSrcInsideDst || c.layout == Layout::kSrcThroughLink ||
         c.layout == Layout::kSrcInsideDstBind) &&
        rng.Chance(50))
      c.cmd = rng.Chance(70) ? Cmd::kSync : Cmd::kSyncUpdate;
  }

  // Tested after the layout step because that step can change both layout and cmd. Overlapping
  // trees are never combined with an event during the run.
  if (c.layout == Layout::kApart && Writes(c.cmd) && rng.Chance(22)) {
    std::vector<During> d{During::kSecondRun};
    if (env.root) d.push_back(During::kDiskFull);
    // The repeated entries are weights: with root and fuse the list has nine entries, two each for
    // kRenameSave and kAppend.
    if (env.fuse)
      d.insert(d.end(), {During::kRenameSave, During::kRenameSave, During::kAppend, During::kAppend,
                         During::kRemove, During::kWriteFlip, During::kWriteFails});
    c.during = rng.Pick(d);
    c.edit_between = false;
    c.dst_slash = false;
    // A wrongly stored byte brings no write error, so /verify is forced on whatever was drawn
    // above.
    if (c.during == During::kWriteFlip) c.verify = true;
    if (c.during == During::kDiskFull && rng.Chance(70)) {
      c.cmd = Cmd::kMove;
      c.verify = true;
    }
    if ((c.during == During::kRenameSave || c.during == During::kAppend) && rng.Chance(75))
      c.cmd = rng.Chance(85) ? Cmd::kMove : Cmd::kMoveNoexist;
    if (c.during == During::kSecondRun) c.cmd = rng.Chance(50) ? Cmd::kForceCopy : Cmd::kDiff;
    if (c.during != During::kWriteFlip && c.during != During::kDiskFull && rng.Chance(50))
      c.dest = DestState::kAbsent;
  }

  Abilities can{env.root};
  // A fresh generator from the stored seed keeps the tree independent of how many draws the
  // choices above used.
  Rng gen(c.tree_seed);
  c.tree = GenerateSource(gen, can, outside);
  return c;
}

}  // namespace model
