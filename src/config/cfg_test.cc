/*
 * Checks the settings store from outside, by writing an INI file, running Cfg::Init and looking at
 * the fields, then changing fields, calling WriteIni and reading the file's text or loading it
 * into a second Cfg. Apart from the directory choice and migration tests, the cases go through
 * Fixture, whose temporary directory keeps them off the user's own settings. Tables of text,
 * pointer to member and expected value drive the range checks. The expected file text is exact
 * down to quotes, CRLF and key order, so a change to the INI writer shows up here too.
 */
#include "config/cfg.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "os/settings_dir.h"
#include "testutil/testutil.h"

namespace config {

namespace {

// A settings directory of its own (OLX_HOME) holding `text` as Ollivex2.ini.
struct Fixture {
  testutil::TempDir dir;
  std::string ini() const { return dir.home() + "/Ollivex2.ini"; }
  void Write(const std::string& text) { testutil::WriteFile(ini(), text); }
  std::string Read() const { return testutil::ReadFile(ini()); }
};

// The version line is what makes the load accept the file. Without it the file would be moved to
// .bak and the keys under test replaced by defaults. Callers may append further sections, since
// the text ends inside [main] after `keys`.
std::string Main(const std::string& keys) { return "[main]\r\nini_version=2\r\n" + keys; }

// Loads [main] holding each case's `keys` and checks the `field` it names
// against `want`.
template <typename Cases>
void ExpectLoaded(const Cases& cases) {
  // A new directory and a new Cfg for every case keep one case's corrections from reaching the
  // next. A failed ASSERT leaves this helper only, so the calling test still goes on to its next
  // table.
  for (const auto& c : cases) {
    Fixture f;
    f.Write(Main(c.keys));
    Cfg cfg;
    ASSERT_TRUE(cfg.Init());
    // The member pointer picks the field at run time. As its type comes from the case, the same
    // helper serves int and int64_t settings.
    EXPECT_EQ(cfg.*c.field, c.want) << c.keys;
  }
}

TEST(CfgTest, DefaultFileIsCreatedPrivateWithDefaults) {
  Fixture f;
  Cfg cfg;
  ASSERT_TRUE(cfg.Init());
  EXPECT_EQ(cfg.user_dir, f.dir.home());
  EXPECT_EQ(cfg.ini_path, f.ini());
  struct stat st;
  ASSERT_EQ(stat(f.ini().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. The file can hold hookurl and
  // hookpost, which may be secret, so group and others get no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(cfg.bufsize, 128);
  EXPECT_EQ(cfg.max_ovlnum3, 8);
  EXPECT_EQ(cfg.hash_mode3, 6);
  EXPECT_EQ(cfg.max_linkhash, 300000);
  EXPECT_EQ(cfg.allow_cont_fsize, 1073741824);
  EXPECT_EQ(cfg.def_copy_mode, "diff");
  // The default is a bare name, and loading puts it under the settings directory. Because logfile
  // is also not written, as checked below, the full path does not end up in the file.
  EXPECT_EQ(cfg.logfile, f.dir.home() + "/Ollivex.log");
  EXPECT_EQ(cfg.power_cmd, "systemctl");
  EXPECT_EQ(cfg.disp_modes.count("move_noexist"), 1u);
  EXPECT_EQ(cfg.win_pos[3], -10000);
  // No history was entered yet: the ten elements are empty strings that fill the list up to the
  // default max_history.
  EXPECT_EQ(cfg.history[SRC_HISTORY].size(), 10u);

  std::string text = f.Read();
  // A new file starts [main] with ini_version, then the saved keys in their
  // order; keys saved only away from their default, and keys never saved,
  // are absent.
  EXPECT_NE(text.find("hash_mode3=\"6\"\r\n"), std::string::npos);
  EXPECT_NE(text.find("win_pos=\"-10000,-10000,-10000,-10000\""), std::string::npos);
  // rfind with position 0 can match only at the start, so this is a "starts with" test. It pins
  // both the first section and the order of its first two keys.
  EXPECT_EQ(text.rfind("[main]\r\nini_version=\"2\"\r\nbufsize=\"128\"\r\n", 0), 0u) << text;
  for (const char* k : {"cpuAffinity", "notate2", "preAlloc2", "sdcard_ovl", "max_openfiles",
                        "max_linkhash", "power_cmd", "logfile"}) {
    EXPECT_EQ(text.find(std::string(k) + "="), std::string::npos) << k;
  }
  EXPECT_LT(text.find("bufsize="), text.find("max_runnum="));
  EXPECT_LT(text.find("hookpost="), text.find("status_fontsize="));

  // The built-in finish actions.
  ASSERT_EQ(cfg.finacts.size(), 4u);
  EXPECT_EQ(cfg.finacts[0].title, "Normal");
  EXPECT_EQ(cfg.finacts[0].shutdown_time, -1);
  EXPECT_EQ(cfg.finacts[3].title, "Shutdown");
  // 257 is 0x101, that is FA_SHUTDOWN (0x100) plus FA_BUILTIN (0x1).
  EXPECT_EQ(cfg.finacts[3].flags, 257);
  EXPECT_EQ(cfg.finacts[1].shutdown_time, 60);
}

// Corrections differ by key: some values move to the nearest limit, others fall back to the
// default. max_ovlsize=5000 becomes 4095, but max_history=1001 becomes 10 and not some upper
// limit, while 0 is a valid max_history and stays.
TEST(CfgTest, LimitsOnLoad) {
  // The least bufsize follows the I/O settings. The two rows fit 16 MiB per MiB of max_ovlsize
  // plus 1: 16 * 1 + 1 = 17 and 16 * 4 + 1 = 65. Older key names feed the newer fields:
  // max_attrsize is in bytes, so 536870912 / 1048576 gives 512 in max_attrsize2, and hash_mode2
  // counts only when hash_mode3 is absent.
  struct Case {
    std::string keys;
    int Cfg::*field;
    int want;
  } cases[] = {
      {"max_ovlnum3=0\r\n", &Cfg::max_ovlnum3, 1},
      {"max_ovlnum3=2000000\r\n", &Cfg::max_ovlnum3, 1000000},
      {"max_ovlsize=5000\r\n", &Cfg::max_ovlsize, 4095},
      {"max_ovlsize=-3\r\n", &Cfg::max_ovlsize, 1},
      {"bufsize=1\r\n", &Cfg::bufsize, 17},
      {"bufsize=1\r\nmax_ovlsize=4\r\n", &Cfg::bufsize, 65},
      {"bufsize=300\r\n", &Cfg::bufsize, 300},
      {"max_clustersize=1000\r\n", &Cfg::max_clustersize, 16384},
      {"max_clustersize=4096\r\n", &Cfg::max_clustersize, 4096},
      {"min_clustersize=700\r\n", &Cfg::min_clustersize, 512},
      {"max_history=1001\r\n", &Cfg::max_history, 10},
      {"max_history=-1\r\n", &Cfg::max_history, 10},
      {"max_history=0\r\n", &Cfg::max_history, 0},
      {"max_movesize=2\r\n", &Cfg::max_movesize, 8},
      {"max_digestsize=1\r\n", &Cfg::max_digestsize, 8},
      {"max_attrsize=536870912\r\n", &Cfg::max_attrsize2, 512},
      {"max_dirsize2=4\r\n", &Cfg::max_dirsize2, 128},
      {"filelog_flags=0\r\n", &Cfg::filelog_flags, 3},
      {"infoSpan2=3\r\n", &Cfg::infoSpan2, 1},
      {"hash_mode3=4\r\n", &Cfg::hash_mode3, 6},
      {"hash_mode3=8\r\nhash_mode2=1\r\n", &Cfg::hash_mode3, 8},
      {"hash_mode2=2\r\n", &Cfg::hash_mode3, 2},
      {"hash_mode2=5\r\n", &Cfg::hash_mode3, 6},
  };
  ExpectLoaded(cases);
}

// Values the run cannot work with are brought into its working range.
TEST(CfgTest, NumbersOutsideTheWorkingRange) {
  // Too large and too small can end differently for one key: max_openfiles is cut to 65536 at the
  // top, but 0 or less gives the default 256, and 1 is kept. The cluster sizes depend on each
  // other, so min_clustersize=1073741824 alone ends at 16384, the default of max_clustersize, and
  // reaches 1048576 only when the maximum is raised as well.
  struct Case {
    std::string keys;
    int Cfg::*field;
    int want;
  } cases[] = {
      {"max_openfiles=2147483647\r\n", &Cfg::max_openfiles, 65536},
      {"max_openfiles=0\r\n", &Cfg::max_openfiles, 256},
      {"max_openfiles=-5\r\n", &Cfg::max_openfiles, 256},
      {"max_openfiles=1\r\n", &Cfg::max_openfiles, 1},
      {"speed_level=-1\r\n", &Cfg::speed_level, 11},
      {"speed_level=-2147483648\r\n", &Cfg::speed_level, 11},
      {"speed_level=12\r\n", &Cfg::speed_level, 11},
      {"speed_level=0\r\n", &Cfg::speed_level, 0},
      {"speed_level=10\r\n", &Cfg::speed_level, 10},
      // One I/O (max_ovlsize MiB) is the largest cluster.
      {"min_clustersize=1073741824\r\n", &Cfg::min_clustersize, 16384},
      {"min_clustersize=1073741824\r\nmax_clustersize=1073741824\r\n", &Cfg::min_clustersize,
       1048576},
      {"max_clustersize=1073741824\r\n", &Cfg::max_clustersize, 1048576},
      {"max_clustersize=1073741824\r\nmax_ovlsize=4\r\n", &Cfg::max_clustersize, 4194304},
      {"max_clustersize=-512\r\n", &Cfg::max_clustersize, 16384},
      {"min_clustersize=-2147483648\r\n", &Cfg::min_clustersize, 512},
      // The smallest cluster never exceeds the largest.
      {"min_clustersize=65536\r\nmax_clustersize=4096\r\n", &Cfg::min_clustersize, 4096},
      {"min_clustersize=65536\r\nmax_clustersize=4096\r\n", &Cfg::max_clustersize, 4096},
      {"max_attrsize2=2147483647\r\n", &Cfg::max_attrsize2, 4095},
      {"max_dirsize2=2147483647\r\n", &Cfg::max_dirsize2, 4095},
      {"max_movesize=2147483647\r\n", &Cfg::max_movesize, 4095},
      {"max_digestsize=2147483647\r\n", &Cfg::max_digestsize, 4095},
      {"max_digestsize=-2147483648\r\n", &Cfg::max_digestsize, 8},
      {"wait_lv=2147483647\r\n", &Cfg::wait_lv, 99},
      {"wait_lv=-1\r\n", &Cfg::wait_lv, 1},
      {"wait_lv=40\r\n", &Cfg::wait_lv, 40},
      {"max_linkhash=2147483647\r\n", &Cfg::max_linkhash, 16777216},
      {"max_linkhash=0\r\n", &Cfg::max_linkhash, 300000},
      {"max_runnum=-3\r\n", &Cfg::max_runnum, 1},
      {"max_runnum=0\r\n", &Cfg::max_runnum, 1},
      {"max_runnum=7\r\n", &Cfg::max_runnum, 7},
  };
  ExpectLoaded(cases);

  // The upper limits are the largest values that still fit in int64_t after a multiplication by
  // 10000 or by 1024. INT64_MAX itself would overflow there. Negative values become 0.
  struct Case64 {
    std::string keys;
    int64_t Cfg::*field;
    int64_t want;
  } cases64[] = {
      {"timediff_grace=9223372036854775807\r\n", &Cfg::timediff_grace, INT64_MAX / 10000},
      {"timediff_grace=-1\r\n", &Cfg::timediff_grace, 0},
      {"timediff_grace=2000\r\n", &Cfg::timediff_grace, 2000},
      {"nonbuf_minsize_ntfs2=9223372036854775807\r\n", &Cfg::nonbuf_minsize_ntfs2,
       INT64_MAX / 1024},
      {"nonbuf_minsize_fat=-9223372036854775808\r\n", &Cfg::nonbuf_minsize_fat, 0},
  };
  ExpectLoaded(cases64);
}

// A saved key corrected for the run keeps the file's text on save, until the
// setting itself is changed.
TEST(CfgTest, CorrectedSavedKeysKeepTheFileText) {
  Fixture f;
  // All three values are out of range, so each setting runs with a corrected number while the file
  // goes on showing what the user typed.
  f.Write(Main("speed_level=-5\r\ntimediff_grace=-7\r\nmax_runnum=0\r\n"));
  Cfg cfg;
  ASSERT_TRUE(cfg.Init());
  EXPECT_EQ(cfg.speed_level, 11);
  ASSERT_TRUE(cfg.WriteIni());
  std::string text = f.Read();
  EXPECT_NE(text.find("speed_level=\"-5\""), std::string::npos) << text;
  EXPECT_NE(text.find("timediff_grace=\"-7\""), std::string::npos) << text;
  EXPECT_NE(text.find("max_runnum=\"0\""), std::string::npos) << text;

  // The file's text is kept only while the setting still equals its corrected value. 3 differs
  // from 11, so "-5" gives way to "3". max_runnum still holds its corrected 1, so its "0" must
  // survive this second save as well.
  cfg.speed_level = 3;
  ASSERT_TRUE(cfg.WriteIni());
  text = f.Read();
  EXPECT_NE(text.find("speed_level=\"3\""), std::string::npos) << text;
  EXPECT_EQ(text.find("speed_level=\"-5\""), std::string::npos) << text;
  EXPECT_NE(text.find("max_runnum=\"0\""), std::string::npos) << text;
}

TEST(CfgTest, TextKeysOnLoad) {
  Fixture f;
  f.Write(Main("driveMap=" + std::string(80, 'd') + "\r\nwin_pos=10, 20\t-5\r\n" +
               "disp_modes=sync,diff,,delete\r\nlogfile=/var/tmp/my.log\r\n"));
  Cfg cfg;
  ASSERT_TRUE(cfg.Init());
  // 80 characters were written and the first 64 are kept: an overlong map is cut, not dropped.
  EXPECT_EQ(cfg.driveMap, std::string(64, 'd'));
  // Comma, blank and tab all separate the numbers. Only three are given, so the fourth keeps its
  // default of -10000.
  EXPECT_EQ(cfg.win_pos, (std::array<int, 4>{10, 20, -5, -10000}));
  // The empty item between the two commas is dropped. The set sorts its members, which is why the
  // save below writes "delete,diff,sync" and not the order of the file.
  EXPECT_EQ(cfg.disp_modes, (std::set<std::string>{"delete", "diff", "sync"}));
  // An absolute path is taken as it stands; only a bare name is placed in the settings directory.
  EXPECT_EQ(cfg.logfile, "/var/tmp/my.log");
  ASSERT_TRUE(cfg.WriteIni());
  std::string text = f.Read();
  EXPECT_NE(text.find("disp_modes=\"delete,diff,sync\""), std::string::npos);
  EXPECT_NE(text.find("win_pos=\"10,20,-5,-10000\""), std::string::npos);
}

TEST(CfgTest, KeysWrittenOnlyAwayFromTheirDefault) {
  // Each key is tried with its default, which must not be written, and with another value, which
  // must be.
  struct Case {
    const char* key;
    int Cfg::*field;
    int value;
    bool written;
  } cases[] = {
      {"cpuAffinity", &Cfg::cpuAffinity, 2, false}, {"cpuAffinity", &Cfg::cpuAffinity, 3, true},
      {"notate2", &Cfg::notate2, 0, false},         {"notate2", &Cfg::notate2, 1, true},
      {"preAlloc2", &Cfg::preAlloc2, 3, false},     {"preAlloc2", &Cfg::preAlloc2, 0, true},
      {"sdcard_ovl", &Cfg::sdcard_ovl, 0, false},   {"sdcard_ovl", &Cfg::sdcard_ovl, 1, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    // The file holds a non-default value; the store changes it and saves.
    f.Write(Main(std::string(c.key) + "=7\r\n"));
    Cfg cfg;
    ASSERT_TRUE(cfg.Init());
    EXPECT_EQ(cfg.*c.field, 7);
    cfg.*c.field = c.value;
    ASSERT_TRUE(cfg.WriteIni());
    std::string line = std::string(c.key) + "=\"" + std::to_string(c.value) + "\"";
    EXPECT_EQ(f.Read().find(line) != std::string::npos, c.written) << line;
    // This looks for the key with any value. When the setting is back at its default, the old "7"
    // has to leave the file too; otherwise the next load would bring it back.
    EXPECT_EQ(f.Read().find(std::string(c.key) + "=") != std::string::npos, c.written) << c.key;
  }
}

TEST(CfgTest, UnknownKeysAndSectionsSurviveASave) {
  Fixture f;
  f.Write(
      "; my settings\r\n[main]\r\nmax_openfiles=99\r\nini_version=2\r\nmystery=1\r\n"
      "[other]\r\nx=y\r\n");
  Cfg cfg;
  ASSERT_TRUE(cfg.Init());
  EXPECT_EQ(cfg.max_openfiles, 99);
  cfg.max_openfiles = 5;  // read-only key: the file keeps its own value
  cfg.bufsize = 256;
  ASSERT_TRUE(cfg.WriteIni());
  std::string text = f.Read();
  // Comments and keys that are not saved stay in front in their old order, with values now quoted.
  // The ini_version line that stood between max_openfiles and mystery is gone from there, because
  // saved keys do not keep their old place.
  EXPECT_EQ(text.rfind("; my settings\r\n[main]\r\nmax_openfiles=\"99\"\r\nmystery=\"1\"\r\n", 0),
            0u)
      << text;
  EXPECT_NE(text.find("bufsize=\"256\""), std::string::npos);
  EXPECT_NE(text.find("[other]\r\nx=\"y\"\r\n"), std::string::npos);
}

TEST(CfgTest, OldFileIsKeptAsBakAndDefaultsUsed) {
  // A missing version and a version below 2 are treated alike.
  struct Case {
    const char* text;
  } cases[] = {{"[main]\r\nbufsize=512\r\n"}, {"[main]\r\nini_version=1\r\nbufsize=512\r\n"}};
  for (const Case& c : cases) {
    Fixture f;
    // A backup from an earlier run is already there; the newer file must replace it, or the move
    // would fail or keep the wrong text.
    testutil::WriteFile(f.ini() + ".bak", "older backup");
    f.Write(c.text);
    Cfg cfg;
    ASSERT_TRUE(cfg.Init());
    EXPECT_EQ(cfg.bufsize, 128);
    EXPECT_EQ(testutil::ReadFile(f.ini() + ".bak"), c.text);
    // Init has already written a new file with the current version, so the next start does not
    // take this path again.
    EXPECT_NE(f.Read().find("ini_version=\"2\""), std::string::npos);
  }
}

TEST(CfgTest, BadFilesNeverStopStartUp) {
  std::string garbage;
  // The product wraps modulo 2^32 and its top byte is used. This gives scattered bytes, zero bytes
  // among them, that are the same on each run, so a failure can be repeated.
  for (int i = 0; i < 100000; i++) garbage.push_back(static_cast<char>((i * 2654435761u) >> 24));
  {
    Fixture f;
    f.Write(garbage);
    Cfg cfg;
    ASSERT_TRUE(cfg.Init());
    EXPECT_EQ(cfg.bufsize, 128);
    EXPECT_EQ(testutil::ReadFile(f.ini() + ".bak"), garbage);  // nothing lost
  }
  {
    Fixture f;
    // Two overlong lines stand between two ordinary keys. Loading has to skip them and find its
    // place again: bufsize comes before them, verify after them, and the overlong hookpost reads
    // as empty.
    f.Write(Main("bufsize=200\r\nhookpost=" + std::string(100000, 'p') + "\r\n;" +
                 std::string(100000, 'c') + "\r\nverify=1\r\n"));
    Cfg cfg;
    ASSERT_TRUE(cfg.Init());
    EXPECT_EQ(cfg.bufsize, 200);
    EXPECT_EQ(cfg.verify, 1);
    EXPECT_EQ(cfg.hookpost, "");
    EXPECT_TRUE(cfg.WriteIni());
  }
  {
    Fixture f;
    // A directory in the INI file's place exists but cannot be read as a file. Init still succeeds
    // with defaults, while WriteIni refuses, as it does after any failed load.
    testutil::MakeDirs(f.ini());
    Cfg cfg;
    ASSERT_TRUE(cfg.Init());
    EXPECT_EQ(cfg.bufsize, 128);
    EXPECT_FALSE(cfg.WriteIni());
    EXPECT_TRUE(os::IsDirectory(f.ini()));
  }
}

TEST(CfgTest, IniNameMustBeBare) {
  Fixture f;
  Cfg cfg;
  // A path or a dot name could lead out of the settings directory. The same Cfg is used again
  // afterwards, so a refused Init must leave it fit for another call.
  for (const char* bad : {"sub/x.ini", "/abs.ini", "..", "."}) EXPECT_FALSE(cfg.Init("", "", bad));
  ASSERT_TRUE(cfg.Init("", "", "other.ini"));
  EXPECT_EQ(cfg.ini_path, f.dir.home() + "/other.ini");
  EXPECT_TRUE(testutil::Exists(f.dir.home() + "/other.ini"));
}

TEST(CfgTest, JobsStaySortedAndAGapEndsLoading) {
  Fixture f;
  // There is no [job_2], so reading stops after job_1 and "lost" is not loaded. The titles are
  // also out of order, to show that the load sorts them.
  f.Write(Main("") + "[job_0]\r\ntitle=zeta\r\nsrc=/z\r\n[job_1]\r\ntitle=Alpha\r\nsrc=/a\r\n" +
          "verify=1\r\n[job_3]\r\ntitle=lost\r\n");
  Cfg cfg;
  ASSERT_TRUE(cfg.Init());
  ASSERT_EQ(cfg.jobs.size(), 2u);
  EXPECT_EQ(cfg.jobs[0].title, "Alpha");
  EXPECT_EQ(cfg.jobs[0].verify, 1);
  EXPECT_EQ(cfg.jobs[0].ignore_error, 1);
  EXPECT_EQ(cfg.SearchJob("ZETA"), 1);
  EXPECT_EQ(cfg.SearchJob("lost"), -1);

  Job j;
  j.title = "mid";
  // The blank, the semicolon and the line breaks are there to test the round trip: this text has
  // to come back unchanged from a one-line INI value.
  j.src = "/x y\r\n/p;q\r\n/plain";
  j.dst = "/dst";
  j.cmd = "sync";
  EXPECT_TRUE(cfg.AddJob(j));
  // "mid" sorts between "Alpha" and "zeta", so zeta moves from position 1 to 2. A job's index does
  // not stay valid across AddJob.
  EXPECT_EQ(cfg.SearchJob("Mid"), 1);
  j.title = "MID";
  j.dst = "/other";
  EXPECT_TRUE(cfg.AddJob(j));  // same title in other case replaces in place
  EXPECT_EQ(cfg.jobs.size(), 3u);
  EXPECT_EQ(cfg.jobs[1].dst, "/other");
  Job bad;
  EXPECT_FALSE(cfg.AddJob(bad));
  bad.title = "big";
  // One character more than kMaxHistoryValue (8191), so the length is the reason for the refusal.
  bad.src = std::string(8192, 's');
  EXPECT_FALSE(cfg.AddJob(bad));

  ASSERT_TRUE(cfg.WriteIni());
  Cfg back;
  ASSERT_TRUE(back.Init());
  // Three jobs now fill job_0 to job_2, which closes the gap in front of the old [job_3]. A size
  // of 3 shows that the save removed that section; left in place, it would load as a fourth job.
  ASSERT_EQ(back.jobs.size(), 3u);
  EXPECT_EQ(back.jobs[1].src, "/x y\r\n/p;q\r\n/plain");
  EXPECT_EQ(back.jobs[1].cmd, "sync");
  EXPECT_EQ(back.jobs[2].title, "zeta");

  // Deleting the last job removes its section on the next save.
  ASSERT_TRUE(back.DelJob(2));
  ASSERT_TRUE(back.WriteIni());
  EXPECT_EQ(f.Read().find("[job_2]"), std::string::npos);
  EXPECT_EQ(f.Read().find("zeta"), std::string::npos);
}

TEST(CfgTest, FinishActions) {
  Fixture f;
  f.Write(Main("") + "[finaction_0]\r\ntitle=Renamed\r\nflags=1\r\n" +
          "[finaction_1]\r\ntitle=Beep\r\nsound=/s.wav\r\n");
  Cfg cfg;
  ASSERT_TRUE(cfg.Init());
  // Two actions came from the file and the built-in ones were added only for positions 2 and 3.
  // "Beep" does not carry FA_BUILTIN, so it holds position 1 and no "Standby" is inserted.
  ASSERT_EQ(cfg.finacts.size(), 4u);
  EXPECT_EQ(cfg.finacts[0].title, "Normal");  // built-in title restored
  EXPECT_EQ(cfg.finacts[1].title, "Beep");    // a user action keeps its place
  EXPECT_EQ(cfg.finacts[1].shutdown_time, -1);
  EXPECT_EQ(cfg.finacts[2].title, "Hibernate");

  FinAct a;
  // Titles are compared without case, so this replaces "Beep" at position 1 instead of adding a
  // fifth action.
  a.title = "beep";
  a.cmd = "/bin/true";
  a.flags = 1;  // a user action cannot make itself built-in
  EXPECT_TRUE(cfg.AddFinAct(a));
  EXPECT_EQ(cfg.finacts[1].flags & FA_BUILTIN, 0);
  a.title = "NORMAL";
  a.flags = 0;
  EXPECT_TRUE(cfg.AddFinAct(a));
  EXPECT_EQ(cfg.finacts[0].flags & FA_BUILTIN, FA_BUILTIN);  // bit 0 kept
  a.title = "";
  EXPECT_FALSE(cfg.AddFinAct(a));

  ASSERT_TRUE(cfg.WriteIni());
  Cfg back;
  ASSERT_TRUE(back.Init());
  ASSERT_EQ(back.finacts.size(), 4u);
  EXPECT_EQ(back.finacts[1].cmd, "/bin/true");
  // The entry was saved under the title "NORMAL". FA_BUILTIN was saved with it, so Init recognises
  // the entry and restores the built-in spelling.
  EXPECT_EQ(back.finacts[0].title, "Normal");
}

// A numeric field that does not read as a number is reported with its
// text, holds its default, and is written back as the file had it.
TEST(CfgTest, FinishActionFieldsThatAreNotNumbers) {
  Fixture f;
  f.Write(Main("") + "[finaction_0]\r\ntitle=Normal\r\nflags=1\r\n" +
          "[finaction_1]\r\ntitle=Hex\r\nflags=0x400\r\nshutdown_time= 5 \r\n" +
          "[finaction_2]\r\ntitle=Empty\r\nflags=\"\"\r\nshutdown_time=soon\r\n");
  Cfg cfg;
  ASSERT_TRUE(cfg.Init());
  // The references taken below point into this vector, so its size has to be certain first. They
  // stay valid because nothing adds or removes actions afterwards.
  ASSERT_GE(cfg.finacts.size(), 3u);
  const FinAct& hex = cfg.finacts[1];
  EXPECT_EQ(hex.section, "finaction_1");
  // Only decimal text counts: "0x400" is not read as 1024, which would be FA_WEBHOOK, and the
  // flags hold their default 0.
  EXPECT_EQ(hex.flags, 0);
  EXPECT_EQ(hex.shutdown_time, 5);
  ASSERT_EQ(hex.unreadable.size(), 1u);
  EXPECT_EQ(hex.unreadable[0], (std::pair<std::string, std::string>{"flags", "0x400"}));
  const FinAct& empty = cfg.finacts[2];
  EXPECT_EQ(empty.shutdown_time, -1);
  ASSERT_EQ(empty.unreadable.size(), 2u);
  EXPECT_EQ(empty.unreadable[0].first, "flags");
  EXPECT_EQ(empty.unreadable[1], (std::pair<std::string, std::string>{"shutdown_time", "soon"}));
  EXPECT_TRUE(cfg.finacts[0].unreadable.empty());

  ASSERT_TRUE(cfg.WriteIni());
  const std::string text = f.Read();
  EXPECT_NE(text.find("flags=\"0x400\""), std::string::npos) << text;
  EXPECT_NE(text.find("shutdown_time=\"soon\""), std::string::npos) << text;
  // " 5 " did read as a number, blanks and all, so it is saved as the plain number and not as the
  // file's own text.
  EXPECT_NE(text.find("shutdown_time=\"5\""), std::string::npos) << text;
}

TEST(CfgTest, Histories) {
  Fixture f;
  f.Write(Main("max_history=3\r\n") +
          "[src_history]\r\n0=/one\r\n1=/Two\r\n2=/three\r\n3=/extra\r\n4=/extra2\r\n");
  Cfg cfg;
  ASSERT_TRUE(cfg.Init());
  // A reference to the live list, so the checks below see what each EntryHistory call did to it.
  auto& h = cfg.history[SRC_HISTORY];
  EXPECT_EQ(h, (std::vector<std::string>{"/one", "/Two", "/three"}));

  // The steps build on one another: each expected list starts from the one before, so their order
  // matters. A refused value leaves the list as it was.
  struct Step {
    const char* value;
    bool ok;
    std::vector<std::string> want;
  } steps[] = {
      {"/two", true, {"/Two", "/one", "/three"}},  // found in other case: moves, keeps spelling
      {"/TWO", true, {"/Two", "/one", "/three"}},  // already first
      {"/four", true, {"/four", "/Two", "/one"}},  // full: the oldest drops out
      {"", false, {"/four", "/Two", "/one"}},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(cfg.EntryHistory(SRC_HISTORY, s.value), s.ok) << s.value;
    EXPECT_EQ(h, s.want) << s.value;
  }
  std::string too_long(8192, 'x');
  // The bad entry stands in the middle on purpose: the one after it must still be stored although
  // the call returns false. HistoryEntry holds only a view, so too_long has to outlive the call.
  HistoryEntry several[] = {{DST_HISTORY, "/d"}, {INC_HISTORY, too_long}, {EXC_HISTORY, "*.tmp"}};
  EXPECT_FALSE(cfg.EntryHistory(several));
  EXPECT_EQ(cfg.history[DST_HISTORY][0], "/d");
  EXPECT_EQ(cfg.history[INC_HISTORY][0], "");
  EXPECT_EQ(cfg.history[EXC_HISTORY][0], "*.tmp");

  ASSERT_TRUE(cfg.WriteIni());
  std::string text = f.Read();
  EXPECT_NE(text.find("[src_history]\r\n0=\"/four\"\r\n1=\"/Two\"\r\n2=\"/one\"\r\n"),
            std::string::npos)
      << text;
  // Entries 3 and 4 were beyond max_history and were not loaded. The save drops them from the file
  // as well.
  EXPECT_EQ(text.find("extra"), std::string::npos);
  Cfg back;
  ASSERT_TRUE(back.Init());
  EXPECT_EQ(back.history[SRC_HISTORY], (std::vector<std::string>{"/four", "/Two", "/one"}));
  EXPECT_EQ(back.history[EXC_HISTORY][0], "*.tmp");
}

TEST(CfgTest, SettingsDirectoryChoice) {
  // The rows go down the order of choice. OLX_HOME wins even over a writable program directory and
  // loses its trailing slash. /usr/local/bin is passed over although writable, being a system
  // directory. A relative XDG path is not used, and with no home to fall back on the choice fails.
  struct Case {
    const char* exe;
    bool writable;
    const char* olx_home;
    const char* xdg;
    const char* home;
    bool ok;
    const char* want;
    bool per_user;
  } cases[] = {
      {"/home/u/olx", true, "/tmp/h/", nullptr, "/home/u", true, "/tmp/h", false},
      {"/home/u/olx", true, nullptr, "/x", "/home/u", true, "/home/u/olx", false},
      {"/home/u/olx", false, nullptr, "/x", "/home/u", true, "/x/olx", true},
      {"/usr/local/bin", true, nullptr, nullptr, "/home/u", true, "/home/u/.config/olx", true},
      {"/lib64/olx", true, "", "", "/root", true, "/root/.config/olx", true},
      {"/opt/olx", true, nullptr, "relative", nullptr, false, "", true},
  };
  for (const Case& c : cases) {
    std::string dir;
    bool per_user = false;
    EXPECT_EQ(ChooseSettingsDir(c.exe, c.writable, c.olx_home, c.xdg, c.home, &dir, &per_user),
              c.ok)
        << c.exe;
    // After a failure the outputs have no defined content here, so they are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(dir, c.want) << c.exe;
    EXPECT_EQ(per_user, c.per_user) << c.exe;
  }
  for (const char* d : {"/usr", "/usr/bin", "/bin", "/sbin", "/lib", "/lib64", "/libexec/x",
                        "/opt/a", "/etc", "/var/lib", "/snap/bin", "/"}) {
    EXPECT_TRUE(IsSystemDir(d)) << d;
  }
  // Names that merely begin like a system directory do not count: /usr2 is not below /usr, nor
  // /optical below /opt. /lib is the exception above, where /lib64 and /libexec match as well.
  for (const char* d : {"/home/u/bin", "/usr2", "/srv/olx", "/tmp/x", "/optical"}) {
    EXPECT_FALSE(IsSystemDir(d)) << d;
  }
}

TEST(CfgTest, MigratesFromTheProgramDirectory) {
  testutil::TempDir dir;
  std::string exe_dir;
  ASSERT_TRUE(os::ProgramDir(&exe_dir));
  if (!os::IsWritableDir(exe_dir)) GTEST_SKIP() << "program directory not writable";
  // The program directory is shared by all runs of this test, so the process id keeps parallel
  // runs from using each other's file.
  std::string name = "migrate_" + std::to_string(getpid()) + ".ini";
  std::string old_path = exe_dir + "/" + name;
  testutil::WriteFile(old_path, Main("bufsize=300\r\n"));
  std::string user = dir / "peruser";
  Cfg cfg;
  bool ok = cfg.Init(user, "", name);
  // The state is recorded and both possible leftovers are removed before the first ASSERT, because
  // a failing ASSERT returns at once and would leave files in the program directory. Whichever
  // name does not exist makes unlink fail harmlessly.
  bool old_left = testutil::Exists(old_path);
  unlink(old_path.c_str());
  unlink((old_path + ".obsolete").c_str());
  ASSERT_TRUE(ok);
  EXPECT_EQ(cfg.ini_path, user + "/" + name);
  EXPECT_EQ(cfg.bufsize, 300);
  EXPECT_EQ(old_left, !os::IsAdmin());  // the administrator retires the old file
  char target[4096];
  ssize_t n = readlink((user + "/to_ExeDir").c_str(), target, sizeof(target));
  ASSERT_GT(n, 0);
  // readlink does not end its result with a zero byte, so the string is built from the returned
  // length.
  EXPECT_EQ(std::string(target, static_cast<size_t>(n)), exe_dir);

  // An existing per-user file is never overwritten by the old one.
  testutil::WriteFile(old_path, Main("bufsize=400\r\n"));
  // Both places now hold a file, 300 in the user's directory and 400 beside the program. Loading
  // 300 proves that migration takes place only when the user has no file yet.
  Cfg again;
  ok = again.Init(user, "", name);
  unlink(old_path.c_str());
  unlink((old_path + ".obsolete").c_str());
  ASSERT_TRUE(ok);
  EXPECT_EQ(again.bufsize, 300);
}

}  // namespace

}  // namespace config
