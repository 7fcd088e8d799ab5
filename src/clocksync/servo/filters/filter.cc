#include "clocksync/servo/filters/filter.h"

#include <algorithm>

#include "common/numeric.h"

namespace quorvane::servo::filters {

FilterConfig NewFilterConfig(int filter_type, bool enabled) {
  FilterConfig c;
  c.enabled = enabled;
  switch (filter_type) {
    case SMALL_FILTER:
      c.filterType = SMALL_FILTER;
      c.filterSize = 20;
      c.rangeCoefficient = 3.0;
      c.higherLimit = 17;
      c.lowerLimit = 2;
      break;
    case BIG_FILTER_MODERATE:
      c.filterType = BIG_FILTER_MODERATE;
      c.rangeCoefficient = 10.0;
      break;
    case BIG_FILTER_RELAXED:
      // The relaxed window keeps the percentile indices of the 100-sample windows, so its upper
      // bound sits below the median of 200 samples.
      c.filterType = BIG_FILTER_RELAXED;
      c.filterSize = 200;
      c.rangeCoefficient = 30.0;
      break;
    default:
      break;  // strict
  }
  return c;
}

int GetFilterFromConfig(std::string_view type) {
  if (type == "moderate") return BIG_FILTER_MODERATE;
  if (type == "relaxed") return BIG_FILTER_RELAXED;
  return BIG_FILTER_STRICT;
}

NoneGaussianFilter::NoneGaussianFilter(int filter_type, bool enabled, std::string_view name)
    : logger_(std::string(name) + "/Filter"), config_(NewFilterConfig(filter_type, enabled)) {
  data_.assign(config_.filterSize, 0);
  sorted_data_.assign(config_.filterSize, 0);
}

bool NoneGaussianFilter::IsCandidate(int64_t x) const {
  // Bounds in 128 bits: a wide band plus its margin leaves the int64 range.
  const __int128 m = TruncToInt64(static_cast<double>(static_cast<__int128>(higher_) - lower_) *
                                  config_.rangeCoefficient);
  const bool outside = static_cast<__int128>(x) > static_cast<__int128>(higher_) + m ||
                       static_cast<__int128>(x) < static_cast<__int128>(lower_) - m;
  const bool dont_care = x >= -FILTER_DONT_CARE_THRESHOLD && x <= FILTER_DONT_CARE_THRESHOLD;
  return outside && !dont_care;
}

bool NoneGaussianFilter::IsFiltered(int64_t x) {
  if (!config_.enabled) return false;
  std::lock_guard lk(lock_);
  const int64_t n = config_.filterSize;
  int64_t& slot = data_[position_ % n];
  const int64_t oldest = slot;
  slot = x;
  if (position_ < n) {
    ++position_;
    return false;
  }
  if (position_ == n) {
    ++position_;
    sorted_data_ = data_;  // same size: no allocation
    std::stable_sort(sorted_data_.begin(), sorted_data_.end());
    return false;
  }

  auto first = sorted_data_.begin();
  auto last = sorted_data_.end();
  // Remove the oldest sample: the values behind it move one place to the front.
  auto it = std::lower_bound(first, last, oldest);
  if (it != last) std::copy(it + 1, last, it);
  // Insert the new one; the last place holds a copy of the old last value until overwritten.
  auto p = std::lower_bound(first, last, x);
  if (p != last) {
    std::copy_backward(p, last - 1, last);
    *p = x;
  } else {
    *(last - 1) = x;
  }
  higher_ = sorted_data_[config_.higherLimit];
  lower_ = sorted_data_[config_.lowerLimit];
  ++position_;

  if (IsCandidate(x) && outliers_in_a_row_ < MAX_OUTLIERS_IN_A_ROW) {
    ++outliers_in_a_row_;
    return true;
  }
  outliers_in_a_row_ = 0;
  return false;
}

bool NoneGaussianFilter::IsFilteredCache(int64_t x) const {
  if (!config_.enabled) return false;
  std::lock_guard lk(lock_);
  if (position_ <= config_.filterSize) return false;
  return IsCandidate(x) && outliers_in_a_row_ < MAX_OUTLIERS_IN_A_ROW;
}

int64_t NoneGaussianFilter::higher() const {
  std::lock_guard lk(lock_);
  return higher_;
}
int64_t NoneGaussianFilter::lower() const {
  std::lock_guard lk(lock_);
  return lower_;
}
int NoneGaussianFilter::outliers_in_a_row() const {
  std::lock_guard lk(lock_);
  return outliers_in_a_row_;
}

}  // namespace quorvane::servo::filters
