// The SecureSync poller's cost: decoding one status reply, and steady-state polling of many
// devices against one loopback fake (one request per device per tick). Reports allocations per
// decode, process CPU per poll (the fake runs in this process too, so it is an upper bound) and the
// resident memory each poller adds.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <vector>

#include "alloc_counter.h"
#include "clocksync/clients/vendors/orolia/device.h"
#include "clocksync/clients/vendors/orolia/replies.h"
#include "clocksync/clients/vendors/securesync_fake.h"

namespace {

using namespace quorvane;

constexpr std::string_view kOscillator =
    R"({"status":[{"FidOscillator":{"state":"3","phase_error":"-12","mfrmdl":"M","state_ldescription":"Locked","type_ldescription":"OCXO","extra":"x"}}],"supervisor":[],"temperature":"40","sys_temp":41.5,"cpu_temp":50.25})";

void BM_DecodeOscillator(benchmark::State& state) {
  const long before = bench::g_allocs.load();
  for (auto _ : state) benchmark::DoNotOptimize(vendors::orolia::DecodeOscillator(kOscillator));
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(bench::g_allocs.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DecodeOscillator);

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long RssKiB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One iteration is one tick of every device.
void BM_PollDevices(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  test_support::FakeSecureSync fake;
  StopSignal done;
  config::ExternalDevice e;
  e.vendor = "orolia_securesync";
  e.host = "127.0.0.1";
  e.port = static_cast<std::uint16_t>(fake.port());
  e.transport = "http";
  e.username = "admin";
  e.password = "pw";
  const long rss0 = RssKiB();
  std::vector<std::unique_ptr<vendors::orolia::OroliaDevice>> devices;
  for (int i = 0; i < n; ++i) {
    vendors::orolia::DeviceOptions o;
    o.publish = [](const logging::ExternalGMDeviceLogEntry& x) { benchmark::DoNotOptimize(&x); };
    devices.push_back(vendors::orolia::NewDevice(done, e, std::move(o)));
    devices.back()->DoPeriodic();  // login, discovery and the first card reads
  }
  const long rss1 = RssKiB();
  fake.TakeSeen();
  const double cpu0 = ProcessCpuSeconds();
  std::int64_t polls = 0;
  for (auto _ : state) {
    for (auto& d : devices) d->DoPeriodic();
    polls += n;
    fake.TakeSeen();
  }
  state.counters["cpu_us/poll"] = (ProcessCpuSeconds() - cpu0) * 1e6 / static_cast<double>(polls);
  state.counters["rss_KiB/device"] = static_cast<double>(rss1 - rss0) / n;
  state.SetItemsProcessed(polls);
}
BENCHMARK(BM_PollDevices)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
