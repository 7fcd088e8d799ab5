// One whole NTP query over loopback (resolve, socket, send, kernel-stamped receive, checks) against
// an in-process server thread that answers every request at once.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "clocksync/clients/ntp/client.h"
#include "clocksync/clients/ntp/packet.h"

namespace {

using namespace quorvane::ntp;

class Server {
 public:
  Server() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one; getsockname then reads it back
    // for port().
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 50'000};
    // recvfrom gives up after 50 ms so that Loop looks at stop_ again. Without the timeout an idle
    // server would block forever and the join in the destructor would never return.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Loop(); });
  }
  // The thread must have ended before the descriptor is closed, since Loop uses it until it sees
  // stop_.
  ~Server() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  void Loop() {
    while (!stop_) {
      uint8_t buf[128];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // This skips both the -1 of a timeout and datagrams shorter than the 48-byte NTP header, so
      // bytes 40 to 47 read below were really received.
      if (n < 48) continue;
      NTPMessage m;
      m.LeapVersionMode = 0x24;
      m.Stratum = 2;
      // Bytes 40 to 47 hold the client's transmit timestamp, which a server echoes as the origin;
      // it arrives big-endian.
      std::memcpy(&m.OriginTime, buf + 40, 8);
      m.OriginTime = be64toh(m.OriginTime);
      m.ReceiveTime = TimeToNtpTime(quorvane::adjusttime::GetPreciseTime());
      // One unit is 2^-32 s, about 0.23 ns, enough to put transmit after receive.
      m.TransmitTime = m.ReceiveTime + 1;
      const auto reply = EncodeMessage(m);
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_QueryLoopback(benchmark::State& state) {
  Server server;
  QueryOptions o;
  o.port = server.port();
  o.timeout = std::chrono::seconds(2);
  o.ttl = 64;
  int64_t failed = 0;
  for (auto _ : state) {
    auto r = QueryWithOptions("127.0.0.1", o);
    // Failed queries stay in the timing, so read the time together with this counter.
    if (!r.ok()) ++failed;
    benchmark::DoNotOptimize(r);
  }
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_QueryLoopback)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
