/*
 * Checks files on worker threads through a ring of reused slots: Add fills the next slot, a worker
 * runs Check on it, and the owner takes the result in order.
 */
#include "verify/check_pool.h"

#include <algorithm>
#include <cerrno>

namespace verify {

bool CheckPool::Start(const Options& opt) {
  // Has to come first, since running workers use slots_ and workers_, which are rebuilt below.
  run_.Stop();
  opt_ = opt;
  const uint32_t n = std::max<uint32_t>(opt_.workers, 1);
  // There are at least as many slots as workers: 4 workers with a window of 2 get 4 slots.
  slots_.assign(std::max<uint32_t>(opt_.window, n), Slot());
  workers_.clear();
  for (uint32_t i = 0; i < n; ++i) {
    auto w = std::make_unique<Worker>();
    std::unique_ptr<os::AsyncIo> io = opt_.new_io ? opt_.new_io(1) : nullptr;
    if (!w->digester.Init(opt_.small_limit, 1, opt_.bypass_cache, std::move(io))) return false;
    workers_.push_back(std::move(w));
  }
  return run_.Start(n, slots_.size(),
                    [this](uint32_t w, size_t i) { Check(workers_[w].get(), &slots_[i]); });
}

void CheckPool::Add(int dirfd, const char* name, size_t name_len, bool follow, uint64_t size,
                    bool examine) {
  Slot& s = slots_[run_.NextSlot()];
  s.dirfd = dirfd;
  s.name.assign(name, name_len);
  s.follow = follow;
  s.size = size;
  // Slots are reused and Check only ever sets this flag, so it must be cleared here.
  s.result.digest_pending = false;
  if (!examine) {
    // Only a place in the order: an empty outcome, its buffer kept.
    std::string keep = std::move(s.result.out.text);
    s.result.out = CheckOutcome();
    s.result.out.text = std::move(keep);
    s.result.out.text.clear();
  }
  run_.Add(examine);
}

void CheckPool::Check(Worker* w, Slot* s) {
  Result& r = s->result;
  bool too_long = false;
  const bool found = ReadVerifyInfoAt(s->dirfd, s->name.c_str(), s->follow, &s->text, &too_long);
  // False means the outcome is already settled without a digest.
  if (!BeginCheck(opt_.mode, found, s->text, too_long, s->size, &r.out)) return;
  if (s->size > opt_.small_limit) {
    r.digest_pending = true;
    return;
  }
  const int type = r.out.record.type;
  // The digest is set up again only when the record type changes. If that fails, the file is not
  // read and FinishCheck is told of the failure.
  const bool ok = (w->digest.Type() == type || w->digest.Init(type)) &&
                  w->digester.DigestAt(s->dirfd, s->name.c_str(), s->follow, s->size, &w->digest,
                                       w->value, opt_.aborted);
  FinishCheck(ok, w->value, &r.out);
}

}  // namespace verify
