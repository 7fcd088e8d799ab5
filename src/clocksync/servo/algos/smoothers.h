// Path-delay smoothers (moving median and moving minimum over a window of the last samples) and
// running statistics (a ring of reals with mean, variance and standard deviation; a
// root-mean-square accumulator). None of them locks: each has one owner that serialises its use.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "clocksync/servo/statistics/welch.h"

namespace quorvane::servo::algos {

class PathDelaySmoother {
 public:
  virtual ~PathDelaySmoother() = default;
  virtual void Reset() = 0;               // the next sample starts a new window
  virtual int64_t Sample(int64_t v) = 0;  // adds v, returns the smoothed value
};

// Median of the last `size` samples; the window is kept sorted incrementally (no allocation
// after creation). An even count gives the mean of the two middle values, truncated toward zero.
class MovingMedian final : public PathDelaySmoother {
 public:
  explicit MovingMedian(int size);  // size >= 1
  void Reset() override;
  int64_t Sample(int64_t v) override;
  int64_t GetMovingMedian() const { return last_moving_median_; }

 private:
  int count_ = 0;
  int size_;
  int index_ = 0;
  std::vector<int> order_;  // ring slots sorted by sample value; first count_ meaningful
  std::vector<int64_t> samples_;
  int64_t last_moving_median_ = 0;
};

// Minimum of the last `size` samples.
class MovingMinimum final : public PathDelaySmoother {
 public:
  explicit MovingMinimum(int size);  // size >= 1
  void Reset() override;
  int64_t Sample(int64_t v) override;

 private:
  int64_t count_ = 0;
  int64_t size_;
  int64_t index_ = 0;
  std::vector<int64_t> samples_;
};

// nullptr when size < 1.
std::unique_ptr<MovingMedian> NewMovingMedian(int size);
std::unique_ptr<MovingMinimum> NewMovingMinimum(int size);

// Empty StdDev answers this for mean, variance and deviation.
inline constexpr double DEFAULT_VALUE = 1e9;

// Ring of the last `size` reals; also a sample of the two-sample t-test.
class StdDev final : public stats::TTestSample {
 public:
  explicit StdDev(int64_t size);  // size >= 1

  void AddValue(double v);
  int64_t GetN() const;
  // The first n slots, in slot order (arrival order only until the ring wraps).
  std::vector<double> GetData() const;
  double GetMean() const;
  // Unbiased sample variance with a compensation term; NaN for a single value.
  double GetVariance() const;
  // Also records the result in the results ring.
  double GetStdDev();
  const std::vector<double>& GetResults() const { return results_; }

  double Mean() const override { return GetMean(); }
  double Variance() const override { return GetVariance(); }
  double Weight() const override { return static_cast<double>(GetN()); }

 private:
  int64_t size_;
  std::vector<double> data_;
  int64_t seq_no_ = 0;
  std::vector<double> results_;
  int64_t result_no_ = 0;
};

// Root mean square of int64 samples between resets. The sum of squares is 128-bit: a few
// seconds of offset already overflow 64 bits.
class RMS {
 public:
  void Add(int64_t v);
  // 0 when empty; else sqrt(sum / count in integer division), cut toward zero.
  int64_t Get() const;
  void Reset() {
    sum_ = 0;
    count_ = 0;
  }

 private:
  unsigned __int128 sum_ = 0;
  int64_t count_ = 0;
};

}  // namespace quorvane::servo::algos
