#include "app/progress_meter.h"

#include <algorithm>
#include <cmath>

namespace app {

namespace {

bool CopiesData(int mode) {
  return mode == engine::MODE_COPY || mode == engine::MODE_EXIST || mode == engine::MODE_SYNC ||
         mode == engine::MODE_MOVE;
}

int Percent(uint64_t done, uint64_t total) {
  if (total == 0) return -1;
  return int(std::min<uint64_t>(done, total) * 100 / total);
}

}  // namespace

void ProgressMeter::Reset(int mode, uint32_t verify_flags, bool estimated) {
  mode_ = mode;
  verify_flags_ = verify_flags;
  estimated_ = estimated;
  readback_sides_ = 0;
  if (CopiesData(mode)) {
    if (verify_flags & engine::VF_VERIFY_SRC) {
      readback_sides_ = 2;
    } else if (verify_flags & engine::VF_VERIFY) {
      readback_sides_ = 1;
    }
  } else if (mode == engine::MODE_VERIFY) {
    readback_sides_ = 1;  // the destination side of each pair
  }
  samples_.clear();
  last_t_ = -1;
  shown_files_pct_ = shown_bytes_pct_ = -1;
}

uint64_t ProgressMeter::WorkOf(uint64_t data, uint64_t readback) const { return data + readback; }

ProgressReading ProgressMeter::Update(const engine::ProgressInfo& pi) {
  ProgressReading r;
  if (pi.isPreSearch) return r;
  const engine::TransCounters& c = pi.total;
  const engine::TransCounters& pre = pi.preTotal;

  // What is done.
  uint64_t readback = 0;
  switch (mode_) {
    case engine::MODE_DELETE:
      r.files_done = c.deleteFiles + c.dErrFiles;
      r.data_done = c.deleteTrans;
      break;
    case engine::MODE_VERIFY:
      r.files_done = c.verifyFiles + c.rErrFiles + c.wErrFiles;
      r.data_done = c.verifySrcTrans;
      readback = c.verifyDstTrans;
      break;
    case engine::MODE_VERIFY_READ:
    case engine::MODE_VERIFY_CHECK:
      for (uint64_t k : pi.checkKinds) r.files_done += k;
      break;
    default:
      r.files_done = c.writeFiles + c.linkFiles + c.rErrFiles + c.wErrFiles;
      r.data_done = c.writeTrans + c.rErrTrans + c.wErrTrans;
      readback = c.verifySrcTrans + c.verifyDstTrans;
      break;
  }

  // The whole run.
  if (estimated_ && CopiesData(mode_)) {
    r.has_total = r.complete = true;
    r.files_total = pre.writeFiles + pre.linkFiles;
    r.data_total = pre.writeTrans;
  } else if (pi.countState != engine::COUNT_NONE) {
    r.has_total = true;
    r.complete = pi.countState == engine::COUNT_COMPLETE;
    r.files_total = pi.countFiles;
    r.data_total = pi.countBytes;
  }
  if (mode_ == engine::MODE_VERIFY_READ || mode_ == engine::MODE_VERIFY_CHECK) r.data_total = 0;
  // A total that turns out too small (files grew or came meanwhile) is
  // raised to what is done: the run is then nearly over.
  r.files_total = std::max(r.files_total, r.files_done);
  r.data_total = std::max(r.data_total, r.data_done);

  const uint64_t work_done = WorkOf(r.data_done, readback);
  const uint64_t work_total = std::max(r.data_total * uint64_t(1 + readback_sides_), work_done);
  const double t = double(pi.execMs) / 1000.0;
  // Before the first file or byte is done the run is starting (listing,
  // opening): that time is no cost of what is left, and the fit leaves it
  // to its start-up time.
  if (t > last_t_ && (r.files_done > 0 || work_done > 0)) {
    last_t_ = t;
    if (samples_.size() == kMaxSamples) {
      // Every other one goes: the samples keep spanning the whole run.
      for (size_t i = 0; 2 * i < samples_.size(); ++i) samples_[i] = samples_[2 * i];
      samples_.resize(kMaxSamples / 2);
    }
    samples_.push_back(Sample{t, double(r.files_done), double(work_done)});
  }
  if (!r.complete) return r;

  int files_pct = Percent(r.files_done, r.files_total);
  if (r.files_total == 0) files_pct = 100;  // nothing to do
  int bytes_pct = Percent(work_done, work_total);
  shown_files_pct_ = std::max(shown_files_pct_, files_pct);
  if (bytes_pct >= 0) shown_bytes_pct_ = std::max(shown_bytes_pct_, bytes_pct);
  r.files_pct = shown_files_pct_;
  r.bytes_pct = shown_bytes_pct_;

  double per_file = 0, per_byte = 0;
  if (Costs(&per_file, &per_byte)) {
    double left =
        per_file * double(r.files_total - r.files_done) + per_byte * double(work_total - work_done);
    r.has_left = true;
    r.left_sec = uint64_t(std::max(0.0, std::round(left)));
  }
  return r;
}

bool ProgressMeter::Costs(double* per_file, double* per_byte) const {
  // The elapsed time as a start-up time, plus a file cost times the files
  // done, plus a byte cost times the bytes done (neither cost negative),
  // fitted by least squares over the samples. The start-up time (listing the
  // first directories, opening the first files) is spent once: only the two
  // costs go into the time left. Recent samples weigh more (their weight
  // halves about every fifth of the time elapsed), so that a run whose pace
  // changes (a cold start, another load on the disk) is judged by its
  // present pace.
  if (samples_.size() < 3 || samples_.back().t < 1.0) return false;
  const double now = samples_.back().t;
  const double tau = std::max(1.0, 0.3 * now);
  double sum = 0, mt = 0, mf = 0, mw = 0;
  for (const Sample& s : samples_) {
    const double k = std::exp((s.t - now) / tau);
    sum += k;
    mt += k * s.t;
    mf += k * s.f;
    mw += k * s.w;
  }
  mt /= sum;
  mf /= sum;
  mw /= sum;
  double ff = 0, fw = 0, ww = 0, ft = 0, wt = 0, tt = 0;
  for (const Sample& s : samples_) {
    const double k = std::exp((s.t - now) / tau);
    const double t = s.t - mt, f = s.f - mf, w = s.w - mw;
    ff += k * f * f;
    fw += k * f * w;
    ww += k * w * w;
    ft += k * f * t;
    wt += k * w * t;
    tt += k * t * t;
  }
  const double det = ff * ww - fw * fw;
  // Files and bytes that grew in step say nothing about which of the two
  // costs it is: one of them alone then serves.
  if (det > 1e-6 * ff * ww) {
    const double a = (ft * ww - wt * fw) / det;
    const double b = (wt * ff - ft * fw) / det;
    if (a >= 0 && b >= 0) {
      *per_file = a;
      *per_byte = b;
      return a > 0 || b > 0;
    }
  }
  // The better of the two one-cost fits (residual tt - c * XT).
  if (ff <= 0 && ww <= 0) return false;
  const double a = ff > 0 ? std::max(0.0, ft / ff) : 0;
  const double b = ww > 0 ? std::max(0.0, wt / ww) : 0;
  const double res_a = ff > 0 ? tt - a * ft : tt;
  const double res_b = ww > 0 ? tt - b * wt : tt;
  if (ww > 0 && (res_b <= res_a || ff <= 0)) {
    *per_file = 0;
    *per_byte = b;
  } else {
    *per_file = a;
    *per_byte = 0;
  }
  return *per_file > 0 || *per_byte > 0;
}

}  // namespace app
