#include "util/vbuf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

TEST(VBufTest, CommitsInStepsAndRefusesGrowthPastTheMaximum) {
  VBuf b;
  ASSERT_TRUE(b.Init(10 * 4096 + 100, 5000));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.Buf()) % 4096, 0u);
  EXPECT_EQ(b.Size(), 8192u) << "commits whole pages";
  memset(b.Buf(), 1, b.Size());
  uint8_t* base = b.Buf();
  ASSERT_TRUE(b.AddUsedSize(9000));
  ASSERT_TRUE(b.AddUsedSize(9000));
  EXPECT_EQ(b.UsedSize(), 18000u);
  EXPECT_GE(b.Size(), 18000u);
  EXPECT_EQ(b.Buf(), base) << "the buffer never moves";
  memset(b.Buf(), 2, b.UsedSize());
  EXPECT_FALSE(b.AddUsedSize(30000));
  EXPECT_EQ(b.UsedSize(), 18000u) << "a failed growth changes nothing";
  EXPECT_TRUE(b.Grow(b.MaxSize()));
  EXPECT_FALSE(b.Grow(b.MaxSize() + 1));
  b.Release();
  EXPECT_EQ(b.Buf(), nullptr);
  EXPECT_FALSE(b.Grow(1));
}

TEST(VBufTest, ZeroAndHugeSizesFail) {
  VBuf b;
  EXPECT_FALSE(b.Init(0));
  EXPECT_FALSE(b.Init(SIZE_MAX - 10));
}

}  // namespace
