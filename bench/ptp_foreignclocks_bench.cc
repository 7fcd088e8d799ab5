// Announce intake of a foreign-clock context holding a full table (64 clocks): a refresh that
// leaves the comparison set alone (the steady state: every master announcing), one that changes
// it and reruns selection over the 64 candidates, and the data-set comparison alone. Reports heap
// allocations per Announce (the refresh re-arms its expiry with a new timer, which allocates; this
// path runs once per Announce, not per timestamp).
#include <benchmark/benchmark.h>

#include <vector>

#include "alloc_counter.h"
#include "clocksync/clients/ptp/foreignclocks/foreign_clocks.h"

namespace {

using namespace quorvane;

ptp::Message Announce(uint8_t id, uint8_t clock_class) {
  ptp::AnnounceMessage a;
  a.Hdr = ptp::NewHeader(ptp::ANNOUNCE);
  a.Hdr.SourcePortIdentity.ClockIdentity.Id = {0, 0x1B, 0x21, 0xFF, 0xFE, 0, 0, id};
  a.Hdr.SourcePortIdentity.PortNumber = 1;
  a.Hdr.LogMessageInterval = 0;
  a.GrandmasterPriority1 = 128;
  a.GrandmasterClockQuality = {clock_class, 0xFE, 0xFFFF};
  ptp::Message m;
  m.data.bytes_read = ptp::Encode(std::span<uint8_t>(m.data.data), a);
  if (auto e = net::Resolve("10.77.0.1", 320, net::Family::kIPv4); e.ok()) m.data.source = *e;
  m.header = a.Hdr;
  return m;
}

struct Table {
  servo::offsets::ManualTimerService timers;
  ptp::ForeignClocksRegistry registry{
      {&timers, [](const logging::AnnotationLogEntry&) {}, [] { return false; }, [](auto) {}}};
  std::shared_ptr<ptp::ForeignClocks> ctx =
      registry.CreateForeignClocksContext({"", 0, std::nullopt});
  Table() {
    for (int i = 0; i < 64; ++i) ctx->ParseAnnounceMessage("eth0", Announce(uint8_t(i), 248));
  }
};

void Report(benchmark::State& state, long allocs) {
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

void BM_AnnounceRefreshUnchanged(benchmark::State& state) {
  Table t;
  const ptp::Message m = Announce(17, 248);
  const long before = bench::g_allocs.load();
  for (auto _ : state) benchmark::DoNotOptimize(t.ctx->ParseAnnounceMessage("eth0", m));
  Report(state, bench::g_allocs.load() - before);
}
BENCHMARK(BM_AnnounceRefreshUnchanged);

void BM_AnnounceRefreshReselects(benchmark::State& state) {
  Table t;
  const ptp::Message m[2] = {Announce(17, 6), Announce(17, 248)};
  size_t n = 0;
  const long before = bench::g_allocs.load();
  for (auto _ : state) benchmark::DoNotOptimize(t.ctx->ParseAnnounceMessage("eth0", m[n++ & 1]));
  Report(state, bench::g_allocs.load() - before);
}
BENCHMARK(BM_AnnounceRefreshReselects);

void BM_BMCSetCmp(benchmark::State& state) {
  ptp::BMCSet a, b;
  a.ClockId.Id[7] = 1;
  b.ClockId.Id[7] = 2;
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(ptp::BMCSetCmp(&a, &b));
  }
}
BENCHMARK(BM_BMCSetCmp);

}  // namespace

BENCHMARK_MAIN();
