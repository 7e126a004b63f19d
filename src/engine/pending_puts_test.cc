// Small-file reads in flight and the requests queued behind them, on a run
// context of its own: this thread reads real files through PendingPuts and
// then takes the ring's requests in the writer's place.
#include "engine/pending_puts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "engine/test_run_context.h"
#include "testutil/testutil.h"

namespace engine {

namespace {

constexpr uint32_t kMiB = 1 << 20;

// Reads done when issued that are seen complete only when waited for
// (TryReap finds none), so that everything queued behind them stays
// pending. Reads of `fail_fd` fail with EIO; those of `short_fd` end a byte
// early, as for a file that shrank.
class LateIo final : public os::AsyncIo {
 public:
  explicit LateIo(uint32_t depth) : inner_(os::NewSyncIo(depth)) {}
  bool Submit(os::IoRequest* r) override {
    if (!inner_->Submit(r)) return false;
    if (r->fd == fail_fd) {
      r->error = EIO;
      r->transferred = 0;
    } else if (r->fd == short_fd && r->transferred > 0) {
      r->transferred--;
    }
    return true;
  }
  void Flush() override {}
  os::IoRequest* Reap() override { return inner_->Reap(); }
  os::IoRequest* TryReap() override { return nullptr; }
  void CancelAll() override { inner_->CancelAll(); }
  uint32_t Outstanding() const override { return inner_->Outstanding(); }
  uint32_t Depth() const override { return inner_->Depth(); }
  const char* Kind() const override { return "late"; }

  int fail_fd = -1;
  int short_fd = -1;

 private:
  std::unique_ptr<os::AsyncIo> inner_;
};

class PendingPutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ReqQueueConfig qc;
    qc.maxOvlSize = kMiB;
    qc.maxOvlNum = 4;
    ASSERT_TRUE(ctx_.Queue().Init(16 * kMiB, qc));
    ctx_.Queue().SetGeometry(4096, 4096);
    ctx_.Queue().SetSameDrive(false);
    slots_.resize(4);
    pending_ = std::make_unique<PendingPuts>(&ctx_, &io_, &slots_, false);
    ASSERT_TRUE(pending_->Reserve(16));
    ASSERT_TRUE(recs_.Init(1 << 20));
    dir_ = tmp_.path() + "/";
  }

  // A record of `name`: a file holding `data` (opened), or a directory.
  FileStat* Record(const std::string& name, const std::string* data) {
    os::EntryInfo info;
    info.kind = data ? os::EntryType::kFile : os::EntryType::kDir;
    info.mode = data ? 0100644 : 0040755;
    info.size = data ? data->size() : 0;
    FileStat* r = recs_.Append(name, info, {}, nullptr, 0);
    r->fileId = ctx_.NextFileId();
    if (data) {
      testutil::WriteFile(dir_ + name, *data);
      r->fd = open((dir_ + name).c_str(), O_RDONLY | O_CLOEXEC);
    }
    return r;
  }

  // Carves `rec`'s request and starts its read.
  void Start(FileStat* rec) {
    ReqHead* req = ctx_.Queue().ReserveFor(rec->fileId, uint32_t(sizeof(ReqHead) + rec->copyLen),
                                           rec->fileSize, rec->fileSize);
    ASSERT_NE(nullptr, req);
    memcpy(req->Payload(), rec, rec->copyLen);
    bool in_flight = false;
    ASSERT_TRUE(pending_->StartRead(rec, req, ReqFile, false, dir_, &in_flight));
    EXPECT_TRUE(in_flight);
    EXPECT_EQ(-1, rec->fd);  // the descriptor went with the read
  }

  // The requests put so far, as "command name data".
  std::vector<std::string> Taken() {
    std::vector<std::string> out;
    ReqQueue& q = ctx_.Queue();
    for (size_t n = q.WriterCount(); n > 0 && q.Next(false, 0); --n) {
      const ReqHead* r = q.Current();
      const auto* rec = reinterpret_cast<const FileStat*>(r->Payload());
      std::string line = std::to_string(r->command);
      if (r->headSize >= sizeof(ReqHead) + sizeof(FileStat)) line += " " + std::string(rec->Name());
      if (r->dataLen) line += " " + std::string(reinterpret_cast<const char*>(r->data), r->dataLen);
      out.push_back(line);
    }
    q.ReleaseCurrent();
    return out;
  }

  testutil::TempDir tmp_;
  std::string dir_;
  TestRunContext ctx_;
  LateIo io_{4};
  std::vector<os::IoRequest> slots_;
  std::unique_ptr<PendingPuts> pending_;
  FileStatBuf recs_;
};

std::string Line(int32_t cmd, const std::string& rest) { return std::to_string(cmd) + rest; }

TEST_F(PendingPutsTest, RequestsBehindReadsGoOutInWalkOrderOnceTheReadsAreCollected) {
  const std::string a = "aaa", b = "bbbb";
  Start(Record("a", &a));
  const FileStat* d = Record("d", nullptr);
  ASSERT_TRUE(pending_->Send(ReqMakeDir, d, d->copyLen));
  Start(Record("b", &b));
  // Nothing reaches the writer while the first read is in flight.
  EXPECT_EQ(3u, pending_->Count());
  EXPECT_EQ(0u, ctx_.Queue().WriterCount());
  ASSERT_TRUE(pending_->Drain());
  EXPECT_EQ(0u, pending_->Count());
  EXPECT_EQ((std::vector<std::string>{Line(ReqFile, " a aaa"), Line(ReqMakeDir, " d"),
                                      Line(ReqFile, " b bbbb")}),
            Taken());
  EXPECT_EQ(7u, ctx_.Cur().readTrans);
  EXPECT_TRUE(ctx_.Reports().empty());
  // With nothing pending a request goes out at once.
  ASSERT_TRUE(pending_->Send(ReqLeaveDir, nullptr, 0));
  EXPECT_EQ(1u, ctx_.Queue().WriterCount());
}

TEST_F(PendingPutsTest, AFailedOrChangedReadGoesOutAsAnAbortWithItsExtendedData) {
  const std::string data = "12345";
  FileStat* bad = Record("bad", &data);
  io_.fail_fd = bad->fd;
  Start(bad);
  // Its extended data, queued behind it, goes with it; the entry after
  // that does not.
  const FileStat* d = Record("d", nullptr);
  ASSERT_TRUE(pending_->Send(ReqStream, d, d->copyLen, true));
  ASSERT_TRUE(pending_->Send(ReqBackupEnd, nullptr, 0, true));
  ASSERT_TRUE(pending_->Send(ReqMakeDir, d, d->copyLen));
  FileStat* shrunk = Record("shrunk", &data);
  io_.short_fd = shrunk->fd;
  Start(shrunk);
  ASSERT_TRUE(pending_->Drain());
  const std::vector<std::string> taken = Taken();
  ASSERT_EQ(5u, taken.size());
  for (size_t i : {0, 1, 2, 4})
    EXPECT_EQ(std::to_string(ReqAbortFile), taken[i].substr(0, taken[i].find(' '))) << taken[i];
  EXPECT_EQ(Line(ReqMakeDir, " d"), taken[3]);

  const auto reports = ctx_.Reports();
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ("ReadFile", reports[0].text);
  EXPECT_EQ(dir_ + "bad", reports[0].path);
  EXPECT_EQ(EIO, reports[0].code);
  EXPECT_EQ("ReadFile", reports[1].text);
  EXPECT_EQ(dir_ + "shrunk", reports[1].path);
  EXPECT_TRUE(reports[1].flags & CE_MODIFIED);
  EXPECT_EQ(2u, ctx_.Cur().rErrFiles);
  EXPECT_EQ(10u, ctx_.Cur().rErrTrans);
  EXPECT_EQ(0u, ctx_.Cur().readTrans);
}

}  // namespace

}  // namespace engine
