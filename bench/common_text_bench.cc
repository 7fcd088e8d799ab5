// Cost of the Go-compatible text helpers on the paths that run per sample or per log line.
#include <benchmark/benchmark.h>

#include <chrono>

#include "common/duration.h"
#include "common/gofmt.h"
#include "common/json_writer.h"

namespace quorvane {
namespace {

// The object mixes floats, a large integer, booleans, a nested array and a string with <, & and >,
// which Go's own encoder escapes by default.
void BM_AppendJSONSample(benchmark::State& state) {
  nlohmann::json sample = {{"offset", -123.456},  {"delay", 2.5e-7},      {"source", "ptp/domain0"},
                           {"state", "LOCKED"},   {"seq", 123456789},     {"ok", true},
                           {"note", "a<b & c>d"}, {"steps", {1, 2, 3, 4}}};
  std::string out;
  for (auto _ : state) {
    // Emptying the string each round stops it from growing without bound and lets later rounds
    // reuse its storage, so the loop times encoding more than allocation.
    out.clear();
    AppendJSON(out, sample);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendJSONSample);

void BM_FormatDuration(benchmark::State& state) {
  // This is 1 h 2 min 3.500000123 s, so all three units and a nine-digit fraction are in play.
  auto d = std::chrono::nanoseconds(3723500000123);
  for (auto _ : state) benchmark::DoNotOptimize(FormatDuration(d));
}
BENCHMARK(BM_FormatDuration);

void BM_ParseDuration(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseDuration("1h2m3.5s"));
}
BENCHMARK(BM_ParseDuration);

void BM_FormatFloat(benchmark::State& state) {
  double v = 1234.56789;
  for (auto _ : state) benchmark::DoNotOptimize(FormatFloat(v));
}
BENCHMARK(BM_FormatFloat);

void BM_FormatLocalRFC3339Millis(benchmark::State& state) {
  auto t = std::chrono::system_clock::now();
  for (auto _ : state) {
    // The time moves on so that no two calls format the same instant; the second changes once in
    // 1000 rounds.
    t += std::chrono::milliseconds(1);
    benchmark::DoNotOptimize(FormatLocalRFC3339Millis(t));
  }
}
BENCHMARK(BM_FormatLocalRFC3339Millis);

void BM_FormatRFC3339Nano(benchmark::State& state) {
  auto t = std::chrono::system_clock::now();
  for (auto _ : state) {
    // The odd step alters the low digits each round and crosses a second about every 810 rounds.
    t += std::chrono::nanoseconds(1234567);
    benchmark::DoNotOptimize(FormatRFC3339Nano(t));
  }
}
BENCHMARK(BM_FormatRFC3339Nano);

}  // namespace
}  // namespace quorvane

BENCHMARK_MAIN();
