#include "clocksync/servo/filters/ema.h"

#include "common/numeric.h"

namespace quorvane::servo::filters {

int64_t EMA::AddValue(int64_t x) {
  previous_ema_ = last_ema_;
  int64_t result = 0;
  if (iteration_ < EMAPeriods) {
    initial_sma_[iteration_] = x;
  } else if (iteration_ == EMAPeriods) {
    // The 21st value only triggers the seed; it does not take part in it.
    __int128 sum = 0;
    for (int64_t v : initial_sma_) sum += v;
    last_ema_ = static_cast<int64_t>(sum / EMAPeriods);
    result = last_ema_;
  } else {
    const double diff = static_cast<double>(static_cast<__int128>(x) - last_ema_);
    last_ema_ = TruncToInt64(diff * kEMAFactor + static_cast<double>(last_ema_));
    result = last_ema_;
  }
  ++iteration_;
  return result;
}

}  // namespace quorvane::servo::filters
