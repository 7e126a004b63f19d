/*
 * Checks the LF to CRLF rule on strings and across calls, then through real descriptors, and
 * checks formatting of short and long text.
 */
#include "util/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testutil/testutil.h"

namespace util {

namespace {

TEST(ConsoleTest, CrlfConversion) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a\nb\n", "a\r\nb\r\n"}, {"a\r\nb", "a\r\nb"}, {"\n\n", "\r\n\r\n"}, {"\r", "\r"}, {"", ""},
      {"x\r\r\n", "x\r\r\n"},
  };
  for (auto& c : cases) {
    bool cr = false;
    EXPECT_EQ(ToCrlf(c.in, &cr), c.out) << c.in;
  }
  // A CR at the end of one write and an LF at the start of the next.
  bool cr = false;
  EXPECT_EQ(ToCrlf("a\r", &cr), "a\r");
  // The first LF completes the CR of the call before, so it gets none of its own; the second LF
  // does.
  EXPECT_EQ(ToCrlf("\nb\n", &cr), "\nb\r\n");
}

TEST(ConsoleTest, WritesToFileWithCrlfAndToPipeUnchanged) {
  testutil::TempDir tmp;
  int fd = open((tmp / "o").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(ConsoleWrite(fd, "l1\nl2\n"));
  close(fd);
  EXPECT_EQ(testutil::ReadFile(tmp / "o"), "l1\r\nl2\r\n");
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // These six bytes fit in the pipe's buffer, so the write returns although nobody reads yet.
  ASSERT_TRUE(ConsoleWrite(p[1], "l1\nl2\n"));
  close(p[1]);
  char buf[64];
  ssize_t n = read(p[0], buf, sizeof buf);
  close(p[0]);
  EXPECT_EQ(std::string(buf, size_t(n)), "l1\nl2\n");
}

TEST(ConsoleTest, FormatHandlesLongText) {
  // With the brackets this makes 5002 bytes, more than VFormat's 1024-byte stack buffer, so the
  // second pass runs.
  std::string big(5000, 'z');
  EXPECT_EQ(Format("<%s>", big.c_str()), "<" + big + ">");
  EXPECT_EQ(Format("%d-%s", 42, "x"), "42-x");
}

}  // namespace

}  // namespace util
