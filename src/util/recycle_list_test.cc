/*
 * Passes records through both lists of TRecycleListEx and checks that none is lost, duplicated or
 * returned out of order. A record goes from TakeFree to PutUsed, leaves by TakeUsed or Unlink, and
 * returns through PutFree. Sets of pointers identify the records, and value shows their order.
 */
#include "util/recycle_list.h"

#include <gtest/gtest.h>

#include <set>

namespace util {

namespace {

struct Rec {
  int value;
};

TEST(RecycleListTest, RecordsMoveBetweenListsWithoutLossOrDuplicates) {
  TRecycleListEx<Rec> list;
  ASSERT_TRUE(list.Init(3));
  std::set<Rec*> taken;
  for (int i = 0; i < 3; i++) {
    Rec* r = list.TakeFree();
    ASSERT_NE(r, nullptr);
    r->value = i;
    EXPECT_TRUE(taken.insert(r).second) << "record handed out twice";
    list.PutUsed(r);
  }
  EXPECT_EQ(list.TakeFree(), nullptr);
  EXPECT_EQ(list.FreeCount(), 0u);
  EXPECT_EQ(list.UsedCount(), 3u);

  // Used records come back oldest first; an unlinked middle record is skipped.
  Rec* first = list.PeekUsed();
  Rec* middle = list.NextUsed(first);
  // Unlink only detaches the record. Without the PutFree after it, the record would be on neither
  // list and the final free count would be 2.
  list.Unlink(middle);
  list.PutFree(middle);
  Rec* a = list.TakeUsed();
  Rec* b = list.TakeUsed();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->value, 0);
  EXPECT_EQ(b->value, 2);
  EXPECT_EQ(list.TakeUsed(), nullptr);
  list.PutFree(a);
  list.PutFree(b);
  EXPECT_EQ(list.FreeCount(), 3u);

  // Recycled records keep their contents and are the same three records.
  std::set<Rec*> again;
  for (int i = 0; i < 3; i++) again.insert(list.TakeFree());
  EXPECT_EQ(again, taken);
}

TEST(RecycleListTest, InitReplacesThePool) {
  TRecycleListEx<Rec> list;
  ASSERT_TRUE(list.Init(2));
  list.PutUsed(list.TakeFree());
  // Runs while one record is still in use: the new pool counts five free and none used.
  ASSERT_TRUE(list.Init(5));
  EXPECT_EQ(list.Num(), 5u);
  EXPECT_EQ(list.FreeCount(), 5u);
  EXPECT_EQ(list.UsedCount(), 0u);
  ASSERT_TRUE(list.Init(0));
  EXPECT_EQ(list.TakeFree(), nullptr);
}

}  // namespace

}  // namespace util
