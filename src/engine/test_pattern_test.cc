#include "engine/test_pattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace engine {

namespace {

constexpr uint64_t kId = 0x0000BEEF12345678ull;

// A file of `size` bytes written in blocks of `block` bytes (the last one
// shorter), with the bytes the pattern leaves alone set to 0xEE.
std::vector<uint8_t> MakeFile(uint64_t size, uint32_t block, uint64_t id = kId) {
  std::vector<uint8_t> f(size, 0xEE);
  for (uint64_t pos = 0; pos < size; pos += block) {
    const uint32_t len = uint32_t(std::min<uint64_t>(block, size - pos));
    TestPattern::Fill(f.data() + pos, len, pos, id);
  }
  return f;
}

// Feeds `f` in pieces of `piece` bytes; the offset of the first bad word,
// or -1 when the whole file checks.
int64_t Check(const std::vector<uint8_t>& f, uint32_t piece, bool expect = false,
              uint64_t id = kId) {
  TestPattern::Checker c(f.size(), expect, id);
  for (uint64_t pos = 0; pos < f.size(); pos += piece) {
    const uint32_t len = uint32_t(std::min<uint64_t>(piece, f.size() - pos));
    if (!c.Feed(f.data() + pos, len)) return int64_t(c.bad_offset());
  }
  return c.Finish() ? -1 : int64_t(c.bad_offset());
}

TEST(TestPatternTest, LayoutOfOneBlock) {
  std::vector<uint8_t> b(4096 + 8, 0xEE);
  TestPattern::Fill(b.data(), 4096, 1 << 20, kId);
  auto word = [&](size_t at) {
    uint64_t w;
    std::memcpy(&w, b.data() + at, 8);
    return w;
  };
  EXPECT_EQ(word(0), 0xDAFCull | ((kId & 0xFFFFFFFFFFFFull) << 16));
  EXPECT_EQ(word(8), 0x1A00000000000000ull + (1 << 20) + 8);
  EXPECT_EQ(word(8 * 101), 0x1A00000000000000ull + (1 << 20) + 8 * 101);
  // The 102nd word after the header is a marker, and the positions go on.
  EXPECT_EQ(word(8 * 102), 0xDCFCull | ((kId & 0xFFFFFFFFFFFFull) << 16));
  EXPECT_EQ(word(8 * 103), 0x1A00000000000000ull + (1 << 20) + 8 * 103);
  // The trailer: its tag, bytes 2 to 15 untouched, the id at byte 16.
  const size_t t = 4096 - 24;
  EXPECT_EQ(b[t], 0xFC);
  EXPECT_EQ(b[t + 1], 0xDE);
  for (size_t i = t + 2; i < t + 16; i++) EXPECT_EQ(b[i], 0xEE) << i;
  uint32_t lo;
  uint16_t hi;
  std::memcpy(&lo, &b[t + 16], 4);
  std::memcpy(&hi, &b[t + 20], 2);
  EXPECT_EQ(lo, 0x12345678u);
  EXPECT_EQ(hi, 0xBEEFu);
  // Nothing beyond the block.
  for (size_t i = 4096; i < b.size(); i++) EXPECT_EQ(b[i], 0xEE);
}

TEST(TestPatternTest, NothingWrittenBeyondAnyLength) {
  for (uint32_t len : {0u, 1u, 31u, 32u, 33u, 39u, 40u, 47u, 1000u, 1001u, 4095u}) {
    std::vector<uint8_t> b(len + 64, 0xEE);
    TestPattern::Fill(b.data(), len, 0, kId);
    for (size_t i = len; i < b.size(); i++) ASSERT_EQ(b[i], 0xEE) << "len " << len;
    // Blocks too short for the pattern are left as they are.
    if (len < TestPattern::kMinBlock)
      for (size_t i = 0; i < len; i++) ASSERT_EQ(b[i], 0xEE) << "len " << len;
  }
}

TEST(TestPatternTest, WholeFilesCheckWhateverTheReadSize) {
  struct Case {
    uint64_t size;
    uint32_t block, piece;
  } cases[] = {
      {1 << 20, 1 << 20, 1 << 20},
      {(1 << 20) + 5, 1 << 20, 4096},
      {3 * 65536 + 17, 65536, 8192},
      {65536 + 20, 65536, 65536},  // a last block too short for the pattern
      {100, 4096, 4096},
      {33, 4096, 64},
      {16, 4096, 16},
      {0, 4096, 4096},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(MakeFile(c.size, c.block), c.piece), -1)
        << c.size << "/" << c.block << "/" << c.piece;
    EXPECT_EQ(Check(MakeFile(c.size, c.block), c.piece, true, kId), -1) << c.size;
  }
}

TEST(TestPatternTest, AnyChangedWordIsFound) {
  constexpr uint32_t kBlock = 8192;
  const std::vector<uint8_t> good = MakeFile(3 * kBlock + 1000, kBlock);
  // Header, a position word, a marker, the trailer's tag and id, the next
  // block's header, the last block's trailer id.
  for (uint64_t at : {0ull, 8ull, 800ull, 816ull, 8192ull - 24, 8192ull - 8, 8192ull + 5,
                      3ull * 8192 + ((1000 - 24) & ~7ull) + 16}) {
    std::vector<uint8_t> f = good;
    f[at] ^= 0x01;
    EXPECT_EQ(Check(f, 4096), int64_t(at & ~7ull)) << at;
  }
  // Bytes the pattern never writes may hold anything.
  std::vector<uint8_t> f = good;
  f[kBlock - 24 + 5] ^= 0xFF;
  f[kBlock - 24 + 23] ^= 0xFF;
  EXPECT_EQ(Check(f, 4096), -1);
}

TEST(TestPatternTest, MisplacedForeignAndCutDataAreFound) {
  constexpr uint32_t kBlock = 4096;
  // A device that wraps around: the fourth block reads back as the first.
  std::vector<uint8_t> f = MakeFile(8 * kBlock, kBlock);
  std::memcpy(f.data() + 3 * kBlock, f.data(), kBlock);
  EXPECT_EQ(Check(f, kBlock), int64_t(3 * kBlock + 8));
  // A file of another test: its own pattern is sound, but not this id.
  EXPECT_EQ(Check(MakeFile(2 * kBlock, kBlock, kId + 1), kBlock), -1);
  EXPECT_EQ(Check(MakeFile(2 * kBlock, kBlock, kId + 1), kBlock, true, kId), 0);
  // One block of another file inside this one.
  f = MakeFile(4 * kBlock, kBlock);
  const std::vector<uint8_t> other = MakeFile(4 * kBlock, kBlock, kId + 1);
  std::memcpy(f.data() + 2 * kBlock, other.data() + 2 * kBlock, kBlock);
  EXPECT_EQ(Check(f, kBlock), int64_t(2 * kBlock));
  // Cut inside a block: the file ends before the block's trailer.
  f = MakeFile(4 * kBlock, kBlock);
  f.resize(2 * kBlock + 512);
  EXPECT_NE(Check(f, kBlock), -1);
  // Zeros where data should be (a device that lost the writes).
  f = MakeFile(4 * kBlock, kBlock);
  std::fill(f.begin() + kBlock, f.begin() + 2 * kBlock, 0);
  EXPECT_EQ(Check(f, kBlock), int64_t(kBlock));
}

}  // namespace

}  // namespace engine
