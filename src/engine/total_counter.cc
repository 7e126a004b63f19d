/*
 * Adds up the files and bytes a run will handle by walking its sources. Run prepares the filter
 * and the destination's identity, then starts Walk on each source; Walk lists a level, pairs its
 * entries with the destination through ListDestination and FindDst, lets CountFile add to the
 * totals, and then recurses. The snapshots, lookup index, path_, depth stack and ancestors_ are
 * shared by the whole recursion, so a level must be done with its listings before it descends. The
 * stop flag, the state and the totals are atomics because another thread uses them during the
 * walk.
 */
#include "engine/total_counter.h"

#include <fcntl.h>
#include <fnmatch.h>

#include <algorithm>
#include <cerrno>

#include "engine/path_prep.h"
#include "os/dir.h"
#include "os/fd.h"
#include "os/volume.h"
#include "util/debug.h"
#include "util/path_array.h"
#include "util/wildcard.h"

namespace engine {

namespace {

// The walk recurses once per directory level, as the reader does.
constexpr size_t kStack = 0x800000;

bool IsDir(const os::EntryInfo& e) { return e.kind == os::EntryType::kDir; }
bool IsLink(const os::EntryInfo& e) { return e.kind == os::EntryType::kSymlink; }

}  // namespace

TotalCounter::TotalCounter(Setup setup, std::function<void()> wait_runnable)
    : setup_(std::move(setup)), wait_runnable_(std::move(wait_runnable)) {}

TotalCounter::~TotalCounter() {
  // Without this the join would last until the whole count is done. The walk can only notice the
  // flag once wait_runnable_ has returned.
  Stop();
  thread_.reset();  // joins
}

bool TotalCounter::Start() {
  thread_ = os::StartThread([this] { Run(); }, kStack);
  if (!thread_) DBG("total count not started (%d)\n", errno);
  return thread_ != nullptr;
}

// When this is false the destination is neither opened nor listed, and CountFile gets a null
// counterpart for each entry.
bool TotalCounter::NeedsDestination() const {
  switch (setup_.mode) {
    case MODE_DELETE:
    case MODE_VERIFY_READ:
    case MODE_VERIFY_CHECK:
      return false;
    case MODE_VERIFY:
      return true;
    default:
      return !setup_.dup_rename && setup_.over_write != OW_ALWAYS;
  }
}

void TotalCounter::Run() {
  state_.store(COUNT_RUNNING, std::memory_order_release);
  const util::PathArray::Case names =
      setup_.fold ? util::PathArray::kCaseInsensitive : util::PathArray::kCaseSensitive;
  util::PathArray inc(names), exc(names);
  for (const auto& t : setup_.include) inc.RegisterPath(t);
  for (const auto& t : setup_.exclude) exc.RegisterPath(t);
  filter_.SetLists(inc, exc, !setup_.fold, setup_.limits);
  filter_active_ = filter_.Active();

  const bool has_dst = !setup_.dst_path.empty() && setup_.mode != MODE_DELETE &&
                       setup_.mode != MODE_VERIFY_READ && setup_.mode != MODE_VERIFY_CHECK;
  os::EntryInfo dst_info;
  // Looked up even when no entries are compared, because Walk needs the identity to stay out of a
  // destination that lies inside a source.
  dst_known_ = has_dst && os::StatAt(AT_FDCWD, setup_.dst_path.c_str(), true, &dst_info);
  if (dst_known_) {
    dst_dev_ = dst_info.dev;
    dst_ino_ = dst_info.ino;
  }
  // A deletion target that is a directory goes whole, as a copy source does
  // when the destination asks for the directory itself.
  const bool itself = setup_.copy_dir_itself || setup_.mode == MODE_DELETE;
  for (size_t i = 0; i < setup_.sources.size() && !Stopped(); ++i) {
    std::string full = setup_.sources[i];
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    PathPrep::FollowSlashedLink(setup_.sources[i], setup_.mode, &full);
    os::MountEntry m;
    const std::string root = os::FindMount(full, &m) ? m.mount_point : std::string("/");
    SourceItem it;
    os::PathStat st;
    PathPrep::DescribeSource(full, root, itself, setup_.follow && setup_.mode != MODE_DELETE, &it,
                             &st);
    if (filter_active_) {
      std::string base = it.dir_itself ? it.item : it.base_dir;
      if (base.size() > 1 && base.back() == '/') base.pop_back();
      // `i` ties the registration to this source; Walk hands the same index back to FilterCheck. A
      // source that cannot be registered is left uncounted.
      if (!filter_.RegisterRegFilter(base, it.dir_itself ? 1 : 0, i)) continue;
    }
    os::UniqueFd base;
    if (!os::OpenDirAt(AT_FDCWD, it.base_dir.c_str(), false, &base)) continue;
    os::UniqueFd dst;
    if (has_dst && NeedsDestination())
      os::OpenDirAt(AT_FDCWD, setup_.dst_path.c_str(), false, &dst);
    // A name with wildcard characters is still taken literally when an entry is really spelled
    // that way, such as a file called "a*b"; otherwise it is a pattern.
    Select sel = Select::kName;
    if (it.name == "*") {
      sel = Select::kAll;
    } else if (util::HasWildcard(it.name) &&
               os::StatType(base.get(), it.name.c_str(), false) == os::EntryType::kUnknown) {
      sel = Select::kPattern;
    }
    path_ = it.base_dir;
    depth_.Clear();
    ancestors_.clear();
    os::EntryInfo self;
    // The base directory is the first ancestor, so a followed link that leads back to it is not
    // entered.
    if (os::StatFd(base.get(), &self)) ancestors_.emplace_back(self.dev, self.ino);
    Walk(base.get(), dst.valid() ? dst.get() : -1, path_.size(), filter_.TopState(), sel, it.name,
         i);
  }
  // A stopped walk stays at COUNT_RUNNING, which marks its totals as partial. The release pairs
  // with the acquire in state(): whoever sees COUNT_COMPLETE also sees the final totals, although
  // those are added relaxed.
  if (!Stopped()) state_.store(COUNT_COMPLETE, std::memory_order_release);
}

bool TotalCounter::ListDestination(int dst_fd) {
  dst_index_.clear();
  dst_folded_.clear();
  if (dst_fd < 0) return false;
  os::DirReader dir;
  if (!dir.Open(dst_fd, ".", true) || !dst_snap_.Load(&dir, nullptr)) return false;
  // Offsets, not pointers, because dst_folded_ may move while it grows; the views are made once it
  // is complete. Names "A" and "Bc" get offsets 0 and 2.
  std::vector<size_t> offsets;
  if (setup_.fold) {
    offsets.reserve(dst_snap_.Count());
    for (size_t i = 0; i < dst_snap_.Count(); ++i) {
      offsets.push_back(dst_folded_.size());
      dst_folded_ += util::FoldCase(dst_snap_.Name(i));
      dst_folded_.push_back('\0');
    }
  }
  dst_index_.reserve(dst_snap_.Count());
  for (size_t i = 0; i < dst_snap_.Count(); ++i) {
    std::string_view key = setup_.fold ? std::string_view(dst_folded_.c_str() + offsets[i])
                                       : std::string_view(dst_snap_.Name(i));
    dst_index_.emplace_back(key, i);
  }
  std::sort(dst_index_.begin(), dst_index_.end());
  return true;
}

// The result points into dst_snap_ or at the caller's `followed`, so it must be used before the
// next destination listing is loaded. An entry the snapshot has an error for counts as absent.
const os::EntryInfo* TotalCounter::FindDst(const char* name, int dst_fd, os::EntryInfo* followed) {
  if (dst_index_.empty()) return nullptr;
  std::string_view key = name;
  if (setup_.fold) {
    fold_scratch_ = util::FoldCase(name);
    key = fold_scratch_;
  }
  // Index 0 is the lowest possible, so the search lands on the first pair with this key. If two
  // destination names fold to one key, the earlier in the snapshot is used.
  auto at = std::lower_bound(dst_index_.begin(), dst_index_.end(),
                             std::pair<std::string_view, size_t>(key, 0));
  if (at == dst_index_.end() || at->first != key) return nullptr;
  const size_t i = at->second;
  if (dst_snap_.Error(i) != 0) return nullptr;
  const os::EntryInfo& info = dst_snap_.Info(i);
  if (IsLink(info) && setup_.follow) {
    // Links are followed in this run: compare with what the link points to.
    if (os::StatAt(dst_fd, dst_snap_.Name(i), true, followed) &&
        followed->kind == os::EntryType::kFile)
      return followed;
  }
  // Also reached for a followed link whose target is gone or is no regular file: the link's own
  // entry is returned, so a link to a directory does not pass for a directory.
  return &info;
}

void TotalCounter::CountFile(const os::EntryInfo& info, const os::EntryInfo* dst) {
  const int32_t mode = setup_.mode;
  bool counted;
  if (mode == MODE_DELETE || mode == MODE_VERIFY_READ || mode == MODE_VERIFY_CHECK) {
    counted = true;
  } else if (setup_.dup_rename) {
    counted = true;
  } else if (!dst) {
    // Missing at the destination: copied, except by the commands that only
    // write onto existing files; the verify command lists it as one-sided.
    counted = mode != MODE_EXIST && mode != MODE_VERIFY;
  } else if (dst->dev == info.dev && dst->ino == info.ino) {
    counted = false;  // the destination entry is the source itself
  } else {
    bool write = setup_.over_write == OW_ALWAYS || IsDir(*dst);
    if (!write) {
      CompareStamp a{info.mtime, info.btime, int64_t(info.size)};
      CompareStamp b{dst->mtime, dst->btime, int64_t(dst->size)};
      write = IsOverWrite(setup_.over_write, setup_.cmp, a, b) != OverWrite::kSkip;
      // With links kept as links, a link facing a non-link is written even if the stamps agree.
      if (!setup_.follow && IsLink(info) != IsLink(*dst)) write = true;
    }
    // The verify command compares exactly the pairs a copy would leave.
    counted = mode == MODE_VERIFY ? !write : write;
  }
  if (!counted) return;
  files_.fetch_add(1, std::memory_order_relaxed);
  // Links and special files add to the file count but not to the bytes.
  if (info.kind != os::EntryType::kFile) return;
  // The insertion fails from the second name on: in a copy, three names of one 10-byte file add 3
  // files but 10 bytes.
  if (setup_.linkdest && info.nlink > 1 && mode != MODE_DELETE && mode != MODE_VERIFY &&
      !linked_.emplace(info.dev, info.ino).second)
    return;  // a further name of a file already counted: written as a link
  bytes_.fetch_add(info.size, std::memory_order_relaxed);
}

void TotalCounter::Walk(int fd, int dst_fd, size_t level_len, int parent_state, Select sel,
                        const std::string& sel_text, size_t index) {
  // Waits before testing the flag, so a Stop given while the walk is held takes effect as soon as
  // it is released.
  if (wait_runnable_) wait_runnable_();
  if (Stopped()) return;
  const bool depth = filter_active_ && filter_.UsesDepth();
  // Each exit after this push needs a matching Pop, or the levels above would be filtered with a
  // wrong depth.
  if (depth) depth_.Push(level_len);

  // The level's entries: all of them, the one named, or those matching.
  os::DirReader dir;
  bool listed = false;
  os::EntryInfo one;
  if (sel == Select::kName) {
    listed = os::StatAt(fd, sel_text.c_str(), false, &one);
  } else if (dir.Open(fd, ".", true)) {
    std::function<bool(const char*)> keep;
    if (sel == Select::kPattern)
      keep = [&sel_text](const char* name) { return fnmatch(sel_text.c_str(), name, 0) == 0; };
    listed = src_snap_.Load(&dir, keep);
  }
  if (!listed) {
    if (depth) depth_.Pop();
    return;
  }
  const bool compare = dst_fd >= 0 && NeedsDestination() && ListDestination(dst_fd);
  if (!compare) dst_index_.clear();

  // Directory names are copied out because the recursion reloads the snapshots, and kept by offset
  // because this string may move as it grows.
  std::string sub_names;
  std::vector<Sub> subs;
  const size_t count = sel == Select::kName ? 1 : src_snap_.Count();
  for (size_t i = 0; i < count && !Stopped(); ++i) {
    const char* name = sel == Select::kName ? sel_text.c_str() : src_snap_.Name(i);
    if (sel != Select::kName && src_snap_.Error(i) != 0) continue;
    os::EntryInfo info = sel == Select::kName ? one : src_snap_.Info(i);
    // A link whose target cannot be read stays a link and is counted as one. A deletion removes
    // the link itself, so it never looks behind it.
    if (IsLink(info) && setup_.follow && setup_.mode != MODE_DELETE) {
      os::EntryInfo target;
      if (os::StatAt(fd, name, true, &target)) {
        info = target;
        info.nlink = 1;  // what a link leads to is a file of its own
      }
    }
    int state = filter::kIncluded;
    if (filter_active_) {
      // Cuts off the previous entry's name: with "/src/" as the level, level_len is 5 and entry
      // "a" gives "/src/a".
      path_.resize(level_len);
      path_ += name;
      state = filter_.FilterCheck(path_, depth_, IsDir(info), info.mtime, int64_t(info.size),
                                  parent_state, index);
      if (state == filter::kExcluded || state == filter::kInternalError) continue;
    }
    os::EntryInfo followed;
    const os::EntryInfo* dst = compare ? FindDst(name, dst_fd, &followed) : nullptr;
    if (IsDir(info)) {
      if (dst_known_ && info.dev == dst_dev_ && info.ino == dst_ino_) continue;
      // Compares only with the directories on the way down. This ends loops, but a directory
      // reached through two separate branches is counted in both.
      if (std::find(ancestors_.begin(), ancestors_.end(), std::make_pair(info.dev, info.ino)) !=
          ancestors_.end())
        continue;
      subs.push_back(Sub{sub_names.size(), state, dst && IsDir(*dst)});
      sub_names += name;
      sub_names.push_back('\0');
      continue;
    }
    CountFile(info, dst);
  }

  for (const Sub& s : subs) {
    if (Stopped()) break;
    const char* name = sub_names.c_str() + s.name_off;
    // The commands that only write onto existing files, and the verify
    // command, have nothing to do below a directory the destination lacks.
    const bool needs_dst_dir = setup_.mode == MODE_EXIST || setup_.mode == MODE_VERIFY;
    if (needs_dst_dir && !s.has_dst) continue;
    os::UniqueFd sub;
    if (!os::OpenDirAt(fd, name, !setup_.follow || setup_.mode == MODE_DELETE, &sub)) continue;
    os::UniqueFd sub_dst;
    // If this does not open, the level below gets -1 and its files have no counterpart.
    if (s.has_dst && dst_fd >= 0) os::OpenDirAt(dst_fd, name, true, &sub_dst);
    if (needs_dst_dir && !sub_dst.valid()) continue;
    os::EntryInfo self;
    // Taken from the open handle, so it identifies the directory really entered. If it fails
    // nothing is pushed, hence the conditional pop after the recursion.
    const bool known = os::StatFd(sub.get(), &self);
    if (known) ancestors_.emplace_back(self.dev, self.ino);
    path_.resize(level_len);
    path_ += name;
    path_ += '/';
    // The source's name or pattern selects at the top level only; below it the filter alone
    // decides, starting from this directory's state.
    Walk(sub.get(), sub_dst.valid() ? sub_dst.get() : -1, path_.size(), s.state, Select::kAll,
         sel_text, index);
    if (known) ancestors_.pop_back();
  }
  if (depth) depth_.Pop();
}

}  // namespace engine
