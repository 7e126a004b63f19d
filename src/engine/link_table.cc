/*
 * Maps a source file's device and inode to the path that its further links should point at.
 * Register creates the entry for the first member; Resolve hands out its path and counts down
 * until the entry can go. After MarkFailed, Resolve gives no path until Adopt has put a new one in
 * the entry through TakeOver. Lookups and changes of entries run under mu_.
 */
#include "engine/link_table.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

namespace engine {

LinkTable::Entry* LinkTable::Entry::New(const LinkKey& key, uint32_t nlink, std::string_view path) {
  void* mem = ::operator new(sizeof(Entry) + path.size() + 1, std::nothrow);
  if (!mem) return nullptr;
  Entry* e = new (mem) Entry;
  e->key = key;
  e->expected = nlink;
  // path_cap keeps the allocated length even when a shorter path moves in, so TakeOver can tell
  // what fits in place.
  e->path_len = e->path_cap = static_cast<uint32_t>(path.size());
  std::memcpy(e->Path(), path.data(), path.size());
  e->Path()[path.size()] = '\0';
  return e;
}

LinkTable::~LinkTable() { Clear(); }

uint32_t LinkTable::Hash(const LinkKey& key) {
  uint64_t words[2] = {key.dev, key.ino};
  return util::MakeHash32(words, sizeof words);
}

bool LinkTable::Init(size_t buckets, bool keep_complete) {
  std::lock_guard<std::mutex> l(mu_);
  keep_complete_ = keep_complete;
  try {
    table_.Init(buckets);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  } catch (const std::length_error&) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

LinkTable::Registered LinkTable::Register(const LinkKey& key, uint32_t nlink,
                                          std::string_view rel_path) {
  if (nlink <= 1) return kSingle;
  uint32_t h = Hash(key);
  std::lock_guard<std::mutex> l(mu_);
  Entry* e = table_.Search(key, h);
  // A failed entry too: the writer copies the first of its links that
  // reaches it on its own and makes that the group's copy, in the order of
  // the requests, whenever the failure became known.
  if (e) return kLinked;
  e = Entry::New(key, nlink, rel_path);
  if (!e) {
    errno = ENOMEM;
    return kSingle;
  }
  table_.Register(e, h);
  return kNew;
}

LinkTable::Resolved LinkTable::Resolve(const LinkKey& key, std::string* target) {
  uint32_t h = Hash(key);
  std::lock_guard<std::mutex> l(mu_);
  Entry* e = table_.Search(key, h);
  if (!e) return kGone;
  // Neither the count nor *target changes here; the count only drops when a path is handed out.
  if (e->failed) return kFirstFailed;
  // Copied out first, because the entry may be deleted just below.
  target->assign(e->Path(), e->path_len);
  // With nlink 3 the first call leaves 2 and the second leaves 1, which stands for the copy
  // itself, so the entry goes.
  if (--e->expected <= 1 && !keep_complete_) {
    table_.UnRegister(e);
    delete e;
  }
  return kTarget;
}

bool LinkTable::TakeOver(Entry* e, uint32_t h, std::string_view rel_path) {
  if (rel_path.size() <= e->path_cap) {
    std::memcpy(e->Path(), rel_path.data(), rel_path.size());
    e->Path()[rel_path.size()] = '\0';
    e->path_len = static_cast<uint32_t>(rel_path.size());
    e->failed = false;
    return true;
  }
  // Allocated before the old entry is unregistered, so that on failure the old one stays in the
  // table, still marked failed. The new entry takes over the remaining count and starts out not
  // failed.
  Entry* n = Entry::New(e->key, e->expected, rel_path);
  if (!n) {
    errno = ENOMEM;
    return false;
  }
  table_.UnRegister(e);
  delete e;
  table_.Register(n, h);
  return true;
}

bool LinkTable::Adopt(const LinkKey& key, std::string_view rel_path) {
  uint32_t h = Hash(key);
  std::lock_guard<std::mutex> l(mu_);
  Entry* e = table_.Search(key, h);
  // Only a failed entry may change its path. TakeOver clears the failure, so a second Adopt
  // returns false.
  return e && e->failed && TakeOver(e, h, rel_path);
}

bool LinkTable::MarkFailed(const LinkKey& key) {
  uint32_t h = Hash(key);
  std::lock_guard<std::mutex> l(mu_);
  Entry* e = table_.Search(key, h);
  if (!e) return false;
  e->failed = true;
  return true;
}

void LinkTable::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  table_.Clear(true);
}

bool LinkTable::Has(const LinkKey& key) const {
  std::lock_guard<std::mutex> l(mu_);
  return table_.Search(key, Hash(key)) != nullptr;
}

size_t LinkTable::Entries() const {
  std::lock_guard<std::mutex> l(mu_);
  return table_.Num();
}

}  // namespace engine
