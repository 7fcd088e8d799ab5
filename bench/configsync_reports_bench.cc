// Cost of building the telemetry and inventory bodies the config-sync agent posts, with a full
// servo snapshot, receiver reports and a temperature tree of 32 sensors. The goal is well under
// 10 ms each; the real host facts (globs, the address probe) are included in the inventory run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "configsync/reports.h"

namespace quorvane::configsync {
namespace {

namespace fs = std::filesystem;

// A /sys-like tree of 24 zones and 2 monitors of 4 inputs each, removed at exit.
class Tree {
 public:
  Tree() {
    char tmpl[] = "/tmp/qv-bench-sys.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (int i = 0; i < 24; ++i) {
      fs::path z = root_ / "class/thermal" / ("thermal_zone" + std::to_string(i));
      fs::create_directories(z);
      std::ofstream(z / "type") << (i == 0 ? "cpu-thermal" : "zone" + std::to_string(i % 5));
      std::ofstream(z / "temp") << 40000 + i * 123;
    }
    for (int h = 0; h < 2; ++h) {
      fs::path d = root_ / "class/hwmon" / ("hwmon" + std::to_string(h));
      fs::create_directories(d);
      std::ofstream(d / "name") << "chip" << h;
      for (int k = 1; k <= 4; ++k) {
        std::ofstream(d / ("temp" + std::to_string(k) + "_input")) << 35000 + k;
        std::ofstream(d / ("temp" + std::to_string(k) + "_label")) << "Core " << k;
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string root() const { return root_.string(); }

 private:
  fs::path root_;
};

void BM_Telemetry(benchmark::State& state) {
  Tree tree;
  TelemetrySources s;
  s.temperature_root = tree.root();
  s.snapshot = [] {
    servo::offsets::TelemetrySnapshot snap;
    snap.Valid = true;
    snap.MedianOffsetNs = 1234;
    snap.SourceProtocol = "ptp";
    snap.SourcesActive = 4;
    for (int i = 0; i < 8; ++i) snap.Sources.push_back({"ptp", "eth0", 100 * i, "primary", i < 4});
    return snap;
  };
  s.sat_counts = [] { return SatCounts{30, 22}; };
  s.sats_by_constellation = [] {
    return std::map<std::string, int>{{"gps", 10}, {"galileo", 8}, {"glonass", 6}, {"beidou", 6}};
  };
  s.holdover_reports = [] {
    HoldoverReport h;
    h.uri = "cg://0";
    h.state = "locked";
    h.since = std::chrono::system_clock::now();
    h.last_read_at = h.since;
    return std::vector<HoldoverReport>(4, h);
  };
  s.security_reports = [] { return std::vector<SecurityReport>{{false, false, false}}; };
  for (auto _ : state) benchmark::DoNotOptimize(CollectTelemetry(s));
}
BENCHMARK(BM_Telemetry)->Unit(benchmark::kMicrosecond);

void BM_Inventory(benchmark::State& state) {
  InventorySources s;
  s.collect = [] { return hostinventory::Collect("", ""); };
  s.receiver_identities = [] {
    return std::vector<hostinventory::GNSSReceiver>(
        2, {"ubx:///dev/ttyS0", "ubx", "ZED-F9T", "0123456789", "abcdef"});
  };
  for (auto _ : state) benchmark::DoNotOptimize(CollectInventory(s));
}
BENCHMARK(BM_Inventory)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvane::configsync

BENCHMARK_MAIN();
