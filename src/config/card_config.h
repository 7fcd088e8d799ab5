// The receiver lines of a time source's card_config list ("gnss1:signal:gps+galileo").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/config.h"

namespace quorvane::config {

// The receiver prefix of one card_config line: nullopt when the line is not a receiver line
// (it does not start with "gnss" in any case), "gnss0" for a bare "gnss:" prefix.
Result<std::optional<std::string>> ParseReceiverPrefix(std::string_view line);

// True for gnss0, gnss1, gnss12 (not gnss01); case-sensitive.
bool IsGnssPrefix(std::string_view prefix);

// The distinct GNSS signal names the configured receivers are asked to track, in first-seen
// order over the primary, then the secondary clocks' card_config lines.
std::vector<std::string> GNSSSignalTokens(const Config& config);

}  // namespace quorvane::config
