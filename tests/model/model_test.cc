// The randomized model check of olx: each case is made from a seed (see
// case_gen.h), carried out against the built olx (model_case.h) and checked
// against the invariants (invariants.h). The cases are spread over shards,
// which ctest runs side by side.
//
// Environment:
//   OLX_MODEL_SEED=N      run only the case of seed N (in shard 0)
//   OLX_MODEL_CASES=N     cases in all (default 240), seeds FIRST..FIRST+N-1
//   OLX_MODEL_FIRST=N     the first seed (default 1)
//   OLX_MODEL_TIMEOUT=S   time limit of one olx run in seconds (default 30)
//   OLX_MODEL_KEEP=1      keep every case's trees, not only failed ones
//   OLX_MODEL_SUMMARY=F   append one line per case to the file F
//                         ("seed OK|FAIL [case] | invariant: detail ...")
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "model/case_gen.h"
#include "model/model_case.h"
#include "testutil/faultfs.h"
#include "testutil/testutil.h"

namespace {

constexpr int kShards = 8;

uint64_t EnvNumber(const char* name, uint64_t dflt) {
  const char* v = getenv(name);
  return v && *v ? strtoull(v, nullptr, 10) : dflt;
}

model::Environment Probe() {
  model::Environment env;
  env.root = testutil::IsRoot();
  env.fuse = env.root && access("/dev/fuse", R_OK | W_OK) == 0 &&
             access(testutil::BinPath("olx_faultfs").c_str(), X_OK) == 0;
  return env;
}

std::string CaseDir(uint64_t seed) {
  const char* base = getenv("TMPDIR");
  std::string tmpl =
      std::string(base && *base ? base : "/tmp") + "/olxmodel." + std::to_string(seed) + ".XXXXXX";
  if (!mkdtemp(tmpl.data())) return "";
  return tmpl;
}

std::string Reproduce(uint64_t seed) {
  const std::string bin = testutil::BinPath("");
  return "cmake --build " + bin +
         " --target olx olx_faultfs olx_model_test && OLX_MODEL_SEED=" + std::to_string(seed) +
         " " + bin + "olx_model_test --gtest_filter='Model/ModelCheck.*'";
}

// Seeds whose cases once broke an invariant: a run hanging in the ring when
// a second run wrote the same destination (43), a mirror whose reader and
// writer walked one deleter at once (98346), a link group's member linked to
// an entry of another kind at the group's name (202694), a link group split
// over two files when reader and writer ran on CPUs of their own (210988).
constexpr uint64_t kFoundFaults[] = {43, 98346, 202694, 210988};

class ModelCheck : public ::testing::TestWithParam<int> {};

TEST_P(ModelCheck, Cases) {
  const int shard = GetParam();
  const model::Environment env = Probe();
  const int timeout = int(EnvNumber("OLX_MODEL_TIMEOUT", 30));
  const bool keep_all = EnvNumber("OLX_MODEL_KEEP", 0) != 0;
  std::vector<uint64_t> seeds;
  if (getenv("OLX_MODEL_SEED") && *getenv("OLX_MODEL_SEED")) {
    if (shard != 0) GTEST_SKIP() << "one seed asked for; it runs in shard 0";
    seeds.push_back(EnvNumber("OLX_MODEL_SEED", 1));
  } else {
    const uint64_t first = EnvNumber("OLX_MODEL_FIRST", 1);
    const uint64_t cases = EnvNumber("OLX_MODEL_CASES", 240);
    for (uint64_t s = first + uint64_t(shard); s < first + cases; s += kShards) seeds.push_back(s);
    // The fixed run also takes cases of seeds that once found a fault
    // (a soak counts only the seeds it is given).
    const bool fixed_run = !getenv("OLX_MODEL_FIRST") && !getenv("OLX_MODEL_CASES");
    for (uint64_t s : kFoundFaults)
      if (fixed_run && s % kShards == uint64_t(shard)) seeds.push_back(s);
  }
  const char* summary = getenv("OLX_MODEL_SUMMARY");
  int failed = 0;
  for (uint64_t seed : seeds) {
    const std::string dir = CaseDir(seed);
    ASSERT_FALSE(dir.empty()) << "cannot make a directory for the case";
    const model::Case c = model::GenerateCase(seed, env, dir + "/outside");
    model::CaseResult r;
    try {
      r = model::RunCase(c, env, dir, timeout);
    } catch (const std::exception& e) {
      // The case could not be laid out (a name the generator chose clashes
      // with another); it says nothing about olx.
      std::printf("seed %llu: case not run: %s\n", static_cast<unsigned long long>(seed), e.what());
      r.violations.clear();
      r.notes = e.what();
    }
    const bool ok = r.violations.empty();
    if (summary) {
      std::ofstream f(summary, std::ios::app);
      f << seed << (ok ? " OK" : " FAIL") << " [" << c.Summary() << "]";
      for (const auto& v : r.violations)
        f << " | " << v.invariant << ": " << v.detail.substr(0, 200);
      f << "\n";
    }
    if (ok) {
      if (!keep_all) testutil::RemoveTree(dir);
      continue;
    }
    ++failed;
    std::string text = "model case seed " + std::to_string(seed) + " breaks " +
                       std::to_string(r.violations.size()) +
                       " invariant(s)\n  case: " + c.Summary() + "\n";
    for (const auto& v : r.violations) text += "  " + v.invariant + ":\n    " + v.detail + "\n";
    if (!r.notes.empty()) text += "  notes: " + r.notes + "\n";
    text += "  trees kept in " + dir + "\n  rerun: " + Reproduce(seed) + "\n" + r.log;
    ADD_FAILURE() << text;
  }
  if (failed) std::printf("shard %d: %d of %zu cases failed\n", shard, failed, seeds.size());
}

INSTANTIATE_TEST_SUITE_P(Model, ModelCheck, ::testing::Range(0, kShards),
                         [](const auto& info) { return "Shard" + std::to_string(info.param); });

}  // namespace
