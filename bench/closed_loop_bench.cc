// Closed loops on the simulated clock (through the offset store, selection and servo controller),
// for comparing later changes: first the convergence and steady-state figures of each algorithm
// at 1 Hz and 8 Hz (printed before the benchmarks), then the cost of one servo cycle (source
// filter and average, algorithm, frequency write to the simulated backend) with its allocations
// counted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "alloc_counter.h"
#include "clocksync/servo/filters/ema.h"
#include "clocksync/servo/filters/filter.h"
#include "support/closed_loop.h"

namespace quorvane::hostclocks::testing {
namespace {

using test_support::ClosedLoop;
using test_support::ClosedLoopOptions;

struct Algo {
  const char* label;
  const char* name;
};
constexpr Algo kAlgos[] = {{"PID", "sigma"}, {"PI", "alpha"}, {"LinReg", "beta"}};

void PrintFigures() {
  std::printf(
      "Closed loop, 10 ppm drift, 1 us measurement noise, 2400 s of virtual time\n"
      "%-7s %-5s %-8s %12s %14s %10s %9s %6s\n",
      "algo", "rate", "start", "under1us_s", "stays1us_s", "rms_ns", "peak_ns", "steps");
  for (const Algo& a : kAlgos) {
    for (std::int8_t interval : {0, -3}) {
      for (std::int64_t start : {std::int64_t{100'000}, std::int64_t{2'000'000'000}}) {
        ClosedLoopOptions o;
        o.algo = a.name;
        o.interval = interval;
        o.initial_offset_ns = start;
        if (start > 500'000'000) o.step_limit = "60s";
        ClosedLoop loop(o);
        loop.RunFor(std::chrono::seconds(2400));
        std::printf("%-7s %-5s %-8s %12.3f %14.3f %10.1f %9lld %6zu\n", a.label,
                    interval == 0 ? "1Hz" : "8Hz", start > 500'000'000 ? "2s" : "100us",
                    loop.FirstSustainedBelow(1'000), loop.ConvergenceSeconds(1'000),
                    loop.RmsNs(1200), static_cast<long long>(loop.MaxAbsNs(1200)), loop.Steps());
      }
    }
  }
  std::printf("(stays1us_s -1: an excursion above 1 us late in the run)\n\n");
  // The PTP client's start: 5 ms off, 20 ppm fast, 16 samples a second.
  std::printf(
      "Closed loop from 5 ms and 20 ppm at 16 Hz, 1 us noise, 600 s of virtual time (held 10 s)\n"
      "%-7s %12s %12s %9s %6s\n",
      "algo", "under50us_s", "under10us_s", "peak_ns", "steps");
  for (const Algo& a : kAlgos) {
    ClosedLoopOptions o;
    o.algo = a.name;
    o.interval = -4;
    o.drift_ppb = 20'000;
    o.initial_offset_ns = 5'000'000;
    ClosedLoop loop(o);
    loop.RunFor(std::chrono::seconds(600));
    std::printf("%-7s %12.3f %12.3f %9lld %6zu\n", a.label, loop.FirstSustainedBelow(50'000, 10),
                loop.FirstSustainedBelow(10'000, 10), static_cast<long long>(loop.MaxAbsNs(0)),
                loop.Steps());
  }
  std::printf("\n");
  std::fflush(stdout);
}

// One servo cycle in steady state: the source's outlier filter and moving average, then the
// master clock's slew (algorithm and frequency write). Virtual time advances one interval per
// iteration.
void BM_ServoCycle(benchmark::State& state) {
  const Algo& a = kAlgos[state.range(0)];
  ClosedLoopOptions o;
  o.algo = a.name;
  o.interval = static_cast<std::int8_t>(state.range(1));
  o.record = false;
  ClosedLoop loop(o);
  loop.RunFor(std::chrono::seconds(600));  // locked before timing
  // The simulator logs every write; one block of cycles sizes the log, which is then emptied
  // every block (clearing keeps its storage).
  constexpr std::uint64_t kBlock = 4096;
  for (std::uint64_t i = 0; i < kBlock; ++i) loop.Cycle();
  servo::filters::NoneGaussianFilter filter(servo::filters::BIG_FILTER_STRICT, true, "bench");
  servo::filters::EMA ema;
  test_support::ObservationGenerator observer(loop.sim(), 1'000, 11);
  const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(std::ldexp(1.0, o.interval)));
  HostClock& clock = loop.master();
  HostClockController& controller = loop.host();
  loop.sim().ClearWrites();

  std::uint64_t cycles = 0;
  const std::uint64_t allocs_before = bench::g_allocs.load(std::memory_order_relaxed);
  for (auto _ : state) {
    loop.sim().Advance(period);
    const std::int64_t offset = observer.MeasureOffsetNs();
    if (!filter.IsFiltered(offset)) ema.AddValue(offset);
    clock.SetMeasurement(offset, loop.sim().GetPreciseTime());
    controller.SlewMasterClock();
    if (++cycles % kBlock == 0) loop.sim().ClearWrites();
  }
  const std::uint64_t allocs = bench::g_allocs.load(std::memory_order_relaxed) - allocs_before;
  state.counters["allocs_per_cycle"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(cycles));
  state.SetLabel(std::string(a.label) + (o.interval == 0 ? " 1Hz" : " 8Hz"));
}
BENCHMARK(BM_ServoCycle)->ArgsProduct({{0, 1, 2}, {0, -3}});

}  // namespace
}  // namespace quorvane::hostclocks::testing

int main(int argc, char** argv) {
  quorvane::hostclocks::testing::PrintFigures();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
