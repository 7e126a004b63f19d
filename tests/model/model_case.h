// Carries out one case of the model check: lays out the trees (mounting
// bind mounts, a small file system or the fault file system where the case
// asks for them), runs olx as the case says, with the edits and the second
// run it calls for, and checks the invariants after each run.
#pragma once

#include <string>
#include <vector>

#include "model/case_gen.h"
#include "model/invariants.h"

namespace model {

struct CaseResult {
  std::vector<Violation> violations;
  std::string log;    // what was run and what it printed
  std::string notes;  // what could not be done, and why
};

// Runs `c` in the directory `dir` (made, and left for the caller to keep
// or remove); every olx run is killed after `timeout_sec`.
CaseResult RunCase(Case c, const Environment& env, const std::string& dir, int timeout_sec);

}  // namespace model
