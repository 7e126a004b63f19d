#include "engine/dir_snapshot.h"

#include <algorithm>
#include <cerrno>

bool DirSnapshot::Load(os::DirReader* dir, const std::function<bool(const char*)>& keep) {
  names_.clear();
  ents_.clear();
  os::DirEntry e;
  for (;;) {
    errno = 0;
    if (!dir->Next(&e)) break;
    if (keep && !keep(e.name)) continue;
    Ent ent;
    ent.ino = e.ino;
    ent.name_off = uint32_t(names_.size());
    ent.err = 0;
    names_.append(e.name);
    names_.push_back('\0');
    ents_.push_back(ent);
  }
  if (errno != 0) return false;
  // Sorting compact (inode, index) pairs keeps the sort within the cache.
  order_.resize(ents_.size());
  for (uint32_t i = 0; i < order_.size(); ++i) order_[i] = {ents_[i].ino, i};
  std::sort(order_.begin(), order_.end());
  for (const auto& o : order_) {
    Ent& ent = ents_[o.second];
    if (!os::StatAt(dir->fd(), names_.data() + ent.name_off, false, &ent.info)) ent.err = errno;
  }
  return true;
}
