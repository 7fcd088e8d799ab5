// The shared timer service's arming path: re-arming one timer among `range(0)` armed ones (a
// source's expiry on each sample, a port's announce time-out on each announce), and scheduling
// then cancelling one. "allocs" counts heap allocations per operation once the slots exist.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

#include "alloc_counter.h"
#include "clocksync/servo/offsets/timers.h"

namespace quorvane::servo::offsets {
namespace {

using namespace std::chrono_literals;

// On the thread service over the real clock: the deadlines lie far out, so the thread sleeps and
// each Reset only pushes a deadline further (no wake-up), the common case.
void BM_ResetAmongArmed(benchmark::State& state) {
  ThreadTimerService timers;
  std::vector<TimerService::Id> ids;
  for (int i = 0; i < state.range(0); ++i) ids.push_back(timers.Schedule(1h + i * 1ms, [] {}));
  std::size_t k = 0;
  std::int64_t d = 0;
  const long before = bench::g_allocs.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(timers.Reset(ids[k], 2h + std::chrono::nanoseconds(++d)));
    if (++k == ids.size()) k = 0;
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(bench::g_allocs.load() - before) /
                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ResetAmongArmed)->Arg(1)->Arg(100)->Arg(10000);

// Schedule and cancel one timer among `range(0)` armed ones; the slot is reused each time.
void BM_ScheduleCancel(benchmark::State& state) {
  ThreadTimerService timers;
  for (int i = 0; i < state.range(0); ++i) timers.Schedule(1h + i * 1ms, [] {});
  const long before = bench::g_allocs.load();
  for (auto _ : state) {
    auto id = timers.Schedule(3h, [] {});
    benchmark::DoNotOptimize(timers.Cancel(id));
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(bench::g_allocs.load() - before) /
                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ScheduleCancel)->Arg(1)->Arg(100)->Arg(10000);

}  // namespace
}  // namespace quorvane::servo::offsets

BENCHMARK_MAIN();
