/*
 * Checks the sibling ranks on fixed lists and then on the machine running the tests, where only
 * facts true of any topology are asserted. The second test binds a thread and starts another from
 * inside it to see that the binding is not inherited.
 */
#include "os/thread.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>

namespace os {
namespace {

TEST(CpuTopologyTest, SiblingRanks) {
  struct Case {
    const char* list;
    int cpu, rank;
  } cases[] = {
      {"0,4\n", 0, 0}, {"0,4\n", 4, 1}, {"2-3\n", 3, 1}, {"5\n", 5, 0}, {"0-1,8-9\n", 8, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(SiblingRank(c.list, c.cpu), c.rank) << c.list << c.cpu;
  const std::vector<int> cpus = AllowedCpus();
  ASSERT_FALSE(cpus.empty());
  const std::vector<int> ranks = CpuThreadRanks(cpus);
  ASSERT_EQ(ranks.size(), cpus.size());
  // A rank of -1, for an unreadable sibling list, passes as well.
  EXPECT_LE(ranks[0], 0);  // the lowest CPU is never a core's second thread
}

int CpusOfThisThread() {
  cpu_set_t s;
  CPU_ZERO(&s);
  return sched_getaffinity(0, sizeof(s), &s) == 0 ? CPU_COUNT(&s) : -1;
}

TEST(CpuTopologyTest, ABoundThreadStartsThreadsOnEveryCpu) {
  const std::vector<int> cpus = AllowedCpus();
  if (cpus.size() < 2) GTEST_SKIP() << "one CPU only";
  std::atomic<int> bound{0}, inner{0};
  auto outer = StartThread([&] {
    if (!BindCurrentThreadToCpuNumber(cpus.back())) return;
    bound = CpusOfThisThread();
    auto t = StartThread([&] { inner = CpusOfThisThread(); });
    t->Join(10000);
  });
  ASSERT_TRUE(outer);
  // The outer thread ends only after the inner one was joined, so both counts are final from here
  // on.
  ASSERT_TRUE(outer->Join(10000));
  EXPECT_EQ(bound.load(), 1);
  EXPECT_EQ(inner.load(), int(cpus.size()));
  EXPECT_FALSE(BindCurrentThreadToCpuNumber(-1));
}

}  // namespace
}  // namespace os
