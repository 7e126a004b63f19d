// A writer working on a ring of its own (a TestRunContext), with a test
// thread in the reader's place: the tests queue requests exactly as the
// reader does and then look at the destination tree, the counters, the error
// reports and the listing.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/file_stat.h"
#include "engine/list_buf.h"
#include "engine/req_queue.h"
#include "engine/test_run_context.h"
#include "engine/writer.h"

namespace engine {

// The reader's side of the ring.
class FakeReader {
 public:
  explicit FakeReader(ReqQueue* q) : q_(q) { recs_.Init(1 << 20); }

  // A record as the tree walk makes it.
  FileStat* Record(const std::string& name, uint32_t mode, uint64_t size, int64_t mtime,
                   const std::string& link = "", uint64_t rdev = 0) {
    os::EntryInfo info;
    info.mode = mode;
    const uint32_t type = mode & 0170000;
    info.kind = type == 0100000   ? os::EntryType::kFile
                : type == 0040000 ? os::EntryType::kDir
                : type == 0120000 ? os::EntryType::kSymlink
                                  : os::EntryType::kFifo;
    info.size = size;
    info.mtime = mtime;
    info.atime = mtime + 12345;
    info.rdev = rdev;
    recs_.Clear();
    FileStat* r = recs_.Append(name, info, link, nullptr, 0);
    r->fileId = next_id_++;
    return r;
  }

  bool Send(int32_t cmd, const FileStat* rec = nullptr) {
    return q_->Send(cmd, rec, rec ? rec->copyLen : 0);
  }
  bool Dir(const std::string& name, uint32_t mode, int64_t mtime, bool enter = false) {
    return Send(enter ? ReqEnterDir : ReqMakeDir, Record(name, 0040000 | mode, 0, mtime));
  }
  bool Leave() { return Send(ReqLeaveDir); }
  // Hands everything over (same-drive batches too) and waits until the
  // writer has consumed it.
  bool Drain() { return q_->WaitForConsumeQueue(); }

  // ReqFile with the first block, then ReqFileData blocks of the data, as
  // long as the writer has not refused the file. `blocks` > 0 stops after
  // that many requests (for a file that the reader gives up on).
  // `first_len` > 0 cuts the first block short (a reader that got less).
  bool File(const FileStat* rec, const std::string& data, int blocks = -1, uint32_t first_len = 0) {
    const uint64_t size = rec->fileSize;
    uint64_t sent = 0;
    int n = 0;
    {
      ReqHead* r = q_->Reserve(uint32_t(sizeof(ReqHead) + rec->copyLen), size, size);
      if (!r) return false;
      std::memcpy(r->Payload(), rec, rec->copyLen);
      r->dataLen = std::min(q_->IoSize(size, size), r->bufSize);
      if (first_len) r->dataLen = std::min(r->dataLen, first_len);
      std::memcpy(r->data, data.data(), r->dataLen);
      sent = r->dataLen;
      q_->Put(ReqFile, r);
      n++;
    }
    while (sent < size && (blocks < 0 || n < blocks)) {
      ReqHead* r = q_->ReserveFor(rec->fileId, sizeof(ReqHead), size - sent, size);
      if (!r) return false;  // refused: the writer gave the file up
      r->dataLen = std::min(q_->IoSize(size - sent, size), r->bufSize);
      r->offset = sent;
      std::memcpy(r->data, data.data() + sent, r->dataLen);
      sent += r->dataLen;
      q_->Put(ReqFileData, r);
      n++;
    }
    return true;
  }

  // A file with holes (`rec` marked FSF_SPARSE) as the reader sends it: the
  // bytes of `ranges` (in file order) in requests that carry their offsets,
  // and a request without data at the size when the file ends in a hole.
  bool SparseFile(const FileStat* rec, const std::string& data,
                  const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
    const uint64_t size = rec->fileSize;
    const uint32_t req_size = uint32_t(sizeof(ReqHead) + rec->copyLen);
    int32_t cmd = ReqFile;
    uint64_t end = 0;
    for (const auto& [from, to] : ranges) {
      for (uint64_t pos = from; pos < to;) {
        ReqHead* r = q_->ReserveFor(rec->fileId, req_size, to - pos, size);
        if (!r) return false;
        std::memcpy(r->Payload(), rec, rec->copyLen);
        r->dataLen = uint32_t(std::min<uint64_t>(r->bufSize, to - pos));
        r->offset = pos;
        std::memcpy(r->data, data.data() + pos, r->dataLen);
        pos += r->dataLen;
        q_->Put(cmd, r);
        cmd = ReqFileData;
      }
      end = to;
    }
    if (end == size) return true;
    ReqHead* r = q_->ReserveFor(rec->fileId, req_size, 0, 0);
    if (!r) return false;
    std::memcpy(r->Payload(), rec, rec->copyLen);
    r->offset = size;
    return q_->Put(cmd, r);
  }

 private:
  ReqQueue* q_;
  FileStatBuf recs_;
  uint64_t next_id_ = 1;
};

// Writes that run when issued but complete only when the writer waits for
// them (TryReap never finds one ready), so that every file stays queued
// behind its writes until the writer has to settle, and a failure is seen as
// late as io_uring may show it. Writes of `fail_len` bytes (when not 0) fail
// with `err`.
class HeldIo final : public os::AsyncIo {
 public:
  HeldIo(uint32_t depth, uint32_t fail_len, int err)
      : inner_(os::NewSyncIo(depth)), fail_len_(fail_len), err_(err) {}
  bool Submit(os::IoRequest* r) override {
    if (!inner_->Submit(r)) return false;
    if (fail_len_ != 0 && r->write && r->length == fail_len_) {
      r->error = err_;
      r->transferred = 0;
    }
    return true;
  }
  void Flush() override {}
  os::IoRequest* Reap() override { return inner_->Reap(); }
  os::IoRequest* TryReap() override { return nullptr; }
  void CancelAll() override { inner_->CancelAll(); }
  uint32_t Outstanding() const override { return inner_->Outstanding(); }
  uint32_t Depth() const override { return inner_->Depth(); }
  const char* Kind() const override { return "held"; }

 private:
  std::unique_ptr<os::AsyncIo> inner_;
  uint32_t fail_len_;
  int err_;
};

}  // namespace engine
