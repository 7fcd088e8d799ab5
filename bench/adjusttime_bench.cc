// The timestamp path: GetPreciseTime (target < 100 ns per call), and the Linux backend's rate
// mapping. No clock is written: the backend here is built with writes refused.
#include <benchmark/benchmark.h>

#include "clocksync/servo/adjusttime/clock_backend.h"
#include "clocksync/servo/adjusttime/linux_backend.h"

namespace {

using namespace quorvane::adjusttime;

void BM_GetPreciseTime(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GetPreciseTime());
}
BENCHMARK(BM_GetPreciseTime)->ThreadRange(1, 4);

void BM_BackendGetPreciseTime(benchmark::State& state) {
  static LinuxClockBackend backend(RealKernelCalls(), /*writes_allowed=*/false);
  ClockBackend& b = backend;
  for (auto _ : state) benchmark::DoNotOptimize(b.GetPreciseTime());
}
BENCHMARK(BM_BackendGetPreciseTime);

void BM_RateRoundTrip(benchmark::State& state) {
  int64_t f = -12'345'678;
  for (auto _ : state) {
    benchmark::DoNotOptimize(KernelToRate(RateToKernel(f, 10000), 10000));
    f += 7919;
  }
}
BENCHMARK(BM_RateRoundTrip);

}  // namespace

BENCHMARK_MAIN();
