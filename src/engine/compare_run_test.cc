// Which files each copy command writes and which it skips, on real trees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "engine/ollivex.h"
#include "engine/run_test_util.h"
#include "testutil/testutil.h"

namespace engine {

namespace {

constexpr uint32_t kMiB = 1 << 20;

// What a test sees of one run. `ok` says that the run was accepted and started; it does not say
// that the run had no errors, which is what `errors` is for.
struct Outcome {
  bool ok = false;
  TransCounters total{};
  std::string errors;
};

// Performs one run from registration to End. Counters and error text are collected on the failure
// path too, so a refused run still returns its message.
Outcome RunCmd(const std::string& src, const std::string& dst, int mode, int ow,
               uint64_t flags = 0) {
  // Declared before the engine, so it is destroyed after it; the run parameters carry its address.
  RunNotify n;
  RunParams p = CopyParams(&n);
  p.mode = mode;
  p.overWrite = ow;
  p.flags = flags;
  p.bufSize = 32 * kMiB;
  p.maxOpenFiles = 32;
  p.maxOvlNum = 4;
  p.maxDirSize = 8 * kMiB;
  Ollivex e;
  Outcome o;
  if (e.RegisterInfo({src}, {dst}, &p) && e.Start()) {
    EXPECT_TRUE(n.WaitEnd(120));
    o.ok = true;
  }
  ProgressInfo pi;
  e.GetProgress(&pi);
  e.End();
  o.total = pi.total;
  e.TakeErrText(&o.errors);
  return o;
}

void Stamp(const std::string& p, time_t sec) {
  // Access and modification time both get a whole second. AT_SYMLINK_NOFOLLOW stamps a link itself
  // instead of its target.
  timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// One case of the fixture: how the destination relates to the source.
enum Relation { kMissing, kEqual, kDstOlder, kDstNewer, kSizeDiffers, kDstOlderSmaller };

struct Entry {
  const char* name;
  Relation rel;
};
const Entry kEntries[] = {
    {"missing", kMissing},          {"equal", kEqual},
    {"dst_older", kDstOlder},       {"dst_newer", kDstNewer},
    {"size_differs", kSizeDiffers}, {"older_smaller", kDstOlderSmaller},
};
// An even second, which FAT's two-second timestamps can hold without rounding.
constexpr time_t kT = 1700000000;

// Builds one source file for each relation and the matching destination file. Each file is stamped
// after it is written, because writing would reset its modification time.
void MakeFixture(const std::string& src, const std::string& dst) {
  for (const Entry& e : kEntries) {
    std::string s = src + "/" + e.name, d = dst + "/" + e.name;
    testutil::WriteFile(s, "source " + std::string(e.name));
    Stamp(s, kT);
    // As long as the source text but with other bytes: "equal" gives 12 characters on both sides.
    // The policies see no size difference, while the content later tells whether the file was
    // written.
    std::string same_len(std::string("source ").size() + strlen(e.name), 'x');
    switch (e.rel) {
      case kMissing:
        // No file is made for this relation, only the destination directory.
        testutil::MakeDirs(dst);
        break;
      case kEqual:
        testutil::WriteFile(d, same_len);
        Stamp(d, kT);
        break;
      case kDstOlder:
        testutil::WriteFile(d, same_len);
        Stamp(d, kT - 100);
        break;
      case kDstNewer:
        testutil::WriteFile(d, same_len);
        Stamp(d, kT + 100);
        break;
      case kSizeDiffers:
        // Six bytes longer at the same time stamp, so the size alone sets it apart.
        testutil::WriteFile(d, same_len + "longer");
        Stamp(d, kT);
        break;
      case kDstOlderSmaller:
        testutil::WriteFile(d, "x");
        Stamp(d, kT - 100);
        break;
    }
  }
  // A directory only the source has, with a file.
  testutil::WriteFile(src + "/newdir/inner", "inner");
}

// What each policy should do, decided here from the fixture's relations.
bool Expected(int ow, Relation rel, bool exist_only) {
  // Decided before the policy: with nothing to overwrite, even OW_NONE copies the file, and only
  // the exist mode leaves it out.
  if (rel == kMissing) return !exist_only;
  switch (ow) {
    case OW_NONE:
      return false;
    case OW_ALWAYS:
      return true;
    case OW_DIFF:
      // A newer destination counts as different too, so it is overwritten.
      return rel != kEqual;
    case OW_NEWER:
      // kSizeDiffers is left out because its times are equal and this policy ignores sizes.
      return rel == kDstOlder || rel == kDstOlderSmaller;
  }
  return false;
}

// The expected totals follow from the six relations plus newdir/inner. "diff" writes five of the
// relations and inner, 6 in all, and skips 1; "update" writes 3 and inner and skips 3;
// "exist_update" writes 2 and skips 3.
TEST(CompareRun, EachCommandWritesExactlyWhatItShould) {
  struct Cmd {
    const char* name;
    int mode, ow;
  } cmds[] = {
      {"noexist_only", MODE_COPY, OW_NONE}, {"diff", MODE_COPY, OW_DIFF},
      {"update", MODE_COPY, OW_NEWER},      {"force_copy", MODE_COPY, OW_ALWAYS},
      {"exist_diff", MODE_EXIST, OW_DIFF},  {"exist_update", MODE_EXIST, OW_NEWER},
  };
  // One drive (the reader lists both sides) and two drives (the writer lists
  // the destination while the reader lists the source).
  for (uint64_t disk : {CF_FIX_SAMEDISK, CF_FIX_DIFFDISK})
    for (const Cmd& c : cmds) {
      // A fresh tree for every command, since each run changes the destination the next one would
      // compare.
      testutil::TempDir tmp;
      std::string src = tmp / "src", dst = tmp / "dst";
      MakeFixture(src, dst);
      Outcome o = RunCmd(src + "/", dst, c.mode, c.ow, disk);
      ASSERT_TRUE(o.ok) << c.name << o.errors;
      EXPECT_EQ(o.errors, "") << c.name;
      const bool exist_only = c.mode == MODE_EXIST;
      uint64_t want_written = 0, want_skipped = 0;
      for (const Entry& e : kEntries) {
        bool w = Expected(c.ow, e.rel, exist_only);
        std::string got = testutil::Exists(dst + "/" + e.name)
                              ? testutil::ReadFile(dst + "/" + e.name)
                              : "<none>";
        if (w) {
          EXPECT_EQ(got, "source " + std::string(e.name)) << c.name << " should write " << e.name;
          ++want_written;
        } else {
          EXPECT_NE(got, "source " + std::string(e.name)) << c.name << " should skip " << e.name;
          // A source file without a counterpart that the exist mode leaves out is not counted as
          // skipped.
          if (e.rel != kMissing) ++want_skipped;
        }
      }
      if (exist_only) {
        EXPECT_FALSE(testutil::Exists(dst + "/newdir")) << c.name << " creates no directories";
      } else {
        EXPECT_EQ(testutil::ReadFile(dst + "/newdir/inner"), "inner") << c.name;
        ++want_written;
      }
      EXPECT_EQ(o.total.writeFiles, want_written) << c.name;
      EXPECT_EQ(o.total.skipFiles, want_skipped) << c.name;
    }
}

TEST(CompareRun, DestinationLinkWhereTheSourceHasAFileIsReplaced) {
  testutil::TempDir tmp;
  std::string src = tmp / "src", dst = tmp / "dst";
  testutil::WriteFile(src + "/f", "data");
  testutil::WriteFile(tmp / "outside", "must stay");
  testutil::MakeDirs(dst);
  ASSERT_EQ(symlink((tmp / "outside").c_str(), (dst + "/f").c_str()), 0);
  // Same size and time as the link's target: equal by the policy, written
  // anyway because one side is a link.
  Stamp(src + "/f", kT);
  Stamp(tmp / "outside", kT);
  Outcome o = RunCmd(src + "/", dst, MODE_COPY, OW_DIFF);
  EXPECT_EQ(o.errors, "");
  struct stat st;
  // lstat looks at the entry itself. stat would follow a surviving link and report a regular file
  // either way.
  ASSERT_EQ(lstat((dst + "/f").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(testutil::ReadFile(dst + "/f"), "data");
  // Fails if the data had been written through the link into its target.
  EXPECT_EQ(testutil::ReadFile(tmp / "outside"), "must stay");
}

TEST(CompareRun, CopyIntoItselfMakesNumberedDuplicatesOnlyWhenAllowed) {
  testutil::TempDir tmp;
  std::string d = tmp / "d";
  testutil::WriteFile(d + "/a.txt", "A");
  testutil::WriteFile(d + "/noext", "N");
  Outcome refused = RunCmd(d + "/", d, MODE_COPY, OW_DIFF);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.errors.find("Source and DestDir are identical."), std::string::npos)
      << refused.errors;

  // The same command as the refused one; only this flag turns the identical directories into a
  // duplicating run.
  Outcome o = RunCmd(d + "/", d, MODE_COPY, OW_DIFF, CF_SAMEDIR_RENAME);
  ASSERT_TRUE(o.ok) << o.errors;
  EXPECT_EQ(testutil::ReadFile(d + "/a(1).txt"), "A");
  EXPECT_EQ(testutil::ReadFile(d + "/noext(1)"), "N");
  // The second run also takes the first run's results as sources. For a.txt number 1 is occupied,
  // so it becomes a(2).txt, while a(1).txt starts its own numbering as a(1)(1).txt.
  Outcome again = RunCmd(d + "/", d, MODE_COPY, OW_DIFF, CF_SAMEDIR_RENAME);
  ASSERT_TRUE(again.ok) << again.errors;
  EXPECT_EQ(testutil::ReadFile(d + "/a(2).txt"), "A");
  EXPECT_EQ(testutil::ReadFile(d + "/a(1)(1).txt"), "A");
}

// A loop-mounted vfat image for the length of a test (root only).
class VfatMount {
 public:
  explicit VfatMount(const std::string& dir) : img_(dir + "/fat.img"), mnt_(dir + "/fat") {
    testutil::MakeDirs(mnt_);
    // -C creates the image file, here 8192 blocks of 1 KiB, and the second command covers systems
    // that have the tool only under its other name. If either step fails, mounted_ stays false and
    // the test is expected to skip.
    auto mk = testutil::Shell("mkfs.fat -C '" + img_ + "' 8192 >/dev/null 2>&1 || mkfs.vfat -C '" +
                              img_ + "' 8192 >/dev/null 2>&1");
    if (mk.status != 0) return;
    mounted_ = testutil::Shell("mount -o loop '" + img_ + "' '" + mnt_ + "' 2>&1").status == 0;
  }
  ~VfatMount() {
    if (mounted_) testutil::Shell("umount '" + mnt_ + "'");
  }
  bool mounted() const { return mounted_; }
  const std::string& path() const { return mnt_; }

 private:
  std::string img_, mnt_;
  bool mounted_ = false;
};

TEST(CompareRun, CaseOnlyDifferenceIsRenamedOnACaseInsensitiveVolume) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "mounting needs root";
  testutil::TempDir tmp;
  // Declared after the TempDir, so the volume is unmounted before the directory that holds it is
  // destroyed.
  VfatMount fat(tmp.path());
  if (!fat.mounted()) GTEST_SKIP() << "no loop mount here";
  std::string src = tmp / "src";
  testutil::WriteFile(src + "/ABC.txt", "same");
  testutil::WriteFile(src + "/Other.txt", "new");
  Stamp(src + "/ABC.txt", kT);  // an even second: FAT keeps it exactly
  // The same length and time as the source but different letters: equal by the policy, yet
  // distinguishable if it were copied.
  testutil::WriteFile(fat.path() + "/abc.txt", "SAME");
  Stamp(fat.path() + "/abc.txt", kT);
  Outcome o = RunCmd(src + "/", fat.path(), MODE_COPY, OW_DIFF);
  ASSERT_TRUE(o.ok) << o.errors;
  EXPECT_EQ(o.errors, "");
  EXPECT_EQ(o.total.skipFiles, 1u);
  EXPECT_EQ(o.total.writeFiles, 1u);
  // The names are taken from a listing because a lookup on FAT ignores case and would find ABC.txt
  // under either spelling.
  std::set<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(fat.path()))
    names.insert(e.path().filename().string());
  EXPECT_TRUE(names.count("ABC.txt")) << "renamed to the source's letter case";
  EXPECT_FALSE(names.count("abc.txt"));
  EXPECT_EQ(testutil::ReadFile(fat.path() + "/ABC.txt"), "SAME") << "not copied again";
}

TEST(CompareRun, ExactNamesOnACaseSensitiveVolume) {
  testutil::TempDir tmp;
  std::string src = tmp / "src", dst = tmp / "dst";
  testutil::WriteFile(src + "/ABC.txt", "same");
  testutil::WriteFile(dst + "/abc.txt", "same");
  Stamp(src + "/ABC.txt", kT);
  Stamp(dst + "/abc.txt", kT);
  Outcome o = RunCmd(src + "/", dst, MODE_COPY, OW_DIFF);
  EXPECT_EQ(o.errors, "");
  // Two different names here: the file is copied, nothing is renamed.
  EXPECT_EQ(testutil::ReadFile(dst + "/ABC.txt"), "same");
  EXPECT_EQ(testutil::ReadFile(dst + "/abc.txt"), "same");
  EXPECT_EQ(o.total.writeFiles, 1u);
}

}  // namespace

}  // namespace engine
