// The NTP controller: one poller task per configured "ntp" source (unless `server_only`) and,
// where the source sets `serve_unicast`, an NTP server without a socket.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "clocksync/clients/ntp/poller.h"
#include "clocksync/clients/ntp/server.h"
#include "clocksync/sources/store.h"
#include "common/clock.h"
#include "common/stop_signal.h"
#include "logging/logger.h"

namespace quorvane::ntp {

struct ControllerDeps {
  ObservationSink sink;  // required
  Clock* clock = &SystemClock();
  QueryFn query;  // empty: each poller keeps its own socket (Session)
  QueryOptions options = NTPClient::DefaultOptions();
  sources::InterfaceLookup lookup = sources::LookupInterface;
  // What each NTP server runs on (clock quality, timers, reference readings); the controller
  // gives every server after the first a subscription name of its own.
  ServerDeps server;
};

// The poll period of an "ntp" entry ("1s" when empty). The error is the whole line the
// controller logs when it leaves the source without a poller.
Result<std::chrono::nanoseconds> PollPeriod(const config::ClockConfig& c);

class NTPController {
 public:
  // `done` is the agent's stop signal; it must outlive the controller.
  NTPController(const StopSignal& done, ControllerDeps deps);
  // Stops and joins every poller (also when `done` never closed, as in tests).
  ~NTPController();
  NTPController(const NTPController&) = delete;
  NTPController& operator=(const NTPController&) = delete;

  // Configures every source of the store.
  void LoadSources(const sources::TimeSourceStore& store);
  // One source: skipped unless its protocol is exactly "ntp".
  void ConfigureTimeSource(const sources::TimeSourceConfiguration& source);

  const std::vector<std::unique_ptr<NTPClient>>& pollers() const { return pollers_; }
  const std::vector<std::unique_ptr<NTPServer>>& servers() const { return servers_; }

 private:
  ControllerDeps deps_;
  logging::Logger logger_;
  // Closed by the agent's signal or by the destructor; the pollers watch this one.
  StopSignal own_stop_;
  std::stop_callback<std::function<void()>> forward_stop_;
  std::vector<std::unique_ptr<NTPClient>> pollers_;
  std::vector<std::unique_ptr<NTPServer>> servers_;
  std::vector<std::jthread> threads_;
};

// The agent's NTP controller: every "ntp" source of `store`, filing into `sink` (the start-up
// controller hands it the servo's offset store). Lives until the returned object goes away (which
// stops and joins its pollers).
std::unique_ptr<NTPController> StartNTPController(const StopSignal& done,
                                                  const sources::TimeSourceStore& store,
                                                  ObservationSink sink, ServerDeps server = {});

}  // namespace quorvane::ntp
