// A UDP socket that carries kernel timestamps: every received datagram comes with the time the
// kernel took it in (SO_TIMESTAMPNS), and with software timestamping enabled each transmission's
// kernel transmit time comes back on the error queue. Receiving and reading transmit times
// allocate nothing: payloads land in the caller's buffer, addresses and control messages in the
// returned value.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/net/address.h"
#include "common/net/fd.h"
#include "common/net/wait.h"
#include "common/result.h"
#include "common/stop_signal.h"

namespace quorvane::net {

// A reading of the kernel's CLOCK_REALTIME, as the kernel stamps packets with.
using KernelTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// A clock the receive calls read as the very next thing after the datagram leaves the kernel, so
// the application's own time of arrival is as close to the read as it can be.
using ReadClock = KernelTime (*)();

// How transmit timestamps come back on the error queue: numbered records without the packet (for
// one sender that waits for its own send), or the packet itself with its kernel transmit time
// (for a socket many threads send on, whose receive loop hands each copy to the right owner).
enum class TxStamps { kIdOnly, kWithPacket };

// The control messages of one received datagram, copied out of the kernel's reply.
class ControlMessages {
 public:
  // The payload of the first control message of this level and type; empty when absent.
  std::span<const std::byte> Find(int level, int type) const;
  // The kernel had more control data than fitted (MSG_CTRUNC).
  bool truncated = false;

 private:
  friend class UdpSocket;
  alignas(cmsghdr) std::array<std::byte, 256> buf_{};
  size_t len_ = 0;
};

struct Datagram {
  std::span<const uint8_t> payload;  // in the caller's buffer
  bool truncated = false;            // the datagram was longer than the buffer
  Endpoint from;
  // When the kernel received it: from SO_TIMESTAMPING's software stamp when enabled, else from
  // SO_TIMESTAMPNS. Absent when the kernel attached neither.
  std::optional<KernelTime> kernel_time;
  // The ReadClock's reading right after the read (default when no clock was given).
  KernelTime read_time{};
  ControlMessages control;
};

// An own transmission as the error queue returns it with TxStamps::kWithPacket.
struct Loopback {
  std::span<const uint8_t> payload;       // the UDP payload sent, in the caller's buffer
  Endpoint to;                            // where it was sent (no IPv6 scope)
  std::optional<KernelTime> kernel_time;  // when it left for the device; absent without a stamp
  KernelTime read_time{};                 // as for Datagram
};

// The kernel's record of one transmission, read from the error queue.
struct TxTimestamp {
  uint32_t id = 0;  // the id Send or SendTo returned for that datagram
  KernelTime time;  // when the datagram left for the device
};

class UdpSocket {
 public:
  // A socket of `family` (kIPv4 or kIPv6; kAny opens IPv4) that asks the kernel for a receive
  // timestamp on every datagram.
  // `sys_errno`, when given, receives the errno of a failed socket call (0 otherwise).
  static Result<UdpSocket> Open(Family family, int* sys_errno = nullptr);

  int fd() const { return fd_.get(); }
  int family() const { return family_; }

  Status Bind(const Endpoint& local);
  // Fixes the peer: Send goes there and only its datagrams are received. On Linux an ICMP
  // "port unreachable" from it then fails the next Receive with "connection refused".
  Status Connect(const Endpoint& remote);
  // IP TTL or IPv6 hop limit, for unicast and multicast alike.
  Status SetTTL(int ttl);
  // Joins an IPv4 multicast group (a literal such as "224.0.1.129") on the interface that the
  // routing table picks for the group.
  // `sys_errno` as for Open.
  Status JoinMulticastV4(std::string_view group, int* sys_errno = nullptr);
  // Joins an IPv4 multicast group on the interface with index `ifindex`.
  Status JoinMulticastV4On(std::string_view group, int ifindex);
  // Multicast datagrams sent from now on leave through the interface with index `ifindex`.
  Status SetMulticastInterfaceV4(int ifindex);
  // IP_MULTICAST_LOOP: on, this host's own sockets that joined the group receive what we send.
  Status SetMulticastLoop(bool on);
  // SO_REUSEADDR and, with `port_too`, SO_REUSEPORT: set before Bind, so that a port another
  // socket of this host already holds (a system mDNS responder) can be shared.
  Status SetReuse(bool port_too);
  // SO_REUSEPORT alone, set before Bind: other sockets of the same user that set it too may bind
  // the same port.
  Status SetReusePort();
  // On a bound SO_REUSEPORT socket: every unicast datagram for the port goes to the first socket
  // that bound it (a classic BPF program on the group), so the others only send.
  Status SteerPortToFirstSocket();
  // IP_MULTICAST_ALL (IPV6_MULTICAST_ALL on an IPv6 socket): off, a socket bound to the wildcard
  // address receives only the groups it joined itself, not every group another socket of the
  // host joined on the same port.
  Status SetMulticastAll(bool on);
  // IPV6_V6ONLY: on, an IPv6 socket takes IPv6 only, so an IPv4 socket can hold the same port
  // and no IPv4-mapped address ever comes out of this one.
  Status SetV6Only(bool on);
  // The receive buffer: SO_RCVBUFFORCE, which passes the system's limit (needs CAP_NET_ADMIN),
  // else SO_RCVBUF up to that limit.
  Status SetReceiveBuffer(int bytes);

  // SO_TIMESTAMPING with software receive and transmit stamps: received datagrams carry the
  // software stamp, and every datagram sent afterwards gets an id (counting from 0) whose
  // kernel transmit time ReadTxTimestamp returns.
  // With TxStamps::kWithPacket the records carry the packet and no id: read them with
  // TryReceiveLoopback, not ReadTxTimestamp.
  Status EnableTimestamping(TxStamps tx = TxStamps::kIdOnly);
  bool timestamping() const { return timestamping_; }

  // Returns the transmission's id (meaningful with timestamping on). A short send is an error.
  Result<uint32_t> Send(std::span<const uint8_t> data);
  Result<uint32_t> SendTo(std::span<const uint8_t> data, const Endpoint& to);
  // One whole datagram to `to`, safe from any number of threads at once: one sendto and nothing
  // of this object touched (no transmit id, no lock). A short send is an error.
  Status Transmit(std::span<const uint8_t> data, const Endpoint& to) const;

  // The next datagram, waiting for it until `deadline` or a stop. Errors: "i/o timeout",
  // "stopped", or "read: <reason>". The payload is valid until the buffer is reused.
  Result<Datagram> Receive(std::span<uint8_t> buffer, const StopSignal* stop, Deadline deadline);

  // The next datagram if one is queued, without waiting (nullopt when none is); for loops that
  // poll several descriptors themselves. `clock`, when given, is read right after the read.
  // Allocates nothing unless it fails.
  Result<std::optional<Datagram>> TryReceive(std::span<uint8_t> buffer, ReadClock clock = nullptr);

  // The next own transmission waiting on the error queue (TxStamps::kWithPacket), without
  // waiting: nullopt when none is. The kernel returns the whole frame, link-layer and IP headers
  // included, so `buffer` needs room for them (64 bytes beyond the largest payload); a copy that
  // does not fit or cannot be taken apart is skipped. Records that are not timestamps are
  // skipped, and a pending socket error is cleared, so a POLLERR is always consumed.
  Result<std::optional<Loopback>> TryReceiveLoopback(std::span<uint8_t> buffer,
                                                     ReadClock clock = nullptr);

  // The kernel transmit time of transmission `id`, waiting for it until `deadline`. Records of
  // earlier transmissions still queued (their wait had timed out) are skipped. Errors as for
  // Receive; a time-out is how a missing timestamp shows, and is counted.
  Result<TxTimestamp> ReadTxTimestamp(uint32_t id, const StopSignal* stop, Deadline deadline);

  // The bound address (after Bind or Connect, with the port the kernel chose).
  Result<Endpoint> LocalEndpoint() const;

  // Fallbacks to application time: datagrams received without a kernel stamp, and transmit
  // stamps that did not arrive in time.
  uint64_t received_without_timestamp() const { return rx_no_ts_; }
  uint64_t tx_timestamp_timeouts() const { return tx_ts_timeouts_; }

 private:
  UdpSocket(Fd fd, int family) : fd_(std::move(fd)), family_(family) {}
  Result<uint32_t> Sent(ssize_t n, size_t size);
  // IP_ADD_MEMBERSHIP of `group` on interface `ifindex` (0: the route's).
  Status JoinMulticastV4Index(std::string_view group, int ifindex, int* sys_errno);

  Fd fd_;
  int family_;
  bool timestamping_ = false;
  bool tx_with_packet_ = false;
  uint32_t next_tx_id_ = 0;
  uint64_t rx_no_ts_ = 0;
  uint64_t tx_ts_timeouts_ = 0;
};

}  // namespace quorvane::net
