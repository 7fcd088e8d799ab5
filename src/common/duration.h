// Go-compatible duration text: "1h2m3.5s", "500ms", "1.5µs", "0s".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvane {

// Formats like Go's time.Duration.String().
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses like Go's time.ParseDuration (units ns, us, µs, μs, ms, s, m, h; fractions; sign; "0").
// Errors carry Go's texts, e.g. `time: invalid duration "x"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace quorvane
