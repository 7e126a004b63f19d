#include "engine/dir_snapshot.h"

#include <cerrno>
#include <deque>

#include "os/thread.h"
#include "util/condition.h"

namespace engine {

namespace {

// Helper threads besides the caller; more than the CPUs, so that a cold
// directory has several inode reads in flight.
constexpr int kHelpers = 3;

}  // namespace

void DirSnapshot::Block::Stat(int dirfd) {
  for (Ent& ent : ents) {
    if (!os::StatAt(dirfd, names.data() + ent.name_off, false, &ent.info)) ent.err = errno;
  }
}

// Helper threads that stat the blocks handed to them. The queue and the
// count of unfinished blocks are guarded by `cond_`; the caller waits until
// every block it handed over is finished, which also makes the results
// visible to it.
class DirSnapshot::Crew {
 public:
  Crew() = default;
  ~Crew() {
    {
      util::ConditionLock l(cond_);
      quit_ = true;
    }
    cond_.Notify();
    threads_.clear();  // joins
  }

  // Starts the helpers; false when none could be started.
  bool Start() {
    for (int i = 0; i < kHelpers; ++i) {
      auto t = os::StartThread([this] { HelperLoop(); }, 256 * 1024);
      if (!t) break;
      threads_.push_back(std::move(t));
    }
    return !threads_.empty();
  }

  // Begins a directory whose entries are stated relative to `dirfd`.
  void Begin(int dirfd) {
    util::ConditionLock l(cond_);
    fd_ = dirfd;
    ++gen_;
  }

  void Hand(Block* b) {
    {
      util::ConditionLock l(cond_);
      queue_.push_back(b);
      ++pending_;
    }
    cond_.Notify();
  }

  // The caller stats blocks still waiting, then waits for the rest.
  void Finish(int dirfd) {
    util::ConditionLock l(cond_);
    while (!queue_.empty()) {
      Block* b = queue_.front();
      queue_.pop_front();
      cond_.UnLock();
      b->Stat(dirfd);
      cond_.Lock();
      --pending_;
    }
    while (pending_ > 0) cond_.Wait();
  }

 private:
  void HelperLoop() {
    uint64_t gen = 0;
    os::UniqueFd own;  // this thread's descriptor of the current directory
    util::ConditionLock l(cond_);
    for (;;) {
      while (queue_.empty() && !quit_) cond_.Wait();
      if (quit_) return;
      Block* b = queue_.front();
      queue_.pop_front();
      if (gen != gen_) {
        // Threads sharing one descriptor would contend for its reference
        // count on every call, so each opens the directory for itself.
        gen = gen_;
        own.Reset();
        if (!os::OpenDirAt(fd_, ".", true, &own)) own.Reset();
      }
      const int fd = own.valid() ? own.get() : fd_;
      cond_.UnLock();
      b->Stat(fd);
      cond_.Lock();
      if (--pending_ == 0) cond_.Notify();
    }
  }

  util::Condition cond_;
  std::deque<Block*> queue_ GUARDED_BY(cond_);
  size_t pending_ GUARDED_BY(cond_) = 0;
  uint64_t gen_ GUARDED_BY(cond_) = 0;
  int fd_ GUARDED_BY(cond_) = -1;
  bool quit_ GUARDED_BY(cond_) = false;
  std::vector<std::unique_ptr<os::Thread>> threads_;
};

DirSnapshot::DirSnapshot(bool helpers) : helpers_(helpers) {}
DirSnapshot::~DirSnapshot() = default;

DirSnapshot::Block* DirSnapshot::NewBlock() {
  if (used_blocks_ == blocks_.size()) {
    blocks_.push_back(std::make_unique<Block>());
    blocks_.back()->ents.reserve(kBlock);
  }
  Block* b = blocks_[used_blocks_++].get();
  b->ents.clear();
  b->names.clear();
  return b;
}

bool DirSnapshot::Load(os::DirReader* dir, const std::function<bool(const char*)>& keep,
                       size_t max_entries) {
  used_blocks_ = 0;
  count_ = 0;
  const int dirfd = dir->fd();
  bool crew_on = false;
  Block* cur = NewBlock();
  os::DirEntry e;
  int err = 0;
  for (;;) {
    errno = 0;
    if (!dir->Next(&e)) {
      err = errno;
      break;
    }
    if (keep && !keep(e.name)) continue;
    if (max_entries && count_ == max_entries) {
      err = EFBIG;
      break;
    }
    if (cur->ents.size() == kBlock) {
      // A second block: the directory is large enough to share the stats.
      if (!crew_on && helpers_) {
        if (!crew_) {
          crew_ = std::make_unique<Crew>();
          if (!crew_->Start()) crew_.reset();  // no threads to be had: stat alone
        }
        if (crew_) {
          crew_->Begin(dirfd);
          crew_on = true;
        }
      }
      if (crew_on)
        crew_->Hand(cur);
      else
        cur->Stat(dirfd);
      cur = NewBlock();
    }
    cur->ents.push_back(Ent{uint32_t(cur->names.size()), 0, {}});
    cur->names.append(e.name);
    cur->names.push_back('\0');
    ++count_;
  }
  if (err != EFBIG) cur->Stat(dirfd);
  if (crew_on) crew_->Finish(dirfd);
  errno = err;
  return err == 0;
}

}  // namespace engine
