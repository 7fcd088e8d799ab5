// The servo's periodic task with ten primary sources on the simulated clock: selection over the
// store's snapshot, the key indicators and the slew of the master host clock. Only the periodic
// task is timed; filing the ten fresh samples that make each cycle usable is not.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "clocksync/hostclocks/controller.h"
#include "clocksync/servo/controller/controller.h"
#include "clocksync/servo/offsets/timers.h"
#include "config/config.h"
#include "support/sim_clock.h"

namespace quorvane::servo {
namespace {

class NullSink final : public offsets::EventSink {
 public:
  void TimeSource(logging::TimeSourceLogEntry) override {}
  void Annotation(logging::AnnotationLogEntry) override {}
};

void BM_PeriodicTaskTenSources(benchmark::State& state) {
  config::Config cfg = config::DefaultConfig();
  cfg.clock_sync.adjust_clock = true;
  ManualClock truth;
  test_support::SimulatedClock sim(truth, {.drift_ppb = 10'000});
  offsets::ManualTimerService timers;
  registry::Registry registry;
  NullSink sink;
  hostclocks::ControllerOptions h;
  h.config = &cfg;
  h.backend = &sim;
  h.timer_clock = &truth;
  hostclocks::HostClockController host(h);
  ControllerOptions o;
  o.config = &cfg;
  o.mutable_config = &cfg;
  o.host = &host;
  o.backend = &sim;
  o.clock = &truth;
  o.timers = &timers;
  o.events = &sink;
  o.registry = &registry;
  Controller controller(o);

  std::string names[10];
  for (int i = 0; i < 10; ++i) names[i] = "10.0.0." + std::to_string(i + 1);
  std::int64_t n = 0;
  for (auto _ : state) {
    truth.Advance(std::chrono::seconds(1));
    for (int i = 0; i < 10; ++i) {
      offsets::SingleObservation obs;
      obs.Source = names[i];
      obs.Offset = std::chrono::nanoseconds(1'000 + 37 * i + (n % 7));
      obs.Role = offsets::PRIMARY_SOURCE;
      obs.Protocol = sources::NTP;
      obs.LocalTS = sim.GetPreciseTime();
      controller.Store().RegisterObservation(std::move(obs));
    }
    controller.Store().DrainOnce();
    while (controller.Notices().TryGet()) {
    }
    const auto start = std::chrono::steady_clock::now();
    controller.DoPeriodicTasks();
    const auto took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    ++n;
  }
}
BENCHMARK(BM_PeriodicTaskTenSources)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvane::servo

BENCHMARK_MAIN();
