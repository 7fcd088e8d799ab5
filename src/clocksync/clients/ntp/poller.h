// The per-source poll loop: queries one server once per poll period and files each successful
// measurement as one observation with the clock discipline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "clocksync/clients/ntp/client.h"
#include "clocksync/servo/offsets/observation.h"
#include "clocksync/sources/store.h"
#include "common/clock.h"
#include "common/stop_signal.h"
#include "logging/logger.h"

namespace quorvane::ntp {

// The observation's interval (log2 s) and additional time-to-live (s) for a poll period.
struct PollParams {
  int8_t interval = 0;
  int additional_ttl = 0;
  bool operator==(const PollParams&) const = default;
};
PollParams PollParamsFor(std::chrono::nanoseconds period);

// Hands one observation to the clock discipline without waiting.
using ObservationSink = std::function<void(servo::offsets::SingleObservation&&)>;
// A replacement for the client's own exchanges (tests); empty: one Session kept across polls.
using QueryFn = std::function<Result<Response>(const std::string&, const QueryOptions&)>;

// Every poll waits at most 30 s for its reply (QueryOptions' default) and sends with an IP TTL
// of 64.
inline constexpr int kQueryTTL = 64;

// A source's failure line is written at most once in this period.
inline constexpr std::chrono::minutes kFailureLogInterval{1};

class NTPClient {
 public:
  // `done` ends the loop (and any query in flight); it and `clock` must outlive the client.
  NTPClient(std::chrono::nanoseconds period, const StopSignal& done, std::string host,
            int clock_type, bool monitor_only, config::ClockConfig source, ObservationSink sink,
            Clock& clock = SystemClock(), QueryFn query = nullptr,
            QueryOptions options = DefaultOptions());

  static QueryOptions DefaultOptions();

  // The poll loop; returns after `done` closed, logging "NTP Client for <host> exiting".
  void Run();

  std::chrono::nanoseconds period() const { return period_; }
  // Queries that failed (no reply, refused, malformed or rejected reply), for tests and status.
  uint64_t failed_queries() const { return failed_.load(std::memory_order_relaxed); }
  uint64_t filed_observations() const { return filed_.load(std::memory_order_relaxed); }

 private:
  std::chrono::nanoseconds period_;
  const StopSignal& done_;
  std::string host_;
  int clock_type_;
  bool monitor_only_;
  config::ClockConfig source_;
  ObservationSink sink_;
  Clock& clock_;
  QueryFn query_;
  QueryOptions options_;
  logging::Logger logger_;
  std::atomic<uint64_t> failed_{0};
  std::atomic<uint64_t> filed_{0};
};

}  // namespace quorvane::ntp
