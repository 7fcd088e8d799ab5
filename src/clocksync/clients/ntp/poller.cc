#include "clocksync/clients/ntp/poller.h"

#include <optional>

#include "common/ticker.h"

namespace quorvane::ntp {

using namespace std::chrono_literals;

PollParams PollParamsFor(std::chrono::nanoseconds period) {
  if (period == 500ms) return {-1, 8};
  if (period == 1s) return {0, 9};
  if (period == 2s) return {1, 6};
  if (period == 3s) return {2, 7};
  if (period == 4s) return {2, 8};
  if (period == 5s || period == 6s || period == 7s || period == 8s) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(period).count();
    return {3, static_cast<int>(s) + 4};
  }
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(period).count();
  return {0, static_cast<int>(whole) + 4};
}

QueryOptions NTPClient::DefaultOptions() {
  QueryOptions o;
  o.ttl = kQueryTTL;
  return o;
}

NTPClient::NTPClient(std::chrono::nanoseconds period, const StopSignal& done, std::string host,
                     int clock_type, bool monitor_only, config::ClockConfig source,
                     ObservationSink sink, Clock& clock, QueryFn query, QueryOptions options)
    : period_(period),
      done_(done),
      host_(std::move(host)),
      clock_type_(clock_type),
      monitor_only_(monitor_only),
      source_(std::move(source)),
      sink_(std::move(sink)),
      clock_(clock),
      query_(std::move(query)),
      options_(std::move(options)),
      logger_(logging::NewLogger("NTP/Client")) {}

void NTPClient::Run() {
  // A query may wait up to 30 s for its reply; the stop signal ends that wait at once.
  QueryOptions options = options_;
  options.stop = &done_;
  const PollParams params = PollParamsFor(period_);
  Session session(host_);
  Ticker ticker(clock_, period_);
  // A server that does not answer (no such name, no route, nothing listening) must not stay
  // silent: the first failure of a run says why and the first answer after it says so, one line
  // each. A server that flaps gets at most one failure line a minute; a run whose failure was not
  // logged ends without a line too.
  bool failing = false;
  bool failure_logged = false;
  uint64_t failures_in_run = 0;
  std::optional<Clock::Mono> last_failure_line;
  while (ticker.Wait(done_)) {
    const Time local_ts = options.now ? options.now() : adjusttime::GetPreciseTime();
    auto response = query_ ? query_(host_, options) : session.Query(options);
    if (!response.ok()) {
      failed_.fetch_add(1, std::memory_order_relaxed);
      if (!failing) {
        failing = true;
        failures_in_run = 0;
        const Clock::Mono now = clock_.Now();
        failure_logged = !last_failure_line || now - *last_failure_line >= kFailureLogInterval;
        if (failure_logged) {
          last_failure_line = now;
          logger_.Warn("NTP server {} is not answering: {}", host_, response.message());
        }
      }
      ++failures_in_run;
      continue;
    }
    if (failing) {
      failing = false;
      if (failure_logged) {
        logger_.Info("NTP server {} answers again after {} failed queries", host_, failures_in_run);
      }
    }
    servo::offsets::SingleObservation o;
    o.Offset = response->ClockOffset;
    o.Oneway = response->RTT / 2;
    o.Source = host_;
    o.LogSource = source_.logsource;
    o.Role = clock_type_;
    o.Protocol = sources::NTP;
    o.AdditionalTTL = params.additional_ttl;
    o.LocalTS = local_ts;
    o.Interval = params.interval;
    o.MonitorOnly = monitor_only_;
    o.SourceGroup = source_.group;
    sink_(std::move(o));
    filed_.fetch_add(1, std::memory_order_relaxed);
  }
  logger_.Info("NTP Client for " + host_ + " exiting");
}

}  // namespace quorvane::ntp
