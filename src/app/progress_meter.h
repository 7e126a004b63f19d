// How far a whole run has come and how long the rest will take, from the
// engine's snapshots: what is done against the run's total (its estimate
// pass, or the count made beside it), as percentages of files and of bytes
// that never move backwards, and a time left that weighs the cost of a file
// and the cost of a byte as this run has measured them so far.
//
// The bytes of a run that reads its copies back include that reading: a
// verified copy is done when its last file is verified.
//
// Used by the controller's thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/run_params.h"

namespace app {

// One reading of the meter.
struct ProgressReading {
  // A total is known; `complete` once it is final (until then it only grows
  // and no percentage or time left is given).
  bool has_total = false;
  bool complete = false;
  uint64_t files_done = 0, files_total = 0;
  // Data handled (written, deleted, compared) and its total.
  uint64_t data_done = 0, data_total = 0;
  // -1 while unknown. The byte percentage counts read-backs too.
  int files_pct = -1;
  int bytes_pct = -1;
  bool has_left = false;
  uint64_t left_sec = 0;
};

class ProgressMeter {
 public:
  // A new run of `mode` with `verify_flags`; `estimated`: its total comes
  // from an estimate pass (else from the count beside it, when there is one).
  void Reset(int mode, uint32_t verify_flags, bool estimated);
  // One snapshot, in time order.
  ProgressReading Update(const engine::ProgressInfo& pi);

  // The cost model fitted so far: seconds per file and per byte; false while
  // there are too few measurements.
  bool Costs(double* per_file, double* per_byte) const;

 private:
  struct Sample {
    double t, f, w;  // seconds, files done, work bytes done
  };
  static constexpr size_t kMaxSamples = 128;
  // Work bytes: data plus the read-backs of a verified copy.
  uint64_t WorkOf(uint64_t data, uint64_t readback) const;

  int mode_ = engine::MODE_COPY;
  uint32_t verify_flags_ = 0;
  bool estimated_ = false;
  int readback_sides_ = 0;  // sides a verified copy reads back (0-2)
  std::vector<Sample> samples_;
  double last_t_ = -1;
  int shown_files_pct_ = -1, shown_bytes_pct_ = -1;
};

}  // namespace app
