// A 100-byte UBX frame (NAV-PVT, 92-byte payload) built with its checksum into a reused buffer,
// then read back: frame, checksum and payload record. Reports ns per frame and heap allocations
// per frame of each half; the read path must allocate nothing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "alloc_counter.h"
#include "clocksync/clients/gnss/ubx/frame.h"
#include "clocksync/clients/gnss/ubx/payloads.h"

namespace {

namespace ubx = quorvane::gnss::ubx;
using quorvane::bench::g_allocs;

// Measures writing a frame, reading one back, and the two together, all on the same synthetic
// payload. The build benchmarks clear and refill one buffer, while the parse benchmark builds its
// frame once and reads it repeatedly. Heap use is the difference of a shared counter read before
// and after the timed loop, so setup has to come before the first reading.
std::vector<uint8_t> PvtPayload() {
  std::vector<uint8_t> p(ubx::kNavPvtLength);
  // The pattern wraps at 256: bytes 0, 1 and 2 are 1, 8 and 15, and byte 37 is 260 - 256 = 4.
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7 + 1);
  return p;
}

void BM_UbxBuildNavPvtFrame(benchmark::State& state) {
  const std::vector<uint8_t> payload = PvtPayload();
  std::vector<uint8_t> frame;
  // The 100-byte frame fits this capacity and clear() keeps it, so appending never has to grow the
  // buffer inside the loop.
  frame.reserve(128);
  const long before = g_allocs.load();
  for (auto _ : state) {
    frame.clear();
    ubx::AppendFrame(frame, ubx::UBX_NAV, ubx::UBX_NAV_PVT, payload);
    benchmark::DoNotOptimize(frame.data());
  }
  state.counters["allocs_per_frame"] = benchmark::Counter(
      static_cast<double>(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
  // 100 is the 92-byte payload plus 8 bytes of sync, class, id, length and checksum.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 100);
}
BENCHMARK(BM_UbxBuildNavPvtFrame);

void BM_UbxParseNavPvtFrame(benchmark::State& state) {
  std::vector<uint8_t> frame;
  ubx::AppendFrame(frame, ubx::UBX_NAV, ubx::UBX_NAV_PVT, PvtPayload());
  // An error raised before the loop makes the library run no iterations, so a wrong size is
  // reported instead of timed.
  if (frame.size() != 100) state.SkipWithError("frame is not 100 bytes");
  const long before = g_allocs.load();
  for (auto _ : state) {
    auto f = ubx::ParseFrame(frame);
    if (!f.ok() || !f->checksum_valid) {
      state.SkipWithError("frame did not parse");
      // SkipWithError does not leave a range-for loop by itself, hence the break.
      break;
    }
    auto pvt = ubx::ReadNavPvt(f->payload);
    benchmark::DoNotOptimize(pvt->iTOW);
  }
  // Taken before the counter map is touched, since inserting an entry there can allocate and would
  // be counted.
  const long allocs = g_allocs.load() - before;
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  // This tests the total, not the average, so a single allocation in a million frames still fails
  // the run.
  if (allocs != 0) state.SkipWithError("the read path allocated");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 100);
}
BENCHMARK(BM_UbxParseNavPvtFrame);

void BM_UbxBuildAndParse(benchmark::State& state) {
  const std::vector<uint8_t> payload = PvtPayload();
  std::vector<uint8_t> frame;
  frame.reserve(128);
  for (auto _ : state) {
    frame.clear();
    ubx::AppendFrame(frame, ubx::UBX_NAV, ubx::UBX_NAV_PVT, payload);
    auto f = ubx::ParseFrame(frame);
    auto pvt = ubx::ReadNavPvt(f->payload);
    benchmark::DoNotOptimize(pvt->iTOW);
  }
  // One item is one frame built and parsed.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_UbxBuildAndParse);

}  // namespace

BENCHMARK_MAIN();
