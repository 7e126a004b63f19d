#include "engine/link_table.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace engine {

namespace {

// Links of one file met in the source: the first is copied, every further
// one resolves to it, and the entry goes once the last expected link has
// been made. Bucket counts below the number of files only slow lookups.
TEST(LinkTable, FirstMemberIsCopiedAndLaterOnesLinkToIt) {
  for (size_t buckets : {size_t(1), size_t(7), size_t(300000)}) {
    SCOPED_TRACE(buckets);
    LinkTable t;
    ASSERT_TRUE(t.Init(buckets));
    // Two files with three links each, and a key that differs only in the
    // device: three separate entries.
    const LinkKey a{1, 100}, b{1, 200}, a_other_dev{2, 100};
    EXPECT_EQ(LinkTable::kNew, t.Register(a, 3, "d/a1"));
    EXPECT_EQ(LinkTable::kNew, t.Register(b, 3, "b1"));
    EXPECT_EQ(LinkTable::kNew, t.Register(a_other_dev, 2, "x"));
    EXPECT_EQ(LinkTable::kLinked, t.Register(a, 3, "a2"));
    EXPECT_EQ(LinkTable::kLinked, t.Register(a, 3, "e/a3"));
    EXPECT_EQ(3u, t.Entries());

    std::string target;
    EXPECT_EQ(LinkTable::kTarget, t.Resolve(a, &target));
    EXPECT_EQ("d/a1", target);
    EXPECT_EQ(3u, t.Entries());
    EXPECT_EQ(LinkTable::kTarget, t.Resolve(a, &target));
    EXPECT_EQ("d/a1", target);
    EXPECT_EQ(2u, t.Entries());  // all three links of a are made
    EXPECT_EQ(LinkTable::kGone, t.Resolve(a, &target));

    EXPECT_EQ(LinkTable::kTarget, t.Resolve(a_other_dev, &target));
    EXPECT_EQ("x", target);
    EXPECT_EQ(LinkTable::kLinked, t.Register(b, 3, "b2"));
    EXPECT_EQ(LinkTable::kTarget, t.Resolve(b, &target));
    EXPECT_EQ("b1", target);
    EXPECT_EQ(1u, t.Entries());  // b's third link lies outside the tree: it stays
    EXPECT_EQ(buckets, t.Buckets());
  }
}

TEST(LinkTable, SingleLinksAndClearBetweenPasses) {
  LinkTable t;
  ASSERT_TRUE(t.Init(16));
  EXPECT_EQ(LinkTable::kSingle, t.Register({1, 1}, 1, "one"));
  EXPECT_EQ(LinkTable::kSingle, t.Register({1, 1}, 0, "one"));
  EXPECT_EQ(0u, t.Entries());

  // Registrations of a listing pass never reach the executing pass.
  EXPECT_EQ(LinkTable::kNew, t.Register({1, 2}, 2, "a"));
  t.Clear();
  EXPECT_EQ(0u, t.Entries());
  EXPECT_EQ(16u, t.Buckets());
  std::string target;
  EXPECT_EQ(LinkTable::kGone, t.Resolve({1, 2}, &target));
  EXPECT_EQ(LinkTable::kNew, t.Register({1, 2}, 2, "a"));
  EXPECT_EQ(1u, t.Entries());  // the destructor frees what is left
}

// A first member that failed: every link, on its way or registered later,
// gets kFirstFailed instead of a path to nothing until the writer adopts the
// first of them, with a longer or a shorter path; the rest then link to it.
TEST(LinkTable, FailedFirstMemberLeavesTheChoiceToTheWriter) {
  for (const char* own : {"n", "a/much/longer/path/than/before"}) {
    SCOPED_TRACE(own);
    LinkTable t;
    ASSERT_TRUE(t.Init(64));
    const LinkKey k{5, 9};
    ASSERT_EQ(LinkTable::kNew, t.Register(k, 4, "first"));
    ASSERT_EQ(LinkTable::kLinked, t.Register(k, 4, "second"));
    ASSERT_TRUE(t.MarkFailed(k));
    EXPECT_FALSE(t.MarkFailed({5, 10}));
    EXPECT_EQ(LinkTable::kLinked, t.Register(k, 4, "third"));  // not copied by the reader

    std::string target = "unchanged";
    EXPECT_EQ(LinkTable::kFirstFailed, t.Resolve(k, &target));  // "second"
    EXPECT_EQ("unchanged", target);
    EXPECT_TRUE(t.Adopt(k, own));
    EXPECT_EQ(LinkTable::kTarget, t.Resolve(k, &target));  // "third"
    EXPECT_EQ(own, target);
    EXPECT_EQ(1u, t.Entries());
  }
}

// A link on its way when the first member failed is copied by the writer,
// which then makes it the copy the links behind it point at.
TEST(LinkTable, LinkCopiedOnItsOwnIsAdoptedByTheGroup) {
  for (const char* own : {"s", "a/much/longer/path/than/before"}) {
    SCOPED_TRACE(own);
    LinkTable t;
    ASSERT_TRUE(t.Init(64));
    const LinkKey k{5, 9};
    ASSERT_EQ(LinkTable::kNew, t.Register(k, 4, "first"));
    EXPECT_FALSE(t.Adopt(k, own));  // the first member is fine
    ASSERT_TRUE(t.MarkFailed(k));
    std::string target;
    ASSERT_EQ(LinkTable::kFirstFailed, t.Resolve(k, &target));
    EXPECT_TRUE(t.Adopt(k, own));
    EXPECT_FALSE(t.Adopt(k, "again"));  // adopted once only
    EXPECT_FALSE(t.Adopt({5, 10}, own));
    EXPECT_EQ(LinkTable::kLinked, t.Register(k, 4, "third"));
    EXPECT_EQ(LinkTable::kTarget, t.Resolve(k, &target));
    EXPECT_EQ(own, target);
  }
}

TEST(LinkTable, BucketsThatCannotBeAllocatedFailInit) {
  LinkTable t;
  EXPECT_FALSE(t.Init(SIZE_MAX / 2));
  EXPECT_EQ(ENOMEM, errno);
}

}  // namespace

}  // namespace engine
