// Step limits and the step decision: an offset beyond a direction's boundary calls for a step, and
// a step larger than that direction's limit is refused. "Forward" is a positive offset (the clock
// is behind), "backward" a zero or negative one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "clocksync/hostclocks/tai/tai_offset.h"
#include "common/result.h"
#include "config/config.h"
#include "logging/logger.h"

namespace quorvane::hostclocks {

using std::chrono::nanoseconds;

inline constexpr nanoseconds UNLIMITED_STEP_LIMIT{-1};
inline constexpr nanoseconds DEFAULT_STEP_LIMIT = std::chrono::seconds(900);
inline constexpr nanoseconds SLAVE_TO_MASTER_STEP_BOUNDARY = std::chrono::milliseconds(500);

struct StepLimits {
  nanoseconds forwardStepBoundary = SLAVE_TO_MASTER_STEP_BOUNDARY;
  nanoseconds forwardStepLimit = DEFAULT_STEP_LIMIT;
  nanoseconds backwardStepBoundary = SLAVE_TO_MASTER_STEP_BOUNDARY;
  nanoseconds backwardStepLimit = DEFAULT_STEP_LIMIT;
};

struct StepDecision {
  nanoseconds step_limit{0};  // never below the known TAI-UTC offset; -1 = unlimited
  bool beyond_boundary = false;
};

// Reads the four values from the configuration and logs the limit lines. A value that does not
// parse returns the parser's error text (the caller ends the process with it). `known_tai` is
// the offset the limits are compared with for the "below the TAI-UTC offset" warnings.
Result<StepLimits> ParseConfiguredStepLimits(const config::Config& cfg,
                                             const logging::Logger& logger,
                                             nanoseconds known_tai = DefaultTAIOffset);

// The same reading without the log lines: only whether the four values parse.
Status CheckConfiguredStepLimits(const config::Config& cfg);

// The decision for one offset (ns): beyond its direction's boundary (strictly greater), and that
// direction's limit raised to the known TAI-UTC offset, so no step the TAI offset calls for is
// ever refused.
StepDecision DecideStep(const StepLimits& limits, std::int64_t offset, nanoseconds known_tai);

}  // namespace quorvane::hostclocks
