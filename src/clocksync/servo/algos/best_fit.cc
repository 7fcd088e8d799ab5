/*
 * Keeps the newest points in a fixed ring and refits a line through all slots on each request.
 */
#include "clocksync/servo/algos/best_fit.h"

#include <algorithm>
#include <cmath>

namespace quorvane::servo::algos {

BestFitFiltered::BestFitFiltered(int size) : points_(std::max(size, 1)) {}

void BestFitFiltered::AddPoint(int64_t x, int64_t y) {
  points_[seq_number_ % points_.size()] = DataPoint{x, y};
  ++seq_number_;
}

double BestFitFiltered::GetLeastSquaresGradientFiltered() {
  const uint64_t n = points_.size();
  const uint64_t s = seq_number_ % n;  // the oldest slot once the ring is full
  // Subtracting the oldest x keeps the squares small; squared Unix nanoseconds would drown the
  // differences in rounding.
  const int64_t x0 = points_[s].XValue;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const DataPoint& p = points_[(s + i) % n];
    // Relative x in 128 bits: an unwritten slot (x = 0) against a Unix-nanosecond x0.
    const double x = static_cast<double>(static_cast<__int128>(p.XValue) - x0);
    const double y = static_cast<double>(p.YValue);
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double nd = static_cast<double>(n);
  // Stored before the early return, so a part-filled ring still has a mean, with empty slots
  // counted as 0: one y of 70 in 7 slots gives 10.
  y_mean_ = sy / nd;
  if (seq_number_ < n) return 0;
  const double slope = (nd * sxy - sy * sx) / (nd * sxx - sx * sx);
  // Equal x values make the divisor 0.
  if (!std::isfinite(slope)) return 0;
  return slope * 1e7;
}

double BestFitFiltered::GetMean() {
  GetLeastSquaresGradientFiltered();
  return y_mean_;
}

double BestFitFiltered::GetAbsMean() const { return std::fabs(y_mean_); }

}  // namespace quorvane::servo::algos
