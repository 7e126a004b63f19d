/*
 * Compiles include and exclude items into pattern sets per source and decides from them, together
 * with the date and size limits, whether an entry is taken, skipped or only entered. SetLists
 * stores the items, RegisterRegFilter builds a source's context from them, and FilterCheck reads
 * that context without changing it, so the calls must come in that order. Mode bits gathered
 * during registration let a check pass over kinds of pattern that no source has.
 */
#include "filter/path_filter.h"

#include <algorithm>

#include "util/debug.h"

namespace filter {
namespace {

bool IsSep(char c) { return c == '/' || c == '\\'; }

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

PathArray SplitPatternList(std::string_view text, bool case_sensitive) {
  PathArray list(case_sensitive ? PathArray::kCaseSensitive : PathArray::kCaseInsensitive);
  list.RegisterMultiPath(text, ";");
  return list;
}

void PathFilter::SetLists(const PathArray& include, const PathArray& exclude, bool case_sensitive,
                          const DateSizeLimits& limits) {
  include_ = include;
  exclude_ = exclude;
  case_sensitive_ = case_sensitive;
  limits_ = limits;
  // Contexts hold sets compiled from the previous lists, so they go with them; RegisterItem sets
  // the pattern bits of mode_ anew.
  contexts_.clear();
  mode_ = 0;
  if (limits.HasDate()) mode_ |= FM_DATE;
  if (limits.HasSize()) mode_ |= FM_SIZE;
  has_absolute_ = false;
  // A leading '/' may mean anchored or absolute, and only a base can tell, so one such item is
  // enough to make bases count.
  for (const PathArray* list : {&include_, &exclude_}) {
    for (int i = 0; i < list->Num(); i++) {
      if (!list->Path(i).empty() && list->Path(i)[0] == '/') has_absolute_ = true;
    }
  }
}

bool PathFilter::Fail(const std::string& item) {
  if (error_sink_) error_sink_(kBadPatternText, item);
  return false;
}

bool PathFilter::UnderBase(const Context& ctx, std::string_view text,
                           std::string_view* rest) const {
  if (!ctx.has_base) return false;
  const size_t n = ctx.base.size();
  // The character after the base must be '/', so "/data/srcx" is not under "/data/src". When the
  // text is the base itself, `rest` ends up empty.
  if (text.size() < n || (text.size() > n && text[n] != '/')) return false;
  std::string_view head = text.substr(0, n);
  if (case_sensitive_ ? head != ctx.base : !EqualNoCase(head, ctx.base)) return false;
  *rest = text.substr(n);
  return true;
}

// With base "/data/src", the item "/data/src/docs/" is cut to "/docs/", loses both separators and
// is filed as the anchored directory pattern "docs" of depth 0.
bool PathFilter::RegisterItem(std::string_view item, bool is_include, Context* ctx) {
  std::string_view p = item;
  if (p.size() >= 2 && p[0] == '/' && p[1] == '/') {
    // Explicitly absolute.
    std::string_view rest;
    if (!UnderBase(*ctx, p.substr(1), &rest)) {
      DBG("no match base=%s path=%.*s\n", ctx->base.c_str(), static_cast<int>(p.size()), p.data());
      return is_include ? Fail(std::string(item)) : true;
    }
    p = rest;
    DBG("reg base=%s path=%.*s len=%d\n", ctx->base.c_str(), static_cast<int>(p.size()), p.data(),
        static_cast<int>(p.size()));
  } else if (!p.empty() && p[0] == '/') {
    std::string_view rest;
    // Lying outside the base is no error with a single '/': the item stays an ordinary anchored
    // pattern.
    if (UnderBase(*ctx, p, &rest)) {
      p = rest;
      DBG("reg base=%s path=%.*s len=%d\n", ctx->base.c_str(), static_cast<int>(p.size()), p.data(),
          static_cast<int>(p.size()));
    }
  }
  if (p.empty()) return is_include ? Fail(std::string(item)) : true;  // the base itself

  bool anchored = IsSep(p.front());
  if (anchored) p.remove_prefix(1);
  bool dir = !p.empty() && IsSep(p.back());
  if (dir) p.remove_suffix(1);
  if (p.empty()) return Fail(std::string(item));
  int depth = PatternDepth(p);
  if (depth < 0) return Fail(std::string(item));

  auto& sets = ctx->sets[VecIndex(!is_include, dir, anchored)];
  // Slots for depths without a pattern stay null, so readers test the pointer first.
  if (sets.size() <= static_cast<size_t>(depth)) sets.resize(depth + 1);
  if (!sets[depth]) sets[depth] = std::make_unique<PatternSet>(case_sensitive_);
  if (!sets[depth]->Add(p)) return Fail(std::string(item));
  mode_ |= is_include ? (dir ? FM_INC_DIR : FM_INC_FILE) : (dir ? FM_EXC_DIR : FM_EXC_FILE);
  return true;
}

bool PathFilter::RegisterFilterList(const PathArray& list, bool is_include, Context* ctx) {
  for (int i = 0; i < list.Num(); i++) {
    if (!RegisterItem(list.Path(i), is_include, ctx)) return false;
  }
  return true;
}

bool PathFilter::RegisterRegFilter(std::string_view base, int depth, size_t index) {
  DBG("RegisterRegFilter idx=%d depth=%d src=%.*s\n", static_cast<int>(index), depth,
      static_cast<int>(base.size()), base.data());
  std::string_view trimmed = TrimTrailingSlashes(base);
  // Taken from the untrimmed text: the base "/" trims to nothing yet still counts as a base, with
  // every absolute item under it.
  bool has_base = !base.empty();
  auto same_base = [&](const Context& c) {
    if (!has_absolute_) return true;  // no item can depend on the base
    if (c.has_base != has_base) return false;
    return case_sensitive_ ? c.base == trimmed : EqualNoCase(c.base, trimmed);
  };
  if (index < contexts_.size() && contexts_[index]) {
    const Context& c = *contexts_[index];
    if (!(mode_ & FM_PATHS) || (c.depth == depth && same_base(c))) {
      DBG("already reg(%p)\n", static_cast<const void*>(&c));
      return true;
    }
  }
  // A different context at this index is dropped along with all later ones, so sources should be
  // registered in ascending order.
  if (contexts_.size() > index) {
    DBG("reset reg(%d)\n", static_cast<int>(index));
    contexts_.resize(index);
  }
  std::shared_ptr<Context> last;
  // Skipped indexes are null. Only the nearest earlier context is compared, so with absolute items
  // the bases A, B, A build three contexts.
  for (auto it = contexts_.rbegin(); it != contexts_.rend() && !last; ++it) last = *it;
  contexts_.resize(index + 1);
  if (last && last->depth == depth && same_base(*last)) {
    DBG("already reg2(%p)\n", static_cast<const void*>(last.get()));
    contexts_[index] = last;
    return true;
  }
  auto ctx = std::make_shared<Context>();
  ctx->base = std::string(trimmed);
  ctx->has_base = has_base;
  ctx->depth = depth;
  if (!RegisterFilterList(include_, true, ctx.get()) ||
      !RegisterFilterList(exclude_, false, ctx.get())) {
    contexts_.resize(index);
    return false;
  }
  contexts_[index] = std::move(ctx);
  return true;
}

// Needs rel_depth of at least 1, or rel_depth - 1 wraps; FilterCheck sees to that. For
// "/data/src/a/src/m.txt" with positions 10, 12 and 16, a floating pattern of depth 1 starts at 12
// and sees "src/m.txt".
bool PathFilter::MatchAny(const Context& ctx, int vec, std::string_view path,
                          const DepthStack& depth, size_t rel_depth) const {
  const size_t d = depth.size();
  // Floating sets of depth n see the last n + 1 components.
  const auto& floating = ctx.sets[vec & ~1];
  // The cap at rel_depth keeps patterns from reaching up into the base.
  for (size_t n = std::min(floating.size(), rel_depth); n-- > 0;) {
    const PatternSet* set = floating[n].get();
    if (set && !set->empty() && set->Match(path.substr(depth.at(d - 1 - n)))) return true;
  }
  // The anchored set of the entry's own depth sees the whole relative path.
  const auto& anchored = ctx.sets[vec | 1];
  if (rel_depth - 1 < anchored.size()) {
    const PatternSet* set = anchored[rel_depth - 1].get();
    if (set && !set->empty() && set->Match(path.substr(depth.at(d - rel_depth)))) return true;
  }
  return false;
}

int PathFilter::FilterCheck(std::string_view path, const DepthStack& depth, bool is_dir,
                            int64_t write_time, int64_t size, int parent_state,
                            size_t index) const {
  if (mode_ == 0) return kIncluded;
  if (!is_dir && (mode_ & (FM_DATE | FM_SIZE)) && !WithinDateSize(limits_, write_time, size)) {
    return kExcluded;
  }
  if (!(mode_ & FM_PATHS)) return kIncluded;
  if (index >= contexts_.size() || !contexts_[index]) return kInternalError;
  const Context& ctx = *contexts_[index];
  const size_t o = static_cast<size_t>(ctx.depth), d = depth.size();
  // Above the patterns' base: the item a source names as a whole (a
  // directory, or a link to one copied as a link), whose own name is never
  // filtered.
  if (o >= d) return is_dir ? parent_state : kIncluded;
  // A file in a directory that was only entered is refused even when a file pattern fits:
  // "/docs/;*.md" takes no .md file outside docs.
  if (!is_dir && parent_state != kIncluded) return kExcluded;
  const size_t v = d - o;

  // Tested before the inherited state, so an exclude also cuts into an included directory.
  if ((mode_ & (is_dir ? FM_EXC_DIR : FM_EXC_FILE)) &&
      MatchAny(ctx, VecIndex(true, is_dir, false), path, depth, v)) {
    return kExcluded;
  }
  if (is_dir && parent_state == kIncluded) return kIncluded;
  // Without include patterns of this kind the parent's state carries over; a file gets here only
  // under kIncluded.
  if (!(mode_ & (is_dir ? FM_INC_DIR : FM_INC_FILE))) return parent_state;
  if (MatchAny(ctx, VecIndex(false, is_dir, false), path, depth, v)) return kIncluded;
  if (!is_dir) return kExcluded;

  // A directory not included itself is still entered when an include pattern
  // could match something below it.
  for (const auto& set : ctx.sets[VecIndex(false, true, false)]) {
    if (set && !set->empty()) return kEnterOnly;
  }
  const auto& anchored = ctx.sets[VecIndex(false, true, true)];
  std::string_view rel = path.substr(depth.at(o));
  // Only patterns with more components than the entry matter here. For "/a/b/" and the directory
  // "a", v is 1 and anchored[1] holds "a/b", whose partial match gives kEnterOnly.
  for (size_t n = v; n < anchored.size(); n++) {
    bool partial = false;
    if (anchored[n] && !anchored[n]->empty()) {
      anchored[n]->Match(rel, &partial);
      if (partial) return kEnterOnly;
    }
  }
  return kExcluded;
}

}  // namespace filter
