// Integer exponential moving average with a 20-value warm-up: the first 20 values only seed it,
// the 21st makes their mean the average, and every later value is blended in with the factor
// 2 / (20 + 1).
#pragma once

#include <array>
#include <cstdint>

namespace quorvane::servo::filters {

inline constexpr int EMAPeriods = 20;
inline constexpr double kEMAFactor = 2.0 / (EMAPeriods + 1);

class EMA {
 public:
  // Adds `x` and returns the new average (0 during the warm-up).
  int64_t AddValue(int64_t x);
  int64_t GetValue() const { return last_ema_; }
  int64_t GetPreviousValue() const { return previous_ema_; }
  uint64_t iteration() const { return iteration_; }

 private:
  int64_t last_ema_ = 0;
  int64_t previous_ema_ = 0;
  uint64_t iteration_ = 0;
  std::array<int64_t, EMAPeriods> initial_sma_{};
};

inline EMA NewEMA() { return EMA(); }

}  // namespace quorvane::servo::filters
