// Duration strings of the configuration: Go-style durations ("500ms", "1h30m", "-2.5s") or a
// whole number of days ("7d").
#pragma once

#include <chrono>
#include <string_view>

#include "common/result.h"

namespace quorvane::utility {

// The largest day count whose nanoseconds fit a signed 64-bit count.
inline constexpr long long kMaxTimeStringDays = 106751;

// "time string is empty" for empty text; "time string is not valid: <text>" for text that does
// not parse, a zero duration (0d is the one accepted zero), or more than kMaxTimeStringDays days.
Result<std::chrono::nanoseconds> ParseTimeString(std::string_view text);

}  // namespace quorvane::utility
