// The compliance record: the system clock's total offset of each second and its moving averages,
// published once per second. Touched only under the host-clock controller's lock.
#pragma once

#include <cstdint>

#include "clocksync/servo/filters/ema.h"

namespace quorvane::hostclocks {

struct HostCompliance {
  std::int64_t Accuracy = 0;
  std::int64_t Absaccuracy = 0;
  servo::filters::EMA AccuracyEMA;
  servo::filters::EMA AbsaccuracyEMA;
  std::int64_t lastSystem = 0;  // the system clock's offset
  std::int64_t lastPHC = 0;     // the master hardware clock's offset; 0 when the master is "system"

  // Totals the two offsets, feeds the averages and publishes the compliance event.
  void LogClientComplianceRecord();
};

}  // namespace quorvane::hostclocks
