// What the run registry costs one run: opening the shared block, a slot for
// its disk, registering, leaving and closing, as a run that does not wait
// goes through them; and the drive table's tracing of a source and a
// destination on one disk. XDG_RUNTIME_DIR should name a private directory
// of its own (bench/concurrent.sh sets one).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "os/volume.h"
#include "topology/drive_table.h"
#include "topology/run_registry.h"

namespace {

void BM_RegistryCycleOfOneRun(benchmark::State& state) {
  for (auto _ : state) {
    topology::RunRegistry r;
    if (!r.OpenRegistry()) {
      state.SkipWithError(r.why().c_str());
      return;
    }
    topology::RunStats st;
    benchmark::DoNotOptimize(r.DiskSlot(0x1234));
    if (!r.RegisterRun(1, 1, 5, topology::kStartNormal, &st)) {
      state.SkipWithError("the run could not start");
      return;
    }
    r.UnregisterRun();
    r.CloseRegistry();
  }
}
BENCHMARK(BM_RegistryCycleOfOneRun)->Unit(benchmark::kMicrosecond);

void BM_DriveTableOfOneRun(benchmark::State& state) {
  const char* dir = std::getenv("OLX_BENCH_PATH");
  const std::string path = dir ? dir : "/var/tmp";
  os::VolumeInfo warm;
  os::GetVolumeInfo(path, &warm);  // measured once per process, as in a run
  topology::DriveTable t;
  for (auto _ : state) {
    t.ResetTable(0);
    uint64_t mask = 0;
    t.RegisterDriveOfPath(path, &mask);
    t.RegisterDriveOfPath(path + "/x", &mask);
    benchmark::DoNotOptimize(t.IsSameDrive(path, path));
    benchmark::DoNotOptimize(t.ExpandMask(mask));
  }
}
BENCHMARK(BM_DriveTableOfOneRun)->Unit(benchmark::kMicrosecond);

}  // namespace
