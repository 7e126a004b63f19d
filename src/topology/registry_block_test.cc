#include "topology/registry_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "topology/cpu_assignment.h"

namespace topology {
namespace {

uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(U16(b, at)) | uint32_t(U16(b, at + 2)) << 16;
}
uint64_t U64(const std::vector<uint8_t>& b, size_t at) {
  return uint64_t(U32(b, at)) | uint64_t(U32(b, at + 4)) << 32;
}

class BlockTest : public ::testing::Test {
 protected:
  BlockTest() : bytes_(RegistryBlock::kSize, 0xee), b_(bytes_.data()) { b_.Init(); }
  void Add(uint16_t id, uint16_t state, uint64_t mask, uint32_t tick = 1000) {
    ASSERT_TRUE(b_.AppendRun({id, state, tick, mask}));
  }
  std::vector<uint8_t> bytes_;
  RegistryBlock b_;
};

TEST_F(BlockTest, LayoutIsLittleEndianAtFixedOffsets) {
  EXPECT_EQ(U32(bytes_, 0), 8192u);
  EXPECT_EQ(U32(bytes_, 4), 1u);
  for (size_t i = 8; i < RegistryBlock::kSize; ++i) ASSERT_EQ(bytes_[i], 0) << i;

  Add(0x1234, RegistryBlock::kWaiting, 0x8000000000000001ull, 0xdeadbeef);
  Add(7, RegistryBlock::kRunning, 4);
  b_.set_last_id(0x1234);
  b_.set_last_update_check(-2);
  EXPECT_EQ(b_.SlotFor(RegistryBlock::Table::kShares, 0x0102030405060708ull, 77, nullptr), 26);
  EXPECT_EQ(b_.SlotFor(RegistryBlock::Table::kDisks, 0x1111, 78, nullptr), 0);
  b_.cpu_uses()[3] = 9;

  EXPECT_EQ(U16(bytes_, 8), 2u);   // run entries in use
  EXPECT_EQ(U16(bytes_, 10), 1u);  // share slots in use
  EXPECT_EQ(U16(bytes_, 12), 0x1234u);
  EXPECT_EQ(U16(bytes_, 14), 1u);  // disk slots in use
  EXPECT_EQ(int64_t(U64(bytes_, 16)), -2);
  EXPECT_EQ(U16(bytes_, 672), 0x1234u);
  EXPECT_EQ(U16(bytes_, 674), 2u);
  EXPECT_EQ(U32(bytes_, 676), 0xdeadbeefu);
  EXPECT_EQ(U64(bytes_, 680), 0x8000000000000001ull);
  EXPECT_EQ(U16(bytes_, 688), 7u);
  EXPECT_EQ(U64(bytes_, 64), 0x0102030405060708ull);
  EXPECT_EQ(U32(bytes_, 72), 77u);
  EXPECT_EQ(U64(bytes_, 7520), 0x1111u);
  EXPECT_EQ(U32(bytes_, 7528), 78u);
  EXPECT_EQ(bytes_[7936 + 3], 9);
  EXPECT_TRUE(b_.Valid());
}

TEST_F(BlockTest, ValidRejectsOtherLayouts) {
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  } cases[] = {
      {"size", 1, 0x10},       {"version", 4, 2},      {"run count", 9, 0x02},
      {"share count", 10, 39}, {"disk count", 14, 27}, {"entry state", 674, 5},
  };
  for (const Case& c : cases) {
    b_.Init();
    Add(1, RegistryBlock::kRunning, 1);
    ASSERT_TRUE(b_.Valid());
    bytes_[c.at] = c.value;
    EXPECT_FALSE(b_.Valid()) << c.what;
  }
  b_.Init();
  Add(1, RegistryBlock::kRunning, 1);
  bytes_[672] = 0;  // run id 0
  EXPECT_FALSE(b_.Valid());
}

TEST_F(BlockTest, EntriesStayPackedInQueueOrder) {
  Add(1, RegistryBlock::kRunning, 1);
  Add(2, RegistryBlock::kWaiting, 2);
  Add(3, RegistryBlock::kWaiting, 4);
  b_.RemoveRun(0);
  EXPECT_EQ(b_.run_count(), 2);
  EXPECT_EQ(b_.Run(0).id, 2);
  EXPECT_EQ(b_.Run(1).id, 3);
  EXPECT_EQ(b_.FindRun(3), 1);
  EXPECT_EQ(b_.FindRun(1), -1);
  for (size_t i = 672 + 32; i < 672 + 48; ++i) EXPECT_EQ(bytes_[i], 0);
  for (int i = 2; i < RegistryBlock::kMaxRuns; ++i) ASSERT_TRUE(b_.AppendRun({9, 1, 0, 0}));
  EXPECT_FALSE(b_.AppendRun({10, 1, 0, 0}));
  EXPECT_EQ(b_.run_count(), RegistryBlock::kMaxRuns);
  EXPECT_EQ(b_.Run(RegistryBlock::kMaxRuns - 1).id, 9);
  EXPECT_EQ(bytes_[RegistryBlock::kDiskSlotsAt], 0);  // the disk slots stay untouched
}

TEST_F(BlockTest, SurveyCountsConflictsAndTheBlockingWaiter) {
  // Runs: 1 running on slot 0; 2 waiting for slots 0+1 (held by run 1);
  // 3 waiting for slot 2 (free).
  struct Case {
    const char* what;
    uint64_t mask;
    int running, running_conflicts, waiting_conflicts, blocking;
  } cases[] = {
      {"on the running run's device", 1, 1, 1, 1, 1},
      {"shares only the held waiter's free device", 2, 1, 0, 1, -1},
      {"shares the free waiter's device", 4, 1, 0, 1, 2},
      {"unrelated device", 8, 1, 0, 0, -1},
      {"no device at all", 0, 1, 0, 0, -1},
  };
  for (const Case& c : cases) {
    b_.Init();
    Add(1, RegistryBlock::kRunning, 1);
    Add(2, RegistryBlock::kWaiting, 3);
    Add(3, RegistryBlock::kWaiting, 4);
    RunStats st;
    b_.SurveyRuns(1500, 0, c.mask, false, nullptr, nullptr, &st);
    EXPECT_EQ(st.running, c.running) << c.what;
    EXPECT_EQ(st.waiting, 2) << c.what;
    EXPECT_EQ(st.running_conflicts, c.running_conflicts) << c.what;
    EXPECT_EQ(st.waiting_conflicts, c.waiting_conflicts) << c.what;
    EXPECT_EQ(st.blocking_waiter, c.blocking) << c.what;
    EXPECT_EQ(st.running_union, 1u) << c.what;
    EXPECT_EQ(st.registered_union, 7u) << c.what;
    EXPECT_EQ(st.own_index, -1) << c.what;
  }
}

TEST_F(BlockTest, SurveyWidensMasksToDeviceGroups) {
  Add(1, RegistryBlock::kRunning, 1);
  RunStats st;
  // Slots 0 and 5 are one group (say, two disks of one drive-map group).
  auto expand = [](uint64_t m) { return (m & 0x21) ? m | 0x21 : m; };
  b_.SurveyRuns(1500, 0, 0x20, false, nullptr, expand, &st);
  EXPECT_EQ(st.running_conflicts, 1);
  b_.SurveyRuns(1500, 0, 0x20, false, nullptr, nullptr, &st);
  EXPECT_EQ(st.running_conflicts, 0);
}

TEST_F(BlockTest, SurveyChecksOnlyStaleEntriesAndDropsTheDead) {
  Add(1, RegistryBlock::kRunning, 1, 1000);  // stale, alive
  Add(2, RegistryBlock::kRunning, 2, 1000);  // stale, dead
  Add(3, RegistryBlock::kWaiting, 4, 1000);  // stale, dead
  Add(4, RegistryBlock::kRunning, 8, 3500);  // fresh, dead: not checked yet
  Add(5, RegistryBlock::kWaiting, 16, 900);  // this run: never checked
  std::set<uint16_t> asked;
  auto alive = [&](uint16_t id) {
    asked.insert(id);
    return id == 1;
  };
  RunStats st;
  b_.SurveyRuns(4001, 5, 0, false, alive, nullptr, &st);
  EXPECT_EQ(asked, (std::set<uint16_t>{1, 2, 3}));
  ASSERT_EQ(b_.run_count(), 3);
  EXPECT_EQ(b_.Run(0).id, 1);
  EXPECT_EQ(b_.Run(0).tick, 4001u);  // checked, so renewed
  EXPECT_EQ(b_.Run(1).id, 4);
  EXPECT_EQ(b_.Run(1).tick, 3500u);
  EXPECT_EQ(b_.Run(2).id, 5);
  EXPECT_EQ(b_.Run(2).tick, 900u);
  EXPECT_EQ(st.own_index, 2);
  EXPECT_EQ(st.running, 2);
  EXPECT_EQ(st.waiting, 0);  // its own entry is not counted
  // The clock wraps: 200 ms after a tick near the end is not stale.
  b_.Init();
  Add(6, RegistryBlock::kRunning, 1, 0xffffff00u);
  asked.clear();
  b_.SurveyRuns(0x00000008u, 0, 0, false, alive, nullptr, &st);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(b_.run_count(), 1);
  // With refresh_own this run's entry is renewed and counted.
  b_.Init();
  Add(5, RegistryBlock::kRunning, 64, 10);
  b_.SurveyRuns(50, 5, 0, true, alive, nullptr, &st);
  EXPECT_EQ(st.running, 1);
  EXPECT_EQ(st.registered_union, 64u);
  EXPECT_EQ(b_.Run(0).tick, 50u);
}

TEST_F(BlockTest, SlotsAreSharedReusedAndFreedWhenStale) {
  using T = RegistryBlock::Table;
  EXPECT_EQ(b_.SlotFor(T::kShares, 100, 10, nullptr), 26);
  EXPECT_EQ(b_.SlotFor(T::kShares, 200, 10, nullptr), 27);
  EXPECT_EQ(b_.SlotFor(T::kShares, 100, 20, nullptr), 26);  // the same share, the same slot
  // 19 slots in use: the next new share frees the stale ones outside every
  // registered run's mask and takes the lowest.
  for (uint64_t k = 3; k <= 19; ++k)
    ASSERT_EQ(b_.SlotFor(T::kShares, k * 100, 3000, nullptr), 25 + int(k));
  ASSERT_EQ(b_.slot_count(T::kShares), 19);
  int asked = 0;
  auto in_use = [&] {
    ++asked;
    return uint64_t(1) << 26;  // slot 26 (share 100) belongs to a run
  };
  // At 4000 shares 100 and 200 are stale; 100 is kept for its run.
  EXPECT_EQ(b_.SlotFor(T::kShares, 5000, 4000, in_use), 27);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(b_.SlotKey(T::kShares, 1), 5000u);
  EXPECT_EQ(b_.SlotKey(T::kShares, 0), 100u);                      // kept and renewed...
  EXPECT_EQ(b_.SlotFor(T::kShares, 6000, 4000, in_use), 26 + 19);  // ...so the next grows
  EXPECT_EQ(b_.slot_count(T::kShares), 20);
  EXPECT_EQ(b_.SlotFor(T::kShares, 200, 4001, in_use), 26 + 20);  // 200 lost its slot

  // Disk slots: 26 of them, numbered from drive slot 0.
  for (uint64_t k = 1; k <= 26; ++k) ASSERT_EQ(b_.SlotFor(T::kDisks, k, 100, nullptr), int(k) - 1);
  EXPECT_EQ(b_.SlotFor(T::kDisks, 27, 100, nullptr), -1);  // full, none stale
  EXPECT_EQ(b_.SlotFor(T::kDisks, 27, 5000, [] { return uint64_t(0x3fffffe); }), 0);
  EXPECT_EQ(b_.SlotKey(T::kDisks, 0), 27u);
  EXPECT_EQ(b_.slot_count(T::kDisks), 26);
}

TEST_F(BlockTest, CpuUsesAreClearedOnlyWhenNoRunIsRunning) {
  b_.cpu_uses()[0] = 2;
  Add(1, RegistryBlock::kWaiting, 1);
  Add(2, RegistryBlock::kRunning, 1);
  b_.ClearCpuUsesIfNoneRuns();
  EXPECT_EQ(b_.cpu_use(0), 2);
  b_.RemoveRun(1);
  b_.ClearCpuUsesIfNoneRuns();  // a waiting run holds none
  EXPECT_EQ(b_.cpu_use(0), 0);
}

TEST(CpuAssignmentTest, VisitOrderPutsSecondThreadsLast) {
  // Siblings side by side (0,1), (2,3)...: the even numbers come first.
  EXPECT_EQ(CpuVisitOrder({0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 0, 1, 0, 1, 0, 1}),
            (std::vector<int>{0, 2, 4, 6, 1, 3, 5, 7}));
  // Siblings half the machine apart (0,4), (1,5)...
  EXPECT_EQ(CpuVisitOrder({0, 1, 2, 3, 4, 5, 6, 7}, {0, 0, 0, 0, 1, 1, 1, 1}),
            (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  // Unknown topology: evens, then odds; CPUs past 255 are not counted.
  EXPECT_EQ(CpuVisitOrder({0, 1, 2, 3, 300}, {}), (std::vector<int>{0, 2, 1, 3}));
  EXPECT_EQ(CpuVisitOrder({3, 4, 7, 8}, {0, -1, 0, 0}), (std::vector<int>{4, 8, 3, 7}));
}

TEST(CpuAssignmentTest, RunsSpreadOverTheCpus) {
  struct Case {
    const char* what;
    std::vector<int> order;
    std::vector<std::pair<int, uint8_t>> uses;  // preset counts
    std::vector<int> wants;                     // runs one after another
    std::vector<std::vector<int>> got;
  } cases[] = {
      {"eight CPUs, two threads a core",
       {0, 2, 4, 6, 1, 3, 5, 7},
       {},
       {2, 2, 2},
       {{0, 2}, {4, 6}, {1, 3}}},
      {"one CPU: the second run gets it once", {0}, {}, {2, 2}, {{0, -1}, {0, -1}}},
      {"counts 0 and 3: CPU 0 twice", {0, 1}, {{1, 3}}, {2}, {{0, 0}}},
      {"one CPU wanted", {0, 1}, {{0, 1}}, {1}, {{1, -1}}},
      {"none wanted", {0, 1}, {}, {0}, {{-1, -1}}},
      {"a saturated CPU stops the passes", {0}, {{0, 255}}, {2}, {{-1, -1}}},
  };
  for (const Case& c : cases) {
    uint8_t uses[256] = {};
    for (auto [cpu, n] : c.uses) uses[cpu] = n;
    for (size_t r = 0; r < c.wants.size(); ++r) {
      int out[2];
      AssignCpus(uses, c.order, c.wants[r], out);
      EXPECT_EQ(std::vector<int>(out, out + 2), c.got[r]) << c.what << ", run " << r;
    }
  }
  // Giving back undoes what the run took, and only that.
  uint8_t uses[256] = {};
  int out[2];
  AssignCpus(uses, {0, 1}, 1, out);  // CPU 0
  AssignCpus(uses, {0, 1}, 2, out);  // CPU 1, then CPU 0 again
  EXPECT_EQ(std::vector<int>(out, out + 2), (std::vector<int>{1, 0}));
  EXPECT_EQ(uses[0], 2);
  EXPECT_EQ(uses[1], 1);
  ReleaseCpus(uses, out);
  EXPECT_EQ(std::vector<int>(out, out + 2), (std::vector<int>{-1, -1}));
  EXPECT_EQ(uses[0], 1);
  EXPECT_EQ(uses[1], 0);
}

}  // namespace
}  // namespace topology
