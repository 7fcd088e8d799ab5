// The peer-to-peer host on loopback against a host of our own: full connection set-ups (TCP,
// multistream-select, Noise XX, Yamux) per second, the round trip of a one-shot message (open,
// select, write, FIN, handler called on the far side), Yamux throughput on one session, and the
// resident memory of a host holding many open connections.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "p2p/host/host.h"
#include "p2p/mux/multistream.h"
#include "p2p/mux/yamux.h"
#include "p2p/noise/noise.h"

namespace quorvane::p2p {
namespace {

using Clock = std::chrono::steady_clock;

HostOptions Options(bool listen) {
  // Each call generates a new key, so two hosts in one process never share an identity. Port 0
  // lets the system pick a free port, so callers must read the real address from ListenAddrs.
  HostOptions o;
  o.identity = *PrivateKey::GenerateSecp256k1();
  if (listen) o.listen = {"/ip4/127.0.0.1/tcp/0"};
  o.high_water = 1 << 20;  // nothing trimmed while measuring
  return o;
}

// One dialling host per iteration, so every iteration is a fresh handshake with the listener.
void BM_Handshake(benchmark::State& state) {
  // One listener serves the whole run. Client start and stop fall in paused sections, which leaves
  // Connect as the timed work.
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
    // A full sort is not needed for the median. With an even count this takes the upper of the two
    // middle values: for 4 samples, index 2, the third smallest.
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
  // Written by the handler and read by the loop below, so it is touched only under mu.
  int got = 0;
  (*server)->HandleOneShot("/bench/1.0.0", [&](const PeerId&, const Bytes&, const ConnAddrs&) {
    std::lock_guard lk(mu);
    ++got;
    cv.notify_all();
  });
  // A lambda rather than a value, so each wait gets its own 5 seconds from the moment of the call.
  const auto deadline = [] { return Clock::now() + std::chrono::seconds(5); };
  if (!(*client)->Connect((*server)->id(), (*server)->ListenAddrs(), deadline()).ok()) {
    return state.SkipWithError("connect failed");
  }
  std::vector<double> us;
  int want = 0;
  for (auto _ : state) {
    // The far side never replies. Both hosts live in this process, so one clock can time from the
    // send until the handler has run.
    const auto t0 = Clock::now();
    if (!(*client)->SendOneShot((*server)->id(), "/bench/1.0.0",
                                [](auto&, auto&) { return Bytes(200, 'm'); }, deadline())) {
      state.SkipWithError("send failed");
      break;
    }
    std::unique_lock lk(mu);
    ++want;
    // Both counters are running totals, and the predicate is checked before sleeping. A message
    // handled before this wait begins, say got already 3 when want becomes 3, is therefore not
    // missed.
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
    // Declared before the sessions that hold its address, so it is destroyed after them.
    yamux::Observer none;
    yamux::Session a(yamux::Session::Role::kClient, &none), b(yamux::Session::Role::kServer, &none);
    const uint32_t id = *a.Open();
    (void)a.Write(id, data);
    std::size_t read = 0;
    // Each turn carries a's bytes to b, reads them there, then carries b's bytes back. The return
    // leg matters: a Yamux sender may not exceed its stream window, so it needs b's window updates
    // to finish. Each buffer is cleared after delivery, or the same frames would be fed in twice.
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

// ---- 1,000 connections ----

// A bare dialer for the memory benchmark's child process: TCP, "/noise", the XX handshake with
// a fresh identity, "/yamux/1.0.0". It then holds the socket and reads nothing.
class BareDialer {
 public:
  // Connects at once. A failure is only recorded in ok_, and Upgrade then returns false.
  explicit BareDialer(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A receive that gets nothing for 10 seconds fails, so a silent host cannot block the child
    // forever.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  }
  BareDialer(const BareDialer&) = delete;
  ~BareDialer() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Upgrade() {
    if (!ok_ || !Select(kNoiseProtocolId, false)) return false;
    NoiseHandshake::Options o;
    o.identity = *PrivateKey::GenerateSecp256k1();
    auto hs = NoiseHandshake::Create(std::move(o));
    if (!hs.ok()) return false;
    Bytes out;
    if (!hs->Start(out).ok() || !Send(out)) return false;
    // Bytes that arrived behind the multistream answer already belong to the handshake, so they
    // are fed before anything more is received.
    Bytes in = std::move(raw_);
    while (!hs->complete()) {
      out.clear();
      if (!in.empty() && !hs->Feed(in, out).ok()) return false;
      // Cleared even if the message was incomplete, so this relies on Feed keeping partial input
      // itself.
      in.clear();
      if (!out.empty() && !Send(out)) return false;
      // The dialer sends the last XX message, so completion can come right after a Send. Another
      // Recv here would wait for bytes the handshake does not need.
      if (hs->complete()) break;
      if (!Recv(in)) return false;
    }
    noise_ = hs->TakeTransport();
    // Anything received past the handshake is ciphertext for the new transport. In raw_ it is
    // decrypted first by the Select that follows.
    raw_ = hs->TakeLeftover();
    return Select("/yamux/1.0.0", true);
  }

 private:
  bool Send(std::string_view b) {
    // A short send counts as failure. MSG_NOSIGNAL turns a closed peer into an error return
    // instead of a SIGPIPE that would end the process.
    return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }
  bool Recv(Bytes& into) {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Zero means the peer closed; negative covers errors and the receive timeout.
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  bool Select(const std::string& protocol, bool secure) {
    multistream::Dialer d({protocol});
    Bytes out, plain;
    d.Start(out);
    if (secure) {
      Bytes wire;
      if (!noise_.Encrypt(out, wire).ok() || !Send(wire)) return false;
    } else if (!Send(out)) {
      return false;
    }
    // The first pass works on what raw_ already holds, possibly nothing, and Recv is called only
    // if that does not settle the selection.
    for (;;) {
      Bytes in = std::move(raw_);
      // A moved-from string has unspecified contents, and Recv appends to this one.
      raw_.clear();
      if (secure) {
        if (!noise_.Decrypt(in, plain).ok()) return false;
        in = std::move(plain);
        plain.clear();
      }
      out.clear();
      const auto st = d.Feed(in, out);
      if (st == multistream::State::kFailed) return false;
      if (st == multistream::State::kSelected) {
        // In the clear, the remainder is the start of the Noise exchange and must be kept. After
        // the secure selection nothing more is read, so there it is dropped.
        if (!secure) raw_ = d.TakeRemainder();
        return true;
      }
      if (!Recv(raw_)) return false;
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  NoiseTransport noise_;
  // Received but unprocessed bytes: plaintext before the Noise handshake, ciphertext after it.
  Bytes raw_;
};

// The second field of statm is the resident size in pages: 2560 pages of 4096 bytes give 10240
// KiB. Returns 0 if the file cannot be read.
long ResidentKiB() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The dialers live in a child process, so the resident memory read here is the host's alone.
// 100 connections by default so CI's smoke run stays short; QV_P2P_BENCH_CONNECTIONS=1000 gives
// the figure the host is held to (under 50 MB resident for 1,000).
void BM_ConnectionsMemory(benchmark::State& state) {
  const char* env = std::getenv("QV_P2P_BENCH_CONNECTIONS");
  // Text that is not a number parses as 0 and is raised to 1.
  const int n = env ? std::max(1, std::atoi(env)) : 100;
  for (auto _ : state) {
    // One pipe gives the child the port and later, by being closed, the signal to exit. The other
    // returns the number of upgraded connections.
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return state.SkipWithError("pipe");
    // Forked before the host starts, so the child inherits none of its threads or memory.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      uint16_t port = 0;
      if (::read(to_child[0], &port, sizeof port) != sizeof port) ::_exit(1);
      std::vector<std::unique_ptr<BareDialer>> held;
      int up = 0;
      for (int i = 0; i < n; ++i) {
        held.push_back(std::make_unique<BareDialer>(port));
        up += held.back()->Upgrade() ? 1 : 0;
      }
      (void)::write(from_child[1], &up, sizeof up);
      char c;
      (void)::read(to_child[0], &c, 1);  // held until the parent is done measuring
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    HostOptions o = Options(true);
    // Room above n, so the connection limit does not turn dialers away: 1,064 for 1,000.
    o.max_connections = static_cast<std::size_t>(n) + 64;
    const long before = ResidentKiB();
    auto host = Host::Start(o);
    if (!host.ok()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return state.SkipWithError(host.message().c_str());
    }
    const uint16_t port = (*host)->ListenAddrs().at(0).TcpEndpoint()->port;
    (void)::write(to_child[1], &port, sizeof port);
    int up = 0;
    (void)::read(from_child[0], &up, sizeof up);
    // A dialer can finish its side before the host has counted the connection, so the count gets
    // time to catch up.
    const auto until = Clock::now() + std::chrono::seconds(30);
    while ((*host)->ConnectionCount() < static_cast<std::size_t>(up) && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::size_t open = (*host)->ConnectionCount();
    // Must be read before the pipe is closed below, since that lets the child exit and drop its
    // connections.
    const long after = ResidentKiB();
    ::close(to_child[1]);
    ::waitpid(pid, nullptr, 0);
    ::close(from_child[0]);
    (*host)->Stop();
    if (up != n || open != static_cast<std::size_t>(n)) {
      state.SkipWithError("not every connection opened");
      break;
    }
    state.counters["connections"] = static_cast<double>(open);
    state.counters["rss_total_MiB"] = static_cast<double>(after) / 1024.0;
    state.counters["rss_growth_MiB"] = static_cast<double>(after - before) / 1024.0;
    // The growth includes the host's own fixed cost, so small counts overstate the figure: 3,000
    // KiB over 100 connections shows as 30 each.
    state.counters["KiB_per_conn"] = static_cast<double>(after - before) / static_cast<double>(n);
  }
}
BENCHMARK(BM_ConnectionsMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvane::p2p

BENCHMARK_MAIN();
