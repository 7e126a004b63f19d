// Runs this version cannot carry out are refused, never run with a part
// silently left out.
#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace {

TEST(OlxUnavailableTest, RefusedWithExitStatus255AndNothingWritten) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "src/a", "data");
  const std::vector<std::vector<std::string>> runs = {
      {"/cmd=diff", "/postproc=Standby"},
  };
  for (const auto& opts : runs) {
    std::vector<std::string> argv = {testutil::BinPath("olx")};
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.push_back(tmp / "src/");
    argv.push_back("/to=" + tmp / "dst");
    auto r = testutil::Run(argv);
    std::string what = opts[0] + (opts.size() > 1 ? " " + opts[1] : "");
    EXPECT_EQ(r.status, 255) << what << "\n" << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("Not available in this version"), std::string::npos)
        << what << "\n"
        << r.out << r.err;
    EXPECT_FALSE(testutil::Exists(tmp / "dst/a")) << what;
    EXPECT_EQ(testutil::ReadFile(tmp / "src/a"), "data") << what;
  }
}

}  // namespace

namespace {

// Only a finish action that would do something is refused: "FALSE" and a
// title that names no action leave the run as it is.
TEST(OlxUnavailableTest, PostProcessRefusedOnlyWhenItSelectsAnAction) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "src/a", "data");
  struct Case {
    const char* opt;
    bool refused;
  } cases[] = {
      {"/postproc=Shutdown", true}, {"/postproc=FALSE", false}, {"/postproc=shutdown", false}};
  for (const Case& c : cases) {
    testutil::RemoveTree(tmp / "dst");
    auto r = testutil::Run({testutil::BinPath("olx"), c.opt, tmp / "src/", "/to=" + tmp / "dst"});
    if (c.refused) {
      EXPECT_EQ(r.status, 255) << c.opt << "\n" << r.out << r.err;
      EXPECT_NE(r.err.find("Not available in this version: postproc"), std::string::npos)
          << c.opt << "\n"
          << r.err;
      EXPECT_FALSE(testutil::Exists(tmp / "dst")) << c.opt;
    } else {
      EXPECT_EQ(r.status, 0) << c.opt << "\n" << r.out << r.err;
      EXPECT_EQ(testutil::ReadFile(tmp / "dst/a"), "data") << c.opt;
    }
  }
}

}  // namespace
