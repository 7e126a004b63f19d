// The test thread's run and its write test.
#include "engine/drive_tester.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/req_head.h"
#include "engine/run_context.h"
#include "engine/test_pattern.h"
#include "os/delete_ops.h"
#include "os/dir.h"
#include "os/file_time.h"
#include "os/fs_ops.h"
#include "util/debug.h"

namespace engine {

DriveTester::DriveTester(RunContext* ctx, const TestPlan& plan)
    : ctx_(ctx), plan_(plan), root_(ctx->Paths().dst_path()) {
  if (root_.empty() || root_.back() != '/') root_ += '/';
  uint16_t n = 0;
  if (!os::RandomBytes(&n, sizeof n)) n = uint16_t(os::NowFileTime() >> 10);
  nonce_ = uint64_t(n) << 32;
}

DriveTester::~DriveTester() = default;

void DriveTester::Run() {
  ReqQueue& q = ctx_->Queue();
  const bool ok = plan_.write ? WriteTest() : ReadTest();
  (void)ok;
  // The writer ends at ReqEnd; a stopped run ends it through the abort.
  if (!ctx_->IsAborted() && q.Send(ReqEnd)) q.WaitForConsumeQueue();
}

FileStat* DriveTester::MakeRecord(const char* name, bool dir, uint64_t size) {
  recs_.Clear();
  os::EntryInfo info;
  info.kind = dir ? os::EntryType::kDir : os::EntryType::kFile;
  info.mode = dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  info.size = size;
  info.mtime = info.atime = info.btime = os::NowFileTime();
  info.nlink = 1;
  FileStat* rec = recs_.Append(name, info, {}, nullptr, 0);
  if (!rec) {
    ctx_->ConfirmErr("Can't alloc memory(testStat)", nullptr, CE_FATAL | CE_NOSYSMSG);
    return nullptr;
  }
  rec->fileId = nonce_ | (ctx_->NextFileId() & 0xFFFFFFFFull);
  return rec;
}

bool DriveTester::SendDir(int32_t cmd, uint32_t index) {
  snprintf(name_, sizeof name_, "dname_%u", index);
  FileStat* rec = MakeRecord(name_, true, 0);
  return rec && ctx_->Queue().Send(cmd, rec, rec->copyLen);
}

bool DriveTester::WriteTest() {
  ReqQueue& q = ctx_->Queue();
  if (!recs_.Init(1 << 20)) {
    ctx_->ConfirmErr("Can't alloc memory(testStat)", nullptr, CE_FATAL | CE_NOSYSMSG);
    return false;
  }
  q.EnterSource(0, false);
  if (!q.SendNextSource(0, false) || !q.Send(ReqMakeRoot)) return false;
  for (uint32_t loop = 0; loop < plan_.loops; loop++) {
    // A loop writes the names of the one before: the writer settles the
    // files it is still finishing (and holds locked) before it goes on, as
    // it does before every request but a file's or a directory's.
    if (loop > 0 && !q.SendNextSource(0, false)) return false;
    for (uint32_t h = 0; h < plan_.dirs; h++) {
      if (ctx_->IsAborted()) return false;
      path_.assign(root_).append("dname_").append(std::to_string(h));
      ctx_->SetCurPath(path_);
      if (!SendDir(ReqMakeDir, h)) return false;
      dirs_sent_ = std::max(dirs_sent_, h + 1);
      for (uint32_t l = 0; l < plan_.files; l++) {
        if (!SendFile(l)) return false;
      }
      if (!q.Send(ReqLeaveDir)) return false;
      if ((plan_.opt & kTestLeaveNothing) && !SendDir(ReqDelete, h)) return false;
    }
  }
  return true;
}

bool DriveTester::SendFile(uint32_t index) {
  ReqQueue& q = ctx_->Queue();
  snprintf(name_, sizeof name_, "fname_%u", index);
  const uint64_t size = uint64_t(plan_.size);
  FileStat* rec = MakeRecord(name_, false, size);
  if (!rec) return false;
  if (size == 0 || !ctx_->IsExecute()) return q.Send(ReqFile, rec, rec->copyLen);
  const bool pattern = !(plan_.opt & (kTestRawData | kTestRawData2));
  const uint32_t req_size = uint32_t(sizeof(ReqHead) + rec->copyLen);
  const uint64_t id = rec->fileId;
  uint64_t pos = 0;
  bool first = true;
  while (pos < size) {
    ReqHead* req = q.ReserveFor(id, req_size, size - pos, size);
    // Refused: the writer gave up on this file (it has reported why); the
    // next one follows.
    if (!req) return !ctx_->IsAborted();
    std::memcpy(req->Payload(), rec, rec->copyLen);
    const uint32_t len = uint32_t(std::min<uint64_t>(req->bufSize, size - pos));
    if (pattern) TestPattern::Fill(req->data, len, pos, id);
    req->offset = pos;
    req->dataLen = len;
    if (!q.Put(first ? int32_t(ReqFile) : int32_t(ReqFileData), req)) return false;
    first = false;
    pos += len;
    ctx_->WaitCheck();
  }
  return !ctx_->IsAborted();
}

void DriveTester::RemoveLeftDirs() {
  if (!plan_.write || !(plan_.opt & kTestLeaveNothing) || dirs_sent_ == 0) return;
  os::UniqueFd root;
  if (!os::OpenDirAt(AT_FDCWD, root_.c_str(), false, &root)) return;
  for (uint32_t h = 0; h < dirs_sent_; h++) {
    snprintf(name_, sizeof name_, "dname_%u", h);
    // Gone already, or holding what this run did not write: left alone.
    if (!os::RemoveAt(root.get(), name_, true)) DBG("test dir %s kept (%d)\n", name_, errno);
  }
}

}  // namespace engine
