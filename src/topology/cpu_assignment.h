// Handing out CPUs to the reader and writer threads of concurrent runs, so
// that they spread over the processors instead of crowding the first ones.
//
// Pure functions over the registry's per-CPU use counts; the caller holds the
// registry's lock. Any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace topology {

// The order in which CPUs are offered: the first hardware thread of every
// core before the second ones, so that a core's second thread is used last.
// `cpus` are the CPU numbers allowed, `ranks[i]` the thread rank of cpus[i]
// within its core (-1 unknown). Without ranks for every CPU the even numbers
// come first and then the odd ones, where siblings are numbered side by side.
// Numbers of 256 and above are left out (the counts cover 0-255).
std::vector<int> CpuVisitOrder(const std::vector<int>& cpus, const std::vector<int>& ranks);

// Takes up to `want` (at most 2) CPUs in `order` from `uses` (256 counts):
// passes over the order take every CPU whose count is at most the pass's
// level, starting at level 0 and rising to the lowest count skipped, until
// enough are taken or a pass skipped none. A CPU may be taken twice. Each
// taken CPU's count rises by one and its number goes to `out` in turn (the
// first for the reader, the second for the writer); slots left over stay -1.
// Returns how many were taken.
int AssignCpus(uint8_t* uses, const std::vector<int>& order, int want, int out[2]);

// Gives back the CPUs of `cpus` (-1 entries are skipped) and sets them to -1.
void ReleaseCpus(uint8_t* uses, int cpus[2]);

}  // namespace topology
