#include "clocksync/hostclocks/compliance.h"

#include "common/numeric.h"
#include "logging/clock_events.h"

namespace quorvane::hostclocks {

void HostCompliance::LogClientComplianceRecord() {
  // Saturate: two offsets from a broken source must not overflow into a wrapped figure.
  const __int128 total = static_cast<__int128>(lastSystem) + lastPHC;
  Accuracy = total > INT64_MAX ? INT64_MAX : (total < INT64_MIN ? INT64_MIN : int64_t(total));
  Absaccuracy = SaturatingAbs(Accuracy);
  AccuracyEMA.AddValue(Accuracy);
  AbsaccuracyEMA.AddValue(Absaccuracy);
  logging::HostComplianceLogEntry{Accuracy, Absaccuracy, AccuracyEMA.GetValue(),
                                  AbsaccuracyEMA.GetValue()}
      .Log();
}

}  // namespace quorvane::hostclocks
