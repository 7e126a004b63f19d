/*
 * Takes VBuf through reservation, stepwise growth, refusal and release, both plain and for direct
 * I/O. The memset calls touch the memory, so pages reported as committed must really be writable.
 */
#include "util/vbuf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace util {

namespace {

// Plain buffers and buffers for direct I/O (huge-page aligned) behave alike.
TEST(VBufTest, CommitsInStepsAndRefusesGrowthPastTheMaximum) {
  for (bool for_io : {false, true}) {
    SCOPED_TRACE(for_io ? "for I/O" : "plain");
    VBuf b;
    ASSERT_TRUE(b.Init(10 * 4096 + 100, 5000, for_io));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.Buf()) % (for_io ? 2 * 1024 * 1024 : 4096), 0u);
    EXPECT_EQ(b.Size(), 8192u) << "commits whole pages";
    memset(b.Buf(), 1, b.Size());
    uint8_t* base = b.Buf();
    ASSERT_TRUE(b.AddUsedSize(9000));
    ASSERT_TRUE(b.AddUsedSize(9000));
    EXPECT_EQ(b.UsedSize(), 18000u);
    EXPECT_GE(b.Size(), 18000u);
    EXPECT_EQ(b.Buf(), base) << "the buffer never moves";
    memset(b.Buf(), 2, b.UsedSize());
    // The maximum is 41060 bytes, and 18000 + 30000 exceeds it.
    EXPECT_FALSE(b.AddUsedSize(30000));
    EXPECT_EQ(b.UsedSize(), 18000u) << "a failed growth changes nothing";
    EXPECT_TRUE(b.Grow(b.MaxSize()));
    memset(b.Buf(), 3, b.MaxSize());
    EXPECT_FALSE(b.Grow(b.MaxSize() + 1));
    b.Release();
    EXPECT_EQ(b.Buf(), nullptr);
    EXPECT_FALSE(b.Grow(1));
  }
}

TEST(VBufTest, ZeroAndHugeSizesFail) {
  VBuf b;
  EXPECT_FALSE(b.Init(0));
  // Rounding this size up to a page would wrap around to 0, so Init has to refuse it before
  // computing the reservation.
  EXPECT_FALSE(b.Init(SIZE_MAX - 10));
}

}  // namespace

}  // namespace util
