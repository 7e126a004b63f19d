/*
 * Loads the C library, calls a function found in it, and checks that a failed lookup or load names
 * what was missing.
 */
#include "os/shared_lib.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace os {
namespace {

TEST(SharedLibTest, LoadsAndResolvesOrSaysWhy) {
  SharedLib lib;
  // Must come before Open, as it exercises the branch without a handle.
  EXPECT_EQ(lib.Symbol("getpid"), nullptr) << "nothing is loaded yet";
  ASSERT_TRUE(lib.Open("libc.so.6")) << lib.Error();
  auto* fn = reinterpret_cast<pid_t (*)()>(lib.Symbol("getpid"));
  ASSERT_NE(fn, nullptr) << lib.Error();
  EXPECT_EQ(fn(), getpid());
  EXPECT_EQ(lib.Symbol("olx_no_such_symbol"), nullptr);
  EXPECT_NE(lib.Error().find("olx_no_such_symbol"), std::string::npos) << lib.Error();

  SharedLib missing;
  EXPECT_FALSE(missing.Open("libolx-no-such-library.so.9"));
  EXPECT_NE(missing.Error().find("libolx-no-such-library"), std::string::npos) << missing.Error();
}

}  // namespace
}  // namespace os
