// Progress and result text of a run: the number formats, the statistics text
// that ends every run (and is stored in the logs), the remaining-time
// estimate, the result line, and the console status line.
//
// The formatting functions are pure and may be called from any thread. The
// estimator and the status line keep state and are used by the controller's
// thread only (the status line is process-wide so that every console output
// can erase it first).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/progress_meter.h"
#include "engine/run_params.h"

namespace app {

// ---- Number formats ----

// "1,234,567".
std::string FmtCount(uint64_t n);
// Bytes as MiB: below 10 MiB with one decimal ("3.5"), else whole MiB
// (truncated) with separators ("1,024").
std::string FmtMiB(uint64_t bytes);
// A rate: two decimals below 10, one below 1000, none from 1000 up, with
// separators in the integer part.
std::string FmtRate(double v);
// Milliseconds: above 59999 ms "mm:ss" or "hh:mm:ss" (whole seconds),
// otherwise "12.3 sec".
std::string FmtDuration(uint64_t ms);
// Seconds as "mm:ss" or "hh:mm:ss".
std::string FmtRemain(uint64_t sec);

// ---- Remaining time ----

// Estimates the remaining time of a run from the estimate pass's counters and
// the current ones. The call count is reset at each run start; the previous
// smoothed total is kept from one run to the next, as the process keeps it.
class RemainEstimator {
 public:
  void ResetRun() { calls_ = 0; }
  // One estimate for the snapshot `pi` of a run in `mode` with `verify_flags`.
  // Sets the remaining seconds and the completed fraction.
  void Estimate(const engine::ProgressInfo& pi, int mode, uint32_t verify_flags,
                uint64_t* remain_sec, double* fraction);
  int calls() const { return calls_; }

 private:
  int calls_ = 0;
  int64_t prev_total_sec_ = 0;
};

// ---- Statistics text ----

// What the statistics text needs besides the snapshot.
struct StatsContext {
  int mode = engine::MODE_COPY;
  uint64_t flags = 0;
  uint32_t verify_flags = 0;
  bool notate2 = false;  // rates in MiB/s (1024-based) instead of MB/s
  bool final_update = false;
  // The remaining time, when it was computed for this update.
  bool has_remain = false;
  uint64_t remain_sec = 0;
  double fraction = 0;
  // Recent rates: `info_rate` bits (0 read, 1 write, 2 both) and the older
  // snapshot to measure against (null: none shown).
  int info_rate = 0;
  const engine::ProgressInfo* older = nullptr;
};

bool IsListingOnly(const StatsContext& ctx);

// The run's statistics text (CRLF lines, no final line end).
std::string StatisticsText(const engine::ProgressInfo& pi, const StatsContext& ctx);
// "(ErrFiles : 1 / ErrDirs : 0)".
std::string ResultLine(const engine::ProgressInfo& pi);
// One line for a terminal's status line, at most `width` columns (0: no
// limit). During an estimate pass: what it has found so far. Otherwise what
// is done: against the run's total when `r` has one — with the percentages
// of bytes and of files, the rate and the time left once the total is
// final, marked as still growing before — else the files, MiB, rate and
// elapsed time; then the errors so far, and the current file's name
// (`pi.curPath`), shortened in the middle to what room is left.
std::string ProgressLine(const engine::ProgressInfo& pi, const StatsContext& ctx,
                         const ProgressReading& r, size_t width);
// `text` as a terminal may be given it: control characters and bytes that
// are not UTF-8 become '?'. `*cols` receives the columns it takes (wide
// characters counted as two, so that a line never takes more than counted).
std::string TerminalSafe(std::string_view text, size_t* cols);
// `text` (already TerminalSafe) in at most `cols` columns: cut in the
// middle, where "..." stands for what was left out.
std::string ShortenMiddle(std::string_view text, size_t cols);

// ---- Console status line ----

// Shows `text` as the status line on standard error in console use, after
// erasing the line that is on screen. An empty text only erases. On a
// terminal the line is erased with "\e[1K\e[G" and the text written without a
// line end; elsewhere a non-empty text is written with "\n".
void StatusLine(std::string_view text);
// True while a status line is on screen.
bool StatusLineShown();
// Console use switch (noUiLevel 3 or more); off by default.
void SetStatusLineConsole(bool console);

}  // namespace app
