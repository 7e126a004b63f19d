#include "topology/run_registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/lock_file.h"
#include "os/thread.h"
#include "testutil/testutil.h"
#include "topology/drive_table.h"

namespace topology {
namespace {

using testutil::TempDir;

constexpr int kMax = 5;

std::string BlockPath(const TempDir& t) { return t.runtime() + "/" + RunRegistry::kBlockName; }

// A registry of this process, as another olx process would have it.
std::unique_ptr<RunRegistry> Open() {
  auto r = std::make_unique<RunRegistry>();
  EXPECT_TRUE(r->OpenRegistry()) << r->why();
  return r;
}

bool Ask(RunRegistry& r, uint64_t mask, int max = kMax, int mode = kStartNormal,
         RunStats* out = nullptr) {
  RunStats st;
  const bool ok = r.RegisterRun(mask, 0, max, mode, &st);
  if (out) *out = st;
  return ok;
}

// Forks a child that runs `body` and then waits to be killed; returns its
// pid once `body` has returned.
pid_t Child(const std::function<bool()>& body) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    char ok = body() ? 'y' : 'n';
    if (write(p[1], &ok, 1) != 1) _exit(2);
    for (;;) pause();
  }
  close(p[1]);
  char ok = 0;
  if (read(p[0], &ok, 1) != 1 || ok != 'y') {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  close(p[0]);
  return pid;
}

void Kill(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(RunRegistryTest, RunsOnOneDeviceQueueAndOthersRunAtOnce) {
  TempDir t;
  auto a = Open(), b = Open(), c = Open();
  RunStats st;
  EXPECT_TRUE(Ask(*a, 0x1));
  EXPECT_EQ(a->state(), RegistryBlock::kRunning);
  EXPECT_FALSE(Ask(*b, 0x3, kMax, kStartNormal, &st));  // shares slot 0
  EXPECT_EQ(b->state(), RegistryBlock::kWaiting);
  EXPECT_EQ(st.running_conflicts, 1);
  EXPECT_TRUE(Ask(*c, 0x4));  // another device
  EXPECT_FALSE(Ask(*b, 0x3));
  EXPECT_FALSE(a->RegisterRun(0x1, 0, kMax, kStartNormal, &st));  // already running
  a->UnregisterRun();
  EXPECT_EQ(a->state(), 0);
  EXPECT_TRUE(Ask(*b, 0x3, kMax, kStartNormal, &st));
  EXPECT_EQ(st.own_index, 0);  // a's entry went, c's is after b's
  // The limit holds every run back, conflicts or not; a run obeying only
  // the limit ignores busy devices; a forced one ignores both.
  auto d = Open(), e = Open(), f = Open();
  EXPECT_FALSE(Ask(*d, 0x8, 2, kStartNormal, &st));
  EXPECT_EQ(st.running, 2);
  EXPECT_TRUE(Ask(*e, 0x1, 3, kStartLimit));
  EXPECT_FALSE(Ask(*e, 0x1, 3, kStartLimit));  // running already: refused
  EXPECT_TRUE(Ask(*f, 0x1, 1, kStartForced));
  // The block holds what the runs said of themselves.
  std::string bytes = testutil::ReadFile(BlockPath(t));
  ASSERT_EQ(bytes.size(), RegistryBlock::kSize);
  RegistryBlock view(reinterpret_cast<uint8_t*>(bytes.data()));
  ASSERT_EQ(view.run_count(), 5);
  EXPECT_EQ(view.Run(0).id, b->run_id());
  EXPECT_EQ(view.Run(0).mask, 0x3u);
  EXPECT_EQ(view.Run(2).id, d->run_id());
  EXPECT_EQ(view.Run(2).state, RegistryBlock::kWaiting);
  EXPECT_EQ(view.Run(4).id, f->run_id());
  EXPECT_EQ(view.Run(4).state, RegistryBlock::kRunning);
  // Every run holds its own lock file while registered, and drops it after.
  const std::string lock =
      t.runtime() + "/ollivex_" + (std::ostringstream() << std::hex << f->run_id()).str() + ".lock";
  EXPECT_TRUE(testutil::Exists(lock));
  f->UnregisterRun();
  EXPECT_FALSE(testutil::Exists(lock));
}

TEST(RunRegistryTest, QueueOrderAmongWaitingRuns) {
  TempDir t;
  // A waiting run whose devices are free goes before a later run that
  // shares one of them.
  auto r1 = Open(), r2 = Open(), w = Open(), n = Open();
  EXPECT_TRUE(Ask(*r1, 0x1, 2));
  EXPECT_TRUE(Ask(*r2, 0x4, 2));
  EXPECT_FALSE(Ask(*w, 0x2, 2));  // at the limit
  r2->UnregisterRun();
  RunStats st;
  EXPECT_FALSE(Ask(*n, 0x2, 2, kStartNormal, &st));
  EXPECT_EQ(st.blocking_waiter, 1);
  EXPECT_TRUE(Ask(*w, 0x2, 2));
  EXPECT_FALSE(Ask(*n, 0x2, 2));  // now w runs on it
  w->UnregisterRun();
  EXPECT_TRUE(Ask(*n, 0x2, 2));

  // A waiting run held up by a running one does not hold back a later run
  // whose own devices are free.
  TempDir t2;
  auto a = Open(), held = Open(), free_run = Open();
  EXPECT_TRUE(Ask(*a, 0x1));
  EXPECT_FALSE(Ask(*held, 0x3));
  EXPECT_TRUE(Ask(*free_run, 0x2, kMax, kStartNormal, &st));
  EXPECT_EQ(st.waiting_conflicts, 1);
  EXPECT_EQ(st.blocking_waiter, -1);
}

TEST(RunRegistryTest, GroupsOfTheDriveTableWidenConflicts) {
  TempDir t;
  // Two runs on different slots of one drive-map group.
  DriveTable table;
  table.ResetTable(0);
  auto a = Open(), b = Open();
  table.SetSlotSource(a.get());
  table.SetDriveMap("olxtest_x+olxtest_y");  // no such disks here: named all the same
  uint64_t group = 0;
  for (int s = 0; s < DriveTable::kDiskSlots; ++s)
    if (table.identity(s) == DriveIdentity::Group(1)) group |= uint64_t(1) << s;
  ASSERT_EQ(__builtin_popcountll(group), 2);
  const uint64_t first = group & -group, second = group & ~first;
  EXPECT_TRUE(Ask(*a, first));
  EXPECT_TRUE(Ask(*b, second));  // without the table: no conflict
  b->UnregisterRun();
  b->SetDriveTable(&table);
  EXPECT_FALSE(Ask(*b, second));
}

TEST(RunRegistryTest, AWaitingRunIsWokenWhenARunLeaves) {
  TempDir t;
  auto a = Open(), b = Open();
  ASSERT_TRUE(Ask(*a, 0x1));
  ASSERT_FALSE(Ask(*b, 0x1));
  EXPECT_FALSE(b->WaitForChange(30));  // nothing changed: the time runs out
  // a leaves in another thread while b waits far longer than that takes.
  std::thread leave([&] {
    usleep(50000);
    a->UnregisterRun();
  });
  EXPECT_TRUE(b->WaitForChange(20000));
  leave.join();
  EXPECT_TRUE(Ask(*b, 0x1));
  // A change seen once is not seen again; CancelWait releases a waiter.
  auto c = Open();
  ASSERT_FALSE(Ask(*c, 0x1));
  std::thread cancel([&] {
    usleep(50000);
    c->CancelWait();
  });
  EXPECT_TRUE(c->WaitForChange(20000));
  cancel.join();
  EXPECT_FALSE(c->WaitForChange(30));
}

TEST(RunRegistryTest, ADeadProcessStopsBlockingOnceItsEntryIsStale) {
  TempDir t;
  pid_t child = Child([] {
    static RunRegistry r;  // registered until the child is killed
    RunStats st;
    return r.OpenRegistry() && r.RegisterRun(0x1, 2, kMax, kStartNormal, &st);
  });
  ASSERT_GT(child, 0);
  auto b = Open();
  uint32_t now = 0;
  b->SetClock([&now] { return now; });
  std::string bytes = testutil::ReadFile(BlockPath(t));
  now = RegistryBlock(reinterpret_cast<uint8_t*>(bytes.data())).Run(0).tick;
  EXPECT_FALSE(Ask(*b, 0x1));  // alive
  now += RegistryBlock::kStaleMs + 1;
  EXPECT_FALSE(Ask(*b, 0x1));  // checked: still alive, renewed
  Kill(child);
  now += 1000;
  EXPECT_FALSE(Ask(*b, 0x1));  // dead, but heard of 1 s ago
  now += RegistryBlock::kStaleMs;
  RunStats st;
  EXPECT_TRUE(b->RegisterRun(0x1, 0, kMax, kStartNormal, &st));
  EXPECT_EQ(st.own_index, 0);
  EXPECT_EQ(st.running, 0);
  // The dead run's CPUs went with the last entry before this one.
  bytes = testutil::ReadFile(BlockPath(t));
  RegistryBlock view(reinterpret_cast<uint8_t*>(bytes.data()));
  for (int cpu = 0; cpu < RegistryBlock::kCpus; ++cpu) ASSERT_EQ(view.cpu_use(cpu), 0) << cpu;
  EXPECT_FALSE(testutil::Exists(t.runtime() + "/ollivex_1.lock"));
}

TEST(RunRegistryTest, AProcessKilledHoldingTheLockReleasesIt) {
  TempDir t;
  auto b = Open();
  pid_t child = Child([] {
    static os::NamedLock guard;
    return guard.Open(RunRegistry::kGuardName) && guard.TryLock();
  });
  ASSERT_GT(child, 0);
  EXPECT_FALSE(Ask(*b, 0x1));  // the lock is taken at once or not at all
  EXPECT_EQ(b->state(), 0);
  EXPECT_EQ(b->DiskSlot(42), -1);  // a lookup waits briefly, then gives up
  Kill(child);
  EXPECT_TRUE(Ask(*b, 0x1));
  EXPECT_EQ(b->DiskSlot(42), 0);
}

TEST(RunRegistryTest, CpusAreHandedOutAndGivenBack) {
  TempDir t;
  auto a = Open(), b = Open();
  RunStats st;
  ASSERT_TRUE(a->RegisterRun(0x1, 2, kMax, kStartNormal, &st));
  ASSERT_TRUE(b->RegisterRun(0x2, 1, kMax, kStartNormal, &st));
  std::string bytes = testutil::ReadFile(BlockPath(t));
  RegistryBlock view(reinterpret_cast<uint8_t*>(bytes.data()));
  int total = 0;
  for (int cpu = 0; cpu < RegistryBlock::kCpus; ++cpu) total += view.cpu_use(cpu);
  EXPECT_EQ(total, 3);
  ASSERT_GE(a->cpu(0), 0);
  ASSERT_GE(a->cpu(1), 0);
  ASSERT_GE(b->cpu(0), 0);
  EXPECT_EQ(b->cpu(1), -1);
  if (os::AllowedCpus().size() >= 3) {
    EXPECT_NE(a->cpu(0), a->cpu(1));
    EXPECT_NE(b->cpu(0), a->cpu(0));
    EXPECT_NE(b->cpu(0), a->cpu(1));
  }
  EXPECT_GE(view.cpu_use(a->cpu(0)), 1);
  a->UnregisterRun();
  EXPECT_EQ(a->cpu(0), -1);
  b->UnregisterRun();
  bytes = testutil::ReadFile(BlockPath(t));
  RegistryBlock after(reinterpret_cast<uint8_t*>(bytes.data()));
  for (int cpu = 0; cpu < RegistryBlock::kCpus; ++cpu) ASSERT_EQ(after.cpu_use(cpu), 0) << cpu;
}

TEST(RunRegistryTest, ProcessesShareSlotNumbers) {
  TempDir t;
  auto a = Open(), b = Open();
  EXPECT_EQ(a->DiskSlot(111), 0);
  EXPECT_EQ(a->ShareSlot(111), 26);
  EXPECT_EQ(b->DiskSlot(222), 1);
  EXPECT_EQ(b->DiskSlot(111), 0);
  EXPECT_EQ(b->ShareSlot(111), 26);
  EXPECT_EQ(a->ShareSlot(333), 27);
  EXPECT_EQ(a->DiskSlot(0), -1);
}

// Bytes of the block file changed behind the registry's back.
void Poke(const TempDir& t, size_t at, uint32_t value) {
  int fd = open(BlockPath(t).c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, &value, 4, off_t(at)), 4);
  close(fd);
}

TEST(RunRegistryTest, ABrokenBlockOfOursIsRebuilt) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> damage;
  } cases[] = {
      {"truncated", [](const TempDir& t) { ASSERT_EQ(truncate(BlockPath(t).c_str(), 100), 0); }},
      {"longer", [](const TempDir& t) { ASSERT_EQ(truncate(BlockPath(t).c_str(), 9000), 0); }},
      {"another version", [](const TempDir& t) { Poke(t, 4, 2); }},
      {"another size field", [](const TempDir& t) { Poke(t, 0, 4096); }},
      {"a run count past the table", [](const TempDir& t) { Poke(t, 8, 999); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    auto a = Open(), w = Open();
    ASSERT_TRUE(Ask(*a, 0x1));
    ASSERT_FALSE(Ask(*w, 0x1));
    c.damage(t);
    // The damage is seen at the next lock: the block starts afresh, so a's
    // entry is gone, and w, finding its own lost too, registers again and
    // starts (under a fresh id, as a still holds its lock).
    EXPECT_TRUE(Ask(*w, 0x1));
    struct stat st;
    ASSERT_EQ(stat(BlockPath(t).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t(RegistryBlock::kSize));
    std::string bytes = testutil::ReadFile(BlockPath(t));
    RegistryBlock view(reinterpret_cast<uint8_t*>(bytes.data()));
    EXPECT_TRUE(view.Valid());
    ASSERT_EQ(view.run_count(), 1);
    EXPECT_EQ(view.Run(0).id, w->run_id());
    EXPECT_NE(w->run_id(), a->run_id());
    EXPECT_EQ(view.Run(0).state, RegistryBlock::kRunning);
  }
}

TEST(RunRegistryTest, AFileOpenToOthersIsMadePrivateAndStartedAfresh) {
  TempDir t;
  {
    auto a = Open();
    ASSERT_TRUE(Ask(*a, 0x1, kMax, kStartNormal));
    ASSERT_EQ(chmod(BlockPath(t).c_str(), 0666), 0);
    auto b = Open();
    EXPECT_TRUE(Ask(*b, 0x1));  // a's entry could have been forged: gone
    struct stat st;
    ASSERT_EQ(stat(BlockPath(t).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(RunRegistryTest, ARegistryOthersCouldWriteIsRefused) {
  struct Case {
    const char* what;
    bool needs_root;
    bool refused;  // else simply unusable
    std::function<void(const TempDir&)> make;
  } cases[] = {
      {"runtime directory open to others", false, true,
       [](const TempDir& t) { ASSERT_EQ(chmod(t.runtime().c_str(), 0777), 0); }},
      {"a symlink in the file's place", false, true,
       [](const TempDir& t) {
         testutil::WriteFile(t / "elsewhere", "");
         ASSERT_EQ(symlink((t / "elsewhere").c_str(), BlockPath(t).c_str()), 0);
       }},
      {"a file of another user", true, true,
       [](const TempDir& t) {
         testutil::WriteFile(BlockPath(t), std::string(8192, '\0'));
         ASSERT_EQ(chown(BlockPath(t).c_str(), 65534, 65534), 0);
       }},
      {"a directory of another user", true, true,
       [](const TempDir& t) { ASSERT_EQ(chown(t.runtime().c_str(), 65534, 65534), 0); }},
      {"a directory in the file's place", false, false,
       [](const TempDir& t) { testutil::MakeDirs(BlockPath(t)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !testutil::IsRoot()) continue;
    TempDir t;
    c.make(t);
    RunRegistry r;
    EXPECT_FALSE(r.OpenRegistry());
    EXPECT_EQ(r.refused(), c.refused);
    EXPECT_FALSE(r.why().empty());
    RunStats st;
    EXPECT_FALSE(r.RegisterRun(0x1, 0, kMax, kStartNormal, &st));
    EXPECT_EQ(r.DiskSlot(5), -1);
  }
}

TEST(RunRegistryTest, TwoUsersNeitherSeeNorBlockEachOther) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "needs root to run as two users";
  TempDir t;
  const std::string dir1 = t / "u1", dir2 = t / "u2";
  for (auto [dir, uid] : {std::pair{dir1, 65534}, std::pair{dir2, 65533}}) {
    testutil::MakeDirs(dir);
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    ASSERT_EQ(chown(dir.c_str(), uid_t(uid), gid_t(uid)), 0);
  }
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  // User 1 runs on device slot 0 and stays registered.
  pid_t u1 = Child([&] {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return false;
    setenv("XDG_RUNTIME_DIR", dir1.c_str(), 1);
    static RunRegistry r;
    RunStats st;
    return r.OpenRegistry() && r.RegisterRun(0x1, 0, kMax, kStartNormal, &st);
  });
  ASSERT_GT(u1, 0);
  // User 2 cannot use or read user 1's registry, and its own one lets it
  // start on the same device.
  pid_t u2 = fork();
  if (u2 == 0) {
    if (setresgid(65533, 65533, 65533) != 0 || setresuid(65533, 65533, 65533) != 0) _exit(10);
    setenv("XDG_RUNTIME_DIR", dir1.c_str(), 1);
    RunRegistry foreign;
    if (foreign.OpenRegistry() || !foreign.refused()) _exit(11);
    if (open((dir1 + "/" + RunRegistry::kBlockName).c_str(), O_RDONLY) >= 0 || errno != EACCES)
      _exit(12);
    setenv("XDG_RUNTIME_DIR", dir2.c_str(), 1);
    RunRegistry own;
    RunStats st;
    if (!own.OpenRegistry() || !own.RegisterRun(0x1, 0, kMax, kStartNormal, &st)) _exit(13);
    if (st.running != 0) _exit(14);
    _exit(0);
  }
  int status = -1;
  waitpid(u2, &status, 0);
  Kill(u1);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace topology
