// The include/exclude filter of a run: decides for every directory entry the
// engine meets whether it takes part, by the run's wildcard pattern lists
// (see pattern_set.h for the pattern language) and its date and size limits.
//
// Pattern items. A list text is split at ';' (a double-quoted stretch may
// hold ';'). In an item:
//  - a leading '/' or '\' anchors it at the top of the source (the
//    separator is removed); otherwise it floats and is matched against the
//    last components of a path, as many as the item has;
//  - a trailing '/' or '\' makes it a directory pattern (removed too);
//    items without one are file patterns;
//  - the number of separators outside brackets is its depth;
//  - an absolute item names a path under the filter base: an item that
//    starts with the base path itself ("/data/src/x" for the base
//    "/data/src") has the base cut off and becomes anchored ("/x"). An item
//    written with a leading "//" is always taken as absolute ("//data/src/x"
//    is /data/src/x): when it lies outside the base, an include item fails
//    registration and an exclude item is ignored for that source.
//
// Results of FilterCheck: kExcluded (1), kIncluded (2), kEnterOnly (3): a
// directory that is not itself included but may hold included entries; enter
// it, but take none of its own files unless a deeper check includes them.
// kInternalError (0) is a caller bug: a file checked at or above the base
// depth.
//
// Depth stacks: the caller keeps one DepthStack per path buffer and pushes
// the position where the names of a directory level begin when it enters the
// directory, popping when it leaves, as long as UsesDepth() is true.
//
// Threads: construction, SetLists and RegisterRegFilter run on one thread at
// a time and not while FilterCheck runs; FilterCheck and the accessors are
// const and may run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filter/date_size_filter.h"
#include "filter/pattern_set.h"
#include "util/path_array.h"

namespace filter {

// The message reported for a malformed or oversized item.
inline constexpr const char kBadPatternText[] = "Bad or Too long windcard string";

// Filter-mode bits.
constexpr uint32_t FM_INC_FILE = 0x1;
constexpr uint32_t FM_EXC_FILE = 0x2;
constexpr uint32_t FM_INC_DIR = 0x4;
constexpr uint32_t FM_EXC_DIR = 0x8;
constexpr uint32_t FM_DATE = 0x10;
constexpr uint32_t FM_SIZE = 0x20;
constexpr uint32_t FM_PATHS = FM_INC_FILE | FM_EXC_FILE | FM_INC_DIR | FM_EXC_DIR;

constexpr int kInternalError = 0;
constexpr int kExcluded = 1;
constexpr int kIncluded = 2;
constexpr int kEnterOnly = 3;

// Name positions of the directory levels of one path buffer.
class DepthStack {
 public:
  void Push(size_t name_pos) { pos_.push_back(name_pos); }
  void Pop() {
    if (!pos_.empty()) pos_.pop_back();
  }
  void Clear() { pos_.clear(); }
  size_t size() const { return pos_.size(); }
  size_t at(size_t level) const { return pos_[level]; }

 private:
  std::vector<size_t> pos_;
};

inline void PushDepth(DepthStack* stack, size_t name_pos) { stack->Push(name_pos); }
inline void PopDepth(DepthStack* stack) { stack->Pop(); }

// Splits a list text into pattern items (';' separated, quotes group).
util::PathArray SplitPatternList(std::string_view text, bool case_sensitive);

class PathFilter {
 public:
  // Receives the fatal error of a bad item: the message and the item.
  using ErrorSink = std::function<void(const char* message, const std::string& item)>;

  PathFilter() = default;
  PathFilter(const PathFilter&) = delete;
  PathFilter& operator=(const PathFilter&) = delete;

  // Sets the run's pattern lists, case mode and limits, dropping every
  // registered context. `case_sensitive` is decided by the engine for the run
  // (exact names unless a volume of the run folds case).
  void SetLists(const util::PathArray& include, const util::PathArray& exclude, bool case_sensitive,
                const DateSizeLimits& limits);
  void SetErrorSink(ErrorSink sink) { error_sink_ = std::move(sink); }

  // Prepares the context of source `index`. `base` is the absolute directory
  // whose entries are the first level the patterns see; `depth` is the number
  // of levels at the top of the depth stack that are never filtered (0 when
  // the source names a directory's contents, 1 when the directory is taken
  // as a whole: its own name is not filtered). False after reporting a bad
  // item through the error sink.
  bool RegisterRegFilter(std::string_view base, int depth, size_t index);

  // Decides an entry. `path` ends with the entry's name; the depth stack's
  // positions index into it. `parent_state` is the result of the directory
  // holding the entry (TopState() at the top of a source).
  int FilterCheck(std::string_view path, const DepthStack& depth, bool is_dir, int64_t write_time,
                  int64_t size, int parent_state, size_t index) const;

  // The state of a source's top level: kEnterOnly when include-directory
  // patterns exist, kIncluded otherwise.
  int TopState() const { return (mode_ & FM_INC_DIR) ? kEnterOnly : kIncluded; }
  uint32_t mode() const { return mode_; }
  // True when the run filters at all: limits are set or pattern items were
  // given. The pattern bits of mode() are only known once a source has been
  // registered, so the items themselves decide here.
  bool Active() const { return mode_ != 0 || include_.Num() > 0 || exclude_.Num() > 0; }
  // True when callers must keep depth stacks.
  bool UsesDepth() const { return (mode_ & FM_PATHS) != 0; }

 private:
  // Pattern-set vectors: include/exclude x file/directory x floating/anchored.
  static int VecIndex(bool exclude, bool dir, bool anchored) {
    return (exclude ? 4 : 0) | (dir ? 2 : 0) | (anchored ? 1 : 0);
  }
  struct Context {
    std::string base;  // without a trailing '/'; folded when matching folds case
    bool has_base = false;
    int depth = 0;
    std::vector<std::unique_ptr<PatternSet>> sets[8];  // indexed by pattern depth
  };

  bool RegisterFilterList(const util::PathArray& list, bool is_include, Context* ctx);
  bool RegisterItem(std::string_view item, bool is_include, Context* ctx);
  bool Fail(const std::string& item);
  // Whether `text` lies under the context's base; sets `rest` to what follows
  // the base (starting with '/').
  bool UnderBase(const Context& ctx, std::string_view text, std::string_view* rest) const;
  bool MatchAny(const Context& ctx, int vec, std::string_view path, const DepthStack& depth,
                size_t rel_depth) const;

  util::PathArray include_, exclude_;
  bool case_sensitive_ = true;
  bool has_absolute_ = false;  // some item may be absolute: bases matter
  DateSizeLimits limits_;
  uint32_t mode_ = 0;
  std::vector<std::shared_ptr<Context>> contexts_;
  ErrorSink error_sink_;
};

}  // namespace filter
