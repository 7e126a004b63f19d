#include "engine/open_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/run_context.h"
#include "os/dir.h"
#include "os/entry_type.h"
#include "os/file.h"
#include "os/xattr.h"
#include "util/debug.h"
#include "util/try_alloc.h"

namespace engine {

namespace {
constexpr uint64_t kAdviseMinSize = 1 << 20;
}  // namespace

OpenPool::OpenPool(RunContext* ctx, int max_queued, bool direct, uint32_t max_align, bool follow)
    : ctx_(ctx),
      max_queued_(std::max(max_queued, 1)),
      direct_(direct),
      max_align_(max_align),
      follow_(follow) {}

bool OpenPool::Reserve() {
  util::ConditionLock l(cond_);
  return util::TryResize(&work_, size_t(max_queued_));
}

OpenPool::~OpenPool() { Stop(); }

bool OpenPool::Start() {
  {
    util::ConditionLock l(cond_);
    running_ = true;
  }
  // One thread now; the others when a batch has work for them (Kick), so
  // that a run over a few files does not pay for threads it never uses.
  if (!AddThread()) {
    Stop();
    return false;
  }
  return true;
}

bool OpenPool::AddThread() {
  auto t = os::StartThread([this] { ThreadMain(); }, 256 * 1024);
  if (!t) return false;
  threads_.push_back(std::move(t));
  return true;
}

void OpenPool::Stop() {
  {
    util::ConditionLock l(cond_);
    running_ = false;
    cond_.Notify();
    work_ready_.NotifyAll();
  }
  for (auto& t : threads_) {
    while (!t->Join(1000)) {
    }
  }
  threads_.clear();
}

// Queued opens wait until the batch is complete (WaitIdle) or the queue is
// full, and then wake the pool once, instead of one wake-up per file.
bool OpenPool::Queue(FileStat* rec, int dirfd) {
  if (inline_) {
    if (ctx_->IsAborted()) return false;
    OpenOne({rec, dirfd});
    return true;
  }
  util::ConditionLock l(cond_);
  while (running_ && !ctx_->IsAborted() && work_count_ + size_t(busy_) >= work_.size()) {
    Kick();
    cond_.Wait(250);
  }
  if (!running_ || ctx_->IsAborted()) return false;
  work_[(work_head_ + work_count_) % work_.size()] = {rec, dirfd};
  ++work_count_;
  return true;
}

void OpenPool::Kick() {
  const size_t want = (work_count_ + kGrab - 1) / kGrab;
  // A thread that cannot be started leaves the work to the running ones.
  while (threads_.size() < std::min(want, size_t(kThreads)) && AddThread()) {
  }
  if (want >= size_t(kThreads)) {
    work_ready_.NotifyAll();
  } else {
    for (size_t i = 0; i < want; ++i) work_ready_.NotifyOne();
  }
}

bool OpenPool::WaitIdle() {
  util::ConditionLock l(cond_);
  Kick();
  int after_abort = 0;
  while (running_ && (work_count_ || busy_)) {
    if (ctx_->IsAborted() && ++after_abort > 9) return false;
    cond_.Wait(250);
  }
  return !ctx_->IsAborted();
}

void OpenPool::ThreadMain() NO_THREAD_SAFETY_ANALYSIS {
  cond_.Lock();
  while (running_) {
    if (ctx_->IsAborted() || work_count_ == 0) {
      cond_.Wait(work_ready_, 250);
      // Queued opens of an aborted run are dropped.
      if (ctx_->IsAborted() && work_count_) {
        work_count_ = 0;
        cond_.Notify();
      }
      continue;
    }
    // A few opens at a time: opening a file whose metadata the walk has just
    // read takes microseconds, less than handing it to another thread.
    OpenDat got[kGrab];
    const int n = int(std::min<size_t>(work_count_, kGrab));
    for (int i = 0; i < n; ++i) {
      got[i] = work_[work_head_];
      work_head_ = (work_head_ + 1) % work_.size();
    }
    work_count_ -= size_t(n);
    busy_ += n;
    // More work than this thread: wake another one.
    if (work_count_) work_ready_.NotifyOne();
    cond_.UnLock();
    for (int i = 0; i < n; ++i) OpenOne(got[i]);
    cond_.Lock();
    busy_ -= n;
    // The producer waits for room (a full ring) or for the pool to go idle.
    if (work_count_ + size_t(busy_) + 1 >= work_.size() || (work_count_ == 0 && busy_ == 0))
      cond_.Notify();
  }
  cond_.UnLock();
}

void OpenPool::OpenOne(const OpenDat& d) {
  FileStat* rec = d.rec;
  os::ReadFile f;
  // Data the page cache holds (a tree just built or unpacked) is read from
  // memory; the rest comes from the device with O_DIRECT.
  if (!os::OpenForRead(d.dirfd, rec->name, direct_, max_align_, !follow_, &f, true)) {
    rec->openError = uint32_t(errno);
    os::EntryType now;
    // A link is not opened through: one in the file's place is a change.
    if (errno == ELOOP && !follow_ && os::GetEntryType(d.dirfd, rec->name, false, &now) &&
        now == os::EntryType::kSymlink)
      rec->openError = kOpenTypeChanged | uint32_t(now);
    return;
  }
  if ((f.mode & 0170000) != 0100000) {
    // Replaced by something else since it was listed: never read it.
    rec->openError = kOpenTypeChanged | uint32_t(os::EntryTypeFromMode(f.mode));
    return;
  }
  // Read-ahead hints matter only to buffered reads of more than one request.
  if (!f.direct && f.size > kAdviseMinSize) os::AdviseSequential(f.fd.get());
  rec->fileSize = f.size;
  rec->lastWriteTime = f.mtime;
  rec->uid = f.uid;
  rec->gid = f.gid;
  // Other processes may write to a file while it is read here; the end of
  // every file is checked against its last-write time.
  rec->flags |= FSF_WRITESHARE;
  if (f.direct) rec->flags |= FSF_DEVICE_READ;
  if (warm_attrs_) {
    size_t size = 0;
    os::XattrListSizeFd(f.fd.get(), &size);  // only the fetch matters
  }
  rec->fd = f.fd.release();
}

}  // namespace engine
