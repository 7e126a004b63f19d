// The verifiable pattern of a write test's data and its check on read.
//
// Each data block of at least kMinBlock bytes is laid out in 8-byte
// little-endian words:
//   - a header word: 0xDAFC in its low 16 bits, then the low 32 bits of the
//     file id, then the low 16 bits of the id's high half;
//   - position words, each holding its own byte offset in the file plus
//     0x1A00000000000000;
//   - after every run of 101 position words, a marker word (0xDCFC and the
//     id as in the header) in place of the next position word;
//   - a trailer of 22 bytes in the block's last three whole words: 0xDEFC at
//     its start, the id's low 32 bits at its byte 16 and the low 16 bits of
//     its high half at byte 20. Bytes 2 to 15 and 22 on, and the bytes of a
//     last partial word, are left as they were.
// Nothing is written beyond a block's length. Shorter blocks are left as
// they are.
//
// Position words can never be taken for a header, marker or trailer: their
// offsets are multiples of 8, the three tags are not. So a reader can check
// a file without knowing where its writer's blocks began (Checker).
//
// Threads: Fill is a pure function; a Checker belongs to one thread.
#pragma once

#include <cstdint>

namespace engine {

class TestPattern {
 public:
  static constexpr uint32_t kMinBlock = 32;
  static constexpr uint32_t kRun = 101;  // position words between markers
  static constexpr uint16_t kHeaderTag = 0xDAFC;
  static constexpr uint16_t kMarkerTag = 0xDCFC;
  static constexpr uint16_t kTrailerTag = 0xDEFC;
  static constexpr uint64_t kPositionBase = 0x1A00000000000000ull;

  // Fills the block of `len` bytes at `data` that lies at `file_offset` (a
  // multiple of 8) of the file `file_id`.
  static void Fill(uint8_t* data, uint32_t len, uint64_t file_offset, uint64_t file_id);

  // The 48 bits of a file id the pattern carries.
  static uint64_t IdBits(uint64_t file_id) { return file_id & 0xFFFFFFFFFFFFull; }

  // Checks one file's data as it is read, in order, in pieces of any size
  // that are multiples of 8 bytes (but the last).
  class Checker {
   public:
    // A file of `size` bytes. With `expect_id` set, every tag must carry
    // `id` (IdBits); otherwise the first header's id is taken.
    Checker(uint64_t size, bool expect_id, uint64_t id);
    // The next `len` bytes of the file. False at the first word that does
    // not fit the pattern (bad_offset() then tells where), and from then on.
    bool Feed(const uint8_t* data, uint32_t len);
    // After the last byte: false when the file ended inside a block.
    bool Finish();
    uint64_t bad_offset() const { return bad_; }
    // The id the file's first header carries (valid once one was read).
    uint64_t id() const { return id_; }
    bool has_id() const { return has_id_; }

   private:
    enum class State { kBlockStart, kBody, kTrailer1, kTrailer2, kRaw };
    bool Word(uint64_t w);
    bool Fail() {
      failed_ = true;
      bad_ = pos_;
      return false;
    }

    uint64_t size_;
    uint64_t pos_ = 0;  // file offset of the next byte fed
    State state_ = State::kBlockStart;
    uint32_t run_ = 0;  // position words since the header or the last marker
    bool has_id_;
    uint64_t id_;
    bool failed_ = false;
    uint64_t bad_ = 0;
  };
};

}  // namespace engine
