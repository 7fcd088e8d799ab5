// The observation path: the writers' non-blocking put and the store's processing of one record
// (filing, filter, moving average, event record, notice). "allocs" counts heap allocations per
// observation in steady state (the sink here drops the event record instead of queueing it).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "alloc_counter.h"
#include "clocksync/servo/offsets/offsets.h"

namespace quorvane::servo::offsets {
namespace {

// A made-up clock that moves 1 us per GetUTCTimeFromMasterClock call and stands still for
// GetPreciseTime, so no system clock read enters the cost.
class BenchHost final : public HostClockAccess {
 public:
  void EnableHoldover() override {}
  void DisableHoldover() override {}
  Time GetUTCTimeFromMasterClock() override { return t_ += std::chrono::microseconds(1); }
  Time GetPreciseTime() override { return t_; }
  bool HasSinglePPSLatch(const std::string&) override { return false; }

 private:
  Time t_ = Time(std::chrono::seconds(1'700'000'000));
};

class DropSink final : public EventSink {
 public:
  // The entry comes by value, so the cost of building it stays in the measurement.
  void TimeSource(logging::TimeSourceLogEntry e) override { benchmark::DoNotOptimize(e.Offset); }
  void Annotation(logging::AnnotationLogEntry) override {}
};

SingleObservation MakeObservation(int source, std::int64_t offset, std::int64_t i) {
  SingleObservation o;
  o.Source = "192.0.2." + std::to_string(source);
  o.LogSource = o.Source;
  o.Offset = std::chrono::nanoseconds(offset);
  o.Oneway = std::chrono::nanoseconds(40'000);
  o.Role = PRIMARY_SOURCE;
  o.Protocol = sources::NTP;
  o.LocalTS = Time(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(i));
  return o;
}

// The fixed seed gives each run the same offsets, with a standard deviation of 20 us. The length
// is a power of two so that callers can wrap the index with a mask.
std::vector<std::int64_t> Noise() {
  std::mt19937_64 rng(1);
  std::normal_distribution<double> n(0, 20'000);
  std::vector<std::int64_t> v(4096);
  for (auto& x : v) x = static_cast<std::int64_t>(n(rng));
  return v;
}

// The store holds pointers to its neighbours, so it is declared last: they are built before it and
// destroyed after it.
struct Bench {
  config::Config cfg;
  BenchHost host;
  DropSink sink;
  NoticeQueue notices{kNoticeQueueCapacity};
  ManualTimerService timers;
  Offsets store{OffsetsOptions{&cfg, &host, &notices, &timers, &sink, nullptr, nullptr}};
};

// One put into a queue with room (the record is moved, not copied).
void BM_RegisterObservation(benchmark::State& state) {
  Bench b;
  std::vector<SingleObservation> batch;
  std::int64_t i = 0;
  long allocs = 0;
  std::int64_t puts = 0;
  for (auto _ : state) {
    batch.clear();
    for (int k = 0; k < 10; ++k) batch.push_back(MakeObservation(20, 1000, i++));
    // The records are built before this point, so their strings count neither as time nor as
    // allocations of the put.
    const long before = bench::g_allocs.load();
    auto start = std::chrono::steady_clock::now();
    for (auto& o : batch) b.store.RegisterObservation(std::move(o));
    auto elapsed = std::chrono::steady_clock::now() - start;
    allocs += bench::g_allocs.load() - before;
    puts += 10;
    // Ten puts share one pair of clock reads, and the division makes the reported time that of a
    // single put.
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count() / 10);
    // Both queues are emptied outside the timed part, so the next ten puts find room again.
    b.store.DrainOnce();
    while (b.notices.TryGet()) {
    }
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocs) / puts);
}
// The count is fixed because the library would otherwise choose it from the tiny manual time, and
// the untimed building and draining would run far longer. It makes 2 million puts.
BENCHMARK(BM_RegisterObservation)->UseManualTime()->Iterations(200'000);

// Put and process one observation, round-robin over `range(0)` sources.
void BM_ObservationLoop(benchmark::State& state) {
  Bench b;
  const auto noise = Noise();
  const int sources = static_cast<int>(state.range(0));
  std::int64_t i = 0;
  auto step = [&] {
    // With 10 sources, i = 13 goes to source 3, and i = 4096 wraps to noise[0]. Timestamps step 1
    // ms per observation, so each of the 10 sources sees its own 10 ms apart.
    SingleObservation o = MakeObservation(static_cast<int>(i % sources), noise[i & 4095], i);
    ++i;
    b.store.RegisterObservation(std::move(o));
    b.store.DrainOnce();
    while (b.notices.TryGet()) {
    }
  };
  // The warm-up, 200 observations per source when there are 10, keeps first-use allocations out of
  // the count taken next.
  for (int w = 0; w < 2000; ++w) step();
  const long before = bench::g_allocs.load();
  for (auto _ : state) step();
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(bench::g_allocs.load() - before) /
                         static_cast<double>(state.iterations()));
  state.counters["obs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ObservationLoop)->Arg(1)->Arg(10);

}  // namespace
}  // namespace quorvane::servo::offsets

BENCHMARK_MAIN();
