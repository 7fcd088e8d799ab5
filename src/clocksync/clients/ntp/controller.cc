/*
 * Sorts the configured sources and starts what each one asks for: a polling thread, a server
 * object, both or neither. Pollers and servers are all given own_stop_, so a single stop ends them
 * whether it comes from the agent or from destruction. A source that cannot be configured costs a
 * log line, and loading goes on with the next.
 */
#include "clocksync/clients/ntp/controller.h"

#include <fmt/format.h>

#include "common/duration.h"
#include "utility/time_string.h"

namespace quorvane::ntp {

Result<std::chrono::nanoseconds> PollPeriod(const config::ClockConfig& c) {
  const std::string text = c.pollinterval.empty() ? "1s" : c.pollinterval;
  // The configuration's duration form: Go durations and whole days ("1d").
  auto period = utility::ParseTimeString(text);
  if (!period.ok()) return MakeError("Poll interval {} is invalid: {}", text, period.message());
  // A ticker needs a positive period; zero or negative would spin.
  if (*period <= std::chrono::nanoseconds(0)) {
    return MakeError("Poll interval {} is invalid: {}", text, "non-positive interval for ticker");
  }
  return *period;
}

// If `done` has already stopped, the callback runs inside this constructor, so own_stop_ must be
// declared before forward_stop_.
NTPController::NTPController(const StopSignal& done, ControllerDeps deps)
    : deps_(std::move(deps)),
      logger_(logging::NewLogger("NTP/Controller")),
      forward_stop_(done.token(), std::function<void()>([this] { own_stop_.Stop(); })) {}

NTPController::~NTPController() {
  // The stop has to come before the join: a poller leaves its loop on own_stop_, and without it
  // the join would wait forever.
  own_stop_.Stop();
  threads_.clear();  // joins
}

void NTPController::LoadSources(const sources::TimeSourceStore& store) {
  for (const auto& [hash, source] : store.GetSources()) ConfigureTimeSource(source);
}

void NTPController::ConfigureTimeSource(const sources::TimeSourceConfiguration& source) {
  const config::ClockConfig& c = source.external_clock_config;
  if (c.protocol != "ntp") return;

  if (!c.server_only) {
    auto period = PollPeriod(c);
    if (!period.ok()) {
      // A bad interval costs the source its poller but not its server: serve_unicast is still
      // looked at below.
      logger_.Error(period.message());
    } else {
      auto client =
          std::make_unique<NTPClient>(*period, own_stop_, c.ip, source.clock_type, c.monitor_only,
                                      c, deps_.sink, *deps_.clock, deps_.query, deps_.options);
      NTPClient* raw = client.get();
      // Growing the vector moves the owning pointers, not the clients, so `raw` stays valid for as
      // long as the thread runs.
      pollers_.push_back(std::move(client));
      threads_.emplace_back([raw] { raw->Run(); });
    }
  }

  if (c.serve_unicast) {
    ServerDeps server_deps = deps_.server;
    // One mailbox per name: a second server under the same name would take the first one's
    // updates away from it.
    if (!servers_.empty()) {
      // The first server keeps the plain name and the second gets the suffix "#2". A server that
      // failed to configure is not counted.
      server_deps.subscription_name += fmt::format("#{}", servers_.size() + 1);
    }
    auto server = NewServer(own_stop_, source, deps_.lookup, std::move(server_deps));
    if (!server.ok()) {
      logger_.Error("unable to configure: " + server.message());
    } else {
      (*server)->RunServer();
      servers_.push_back(std::move(*server));
    }
  }
}

std::unique_ptr<NTPController> StartNTPController(const StopSignal& done,
                                                  const sources::TimeSourceStore& store,
                                                  ObservationSink sink, ServerDeps server) {
  ControllerDeps deps;
  deps.sink = std::move(sink);
  deps.server = std::move(server);
  auto controller = std::make_unique<NTPController>(done, std::move(deps));
  controller->LoadSources(store);
  return controller;
}

}  // namespace quorvane::ntp
