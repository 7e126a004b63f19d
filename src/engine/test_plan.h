// The plan of a write or read drive test, as the user types it in
// place of a source path:
//
//   w=size,dirs,files[,opt[,loop]]   write dirs x files files of `size` bytes
//   r=[opt[,loop]]                   read back what a write test left
//
// Fields are separated by a comma or by blanks. `size` is a size expression
// (ParseTestSize); dirs, files and loop are decimal numbers of at least 1; opt
// is hexadecimal (an optional 0x) made of the kTest* bits.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace engine {

// Write test: the data areas go out as they are, without the test pattern
// (either bit).
constexpr uint32_t kTestRawData = 0x1;
constexpr uint32_t kTestRawData2 = 0x2;
// Read test: every read goes to the same place of the buffer (the pattern
// then cannot be checked: the reads in flight overwrite one another).
constexpr uint32_t kTestSameBuffer = 0x2;
// Read test: the pattern is not checked (files written raw).
constexpr uint32_t kTestNoCheck = 0x1;
// Write test: leave nothing behind: files are written without a name and
// every directory is removed once its files are written.
constexpr uint32_t kTestLeaveNothing = 0x4;
constexpr uint32_t kTestOptMask = 0x7;

// The message of every malformed plan.
inline constexpr const char kTestFormatErr[] =
    "format err (w=file-size,n-dirs,n-files[,opt,loop] | r=[opt,loop])";

struct TestPlan {
  bool write = false;
  int64_t size = 0;  // write test: bytes of each file
  uint32_t dirs = 0, files = 0;
  uint32_t opt = 0;
  uint32_t loops = 1;

  // Parses `text`; false when it is malformed (nothing of `out` is to be
  // used then).
  static bool Parse(std::string_view text, TestPlan* out);
  // A size expression: a decimal number with an optional unit letter K, M,
  // G, T, P or E (powers of 1024, either case), optionally followed by '+'
  // or '-' and a further size expression that is added or subtracted as a
  // whole: 1G-1+2 is 1 GiB minus 3. False when it is malformed, overflows
  // 63 bits, or comes out negative.
  static bool ParseTestSize(std::string_view text, int64_t* out);
};

}  // namespace engine
