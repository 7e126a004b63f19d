// Black-box tests of concurrent olx runs sharing one runtime directory: runs
// on one device queue behind each other, runs on different devices go side
// by side, the run limit, forced starts, delete runs, runs that die, the
// drive-map and RAID settings, and the registry's bytes as other processes
// see them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "os/volume.h"
#include "testutil/scratch_fs.h"
#include "testutil/testutil.h"

namespace {

using testutil::Contains;
using testutil::OlxChild;
using testutil::TempDir;

constexpr char kWaiting[] = "Waiting for other ollivex...";
// Long enough for a start on a loaded machine; a run that waits does so for
// far longer.
constexpr double kStartSec = 30;

int CpusAllowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
}

uint16_t U16(const std::string& b, size_t at) {
  return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8);
}
uint64_t U64(const std::string& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | uint8_t(b[at + size_t(i)]);
  return v;
}

// The runs of one test: each gets a small source tree of its own in `base`
// (a directory on the device the run is to use) and writes its copy beside
// it.
class Concurrent : public ::testing::Test {
 protected:
  struct Run {
    std::unique_ptr<OlxChild> child;
    std::string src, dst, out, err;
    std::string Err() const { return testutil::ReadFile(err); }
    std::string Out() const { return testutil::ReadFile(out); }
  };

  std::string Tree(const std::string& base, const std::string& name) {
    const std::string src = base + "/" + name + "_src";
    testutil::WriteFile(src + "/a.bin", testutil::PatternData(300000, 1));
    testutil::WriteFile(src + "/sub/b.txt", name);
    return src;
  }
  // Starts olx with `args`; a copy of a new tree in `base` unless `args`
  // name the sources themselves (`own_paths`).
  Run Start(const std::string& name, const std::string& base,
            const std::vector<std::string>& args = {}, bool own_paths = false) {
    Run r;
    r.out = tmp_ / (name + ".out");
    r.err = tmp_ / (name + ".err");
    std::vector<std::string> argv = args;
    if (!own_paths) {
      r.src = Tree(base, name);
      r.dst = base + "/" + name + "_dst";
      argv.push_back(r.src);
      argv.push_back("/to=" + r.dst);
    }
    r.child = std::make_unique<OlxChild>(argv, r.out, r.err);
    EXPECT_TRUE(r.child->started());
    return r;
  }
  // A run that holds its devices until it is interrupted: started
  // suspended, and running once its header is out.
  Run Hold(const std::string& name, const std::string& base, std::vector<std::string> args = {}) {
    args.insert(args.begin(), "/speed=suspend");
    Run r = Start(name, base, args);
    EXPECT_TRUE(testutil::WaitForText(r.out, "start at ", kStartSec)) << r.Err();
    return r;
  }
  bool Waits(const Run& r) { return testutil::WaitForText(r.err, kWaiting, kStartSec); }
  // The run ends with status `status` and, unless it deletes, its copy
  // holds the tree.
  void Finishes(const Run& r, int status = 0, double sec = kStartSec) {
    EXPECT_EQ(r.child->Wait(sec), status) << r.Out() << r.Err();
    if (status == 0 && !r.dst.empty())
      EXPECT_EQ(testutil::ReadFile(r.dst + "/sub/b.txt"), testutil::ReadFile(r.src + "/sub/b.txt"));
  }
  void Stop(const Run& r) {
    r.child->Signal(SIGINT);
    EXPECT_EQ(r.child->Wait(kStartSec), 255) << r.Out() << r.Err();
  }
  std::string Block() { return testutil::ReadFile(tmp_.runtime() + "/OllivexInfoMMap"); }
  // The memory volume every test process can use, or "" when /dev/shm is
  // not one.
  static std::string Shm() {
    os::MountEntry m;
    return os::FindMount("/dev/shm", &m) && m.fs_type == "tmpfs" && access("/dev/shm", W_OK) == 0
               ? "/dev/shm"
               : "";
  }

  void SetUp() override {
    disk_ = tmp_ / "disk";
    testutil::MakeDirs(disk_);
    if (const std::string shm = Shm(); !shm.empty()) {
      char tmpl[] = "/dev/shm/olxtest.XXXXXX";
      if (mkdtemp(tmpl)) mem_ = tmpl;
    }
  }
  void TearDown() override {
    if (!mem_.empty()) testutil::RemoveTree(mem_);
  }

  TempDir tmp_;
  std::string disk_;  // on the temporary directory's disk
  std::string mem_;   // on a memory volume
};

TEST_F(Concurrent, RunsOnOneDiskQueueAndTheRegistryShowsThem) {
  Run a = Hold("a", disk_);
  Run b = Start("b", disk_);
  ASSERT_TRUE(Waits(b));
  Run c = Start("c", disk_);
  ASSERT_TRUE(Waits(c));
  EXPECT_FALSE(b.child->Ended());
  EXPECT_EQ(b.Out(), "");  // a queued run has not begun: no header yet

  // The shared block as another process reads it: a running, b and c
  // waiting in the order they came, all three on a's device; a copy on one
  // disk binds its reader and writer to a CPU each, as a copy between two.
  std::string blk = Block();
  ASSERT_EQ(blk.size(), 8192u);
  EXPECT_EQ(U16(blk, 0), 8192);
  EXPECT_EQ(U16(blk, 4), 1);
  ASSERT_EQ(U16(blk, 8), 3);
  const uint16_t ida = U16(blk, 672), idb = U16(blk, 688), idc = U16(blk, 704);
  EXPECT_EQ(U16(blk, 674), 1);
  EXPECT_EQ(U16(blk, 690), 2);
  EXPECT_EQ(U16(blk, 706), 2);
  EXPECT_LT(ida, idb);
  EXPECT_LT(idb, idc);
  const uint64_t ma = U64(blk, 680);
  EXPECT_NE(ma, 0u);
  EXPECT_EQ(U64(blk, 696), ma);
  EXPECT_EQ(U64(blk, 712), ma);
  int cpus = 0;
  for (size_t i = 7936; i < 8192; ++i) cpus += uint8_t(blk[i]);
  EXPECT_EQ(cpus, 2);
  for (uint16_t id : {ida, idb, idc}) {
    char name[32];
    snprintf(name, sizeof name, "/ollivex_%x.lock", unsigned(id));
    EXPECT_TRUE(testutil::Exists(tmp_.runtime() + name)) << name;
  }

  // A queued run that is cancelled ends without starting.
  c.child->Signal(SIGINT);
  EXPECT_EQ(c.child->Wait(kStartSec), 255);
  EXPECT_TRUE(Contains(c.Out(), "---- Cancelled. ----")) << c.Out();
  EXPECT_FALSE(testutil::Exists(c.dst));

  Stop(a);
  Finishes(b);
  blk = Block();
  EXPECT_EQ(U16(blk, 8), 0);
  for (size_t i = 7936; i < 8192; ++i) ASSERT_EQ(blk[i], 0) << i;
}

TEST_F(Concurrent, RunsOnOtherDevicesGoSideBySide) {
  if (mem_.empty()) GTEST_SKIP() << "no memory volume at /dev/shm";
  Run a = Hold("a", disk_);
  Run b = Start("b", disk_);
  ASSERT_TRUE(Waits(b));
  // A third run, in memory: neither the running nor the queued run holds
  // it back.
  Run m = Start("m", mem_);
  Finishes(m);
  EXPECT_FALSE(Contains(m.Err(), kWaiting));
  EXPECT_FALSE(b.child->Ended());
  // Memory to disk touches a's disk: it queues behind b.
  Run md = Start("md", mem_, {mem_ + "/m_src", "/to=" + disk_ + "/md_dst"}, true);
  EXPECT_TRUE(Waits(md));
  Stop(a);
  Finishes(b);
  EXPECT_EQ(md.child->Wait(kStartSec), 0) << md.Err();
}

TEST_F(Concurrent, TheRunLimitHoldsBackRunsOnOtherDevices) {
  if (mem_.empty()) GTEST_SKIP() << "no memory volume at /dev/shm";
  testutil::WriteSettings(tmp_, "max_runnum=1\r\n");
  Run a = Hold("a", disk_);
  Run m = Start("m", mem_);
  ASSERT_TRUE(Waits(m));
  Stop(a);
  Finishes(m);
}

TEST_F(Concurrent, ForcedStarts) {
  Run a = Hold("a", disk_);
  // /force_start starts at once, on a's disk too.
  Run f = Start("f", disk_, {"/force_start"});
  Finishes(f);
  EXPECT_FALSE(Contains(f.Err(), kWaiting));
  // A forced run is registered all the same: others wait for it.
  Run g = Hold("g", disk_, {"/force_start"});
  // /force_start=2 lets two runs go at once whatever devices they use: with
  // a and g running, it waits for one of them.
  Run h = Start("h", disk_, {"/force_start=2"});
  ASSERT_TRUE(Waits(h));
  Stop(g);
  Finishes(h);
  Stop(a);
}

TEST_F(Concurrent, DeleteRunsNeverWaitButOthersWaitForThem) {
  Run a = Hold("a", disk_);
  const std::string doomed = Tree(disk_, "doomed");
  Run d = Start("d", disk_, {"/cmd=delete", doomed}, true);
  Finishes(d);
  EXPECT_FALSE(testutil::Exists(doomed));
  EXPECT_FALSE(Contains(d.Err(), kWaiting));
  Stop(a);

  const std::string held = Tree(disk_, "held");
  Run hd = Start("hd", disk_, {"/cmd=delete", "/speed=suspend", held}, true);
  ASSERT_TRUE(testutil::WaitForText(hd.out, "start at ", kStartSec));
  Run b = Start("b", disk_);
  ASSERT_TRUE(Waits(b));
  Stop(hd);
  Finishes(b);
}

TEST_F(Concurrent, AQueuedRunSeesTheDestinationAsItIsWhenItStarts) {
  // The destination is missing when the run is asked for and is made while
  // the run waits (as by the run it waits for): the run must work on what
  // is there once it starts, not copy as into a new directory.
  using Check = std::function<void(const std::string& dst, int status, const std::string& out)>;
  struct Case {
    const char* name;
    const char* cmd;
    std::function<void(const std::string& src, const std::string& dst)> make;
    Check check;
  } cases[] = {
      {"noexist", "/cmd=noexist_only",
       [](const std::string&, const std::string& dst) {
         testutil::WriteFile(dst + "/f", "theirs");
       },
       [](const std::string& dst, int status, const std::string& out) {
         EXPECT_EQ(status, 0) << out;
         EXPECT_EQ(testutil::ReadFile(dst + "/f"), "theirs");
       }},
      {"diff", "/cmd=diff",
       [](const std::string& src, const std::string& dst) {
         testutil::MakeDirs(dst);
         ASSERT_EQ(testutil::Shell("cp -p '" + src + "/f' '" + dst + "/f'").status, 0);
       },
       [](const std::string&, int status, const std::string& out) {
         EXPECT_EQ(status, 0) << out;
         EXPECT_TRUE(Contains(out, "TotalFiles = 0 (0)")) << out;  // not copied again
       }},
      {"sync", "/cmd=sync",
       [](const std::string&, const std::string& dst) {
         testutil::WriteFile(dst + "/extra", "theirs");
       },
       [](const std::string& dst, int status, const std::string& out) {
         EXPECT_EQ(status, 0) << out;
         EXPECT_FALSE(testutil::Exists(dst + "/extra")) << out;
         EXPECT_EQ(testutil::ReadFile(dst + "/f"), "mine");
       }},
      {"file", "/cmd=noexist_only",
       [](const std::string&, const std::string& dst) { testutil::WriteFile(dst, "theirs"); },
       [](const std::string& dst, int status, const std::string& out) {
         EXPECT_EQ(status, 255) << out;
         EXPECT_TRUE(Contains(out, "Not a directory")) << out;
         EXPECT_EQ(testutil::ReadFile(dst), "theirs");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = disk_ + "/" + c.name + "_src";
    const std::string dst = disk_ + "/" + c.name + "_dst";
    testutil::WriteFile(src + "/f", "mine");
    Run a = Hold(std::string("a_") + c.name, disk_);
    Run b = Start(c.name, disk_, {c.cmd, src + "/", "/to=" + dst}, true);
    ASSERT_TRUE(Waits(b));
    c.make(src, dst);
    Stop(a);
    const int status = b.child->Wait(kStartSec);
    c.check(dst, status, b.Out());
  }
}

TEST_F(Concurrent, AKilledRunStopsBlockingWithinSeconds) {
  // Killed while running: the run queued behind it starts once the dead
  // entry is found, about three seconds after it was last heard of.
  Run a = Hold("a", disk_);
  Run b = Start("b", disk_);
  ASSERT_TRUE(Waits(b));
  a.child->Signal(SIGKILL);
  EXPECT_EQ(a.child->Wait(kStartSec), 128 + SIGKILL);
  Finishes(b, 0, 15);

  // Killed while waiting: a later run on its device is held back by the
  // dead waiter only until its entry is found stale.
  Run c = Hold("c", disk_);
  Run w = Start("w", disk_);
  ASSERT_TRUE(Waits(w));
  w.child->Signal(SIGKILL);
  EXPECT_EQ(w.child->Wait(kStartSec), 128 + SIGKILL);
  Stop(c);
  Run e = Start("e", disk_);
  EXPECT_TRUE(Waits(e));  // the dead waiter came first
  Finishes(e, 0, 15);
}

TEST_F(Concurrent, RaidDisksNeverQueue) {
  os::VolumeInfo v;
  ASSERT_TRUE(os::GetVolumeInfo(disk_, &v));
  if (v.disks.empty()) GTEST_SKIP() << "the temporary directory is on no disk";
  testutil::WriteSettings(tmp_, "raidMap=" + v.disks[0] + "\r\n");
  Run a = Hold("a", disk_);
  Run b = Start("b", disk_);
  Finishes(b);
  EXPECT_FALSE(Contains(b.Err(), kWaiting));
  Stop(a);
}

TEST_F(Concurrent, TheDriveMapMakesTwoDevicesOne) {
  // Two loop devices over files on two memory volumes: two devices, until
  // the drive map names them one group.
  if (!testutil::IsRoot()) GTEST_SKIP() << "loop devices need root";
  testutil::ScratchMounts s;
  std::string why;
  ASSERT_TRUE(s.Mount("tmpfs", tmp_ / "m1", "", 0, "tmpfs"));
  ASSERT_TRUE(s.Mount("tmpfs", tmp_ / "m2", "", 0, "tmpfs"));
  std::string loops[2];
  for (int i = 0; i < 2; ++i) {
    const std::string n = std::to_string(i + 1);
    loops[i] = s.Loop(tmp_ / ("m" + n + "/img"), 32, false, &why);
    if (loops[i].empty() || !s.Format("mkfs.ext4 -q -F", loops[i], tmp_ / ("v" + n), &why))
      GTEST_SKIP() << why;
    loops[i] = loops[i].substr(loops[i].rfind('/') + 1);
  }
  Run a = Hold("a", tmp_ / "v1");
  Run b = Start("b", tmp_ / "v2");
  Finishes(b);
  Stop(a);

  testutil::WriteSettings(tmp_, "driveMap=" + loops[0] + "+" + loops[1] + "\r\n");
  Run c = Hold("c", tmp_ / "v1");
  Run d = Start("d", tmp_ / "v2");
  ASSERT_TRUE(Waits(d));
  Stop(c);
  Finishes(d);
}

// The CPUs of the threads of process `pid` that are bound to a single CPU,
// leaving out io_uring's workers (they take the CPUs of the thread they
// serve).
std::multiset<int> BoundCpus(pid_t pid) {
  std::multiset<int> out;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(task.c_str());
  if (!d) return out;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (testutil::ReadFile(task + "/" + e->d_name + "/comm").compare(0, 4, "iou-") == 0) continue;
    const std::string status = testutil::ReadFile(task + "/" + e->d_name + "/status");
    const size_t at = status.find("Cpus_allowed_list:");
    if (at == std::string::npos) continue;
    const std::string list = status.substr(at + 18, status.find('\n', at) - at - 18);
    const std::string v = list.substr(list.find_first_not_of(" \t"));
    if (v.find_first_of(",-") == std::string::npos) out.insert(std::stoi(v));
  }
  closedir(d);
  return out;
}

TEST_F(Concurrent, ReaderAndWriterThreadsSpreadOverTheCpus) {
  if (mem_.empty()) GTEST_SKIP() << "no memory volume at /dev/shm";
  if (CpusAllowed() < 4) GTEST_SKIP() << "fewer than four CPUs";
  // Disk to memory: reader and writer get a CPU each (the writer takes its
  // own as the source begins); a second such run, forced beside it, gets
  // two others. The copies are slowed down so that they are still going.
  std::vector<std::multiset<int>> bound;
  std::vector<Run> runs;
  // Both sources first: the first run must still be going when the second
  // starts.
  for (const char* n : {"x", "y"})
    testutil::WriteFile(disk_ + "/" + n + "_src/large.bin", testutil::PatternData(128 << 20, 3));
  for (const char* n : {"x", "y"}) {
    const std::string src = disk_ + "/" + n + "_src";
    runs.push_back(
        Start(n, disk_, {"/speed=1", "/force_start", src, "/to=" + mem_ + "/" + n}, true));
    ASSERT_TRUE(testutil::WaitForText(runs.back().out, "start at ", kStartSec));
    // Until the writer has moved to its own CPU (or the time is up).
    std::multiset<int> cpus;
    auto spread = [&] {
      cpus = BoundCpus(runs.back().child->pid());
      return cpus.size() >= 2 && std::set<int>(cpus.begin(), cpus.end()).size() >= 2;
    };
    for (int i = 0; i < 150 && !spread(); ++i) usleep(20000);
    bound.push_back(cpus);
  }
  std::string blk = Block();
  int uses = 0;
  for (size_t i = 7936; i < 8192; ++i) uses += uint8_t(blk[i]);
  EXPECT_EQ(uses, 4);
  std::set<int> all;
  for (const auto& b : bound) {
    ASSERT_EQ(b.size(), 2u);  // the reader and the writer, nothing else
    EXPECT_EQ(std::set<int>(b.begin(), b.end()).size(), 2u);
    for (int c : b) {
      all.insert(c);
      EXPECT_EQ(uint8_t(blk[7936 + size_t(c)]), 1) << c;
    }
  }
  EXPECT_EQ(all.size(), 4u);
  for (Run& r : runs) Stop(r);
  // /force_start runs are registered too, and leave nothing behind.
  blk = Block();
  EXPECT_EQ(U16(blk, 8), 0);
}

TEST_F(Concurrent, ARegistryOthersCouldWriteIsNotUsed) {
  ASSERT_EQ(chmod(tmp_.runtime().c_str(), 0777), 0);
  Run a = Hold("a", disk_);
  EXPECT_TRUE(Contains(a.Err(), "Run registry not used: ")) << a.Err();
  EXPECT_TRUE(Contains(a.Err(), "this run does not wait for other olx runs")) << a.Err();
  Run b = Start("b", disk_);
  Finishes(b);  // not coordinated: it does not wait
  EXPECT_FALSE(testutil::Exists(tmp_.runtime() + "/OllivexInfoMMap"));
  Stop(a);
}

}  // namespace
