// Gossip fan-out among 50 of our hosts in one process on loopback: each host dials 3 others (a
// ring with chords), all follow one topic, and each iteration publishes one message from the
// next host and waits until all 50 delivered it. Reports messages/s delivered to every node,
// the median and worst delay to the last node, and the process's resident memory per node.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/host/host.h"

namespace quorvane::p2p {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kNodes = 50;
constexpr char kTopic[] = "announcement";

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void BM_GossipFanOut(benchmark::State& state) {
  const long rss_before = RssKiB();
  std::mutex mu;
  std::condition_variable cv;
  std::string current;
  int delivered = 0;
  std::vector<std::unique_ptr<Host>> hosts;
  for (int i = 0; i < kNodes; ++i) {
    HostOptions o;
    o.identity = *PrivateKey::GenerateSecp256k1();
    o.listen = {"/ip4/127.0.0.1/tcp/0"};
    o.workers = 1;
    o.high_water = 1 << 20;
    auto h = Host::Start(o);
    if (!h.ok()) return state.SkipWithError(h.message().c_str());
    (void)(*h)->Subscribe(kTopic, nullptr, [&](const pubsub::Received& r) {
      std::lock_guard lk(mu);
      if (r.data == current && ++delivered == kNodes) cv.notify_all();
    });
    hosts.push_back(std::move(*h));
  }
  for (int i = 0; i < kNodes; ++i) {
    for (int j : {(i + 1) % kNodes, (i + 7) % kNodes, (i + 19) % kNodes}) {
      (void)hosts[i]->Connect(hosts[j]->id(), hosts[j]->ListenAddrs(),
                              Clock::now() + std::chrono::seconds(10));
    }
  }
  auto send = [&](int from, const std::string& data, std::chrono::milliseconds wait) {
    {
      std::lock_guard lk(mu);
      current = data;
      delivered = 0;
    }
    (void)hosts[from]->Publish(kTopic, data);
    std::unique_lock lk(mu);
    return cv.wait_for(lk, wait, [&] { return delivered == kNodes; });
  };
  // Until the meshes formed (a few heartbeats), not every message reaches every node.
  bool ready = false;
  for (int i = 0; i < 40 && !ready; ++i)
    ready = send(i % kNodes, "warm-up " + std::to_string(i), std::chrono::milliseconds(250));
  if (!ready) return state.SkipWithError("the mesh did not form");
  const long rss_after = RssKiB();

  std::vector<double> ms;
  std::uint64_t n = 0, lost = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!send(static_cast<int>(n % kNodes), "m" + std::to_string(n), std::chrono::seconds(5))) {
      ++lost;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ++n;
  }
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
  }
  state.counters["not_everywhere"] = static_cast<double>(lost);
  state.counters["KiB_per_node"] = static_cast<double>(rss_after - rss_before) / kNodes;
  for (auto& h : hosts) h->Stop();
}
BENCHMARK(BM_GossipFanOut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace
}  // namespace quorvane::p2p

BENCHMARK_MAIN();
