// A small ring of (x, y) points with a least-squares slope: the PID's derivative term and the host
// clock's holdover ring.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvane::servo::algos {

inline constexpr int DEFAULTBESTFITSIZE = 7;

struct DataPoint {
  int64_t XValue = 0;
  int64_t YValue = 0;
};

class BestFitFiltered {
 public:
  explicit BestFitFiltered(int size);  // size >= 1; all slots zeroed

  // Writes slot seqNumber mod size; seqNumber counts every point ever added.
  void AddPoint(int64_t x, int64_t y);

  // Least-squares slope over all slots (unwritten ones count as (0, 0)), x taken relative to the
  // oldest slot, times 1e7; 0 until the ring has been filled once or when the slope is not finite.
  // Also stores the mean of the Y values.
  double GetLeastSquaresGradientFiltered();
  double GetMean();           // runs the gradient computation, returns the Y mean
  double GetAbsMean() const;  // |Y mean| of the last computation

  int Size() const { return static_cast<int>(points_.size()); }
  uint64_t SeqNumber() const { return seq_number_; }
  const std::vector<DataPoint>& Points() const { return points_; }

 private:
  std::vector<DataPoint> points_;
  uint64_t seq_number_ = 0;
  double y_mean_ = 0;
};

}  // namespace quorvane::servo::algos
