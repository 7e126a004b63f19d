#include "verify/digest_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace verify {
namespace {

// Entry payload: a sequence number followed by bytes derived from it.
void Fill(void* p, size_t size, uint32_t seq) {
  auto* b = static_cast<uint8_t*>(p);
  std::memcpy(b, &seq, sizeof seq);
  for (size_t i = sizeof seq; i < size; i++) b[i] = static_cast<uint8_t>(seq * 31 + i);
}

bool Check(const void* p, size_t size, uint32_t seq) {
  auto* b = static_cast<const uint8_t*>(p);
  uint32_t got;
  std::memcpy(&got, b, sizeof got);
  if (got != seq) return false;
  for (size_t i = sizeof seq; i < size; i++)
    if (b[i] != static_cast<uint8_t>(seq * 31 + i)) return false;
  return true;
}

size_t SizeOf(uint32_t seq) { return 4 + (seq * 7919u) % 1500; }

// Peek sees the entries behind the front in order, each only once it is
// committed, over padding at the end of the region, and moves with Pop.
TEST(DigestRingTest, PeekLooksBehindTheFront) {
  DigestRing ring;
  ASSERT_TRUE(ring.Init(4096));
  // A large entry first, so that the third of the entries after it wraps
  // to the start of the region, behind padding.
  void* first = ring.Reserve(2500, {});
  ASSERT_NE(first, nullptr);
  ring.Commit(first);
  std::vector<void*> e;
  for (uint32_t seq = 0; seq < 4; ++seq) {
    if (seq == 2) {
      ASSERT_EQ(ring.Front(false, {}), first);
      ring.Pop();
    }
    e.push_back(ring.Reserve(500, {}));
    ASSERT_NE(e.back(), nullptr);
    Fill(e.back(), 500, seq);
  }
  ASSERT_LT(e[2], e[1]);  // wrapped
  ring.Commit(e[0]);
  ring.Commit(e[2]);
  size_t size = 0;
  EXPECT_EQ(ring.Peek(0, &size), e[0]);
  EXPECT_EQ(size, 500u);
  EXPECT_EQ(ring.Peek(1), nullptr);  // reserved, not committed
  EXPECT_EQ(ring.Peek(2), e[2]);
  EXPECT_EQ(ring.Peek(4), nullptr);  // no such entry
  ring.Commit(e[1]);
  ring.Commit(e[3]);
  for (uint32_t i = 0; i < 4; ++i) {
    void* p = ring.Peek(i);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(Check(p, 500, i)) << i;
  }
  ring.Pop();
  EXPECT_EQ(ring.Peek(0), e[1]);
  EXPECT_EQ(ring.Peek(2), e[3]);
  EXPECT_EQ(ring.Peek(3), nullptr);
}

// Many entries of varying size through a small ring, producer and consumer on
// their own threads: every entry arrives once, whole and in order, across
// many wraps of the region.
TEST(DigestRingTest, VariableEntriesArriveInOrderAcrossWraps) {
  DigestRing ring;
  ASSERT_TRUE(ring.Init(8192));
  constexpr uint32_t kCount = 5000;
  std::thread producer([&] {
    for (uint32_t i = 0; i < kCount; i++) {
      void* p = ring.Reserve(SizeOf(i), {});
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
      Fill(p, SizeOf(i), i);
      ring.Commit(p);
    }
  });
  uint32_t bad = 0;
  for (uint32_t i = 0; i < kCount; i++) {
    size_t size = 0;
    void* p = ring.Front(true, {}, &size);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(size, SizeOf(i));
    if (!Check(p, size, i)) bad++;
    ring.Pop();
  }
  producer.join();
  EXPECT_EQ(bad, 0u);
  EXPECT_TRUE(ring.Empty());
}

// Entries reserved together become visible only when committed, and always
// in the order they were reserved.
TEST(DigestRingTest, CommitOutOfOrderIsSeenInReservationOrder) {
  DigestRing ring;
  ASSERT_TRUE(ring.Init(4096));
  void* a = ring.Reserve(8, {});
  void* b = ring.Reserve(8, {});
  ASSERT_TRUE(a && b);
  Fill(a, 8, 1);
  Fill(b, 8, 2);
  EXPECT_EQ(ring.Front(false, {}), nullptr);
  ring.Commit(b);
  EXPECT_EQ(ring.Front(false, {}), nullptr) << "the older entry is not committed yet";
  ring.Commit(a);
  EXPECT_EQ(ring.Front(false, {}), a);
  ring.Pop();
  EXPECT_EQ(ring.Front(false, {}), b);
  ring.Pop();
  EXPECT_EQ(ring.Front(false, {}), nullptr);
}

// A full ring makes the producer wait until the consumer pops; an entry
// that can never fit fails at once.
TEST(DigestRingTest, ReserveWaitsForRoomAndRefusesOversize) {
  DigestRing ring;
  ASSERT_TRUE(ring.Init(4096));
  errno = 0;
  EXPECT_EQ(ring.Reserve(ring.MaxEntrySize() + 1, {}), nullptr);
  EXPECT_EQ(errno, E2BIG);

  void* big = ring.Reserve(ring.MaxEntrySize(), {});
  ASSERT_NE(big, nullptr);
  ring.Commit(big);
  std::atomic<bool> popped{false};
  std::thread consumer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    popped = true;
    ring.Front(true, {});
    ring.Pop();
  });
  void* next = ring.Reserve(16, {});
  EXPECT_TRUE(popped.load());
  EXPECT_NE(next, nullptr);
  consumer.join();
}

// Waits give up when the abort predicate says so, and Close ends them.
TEST(DigestRingTest, AbortAndCloseEndWaits) {
  DigestRing ring;
  ASSERT_TRUE(ring.Init(4096));
  void* big = ring.Reserve(ring.MaxEntrySize(), {});
  ASSERT_NE(big, nullptr);
  std::atomic<bool> stop{false};
  std::thread aborter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    stop = true;
  });
  errno = 0;
  EXPECT_EQ(ring.Reserve(16, [&] { return stop.load(); }), nullptr);
  EXPECT_EQ(errno, ECANCELED);
  EXPECT_FALSE(ring.WaitEmpty([&] { return stop.load(); }));
  aborter.join();

  // The consumer waits for the uncommitted front entry until told to stop.
  EXPECT_EQ(ring.Front(true, [&] { return stop.load(); }), nullptr);

  // Committed entries stay visible after Close; then the consumer is told
  // there is nothing more.
  ring.Commit(big);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ring.Close();
  });
  errno = 0;
  EXPECT_EQ(ring.Reserve(16, {}), nullptr);  // waits for room, then the close
  EXPECT_EQ(errno, EPIPE);
  closer.join();
  EXPECT_EQ(ring.Front(true, {}), big);
  ring.Pop();
  EXPECT_EQ(ring.Front(true, {}), nullptr);
  EXPECT_TRUE(ring.Closed());
}

// Nearly full: free space less the slack at most 72 KiB.
TEST(DigestRingTest, NearlyFullAtTheListThreshold) {
  DigestRing ring;
  ASSERT_TRUE(ring.Init(0x20000));
  EXPECT_FALSE(ring.NearlyFull());
  // 16-byte header per entry; 57312 bytes used leaves 0x12020 free.
  void* a = ring.Reserve(57312 - 16, {});
  ASSERT_NE(a, nullptr);
  ring.Commit(a);
  EXPECT_FALSE(ring.NearlyFull());
  void* b = ring.Reserve(0, {});  // 16 more: 0x12010 free
  ASSERT_NE(b, nullptr);
  ring.Commit(b);
  EXPECT_TRUE(ring.NearlyFull());
  EXPECT_EQ(ring.Count(), 2u);
  ring.Front(false, {});
  ring.Pop();
  EXPECT_FALSE(ring.NearlyFull());
}

// WaitEmpty returns once the consumer has popped everything.
TEST(DigestRingTest, WaitEmptyFollowsTheConsumer) {
  DigestRing ring;
  ASSERT_TRUE(ring.Init(4096));
  for (uint32_t i = 0; i < 3; i++) {
    void* p = ring.Reserve(100, {});
    ASSERT_NE(p, nullptr);
    ring.Commit(p);
  }
  std::atomic<int> popped{0};
  std::thread consumer([&] {
    while (ring.Front(true, {})) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      popped++;
      ring.Pop();
      if (ring.Empty()) break;
    }
  });
  EXPECT_TRUE(ring.WaitEmpty({}));
  EXPECT_EQ(popped.load(), 3);
  consumer.join();
}

}  // namespace
}  // namespace verify
