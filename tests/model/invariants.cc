#include "model/invariants.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "testutil/testutil.h"

namespace model {
namespace {

const char kA[] = "(a) no byte is lost";
const char kB[] = "(b) the result is what the command says";
const char kC[] = "(c) the run ends in time and its status tells its errors";
const char kD[] = "(d) a second identical run does nothing";
const char kE[] = "(e) no file carries its source's size and time with other bytes";

std::set<std::string> Union(std::initializer_list<const Tree*> trees) {
  std::set<std::string> s;
  for (const Tree* t : trees)
    for (const auto& [k, v] : *t) s.insert(k);
  return s;
}

const Entry* Find(const Tree& t, const std::string& p) {
  auto it = t.find(p);
  return it == t.end() ? nullptr : &it->second;
}

bool HasDefaultAcl(const Tree& t, const std::string& p) {
  const Entry* e = Find(t, p);
  return e && e->xattrs.count("system.posix_acl_default");
}

std::string Lines(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size() && i < 12; i++) s += "\n    " + v[i];
  return s;
}

// What a copy of `s` must look like, with the rules olx documents: times
// to the nanosecond, permission bits and the sticky bit always (it only
// restricts), set-uid and set-gid only with /acl, which also copies owner,
// group and ACLs; user attributes with /stream.
std::string CheckCopy(const Case& c, const CheckOptions& o, const Tree& dst_before,
                      const Tree& dst_after, const std::string& p, const Entry& s, const Entry& d) {
  if (s.type != d.type)
    return std::string("is a ") + TypeName(d.type) + ", the source a " + TypeName(s.type);
  uint32_t fields = kFData | kFSize | kFMtime;
  if (s.type == Type::kDir) fields = kFMtime;
  std::string why = Describe(s, d, fields);
  auto add = [&](const std::string& w) { why += (why.empty() ? "" : ", ") + w; };
  const Entry* before = Find(dst_before, p);
  const bool fresh = !before || before->ino != d.ino;
  if (s.type != Type::kLink) {
    uint32_t want = s.mode & (c.acl ? 07777 : 01777);
    const uint32_t have = d.mode;
    // A directory made inside a set-gid directory is set-gid itself: the
    // bit is no fault there, whether the source has it or not.
    const Entry* parent = Find(dst_after, Parent(p));
    const bool inherited = s.type == Type::kDir && parent && (parent->mode & S_ISGID) && p != "";
    const bool gid_wrong = (want & S_ISGID) ? !(have & S_ISGID) : ((have & S_ISGID) && !inherited);
    if ((want & ~uint32_t(S_ISGID)) != (have & ~uint32_t(S_ISGID)) || gid_wrong)
      add(
          "mode " + std::to_string(have) + " (octal " +
          [&] {
            char b[16];
            snprintf(b, sizeof b, "%04o", d.mode);
            return std::string(b);
          }() +
          ") where the source's " +
          [&] {
            char b[16];
            snprintf(b, sizeof b, "%04o", s.mode);
            return std::string(b);
          }() +
          " makes " +
          [&] {
            char b[16];
            snprintf(b, sizeof b, "%04o", want);
            return std::string(b);
          }());
  }
  if (c.acl && s.type != Type::kLink && (s.uid != d.uid || s.gid != d.gid))
    add("owner " + std::to_string(d.uid) + ":" + std::to_string(d.gid) + " where the source's is " +
        std::to_string(s.uid) + ":" + std::to_string(s.gid) + " (/acl)");
  if (!c.acl && d.uid != o.runner_uid && !(before && before->uid == d.uid))
    add("owner " + std::to_string(d.uid) + " is neither the runner's nor the old one");
  if (s.type != Type::kLink) {
    if (c.stream && s.UserXattrs() != d.UserXattrs())
      add("user attributes differ (/stream): " + Describe(s, d, kFUserX));
    if (!c.stream && fresh && !d.UserXattrs().empty())
      add("carries user attributes without /stream");
    // An ACL a new file gets from its directory's default ACL is the
    // destination's own; with /linkdest a further name shares the first
    // copy's, made in another directory perhaps.
    const bool inherits = HasDefaultAcl(dst_after, Parent(p)) || (c.linkdest && d.nlink > 1);
    if (c.acl && s.AclXattrs() != d.AclXattrs() && !(inherits && s.AclXattrs().empty()))
      add("ACLs differ (/acl): " + Describe(s, d, kFAcl));
    if (!c.acl && fresh && !inherits && !d.AclXattrs().empty() && s.type != Type::kDir)
      add("carries ACLs without /acl");
  }
  return why;
}

}  // namespace

std::vector<Violation> CheckRun(const Case& c, const RunTrees& t, const OlxRun& run,
                                const CheckOptions& o) {
  std::vector<Violation> v;
  auto fail = [&](const char* inv, const std::string& d) { v.push_back({inv, d}); };
  if (run.timed_out)
    fail(kC, "killed after " + std::to_string(int(run.seconds)) +
                 " s: the run hangs or takes far too long");
  if (!run.timed_out && (run.status == 0) == run.ReportsError())
    fail(kC, "exit status " + std::to_string(run.status) + " but the output " +
                 (run.ReportsError() ? "reports errors" : "reports no error") +
                 (run.err_files >= 0 ? " (ErrFiles " + std::to_string(run.err_files) +
                                           ", ErrDirs " + std::to_string(run.err_dirs) + ")"
                                     : " (no result block)") +
                 Lines(run.error_lines));

  // What the links out of the tree lead to is never touched.
  for (const std::string& p : Union({&t.outside_before, &t.outside_after})) {
    const Entry* a = Find(t.outside_before, p);
    const Entry* b = Find(t.outside_after, p);
    if (!a || !b || !Same(*a, *b, kFType | kFData | kFSize | kFMtime | kFMode))
      fail(kA, "outside the trees, '" + Printable(p) + "' changed: " +
                   (a && b ? Describe(*a, *b, kFAll & ~kFCtime)
                    : a    ? "removed"
                           : "added"));
  }

  const bool failed = run.status != 0;
  const bool moves = IsMove(c.cmd);
  if (o.weak) {
    // Overlapping trees: whatever the run decides, the source keeps its
    // bytes, and what a move removed is somewhere in the destination.
    std::multiset<uint64_t> dst_digests;
    for (const auto& [p, e] : t.dst_after)
      if (e.type == Type::kFile) dst_digests.insert(e.digest);
    for (const auto& [p, s] : t.src_before) {
      if (s.type != Type::kFile) continue;
      const Entry* a = Find(t.src_after, p);
      if (a && a->type == Type::kFile && a->digest == s.digest && a->size == s.size) continue;
      if ((moves || c.cmd == Cmd::kDelete) && !a) {
        if (c.cmd == Cmd::kDelete || dst_digests.count(s.digest)) continue;
        fail(kA,
             "'" + Printable(p) + "' left the source and its bytes are nowhere in the destination");
        continue;
      }
      fail(kA, "source file '" + Printable(p) + "' " +
                   (a ? "changed: " + Describe(s, *a, kFType | kFData | kFSize) : "is gone") +
                   " (" + CmdName(c.cmd) + " must not touch it)");
    }
    return v;
  }

  const Expect ex = ComputeExpect(c, t.src_before, t.dst_before, t.followed);
  const bool edits = !t.edited.empty() || c.during != During::kNothing;
  if (!run.timed_out && ex.error_expected && run.status == 0 && !edits)
    fail(kC, "exit status 0, but the run must report an error: " + ex.why_error);
  if (!run.timed_out && !ex.error_allowed && !edits && run.status != 0)
    fail(kC,
         "the run reports errors where the case holds nothing to fail on" + Lines(run.error_lines));
  if (!run.timed_out && ex.error_allowed && !ex.error_expected && !edits && run.status != 0)
    ;  // allowed: ex.why_allowed

  auto src_of = [&](const std::string& p) -> const Entry* {
    auto f = t.followed.find(p);
    if (c.Follows() && f != t.followed.end()) return &f->second;
    return Find(t.src_before, p);
  };

  // Below an entry whose outcome is anything (a followed directory link),
  // so is everything.
  auto under_any = [&](std::string p) {
    while (!p.empty()) {
      p = Parent(p);
      auto it = ex.dst.find(p);
      if (it != ex.dst.end()) return it->second.want == Want::kAny;
    }
    return false;
  };

  // The destination.
  for (const std::string& p : Union({&t.dst_before, &t.dst_after})) {
    auto it = ex.dst.find(p);
    Want w = it == ex.dst.end() ? Want::kSame : it->second.want;
    if (it == ex.dst.end() && under_any(p)) w = Want::kAny;
    if (t.edited.count(p) || t.removed.count(p)) w = Want::kAny;
    const Entry* b = Find(t.dst_before, p);
    const Entry* a = Find(t.dst_after, p);
    if (failed && (w == Want::kCopy || w == Want::kSameOrCopy || w == Want::kGone)) w = Want::kAny;
    // A failed verification leaves the copy under a new name beside it.
    if (failed && c.verify && !b && p.find(".ox_verify_err") != std::string::npos) w = Want::kAny;
    const std::string where = "destination '" + Printable(p) + "'";
    const bool same =
        (!a && !b) || (a && b &&
                       Same(*b, *a,
                            kFType | kFMode | kFOwner | kFData | kFUserX | kFAcl |
                                (b->type == Type::kDir ? 0 : kFSize | kFMtime | kFIdentity)));
    std::string copy_why = "absent";
    const Entry* s = it != ex.dst.end() ? src_of(it->second.from) : nullptr;
    if (a && s) copy_why = CheckCopy(c, o, t.dst_before, t.dst_after, p, *s, *a);
    switch (w) {
      case Want::kSame:
        if (!same)
          fail(b ? kA : kB, where + " should be left alone, and " +
                                (!a   ? "it was removed"
                                 : !b ? "it was made: " + Show(*a)
                                      : "it changed: " + Describe(*b, *a, kFAll & ~kFCtime)));
        break;
      case Want::kCopy:
        if (!copy_why.empty())
          fail(kB, where + " should be a copy of the source (" + (s ? Show(*s) : "?") + ") and " +
                       copy_why);
        break;
      case Want::kSameOrCopy:
        if (!same && !copy_why.empty())
          fail(kB, where + " should be left alone or a copy of the source, and " + copy_why);
        break;
      case Want::kGone:
        if (a) fail(kB, where + " should be removed, and it is still there: " + Show(*a));
        break;
      case Want::kSameOrGone:
        if (a && !same) fail(kB, where + " should be left alone or removed, and it changed");
        break;
      case Want::kDir:
        if (a ? a->type != Type::kDir : (b && b->type == Type::kDir))
          fail(kB, where + " should be a directory, and it is " + (a ? TypeName(a->type) : "gone"));
        break;
      case Want::kAny:
        break;
    }
    // (e) A file the run wrote must not look complete unless it is. (A
    // change time alone says little for a file of several names: removing
    // one of them changes it too.)
    if (a && a->type == Type::kFile &&
        (!b || b->ino != a->ino || b->digest != a->digest ||
         (b->nlink == 1 && a->nlink == 1 && b->ctime_ns != a->ctime_ns))) {
      std::vector<const Entry*> sources;
      if (const Entry* x = src_of(p)) sources.push_back(x);
      if (const Entry* x = Find(t.edited, p)) sources.push_back(x);
      for (const Entry* x : sources)
        if (x->type == Type::kFile && x->size == a->size && x->mtime_ns == a->mtime_ns &&
            x->digest != a->digest)
          fail(kE, where + " has its source's size and time but other bytes: " + Show(*a) +
                       "; source: " + Show(*x));
      // A verified run's copies that look complete were verified.
      if (c.verify && Writes(c.cmd) && !run.file_log.empty() && !sources.empty() &&
          sources[0]->type == Type::kFile && sources[0]->size == a->size &&
          sources[0]->mtime_ns == a->mtime_ns && !(c.linkdest && a->nlink > 1)) {
        const std::string line = "+ " + t.dst_path + (p.empty() ? "" : "/" + p) + "   <";
        size_t at = run.file_log.find(line);
        const size_t eol = at == std::string::npos ? at : run.file_log.find('\r', at);
        const std::string l = at == std::string::npos ? "" : run.file_log.substr(at, eol - at);
        // A read-back that could not read (the source gone, say) is
        // reported as that and keeps the copy as it is, marked failed.
        // (Error lines are cut at a newline in a name: the file log's
        // failure mark names the file.)
        bool unread = false;
        for (const std::string& e : run.error_lines)
          unread |= e.find("read error ") != std::string::npos;
        unread &= run.file_log.find("+ " + t.dst_path + "/" + p + " !!   <") != std::string::npos;
        if (!unread && (l.empty() || l.find("xxh3=") == std::string::npos ||
                        l.find("!!") != std::string::npos))
          fail(kE, where +
                       " was written with its source's size and time but the file log shows "
                       "no verification of it" +
                       (l.empty() ? std::string(" (no line)") : ": " + Printable(l)));
      }
    }
  }

  // The source.
  for (const std::string& p : Union({&t.src_before, &t.src_after})) {
    auto it = ex.src.find(p);
    Want w = it == ex.src.end() ? Want::kSame : it->second;
    const Entry* b = Find(t.src_before, p);
    const Entry* a = Find(t.src_after, p);
    if (const Entry* e = Find(t.edited, p)) b = e;
    if (!b) continue;  // made by an edit during the run
    const std::string where = "source '" + Printable(p) + "'";
    const uint32_t fields = kFType | kFData | kFOwner |
                            (b->type == Type::kDir ? kFMode : kFSize | kFMtime | kFMode | kFUserX);
    if (a && Same(*b, *a, fields)) {
      if (w == Want::kGone && !failed && !edits)
        fail(kB, where + " should have been moved away, and it is still there");
      continue;
    }
    if (a && b->type == Type::kDir && a->type == Type::kDir) {
      fail(kA, where + " changed: " + Describe(*b, *a, fields));
      continue;
    }
    if (!a && (w == Want::kGone || w == Want::kSameOrGone || (failed && moves))) {
      if (!moves) continue;
      // A moved entry is at the destination with the bytes it had; a
      // directory is there as a directory.
      const Entry* d = Find(t.dst_after, p);
      if (b->type == Type::kDir) {
        if (!d || d->type != Type::kDir)
          fail(kA, where + " was removed by the move, and the destination " +
                       (d ? "has another entry there: " + Show(*d) : "lacks it"));
        continue;
      }
      if (!d || d->type != b->type || (b->type == Type::kFile && d->digest != b->digest) ||
          (b->type == Type::kLink && d->target != b->target))
        fail(kA, where + " was removed by the move, and the destination " +
                     (d ? "holds other data: " + Show(*d) : "lacks it") + "; it was " + Show(*b));
      continue;
    }
    fail(kA, where + (a ? " changed: " + Describe(*b, *a, fields) : " is gone") + " (" +
                 CmdName(c.cmd) + " should " + (w == Want::kSame ? "leave it alone" : WantName(w)) +
                 ")");
  }

  // Hard links: with /linkdest the names of one source file that the run
  // copied are one file again; without it each is a file of its own.
  std::map<uint64_t, std::vector<std::string>> groups;
  for (const auto& [p, it] : ex.dst) {
    const Entry* s = Find(t.src_before, p);
    if (it.want == Want::kCopy && s && s->type == Type::kFile && s->nlink > 1 &&
        !Find(t.dst_before, p) && !failed)
      groups[s->ino].push_back(p);
  }
  for (const auto& [ino, names] : groups) {
    std::set<uint64_t> inodes;
    for (const std::string& n : names)
      if (const Entry* d = Find(t.dst_after, n)) inodes.insert(d->ino);
    if (names.size() < 2 || inodes.empty()) continue;
    if (c.linkdest && inodes.size() != 1)
      fail(kB, "with /linkdest the " + std::to_string(names.size()) +
                   " names of one source file (first '" + Printable(names[0]) + "') became " +
                   std::to_string(inodes.size()) + " files");
    if (!c.linkdest && inodes.size() != names.size())
      fail(kB, "without /linkdest names of one source file (first '" + Printable(names[0]) +
                   "') share a copy");
  }
  return v;
}

std::vector<Violation> CheckRepeat(const RunTrees& first, const RunTrees& second,
                                   const OlxRun& run1, const OlxRun& run2, bool source_gone,
                                   bool rewrites) {
  std::vector<Violation> v;
  if (run2.timed_out) v.push_back({kD, "the second run was killed at the time limit"});
  if (run1.status == 0 && run2.status != 0 && !source_gone)
    v.push_back({kD, "the first run was clean, the second ends with status " +
                         std::to_string(run2.status) + Lines(run2.error_lines)});
  for (const auto* pair : {&first.dst_after, &first.src_after}) {
    const Tree& a = *pair;
    const Tree& b = pair == &first.dst_after ? second.dst_after : second.src_after;
    const char* side = pair == &first.dst_after ? "destination" : "source";
    for (const std::string& p : Union({&a, &b})) {
      const Entry* x = Find(a, p);
      const Entry* y = Find(b, p);
      // A command that always overwrites writes its files again, with the
      // same result.
      // An entry (not a directory) written anew gets the group its directory gives it
      // now (set-gid directories get their final mode only after their
      // contents), which a run without /acl does not set.
      uint32_t fields = x && x->type == Type::kDir ? (kFAll & ~kFCtime & ~kFMtime & ~kFSize)
                        : rewrites                 ? (kFAll & ~kFCtime & ~kFIdentity)
                                                   : kFAll;
      if (rewrites && x && x->type != Type::kDir) fields &= ~kFOwner;
      if (x && y && Same(*x, *y, fields)) continue;
      v.push_back({kD, std::string(side) + " '" + Printable(p) + "' " +
                           (!x   ? "was made"
                            : !y ? "was removed"
                                 : "changed: " + Describe(*x, *y, kFAll)) +
                           " by the second run"});
    }
  }
  return v;
}

namespace {

std::string RsyncEscape(const std::string& rel) {
  std::string s = "/";
  const bool wild = rel.find_first_of("*?[") != std::string::npos;
  for (char ch : rel) {
    if (wild && (ch == '*' || ch == '?' || ch == '[' || ch == '\\')) s += '\\';
    s += ch;
  }
  return s;
}

// rsync prints bytes it cannot show as \#ooo.
std::string RsyncUnescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 4 < s.size() + 0 && s[i + 1] == '#' && isdigit(s[i + 2]) &&
        isdigit(s[i + 3]) && isdigit(s[i + 4])) {
      out += char((s[i + 2] - '0') * 64 + (s[i + 3] - '0') * 8 + (s[i + 4] - '0'));
      i += 4;
    } else {
      out += s[i];
    }
  }
  return out;
}

void Selection(const Case& c, const Tree& t, const std::string& p, int state,
               std::vector<std::string>* excluded, std::map<std::string, int>* states) {
  for (auto it = t.lower_bound(p.empty() ? "" : p + "/"); it != t.end(); ++it) {
    const std::string& k = it->first;
    if (k.empty()) continue;
    if (!p.empty() && k.rfind(p + "/", 0) != 0) break;
    if (Parent(k) != p) continue;
    const Entry& e = it->second;
    const bool dir = e.type == Type::kDir;
    const int st = c.filters.Check(k, dir, e.mtime_ns, int64_t(e.size), state);
    (*states)[k] = st;
    if (st == kExcluded)
      excluded->push_back(k);
    else if (dir)
      Selection(c, t, k, st, excluded, states);
  }
}

}  // namespace

std::vector<Violation> CheckMirrorWithRsync(const Case& c, const std::string& src,
                                            const std::string& dst, const RunTrees& t,
                                            const OlxRun& run) {
  std::vector<Violation> v;
  // The selection: source entries the filter leaves out are neither copied
  // nor exposed, and so are destination entries it leaves out.
  std::vector<std::string> excluded;
  std::map<std::string, int> src_states, dst_states;
  Selection(c, t.src_before, "", c.filters.TopState(), &excluded, &src_states);
  std::vector<std::string> dst_excluded;
  Selection(c, t.dst_before, "", c.filters.TopState(), &dst_excluded, &dst_states);
  for (const std::string& k : dst_excluded)
    if (!t.src_before.count(k)) excluded.push_back(k);
  const std::string list = dst + ".rsync-excludes";
  std::string text;
  for (const std::string& k : excluded) text += RsyncEscape(k) + '\0';
  testutil::WriteFile(list, text);
  std::vector<std::string> argv{"rsync",
                                "-rlptD",
                                "-n",
                                "-i",
                                "-8",
                                "--delete",
                                "--modify-window=-1",
                                "--from0",
                                "--exclude-from=" + list};
  // Owners, ACLs and set-id bits only with /acl; user attributes with
  // /stream (olx's own user.ox_verify aside); hard links with /linkdest.
  if (c.acl) argv.insert(argv.end(), {"-A", "-o", "-g"});
  if (c.stream) argv.insert(argv.end(), {"-X", "--filter=-x user.ox_verify"});
  if (c.stream && !c.acl)
    argv.insert(argv.end(),
                {"--filter=-x system.*", "--filter=-x security.*", "--filter=-x trusted.*"});
  if (c.linkdest) argv.push_back("-H");
  if (c.cmd == Cmd::kSyncUpdate) argv.push_back("-u");
  argv.push_back(src + "/");
  argv.push_back(dst + "/");
  argv[0] = "/usr/bin/rsync";
  testutil::RunResult r = testutil::Run(argv, {}, "", 60);
  unlink(list.c_str());
  if (r.status != 0) {
    v.push_back({kB, "rsync could not compare the trees (status " + std::to_string(r.status) +
                         "): " + Printable(r.err.substr(0, 400))});
    return v;
  }
  const Expect ex = ComputeExpect(c, t.src_before, t.dst_before, t.followed);
  for (const std::string& line : testutil::Lines(r.out)) {
    if (line.size() < 13) continue;
    const std::string code = line.substr(0, 11);
    std::string name = RsyncUnescape(line.substr(12));
    if (code[1] == 'L' && name.find(" -> ") != std::string::npos) name.erase(name.rfind(" -> "));
    if (!name.empty() && name.back() == '/') name.pop_back();
    if (name == ".") name = "";
    // The destination's own directory is not a copy unless /to= ends in
    // '/'.
    if (name.empty() && !c.dst_slash) continue;
    auto it = ex.dst.find(name);
    const Want w = it == ex.dst.end() ? Want::kSame : it->second.want;
    // What the compare rule left alone the model has checked already;
    // rsync would also mend attributes of equal files, which olx does not
    // promise.
    if (w == Want::kSame || w == Want::kSameOrCopy || w == Want::kAny || w == Want::kSameOrGone)
      continue;
    // Nor does it promise to mend the attributes of a directory that was
    // there already, or (with a filter) to make one that holds nothing
    // selected.
    if (w == Want::kDir && code[1] == 'd' && (code[0] == '.' || code[0] == 'c')) continue;
    // A directory kept for what the filter protects inside it: rsync's dry
    // run lists it as deleted although it would refuse to remove it.
    if (w == Want::kDir && code.rfind("*deleting", 0) == 0) continue;
    auto st = src_states.find(name);
    if (st != src_states.end() && st->second == kEnter) continue;
    // Without /acl the set-id bits stay behind by design.
    if (!c.acl && (code[0] == '.' || code[0] == 'h') &&
        code.substr(2).find_first_not_of(". p") == std::string::npos) {
      const Entry* s = Find(t.src_before, name);
      if (s && (s->mode & (S_ISUID | S_ISGID))) continue;
    }
    // A directory made inside a set-gid directory inherits the bit.
    if (code[1] == 'd' && code.substr(2).find_first_not_of(". p") == std::string::npos) {
      const Entry* d = Find(t.dst_after, name);
      const Entry* parent = Find(t.dst_after, Parent(name));
      if (d && parent && (d->mode & S_ISGID) && (parent->mode & S_ISGID)) continue;
    }
    if (run.status != 0) continue;
    v.push_back({kB, "after the mirror rsync still finds '" + Printable(line) + "' (" +
                         WantName(w) + " expected)"});
  }
  return v;
}

std::vector<Violation> CheckNotTorn(const Tree& dst_before, const Tree& dst_after,
                                    const std::vector<const Tree*>& sources) {
  std::vector<Violation> v;
  for (const auto& [p, a] : dst_after) {
    if (a.type != Type::kFile) continue;
    std::vector<const Entry*> whole;
    for (const Tree* s : sources)
      if (const Entry* e = Find(*s, p)) whole.push_back(e);
    if (const Entry* b = Find(dst_before, p)) whole.push_back(b);
    // Bytes that are some source's (or the old copy's) whole are no torn
    // copy, even where another source has the same size and time.
    bool known = false;
    for (const Entry* e : whole)
      known |= e->type == Type::kFile && e->digest == a.digest && e->size == a.size;
    if (known) continue;
    for (const Entry* e : whole) {
      if (e->type == Type::kFile && e->size == a.size && e->mtime_ns == a.mtime_ns)
        v.push_back({kE, "destination '" + Printable(p) +
                             "' has the size and time of one run's "
                             "source but other bytes: " +
                             Show(a) + "; that source: " + Show(*e)});
    }
  }
  return v;
}

}  // namespace model
