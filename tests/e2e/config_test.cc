// The settings file as the olx program sees it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testutil/testutil.h"

namespace {

// Run is given neither the directory nor a settings path, yet the file is expected under
// dir.home(), so dir must be constructed before the program starts.
TEST(ConfigE2eTest, FirstStartCreatesAPrivateSettingsFile) {
  testutil::TempDir dir;
  auto r = testutil::Run({testutil::BinPath("olx")});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string ini = dir.home() + "/Ollivex2.ini";
  struct stat st;
  ASSERT_EQ(stat(ini.c_str(), &st), 0);
  // The mask drops the file-type bits; what remains must be exactly owner read and write, so any
  // group or other bit fails the test.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(testutil::ReadFile(ini).find("ini_version=\"2\""), std::string::npos);
}

// A run puts its source and destination first in the histories, and the
// settings file holds them once the run has ended.
TEST(ConfigE2eTest, RunsSaveTheirSourceAndDestinationInTheHistories) {
  testutil::TempDir dir;
  testutil::MakeDirs(dir / "src");
  testutil::WriteFile(dir / "src/a.txt", "data");
  const std::string ini = dir.home() + "/Ollivex2.ini";
  for (const char* to : {"out1", "out2"}) {
    auto r = testutil::Run(
        {testutil::BinPath("olx"), "/cmd=force_copy", dir / "src", "/to=" + dir / to});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(testutil::ReadFile(dir / to + "/a.txt"), "data");
  }
  const std::string text = testutil::ReadFile(ini);
  EXPECT_NE(text.find("[src_history]\r\n0=\"" + dir / "src" + "\"\r\n["), std::string::npos)
      << text;
  EXPECT_NE(
      text.find("[dst_history]\r\n0=\"" + dir / "out2" + "\"\r\n1=\"" + dir / "out1" + "\"\r\n"),
      std::string::npos)
      << text;
}

TEST(ConfigE2eTest, WebHookSecretNeverReachesLogsOrDebugOutput) {
  testutil::TempDir dir;
  const std::string secret = "s3cr3t-token-4711";
  // The secret sits in both the URL and the JSON body, so a leak of either setting is caught.
  testutil::WriteFile(dir.home() + "/Ollivex2.ini",
                      "[main]\r\nini_version=2\r\nhookurl=https://hooks.invalid/" + secret +
                          "\r\nhookpost={\"key\":\"" + secret + "\"}\r\n");
  std::string debug = dir / "debug.txt";
  // The unknown option forces the error path, where a message could quote settings.
  auto r = testutil::Run({testutil::BinPath("olx"), "/no_such_option"}, {"OLX_DEBUG=" + debug});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out.find(secret), std::string::npos);
  EXPECT_EQ(r.err.find(secret), std::string::npos);
  if (testutil::Exists(debug)) {
    EXPECT_EQ(testutil::ReadFile(debug).find(secret), std::string::npos);
  }
  std::string log = dir.home() + "/Ollivex.log";
  if (testutil::Exists(log)) {
    EXPECT_EQ(testutil::ReadFile(log).find(secret), std::string::npos);
  }
  // The settings file still holds it.
  EXPECT_NE(testutil::ReadFile(dir.home() + "/Ollivex2.ini").find(secret), std::string::npos);
}

TEST(ConfigE2eTest, UnusableSettingsFilesDoNotStopTheProgram) {
  testutil::TempDir dir;
  testutil::MakeDirs(dir.home() + "/Ollivex2.ini");  // a directory in its place
  auto r = testutil::Run({testutil::BinPath("olx")});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string garbage;
  // The shifted term changes every 128 bytes, so the pattern does not simply repeat every 256: i=0
  // gives 0, i=256 gives 2. NUL bytes and line breaks occur too.
  for (int i = 0; i < 70000; i++) garbage.push_back(static_cast<char>(i * 131 + (i >> 7)));
  testutil::WriteFile(dir.home() + "/x.ini", garbage);
  r = testutil::Run({testutil::BinPath("olx"), "/ini=x.ini"});
  // A lone /ini= names no run; what matters is an orderly end, not a crash.
  EXPECT_TRUE(r.status == 0 || r.status == 255) << r.status << r.err;
  // The unreadable content must survive byte for byte in the backup.
  EXPECT_EQ(testutil::ReadFile(dir.home() + "/x.ini.bak"), garbage);
}

}  // namespace
