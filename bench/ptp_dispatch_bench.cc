// The PTP receive entry for one Sync: header decode, version check, route lookup and the copy
// into the port's queue, with the port's thread draining it as in the agent. Reports
// allocations per datagram (the path must make none) and the datagrams the queue refused.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

#include "alloc_counter.h"
#include "clocksync/clients/ptp/controller/controller.h"

namespace {

using namespace quorvane;

ptp::MessageData SyncFrom(const char* sender, uint8_t domain) {
  ptp::SyncMessage m;
  m.Hdr = ptp::NewHeader(ptp::SYNC);
  m.Hdr.DomainNumber = domain;
  m.Hdr.FlagField[0] = ptp::TWO_STEP;
  ptp::MessageData d;
  d.bytes_read = ptp::Encode(std::span<uint8_t>(d.data), m);
  d.source = net::Resolve(sender, 319).value();
  d.port = 319;
  return d;
}

// `masters` sources with a single unicast master each besides the one the Sync is for, so the
// lookup runs over a registry of realistic size.
void BM_DispatchSync(benchmark::State& state) {
  config::Config cfg;
  sources::TimeSourceStore store(cfg);
  StopSignal done;
  servo::offsets::ManualTimerService timers;
  ptp::ControllerOptions o;
  o.open_sockets = false;
  o.enable_global_sockets = true;
  o.client_queue_size = ptp::kServerQueueSize;
  ptp::ControllerDeps deps;
  deps.store = &store;
  deps.timers = &timers;
  deps.publish_load = [](const logging::PTPLoadLogEntry&) {};
  auto c = std::make_unique<ptp::Controller>(done, o, std::move(deps),
                                             ptp::ClockIDField{{1, 2, 3, 4, 5, 6, 7, 8}});
  c->Start();
  for (int i = 0; i < state.range(0); ++i) {
    sources::TimeSourceConfiguration s;
    s.external_clock_config.protocol = "ptp";
    s.external_clock_config.domain = static_cast<uint8_t>(i % 128);
    s.external_clock_config.unicast_master_table = {"10.2.0." + std::to_string(i + 1)};
    c->ConfigureTimeSource(s);
  }
  sources::TimeSourceConfiguration mine;
  mine.external_clock_config.protocol = "ptp";
  mine.external_clock_config.domain = 24;
  mine.external_clock_config.unicast_master_table = {"10.1.1.1"};
  c->ConfigureTimeSource(mine);
  const ptp::MessageData sync = SyncFrom("10.1.1.1", 24);

  // The port thread's first wake-up is not the path under test.
  c->Deliver(sync);
  const auto port = c->PortFor(c->KeyForSource(mine.external_clock_config));
  while (port->handled() == 0) std::this_thread::yield();
  const long before = bench::g_allocs.load();
  for (auto _ : state) benchmark::DoNotOptimize(c->Deliver(sync));
  const long allocs = bench::g_allocs.load() - before;
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  state.counters["queue_full"] = static_cast<double>(c->counters().queue_full);
  if (allocs != 0)
    state.SkipWithError(("the receive entry allocated " + std::to_string(allocs)).c_str());
  c->Stop();
}
BENCHMARK(BM_DispatchSync)->Arg(0)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
