// Percentile outlier filter over a window of recent offset samples.
//
// A sample is an outlier when it lies further outside the [lower, upper] percentile band of the
// window than the band's width times a range coefficient. The sorted window is kept up to date
// incrementally (two binary searches and two block moves per sample, no allocation).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.h"

namespace quorvane::servo::filters {

// Filter type codes.
inline constexpr int BIG_FILTER_STRICT = 1;
inline constexpr int BIG_FILTER = BIG_FILTER_STRICT;
inline constexpr int SMALL_FILTER = 2;
inline constexpr int BIG_FILTER_MODERATE = 4;
inline constexpr int BIG_FILTER_RELAXED = 5;

// A sample within +-10 ns of zero is never an outlier.
inline constexpr int64_t FILTER_DONT_CARE_THRESHOLD = 10;
// After this many rejections in a row the next sample is let through whatever its value.
inline constexpr int MAX_OUTLIERS_IN_A_ROW = 5;

struct FilterConfig {
  int filterType = BIG_FILTER_STRICT;
  int filterSize = 100;
  double rangeCoefficient = 3.0;
  int higherLimit = 89;
  int lowerLimit = 10;
  bool enabled = true;
};

// Settings of a type code; an unknown code gets the strict filter.
FilterConfig NewFilterConfig(int filter_type, bool enabled);

// clock_sync.advanced.steering.outlier_filter_type: "strict" 1, "moderate" 4, "relaxed" 5, any
// other text 1.
int GetFilterFromConfig(std::string_view type);

class NoneGaussianFilter {
 public:
  NoneGaussianFilter(int filter_type, bool enabled, std::string_view name);

  // Enters `sample` (ns) into the window and answers whether it is rejected as an outlier. The
  // first window + 1 samples are never rejected; rejected samples stay in the window.
  bool IsFiltered(int64_t sample);
  // Whether `sample` would be rejected against the bounds of the latest full test. Changes
  // nothing.
  bool IsFilteredCache(int64_t sample) const;

  const FilterConfig& config() const { return config_; }
  // Bounds of the latest full test and the current run of rejections (for tests and telemetry).
  int64_t higher() const;
  int64_t lower() const;
  int outliers_in_a_row() const;

 private:
  bool IsCandidate(int64_t sample) const;

  int64_t position_ = 0;
  std::vector<int64_t> data_;
  std::vector<int64_t> sorted_data_;
  logging::Logger logger_;
  FilterConfig config_;
  int64_t higher_ = 0;
  int64_t lower_ = 0;
  int outliers_in_a_row_ = 0;
  mutable std::mutex lock_;
};

// Heap-allocated filter for owners that keep filters in maps (the name's spelling is the
// system's own).
inline std::unique_ptr<NoneGaussianFilter> NewNoneGausianFilter(int filter_type, bool enabled,
                                                                std::string_view name) {
  return std::make_unique<NoneGaussianFilter>(filter_type, enabled, name);
}

}  // namespace quorvane::servo::filters
