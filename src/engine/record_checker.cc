#include "engine/record_checker.h"

#include <cerrno>
#include <cstring>

#include "engine/list_buf.h"
#include "engine/open_budget.h"
#include "engine/run_context.h"
#include "util/debug.h"
#include "verify/check_pool.h"
#include "verify/file_digester.h"
#include "verify/verify_info.h"

namespace engine {

RecordChecker::RecordChecker(RunContext* ctx, const ReaderConfig& cfg) : ctx_(ctx), cfg_(cfg) {}

RecordChecker::~RecordChecker() = default;

void RecordChecker::BeginLevel(int dirfd, const std::string& level_path, const FileStat* first,
                               const FileStat* end) {
  level_fd_ = dirfd;
  level_path_.assign(level_path);
  ahead_ = first;
  end_ = end;
  dir_listed_ = false;
  // Records are checked by the pool's workers ahead of the walk; the
  // outcomes are reported in listing order.
  if (!pool_ && first != end) StartPool();
}

void RecordChecker::EndLevel() {
  if (pool_) pool_->Drain();
}

bool RecordChecker::StartPool() {
  verify::CheckPool::Options o;
  // Each worker holds a file and its directory open.
  o.workers = uint32_t(OpenFileShare(kWorkers, 16, 0));
  o.window = kWindow;
  o.small_limit = kSmallLimit;
  o.bypass_cache = cfg_.direct;
  o.mode =
      (cfg_.verify_flags & VF_INFO_CHECK) ? verify::CheckMode::kCheck : verify::CheckMode::kRead;
  RunContext* ctx = ctx_;
  o.new_io = [ctx](uint32_t depth) { return ctx->NewAsyncIo(depth); };
  o.aborted = [ctx] { return ctx->IsAborted(); };
  auto pool = std::make_unique<verify::CheckPool>();
  if (!pool->Start(o)) {
    // Without workers every file is checked on this thread.
    DBG("check pool: %s\n", strerror(errno));
    return false;
  }
  pool_ = std::move(pool);
  return true;
}

void RecordChecker::Feed() {
  while (ahead_ != end_ && !pool_->Full()) {
    const bool examine = !(ahead_->IsLink() && !cfg_.follow);
    pool_->Add(level_fd_, ahead_->name, ahead_->nameLen, cfg_.follow, ahead_->fileSize, examine);
    ahead_ = ahead_->Next();
  }
}

bool RecordChecker::Digest(const FileStat* rec, int type, uint8_t* value) {
  if (!digester_) {
    digester_ = std::make_unique<verify::FileDigester>();
    if (!digester_->Init(cfg_.max_ovl_size, cfg_.max_ovl, cfg_.direct,
                         ctx_->NewAsyncIo(cfg_.max_ovl))) {
      digester_.reset();
      return false;
    }
  }
  if (digest_.Type() != type && !digest_.Init(type)) return false;
  RunContext* ctx = ctx_;
  return digester_->DigestAt(level_fd_, rec->name, cfg_.follow, rec->fileSize, &digest_, value,
                             [ctx] { return ctx->IsAborted(); });
}

const char* RecordChecker::PathOf(const FileStat* rec) {
  msg_path_ = level_path_;
  msg_path_.append(rec->name, rec->nameLen);
  return msg_path_.c_str();
}

void RecordChecker::Check(const FileStat* rec) {
  if (pool_) Feed();
  ListBuf* list = ctx_->List();
  if (!dir_listed_) {
    dir_listed_ = true;
    if (list) list->PutRaw(verify::FormatVerifyLine(level_path_, nullptr, 0));
  }
  verify::CheckOutcome local;
  verify::CheckOutcome* out = &local;
  // With the pool every file of the level has its place in it, in order.
  verify::CheckPool::Result* queued = pool_ ? &pool_->Take() : nullptr;
  if (rec->IsLink() && !cfg_.follow) {
    local.kind = verify::kLineSymlink;
  } else if (queued) {
    out = &queued->out;
    if (queued->digest_pending) {
      uint8_t value[digest::kMaxDigestSize] = {};
      const bool ok = Digest(rec, out->record.type, value);
      verify::FinishCheck(ok, value, out);
    }
  } else {
    const verify::CheckMode mode =
        (cfg_.verify_flags & VF_INFO_CHECK) ? verify::CheckMode::kCheck : verify::CheckMode::kRead;
    local = verify::CheckVerifyInfoAt(
        level_fd_, rec->name, cfg_.follow, mode, rec->fileSize,
        [&](int type, uint8_t* value) { return Digest(rec, type, value); });
  }
  if (out->NeedsLine() && list) list->PutRaw(out->Line(PathOf(rec)));
  ctx_->CountCheck(out->kind);
  // The line says what is wrong; the count makes the run end with errors,
  // and the run's result names the file among its errors.
  if (out->Failed()) {
    AddCount(ctx_->Cur().rErrFiles);
    std::string line = out->Line(PathOf(rec));
    const size_t from = line.find_first_not_of(' ');
    const size_t to = line.find_last_not_of("\r\n");
    line =
        from == std::string::npos || to < from ? std::string() : line.substr(from, to - from + 1);
    ctx_->KeepError(line, verify::LineKindName(out->kind), PathOf(rec));
  }
  if (out->list_failure && list) {
    // The file log marks the file as failed too; a mismatch shows the
    // digest computed now, named by its own type.
    const bool with_digest = out->kind == verify::kLineVerifyNG;
    const int type = out->record.type;
    list->PutList(PathOf(rec), LK_INFO | LK_LISTED | LK_VERIFY_FAILED, rec->lastWriteTime,
                  int64_t(rec->fileSize), with_digest ? out->digest : nullptr,
                  with_digest ? digest::TDigest::DigestSize(type) : 0, digest::DigestName(type));
  }
}

}  // namespace engine
