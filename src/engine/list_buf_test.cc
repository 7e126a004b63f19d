/*
 * Checks the text lines that a ListBuf makes from a path, kind flags, size and digest, and what
 * happens when its buffer fills. The tests put lines in with PutList and read them back with Take;
 * the last one also passes a notifier that empties the buffer while lines are still being added.
 */
#include "engine/list_buf.h"

#include <gtest/gtest.h>

namespace engine {

namespace {

TEST(ListBufTest, LineForms) {
  std::atomic<bool> estimate{false};
  ListBuf list;
  ASSERT_TRUE(list.Init(nullptr, &estimate, false, "xxh3"));
  const uint8_t digest[] = {0x01, 0xab, 0xff};
  // A size of -1 means no size, and the angle brackets vanish when no digest is shown either; 0 is
  // a real size and prints as <0>. The directory, symlink and hard link cases pass a digest, yet
  // expect it left out.
  struct Case {
    uint32_t kind;
    int64_t size;
    bool with_digest;
    const char* want;
  } cases[] = {
      {LK_FILE, 1234567, true, "+ /d/f   <1,234,567 xxh3=01abff>\r\n"},
      {LK_FILE | LK_UPPER_DIGEST | LK_VERIFY_OK, -1, true, " VerifyOK /d/f   <XXH3=01abff>\r\n"},
      {LK_DIR, -1, false, "+ /d/f/\r\n"},
      {LK_DIR | LK_SYMLINK, 10, true, "+ /d/f/ ->   <10>\r\n"},
      {LK_HARDLINK, 5, true, "+ /d/f =>   <5>\r\n"},
      {LK_DELETED | LK_SKIP, 0, false, "- /d/f   <0>\r\n"},
      {LK_LISTED | LK_VERIFY_FAILED, 999, false, "  /d/f !!   <999>\r\n"},
      {LK_SKIP | LK_CASE_CHANGED, -1, false, " Skip /d/f (CaseChanged)\r\n"},
      {LK_TEXT | LK_DIR, 7, true, "/d/f\r\n"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(list.PutList("/d/f", c.kind, -1, c.size, c.with_digest ? digest : nullptr,
                             c.with_digest ? sizeof(digest) : 0));
    std::string out;
    list.Take(&out);
    EXPECT_EQ(out, c.want) << c.kind;
  }
  // No lines during the estimate pass.
  estimate = true;
  // Init was given the flag's address, so changing it later takes effect without another Init.
  EXPECT_FALSE(list.PutList("/d/f", LK_FILE, -1, 1));
}

TEST(ListBufTest, InfoRunsKeepOnlyInfoLines) {
  std::atomic<bool> estimate{false};
  ListBuf list;
  ASSERT_TRUE(list.Init(nullptr, &estimate, true, "md5"));
  EXPECT_FALSE(list.PutList("/a", LK_LISTED, -1, 1));
  EXPECT_TRUE(list.PutList("/b", LK_LISTED | LK_INFO, -1, 1));
  std::string out;
  list.Take(&out);
  EXPECT_EQ(out, "  /b   <1>\r\n");
}

// Stands in for the controller: drains the buffer when told it is full.
class Drain : public EngineNotify {
 public:
  explicit Drain(ListBuf* l) : list(l) {}
  void Post(const EngineNotice&) override {}
  int Send(const EngineNotice& n) override {
    if (n.kind == NOTIFY_LIST_FULL) {
      drains++;
      list->Take(&text);
    }
    return 0;
  }
  ListBuf* list;
  std::string text;
  int drains = 0;
};

TEST(ListBufTest, FullBufferIsDrainedWithoutLosingLines) {
  std::atomic<bool> estimate{false};
  ListBuf list;
  Drain drain(&list);
  ASSERT_TRUE(list.Init(&drain, &estimate, false, "md5"));
  const std::string path(1000, 'p');
  const int lines = 6000;  // about 6 MB of lines: more than the 4 MiB buffer
  for (int i = 0; i < lines; i++) ASSERT_TRUE(list.PutList(path, LK_FILE, -1, i));
  // Lines put in after the last full notice are still in the buffer. The count below holds only if
  // Take appends to the text already drained.
  list.Take(&drain.text);
  EXPECT_GE(drain.drains, 1);
  size_t count = 0;
  for (size_t pos = 0; (pos = drain.text.find("\r\n", pos)) != std::string::npos; pos += 2) count++;
  EXPECT_EQ(count, size_t(lines));
  // The last line has i = 5999, so this shows that the end of the run arrived too.
  EXPECT_NE(drain.text.find("<5,999>"), std::string::npos);
}

}  // namespace

}  // namespace engine
