#include "model/expect.h"

#include <vector>

namespace model {

const char* WantName(Want w) {
  switch (w) {
    case Want::kSame:
      return "unchanged";
    case Want::kCopy:
      return "a copy of the source";
    case Want::kSameOrCopy:
      return "unchanged or a copy of the source";
    case Want::kGone:
      return "removed";
    case Want::kSameOrGone:
      return "unchanged or removed";
    case Want::kDir:
      return "a directory";
    case Want::kAny:
      return "anything";
  }
  return "?";
}

std::string Parent(const std::string& rel) {
  const size_t i = rel.rfind('/');
  return i == std::string::npos ? "" : rel.substr(0, i);
}

namespace {

using Children = std::map<std::string, std::vector<std::string>>;

Children Index(const Tree& t) {
  Children c;
  for (const auto& [rel, e] : t)
    if (!rel.empty()) c[Parent(rel)].push_back(rel);
  return c;
}

// Modification times are compared in the engine's 100 ns units.
int64_t Ticks(int64_t ns) { return ns / 100; }

class Model {
 public:
  Model(const Case& c, const Tree& src, const Tree& dst, const std::map<std::string, Entry>& f)
      : c_(c), src_(src), dst_(dst), sc_(Index(src)), dc_(Index(dst)) {
    ex_.followed = f;
  }

  Expect Run() {
    Walk();
    if (c_.linkdest) LinksToEqualCopies();
    return ex_;
  }

 private:
  // A source file with several names, one of which was found equal at the
  // destination: the names copied become links to that destination file.
  void LinksToEqualCopies() {
    std::map<uint64_t, bool> skipped;
    for (const auto& [p, e] : src_)
      if (e.type == Type::kFile && e.nlink > 1 && Dst(p)) {
        auto it = ex_.dst.find(p);
        if (it == ex_.dst.end() || it->second.want == Want::kSame) skipped[e.ino] = true;
      }
    for (auto& [p, it] : ex_.dst) {
      const Entry* e = Src(p);
      if (e && e->nlink > 1 && skipped.count(e->ino) && it.want == Want::kCopy)
        it.want = Want::kAny;
    }
  }

  void Walk() {
    const bool writes = Writes(c_.cmd);
    if (c_.cmd == Cmd::kDelete) {
      ex_.src[""] = Want::kSameOrGone;
      Delete("", c_.filters.TopState());
    } else if (writes) {
      const bool exist_mode = c_.cmd == Cmd::kExistDiff || c_.cmd == Cmd::kExistUpdate;
      if (exist_mode && !dst_.count("")) Allow("the destination is missing");
      // The destination's own directory is made or entered; its attributes
      // are a copy's only when /to= ends in '/' (the source directory
      // itself is copied).
      if (!exist_mode || dst_.count("")) {
        // With a filter the source directory itself is made only once
        // something in it is copied.
        ex_.dst[""] = c_.dst_slash && !c_.filters.Any() ? Expect::Item{Want::kCopy, ""}
                                                        : Expect::Item{Want::kDir, ""};
        if (c_.dst_slash && dst_.count("")) ex_.dst[""] = {Want::kDir, ""};
      }
      if (dst_.count("") && dst_.at("").type != Type::kDir) {
        ex_.dst[""] = {Want::kSame, ""};
        Error("the destination is not a directory");
      } else {
        bool maybe = false;
        Dir("", c_.filters.TopState(), &maybe);
      }
      if (IsMove(c_.cmd)) ex_.src[""] = Want::kSameOrGone;
    } else if (c_.cmd == Cmd::kVerify) {
      Verify("", c_.filters.TopState());
      if (!dst_.count("")) Allow("the destination is missing");
    }
  }

  void Error(const std::string& why) {
    ex_.error_expected = true;
    ex_.error_allowed = true;
    if (ex_.why_error.empty()) ex_.why_error = why;
  }
  void Allow(const std::string& why) {
    ex_.error_allowed = true;
    if (ex_.why_allowed.empty()) ex_.why_allowed = why;
  }
  const Entry* Src(const std::string& p) const {
    auto it = src_.find(p);
    return it == src_.end() ? nullptr : &it->second;
  }
  const Entry* Dst(const std::string& p) const {
    auto it = dst_.find(p);
    return it == dst_.end() ? nullptr : &it->second;
  }
  // Leaves a subtree as it is on both sides.
  void Keep(const std::string& p) {
    ex_.dst.erase(p);
    ex_.src.erase(p);
    for (const Tree* t : {&src_, &dst_})
      for (auto it = t->lower_bound(p + "/"); it != t->end() && it->first.rfind(p + "/", 0) == 0;
           ++it) {
        ex_.dst.erase(it->first);
        ex_.src.erase(it->first);
      }
  }
  // A mirror replaces a destination entry of another type than the source's
  // (the old tree deleted as the filter allows), or reports that it cannot
  // and leaves it: the destination side may end either way, the source
  // side stays as it is. (Which entries of the old tree the filter keeps is
  // not modelled here.)
  void ReplacedOrKept(const std::string& p) {
    // (A move may then move the source there; what it removes must have
    // arrived, which the invariants check.)
    const bool move = IsMove(c_.cmd);
    ex_.dst[p] = {Want::kAny, ""};
    if (move) ex_.src[p] = Want::kSameOrGone;
    for (const Tree* t : {&src_, &dst_})
      for (auto it = t->lower_bound(p + "/"); it != t->end() && it->first.rfind(p + "/", 0) == 0;
           ++it) {
        ex_.dst[it->first] = {Want::kAny, ""};
        if (move && t == &src_) ex_.src[it->first] = Want::kSameOrGone;
      }
  }
  void AnyBelow(const std::string& p) {
    for (const Tree* t : {&src_, &dst_})
      for (auto it = t->lower_bound(p + "/"); it != t->end() && it->first.rfind(p + "/", 0) == 0;
           ++it) {
        ex_.dst[it->first] = {Want::kAny, ""};
        ex_.src[it->first] = Want::kSameOrGone;
      }
  }

  bool OverWrite(const Entry& s, const Entry& d) const {
    switch (Policy(c_.cmd)) {
      case 1:
        return false;
      case 2:
        return s.size != d.size || Ticks(s.mtime_ns) != Ticks(d.mtime_ns);
      case 3:
        return Ticks(s.mtime_ns) > Ticks(d.mtime_ns);
      default:
        return true;
    }
  }

  // Returns true when everything below `p` leaves the source (a move);
  // sets `*maybe` when that depends on what olx chose.
  bool Dir(const std::string& p, int state, bool* maybe) {
    const bool move = IsMove(c_.cmd);
    const bool exist_mode = c_.cmd == Cmd::kExistDiff || c_.cmd == Cmd::kExistUpdate;
    bool all_gone = true;
    auto sc = sc_.find(p);
    std::vector<std::string> kids = sc == sc_.end() ? std::vector<std::string>() : sc->second;
    for (const std::string& k : kids) {
      Entry e = src_.at(k);
      bool follows_dir = false;
      if (c_.Follows() && e.type == Type::kLink) {
        auto f = ex_.followed.find(k);
        if (f == ex_.followed.end()) {
          // A dangling link cannot be followed: it is left out, with or
          // without an error.
          Allow("a dangling link with /reparse=FALSE");
          ex_.dst[k] = {Want::kSame, ""};
          ex_.src[k] = Want::kSame;
          all_gone = false;
          continue;
        }
        if (f->second.type == Type::kDir)
          follows_dir = true;
        else
          e = f->second;
      }
      const bool is_dir = e.type == Type::kDir || follows_dir;
      const int st = c_.filters.Check(k, is_dir, e.mtime_ns, int64_t(e.size), state);
      if (follows_dir) {
        // What a followed directory link holds is not modelled.
        if (st == kExcluded) {
          Keep(k);
          all_gone = false;
          continue;
        }
        Allow("a link to a directory followed");
        ex_.dst[k] = {Want::kAny, ""};
        ex_.src[k] = Want::kSameOrGone;
        AnyBelow(k);
        all_gone = false;
        continue;
      }
      if (st == kExcluded) {
        Keep(k);
        all_gone = false;
        continue;
      }
      const Entry* d = Dst(k);
      if (is_dir) {
        if (d && d->type != Type::kDir) {
          Allow("a directory where the destination has a " + std::string(TypeName(d->type)));
          // A link planted at the destination is replaced, by any command.
          if (IsMirror(c_.cmd) || d->type == Type::kLink)
            ReplacedOrKept(k);
          else
            Keep(k);
          all_gone = false;
          continue;
        }
        if (exist_mode && !d) {
          Keep(k);
          continue;
        }
        // With a filter a directory may be made only once something in it
        // is copied.
        if (st == kIncluded && !c_.filters.Any())
          ex_.dst[k] = {d ? Want::kDir : Want::kCopy, k};
        else
          ex_.dst[k] = {Want::kDir, k};
        if (d) ex_.dst[k] = {Want::kDir, k};
        bool inner_maybe = false;
        const bool gone = Dir(k, st, &inner_maybe) && st == kIncluded;
        // A move removes a directory only once it is at the destination,
        // which (with a filter) it may not be.
        const bool made_maybe = ex_.dst[k].want == Want::kDir && !d;
        if (move)
          ex_.src[k] = (inner_maybe || made_maybe) && st == kIncluded ? Want::kSameOrGone
                       : gone                                         ? Want::kGone
                                                                      : Want::kSame;
        all_gone &= gone;
        *maybe |= (inner_maybe || made_maybe) && st == kIncluded;
        continue;
      }
      if (e.type == Type::kFifo && c_.Follows()) {
        Allow("a FIFO with /reparse=FALSE");
        ex_.dst[k] = {Want::kSameOrCopy, k};
        if (move) ex_.src[k] = Want::kSameOrGone;
        *maybe = true;
        continue;
      }
      bool write;
      Want w = Want::kCopy;
      if (!d) {
        write = !exist_mode;
      } else if (d->type == Type::kDir) {
        // Whether the overwrite rule even looks at it depends on the
        // directory's size and time; a command that always overwrites must
        // say it cannot.
        const std::string why =
            "a " + std::string(TypeName(e.type)) + " where the destination has a directory";
        if (Policy(c_.cmd) == 5)
          Error(why);
        else
          Allow(why);
        if (IsMirror(c_.cmd))
          ReplacedOrKept(k);
        else
          Keep(k);
        all_gone = false;
        continue;
      } else if (d->dev == e.dev && d->ino == e.ino && (!c_.Follows() || e.type == Type::kFile)) {
        // The destination entry is the source itself (a hard link of it):
        // the pair counts as copied, and a move removes the source's name.
        // Through the fault file system olx cannot tell: the name may then
        // get a copy of its own.
        write = c_.identity_hidden;
        w = Want::kSameOrCopy;
      } else {
        write = OverWrite(e, *d);
        if (!c_.Follows() && (e.type == Type::kLink) != (d->type == Type::kLink)) write = true;
        // With /reparse=FALSE a destination link is compared as what it
        // leads to.
        if (c_.Follows() && d->type == Type::kLink) {
          // Compared as what it leads to, which the model does not follow
          // on the destination side: it may be written or not.
          write = true;
          w = Want::kSameOrCopy;
        }
        if (e.type != d->type && e.type != Type::kLink && d->type != Type::kLink)
          w = Want::kSameOrCopy;
      }
      if (write) {
        ex_.dst[k] = {w, k};
        if (move) ex_.src[k] = Want::kGone;
      } else {
        ex_.dst[k] = {Want::kSame, ""};
        if (move) {
          const bool kept = Policy(c_.cmd) == 1 || exist_mode;
          ex_.src[k] = kept ? Want::kSame : Want::kGone;
          all_gone &= !kept;
        }
      }
    }
    if (IsMirror(c_.cmd) && Dst(p) && Dst(p)->type == Type::kDir) MirrorDelete(p, state);
    return all_gone;
  }

  // Entries of the destination directory `p` that the source lacks.
  void MirrorDelete(const std::string& p, int state) {
    auto dc = dc_.find(p);
    if (dc == dc_.end()) return;
    for (const std::string& k : dc->second) {
      if (Src(k)) continue;
      DeleteDst(k, state);
    }
  }

  // Returns true when the destination entry `k` goes as a whole.
  bool DeleteDst(const std::string& k, int parent_state) {
    const Entry& d = dst_.at(k);
    const bool is_dir = d.type == Type::kDir;
    const int st = c_.filters.Check(k, is_dir, d.mtime_ns, int64_t(d.size), parent_state);
    // Following links, olx judges a destination link by what it leads to,
    // which the model does not look at: a date or size filter may keep it
    // or let it go.
    if (c_.Follows() && d.type == Type::kLink && c_.filters.DateOrSize()) {
      ex_.dst[k] = {Want::kSameOrGone, ""};
      return false;
    }
    if (st == kExcluded) {
      Keep(k);
      return false;
    }
    if (!is_dir) {
      ex_.dst[k] = {Want::kGone, ""};
      return true;
    }
    bool all = true;
    auto dc = dc_.find(k);
    if (dc != dc_.end())
      for (const std::string& x : dc->second) all &= DeleteDst(x, st);
    const bool gone = all && st == kIncluded;
    ex_.dst[k] = {gone ? Want::kGone : Want::kDir, ""};
    return gone;
  }

  // Returns true when `p`'s whole contents go.
  bool Delete(const std::string& p, int state) {
    bool all = true;
    auto sc = sc_.find(p);
    if (sc == sc_.end()) return true;
    for (const std::string& k : sc->second) {
      const Entry& e = src_.at(k);
      const bool is_dir = e.type == Type::kDir;
      const int st = c_.filters.Check(k, is_dir, e.mtime_ns, int64_t(e.size), state);
      if (st == kExcluded) {
        Keep(k);
        all = false;
        continue;
      }
      if (!is_dir) {
        ex_.src[k] = Want::kGone;
        continue;
      }
      bool inside = Delete(k, st);
      // With only file patterns to include, directories stay.
      bool only_files = !c_.filters.include.empty() && c_.filters.TopState() == kIncluded;
      const bool gone = inside && st == kIncluded && !only_files;
      ex_.src[k] = gone ? Want::kGone : (inside ? Want::kSameOrGone : Want::kSame);
      all &= gone;
    }
    return all;
  }

  void Verify(const std::string& p, int state) {
    auto sc = sc_.find(p);
    if (sc == sc_.end()) return;
    for (const std::string& k : sc->second) {
      const Entry& e = src_.at(k);
      const bool is_dir = e.type == Type::kDir;
      const int st = c_.filters.Check(k, is_dir, e.mtime_ns, int64_t(e.size), state);
      if (st == kExcluded) continue;
      const Entry* d = Dst(k);
      if (is_dir) {
        if (d && d->type == Type::kDir) Verify(k, st);
        if (d && d->type != Type::kDir) Allow("types differ");
        continue;
      }
      if (!d) continue;
      if (d->type != e.type) {
        Allow("types differ");
        continue;
      }
      if (e.type == Type::kFile && e.size == d->size && Ticks(e.mtime_ns) == Ticks(d->mtime_ns) &&
          e.digest != d->digest)
        Error("a pair equal in size and time holds other bytes");
      if (e.type != Type::kFile) Allow("a link or FIFO compared");
    }
  }

  const Case& c_;
  const Tree& src_;
  const Tree& dst_;
  Children sc_, dc_;
  Expect ex_;
};

}  // namespace

Expect ComputeExpect(const Case& c, const Tree& src, const Tree& dst,
                     const std::map<std::string, Entry>& followed) {
  return Model(c, src, dst, followed).Run();
}

}  // namespace model
