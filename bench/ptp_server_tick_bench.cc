// The server port's tick: the idle tick (nothing due), the tick that sends a multicast Sync and
// an Announce, and the Delay_Resp the receive thread builds. Each reports allocations per
// operation: the timestamp path must make none.
#include <benchmark/benchmark.h>

#include <memory>

#include "alloc_counter.h"
#include "clocksync/clients/ptp/server/server.h"

namespace {

using namespace quorvane;

class NullTransport final : public ptp::ServerTransport {
 public:
  void SendEvent(std::span<const uint8_t> b, const net::Endpoint&) noexcept override {
    bytes += b.size();
  }
  void SendGeneral(std::span<const uint8_t> b, const net::Endpoint&) noexcept override {
    bytes += b.size();
  }
  size_t bytes = 0;
};

std::unique_ptr<ptp::Server> MakeServer(NullTransport& t, int8_t sync_interval) {
  config::ClockConfig c;
  c.protocol = "ptp";
  c.serve_multicast = true;
  c.sync_interval = sync_interval;
  c.announce_interval = sync_interval;
  c.delayrequest_interval = sync_interval;
  ptp::ServerDeps d;
  d.transport = &t;
  ptp::PortIDField id;
  id.ClockIdentity.Id = {1, 2, 3, 4, 5, 6, 7, 8};
  id.PortNumber = 1;
  auto s = std::make_unique<ptp::Server>(c, id, std::move(d));
  s->DoBMCReset(id);
  s->SetTickCounter(ptp::kServerWarmupTicks);
  return s;
}

void Report(benchmark::State& state, long allocs) {
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

// Interval 7: almost every tick has nothing to send.
void BM_ServerTickIdle(benchmark::State& state) {
  NullTransport t;
  auto s = MakeServer(t, 7);
  const long before = bench::g_allocs.load();
  for (auto _ : state) s->Tick();
  Report(state, bench::g_allocs.load() - before);
}
BENCHMARK(BM_ServerTickIdle);

// Interval -7: every tick sends a Sync and an Announce.
void BM_ServerTickSyncAndAnnounce(benchmark::State& state) {
  NullTransport t;
  auto s = MakeServer(t, -7);
  const long before = bench::g_allocs.load();
  for (auto _ : state) s->Tick();
  Report(state, bench::g_allocs.load() - before);
  benchmark::DoNotOptimize(t.bytes);
}
BENCHMARK(BM_ServerTickSyncAndAnnounce);

void BM_ServerDelayResponse(benchmark::State& state) {
  NullTransport t;
  auto s = MakeServer(t, 0);
  ptp::DelayRequestMessage req;
  req.Hdr = ptp::NewHeader(ptp::DELAY_REQ);
  req.Hdr.SequenceId = 9;
  auto m = std::make_unique<ptp::Message>();
  m->data.bytes_read = ptp::Encode(std::span<uint8_t>(m->data.data), req);
  m->data.source = net::Resolve("10.77.0.1", 319).value();
  m->header = ptp::DecodeHeader(m->data.bytes()).value();
  const long before = bench::g_allocs.load();
  for (auto _ : state) s->HandleMessage(*m);
  Report(state, bench::g_allocs.load() - before);
}
BENCHMARK(BM_ServerDelayResponse);

}  // namespace

BENCHMARK_MAIN();
