/*
 * Starts olx with a settings directory and registry of its own and turns what it printed into an
 * OlxRun. Run does the work and ends in Parse, which reads the output text; RunWhile and
 * RunTogether put one Run on a second thread, so that a test can act, or another olx can run,
 * meanwhile. Both join that thread before returning, so the results are complete by then.
 */
#include "model/runner.h"

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "model/snapshot.h"
#include "testutil/testutil.h"

namespace model {
namespace {

void Parse(OlxRun* r) {
  r->no_errors = testutil::Contains(r->out, "\n No Errors\r");
  std::smatch m;
  static const std::regex kResult(R"(Result : \(ErrFiles : (\d+) / ErrDirs : (\d+)\))");
  // Without this line both counts stay -1, which ReportsError does not take for errors; its answer
  // then rests on no_errors alone.
  if (std::regex_search(r->out, m, kResult)) {
    r->err_files = std::stol(m[1]);
    r->err_dirs = std::stol(m[2]);
  }
  // Error lines stand between the header's rule and the totals.
  bool in = false;
  for (std::string line : testutil::Lines(r->out)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("-----", 0) == 0) {
      in = true;
      continue;
    }
    if (!in) continue;
    // The result block begins (an error line may begin with "Verify" too).
    if (line.rfind("Total", 0) == 0 || line.rfind("VerifyRead", 0) == 0 ||
        line.rfind("VerifyFiles", 0) == 0 || line == " No Errors")
      break;
    if (!line.empty()) r->error_lines.push_back(line);
  }
  r->file_log = testutil::FileLogOf(r->out);
}

}  // namespace

std::string OlxRun::CommandLine() const {
  std::string s = "olx";
  for (const std::string& a : args) s += " '" + Printable(a) + "'";
  return s;
}

std::string OlxRun::Excerpt() const {
  std::string s = "status " + std::to_string(status) +
                  (timed_out ? " (killed at the time limit)" : "") + ", " +
                  std::to_string(seconds) + " s\n";
  std::string o = out;
  if (o.size() > 6000) o = o.substr(0, 3000) + "\n[...]\n" + o.substr(o.size() - 3000);
  // Printable turns one byte into up to four characters (a newline becomes \x0a), so the 6000
  // bytes kept above could grow to about 24000; hence the second cut.
  s += Printable(o).substr(0, 12000);
  if (!err.empty()) s += "\nstderr: " + Printable(err.substr(0, 3000));
  return s;
}

OlxRun Runner::Run(const std::vector<std::string>& args) const {
  OlxRun r;
  r.args = args;
  std::vector<std::string> argv{testutil::BinPath("olx")};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto start = std::chrono::steady_clock::now();
  testutil::RunResult rr =
      testutil::Run(argv, {"OLX_HOME=" + home_, "XDG_RUNTIME_DIR=" + runtime_}, "", timeout_);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.status = rr.status;
  r.out = rr.out;
  r.err = rr.err;
  // 128 + 9 is the shell's way to report death by SIGKILL. That can have other causes, so the run
  // must also have lasted almost to the limit: at least 29.5 s when it is 30.
  r.timed_out = r.seconds >= timeout_ - 0.5 && rr.status == 128 + 9;
  Parse(&r);
  return r;
}

OlxRun Runner::RunWhile(const std::vector<std::string>& args,
                        const std::function<void(const std::function<bool()>&)>& during) const {
  OlxRun r;
  std::atomic<bool> done{false};
  std::thread t([&] {
    r = Run(args);
    done = true;
  });
  // The flag is set only after r has been assigned, so a false answer here means that the run's
  // result is in place.
  during([&] { return !done.load(); });
  t.join();
  return r;
}

void Runner::RunTogether(const Runner& a, const std::vector<std::string>& args_a, const Runner& b,
                         const std::vector<std::string>& args_b, OlxRun* ra, OlxRun* rb) {
  std::thread t([&] { *rb = b.Run(args_b); });
  *ra = a.Run(args_a);
  t.join();
}

}  // namespace model
