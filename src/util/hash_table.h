// Hash table with a fixed number of buckets. Each bucket is a circular doubly
// linked list headed by a sentinel; an entry lives in bucket (hash mod bucket
// count) and carries its 32-bit hash, so a lookup compares hashes before keys.
//
// Entries derive from THashObjT and are linked in place (no allocation by the
// table). The table does not own its entries unless Clear(true) is asked to
// delete them. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace util {

// 32-bit hash of a byte string (FNV-1a with a final avalanche). The same
// function everywhere in the program: names, link keys, lock names.
inline uint32_t MakeHash32(const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < len; i++) {
    h ^= p[i];
    h *= 16777619u;
  }
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}
inline uint32_t MakeHash32(std::string_view s) { return MakeHash32(s.data(), s.size()); }

// 64-bit hash of a byte string (FNV-1a 64 with a final avalanche).
inline uint64_t MakeHash64(const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < len; i++) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}
inline uint64_t MakeHash64(std::string_view s) { return MakeHash64(s.data(), s.size()); }

class THashObjT {
 public:
  THashObjT() = default;
  virtual ~THashObjT() = default;
  THashObjT(const THashObjT&) = delete;
  THashObjT& operator=(const THashObjT&) = delete;

  uint32_t hash_id() const { return hash_id_; }
  bool linked() const { return prev_ != nullptr; }

 private:
  template <class T>
  friend class THashTblT;
  THashObjT* prev_ = nullptr;
  THashObjT* next_ = nullptr;
  uint32_t hash_id_ = 0;
};

// T derives from THashObjT and provides `bool IsSameKey(const K&) const` for
// every key type K it is searched by.
template <class T>
class THashTblT {
 public:
  THashTblT() = default;
  explicit THashTblT(size_t buckets) { Init(buckets); }
  ~THashTblT() { UnlinkAll(); }
  THashTblT(const THashTblT&) = delete;
  THashTblT& operator=(const THashTblT&) = delete;

  // Sets the bucket count (at least 1). Entries still registered are
  // unlinked first (not deleted).
  void Init(size_t buckets) {
    UnlinkAll();
    if (buckets == 0) buckets = 1;
    heads_ = std::vector<Head>(buckets);
    for (auto& h : heads_) h.sentinel.prev_ = h.sentinel.next_ = &h.sentinel;
    num_ = 0;
  }
  bool Inited() const { return !heads_.empty(); }
  size_t Buckets() const { return heads_.size(); }
  size_t Num() const { return num_; }

  // Links `obj` (which must not be linked) under `hash`. The table must be
  // initialised.
  void Register(T* obj, uint32_t hash) {
    THashObjT* o = obj;
    THashObjT* s = &heads_[hash % heads_.size()].sentinel;
    o->hash_id_ = hash;
    o->prev_ = s->prev_;
    o->next_ = s;
    s->prev_->next_ = o;
    s->prev_ = o;
    num_++;
  }
  // Unlinks `obj` when it is linked.
  void UnRegister(T* obj) {
    THashObjT* o = obj;
    if (!o->prev_) return;
    o->prev_->next_ = o->next_;
    o->next_->prev_ = o->prev_;
    o->prev_ = o->next_ = nullptr;
    num_--;
  }
  // First entry with `hash` whose key equals `key`, or nullptr.
  template <class K>
  T* Search(const K& key, uint32_t hash) const {
    if (heads_.empty()) return nullptr;
    const THashObjT* s = &heads_[hash % heads_.size()].sentinel;
    for (THashObjT* o = s->next_; o != s; o = o->next_) {
      if (o->hash_id_ == hash) {
        T* t = static_cast<T*>(o);
        if (t->IsSameKey(key)) return t;
      }
    }
    return nullptr;
  }
  // Unlinks every entry; with `delete_objs` the entries are deleted too.
  void Clear(bool delete_objs = false) {
    for (auto& h : heads_) {
      THashObjT* s = &h.sentinel;
      while (s->next_ != s) {
        THashObjT* o = s->next_;
        UnRegister(static_cast<T*>(o));
        if (delete_objs) delete static_cast<T*>(o);
      }
    }
    num_ = 0;
  }

 private:
  struct Sentinel : THashObjT {};
  struct Head {
    Sentinel sentinel;
  };
  void UnlinkAll() { Clear(false); }

  std::vector<Head> heads_;
  size_t num_ = 0;
};

}  // namespace util
