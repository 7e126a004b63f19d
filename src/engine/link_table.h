// The hard-link table: files with several links are copied once, and every
// further link of the same source file becomes a hard link to that copy.
//
// An entry is keyed by the source file's identity (st_dev, st_ino) and holds
// the path, relative to the source root, of the first member met (the one
// that is copied; the same relative path names it on the destination) and
// the number of links still expected. The table has a fixed number of
// buckets (max_linkhash); more entries than buckets only make lookups
// slower. Each entry is one allocation, holding its path; lookups allocate
// nothing.
//
// A first member that could not be copied must not leave the others
// linking to nothing: its entry is marked failed (MarkFailed). The links
// then resolve to kFirstFailed; the writer copies the first such member on
// its own and makes it the group's copy (Adopt), so the links behind it
// point at that. Which member that is follows the order of the requests
// alone, not when the failure became known, so that a run over the same
// trees makes the same choice.
//
// Threads: the reader registers, the comparison registers skipped files and
// the writer resolves and marks, at the same time; every call takes the
// table's lock. Init and Clear while no other thread uses the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "util/hash_table.h"

namespace engine {

// Messages of the hard-link steps.
constexpr const char kMsgLinkAlloc[] = "Can't alloc memory(hardlink)";
constexpr const char kMsgCreateHardLink[] = "CreateHardLink";
constexpr const char kMsgLinkGone[] = "HardLinkInfo is gone(internal error)";

struct LinkKey {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const LinkKey& o) const { return dev == o.dev && ino == o.ino; }
};

class LinkTable {
 public:
  enum Registered {
    kSingle = 1,  // one link only: nothing registered, copy the file
    kLinked = 2,  // another link is registered: make a hard link
    kNew = 3,     // registered now (or took over a failed entry): copy the file
  };
  enum Resolved {
    kTarget,       // *target holds the first member's relative path
    kFirstFailed,  // the first member was not copied: nothing to link to
    kGone,         // no entry has the key
  };

  LinkTable() = default;
  ~LinkTable();
  LinkTable(const LinkTable&) = delete;
  LinkTable& operator=(const LinkTable&) = delete;

  // Sets up `buckets` buckets (at least 1). False (ENOMEM) when they cannot
  // be allocated: kMsgLinkAlloc, fatal at setup. With `keep_complete` an
  // entry stays once all its links are met: a run that follows symbolic
  // links may meet a file more often than it has names.
  bool Init(size_t buckets, bool keep_complete = false);

  // Registers the source file `key` with `nlink` links met at `rel_path`.
  // kLinked leaves the entry as it was. False is never returned: a failed
  // allocation of an entry answers kSingle (the file is copied, its links are
  // not restored), with errno ENOMEM.
  Registered Register(const LinkKey& key, uint32_t nlink, std::string_view rel_path);

  // The writer's lookup for a link request. On kTarget the expected-link
  // count drops by one and the entry is removed once no link is expected
  // any more; `*target` gets the path (its capacity is reused).
  Resolved Resolve(const LinkKey& key, std::string* target);

  // True when an entry has `key` (a member of it was registered before).
  bool Has(const LinkKey& key) const;

  // The first member of `key` could not be copied (see above). Returns
  // false when no entry has the key.
  bool MarkFailed(const LinkKey& key);

  // A member of `key` at `rel_path` was copied on its own after the entry
  // failed: it becomes the copy that further links point at. False (nothing
  // changed) when no failed entry has the key, or with ENOMEM.
  bool Adopt(const LinkKey& key, std::string_view rel_path);

  // Removes every entry (between passes: listings never reach the executing
  // pass). The bucket count stays.
  void Clear();

  size_t Entries() const;
  size_t Buckets() const { return table_.Buckets(); }

 private:
  // One registered file; its relative path follows the object in the same
  // allocation (see New).
  struct Entry : util::THashObjT {
    LinkKey key;
    uint32_t expected = 0;  // links still expected, this one's copy included
    bool failed = false;
    uint32_t path_len = 0;
    uint32_t path_cap = 0;

    char* Path() { return reinterpret_cast<char*>(this + 1); }
    bool IsSameKey(const LinkKey& k) const { return key == k; }
    // Null when the allocation fails.
    static Entry* New(const LinkKey& key, uint32_t nlink, std::string_view path);
    // Pairs with the ::operator new of New (the table's Clear deletes too).
    static void operator delete(void* p) { ::operator delete(p); }
  };

  static uint32_t Hash(const LinkKey& key);
  // Gives the failed entry `e` (hash `h`) the path `rel_path` and clears its
  // failure; `e` may be replaced. False with ENOMEM. Under mu_.
  bool TakeOver(Entry* e, uint32_t h, std::string_view rel_path);

  bool keep_complete_ = false;
  mutable std::mutex mu_;
  util::THashTblT<Entry> table_;
};

}  // namespace engine
