// One step of each steering algorithm and of the offset filters, as the servo cycle runs them.
// The "allocs" counter is heap allocations per step in steady state; it must stay 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "alloc_counter.h"
#include "clocksync/servo/algos/linreg.h"
#include "clocksync/servo/algos/pi.h"
#include "clocksync/servo/algos/pid.h"
#include "clocksync/servo/algos/smoothers.h"
#include "clocksync/servo/filters/ema.h"
#include "clocksync/servo/filters/filter.h"
#include "clocksync/servo/statistics/welch.h"

namespace quorvane::servo::algos {
namespace {

// Times one call of each steering algorithm, filter and statistic on made-up input. The sample
// arrays are filled before timing starts and read in a loop with a mask, so random number
// generation costs nothing in the result. Measure runs a step function through a warm-up and then
// the timed loop, and RunAlgorithm wraps a steering algorithm into such a step. The Welch test has
// its own plain loop and reports no allocation counter.
constexpr int64_t kT0 = 1'700'000'000'000'000'000;

// Noisy offsets around zero, precomputed so the generator stays out of the measurement.
std::vector<double> Offsets() {
  // The fixed seed gives the same noise on each call, so the steering algorithms are all measured
  // on one sequence.
  std::mt19937_64 rng(1);
  std::normal_distribution<double> noise(0, 1000);
  std::vector<double> v(4096);
  for (double& x : v) x = noise(rng);
  return v;
}

// Runs `step(i)` in the timed loop and reports allocations per step after a warm-up.
template <typename Step>
void Measure(benchmark::State& state, Step step) {
  // The index runs on from the warm-up into the timed loop, so the first timed step is 1000 and
  // timestamps derived from it never jump back. The counter is read after the warm-up, which
  // leaves first-use allocations out.
  int64_t i = 0;
  for (int w = 0; w < 1000; ++w) step(i++);
  const long before = bench::g_allocs.load();
  for (auto _ : state) step(i++);
  // The division keeps rare allocations visible: 5 in 1000 iterations show as 0.005.
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(bench::g_allocs.load() - before) /
                         static_cast<double>(state.iterations()));
}

void RunAlgorithm(benchmark::State& state, Algorithm& algo) {
  const auto offsets = Offsets();
  logging::AlgoLogEntry entry;
  double freq = 0;
  Measure(state, [&](int64_t i) {
    // Steps are one second apart in nanoseconds. From this base an int64_t has room for about 7.5
    // billion steps before it overflows.
    const LocalTime t(std::chrono::nanoseconds(kT0 + i * 1'000'000'000));
    // The mask works as a modulo because the array holds 4096 values, a power of two: step 4097
    // reads offsets[1]. Change both together.
    algo.CalculateFrequency(offsets[i & 4095], t, entry);
    freq = static_cast<double>(entry.Frequency);
    // The computed frequency is handed back as the clock's current one, but the next offset comes
    // from the array and does not react to it.
    algo.UpdateClockFreq(freq);
    benchmark::DoNotOptimize(freq);
  });
}

void BM_PIDStep(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count; the
  // static store is built once, while the registry and the algorithm start afresh on each call.
  static CoefficientStore store(config::kDefaultAlgoCoefficients, config::kDefaultAlgoCoefficients,
                                logging::NewLogger("AlgoCoefficientStore"));
  AlgoPIDRegistry registry;
  auto pid = NewAlgoPID(AlgoPIDOptions{.uri = "system"}, store, registry);
  RunAlgorithm(state, *pid);
}
BENCHMARK(BM_PIDStep);

void BM_PIStep(benchmark::State& state) {
  Pi pi(PiOptions{});
  RunAlgorithm(state, pi);
}
BENCHMARK(BM_PIStep);

void BM_LinRegStep(benchmark::State& state) {
  LinReg lr(0);
  RunAlgorithm(state, lr);
}
BENCHMARK(BM_LinRegStep);

void BM_OutlierFilterStep(benchmark::State& state) {
  filters::NoneGaussianFilter f(static_cast<int>(state.range(0)), true, "bench");
  std::vector<int64_t> samples(4096);
  std::mt19937_64 rng(2);
  // The remainder is cast to signed before the subtraction, giving values from -100,000 to 99,999.
  for (auto& s : samples) s = static_cast<int64_t>(rng() % 200'000) - 100'000;
  Measure(state, [&](int64_t i) { benchmark::DoNotOptimize(f.IsFiltered(samples[i & 4095])); });
}
BENCHMARK(BM_OutlierFilterStep)
    ->Arg(filters::BIG_FILTER_STRICT)
    ->Arg(filters::SMALL_FILTER)
    ->Arg(filters::BIG_FILTER_RELAXED);

void BM_EMAStep(benchmark::State& state) {
  filters::EMA ema;
  // The input is a sawtooth: it climbs from 0 to 1023, then drops back to 0.
  Measure(state, [&](int64_t i) { benchmark::DoNotOptimize(ema.AddValue(i & 1023)); });
}
BENCHMARK(BM_EMAStep);

void BM_MovingMedianStep(benchmark::State& state) {
  MovingMedian m(static_cast<int>(state.range(0)));
  std::mt19937_64 rng(3);
  std::vector<int64_t> samples(4096);
  for (auto& s : samples) s = static_cast<int64_t>(rng() % 100'000);
  Measure(state, [&](int64_t i) { benchmark::DoNotOptimize(m.Sample(samples[i & 4095])); });
}
BENCHMARK(BM_MovingMedianStep)->Arg(8)->Arg(150);

void BM_WelchTTest(benchmark::State& state) {
  StdDev a(100), b(100);
  std::mt19937_64 rng(4);
  std::normal_distribution<double> n1(0, 50), n2(10, 80);
  for (int i = 0; i < 100; ++i) {
    a.AddValue(n1(rng));
    b.AddValue(n2(rng));
  }
  // Both accumulators are filled beforehand and not changed here, so each iteration repeats the
  // same test on 100 values a side.
  for (auto _ : state) {
    auto r = stats::TwoSampleWelchTTest(a, b, stats::LocationDiffers);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_WelchTTest);

}  // namespace
}  // namespace quorvane::servo::algos

BENCHMARK_MAIN();
