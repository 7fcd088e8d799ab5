// Cost of offering an event to the event queue: with a publisher draining it (the normal case)
// and with a full queue (the drop path, where producers must not slow down).
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>

#include "common/clock.h"
#include "common/stop_signal.h"
#include "config/access.h"
#include "logging/clock_events.h"
#include "logging/zell_logger.h"

namespace quorvane::logging {
namespace {

void Discard(std::string_view) {}

// An event whose field tree owns no heap memory, so the loop measures the queue, not the tree.
zell::Event EmptyEvent() { return zell::Event{std::chrono::system_clock::time_point{}, nullptr}; }

struct Drained {
  ZellLogger logger{10000, SystemClock(), &Discard};
  StopSignal done;
  std::jthread publisher{[this] { logger.Run(done, nullptr); }};
  ~Drained() { done.Stop(); }
};

void BM_LogEventDrained(benchmark::State& state) {
  static std::unique_ptr<Drained> q;
  if (state.thread_index() == 0) q = std::make_unique<Drained>();
  for (auto _ : state) q->logger.LogEvent(EmptyEvent());
  if (state.thread_index() == 0) {
    state.counters["dropped"] = static_cast<double>(q->logger.dropped());
    q.reset();
  }
}
BENCHMARK(BM_LogEventDrained)->Threads(1)->Threads(4)->UseRealTime();

void BM_LogEventFull(benchmark::State& state) {
  static std::unique_ptr<ZellLogger> logger;
  if (state.thread_index() == 0) {
    logger = std::make_unique<ZellLogger>(1, SystemClock(), &Discard);
    logger->LogEvent(EmptyEvent());
  }
  for (auto _ : state) logger->LogEvent(EmptyEvent());
  if (state.thread_index() == 0) logger.reset();
}
BENCHMARK(BM_LogEventFull)->Threads(1)->Threads(4)->UseRealTime();

// A whole time-source event (tree building included) into a drained queue, stdout line off.
void BM_TimeSourceLog(benchmark::State& state) {
  config::GetAppConfig().clock_sync.advanced.logging.stdout_.enable = false;
  StopSignal done;
  std::jthread publisher([&] { GetZellLogger().Run(done, nullptr); });
  TimeSourceLogEntry e;
  e.Source = "192.0.2.1";
  e.LogSource = "gm1";
  e.Protocol = "ptp";
  e.Type = "primary";
  e.Offset = -1500;
  e.OnewayDelay = 2'500'000;
  e.Set = SOURCE | OFFSET | ONEWAY_DELAY | TYPE;
  for (auto _ : state) e.Log();
  done.Stop();
}
BENCHMARK(BM_TimeSourceLog);

}  // namespace
}  // namespace quorvane::logging

BENCHMARK_MAIN();
