// Our PTP server port alone, for the capacity comparison (bench/ptp_server_capacity.sh): a
// controller with one source that serves multicast and unicast without a subscriber limit, in the
// network namespace it is started in. Runs until SIGINT or SIGTERM, then prints its counters.
// Each SIGUSR1 prints a "window:" line (the load side sends one at the start and one at the end
// of each measured window): the send lateness since the last one, against the tick deadline for
// the tick's Syncs and Announces and against the request's arrival for Delay_Resps, and the
// counters' growth.
//
//   ptp_capacity_server [sync_interval] [delay_interval]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "clocksync/clients/ptp/controller/controller.h"
#include "clocksync/clients/ptp/server/server_port.h"
#include "clocksync/clients/ptp/server/unicast_grants.h"

namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_window{false};
void OnSignal(int) { g_stop.store(true); }
void OnWindow(int) { g_window.store(true); }

void PrintLateness(const char* what, const quorvane::LatencyHistogram::Snapshot& s) {
  std::printf(" | %s n %llu p50 %lld p99 %lld max %lld us >=1ms %llu", what,
              static_cast<unsigned long long>(s.total),
              static_cast<long long>(s.Quantile(0.5).count()),
              static_cast<long long>(s.Quantile(0.99).count()),
              static_cast<long long>(s.Quantile(1.0).count()),
              static_cast<unsigned long long>(s.AtLeast(std::chrono::milliseconds(1))));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvane;
  using namespace quorvane::ptp;
  const int sync = argc > 1 ? std::atoi(argv[1]) : 0;
  const int delay = argc > 2 ? std::atoi(argv[2]) : sync;
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGUSR1, OnWindow);

  servo::offsets::ThreadTimerService timers;
  ForeignClocksRegistry registry(
      ForeignClocksHooks{&timers, [](const logging::AnnotationLogEntry&) {}, [] { return false; },
                         [](std::vector<http_server::UnicastMaster>) {}});
  ForeignClocksSelection selection(registry);
  config::Config cfg;
  sources::TimeSourceStore store(cfg);
  StopSignal done;
  ControllerOptions o;
  o.enable_global_sockets = true;
  ControllerDeps deps;
  deps.store = &store;
  deps.selection = &selection;
  deps.timers = &timers;
  deps.publish_load = [](const logging::PTPLoadLogEntry&) {};
  ServerPortOptions server_options;
  server_options.registry = &registry;
  server_options.make_unicast_manager = NewUnicastGrants;
  deps.make_port = ServerPortFactory(server_options, nullptr);
  Controller c(done, o, std::move(deps));
  c.Start();
  sources::TimeSourceConfiguration s;
  s.external_clock_config.protocol = "ptp";
  s.external_clock_config.serve_multicast = true;
  s.external_clock_config.serve_unicast = true;
  s.external_clock_config.sync_interval = static_cast<int8_t>(sync);
  s.external_clock_config.delayrequest_interval = static_cast<int8_t>(delay);
  s.external_clock_config.announce_interval = 1;
  // Far beyond any count the load steps to: the capacity is what is measured here.
  s.external_clock_config.max_unicast_subscribers = 1'000'000;
  // The load side runs every client from one address.
  s.external_clock_config.max_unicast_subscribers_per_address = 1'000'000;
  s.external_clock_config.priority1 = 100;
  if (!c.ConfigureTimeSource(s)) {
    std::fprintf(stderr, "the server source was not taken\n");
    return 1;
  }
  auto port = std::dynamic_pointer_cast<ServerPort>(c.Ports().at(0));
  std::printf("ready\n");
  std::fflush(stdout);
  ServerCounters last_n{};
  DispatchCounters last_d{};
  uint64_t last_dropped = 0;
  while (!g_stop.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!g_window.exchange(false)) continue;
    const ServerCounters n = port->server().counters();
    const DispatchCounters d = c.counters();
    const uint64_t dropped = port->dropped();
    std::printf("window: ticks %llu held %llu dropped %llu | queue_full %llu port dropped %llu",
                static_cast<unsigned long long>(n.ticks - last_n.ticks),
                static_cast<unsigned long long>(n.held_ticks - last_n.held_ticks),
                static_cast<unsigned long long>(n.dropped_ticks - last_n.dropped_ticks),
                static_cast<unsigned long long>(d.queue_full - last_d.queue_full),
                static_cast<unsigned long long>(dropped - last_dropped));
    PrintLateness("tick sends", port->server().tick_lateness());
    PrintLateness("delay_resp", port->server().response_lateness());
    std::printf("\n");
    std::fflush(stdout);
    port->server().ResetLateness();
    last_n = n;
    last_d = d;
    last_dropped = dropped;
  }

  const ServerCounters n = port->server().counters();
  const DispatchCounters d = c.counters();
  std::printf(
      "server: ticks %llu held %llu dropped %llu unanswered %llu | dispatch received %llu "
      "queue_full %llu | port queue dropped %llu\n",
      static_cast<unsigned long long>(n.ticks), static_cast<unsigned long long>(n.held_ticks),
      static_cast<unsigned long long>(n.dropped_ticks),
      static_cast<unsigned long long>(n.unanswered), static_cast<unsigned long long>(d.received),
      static_cast<unsigned long long>(d.queue_full),
      static_cast<unsigned long long>(port->dropped()));
  done.Stop();
  c.Stop();
  timers.Stop();
  return 0;
}
