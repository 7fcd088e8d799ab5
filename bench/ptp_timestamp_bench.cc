// The error that kernel timestamps remove from PTP exchanges, as distributions: the distance from
// the kernel's receive time to the application's reading right after the read, and from the
// application's reading right before a send to the kernel's transmit time. Measured through the
// PTP transport itself, on loopback and over a veth pair between two namespaces the benchmark
// makes (root; the veth case is skipped otherwise). One iteration is one datagram sent, received
// and returned from the error queue.
//
// Counters: rx_p50_ns / rx_p99_ns (kernel receive -> application reading) and tx_p50_ns /
// tx_p99_ns (application reading -> kernel transmit), plus allocs_per_iter over the whole path.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "clocksync/clients/ptp/udp_socket/udp_socket.h"
#include "clocksync/servo/adjusttime/clock_backend.h"
#include "support/ptp_peers.h"

namespace quorvane::ptp::udp_socket {
namespace {

constexpr int64_t kUnset = INT64_MIN;

// Keeps the latest distances; the benchmark loop waits for both of an iteration.
class TimingSink : public DatagramSink {
 public:
  bool Deliver(const MessageData& m) noexcept override {
    if (m.cmsg.ext_ts_source != SCM_SOFTWARE) {
      missing.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    if (m.msg_queue == NORMAL_QUEUE) {
      rx_ns.store((m.cmsg.app_timestamp - m.cmsg.ext_timestamp).count(), std::memory_order_release);
    } else {
      tx_kernel_ns.store(adjusttime::UnixNanos(m.cmsg.ext_timestamp), std::memory_order_release);
    }
    return true;
  }
  void Reset() {
    rx_ns.store(kUnset, std::memory_order_relaxed);
    tx_kernel_ns.store(kUnset, std::memory_order_relaxed);
  }

  std::atomic<int64_t> rx_ns{kUnset};
  std::atomic<int64_t> tx_kernel_ns{kUnset};
  std::atomic<uint64_t> missing{0};
};

int64_t Percentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

uint16_t ProbePort() {
  auto s = net::UdpSocket::Open(net::Family::kIPv6).value();
  (void)s.Bind(*net::Resolve("", 0, net::Family::kIPv6));
  return s.LocalEndpoint()->port();
}

std::unique_ptr<PTPSocket> OpenSocket(const StopSignal& done, DatagramSink& sink) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    SocketOptions o;
    o.port = ProbePort();
    o.enable_multicast = false;
    if (auto s = PTPSocket::Open(o, done, sink); s.ok()) return std::move(*s);
  }
  return nullptr;
}

// Sends from `sender` to `to`, where a socket delivering into `sink` (maybe the sender) hears it.
void Measure(benchmark::State& state, PTPSocket& sender, const net::Endpoint& to,
             TimingSink& sink) {
  std::vector<int64_t> rx, tx;
  rx.reserve(state.max_iterations);
  tx.reserve(state.max_iterations);
  std::array<uint8_t, 44> msg{};  // a Sync's size
  const long allocs_before = bench::g_allocs.load();
  for (auto _ : state) {
    sink.Reset();
    const int64_t app_send = adjusttime::UnixNanos(adjusttime::GetPreciseTime());
    if (!sender.Send(msg, to).ok()) {
      state.SkipWithError("send failed");
      break;
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int64_t r = kUnset, t = kUnset;
    while ((r = sink.rx_ns.load(std::memory_order_acquire)) == kUnset ||
           (t = sink.tx_kernel_ns.load(std::memory_order_acquire)) == kUnset) {
      if (std::chrono::steady_clock::now() > give_up) break;
    }
    if (r == kUnset || t == kUnset) {
      state.SkipWithError("no kernel timestamp within 2 s");
      break;
    }
    rx.push_back(r);
    tx.push_back(t - app_send);
  }
  const long allocs = bench::g_allocs.load() - allocs_before;
  state.counters["rx_p50_ns"] = static_cast<double>(Percentile(rx, 0.50));
  state.counters["rx_p99_ns"] = static_cast<double>(Percentile(rx, 0.99));
  state.counters["tx_p50_ns"] = static_cast<double>(Percentile(tx, 0.50));
  state.counters["tx_p99_ns"] = static_cast<double>(Percentile(tx, 0.99));
  state.counters["allocs_per_iter"] =
      state.iterations() ? static_cast<double>(allocs) / static_cast<double>(state.iterations())
                         : 0;
  state.counters["no_stamp"] = static_cast<double>(sink.missing.load());
}

void BM_KernelStampDistanceLoopback(benchmark::State& state) {
  StopSignal done;
  TimingSink sink;
  auto socket = OpenSocket(done, sink);
  if (!socket) {
    state.SkipWithError("no socket");
    return;
  }
  socket->RunSocket();
  Measure(state, *socket, net::Resolve("127.0.0.1", socket->port()).value(), sink);
  socket->Stop();
}
BENCHMARK(BM_KernelStampDistanceLoopback)->Iterations(20000)->UseRealTime();

void BM_KernelStampDistanceVeth(benchmark::State& state) {
  test_support::VethPair pair("qvptpb");
  if (!pair.ok()) {
    state.SkipWithError("cannot make namespaces and a veth pair (needs root)");
    return;
  }
  StopSignal done;
  TimingSink sink;
  std::unique_ptr<PTPSocket> receiver, sender;
  test_support::RunInNetNs(pair.a(), [&] { receiver = OpenSocket(done, sink); });
  test_support::RunInNetNs(pair.b(), [&] { sender = OpenSocket(done, sink); });
  if (!receiver || !sender) {
    state.SkipWithError("no socket");
    return;
  }
  receiver->RunSocket();
  sender->RunSocket();
  Measure(state, *sender, net::Resolve(test_support::VethPair::kAddrA, receiver->port()).value(),
          sink);
  sender->Stop();
  receiver->Stop();
}
BENCHMARK(BM_KernelStampDistanceVeth)->Iterations(20000)->UseRealTime();

}  // namespace
}  // namespace quorvane::ptp::udp_socket

BENCHMARK_MAIN();
