// Layout of one request in the engine's ring and the request command codes.
// A request is placed as [data area][ReqHead][payload]; the data area comes
// first so that it can be aligned for O_DIRECT.
#pragma once

#include <cstdint>
#include <cstring>

namespace engine {

// A file with extended data begins with ReqFileBackup; its data blocks are
// followed by a ReqStream (payload: the stream record, data: the value) for
// each stream, ReqAcl and ReqEaData (data: the blob) and ReqBackupEnd. A
// directory's ReqStream, ReqAcl and ReqEaData follow its ReqMakeDir or
// ReqEnterDir, without an end.
enum ReqCommand : int32_t {
  ReqMakeRoot = 1,
  ReqNextSource = 2,  // payload: NextSourcePayload
  ReqFile = 3,
  ReqFileBackup = 4,
  ReqFileData = 5,
  ReqAbortFile = 6,
  ReqAcl = 7,
  ReqEaData = 8,
  ReqStream = 9,
  ReqBackupEnd = 10,
  ReqReverify = 11,
  ReqRenameCase = 12,
  ReqHardLink = 13,
  ReqMakeDir = 14,
  ReqEnterDir = 15,
  ReqDelete = 16,
  ReqLeaveDir = 17,
  ReqEnd = 18,
  // A file the run leaves as it is, whose pair is compared by its data only
  // (a verifying move's equal pair): nothing at the destination is changed.
  ReqVerifyPair = 19,
};

struct ReqHead {
  ReqHead* next;  // queue links: a request is in at most one queue
  ReqHead* prev;
  uint64_t sequence;  // stamped when queued; 1, 2, ... per run
  int32_t command;    // ReqCommand
  uint32_t bufSize;   // size of the data area (I/O size rounded up to the sector)
  uint32_t dataLen;   // valid bytes in the data area, set when a read completed
  uint8_t* data;      // start of the data area (null-sized when bufSize is 0)
  uint32_t headSize;  // header + payload rounded up to 8; the next request may start here
  uint32_t reserved;
  uint64_t guard;  // integrity word, see kGuard* below
  // File data requests: the file offset of the data area's first byte. The
  // bytes between the end of the file's previous request and this offset
  // are zeros no request carries (a hole of the source); a request without
  // data whose offset is the file's size ends a file that ends in a hole.
  // Every other file's requests follow one another without gaps.
  uint64_t offset;

  uint8_t* Payload() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* Payload() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  uint8_t* End() { return reinterpret_cast<uint8_t*>(this) + headSize; }
};
static_assert(sizeof(ReqHead) % 8 == 0);

// Guard word values: a carved request holds kGuardFresh; a queued one its
// sequence number with each 32-bit half XORed with its own mask; a freed one
// all one bits.
constexpr uint64_t kGuardFresh = 0x6f6c78667265736bull;
constexpr uint64_t kGuardMaskHigh = 0x5a17c3e9ull;
constexpr uint64_t kGuardMaskLow = 0x9e3779b9ull;
constexpr uint64_t kGuardFreed = ~0ull;
inline uint64_t QueuedGuard(uint64_t sequence) {
  return sequence ^ ((kGuardMaskHigh << 32) | kGuardMaskLow);
}

// ReqNextSource's payload: the index of the source that begins and whether it
// shares the destination's drive. Written by the producer, read by the queue
// (the consumer's same-drive mode) and by the writer.
struct NextSourcePayload {
  int32_t index;
  int32_t sameDrive;  // 0 or 1

  static NextSourcePayload Load(const ReqHead* req) {
    NextSourcePayload p;
    std::memcpy(&p, req->Payload(), sizeof(p));
    return p;
  }
};
static_assert(sizeof(NextSourcePayload) == 8);

}  // namespace engine
