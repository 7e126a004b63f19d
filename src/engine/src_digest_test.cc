// The source-digest stage on a run context of its own: a test thread puts
// requests as the reader does, the stage hashes them from the digest-in
// queue, and this thread takes them in the writer's place.
#include "engine/src_digest.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "digest/digest.h"
#include "engine/test_run_context.h"
#include "engine/writer_test_harness.h"

namespace engine {

namespace {

constexpr uint32_t kKiB = 1 << 10;
constexpr uint32_t kMiB = 1 << 20;

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 31 + seed) % 251);
  return s;
}

std::vector<uint8_t> DigestOf(int type, const std::string& data) {
  digest::TDigest d;
  EXPECT_TRUE(d.Init(type));
  d.Update(data.data(), data.size());
  std::vector<uint8_t> v(d.Size());
  d.GetVal(v.data());
  return v;
}

class SrcDigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.params.verifyFlags = VF_VERIFY | VF_XXH3;
    ReqQueueConfig qc;
    qc.maxOvlSize = 256 * kKiB;
    qc.maxOvlNum = 4;
    qc.digestFirst = true;
    ASSERT_TRUE(ctx_.Queue().Init(16 * kMiB, qc));
    ctx_.Queue().SetGeometry(4096, 4096);
    ctx_.Queue().SetSameDrive(false);
  }

  // Runs the stage while `send` puts requests and this thread takes them;
  // returns the digest field of the last request of every file, by name.
  std::map<std::string, std::vector<uint8_t>> Run(const std::function<void(FakeReader&)>& send) {
    std::thread stage([this] {
      SrcDigest d(&ctx_);
      d.Run();
    });
    std::thread reader([this, &send] {
      FakeReader r(&ctx_.Queue());
      send(r);
      r.Send(ReqEnd);
    });
    std::map<std::string, std::vector<uint8_t>> last;
    ReqQueue& q = ctx_.Queue();
    while (q.Next(false, 0)) {
      const ReqHead* req = q.Current();
      if (req->command == ReqEnd) break;
      if (req->command == ReqFile || req->command == ReqFileData) {
        const auto* rec = reinterpret_cast<const FileStat*>(req->Payload());
        last[std::string(rec->Name())].assign(rec->verify, rec->verify + 16);
      }
    }
    q.ReleaseCurrent();
    if (ctx_.IsAborted()) q.WakeAll();
    reader.join();
    stage.join();
    return last;
  }

  TestRunContext ctx_;
};

TEST_F(SrcDigestTest, EachFileEndsWithTheDigestOfItsWholeContent) {
  const std::string plain = Pattern(700 * kKiB, 1);
  // Data at [256K, 512K) and [1M, 1.1M) of 2 MiB: the holes around it read
  // as zeros, the last one reached by no data.
  std::string sparse(2 * kMiB, '\0');
  const std::string part1 = Pattern(256 * kKiB, 2), part2 = Pattern(100 * kKiB, 3);
  sparse.replace(256 * kKiB, part1.size(), part1);
  sparse.replace(kMiB, part2.size(), part2);
  auto seen = Run([&](FakeReader& r) {
    r.SparseFile(r.Record("plain", 0100644, plain.size(), 0), plain, {{0, plain.size()}});
    FileStat* s = r.Record("sparse", 0100644, sparse.size(), 0);
    s->flags |= FSF_SPARSE;
    r.SparseFile(s, sparse, {{256 * kKiB, 512 * kKiB}, {kMiB, kMiB + 100 * kKiB}});
    r.Send(ReqFile, r.Record("empty", 0100644, 0, 0));
    // A link copied as a link and a directory carry no digest.
    r.Send(ReqFile, r.Record("link", 0120777, 5, 0, "plain"));
    r.Send(ReqMakeDir, r.Record("dir", 0040755, 0, 0));
    // A file the reader gave up on leaves nothing behind for the next one.
    const std::string cut = Pattern(600 * kKiB, 4);
    r.File(r.Record("cut", 0100644, cut.size(), 0), cut, 1);
    r.Send(ReqAbortFile);
    r.SparseFile(r.Record("after", 0100644, plain.size(), 0), plain, {{0, plain.size()}});
  });
  EXPECT_TRUE(ctx_.Reports().empty());
  const int type = digest::DIGEST_XXH3;
  EXPECT_EQ(DigestOf(type, plain), seen["plain"]);
  EXPECT_EQ(DigestOf(type, sparse), seen["sparse"]);
  EXPECT_EQ(DigestOf(type, ""), seen["empty"]);
  EXPECT_EQ(DigestOf(type, plain), seen["after"]);
  const std::vector<uint8_t> none(16, 0);
  EXPECT_EQ(none, seen["link"]);
  EXPECT_EQ(none, seen["cut"]);
}

TEST_F(SrcDigestTest, ChunkPastTheFileSizeIsAnInternalError) {
  const std::string data = Pattern(300 * kKiB, 5);
  Run([&](FakeReader& r) {
    // The record says 100 KiB; its first chunk carries more.
    r.SparseFile(r.Record("lie", 0100644, 100 * kKiB, 0), data, {{0, 300 * kKiB}});
  });
  const auto reports = ctx_.Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ("Internal Error(digest)", reports[0].text);
  EXPECT_TRUE(ctx_.IsAborted());
}

}  // namespace

}  // namespace engine
