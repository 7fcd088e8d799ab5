// The SNTP query: one 48-byte client request over a connected UDP socket, one reply, checked and
// turned into offset and round trip. No retries and no source selection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "clocksync/clients/ntp/packet.h"
#include "common/net/address.h"
#include "common/net/udp_socket.h"
#include "common/result.h"
#include "common/stop_signal.h"

namespace quorvane::ntp {

struct QueryOptions {
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  int version = 0;                   // 0 means 4
  int port = 0;                      // 0 means 123
  int ttl = 0;                       // IP TTL / IPv6 unicast hops; 0 keeps the system's
  std::string local_address;         // bound with port 0 when not empty
  const StopSignal* stop = nullptr;  // a stop ends the wait for the reply at once
  std::function<Time()> now;         // the precise clock reading; empty: GetPreciseTime
};

struct Response {
  Time ServerTime;  // the server's transmit time
  std::chrono::nanoseconds ClockOffset{0};
  std::chrono::nanoseconds RTT{0};
  std::chrono::nanoseconds Precision{0};
  uint8_t Stratum = 0;
  uint32_t ReferenceID = 0;
  Time ReferenceTime;
  std::chrono::nanoseconds RootDelay{0};
  std::chrono::nanoseconds RootDispersion{0};
  std::chrono::nanoseconds RootDistance{0};
  uint8_t Leap = 0;
  std::chrono::nanoseconds MinError{0};
  std::string KissCode;
  std::chrono::nanoseconds Poll{0};
};

// "host:port", the host in square brackets when it is an IPv6 literal.
using net::JoinHostPort;

// Builds the request: first byte 0xC0 | version << 3 | 3, the transmit timestamp as given.
std::array<uint8_t, kPacketSize> BuildRequest(int version, uint64_t transmit);

// Checks a reply against the request it answers and derives the response. `t1` is the local time
// the request left, `t4` the local time the reply arrived; `request_transmit` is the transmit
// timestamp the request carried. Decoding is bounds-checked; a short reply is an error.
Result<Response> ParseResponse(std::span<const uint8_t> reply, uint64_t request_transmit, Time t1,
                               Time t4);

// The kiss code of a stratum-0 reply: the reference identifier's four bytes in wire order when
// all are printable ASCII, else empty.
std::string KissCode(uint32_t reference_id);

// The exchanges of one client with one server over one connected socket, kept open from poll to
// poll. The name is resolved and the socket opened on the first query and again after any
// failed one, so a reply that comes after its query gave up never meets the next request, and a
// server that moved is found again. Every query of a session passes the same options (family,
// local address, port and TTL apply when the socket opens). Not for use by two threads at once.
class Session {
 public:
  explicit Session(std::string host) : host_(std::move(host)) {}

  Result<Response> Query(const QueryOptions& options);

  const std::string& host() const { return host_; }
  // Whether a socket is open for the next query (for tests).
  bool connected() const { return sock_.has_value(); }
  // Sockets opened so far.
  uint64_t opens() const { return opens_; }

 private:
  Status Open(const QueryOptions& options);
  // Drops whatever is still queued (a duplicated reply); false when the socket reports an error.
  bool Drain();
  Result<Response> Exchange(const QueryOptions& options, int version);

  std::string host_;
  std::optional<net::UdpSocket> sock_;
  uint64_t opens_ = 0;
};

// One query to `host` (an address or a host name) over a socket of its own. Every failure is an
// error; the socket is closed whatever the outcome.
Result<Response> QueryWithOptions(const std::string& host, const QueryOptions& options);

}  // namespace quorvane::ntp
