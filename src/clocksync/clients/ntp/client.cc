#include "clocksync/clients/ntp/client.h"

#include <sys/random.h>
#include <time.h>

#include "common/net/udp_socket.h"

namespace quorvane::ntp {
namespace {

using std::chrono::nanoseconds;

std::chrono::nanoseconds NtpDiff(uint64_t a, uint64_t b) {
  // a - b in the 32.32 form, 0 when negative.
  if (a <= b) return nanoseconds(0);
  return NtpTimeToDuration(a - b);
}

// How long before `real_now` (a reading of the real clock) the kernel received the reply: 0 when
// it has no stamp. An interval, so it applies to whichever clock backend T4 comes from.
nanoseconds KernelQueueDelay(const std::optional<net::KernelTime>& received,
                             net::KernelTime real_now) {
  if (!received) return nanoseconds(0);
  const nanoseconds delay = real_now - *received;
  // A step of the real clock in between would give nonsense: ignore anything implausible.
  if (delay >= nanoseconds(0) && delay < std::chrono::milliseconds(100)) return delay;
  return nanoseconds(0);
}

net::KernelTime RealNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return net::KernelTime(std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec));
}

// Whether `reply` echoes `transmit` as its origin time. Shorter datagrams are left to the decoder,
// which names their fault.
bool AnswersRequest(std::span<const uint8_t> reply, uint64_t transmit) {
  constexpr size_t kOriginOffset = 24;
  if (reply.size() < kOriginOffset + 8) return true;
  uint64_t origin = 0;
  for (size_t i = 0; i < 8; ++i) origin = (origin << 8) | reply[kOriginOffset + i];
  return origin == transmit;
}

}  // namespace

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
  Session session(host);
  return session.Query(options);
}

Status Session::Open(const QueryOptions& options) {
  sock_.reset();
  const int port = options.port != 0 ? options.port : NTP_PORT;
  auto remote = net::Resolve(host_, port);
  if (!remote.ok()) return remote.error();
  auto sock =
      net::UdpSocket::Open(remote->family() == AF_INET6 ? net::Family::kIPv6 : net::Family::kIPv4);
  if (!sock.ok()) return sock.error();
  ++opens_;
  if (!options.local_address.empty()) {
    auto local = net::Resolve(options.local_address, 0,
                              sock->family() == AF_INET6 ? net::Family::kIPv6 : net::Family::kIPv4);
    if (!local.ok()) return local.error();
    if (auto st = sock->Bind(*local); !st.ok()) return st.error();
  }
  if (auto st = sock->Connect(*remote); !st.ok()) return st.error();
  if (options.ttl != 0) {
    if (auto st = sock->SetTTL(options.ttl); !st.ok()) return st.error();
  }
  sock_.emplace(std::move(*sock));
  return OkStatus();
}

bool Session::Drain() {
  std::array<uint8_t, 64> scratch;
  for (;;) {
    auto got = sock_->TryReceive(scratch);
    if (!got.ok()) return false;
    if (!*got) return true;
  }
}

Result<Response> Session::Query(const QueryOptions& options) {
  const int version = options.version == 0 ? NTP_VERSION : options.version;
  if (version < 2 || version > 4) return MakeError("invalid protocol version requested");
  if (!sock_ || !Drain()) {
    if (auto st = Open(options); !st.ok()) return st.error();
  }
  auto response = Exchange(options, version);
  // Anything may have gone wrong with the socket or the path: start afresh next time.
  if (!response.ok()) sock_.reset();
  return response;
}

Result<Response> Session::Exchange(const QueryOptions& options, int version) {
  auto now = [&] { return options.now ? options.now() : adjusttime::GetPreciseTime(); };
  net::UdpSocket* sock = &*sock_;
  // One deadline for the whole exchange, kept on the steady clock so a clock step cannot stretch
  // or cut it.
  const net::Deadline deadline = std::chrono::steady_clock::now() + options.timeout;

  uint64_t transmit = 0;
  Time t1;
  if (getrandom(&transmit, sizeof transmit, 0) == static_cast<ssize_t>(sizeof transmit)) {
    t1 = now();
  } else {
    t1 = now();
    transmit = TimeToNtpTime(t1);
  }
  const auto request = BuildRequest(version, transmit);
  if (auto sent = sock->Send(request); !sent.ok()) return sent.error();

  // Larger than the header: extension fields are legal and must not truncate the read.
  std::array<uint8_t, 1024> buf;
  for (;;) {
    auto reply = sock->Receive(buf, options.stop, deadline);
    if (!reply.ok()) {
      if (options.stop != nullptr && options.stop->stopped()) return MakeError("query stopped");
      return reply.error();  // "connection refused" comes at once on a connected socket
    }
    // A reply to an earlier request (a duplicate the path delivered late) or a stray datagram
    // does not answer this one: wait on for ours until the deadline.
    if (!AnswersRequest(reply->payload, transmit)) continue;
    // The kernel stamped the reply on arrival: T4 is that stamp on the precise clock, which takes
    // the scheduler's wake-up latency out of the offset. A clock of the caller's gets the reading
    // back-dated by the time the reply waited.
    Time t4 = now();
    if (!options.now && reply->kernel_time) {
      t4 = adjusttime::KernelStampOnPreciseClock(*reply->kernel_time).value_or(t4);
    } else {
      // The real clock is read after the caller's: a preemption in between makes the wait look
      // longer than it was. The reply came after the request went out, so T4 is never put before
      // T1.
      t4 -= std::min(KernelQueueDelay(reply->kernel_time, RealNow()),
                     std::max(t4 - t1, nanoseconds(0)));
    }
    return ParseResponse(reply->payload, transmit, t1, t4);
  }
}

}  // namespace quorvane::ntp
