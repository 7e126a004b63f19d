/*
 * Drives TInifile mostly as text in, text out: a test parses a string, selects a section, changes
 * keys and compares the exact bytes that Render returns. Key calls work on the section picked by
 * the latest SetSection, so a section is selected before keys are touched. Rendered text has CRLF
 * line ends and quoted values, which the expected strings spell out. The later tests use real
 * files through Init and WriteIni and look at mode bits, inode numbers and leftover names to see
 * how a save reaches the disk. One forks several writers on a shared file.
 */
#include "config/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "testutil/testutil.h"

namespace config {

namespace {

// A failed Render is reported here, but the text still goes back, so the caller's comparison runs
// as well.
std::string RoundTrip(const std::string& text) {
  TInifile ini;
  ini.Parse(text);
  std::string out;
  EXPECT_TRUE(ini.Render(&out));
  return out;
}

TEST(IniFileTest, LoadAndSaveRoundTrips) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"comments and raw lines stay in place, empty lines go",
       "; top comment\r\n\r\n[s]\r\n# note\r\na=1\r\n  indented text\r\nno equals "
       "sign\r\n\r\nb=2\r\n",
       "; top comment\r\n[s]\r\n# note\r\na=\"1\"\r\n  indented text\r\nno equals "
       "sign\r\nb=\"2\"\r\n"},
      {"LF, CR and BOM load like CRLF", "\xEF\xBB\xBF[s]\na=1\rb=2\n",
       "[s]\r\na=\"1\"\r\nb=\"2\"\r\n"},
      {"key with nothing after '=' is a raw line", "[s]\r\nk=\r\nk2=   \r\n",
       "[s]\r\nk=\r\nk2=   \r\n"},
      {"empty quoted value is a key", "[s]\r\nk=\"\"\r\n", "[s]\r\nk=\"\"\r\n"},
      {"quotes and '=' inside a value", "[s]\r\nk=\"a=\"b\"=c\"\r\nm=x=y\r\n",
       "[s]\r\nk=\"a=\"b\"=c\"\r\nm=\"x=y\"\r\n"},
      {"blanks around key and value are cut", "[s]\r\nkey  =  some value  \r\n",
       "[s]\r\nkey=\"some value\"\r\n"},
      {"unclosed quote makes a raw line", "[s]\r\nk=\"open\r\n", "[s]\r\nk=\"open\r\n"},
      {"duplicate key keeps the first position", "[s]\r\na=1\r\nb=2\r\nA=3\r\n",
       "[s]\r\na=\"3\"\r\nb=\"2\"\r\n"},
      {"duplicate sections are both written", "[s]\r\na=1\r\n[t]\r\nx=1\r\n[s]\r\na=2\r\n",
       "[s]\r\na=\"1\"\r\n[t]\r\nx=\"1\"\r\n[s]\r\na=\"2\"\r\n"},
      {"header text after the last ']' is dropped, inner blanks kept",
       "[ my sec ] trailing\r\na=1\r\n[no close\r\n", "[ my sec ]\r\na=\"1\"\r\n[no close\r\n"},
      {"sections without entries are not written", "[empty]\r\n[s]\r\na=1\r\n",
       "[s]\r\na=\"1\"\r\n"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports each failing row by its name.
  for (const Case& c : cases) EXPECT_EQ(RoundTrip(c.in), c.out) << c.name;
}

TEST(IniFileTest, LookupIgnoresCaseAndFindsTheFirstSection) {
  TInifile ini;
  ini.Parse("[Main]\r\nBufSize=64\r\n[main]\r\nbufsize=1\r\n");
  // Both headers match "MAIN" when case is ignored. The first one in file order is selected, so
  // the read below gives 64 and not 1.
  ini.SetSection("MAIN");
  EXPECT_EQ(ini.GetInt("BUFSIZE", 0), 64);
  // The existing entry is updated and keeps its loaded spelling, BufSize; the second section stays
  // as it was.
  EXPECT_TRUE(ini.SetInt("bufSIZE", 65));
  std::string out;
  ASSERT_TRUE(ini.Render(&out));
  EXPECT_EQ(out, "[Main]\r\nBufSize=\"65\"\r\n[main]\r\nbufsize=\"1\"\r\n");

  bool found = true;
  std::string v;
  // The result is the length of the delivered text, 4 for "dflt". Only the found flag tells a
  // default from a stored value.
  EXPECT_EQ(ini.GetStr("absent", &v, "dflt", kIniMaxEntry, &found), 4u);
  EXPECT_FALSE(found);
  EXPECT_EQ(v, "dflt");
  ini.SetStr("t", "héllo");
  // In UTF-8 the é takes the bytes at offsets 1 and 2, so a limit of 2 cannot hold it whole and
  // the text ends after "h".
  EXPECT_EQ(ini.GetStr("t", &v, "", 2), 1u);  // never cut inside a character
  EXPECT_EQ(v, "h");
}

TEST(IniFileTest, SectionThatLosesItsLastKeyIsNotWritten) {
  TInifile ini;
  ini.Parse("[a]\r\nk=1\r\n[b]\r\nk=2\r\n");
  ini.SetSection("a");
  EXPECT_TRUE(ini.DelKey("k"));
  EXPECT_FALSE(ini.DelKey("k"));
  ini.SetSection("fresh");  // selected and left empty: removed from memory
  ini.SetSection("b");
  // The nameless leading section counts even though the text starts with a header. The emptied [a]
  // and the unused "fresh" do not.
  ASSERT_EQ(ini.sections().size(), 2u);  // leading section and [b]
  std::string out;
  ASSERT_TRUE(ini.Render(&out));
  EXPECT_EQ(out, "[b]\r\nk=\"2\"\r\n");

  EXPECT_TRUE(ini.DelSection("B"));
  EXPECT_FALSE(ini.DelSection("b"));
  // With no section left to write, Render still succeeds and gives empty text.
  ASSERT_TRUE(ini.Render(&out));
  EXPECT_EQ(out, "");
}

TEST(IniFileTest, MoveKeyToEnd) {
  TInifile ini;
  ini.Parse("[main]\r\nini_version=2\r\na=1\r\n;c\r\n");
  ini.SetSection("main");
  // The end means behind raw lines too: the key lands after ";c", not just after the last other
  // key.
  ini.MoveKeyToEnd("INI_VERSION");
  std::string out;
  ASSERT_TRUE(ini.Render(&out));
  EXPECT_EQ(out, "[main]\r\na=\"1\"\r\n;c\r\nini_version=\"2\"\r\n");
}

// Reading stops at the first character that does not fit, so "12abc" gives 12 and "0x10" gives 0.
// Text without a number gives 0 rather than the default, and values out of range are clamped to
// the nearest limit.
TEST(IniFileTest, Numbers) {
  struct Case {
    const char* val;
    int want;
  } cases[] = {
      {"42", 42},
      {"-17", -17},
      {"12abc", 12},
      {"abc", 0},
      {"+5", 5},
      {"99999999999", INT_MAX},
      {"-99999999999", INT_MIN},
      {"0x10", 0},
  };
  TInifile ini;
  ini.SetSection("s");
  for (const Case& c : cases) {
    ASSERT_TRUE(ini.SetStr("k", c.val));
    EXPECT_EQ(ini.GetInt("k", 7), c.want) << c.val;
  }
  EXPECT_EQ(ini.GetInt("absent", 7), 7);
  // The quotes matter: "empty=" alone would load as a raw line, and the default would then come
  // from a missing key instead of an empty value.
  ini.Parse("[s]\r\nempty=\"\"\r\n");
  ini.SetSection("s");
  EXPECT_EQ(ini.GetInt("empty", 7), 7);
  // The product is 5 times 2 to the power 40, too large for 32 bits, so a detour through int would
  // show.
  ini.SetInt64("big", 1099511627776LL * 5);
  EXPECT_EQ(ini.GetInt64("big", 0), 5497558138880LL);
  ini.SetStr("huge", "99999999999999999999999");
  EXPECT_EQ(ini.GetInt64("huge", 0), INT64_MAX);
}

TEST(IniFileTest, RefusesEntriesThatWouldNotReadBack) {
  TInifile ini;
  ini.SetSection("s");
  // Written as it is, this value would come back as a new [main] section with a hookurl key.
  EXPECT_FALSE(ini.SetStr("k", "line1\r\n[main]\r\nhookurl=x"));  // no forged lines
  // This would be written as k=v="x" and load as key "k", because the key ends at the first '='.
  EXPECT_FALSE(ini.SetStr("k=v", "x"));
  // A line that starts with ';' loads as a comment, so the key would be lost.
  EXPECT_FALSE(ini.SetStr(";k", "x"));
  EXPECT_FALSE(ini.SetStr("", "x"));
  EXPECT_FALSE(ini.SetStr("k", std::string(kIniMaxEntry, 'v')));  // key + value too long
  // One byte of key and kIniMaxEntry - 1 bytes of value meet the limit exactly; the call above is
  // one byte over.
  EXPECT_TRUE(ini.SetStr("k", std::string(kIniMaxEntry - 1, 'v')));
  EXPECT_FALSE(ini.HasKey("k=v"));

  // A raw line above the limit is dropped on load, the rest is kept.
  TInifile big;
  big.Parse("[s]\r\na=1\r\n;" + std::string(100000, 'x') + "\r\nb=2\r\n");
  std::string out;
  ASSERT_TRUE(big.Render(&out));
  EXPECT_EQ(out, "[s]\r\na=\"1\"\r\nb=\"2\"\r\n");
}

TEST(IniFileTest, WriteCreatesPrivateFileAndKeepsExistingMode) {
  testutil::TempDir dir;
  std::string path = dir / "x.ini";
  {
    TInifile ini;
    EXPECT_FALSE(ini.Init(path));  // missing: loads empty
    ini.SetSection("main");
    ini.SetStr("hookurl", "https://example.invalid/secret");
    ASSERT_TRUE(ini.WriteIni());
  }
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testutil::ReadFile(path), "[main]\r\nhookurl=\"https://example.invalid/secret\"\r\n");

  // 0640 differs from the 0600 a new file gets, so seeing it after the save proves that the mode
  // was carried over.
  chmod(path.c_str(), 0640);
  TInifile ini;
  ASSERT_TRUE(ini.Init(path));
  ini.SetSection("main");
  EXPECT_EQ(ini.GetStr("hookurl"), "https://example.invalid/secret");
  // Without a change WriteIni would leave the file alone, and the mode check below would prove
  // nothing.
  ini.SetInt("n", 1);
  ASSERT_TRUE(ini.WriteIni());
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // No temporary files are left behind.
  EXPECT_EQ(testutil::Shell("ls -A " + dir.path() + " | grep -c tmp").out, "0\n");
}

// A save that would write what the file holds leaves the file alone (the
// same inode, no new flush); one that changes anything replaces it.
TEST(IniFileTest, SaveWithoutChangesLeavesTheFileAlone) {
  testutil::TempDir dir;
  const std::string path = dir / "x.ini";
  // This is already the rendered form, quotes and CRLF included, so setting a to 1 again yields
  // the same bytes.
  testutil::WriteFile(path, "[main]\r\na=\"1\"\r\n");
  struct stat before, after;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  TInifile ini;
  ASSERT_TRUE(ini.Init(path));
  ini.SetSection("main");
  ini.SetInt("a", 1);
  ASSERT_TRUE(ini.WriteIni());
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Loaded text that is rendered differently (no quotes) is written out.
  testutil::WriteFile(path, "[main]\r\na=1\r\n");
  ASSERT_TRUE(ini.Init(path));
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  // No key was changed, yet a=1 renders as a="1", and that difference alone causes the write.
  ASSERT_TRUE(ini.WriteIni());
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(testutil::ReadFile(path), "[main]\r\na=\"1\"\r\n");

  ini.SetSection("main");
  ini.SetInt("a", 2);
  // No Init comes in between, so the object must notice the change after its own earlier save.
  ASSERT_TRUE(ini.WriteIni());
  EXPECT_EQ(testutil::ReadFile(path), "[main]\r\na=\"2\"\r\n");
}

TEST(IniFileTest, BadFilesLoadEmptyWithoutHarm) {
  testutil::TempDir dir;
  std::string garbage;
  // The bytes follow from i alone, so each run tests the same data. The largest product, 65535 *
  // 7919, still fits an int.
  for (int i = 0; i < 65536; i++) garbage.push_back(static_cast<char>((i * 7919) >> 3));
  testutil::WriteFile(dir / "garbage.ini", garbage);
  TInifile g;
  EXPECT_TRUE(g.Init(dir / "garbage.ini"));
  std::string out;
  EXPECT_TRUE(g.Render(&out));

  testutil::MakeDirs(dir / "adir.ini");
  TInifile d;
  EXPECT_FALSE(d.Init(dir / "adir.ini"));
  d.SetSection("s");
  d.SetStr("k", "v");
  EXPECT_FALSE(d.WriteIni());  // a directory is never replaced
  EXPECT_TRUE(testutil::Exists(dir / "adir.ini"));

  // Root may open a file whatever its mode bits say, so the refusal can be tested only as another
  // user.
  if (!testutil::IsRoot()) {
    testutil::WriteFile(dir / "locked.ini", "[s]\r\nk=1\r\n");
    chmod((dir / "locked.ini").c_str(), 0);
    TInifile u;
    EXPECT_FALSE(u.Init(dir / "locked.ini"));
    EXPECT_TRUE(u.sections().front()->Empty());
  }
}

// Several processes load and save one file at once, again and again; every
// file state seen afterwards must be whole.
TEST(IniFileTest, ConcurrentWritersNeverCorruptTheFile) {
  testutil::TempDir dir;
  std::string path = dir / "shared.ini";
  constexpr int kWriters = 4, kRounds = 40, kKeys = 300;
  pid_t pids[kWriters];
  for (int w = 0; w < kWriters; w++) {
    pids[w] = fork();
    ASSERT_GE(pids[w], 0);
    if (pids[w] == 0) {
      for (int r = 0; r < kRounds; r++) {
        TInifile ini;
        // The result is ignored because the first rounds may find no file yet and start empty.
        ini.Init(path);
        ini.SetSection("w" + std::to_string(w));
        for (int k = 0; k < kKeys; k++) {
          // The value names round and writer: writer 1 in round 3 stores "3" and forty 'b'. Mixed
          // rounds within a section would therefore show.
          ini.SetStr("key" + std::to_string(k), std::to_string(r) + std::string(40, 'a' + w));
        }
        if (!ini.WriteIni()) _exit(2);
      }
      // _exit ends the child here. Returning would run the remaining tests a second time and
      // destroy the parent's temporary directory object in the child too.
      _exit(0);
    }
  }
  for (int w = 0; w < kWriters; w++) {
    int status = 0;
    ASSERT_EQ(waitpid(pids[w], &status, 0), pids[w]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  TInifile ini;
  ASSERT_TRUE(ini.Init(path));
  int sections = 0;
  for (const auto& sec : ini.sections()) {
    if (!sec->named()) {
      EXPECT_TRUE(sec->Empty());
      continue;
    }
    sections++;
    // Every section holds one writer's complete round.
    ASSERT_EQ(sec->entries().size(), static_cast<size_t>(kKeys)) << sec->name();
    const std::string& first = sec->entries()[0].val;
    for (const TIniEntry& e : sec->entries()) {
      EXPECT_FALSE(e.raw);
      EXPECT_EQ(e.val, first);
    }
  }
  // The test does not ask for all four sections, only for the ones present to be complete.
  EXPECT_GE(sections, 1);
  std::string text = testutil::ReadFile(path);
  std::string rendered;
  ASSERT_TRUE(ini.Render(&rendered));
  EXPECT_EQ(text, rendered);  // the file is exactly what a save produces
}

TEST(IniFileTest, LockNameDependsOnTheWholePath) {
  // With start position 0, rfind can match only at the front, which makes this a prefix test.
  EXPECT_EQ(TInifile::LockName("/a/x.ini").rfind("x.ini_", 0), 0u);
  EXPECT_NE(TInifile::LockName("/a/x.ini"), TInifile::LockName("/b/x.ini"));
  // Two spellings of one path must give one name, or processes using them would not share a lock.
  EXPECT_EQ(TInifile::LockName("/a/./x.ini"), TInifile::LockName("/a/x.ini"));
}

}  // namespace

}  // namespace config
