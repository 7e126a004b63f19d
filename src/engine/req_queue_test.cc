#include "engine/req_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/clock.h"
#include "os/memory.h"

namespace engine {

namespace {

constexpr uint32_t kMiB = 1 << 20;
constexpr uint32_t kKiB = 1 << 10;

void Fill(ReqHead* r, uint64_t seq) {
  std::memset(r->data, static_cast<int>(seq & 0xff), r->bufSize);
  r->dataLen = r->bufSize;
  std::memcpy(r->Payload(), &seq, sizeof(seq));
}
bool Intact(const ReqHead* r) {
  if (r->command == ReqNextSource) return true;  // carries the two values instead
  uint64_t seq;
  std::memcpy(&seq, r->Payload(), sizeof(seq));
  if (seq != r->sequence) return false;
  for (uint32_t i = 0; i < r->dataLen; i++)
    if (r->data[i] != static_cast<uint8_t>(seq & 0xff)) return false;
  return true;
}

// A queue with the engine's surroundings: an abort flag, a speed setting and
// an error reporter that records every report (fatal ones set the abort
// flag, as the engine's reporter does).
class QueueFixture : public ::testing::Test {
 protected:
  QueueFixture()
      : queue_(&abort_, &wait_tick_, [this](const char* text, const char*, uint32_t flags) {
          std::lock_guard<std::mutex> l(mu_);
          reports_.push_back(text);
          if (flags & CE_FATAL) abort_.store(true);
          return CE_STOP;
        }) {}

  void Init(size_t ring_size, uint32_t ovl_size = kMiB, uint32_t ovl_num = 8,
            bool hold_device_turns_only = false, uint32_t head_io_max = 0) {
    ReqQueueConfig cfg;
    cfg.maxOvlSize = ovl_size;
    cfg.maxOvlNum = ovl_num;
    cfg.holdDeviceTurnsOnly = hold_device_turns_only;
    cfg.headIoMax = head_io_max;
    ASSERT_TRUE(queue_.Init(ring_size, cfg));
    queue_.SetGeometry(512, 4096);
  }

  // Carves and queues one request; data filled with a pattern of the
  // sequence number it will get (one producer: nothing else is put between).
  ReqHead* Produce(uint64_t want, uint64_t file_size, int32_t cmd = ReqFileData) {
    ReqHead* r = queue_.Reserve(sizeof(ReqHead) + 16, want, file_size);
    if (!r) return nullptr;
    PutFilled(r, cmd);
    return r;
  }

  // Fills a carved request with the pattern of the sequence number it will
  // get and queues it.
  bool PutFilled(ReqHead* r, int32_t cmd = ReqFileData) {
    Fill(r, queue_.Sequence() + 1);
    return queue_.Put(cmd, r);
  }

  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> l(mu_);
    return reports_;
  }

  std::atomic<bool> abort_{false};
  std::atomic<int32_t> wait_tick_{0};
  std::mutex mu_;
  std::vector<std::string> reports_;
  ReqQueue queue_;
};

// Block sizes one file is read in, with 8 slots of 1 MiB, async I/O on.
std::vector<uint32_t> Blocks(ReqQueue& q, uint64_t file_size) {
  std::vector<uint32_t> out;
  for (uint64_t left = file_size; left > 0;) {
    uint32_t n = q.IoSize(left, file_size);
    out.push_back(n);
    left -= n;
  }
  return out;
}

TEST_F(QueueFixture, IoSizeFollowsTheSlotRule) {
  Init(20 * kMiB);
  struct Case {
    uint64_t file_size;
    std::vector<uint32_t> blocks;
  } cases[] = {
      {3 * kMiB, std::vector<uint32_t>(12, 256 * kKiB)},  // 3 MiB / 8 -> 384 KiB -> 256 KiB
      {10 * kMiB, std::vector<uint32_t>(10, kMiB)},       // not below 8 x 1 MiB
      {512 * kKiB, {256 * kKiB, 256 * kKiB}},             // 64 KiB raised to 256 KiB
      {512 * kKiB - 1, {512 * kKiB - 1}},                 // below the rule's threshold
      {7 * kMiB, std::vector<uint32_t>(14, 512 * kKiB)},  // 896 KiB -> 512 KiB
  };
  for (const Case& c : cases) EXPECT_EQ(Blocks(queue_, c.file_size), c.blocks) << c.file_size;

  // The carved data area is the I/O size rounded up to the sector.
  ReqHead* r = queue_.Reserve(sizeof(ReqHead), 512 * kKiB - 1, 512 * kKiB - 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->bufSize, 512 * kKiB);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(r->data) % 4096, 0u);
  EXPECT_EQ(r->guard, kGuardFresh);
}

TEST_F(QueueFixture, IoSizeWithoutAsyncOrThrottled) {
  ReqQueueConfig cfg;
  cfg.maxOvlSize = 4 * kMiB;
  cfg.maxOvlNum = 1;
  ASSERT_TRUE(queue_.Init(20 * kMiB, cfg));
  EXPECT_EQ(queue_.IoSize(3 * kMiB, 3 * kMiB), 3 * kMiB);  // one slot: no splitting

  cfg.maxOvlNum = 8;
  cfg.autoSlow = true;
  ASSERT_TRUE(queue_.Init(80 * kMiB, cfg));
  EXPECT_EQ(queue_.IoSize(64 * kMiB, 64 * kMiB), 4 * kMiB);
  wait_tick_ = 10;
  EXPECT_EQ(queue_.IoSize(64 * kMiB, 64 * kMiB), kMiB);
  wait_tick_ = 11;
  EXPECT_EQ(queue_.IoSize(64 * kMiB, 64 * kMiB), 256 * kKiB);
}

// A fake writer: takes every request in order, checks it, frees it.
struct Consumer {
  explicit Consumer(ReqQueue& q, std::atomic<bool>* hold = nullptr) : q(q), hold(hold) {
    thread = std::thread([this] { Run(); });
  }
  ~Consumer() {
    if (thread.joinable()) thread.join();
  }
  void Run() {
    while (hold && hold->load()) os::SleepMs(1);
    while (q.Next(false, 0)) {
      ReqHead* r = q.Current();
      seqs.push_back(r->sequence);
      finish.push_back(q.FinishNow());
      if (!Intact(r)) corrupt++;
      starts.push_back(r->data);
      taken++;
      if (r->command == ReqEnd) break;
    }
    q.ReleaseCurrent();
  }
  ReqQueue& q;
  std::atomic<bool>* hold;
  std::thread thread;
  std::vector<uint64_t> seqs;
  std::vector<bool> finish;  // FinishNow for each request taken
  std::vector<uint8_t*> starts;
  std::atomic<int> taken{0};
  int corrupt = 0;
};

TEST_F(QueueFixture, WrapsToTheRingBaseNearTheEnd) {
  // Three 1 MiB blocks leave exactly 1 MiB before the end: too little for
  // the fourth, which starts again at the base.
  Init(4 * kMiB + 8 * kKiB, kMiB, 1);
  std::atomic<bool> hold{true};
  Consumer c(queue_, &hold);
  std::vector<ReqHead*> reqs;
  for (int i = 0; i < 6; i++) {
    if (i == 3) hold = false;  // the first three are carved one after the other
    reqs.push_back(Produce(kMiB, 64 * kMiB));
  }
  Produce(0, 0, ReqEnd);
  c.thread.join();
  ASSERT_EQ(c.starts.size(), 7u);
  EXPECT_EQ(c.starts[0], queue_.RingBase());
  EXPECT_GT(c.starts[2], c.starts[1]);
  EXPECT_EQ(c.starts[3], queue_.RingBase());
  EXPECT_EQ(c.corrupt, 0);
  EXPECT_TRUE(Reports().empty());
}

// A large ring is used only as far as needed: a writer that keeps pace is
// fed from its first part, whose pages are already touched; a held turn
// takes the whole ring; and the producer's own requests, carved and not put
// yet, make the part in use grow instead of waiting for themselves.
TEST_F(QueueFixture, LargeRingIsUsedOnlyAsFarAsNeeded) {
  Init(128 * kMiB, kMiB, 8, true);
  auto end_of = [&](const ReqHead* r) {
    return uint64_t(r->data - queue_.RingBase()) + r->bufSize;
  };
  uint64_t furthest = 0;
  {
    // Small files, each read whole: the first span after the head does.
    Consumer c(queue_);
    for (int i = 0; i < 4000; i++) {
      ReqHead* r = Produce(16 * kKiB, 16 * kKiB);
      ASSERT_NE(r, nullptr);
      furthest = std::max(furthest, end_of(r));
    }
    Produce(0, 0, ReqEnd);
    c.thread.join();
    EXPECT_EQ(c.corrupt, 0);
  }
  EXPECT_GT(furthest, os::kIoSmallHead);
  EXPECT_LE(furthest, 16 * kMiB + os::kIoSmallHead);

  Init(128 * kMiB, kMiB, 8, true);  // blocks of 1 MiB below
  // Four times the I/O in flight, after the head that later laps leave out.
  const uint64_t first_part = 32 * kMiB + os::kIoSmallHead;
  furthest = 0;
  {
    Consumer c(queue_);
    for (int i = 0; i < 200; i++) {
      ReqHead* r = Produce(kMiB, 64 * kMiB);
      ASSERT_NE(r, nullptr);
      furthest = std::max(furthest, end_of(r));
    }
    Produce(0, 0, ReqEnd);
    c.thread.join();
    EXPECT_EQ(c.corrupt, 0);
  }
  EXPECT_LE(furthest, first_part);

  queue_.SetSameDrive(true);
  queue_.HoldTurn();
  furthest = 0;
  for (int i = 0; i < 100; i++) furthest = std::max(furthest, end_of(Produce(kMiB, 64 * kMiB)));
  EXPECT_GT(furthest, 2 * first_part) << "a held turn goes on into the whole ring";
  EXPECT_EQ(queue_.HoldingCount(), 100u);
  {
    Consumer c(queue_);
    ASSERT_TRUE(queue_.Flush());
    Produce(0, 0, ReqEnd);
    c.thread.join();
    EXPECT_EQ(c.taken.load(), 101);
  }

  Init(128 * kMiB, kMiB, 8, true);  // the held turn grew the part in use
  std::atomic<bool> done{false};
  std::thread deadline([&] {
    for (int i = 0; i < 500 && !done; i++) os::SleepMs(10);
    if (!done) abort_ = true;  // releases a producer waiting on itself
  });
  std::vector<ReqHead*> unput;
  for (int i = 0; i < 48; i++) {
    ReqHead* r = queue_.Reserve(sizeof(ReqHead) + 16, kMiB, 64 * kMiB);
    if (!r) break;
    unput.push_back(r);
  }
  done = true;
  deadline.join();
  ASSERT_EQ(unput.size(), 48u) << "the producer waited for its own requests";
  EXPECT_GT(end_of(unput.back()), first_part);
  Consumer c(queue_);
  for (ReqHead* r : unput) ASSERT_TRUE(PutFilled(r));
  Produce(0, 0, ReqEnd);
  c.thread.join();
  EXPECT_EQ(c.taken.load(), 49);
  EXPECT_EQ(c.corrupt, 0);
  EXPECT_TRUE(Reports().empty());
}

// A run that stays within the ring's head of ordinary pages starts every lap
// at the base; once a request went past the head, later laps (after a wrap
// or when everything was given back) start after it, on huge pages.
TEST_F(QueueFixture, RunsPastTheHeadLeaveItOutOfLaterLaps) {
  Init(128 * kMiB, kMiB, 8, true);
  const uint64_t head = os::kIoSmallHead;
  auto off = [&](const ReqHead* r) { return uint64_t(r->data - queue_.RingBase()); };
  for (int i = 0; i < 3; i++) {
    ReqHead* r = Produce(kMiB, 64 * kMiB);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(off(r), 0u) << "a small run keeps to the pages it touched";
    ASSERT_TRUE(queue_.Next(false, 0));
    queue_.ReleaseCurrent();
  }
  const int past = int(head / kMiB) + 1;  // 1 MiB each, with their headers
  for (int i = 0; i < past; i++) ASSERT_NE(Produce(kMiB, 64 * kMiB), nullptr);
  for (int i = 0; i < past; i++) ASSERT_TRUE(queue_.Next(false, 0));
  queue_.ReleaseCurrent();
  ReqHead* r = Produce(kMiB, 64 * kMiB);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(off(r), head) << "everything given back: the next lap starts after the head";
  uint64_t lowest = off(r), furthest = 0;
  {
    Consumer c(queue_);
    for (int i = 0; i < 200; i++) {
      ReqHead* q = Produce(kMiB, 64 * kMiB);
      ASSERT_NE(q, nullptr);
      lowest = std::min(lowest, off(q));
      furthest = std::max(furthest, off(q));
    }
    Produce(0, 0, ReqEnd);
    c.thread.join();
    EXPECT_EQ(c.corrupt, 0);
    EXPECT_EQ(c.taken.load(), 202);
  }
  EXPECT_EQ(lowest, head) << "wraps come back to the lap's start";
  EXPECT_GT(furthest, 2 * head);
  EXPECT_TRUE(Reports().empty());
}

// In the head of ordinary pages a large file's transfers are cut to the
// head's limit, a small file read whole keeps its size, and past the head
// transfers are as large as the run allows.
TEST_F(QueueFixture, TransfersInTheHeadKeepToItsLimit) {
  Init(128 * kMiB, kMiB, 8, true, 256 * kKiB);
  const uint64_t head = os::kIoSmallHead;
  ReqHead* part = Produce(kMiB, 64 * kMiB);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->bufSize, 256 * kKiB);
  ReqHead* whole = Produce(400 * kKiB, 400 * kKiB);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->bufSize, 400 * kKiB);
  ReqHead* last = whole;
  while (uint64_t(last->data - queue_.RingBase()) < head) {
    last = Produce(kMiB, 64 * kMiB);
    ASSERT_NE(last, nullptr);
    if (uint64_t(last->data - queue_.RingBase()) < head) EXPECT_EQ(last->bufSize, 256 * kKiB);
  }
  EXPECT_EQ(last->bufSize, kMiB) << "past the head";
  EXPECT_TRUE(Reports().empty());
}

// Requests carved at the ring's base after a wrap, not put yet, stay in use
// when the last request before the wrap is given back: carves go on after
// them, never over them.
TEST_F(QueueFixture, CarvesAfterAWrapKeepOffRequestsNotPutYet) {
  Init(4 * kMiB + 8 * kKiB, kMiB, 1);  // three 1 MiB blocks, then a wrap
  for (int i = 0; i < 3; i++) ASSERT_NE(Produce(kMiB, 64 * kMiB), nullptr);
  ASSERT_TRUE(queue_.Next(false, 0));
  ASSERT_TRUE(queue_.Next(false, 0));  // the first is given back
  ReqHead* d = queue_.Reserve(sizeof(ReqHead) + 16, kMiB, 64 * kMiB);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->data, queue_.RingBase());
  ASSERT_TRUE(queue_.Next(false, 0));
  queue_.ReleaseCurrent();  // everything before the wrap is given back
  // Two more, the second ending just where the last one before the wrap
  // ended, then one without data.
  ReqHead* e1 = queue_.Reserve(sizeof(ReqHead) + 16, kMiB, 64 * kMiB);
  ReqHead* e2 = queue_.Reserve(sizeof(ReqHead) + 16, kMiB, 64 * kMiB);
  ReqHead* f = queue_.Reserve(sizeof(ReqHead) + 16);
  ASSERT_TRUE(e1 && e2 && f);
  for (ReqHead* r : {e1, e2, f}) {
    SCOPED_TRACE(r == f ? "f" : r == e2 ? "e2" : "e1");
    EXPECT_GE(r->data, d->End()) << "carved over a request not put yet";
  }
  Consumer c(queue_);
  for (ReqHead* r : {d, e1, e2, f}) ASSERT_TRUE(PutFilled(r));
  Produce(0, 0, ReqEnd);
  c.thread.join();
  EXPECT_EQ(c.taken.load(), 5);
  EXPECT_EQ(c.corrupt, 0);
}

// A carve given back after it set the lap's start past the head leaves the
// head just short of it; the next carve, rounded up, lands on the lap's
// start by going on from the head. That is no wrap: it must not wait for
// the producer's own request, carved and not put, to be given back.
TEST_F(QueueFixture, CarveReachingTheLapStartFromTheHeadIsNoWrap) {
  Init(128 * kMiB, kMiB, 8, true);
  const uint64_t head = os::kIoSmallHead;
  // Seven blocks of 1 MiB, each at the next 4 KiB after the one before.
  for (int i = 0; i < 7; i++) ASSERT_NE(Produce(kMiB, 64 * kMiB), nullptr);
  // The eighth ends within the 4 KiB below the head's end; it is being
  // read, not put.
  ReqHead* held = queue_.Reserve(sizeof(ReqHead) + 16, kMiB - 32 * kKiB, 64 * kMiB);
  ASSERT_NE(held, nullptr);
  ASSERT_LT(uint64_t(held->End() - queue_.RingBase()), head);
  ASSERT_GT(uint64_t(held->End() - queue_.RingBase()), head - 4 * kKiB);
  for (int i = 0; i < 7; i++) ASSERT_TRUE(queue_.Next(false, 0));
  queue_.ReleaseCurrent();
  // A carve past the head, given back (its file changed, say).
  uint8_t* prev = nullptr;
  ReqHead* dropped = queue_.Reserve(sizeof(ReqHead) + 16, kMiB, 64 * kMiB, &prev);
  ASSERT_NE(dropped, nullptr);
  ASSERT_EQ(uint64_t(dropped->data - queue_.RingBase()), head);
  queue_.CancelReserve(prev);

  std::atomic<ReqHead*> next{nullptr};
  std::atomic<bool> done{false};
  std::thread t([&] {
    next = queue_.Reserve(sizeof(ReqHead) + 16, kMiB, 64 * kMiB);
    done = true;
  });
  const uint64_t until = os::TickMs() + 10000;
  while (!done && os::TickMs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!done) abort_ = true;  // frees the producer so that the test can end
  t.join();
  ASSERT_FALSE(abort_.load()) << "the carve waited for the producer's own request";
  ASSERT_NE(next.load(), nullptr);
  EXPECT_EQ(uint64_t(next.load()->data - queue_.RingBase()), head);
  // Everything arrives intact.
  Consumer c(queue_);
  ASSERT_TRUE(PutFilled(held));
  ASSERT_TRUE(PutFilled(next.load()));
  for (int i = 0; i < 50; i++) ASSERT_NE(Produce(kMiB, 64 * kMiB), nullptr);
  Produce(0, 0, ReqEnd);
  c.thread.join();
  EXPECT_EQ(c.corrupt, 0);
  EXPECT_EQ(c.taken.load(), 53);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(QueueFixture, FullRingMakesTheProducerWaitAndNothingIsOverwritten) {
  Init(4 * kMiB + 16 * kKiB, kMiB, 2);
  std::atomic<bool> hold{true};
  Consumer c(queue_, &hold);
  std::atomic<int> produced{0};
  std::thread producer([&] {
    for (int i = 0; i < 40; i++) {
      // Files of several sizes, so blocks of different lengths mix.
      uint64_t size = (i % 3 == 0) ? 3 * kMiB : (i % 3 == 1) ? 700 * kKiB : 5000;
      ASSERT_NE(Produce(std::min<uint64_t>(size, kMiB), size), nullptr);
      produced++;
    }
    Produce(0, 0, ReqEnd);
  });
  os::SleepMs(300);
  int stalled_at = produced.load();
  EXPECT_LT(stalled_at, 40) << "the producer must wait for the consumer";
  os::SleepMs(200);
  EXPECT_EQ(produced.load(), stalled_at);
  EXPECT_EQ(c.taken.load(), 0);
  hold = false;
  producer.join();
  c.thread.join();
  ASSERT_EQ(c.seqs.size(), 41u);
  for (size_t i = 0; i < c.seqs.size(); i++) EXPECT_EQ(c.seqs[i], i + 1);
  EXPECT_EQ(c.corrupt, 0);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(QueueFixture, KeptRequestsAreFreedOldestFirst) {
  Init(8 * kMiB);
  ReqHead* r1 = Produce(kMiB, 8 * kMiB);
  ReqHead* r2 = Produce(kMiB, 8 * kMiB);
  ReqHead* r3 = Produce(kMiB, 8 * kMiB);
  ASSERT_TRUE(queue_.Next(false, 0));
  EXPECT_EQ(queue_.Current(), r1);
  ASSERT_TRUE(queue_.Next(true, 0));  // r1 kept: its write is in flight
  EXPECT_EQ(queue_.Current(), r2);
  EXPECT_EQ(queue_.Tail(), queue_.RingBase());
  ASSERT_TRUE(queue_.Next(true, 1));  // one write done: r1 goes, r2 kept
  EXPECT_EQ(queue_.Current(), r3);
  EXPECT_EQ(queue_.Tail(), r1->End());
  EXPECT_EQ(r1->guard, kGuardFreed);
  EXPECT_EQ(r2->guard, QueuedGuard(r2->sequence));
  queue_.ReleaseCurrent();  // the kept r2 goes before r3
  EXPECT_EQ(r2->guard, kGuardFreed);
  EXPECT_EQ(r3->guard, kGuardFreed);
  EXPECT_EQ(queue_.Tail(), r3->End());
}

TEST_F(QueueFixture, CancelGivesTheAreaBack) {
  Init(8 * kMiB);
  uint8_t* prev = nullptr;
  ReqHead* a = queue_.Reserve(sizeof(ReqHead), kMiB, 8 * kMiB, &prev);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(prev, queue_.RingBase());
  uint8_t* data = a->data;
  queue_.CancelReserve(prev);
  EXPECT_EQ(queue_.Head(), queue_.RingBase());
  ReqHead* b = queue_.Reserve(sizeof(ReqHead), kMiB, 8 * kMiB);
  EXPECT_EQ(b, a);
  EXPECT_EQ(b->data, data);
}

TEST_F(QueueFixture, CancelIdRefusesOneAllocationOfThatFile) {
  Init(8 * kMiB);
  queue_.CancelFile(7);
  EXPECT_NE(queue_.ReserveFor(8, sizeof(ReqHead), 4096, 4096), nullptr);
  EXPECT_EQ(queue_.CancelId(), 7u);
  uint8_t* head_before = queue_.Head();
  EXPECT_EQ(queue_.ReserveFor(7, sizeof(ReqHead), 4096, 4096), nullptr);
  EXPECT_EQ(queue_.CancelId(), 0u);
  EXPECT_EQ(queue_.Head(), head_before) << "a refused allocation carves nothing";
  EXPECT_NE(queue_.ReserveFor(7, sizeof(ReqHead), 4096, 4096), nullptr);
}

TEST_F(QueueFixture, SameDriveHoldsTheBatchUntilFlushed) {
  Init(8 * kMiB);
  queue_.SetSameDrive(true);
  ASSERT_TRUE(queue_.SendNextSource(0, true));
  for (int i = 0; i < 4; i++) ASSERT_NE(Produce(kMiB, 4 * kMiB, ReqFile), nullptr);
  Consumer c(queue_);
  os::SleepMs(300);
  EXPECT_EQ(c.taken.load(), 0) << "nothing may reach the writer before a flush";
  EXPECT_EQ(queue_.HoldingCount(), 5u);
  EXPECT_TRUE(queue_.Flush());  // returns once the writer has freed all
  EXPECT_EQ(queue_.HoldingCount(), 0u);
  EXPECT_EQ(queue_.WriterCount(), 0u);
  EXPECT_EQ(queue_.Tail(), queue_.Head());
  EXPECT_EQ(c.taken.load(), 5);
  Produce(0, 0, ReqEnd);
  ASSERT_TRUE(queue_.WaitForConsumeQueue());
  c.thread.join();
  EXPECT_EQ(c.seqs, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  // Every turn is held here: the end of each flushed batch is collected.
  EXPECT_EQ(c.finish, (std::vector<bool>{false, false, false, false, true, true}));
  EXPECT_EQ(c.corrupt, 0);
}

// Only turns that read the device for direct writes are held: the others
// reach the writer at once, and nothing overtakes a held request. After the
// flush the next turn goes straight again. Only the held turn's last request
// tells the writer to collect its writes; requests that went straight keep
// them in flight.
TEST_F(QueueFixture, SameDriveHoldsOnlyDeviceTurns) {
  Init(8 * kMiB, kMiB, 8, true);
  queue_.SetSameDrive(true);
  ASSERT_TRUE(queue_.SendNextSource(0, true));
  Consumer c(queue_);
  for (int i = 0; i < 2; i++) ASSERT_NE(Produce(kKiB, kKiB, ReqFile), nullptr);
  for (int i = 0; i < 100 && c.taken.load() < 3; i++) os::SleepMs(10);
  EXPECT_EQ(c.taken.load(), 3) << "cached data goes straight to the writer";
  queue_.HoldTurn();
  for (int i = 0; i < 2; i++) ASSERT_NE(Produce(kMiB, 4 * kMiB, ReqFile), nullptr);
  os::SleepMs(200);
  EXPECT_EQ(c.taken.load(), 3) << "a device turn waits for its flush";
  EXPECT_EQ(queue_.HoldingCount(), 2u);
  EXPECT_TRUE(queue_.Flush());
  EXPECT_EQ(c.taken.load(), 5);
  ASSERT_NE(Produce(kKiB, kKiB, ReqFile), nullptr);
  EXPECT_EQ(queue_.HoldingCount(), 0u) << "the next turn starts straight again";
  Produce(0, 0, ReqEnd);
  ASSERT_TRUE(queue_.WaitForConsumeQueue());
  c.thread.join();
  EXPECT_EQ(c.seqs, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(c.finish, (std::vector<bool>{false, false, false, false, true, false, false}));
  EXPECT_EQ(c.corrupt, 0);
}

TEST_F(QueueFixture, HeldTurnGoesToTheWriterWhenDataComesFromMemory) {
  Init(8 * kMiB, kMiB, 8, true);
  queue_.SetSameDrive(true);
  ASSERT_TRUE(queue_.SendNextSource(0, true));
  Consumer c(queue_);
  queue_.HoldTurn();
  for (int i = 0; i < 2; i++) ASSERT_NE(Produce(kMiB, 4 * kMiB, ReqFile), nullptr);
  os::SleepMs(100);
  EXPECT_EQ(c.taken.load(), 1) << "the device turn is held";
  // No flush: the turn is handed over without waiting for it to be written.
  queue_.EndTurn();
  ASSERT_NE(Produce(kKiB, kKiB, ReqFile), nullptr);
  EXPECT_EQ(queue_.HoldingCount(), 0u);
  for (int i = 0; i < 100 && c.taken.load() < 4; i++) os::SleepMs(10);
  EXPECT_EQ(c.taken.load(), 4) << "the held turn and what follows reach the writer";
  Produce(0, 0, ReqEnd);
  ASSERT_TRUE(queue_.WaitForConsumeQueue());
  c.thread.join();
  EXPECT_EQ(c.seqs, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(c.corrupt, 0);
}

TEST_F(QueueFixture, EndTurnLeavesHoldingEverythingAlone) {
  Init(8 * kMiB, kMiB, 8, false);
  queue_.SetSameDrive(true);
  for (int i = 0; i < 2; i++) ASSERT_NE(Produce(kMiB, 4 * kMiB, ReqFile), nullptr);
  queue_.EndTurn();
  ASSERT_NE(Produce(kKiB, kKiB, ReqFile), nullptr);
  EXPECT_EQ(queue_.HoldingCount(), 3u) << "every same-drive request waits for the flush";
}

TEST_F(QueueFixture, SameDriveFullRingFlushesAndRestartsAtBase) {
  Init(4 * kMiB + 8 * kKiB, kMiB, 1);
  queue_.SetSameDrive(true);
  Consumer c(queue_);
  std::vector<uint8_t*> starts;
  for (int i = 0; i < 5; i++) starts.push_back(Produce(kMiB, 64 * kMiB)->data);
  EXPECT_EQ(starts[3], queue_.RingBase());
  EXPECT_EQ(c.taken.load(), 3) << "the first three went over as one batch";
  Produce(0, 0, ReqEnd);
  ASSERT_TRUE(queue_.WaitForConsumeQueue());
  c.thread.join();
  EXPECT_EQ(c.corrupt, 0);
}

TEST_F(QueueFixture, EnterSourceFlushesOnlyWhenTheModeChangesAfterTheFirst) {
  Init(8 * kMiB);
  queue_.EnterSource(0, true);
  EXPECT_TRUE(queue_.SameDrive());
  ASSERT_TRUE(queue_.SendNextSource(0, true));
  ASSERT_NE(Produce(kMiB, 4 * kMiB, ReqFile), nullptr);
  queue_.EnterSource(1, true);  // same mode: the batch keeps growing
  ASSERT_TRUE(queue_.SendNextSource(1, true));
  ASSERT_NE(Produce(kMiB, 4 * kMiB, ReqFile), nullptr);
  EXPECT_EQ(queue_.HoldingCount(), 4u);

  Consumer c(queue_);
  queue_.EnterSource(2, false);  // returns once the writer has taken the batch
  EXPECT_FALSE(queue_.SameDrive());
  EXPECT_EQ(queue_.HoldingCount(), 0u);
  EXPECT_EQ(c.taken.load(), 4);
  ASSERT_TRUE(queue_.SendNextSource(2, false));
  ASSERT_NE(Produce(kMiB, 4 * kMiB, ReqFile), nullptr);
  EXPECT_EQ(queue_.HoldingCount(), 0u) << "other drive: requests go straight to the writer";
  Produce(0, 0, ReqEnd);
  c.thread.join();
  EXPECT_EQ(c.seqs, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(c.corrupt, 0);
}

TEST_F(QueueFixture, CorruptGuardIsAnInternalError) {
  Init(8 * kMiB);
  ReqHead* r = queue_.Reserve(sizeof(ReqHead));
  ASSERT_NE(r, nullptr);
  r->guard = 0;  // overwritten between carve and put
  queue_.Put(ReqMakeRoot, r);
  EXPECT_EQ(Reports(), std::vector<std::string>{"Internal Error(seed)"});
  EXPECT_TRUE(abort_.load());
}

TEST_F(QueueFixture, CorruptGuardAtTheWriterIsAnInternalError) {
  Init(8 * kMiB);
  ReqHead* r = Produce(4096, 4096);
  r->guard ^= 1;  // overwritten while queued
  EXPECT_FALSE(queue_.Next(false, 0));
  EXPECT_EQ(Reports(), std::vector<std::string>{"Internal Error(canaryw)"});
}

TEST_F(QueueFixture, AbortReleasesAWaitingProducer) {
  Init(4 * kMiB + 8 * kKiB, kMiB, 1);
  for (int i = 0; i < 3; i++) ASSERT_NE(Produce(kMiB, 64 * kMiB), nullptr);
  std::thread stopper([this] {
    os::SleepMs(150);
    abort_.store(true);
  });
  // The ring is full and nobody consumes: the producer waits until the abort.
  uint64_t t0 = os::TickMs();
  ReqHead* r = queue_.Reserve(sizeof(ReqHead), kMiB, 64 * kMiB);
  EXPECT_GE(os::TickMs() - t0, 100u);
  EXPECT_EQ(r, nullptr);
  stopper.join();
}

}  // namespace

}  // namespace engine
