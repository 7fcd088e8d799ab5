// The unicast server's grant table: placing streams in the timeslot wheels, and the per-tick walk
// that says which unicast Syncs and Announces are due, into a null transport. Placement must stay
// linear in the number of streams and the tick must not allocate.
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <memory>

#include "alloc_counter.h"
#include "clocksync/clients/ptp/server/grant_table.h"

namespace quorvane::ptp {
namespace {

const Time kT0 = Time(std::chrono::seconds(1'800'000'000));
constexpr UnicastIntervalLimits kLimits{-7, -7, -7};

PortIDField Port(uint32_t n) {
  PortIDField p;
  p.ClockIdentity.Id = {0xFF,
                        0x01,
                        0x69,
                        0xFE,
                        static_cast<uint8_t>(n >> 24),
                        static_cast<uint8_t>(n >> 16),
                        static_cast<uint8_t>(n >> 8),
                        static_cast<uint8_t>(n)};
  p.PortNumber = 1;
  return p;
}

net::Endpoint Addr(uint32_t n) {
  net::Endpoint e;
  auto* in = reinterpret_cast<sockaddr_in*>(&e.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(320);
  in->sin_addr.s_addr = htonl(0x7F000000u + n);
  e.size = sizeof(sockaddr_in);
  return e;
}

// More holders than any run here grants.
constexpr int64_t kNoLimit = 1'000'000;

void Grant(UnicastGrantTable& m, uint32_t n, uint8_t type, int8_t interval) {
  const RequestUnicastTransmissionTLV r{
      .MessageType = UnicastTLVMessageType(type), .LogMessageInterval = interval, .Duration = 3600};
  if (m.HandleRequest(Port(n), Addr(n), r, kLimits, kT0).kind != GrantDecision::kGrant) {
    std::abort();
  }
}

// N Sync streams at -4 (16 slots each) granted and placed, then all cancelled.
void BM_PlaceStreams(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    UnicastGrantTable m(kNoLimit);
    for (uint32_t i = 0; i < n; ++i) Grant(m, i, SYNC, -4);
    for (uint32_t i = 0; i < n; ++i) m.RemoveSubscription(Port(i), Addr(i), SYNC);
    benchmark::DoNotOptimize(m.Counts());
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_PlaceStreams)
    ->Arg(1000)
    ->Arg(10000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// One second of ticks (128) with N clients, each holding Sync at -4, Announce at 1 and
// Delay_Resp: N/8 Syncs a tick, N/2 Announces in the first tick of every other second, and the
// expiry sweep once a second.
void BM_TickSecond(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  auto m = std::make_unique<UnicastGrantTable>(kNoLimit);
  for (uint32_t i = 0; i < n; ++i) {
    Grant(*m, i, SYNC, -4);
    Grant(*m, i, ANNOUNCE, 1);
    Grant(*m, i, DELAY_RESP, -4);
  }
  uint64_t tick = 0;
  uint64_t sends = 0;
  const long before = bench::g_allocs.load();
  for (auto _ : state) {
    for (int t = 0; t < 128; ++t, ++tick) {
      sends += m->ProcessTick(tick, kT0, [](const UnicastSubscriber& s, uint16_t seq) {
        benchmark::DoNotOptimize(&s);
        benchmark::DoNotOptimize(seq);
      });
    }
  }
  const long allocs = bench::g_allocs.load() - before;
  state.counters["allocs/s"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  state.counters["sends/s"] =
      benchmark::Counter(static_cast<double>(sends) / static_cast<double>(state.iterations()));
  if (allocs != 0) state.SkipWithError("the tick allocated");
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TickSecond)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvane::ptp

BENCHMARK_MAIN();
