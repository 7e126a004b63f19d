/*
 * Exercises the intrusive hash table with small string-keyed entries: linking, lookup, unlinking
 * and deletion, and then the hash functions themselves. In the first test a vector owns the
 * entries, in the second the table is asked to delete them.
 */
#include "util/hash_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace util {

namespace {

struct Obj : THashObjT {
  explicit Obj(std::string k) : key(std::move(k)) {}
  bool IsSameKey(const std::string& k) const { return key == k; }
  std::string key;
};

TEST(HashTableTest, RegisterSearchUnregister) {
  // 100 entries in 7 buckets put at least 15 in one of them, so lookups have to walk chains.
  THashTblT<Obj> tbl(7);
  std::vector<std::unique_ptr<Obj>> objs;
  for (int i = 0; i < 100; i++) {
    objs.push_back(std::make_unique<Obj>("k" + std::to_string(i)));
    tbl.Register(objs.back().get(), MakeHash32(objs.back()->key));
  }
  EXPECT_EQ(tbl.Num(), 100u);
  for (int i = 0; i < 100; i++) {
    std::string k = "k" + std::to_string(i);
    Obj* o = tbl.Search(k, MakeHash32(k));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o, objs[i].get());
    EXPECT_EQ(o->hash_id(), MakeHash32(k));
  }
  // Same hash, other key: not found.
  EXPECT_EQ(tbl.Search(std::string("zz"), MakeHash32("k5")), nullptr);

  tbl.UnRegister(objs[5].get());
  // The first call cleared the links, so this one returns before the count is lowered and Num()
  // stays at 99.
  tbl.UnRegister(objs[5].get());  // a second unlink is harmless
  EXPECT_FALSE(objs[5]->linked());
  EXPECT_EQ(tbl.Num(), 99u);
  EXPECT_EQ(tbl.Search(std::string("k5"), MakeHash32("k5")), nullptr);
  EXPECT_NE(tbl.Search(std::string("k6"), MakeHash32("k6")), nullptr);

  // objs is destroyed before tbl, so the entries must be unlinked by then, or the table's
  // destructor would walk freed objects.
  tbl.Clear();
  EXPECT_EQ(tbl.Num(), 0u);
  EXPECT_FALSE(objs[6]->linked());
  EXPECT_EQ(tbl.Search(std::string("k6"), MakeHash32("k6")), nullptr);
}

TEST(HashTableTest, ClearCanDeleteOwnedEntries) {
  THashTblT<Obj> tbl(3);
  for (int i = 0; i < 10; i++) {
    auto* o = new Obj(std::to_string(i));
    tbl.Register(o, MakeHash32(o->key));
  }
  tbl.Clear(true);  // the sanitizer build reports a leak if this does not free
  EXPECT_EQ(tbl.Num(), 0u);
}

TEST(HashTableTest, HashesSpreadAndDiffer) {
  EXPECT_NE(MakeHash32("abc"), MakeHash32("abd"));
  EXPECT_NE(MakeHash64("abc"), MakeHash64("abd"));
  EXPECT_EQ(MakeHash32("same"), MakeHash32(std::string("same")));
  // Sequential keys fill 64 buckets evenly enough.
  std::vector<int> counts(64);
  for (int i = 0; i < 6400; i++) counts[MakeHash32("f" + std::to_string(i)) % 64]++;
  // The mean is 6400 / 64 = 100 per bucket; the bound allows just under twice that.
  for (int c : counts) EXPECT_LT(c, 200);
}

}  // namespace

}  // namespace util
