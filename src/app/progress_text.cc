/*
 * Turns engine snapshots into what a user reads: a multi-line statistics text, a one-line progress
 * line and a remaining time. The number formatters at the top feed both texts, and CurSet decides
 * for them whether the counters of the estimate pass or of the run itself are shown.
 * RemainEstimator keeps a call count and a smoothed total between calls, so its result depends on
 * the snapshots that came before. The status line at the end is process-wide state behind a mutex,
 * and StatusLine writes nothing until SetStatusLineConsole(true) has been called.
 */
#include "app/progress_text.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "os/console.h"
#include "util/console.h"
#include "util/utf8.h"

namespace app {

namespace {

constexpr uint64_t kTenMiB = 10485760;

// Inserts ',' every three digits of the leading digit run of `digits`.
std::string Group(const std::string& digits) {
  // Only the integer part is grouped, so "1234.56" becomes "1,234.56". Text that starts with
  // anything but a digit comes back unchanged.
  size_t end = 0;
  while (end < digits.size() && digits[end] >= '0' && digits[end] <= '9') ++end;
  std::string out;
  for (size_t i = 0; i < end; ++i) {
    // A comma goes where the digits still to come are a multiple of three: in "1234567" before
    // index 1 (six left) and index 4 (three left).
    if (i > 0 && (end - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  out.append(digits, end, std::string::npos);
  return out;
}

// The result refers into `pi`, so it must not outlive the snapshot.
const engine::TransCounters& CurSet(const engine::ProgressInfo& pi) {
  return pi.isPreSearch ? pi.preTotal : pi.total;
}

// A run that has only just started reports 0 ms; it counts as 1 so that the value can be a
// divisor.
uint64_t Ms(uint32_t v) { return v ? v : 1; }

// Per second of `ms`.
double PerSec(uint64_t n, uint64_t ms) { return double(n) * 1000.0 / double(ms ? ms : 1); }

// Bytes over `ms` in units of base*base per second.
double BytesRate(uint64_t bytes, uint64_t ms, double base) {
  // `base` is divided out twice, so callers pass 1000 or 1024 and not the square. 1073741824 bytes
  // in 42000 ms give 25.6 with 1000 and 24.4 with 1024.
  return double(bytes) / double(ms ? ms : 1) / base * 1000.0 / base;
}

uint64_t EntryCount(const engine::TransCounters& c) {
  // A copied file counts once as read and once as written. That does no harm as long as the
  // estimate and the current counters go through the same sum, since only their ratio is used.
  // Skipped entries weigh 1/2000 in whole numbers: 1999 of them add nothing, 2000 add one.
  return c.readDirs + c.readFiles + c.writeDirs + c.writeFiles + c.verifyFiles + c.deleteDirs +
         c.deleteFiles + c.errFiles + c.errDirs + (c.skipDirs + c.skipFiles) / 2000;
}

// Status line state, shared by every console writer of the process.
std::mutex g_status_mu;
bool g_status_console = false;
// Written only while g_status_mu is held; atomic so that StatusLineShown can read it without the
// lock.
std::atomic<bool> g_status_shown{false};

}  // namespace

std::string FmtCount(uint64_t n) { return Group(std::to_string(n)); }

std::string FmtMiB(uint64_t bytes) {
  // The decimal is rounded but whole MiB are truncated, so 10485759 bytes read "10.0" and one byte
  // more reads "10".
  if (bytes < kTenMiB) return util::Format("%.1f", double(bytes) / 1048576.0);
  return FmtCount(bytes / 1048576);
}

std::string FmtRate(double v) {
  if (v < 0) v = 0;
  // The ranges are chosen before rounding: 9.999 stays in the two-decimal range and prints as
  // "10.00".
  if (v < 10) return Group(util::Format("%.2f", v));
  if (v < 1000) return Group(util::Format("%.1f", v));
  return Group(util::Format("%.0f", v));
}

std::string FmtRemain(uint64_t sec) {
  // Hours are not folded into days: 90061 seconds give "25:01:01".
  uint64_t h = sec / 3600, m = (sec / 60) % 60, s = sec % 60;
  if (h) return util::Format("%02u:%02u:%02u", unsigned(h), unsigned(m), unsigned(s));
  return util::Format("%02u:%02u", unsigned(m), unsigned(s));
}

std::string FmtDuration(uint64_t ms) {
  // The limit is tested on the milliseconds, so 59999 still prints as "60.0 sec", and 60000 is the
  // first to print as "01:00".
  if (ms > 59999) return FmtRemain(ms / 1000);
  return util::Format("%.1f sec", double(ms) / 1000.0);
}

// Projects the total time as the time spent divided by the fraction done, then takes off the time
// spent. Both output pointers are written unconditionally and must not be null.
void RemainEstimator::Estimate(const engine::ProgressInfo& pi, int mode, uint32_t verify_flags,
                               uint64_t* remain_sec, double* fraction) {
  ++calls_;
  const engine::TransCounters& pre = pi.preTotal;
  const engine::TransCounters& cur = pi.total;
  const uint64_t exec_ms = Ms(pi.execMs);
  double est_count = double(EntryCount(pre));
  double cur_count = double(EntryCount(cur));
  double frac;
  int64_t total_sec;
  if (mode == engine::MODE_DELETE) {
    // The 0.01 avoids a division by zero when nothing was estimated, and the 0.0001 floor does so
    // when nothing is done yet. The delete branch neither smooths its total nor touches the stored
    // one.
    frac = cur_count / (est_count + 0.01);
    total_sec = int64_t(double(exec_ms) / std::max(frac, 0.0001) / 1000.0);
  } else {
    const bool same = pi.isSameDrive != 0;
    const double w = (verify_flags & engine::VF_VERIFY_SRC) ? 2 : 1;
    // On one drive the bytes read are added as work of their own and written bytes count once. On
    // different drives reads are left out, and written bytes count double when the source is
    // verified too.
    const double wmul = same ? 1 : w;
    double est_bytes =
        double(int64_t(double(pre.writeTrans) * wmul) + int64_t(pre.errTrans) +
               int64_t(same ? pre.readTrans : 0) + int64_t(0.9 * w * double(pre.verifySrcTrans)));
    double cur_bytes = double(int64_t(double(cur.writeTrans) * wmul) + int64_t(cur.errTrans) +
                              int64_t(same ? cur.readTrans : 0) +
                              int64_t(0.9 * double(cur.verifySrcTrans + cur.verifyDstTrans)));
    // The estimate is raised to what is already done, so a run that outgrows it cannot push either
    // ratio past 1.
    est_count = std::max(est_count, cur_count);
    est_bytes = std::max(est_bytes, cur_bytes);
    // `x` is the weight of the entry count against a weight of 1 for the bytes. With two entries
    // or fewer it stays 0 and the bytes alone decide.
    double x = 0;
    if (est_count > 2) {
      double avg = est_bytes / (est_count + 0.01);
      if (avg < 4096) {
        x = 2;
      } else {
        // An average of 64 KiB per entry gives 1, equal weights; 1 MiB gives about 0.06. Up to 32
        // KiB the upper bound of 2 applies.
        x = std::clamp(65536.0 / avg, 0.001, 2.0);
      }
    }
    // A weighted mean of the two ratios: with x = 1, half the entries and a quarter of the bytes
    // give 0.375.
    frac = (cur_count / (est_count + 0.01) * x + cur_bytes / (est_bytes + 0.01)) / (x + 1);
    total_sec = int64_t(double(exec_ms) / std::max(frac, 0.0001) / 1000.0);
    // The first four calls of a run take the raw total. From the fifth on, the total moves only
    // part of the way to the new value, and the more time remains, the smaller the step. With 100
    // s stored, a raw total of 200 s and 80 s spent, 120 s remain, so the divisor is 8 and the
    // total becomes 112. The division truncates, so a difference smaller than the divisor changes
    // nothing.
    if (calls_ >= 5) {
      int64_t r = total_sec - int64_t(exec_ms / 1000);
      int64_t div = r >= 30 ? 8 : r >= 10 ? 4 : r >= 5 ? 2 : 1;
      total_sec = prev_total_sec_ + (total_sec - prev_total_sec_) / div;
    }
    // Stored on the unsmoothed calls as well, because the fifth call starts from this value.
    prev_total_sec_ = total_sec;
  }
  // Signed, because a smoothed or overtaken total can be smaller than the time already spent.
  int64_t remain = total_sec - int64_t(exec_ms / 1000);
  *remain_sec = remain > 0 ? uint64_t(remain) : 0;
  *fraction = frac;
}

bool IsListingOnly(const StatsContext& ctx) { return (ctx.flags & engine::CF_LISTING_ONLY) != 0; }

// Builds the text from an optional remaining-time line, one block chosen by state and mode, and
// the end marker of a listing. The estimate pass is tested before the mode, so it has the same
// layout for every command.
std::string StatisticsText(const engine::ProgressInfo& pi, const StatsContext& ctx) {
  const engine::TransCounters& c = CurSet(pi);
  const bool listing_only = IsListingOnly(ctx);
  const uint64_t elapsed = Ms(pi.elapsedMs);
  const uint64_t exec = Ms(pi.execMs);
  const double base = ctx.notate2 ? 1048576.0 : 1000000.0;
  // The square root of `base`, as BytesRate divides by it twice.
  const double unit_base = ctx.notate2 ? 1024.0 : 1000.0;
  const char* unit = ctx.notate2 ? "MiB/s" : "MB/s";
  std::string s;

  // Below 0.0001 Estimate works with its floor instead of the real fraction, so the line is left
  // out. The percentage is truncated: 0.456 shows as 45%.
  if (ctx.has_remain && !ctx.final_update && ctx.fraction >= 0.0001) {
    s += util::Format("--Remain %s (%d%%)--\r\n", FmtRemain(ctx.remain_sec).c_str(),
                      int(ctx.fraction * 100));
  }
  if (pi.isPreSearch) {
    bool del = ctx.mode == engine::MODE_DELETE;
    uint64_t files = del ? c.deleteFiles : c.readFiles;
    s += util::Format(
        "---- Estimating ... ----\r\nPreTrans = %s MiB\r\nPreFiles = %s (%s)\r\nPreTime  = "
        "%s\r\nPreRate  = %s files/s",
        FmtMiB(del ? c.deleteTrans : c.readTrans).c_str(), FmtCount(files).c_str(),
        FmtCount(del ? c.deleteDirs : c.readDirs).c_str(), FmtDuration(elapsed).c_str(),
        FmtRate(PerSec(files, elapsed)).c_str());
  } else if (ctx.mode == engine::MODE_DELETE) {
    s += util::Format("TotalDel   = %s MiB\r\nDelFiles   = %s (%s)\r\nTotalTime  = %s",
                      FmtMiB(c.deleteTrans).c_str(), FmtCount(c.deleteFiles).c_str(),
                      FmtCount(c.deleteDirs).c_str(), FmtDuration(exec).c_str());
    if (listing_only) {
      s += "\r\n";
    } else {
      s +=
          util::Format("\r\nFileRate   = %s files/s", FmtRate(PerSec(c.deleteFiles, exec)).c_str());
      // With these flags a delete also writes, and writeTrans gives the rate of that.
      if (ctx.flags & (engine::CF_OVERWRITE_DELETE | engine::CF_OVERWRITE_DELETE_NSA)) {
        s += util::Format("\r\nOverWrite  = %s %s",
                          FmtRate(double(c.writeTrans) / double(exec) * 1000.0 / base).c_str(),
                          unit);
      }
    }
  } else if (ctx.mode == engine::MODE_VERIFY) {
    s += util::Format("VerifyRead = %s MiB\r\nVerifyFiles= %s", FmtMiB(c.verifyDstTrans).c_str(),
                      FmtCount(c.verifyFiles).c_str());
  } else {
    // Every remaining mode ends up here, including sync and test.
    const bool link = (ctx.flags & engine::CF_LINKDEST) != 0;
    std::string files = FmtCount(c.writeFiles);
    if (link) files += "/" + FmtCount(c.linkFiles);
    if (listing_only) {
      s += util::Format("TotalSize  = %s MiB\r\nTotalFiles = %s (%s)\r\n",
                        FmtMiB(c.writeTrans).c_str(), files.c_str(), FmtCount(c.writeDirs).c_str());
    } else {
      s += util::Format("TotalRead  = %s MiB\r\nTotalWrite = %s MiB\r\nTotalFiles = %s (%s)\r\n",
                        FmtMiB(c.readTrans).c_str(), FmtMiB(c.writeTrans).c_str(), files.c_str(),
                        FmtCount(c.writeDirs).c_str());
    }
    if (c.skipFiles || c.skipDirs) {
      // The letter takes the place of a padding space, so the '=' signs stay aligned.
      char k = pi.isDelPhase ? 'D' : ' ';
      s += util::Format("TotalSkip%c = %s MiB\r\nSkipFiles%c = %s (%s)\r\n", k,
                        FmtMiB(c.skipTrans).c_str(), k, FmtCount(c.skipFiles).c_str(),
                        FmtCount(c.skipDirs).c_str());
    }
    if (c.deleteFiles || c.deleteDirs) {
      s += util::Format("TotalDel   = %s MiB\r\nDelFiles   = %s (%s)\r\n",
                        FmtMiB(c.deleteTrans).c_str(), FmtCount(c.deleteFiles).c_str(),
                        FmtCount(c.deleteDirs).c_str());
    }
    if (listing_only) {
      s += util::Format("TotalTime  = %s\r\n", FmtDuration(elapsed).c_str());
    } else {
      // Time is shown from elapsedMs, but the rates divide by execMs.
      uint64_t bytes = c.writeTrans;
      if (ctx.mode == engine::MODE_TEST && c.readTrans) bytes = c.readTrans;
      std::string rate = FmtRate(BytesRate(bytes, exec, unit_base));
      if (!ctx.final_update && ctx.info_rate > 0 && ctx.older) {
        const engine::TransCounters& o = CurSet(*ctx.older);
        // An older snapshot that is not actually older counts as 1 ms back; the unsigned
        // subtraction would otherwise give zero or wrap around.
        uint64_t ms = pi.execMs > ctx.older->execMs ? pi.execMs - ctx.older->execMs : 1;
        // A counter lower than before gives 0 instead of wrapping to a huge rate.
        auto diff = [](uint64_t now, uint64_t then) { return now > then ? now - then : 0; };
        // Read-backs count on the side they touch: source verification as reading, destination
        // verification together with the writes.
        uint64_t rd = diff(c.readTrans + c.verifySrcTrans, o.readTrans + o.verifySrcTrans);
        uint64_t wr = diff(c.writeTrans + c.verifyDstTrans, o.writeTrans + o.verifyDstTrans);
        std::string parts;
        auto add = [&](uint64_t b) {
          if (!parts.empty()) parts += " / ";
          parts += FmtRate(BytesRate(b, ms, unit_base));
        };
        // Bits 1, 2 and 4 select read, write and their sum, always in this order; 7 gives for
        // example "(30.0 / 20.0 / 50.0)".
        if (ctx.info_rate & 1) add(rd);
        if (ctx.info_rate & 2) add(wr);
        if (ctx.info_rate & 4) add(rd + wr);
        if (!parts.empty()) rate += " (" + parts + ")";
      }
      s += util::Format("TotalTime  = %s\r\nTransRate  = %s %s\r\nFileRate   = %s files/s",
                        FmtDuration(elapsed).c_str(), rate.c_str(), unit,
                        FmtRate(PerSec(c.writeFiles, exec)).c_str());
      if (ctx.verify_flags & (engine::VF_VERIFY | engine::VF_VERIFY_SRC)) {
        s += util::Format("\r\nVerifyRead = %s MiB\r\nVerifyFiles= %s",
                          FmtMiB(c.verifySrcTrans + c.verifyDstTrans).c_str(),
                          FmtCount(c.verifyFiles).c_str());
      }
    }
  }
  // The marker brings its own line end. The verify block ends without one, so the marker follows
  // directly; the delete and copy listings end with one, which leaves a blank line before it.
  if (ctx.final_update && listing_only) {
    s += util::Format(
        "\r\n---- Listing%s Done ----",
        (ctx.verify_flags & (engine::VF_VERIFY | engine::VF_VERIFY_SRC)) ? " (verify)" : "");
  }
  return s;
}

std::string ResultLine(const engine::ProgressInfo& pi) {
  const engine::TransCounters& c = CurSet(pi);
  return util::Format("(ErrFiles : %s / ErrDirs : %s)", FmtCount(c.errFiles).c_str(),
                      FmtCount(c.errDirs).c_str());
}

namespace {

// Columns of one code point: wide and most symbol ranges take two; counted
// generously, so that a line fits.
size_t Columns(char32_t cp) { return cp >= 0x1100 ? 2 : 1; }

}  // namespace

std::string TerminalSafe(std::string_view text, size_t* cols) {
  std::string out;
  // Enough for the whole result: each '?' replaces at least one byte.
  out.reserve(text.size());
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t len = util::DecodeUtf8(text, i, &cp);
    // `len` must be tested first, as `cp` may be unset when decoding fails. A bad byte is skipped
    // singly, so the loop always advances; a two-byte control character such as U+0085 becomes a
    // single '?'.
    if (len == 0 || cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) {
      out += '?';
      ++n;
      i += len ? len : 1;
      continue;
    }
    out.append(text, i, len);
    n += Columns(cp);
    i += len;
  }
  if (cols) *cols = n;
  return out;
}

// Measures every code point first, then takes whole ones from both ends until the room beside the
// dots is used up, so no character is split.
std::string ShortenMiddle(std::string_view text, size_t cols) {
  // Code points with their columns.
  std::vector<std::pair<size_t, size_t>> cps;  // byte offset, columns
  size_t total = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = '?';
    size_t len = util::DecodeUtf8(text, i, &cp);
    if (len == 0) len = 1;
    cps.emplace_back(i, Columns(cp));
    total += Columns(cp);
    i += len;
  }
  if (total <= cols) return std::string(text);
  // There is no room even for the three dots, so only as many as fit are returned.
  if (cols < 3) return std::string(cols, '.');
  const size_t room = cols - 3;
  // The end of a name says most: it gets the larger half.
  const size_t head_room = room / 2;
  size_t used = 0, k = 0;
  for (; k < cps.size() && used + cps[k].second <= head_room; ++k) used += cps[k].second;
  const size_t head_end = k < cps.size() ? cps[k].first : text.size();
  // Columns the head could not use, because a wide character did not fit, go to the tail.
  const size_t tail_room = room - used;
  size_t tail_start = text.size(), tail_used = 0;
  // Stops at the head's end, so no character appears twice.
  for (size_t j = cps.size(); j > k && tail_used + cps[j - 1].second <= tail_room; --j) {
    tail_used += cps[j - 1].second;
    tail_start = cps[j - 1].first;
  }
  std::string out(text.substr(0, head_end));
  out += "...";
  out.append(text.substr(tail_start));
  return out;
}

// Puts the figures first and gives the file name only what is left of the width. Percentages and
// totals are taken from `r` as they are; only the rate is worked out here.
std::string ProgressLine(const engine::ProgressInfo& pi, const StatsContext& ctx,
                         const ProgressReading& r, size_t width) {
  const engine::TransCounters& c = CurSet(pi);
  const double unit_base = ctx.notate2 ? 1024.0 : 1000.0;
  const char* unit = ctx.notate2 ? "MiB/s" : "MB/s";
  std::string s;
  if (pi.isPreSearch) {
    s = util::Format("Estimating: %s files  %s MiB  %s", FmtCount(c.readFiles).c_str(),
                     FmtMiB(c.readTrans).c_str(), FmtDuration(Ms(pi.elapsedMs)).c_str());
  } else {
    const bool del = ctx.mode == engine::MODE_DELETE;
    const bool records =
        ctx.mode == engine::MODE_VERIFY_READ || ctx.mode == engine::MODE_VERIFY_CHECK;
    const char* what = del ? " deleted" : records ? " checked" : "";
    // The main transfer: what is written, deleted or compared.
    const uint64_t moved = del ? c.deleteTrans : r.data_done;
    if (!r.has_total) {
      s = util::Format("%s files  %s MiB%s  %s %s  %s", FmtCount(r.files_done).c_str(),
                       FmtMiB(moved).c_str(), what,
                       FmtRate(BytesRate(moved, Ms(pi.execMs), unit_base)).c_str(), unit,
                       FmtDuration(Ms(pi.elapsedMs)).c_str());
    } else {
      // The "+" marks a total that may still grow.
      const char* more = r.complete ? "" : "+";
      std::string bytes, files;
      // The two record modes show neither bytes nor a rate once a total is known.
      if (!records) {
        bytes = util::Format("%s/%s%s MiB", FmtMiB(r.data_done).c_str(),
                             FmtMiB(r.data_total).c_str(), more);
        if (r.bytes_pct >= 0) bytes = util::Format("%d%% ", r.bytes_pct) + bytes;
        bytes += "  ";
      }
      files = util::Format("%s/%s%s files%s", FmtCount(r.files_done).c_str(),
                           FmtCount(r.files_total).c_str(), more, what);
      if (r.files_pct >= 0) files = util::Format("%d%% ", r.files_pct) + files;
      s = bytes + files;
      if (!records)
        s += util::Format("  %s %s", FmtRate(BytesRate(moved, Ms(pi.execMs), unit_base)).c_str(),
                          unit);
      if (!r.complete) {
        s += "  total still growing";
      } else if (r.has_left) {
        s += util::Format("  %s left", FmtRemain(r.left_sec).c_str());
      }
    }
  }
  uint64_t errs = c.errFiles + c.errDirs;
  if (errs) s += util::Format("  %s errors", FmtCount(errs).c_str());
  // Without a limit the line ends here, so the file name is not part of it.
  if (width == 0) return s;
  // One column short of the width: a line that fills it would wrap on
  // some terminals, and the next erase would miss its first part.
  const size_t max = width - 1;
  // The figures are plain ASCII up to here, so bytes equal columns and the cut cannot split a
  // character.
  if (s.size() > max) {
    s.resize(max);
    return s;
  }
  size_t name_cols = 0;
  // Cleaned before it is shortened, so that the column count matches what is printed.
  std::string name = TerminalSafe(pi.curPath, &name_cols);
  constexpr size_t kMinName = 12;
  // The test is on the room and not on the name's length: two spaces and 12 columns must be free,
  // even for a shorter name.
  if (!name.empty() && s.size() + 2 + kMinName <= max)
    s += "  " + ShortenMiddle(name, max - s.size() - 2);
  return s;
}

// Erase a shown line before switching off: StatusLine returns early once the switch is off, and
// the line would stay.
void SetStatusLineConsole(bool console) {
  std::lock_guard<std::mutex> l(g_status_mu);
  g_status_console = console;
}

bool StatusLineShown() { return g_status_shown.load(); }

void StatusLine(std::string_view text) {
  // Held until the text is written, so that two callers cannot mix one's erase with the other's
  // text.
  std::lock_guard<std::mutex> l(g_status_mu);
  if (!g_status_console) return;
  if (!os::IsTerminal(STDERR_FILENO)) {
    // Nothing can be erased here, so each text becomes a line of its own and g_status_shown is
    // left alone.
    if (!text.empty()) {
      std::string line(text);
      line += "\n";
      util::ConsoleWrite(STDERR_FILENO, line);
    }
    return;
  }
  std::string out;
  if (g_status_shown.load()) {
    // Clears from the start of the row to the cursor, then returns to column 1. This works because
    // the text was written without a line end and the cursor still stands behind it.
    out = "\x1b[1K\x1b[G";
    g_status_shown.store(false);
  }
  if (!text.empty()) {
    out += text;
    g_status_shown.store(true);
  }
  // Erase and new text go out in one call; an empty text with nothing on screen writes nothing.
  if (!out.empty()) util::ConsoleWrite(STDERR_FILENO, out);
}

}  // namespace app
