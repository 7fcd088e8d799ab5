// 100 switches polled once a second by one agent: what one poll ("show ptp" + "show hostname"
// through the eAPI client, mapping and the event) costs in CPU, and what the 100 pollers hold in
// memory. The switches are fake command APIs on loopback (4 servers, 25 pollers each); the CPU
// figure is the process's, so it includes the fakes' side of each exchange.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "clocksync/clients/vendors/arista/device.h"
#include "support/eapi_fake.h"

namespace {

using namespace quorvane;
using test_support::FakeSwitch;

long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_Poll100Switches(benchmark::State& state) {
  test_support::UnsetProxyEnvironment();
  constexpr int kDevices = 100;
  std::vector<std::unique_ptr<FakeSwitch>> fakes;
  for (int i = 0; i < 4; ++i) {
    fakes.push_back(std::make_unique<FakeSwitch>(
        FakeSwitch::Kind::kTcp,
        std::vector<test_support::EapiReply>{{200, test_support::SwitchReplyBody()}}));
    if (!fakes.back()->ok()) {
      state.SkipWithError("fake switch did not start");
      return;
    }
  }
  StopSignal done;
  std::size_t events = 0;
  const long rss_before = RssKb();
  std::vector<std::unique_ptr<vendors::arista::AristaDevice>> devices;
  for (int i = 0; i < kDevices; ++i) {
    config::ExternalDevice e;
    e.vendor = "arista_eos";
    e.host = "127.0.0.1";
    e.port = static_cast<std::uint16_t>(fakes[i % fakes.size()]->port());
    e.transport = "http";
    vendors::arista::AristaOptions o;
    o.publish = [&events](const logging::ExternalDeviceLogEntry&) { ++events; };
    devices.push_back(std::make_unique<vendors::arista::AristaDevice>(done, e, o));
    if (!devices.back()->Connect().ok()) {
      state.SkipWithError("connect failed");
      return;
    }
  }
  // One warm-up round opens the connections.
  for (auto& d : devices) d->PollOnce();
  const long rss_pollers = RssKb() - rss_before;

  double cpu = 0;
  std::size_t polls = 0;
  for (auto _ : state) {
    const double c0 = CpuSeconds();
    for (auto& d : devices) d->PollOnce();
    cpu += CpuSeconds() - c0;
    polls += kDevices;
  }
  state.counters["cpu_us_per_poll"] = polls ? cpu / static_cast<double>(polls) * 1e6 : 0;
  // Once a second for every switch: the share of one core the pollers take.
  state.counters["core_share_at_1Hz_pct"] =
      polls ? cpu / static_cast<double>(polls) * kDevices * 100 : 0;
  state.counters["rss_kb_100_pollers_and_fakes"] = static_cast<double>(rss_pollers);
  state.counters["events"] = static_cast<double>(events);
  state.SetItemsProcessed(static_cast<int64_t>(polls));
}
BENCHMARK(BM_Poll100Switches)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
