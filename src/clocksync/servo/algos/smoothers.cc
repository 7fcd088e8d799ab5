/*
 * Smooths integer delays by median or minimum over a ring of recent samples, and gathers
 * statistics on reals and integers. In each ring a write index wraps by modulo while a count tells
 * how many slots hold live data, so resetting the smoothers only zeroes these two. Constructors
 * raise a size below 1 to 1, which keeps the modulo valid, whereas the factory functions return
 * nullptr for it.
 */
#include "clocksync/servo/algos/smoothers.h"

#include <algorithm>
#include <cmath>

#include "common/numeric.h"

namespace quorvane::servo::algos {

MovingMedian::MovingMedian(int size) : size_(std::max(size, 1)) {
  order_.assign(size_, 0);
  samples_.assign(size_, 0);
}

// The last median survives a reset: GetMovingMedian keeps returning it until the next Sample.
void MovingMedian::Reset() {
  count_ = 0;
  index_ = 0;
}

int64_t MovingMedian::Sample(int64_t v) {
  // With size 3, samples 5, 1, 9 give the slot order 1, 0, 2. A fourth sample 4 overwrites slot 0,
  // which leaves the order and re-enters before slot 2, so the median is 4.
  samples_[index_] = v;
  if (count_ < size_) {
    ++count_;
  } else {
    // v replaces the oldest sample: drop that slot from the order.
    auto it = std::find(order_.begin(), order_.end(), index_);
    // The last entry is now stale; the insertion below starts there and fills it.
    std::copy(it + 1, order_.end(), it);
  }
  // Insertion from the back; an equal value lands after the ones already there.
  int pos = count_ - 1;
  while (pos > 0 && samples_[order_[pos - 1]] > v) {
    order_[pos] = order_[pos - 1];
    --pos;
  }
  order_[pos] = index_;
  index_ = (index_ + 1) % size_;

  const int h = count_ / 2;
  if (count_ % 2 == 1) {
    last_moving_median_ = samples_[order_[h]];
  } else {
    // 128-bit sum: two large delays must not overflow.
    const __int128 sum = static_cast<__int128>(samples_[order_[h - 1]]) + samples_[order_[h]];
    last_moving_median_ = static_cast<int64_t>(sum / 2);
  }
  return last_moving_median_;
}

MovingMinimum::MovingMinimum(int size) : size_(std::max(size, 1)) { samples_.assign(size_, 1); }

void MovingMinimum::Reset() {
  count_ = 0;
  index_ = 0;
}

int64_t MovingMinimum::Sample(int64_t v) {
  samples_[index_] = v;
  index_ = (index_ + 1) % size_;
  count_ = std::min(count_ + 1, size_);
  // Slots fill from 0 after a reset, so the first count_ are exactly the live ones.
  return *std::min_element(samples_.begin(), samples_.begin() + count_);
}

std::unique_ptr<MovingMedian> NewMovingMedian(int size) {
  if (size < 1) return nullptr;
  return std::make_unique<MovingMedian>(size);
}

std::unique_ptr<MovingMinimum> NewMovingMinimum(int size) {
  if (size < 1) return nullptr;
  return std::make_unique<MovingMinimum>(size);
}

StdDev::StdDev(int64_t size) : size_(std::max<int64_t>(size, 1)) {
  data_.assign(size_, 0);
  results_.assign(size_, 0);
}

void StdDev::AddValue(double v) {
  data_[seq_no_ % size_] = v;
  ++seq_no_;
}

int64_t StdDev::GetN() const { return std::min(seq_no_, size_); }

std::vector<double> StdDev::GetData() const {
  return std::vector<double>(data_.begin(), data_.begin() + GetN());
}

double StdDev::GetMean() const {
  if (seq_no_ == 0) return DEFAULT_VALUE;
  const int64_t n = GetN();
  double sum = 0;
  for (int64_t i = 0; i < n; ++i) sum += data_[i];
  return sum / static_cast<double>(n);
}

double StdDev::GetVariance() const {
  if (seq_no_ == 0) return DEFAULT_VALUE;
  const int64_t n = GetN();
  const double m = GetMean();
  double sq = 0;
  double comp = 0;  // sum of deviations: compensates the rounding of the mean
  for (int64_t i = 0; i < n; ++i) {
    const double d = data_[i] - m;
    sq += d * d;
    comp += d;
  }
  const double nd = static_cast<double>(n);
  // For 2, 4, 6 the mean is 4, sq is 8 and comp is 0, giving 8 / 2 = 4. A single value divides
  // zero by zero.
  return (sq - comp * comp / nd) / (nd - 1);
}

double StdDev::GetStdDev() {
  if (seq_no_ == 0) return DEFAULT_VALUE;
  // A single value's NaN is recorded too; an empty ring returns earlier and records nothing.
  const double sd = std::sqrt(GetVariance());
  results_[result_no_ % size_] = sd;
  ++result_no_;
  return sd;
}

void RMS::Add(int64_t v) {
  const unsigned __int128 a = static_cast<unsigned __int128>(SaturatingAbs(v));
  const unsigned __int128 sq = a * a;
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  // Comparing with max - sq detects the overflow without performing it.
  sum_ = sum_ > max - sq ? max : sum_ + sq;  // saturate rather than wrap
  ++count_;
}

int64_t RMS::Get() const {
  if (count_ == 0) return 0;
  // Samples 3 and 4 give 25 / 2 = 12, whose root 3.46 is returned as 3.
  const unsigned __int128 q = sum_ / static_cast<unsigned __int128>(count_);
  return TruncToInt64(std::sqrt(static_cast<long double>(q)));
}

}  // namespace quorvane::servo::algos
