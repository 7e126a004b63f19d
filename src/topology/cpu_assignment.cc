/*
 * Spreads threads over CPUs by sorting the permitted numbers once, then running passes over that
 * order against shared use counts. CpuVisitOrder drops numbers outside 0-255, which lets
 * AssignCpus index the counts unchecked. ReleaseCpus takes back the pair AssignCpus filled, so
 * that the counts fall again.
 */
#include "topology/cpu_assignment.h"

#include <algorithm>

#include "util/debug.h"

namespace topology {

namespace {

constexpr int kCountedCpus = 256;

}  // namespace

std::vector<int> CpuVisitOrder(const std::vector<int>& cpus, const std::vector<int>& ranks) {
  std::vector<int> in;
  bool ranked = ranks.size() == cpus.size();
  for (size_t i = 0; i < cpus.size(); ++i) {
    if (cpus[i] < 0 || cpus[i] >= kCountedCpus) continue;
    in.push_back(int(i));
    // CPUs left out above never reach this test, so an unknown rank of theirs does not spoil the
    // ranking.
    if (ranked && ranks[i] < 0) ranked = false;
  }
  std::vector<int> out;
  for (int i : in) out.push_back(cpus[size_t(i)]);
  if (ranked) {
    std::vector<std::pair<int, int>> keyed;
    for (int i : in) keyed.emplace_back(ranks[size_t(i)], cpus[size_t(i)]);
    std::sort(keyed.begin(), keyed.end());
    for (size_t i = 0; i < keyed.size(); ++i) out[i] = keyed[i].second;
  } else {
    std::stable_sort(out.begin(), out.end(),
                     [](int a, int b) { return (a & 1) != (b & 1) ? (a & 1) == 0 : a < b; });
  }
  return out;
}

int AssignCpus(uint8_t* uses, const std::vector<int>& order, int want, int out[2]) {
  out[0] = out[1] = -1;
  want = std::clamp(want, 0, 2);
  int taken = 0;
  int level = 0;
  while (taken < want && !order.empty()) {
    int next = kCountedCpus;
    bool skipped = false;
    for (int cpu : order) {
      if (taken == want) break;
      if (uses[cpu] <= level) {
        if (uses[cpu] < 255) ++uses[cpu];
        out[taken++] = cpu;
        DBG("cpu(%d) set(%d)\n", cpu, uses[cpu]);
      } else {
        skipped = true;
        next = std::min<int>(next, uses[cpu]);
      }
    }
    // With order {0, 1}, counts 0 and 1 and want 2, the first pass takes CPU 0 and skips CPU 1;
    // level 1 then takes CPU 0 again, giving {0, 0}. A count of 255 is never taken.
    if (taken == want || !skipped || next >= 255) break;
    level = next;
  }
  return taken;
}

void ReleaseCpus(uint8_t* uses, int cpus[2]) {
  for (int i = 0; i < 2; ++i) {
    const int cpu = cpus[i];
    cpus[i] = -1;
    if (cpu < 0 || cpu >= kCountedCpus) continue;
    if (uses[cpu] > 0) --uses[cpu];
    DBG("cpu(%d) unset(%d)\n", cpu, uses[cpu]);
  }
}

}  // namespace topology
