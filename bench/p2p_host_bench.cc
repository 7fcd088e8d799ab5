// The peer-to-peer host on loopback against a host of our own: full connection set-ups (TCP,
// multistream-select, Noise XX, Yamux) per second, the round trip of a one-shot message (open,
// select, write, FIN, handler called on the far side), and Yamux throughput on one session.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "p2p/host/host.h"
#include "p2p/mux/yamux.h"

namespace quorvane::p2p {
namespace {

using Clock = std::chrono::steady_clock;

HostOptions Options(bool listen) {
  HostOptions o;
  o.identity = *PrivateKey::GenerateSecp256k1();
  if (listen) o.listen = {"/ip4/127.0.0.1/tcp/0"};
  o.high_water = 1 << 20;  // nothing trimmed while measuring
  return o;
}

// One dialling host per iteration, so every iteration is a fresh handshake with the listener.
void BM_Handshake(benchmark::State& state) {
  auto server = Host::Start(Options(true));
  if (!server.ok()) return state.SkipWithError(server.message().c_str());
  const auto addrs = (*server)->ListenAddrs();
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    auto client = Host::Start(Options(false));
    state.ResumeTiming();
    const auto t0 = Clock::now();
    if (!(*client)->Connect((*server)->id(), addrs, Clock::now() + std::chrono::seconds(5)).ok()) {
      state.SkipWithError("connect failed");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    state.PauseTiming();
    (*client)->Stop();
    state.ResumeTiming();
  }
  state.counters["handshakes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (!ms.empty()) {
    std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
  }
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OneShotRoundTrip(benchmark::State& state) {
  auto server = Host::Start(Options(true));
  auto client = Host::Start(Options(false));
  if (!server.ok() || !client.ok()) return state.SkipWithError("host start failed");
  std::mutex mu;
  std::condition_variable cv;
  int got = 0;
  (*server)->HandleOneShot("/bench/1.0.0", [&](const PeerId&, const Bytes&, const ConnAddrs&) {
    std::lock_guard lk(mu);
    ++got;
    cv.notify_all();
  });
  const auto deadline = [] { return Clock::now() + std::chrono::seconds(5); };
  if (!(*client)->Connect((*server)->id(), (*server)->ListenAddrs(), deadline()).ok()) {
    return state.SkipWithError("connect failed");
  }
  std::vector<double> us;
  int want = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!(*client)->SendOneShot((*server)->id(), "/bench/1.0.0",
                                [](auto&, auto&) { return Bytes(200, 'm'); }, deadline())) {
      state.SkipWithError("send failed");
      break;
    }
    std::unique_lock lk(mu);
    ++want;
    if (!cv.wait_until(lk, deadline(), [&] { return got >= want; })) {
      state.SkipWithError("message not delivered");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  if (!us.empty()) {
    std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
    state.counters["median_us"] = us[us.size() / 2];
  }
  (*client)->Stop();
  (*server)->Stop();
}
BENCHMARK(BM_OneShotRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Yamux alone: 1 MiB through one stream between two sessions in memory.
void BM_YamuxMebibyte(benchmark::State& state) {
  const std::string data(1 << 20, 'y');
  for (auto _ : state) {
    yamux::Observer none;
    yamux::Session a(yamux::Session::Role::kClient, &none), b(yamux::Session::Role::kServer, &none);
    const uint32_t id = *a.Open();
    (void)a.Write(id, data);
    std::size_t read = 0;
    while (read < data.size()) {
      (void)b.Receive(a.outgoing());
      a.outgoing().clear();
      read += b.Read(id).size();
      (void)a.Receive(b.outgoing());
      b.outgoing().clear();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_YamuxMebibyte);

}  // namespace
}  // namespace quorvane::p2p

BENCHMARK_MAIN();
