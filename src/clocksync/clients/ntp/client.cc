#include "clocksync/clients/ntp/client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvane::ntp {
namespace {

using std::chrono::nanoseconds;

// Closes the descriptor when the query ends, whatever the outcome.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct AddrInfo {
  addrinfo* ai = nullptr;
  ~AddrInfo() {
    if (ai) freeaddrinfo(ai);
  }
};

Result<void> Resolve(const std::string& host, int port, bool passive, AddrInfo& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  const std::string service = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &out.ai);
  if (rc != 0 || out.ai == nullptr) {
    return MakeError("lookup {}: {}", JoinHostPort(host, port), gai_strerror(rc));
  }
  return {};
}

Error Errno(std::string_view what) { return MakeError("{}: {}", what, std::strerror(errno)); }

std::chrono::nanoseconds NtpDiff(uint64_t a, uint64_t b) {
  // a - b in the 32.32 form, 0 when negative.
  if (a <= b) return nanoseconds(0);
  return NtpTimeToDuration(a - b);
}

// How long ago, on the real clock, the kernel received the datagram of `msg`: 0 without a usable
// timestamp. Measured as an interval so it applies to whichever clock backend T4 comes from.
nanoseconds KernelQueueDelay(const msghdr& msg) {
  for (const cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS ||
        c->cmsg_len < CMSG_LEN(sizeof(timespec))) {
      continue;
    }
    timespec rx;
    std::memcpy(&rx, CMSG_DATA(c), sizeof rx);
    timespec real;
    clock_gettime(CLOCK_REALTIME, &real);
    const int64_t delay = (int64_t{real.tv_sec} - rx.tv_sec) * 1'000'000'000 +
                          (int64_t{real.tv_nsec} - rx.tv_nsec);
    // A step of the real clock in between would give nonsense: ignore anything implausible.
    if (delay >= 0 && delay < 100'000'000) return nanoseconds(delay);
  }
  return nanoseconds(0);
}

}  // namespace

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

std::string KissCode(uint32_t reference_id) {
  std::string code(4, ' ');
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<uint8_t>(reference_id >> (24 - 8 * i));
    if (c < 0x20 || c > 0x7E) return "";
    code[i] = static_cast<char>(c);
  }
  return code;
}

std::array<uint8_t, kPacketSize> BuildRequest(int version, uint64_t transmit) {
  NTPMessage m;
  m.LeapVersionMode = static_cast<uint8_t>(0xC0 | (version << 3) | MODE_CLIENT);
  m.TransmitTime = transmit;
  return EncodeMessage(m);
}

Result<Response> ParseResponse(std::span<const uint8_t> reply, uint64_t request_transmit, Time t1,
                               Time t4) {
  auto decoded = DecodeMessage(reply);
  if (!decoded.ok()) return decoded.error();
  const NTPMessage& m = *decoded;

  if (t4 < t1) return MakeError("client clock ticked backwards");
  if (m.Mode() != MODE_SERVER) return MakeError("invalid mode in response");
  if (m.TransmitTime == 0) return MakeError("invalid transmit time in response");
  if (m.OriginTime != request_transmit) return MakeError("server response mismatch");
  // Signed difference: correct across the 2036 wrap.
  if (static_cast<int64_t>(m.TransmitTime - m.ReceiveTime) < 0) {
    return MakeError("server clock ticked backwards");
  }
  // An unsynchronised or rate-limiting server must never steer the clock.
  if (m.Leap() == LEAP_UNKNOWN) return MakeError("server not synchronised (leap indicator 3)");
  if (m.Stratum == 0) {
    return MakeError("kiss of death from server: {}", KissCode(m.ReferenceID));
  }
  if (m.Stratum >= 16) return MakeError("server not synchronised (stratum {})", m.Stratum);

  const Time t2 = NtpTimeToTime(m.ReceiveTime, t1);
  const Time t3 = NtpTimeToTime(m.TransmitTime, t1);
  const __int128 d21 = adjusttime::UnixNanos(t2) - static_cast<__int128>(adjusttime::UnixNanos(t1));
  const __int128 d34 = adjusttime::UnixNanos(t3) - static_cast<__int128>(adjusttime::UnixNanos(t4));
  const __int128 d41 = adjusttime::UnixNanos(t4) - static_cast<__int128>(adjusttime::UnixNanos(t1));
  const __int128 d32 = adjusttime::UnixNanos(t3) - static_cast<__int128>(adjusttime::UnixNanos(t2));

  Response r;
  r.ServerTime = t3;
  // Division of a signed integer truncates toward zero.
  r.ClockOffset = nanoseconds(static_cast<int64_t>((d21 + d34) / 2));
  const __int128 rtt = d41 - d32;
  r.RTT = nanoseconds(rtt < 0 ? 0 : static_cast<int64_t>(rtt));
  const uint64_t ntp_t1 = TimeToNtpTime(t1);
  const uint64_t ntp_t4 = ntp_t1 + (TimeToNtpTime(t4) - ntp_t1);
  r.MinError = std::max(NtpDiff(m.TransmitTime, ntp_t4), NtpDiff(ntp_t1, m.ReceiveTime));
  r.Precision = Log2SecondsToDuration(m.Precision);
  r.Poll = Log2SecondsToDuration(m.PollInterval);
  r.RootDelay = NtpTimeShortToDuration(m.RootDelay);
  r.RootDispersion = NtpTimeShortToDuration(m.RootDispersion);
  r.RootDistance = r.RootDispersion + (r.RTT + r.RootDelay) / 2;
  r.Leap = m.Leap();
  r.Stratum = m.Stratum;
  r.ReferenceID = m.ReferenceID;
  r.ReferenceTime = NtpTimeToTime(m.ReferenceTime, t1);
  return r;
}

Result<Response> QueryWithOptions(const std::string& host, const QueryOptions& options) {
  const int version = options.version == 0 ? NTP_VERSION : options.version;
  if (version < 2 || version > 4) return MakeError("invalid protocol version requested");
  auto now = [&] { return options.now ? options.now() : adjusttime::GetPreciseTime(); };
  const int port = options.port != 0 ? options.port : NTP_PORT;

  AddrInfo remote;
  if (auto r = Resolve(host, port, false, remote); !r.ok()) return r.error();
  const addrinfo* ra = remote.ai;

  Fd sock(socket(ra->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (sock.get() < 0) return Errno("socket");
  if (!options.local_address.empty()) {
    AddrInfo local;
    if (auto r = Resolve(options.local_address, 0, true, local); !r.ok()) return r.error();
    if (bind(sock.get(), local.ai->ai_addr, local.ai->ai_addrlen) != 0) return Errno("bind");
  }
  if (connect(sock.get(), ra->ai_addr, ra->ai_addrlen) != 0) return Errno("connect");
  if (options.ttl != 0) {
    const int ttl = options.ttl;
    const bool v6 = ra->ai_family == AF_INET6;
    if (setsockopt(sock.get(), v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_UNICAST_HOPS : IP_TTL,
                   &ttl, sizeof ttl) != 0) {
      return Errno("setsockopt ttl");
    }
  }
  // The kernel stamps the reply on arrival; T4 is back-dated by the time it then waited for us,
  // which takes the scheduler's wake-up latency out of the offset.
  const int on = 1;
  const bool kernel_rx = setsockopt(sock.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
  // One deadline for the whole exchange, kept on the steady clock so a clock step cannot stretch
  // or cut it.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;

  uint64_t transmit = 0;
  Time t1;
  if (getrandom(&transmit, sizeof transmit, 0) == static_cast<ssize_t>(sizeof transmit)) {
    t1 = now();
  } else {
    t1 = now();
    transmit = TimeToNtpTime(t1);
  }
  const auto request = BuildRequest(version, transmit);
  if (send(sock.get(), request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    return Errno("send");
  }

  // Larger than the header: extension fields are legal and must not truncate the read.
  std::array<uint8_t, 1024> buf;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= nanoseconds(0)) return MakeError("i/o timeout");
    pollfd fds[2] = {{sock.get(), POLLIN, 0}, {options.stop_fd, POLLIN, 0}};
    const int nfds = options.stop_fd >= 0 ? 2 : 1;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const int rc = poll(fds, nfds, static_cast<int>(std::min<int64_t>(ms, 60'000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Errno("poll");
    }
    if (nfds == 2 && fds[1].revents != 0) return MakeError("query stopped");
    if (rc == 0 || fds[0].revents == 0) continue;
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(sock.get(), &msg, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Errno("read");  // ECONNREFUSED lands here at once on a connected socket
    }
    Time t4 = now();
    if (kernel_rx) t4 -= KernelQueueDelay(msg);
    return ParseResponse(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), transmit,
                         t1, t4);
  }
}

}  // namespace quorvane::ntp
