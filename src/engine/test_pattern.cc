/*
 * Writes a self-describing pattern into data blocks and checks it again as a stream. Fill handles
 * one block at a time, while the checker passes each 8-byte word through a state machine that goes
 * from header to body to trailer and back. Its file position advances with each accepted word,
 * which ties position words to their place and gives the offset of a failure. The first failure is
 * final.
 */
#include "engine/test_pattern.h"

#include <cstring>

namespace engine {

namespace {

inline void Store(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline uint64_t Load(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t TagWord(uint16_t tag, uint64_t id) {
  return uint64_t(tag) | (TestPattern::IdBits(id) << 16);
}
// Where the trailer starts in a block of `len` bytes: its three words are
// the last whole ones.
inline uint32_t TrailerAt(uint32_t len) { return (len - 24) & ~7u; }

}  // namespace

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the pattern is stored as it is held");

void TestPattern::Fill(uint8_t* data, uint32_t len, uint64_t file_offset, uint64_t file_id) {
  if (len < kMinBlock) return;
  // For a len of 100 this is (100 - 24) & ~7 = 72, so the trailer's words span bytes 72 to 95 and
  // the last 4 bytes stay untouched. For the minimum of 32 it is 8, right after the header.
  const uint32_t trailer = TrailerAt(len);
  const uint64_t marker = TagWord(kMarkerTag, file_id);
  Store(data, TagWord(kHeaderTag, file_id));
  uint32_t run = 0;
  for (uint32_t at = 8; at < trailer; at += 8) {
    // The first 101 positions fill bytes 8 to 815 of the block, so the first marker lands at 816
    // and the next position word counts from 824.
    if (run == kRun) {
      Store(data + at, marker);
      run = 0;
    } else {
      Store(data + at, kPositionBase + file_offset + at);
      run++;
    }
  }
  const uint16_t tag = kTrailerTag;
  std::memcpy(data + trailer, &tag, 2);
  const uint32_t lo = uint32_t(file_id);
  const uint16_t hi = uint16_t(file_id >> 32);
  std::memcpy(data + trailer + 16, &lo, 4);
  std::memcpy(data + trailer + 20, &hi, 2);
}

TestPattern::Checker::Checker(uint64_t size, bool expect_id, uint64_t id)
    : size_(size), has_id_(expect_id), id_(IdBits(id)) {}

bool TestPattern::Checker::Word(uint64_t w) {
  switch (state_) {
    case State::kBlockStart: {
      if ((w & 0xFFFF) != kHeaderTag) return Fail();
      if (!has_id_) {
        id_ = w >> 16;
        has_id_ = true;
      } else if ((w >> 16) != id_) {
        return Fail();
      }
      state_ = State::kBody;
      run_ = 0;
      return true;
    }
    case State::kBody:
      if (run_ < kRun && w == kPositionBase + pos_) {
        run_++;
        return true;
      }
      if (run_ == kRun && w == TagWord(kMarkerTag, id_)) {
        run_ = 0;
        return true;
      }
      // Only the tag is compared, because Fill leaves the other six bytes of this word alone.
      if ((w & 0xFFFF) == kTrailerTag) {
        state_ = State::kTrailer1;
        return true;
      }
      return Fail();
    // Fill does not write bytes 8 to 15 of the trailer, so this word may hold anything.
    case State::kTrailer1:
      state_ = State::kTrailer2;
      return true;
    case State::kTrailer2:
      // Bytes 16 to 21 of the trailer: the id.
      if ((w & 0xFFFFFFFFFFFFull) != id_) {
        bad_ = pos_;
        failed_ = true;
        return false;
      }
      state_ = State::kBlockStart;
      return true;
    case State::kRaw:
      return true;
  }
  return Fail();
}

bool TestPattern::Checker::Feed(const uint8_t* data, uint32_t len) {
  if (failed_) return false;
  uint32_t i = 0;
  for (; i + 8 <= len; i += 8) {
    // Fill skips a block under 32 bytes, so a file of 65556 bytes written in 65536-byte blocks
    // ends in 20 bytes that are not checked.
    if (state_ == State::kBlockStart && size_ - pos_ < kMinBlock) state_ = State::kRaw;
    // Within the last three whole words only a trailer may stand: a block
    // never ends in fewer than its trailer's bytes.
    if (!Word(Load(data + i))) return false;
    pos_ += 8;
  }
  // A last partial word is never written.
  pos_ += len - i;
  return true;
}

bool TestPattern::Checker::Finish() {
  if (failed_) return false;
  // An empty file passes too, as it is still in its first state.
  if (state_ == State::kBlockStart || state_ == State::kRaw) return true;
  bad_ = pos_;
  failed_ = true;
  return false;
}

}  // namespace engine
