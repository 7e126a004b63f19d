// The invariants every run must keep, checked on snapshots taken before
// and after it:
//  (a) no byte is lost: a source file the command does not remove still
//      has its bytes; a file a move removed is at the destination with the
//      bytes it had; no destination entry the command should leave alone
//      changed; what links outside the trees lead to is untouched;
//  (b) the result is what the command says (see expect.h), and a mirror
//      leaves nothing for rsync to do that the options claim to keep;
//  (c) the run ended within its time limit, and its exit status is 0
//      exactly when it reported no error (and errors come where the case
//      must have them, and only where it may);
//  (d) a second identical run does nothing;
//  (e) no destination file written by the run carries its source's size
//      and modification time with other bytes.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "model/case_gen.h"
#include "model/expect.h"
#include "model/runner.h"
#include "model/snapshot.h"

namespace model {

struct Violation {
  std::string invariant;  // "(a) no byte lost", ...
  std::string detail;
};

// The trees of one run, the source's relative to the directory whose
// contents are copied, the destination's relative to where they go.
struct RunTrees {
  Tree src_before, src_after, dst_before, dst_after;
  Tree outside_before, outside_after;
  std::string dst_path;  // absolute, as the file log names it
  std::map<std::string, Entry> followed;
  // Paths of the source edited while the run went on, with their state
  // after the edit; the model's "before" is the tree before the edit.
  Tree edited;
  std::set<std::string> removed;  // removed from the source during the run
};

struct CheckOptions {
  uint32_t runner_uid = 0;
  bool weak = false;  // overlapping trees: only (a) and (c) apply
};

std::vector<Violation> CheckRun(const Case& c, const RunTrees& t, const OlxRun& run,
                                const CheckOptions& o);
// (d): `first` and `second` are the trees after the first and the second run.
std::vector<Violation> CheckRepeat(const RunTrees& first, const RunTrees& second,
                                   const OlxRun& run1, const OlxRun& run2, bool source_gone,
                                   bool rewrites);
// (b) for mirrors: rsync's dry run between the two trees after the run.
std::vector<Violation> CheckMirrorWithRsync(const Case& c, const std::string& src,
                                            const std::string& dst, const RunTrees& t,
                                            const OlxRun& run);
// (e) for two runs into one destination: every file is one source's whole
// copy, or was there before, and none carries a source's size and time with
// other bytes.
std::vector<Violation> CheckNotTorn(const Tree& dst_before, const Tree& dst_after,
                                    const std::vector<const Tree*>& sources);

}  // namespace model
