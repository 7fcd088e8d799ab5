/*
 * Turns the configured step texts into one set of limits and judges single offsets against it.
 * Both public readers go through the same function, with or without a logger, so a configuration
 * that passes the check also parses at start-up. The decision function keeps no state: it picks
 * the pair for the offset's direction and applies the known TAI-UTC offset at that moment.
 */
#include "clocksync/hostclocks/step_limits.h"

#include "common/duration.h"
#include "common/numeric.h"
#include "utility/time_string.h"

namespace quorvane::hostclocks {
namespace {

Result<nanoseconds> Parse(const std::string& text) {
  auto r = utility::ParseTimeString(text);
  if (!r.ok()) return r.error();
  return *r;
}

// `logger` null: parse only, log nothing.
Result<StepLimits> ReadStepLimits(const config::Config& cfg, const logging::Logger* logger,
                                  nanoseconds known_tai) {
  const auto& ext = cfg.clock_sync.advanced.extended_step_limits;
  StepLimits limits;

  auto boundary = [&](const std::string& text, nanoseconds& out) -> Status {
    // The general step_limit setting is not consulted here; it stands in for missing limits, not
    // for missing boundaries.
    if (text.empty()) {
      out = SLAVE_TO_MASTER_STEP_BOUNDARY;
      return OkStatus();
    }
    auto r = Parse(text);
    if (!r.ok()) return r.error();
    out = *r;
    return OkStatus();
  };
  auto limit = [&](const std::string& text, std::string_view missing_line,
                   nanoseconds& out) -> Status {
    // The direction's own text wins over the general step_limit, and the default applies when both
    // are empty. With a general limit of one hour and a forward limit of ten seconds, forward gets
    // ten seconds and backward one hour.
    const std::string& chosen = !text.empty() ? text : cfg.clock_sync.step_limit;
    if (chosen.empty()) {
      out = DEFAULT_STEP_LIMIT;
      if (logger) logger->Info("{}{}", missing_line, FormatDuration(DEFAULT_STEP_LIMIT));
      return OkStatus();
    }
    auto r = Parse(chosen);
    if (!r.ok()) return r.error();
    out = *r;
    return OkStatus();
  };

  if (auto s = boundary(ext.forward.boundary, limits.forwardStepBoundary); !s.ok()) {
    return s.error();
  }
  if (auto s = boundary(ext.backward.boundary, limits.backwardStepBoundary); !s.ok()) {
    return s.error();
  }
  if (auto s = limit(ext.forward.limit, "No forward step limit configured, using default of ",
                     limits.forwardStepLimit);
      !s.ok()) {
    return s.error();
  }
  if (auto s = limit(ext.backward.limit, "No backward step limit configured, using default of ",
                     limits.backwardStepLimit);
      !s.ok()) {
    return s.error();
  }

  if (logger == nullptr) return limits;
  for (auto [name, value] : {std::pair{"Forward", limits.forwardStepLimit},
                             std::pair{"Backward", limits.backwardStepLimit}}) {
    // This only warns: the stored limit keeps its configured value, and DecideStep raises it for
    // each decision.
    if (value < known_tai) {
      logger->Warn(
          "{} step limit of {} is below the TAI-UTC offset of {}. Using the TAI-UTC offset as the "
          "step limit",
          name, FormatDuration(value), FormatDuration(known_tai));
    }
  }
  logger->Info("Forward step limit: {}", FormatDuration(limits.forwardStepLimit));
  logger->Info("Forward step boundary: {}", FormatDuration(limits.forwardStepBoundary));
  logger->Info("Backward step boundary: {}", FormatDuration(limits.backwardStepBoundary));
  logger->Info("Backward step limit: {}", FormatDuration(limits.backwardStepLimit));
  return limits;
}

}  // namespace

Result<StepLimits> ParseConfiguredStepLimits(const config::Config& cfg,
                                             const logging::Logger& logger, nanoseconds known_tai) {
  return ReadStepLimits(cfg, &logger, known_tai);
}

Status CheckConfiguredStepLimits(const config::Config& cfg) {
  auto limits = ReadStepLimits(cfg, nullptr, DefaultTAIOffset);
  if (!limits.ok()) return limits.error();
  return OkStatus();
}

StepDecision DecideStep(const StepLimits& limits, std::int64_t offset, nanoseconds known_tai) {
  const bool forward = offset > 0;
  const nanoseconds boundary = forward ? limits.forwardStepBoundary : limits.backwardStepBoundary;
  const nanoseconds limit = forward ? limits.forwardStepLimit : limits.backwardStepLimit;
  // With a 500 ms boundary, an offset of 500,000,000 ns is not beyond it, but 500,000,001 ns is. A
  // limit of 10 s with a known TAI offset of 37 s comes out as 37 s. The absolute value must
  // saturate because the smallest int64 has no positive counterpart.
  return StepDecision{std::max(limit, known_tai), SaturatingAbs(offset) > boundary.count()};
}

}  // namespace quorvane::hostclocks
