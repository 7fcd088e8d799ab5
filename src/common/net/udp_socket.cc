/*
 * Wraps a Linux UDP socket so that datagrams travel with the kernel's own send and receive times.
 * Thin setsockopt wrappers configure the socket after Open. On the way in, TryReceive lets recvmsg
 * fill a Datagram, then digs the stamp out of its control messages. On the way out, Sent hands out
 * an id that ReadTxTimestamp matches against error-queue records, while TryReceiveLoopback instead
 * recovers payload and destination from the returned frame. The mode given to EnableTimestamping
 * decides which of these two readers applies.
 */
#include "common/net/udp_socket.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/filter.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>

#include "common/atomic_file.h"

namespace quorvane::net {
namespace {

// IPV6_MULTICAST_ALL (Linux 4.20), which the C library's headers do not all name.
constexpr int kIPv6MulticastAll = 29;

// Takes the errno as an argument, so a caller can save it before doing anything that might change
// it.
Error Failed(std::string_view what, int err) { return MakeError("{}: {}", what, ErrnoText(err)); }

KernelTime FromTimespec(const timespec& ts) {
  return KernelTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// A zero software stamp means the kernel had none for this packet.
std::optional<KernelTime> SoftwareStamp(std::span<const std::byte> scm_timestamping) {
  if (scm_timestamping.size() < sizeof(scm_timestamping)) return std::nullopt;
  timespec ts[3];
  std::memcpy(ts, scm_timestamping.data(), sizeof ts);
  if (ts[0].tv_sec == 0 && ts[0].tv_nsec == 0) return std::nullopt;
  // Slot 0 of the kernel's three stamps is the software one; slot 2 is for raw hardware stamps,
  // which EnableTimestamping does not ask for.
  return FromTimespec(ts[0]);
}

// Reads a big-endian field without a bounds check, so callers check the length first. Bytes 0x00
// 0x7B give 123.
uint16_t Be16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// The UDP payload and destination in a frame as the error queue returns it: link-layer header
// (14 bytes on Ethernet, veth and lo; other devices differ), IP header, UDP header, payload. The
// IP header is found where its lengths agree with the frame's and the UDP header's, which a
// link-layer header does not fake.
bool LocateIPv4(std::span<const uint8_t> f, size_t at, std::span<const uint8_t>* payload,
                Endpoint* to) {
  // 28 bytes are the shortest IPv4 header (20) plus the UDP header (8), so the fixed fields read
  // below are inside the frame.
  if (f.size() < at + 28 || f[at] >> 4 != 4 || f[at + 9] != IPPROTO_UDP) return false;
  // The low four bits count 32-bit words: 5 means a 20-byte header, and options raise it to at
  // most 60.
  const size_t ihl = static_cast<size_t>(f[at] & 0x0F) * 4;
  const size_t total = Be16(f, at + 2);
  // The IP packet must end exactly where the frame does. With 48 payload bytes behind a 14-byte
  // link header the frame has 90 bytes, and total must be 90 - 14 = 76. Requiring ihl + 8 also
  // keeps the UDP header reads in bounds when there are options.
  if (ihl < 20 || total != f.size() - at || total < ihl + 8) return false;
  const size_t udp = at + ihl;
  // The UDP length covers its own header and the payload: 76 - 20 = 56 in the same example. The
  // outputs are written only after this last check, so a rejected offset leaves them untouched.
  if (Be16(f, udp + 4) != total - ihl) return false;
  *to = Endpoint{};
  auto* a = reinterpret_cast<sockaddr_in*>(&to->storage);
  a->sin_family = AF_INET;
  std::memcpy(&a->sin_addr, &f[at + 16], 4);
  // Be16 yields host order and sockaddr wants network order, hence the conversion back.
  a->sin_port = htons(Be16(f, udp + 2));
  to->size = sizeof(sockaddr_in);
  *payload = f.subspan(udp + 8);
  return true;
}

bool LocateIPv6(std::span<const uint8_t> f, size_t at, std::span<const uint8_t>* payload,
                Endpoint* to) {
  // The next-header byte must be UDP itself, so a packet with extension headers is not recognised.
  // 48 bytes are the fixed IPv6 header (40) plus the UDP header (8).
  if (f.size() < at + 48 || f[at] >> 4 != 6 || f[at + 6] != IPPROTO_UDP) return false;
  const size_t plen = Be16(f, at + 4);
  // Unlike IPv4's total length, this field leaves out the 40-byte header: 48 payload bytes give
  // 56, in a frame of 14 + 40 + 56 = 110.
  if (plen != f.size() - at - 40 || plen < 8) return false;
  const size_t udp = at + 40;
  if (Be16(f, udp + 4) != plen) return false;
  *to = Endpoint{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&to->storage);
  a->sin6_family = AF_INET6;
  std::memcpy(&a->sin6_addr, &f[at + 24], 16);
  a->sin6_port = htons(Be16(f, udp + 2));
  to->size = sizeof(sockaddr_in6);
  *payload = f.subspan(udp + 8);
  return true;
}

bool LocateUdpPayload(std::span<const uint8_t> frame, std::span<const uint8_t>* payload,
                      Endpoint* to) {
  constexpr size_t kLikely = 14;
  constexpr size_t kMaxLinkHeader = 64;
  auto at = [&](size_t off) {
    return LocateIPv4(frame, off, payload, to) || LocateIPv6(frame, off, payload, to);
  };
  // The common header size goes first, so Ethernet-like devices need no scan; otherwise the
  // offsets 0 to 64 are tried in ascending order and the first match wins.
  if (at(kLikely)) return true;
  for (size_t off = 0; off <= kMaxLinkHeader; ++off) {
    if (off != kLikely && at(off)) return true;
  }
  return false;
}

// Signed distance between two ids of the wrapping transmit counter.
int32_t IdDistance(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

}  // namespace

// Rebuilds a msghdr over the saved bytes so the CMSG macros can walk them; the const_cast only
// satisfies the field's type, as nothing is written. The result points into buf_, so it must not
// outlive this object or its reuse for another read. With len_ at 0 there is no first header and
// the result is empty.
std::span<const std::byte> ControlMessages::Find(int level, int type) const {
  msghdr msg{};
  msg.msg_control = const_cast<std::byte*>(buf_.data());
  msg.msg_controllen = len_;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != level || c->cmsg_type != type) continue;
    const auto* data = reinterpret_cast<const std::byte*>(CMSG_DATA(c));
    const size_t header = static_cast<size_t>(data - reinterpret_cast<const std::byte*>(c));
    // cmsg_len includes the header, so a smaller value would wrap the unsigned subtraction below.
    // On 64-bit Linux a timespec message has length 32 and header 16, leaving 16 bytes of data.
    if (c->cmsg_len < header) return {};
    return {data, c->cmsg_len - header};
  }
  return {};
}

Result<UdpSocket> UdpSocket::Open(Family family, int* sys_errno) {
  const int af = family == Family::kIPv6 ? AF_INET6 : AF_INET;
  // The socket stays in blocking mode: the reads pass MSG_DONTWAIT themselves, while a send may
  // wait for room in the send buffer.
  Fd fd(::socket(af, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (sys_errno != nullptr) *sys_errno = fd.valid() ? 0 : errno;
  if (!fd.valid()) return Failed("socket", errno);
  const int on = 1;
  // Asked for at once, so received datagrams can be stamped even if EnableTimestamping is never
  // called. A failure here closes the socket through fd and leaves *sys_errno at 0, since that
  // reports only the socket call.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    return Failed("setsockopt SO_TIMESTAMPNS", errno);
  }
  return UdpSocket(std::move(fd), af);
}

Status UdpSocket::Bind(const Endpoint& local) {
  if (::bind(fd(), local.addr(), local.size) != 0) return Failed("bind", errno);
  return OkStatus();
}

Status UdpSocket::Connect(const Endpoint& remote) {
  if (::connect(fd(), remote.addr(), remote.size) != 0) return Failed("connect", errno);
  return OkStatus();
}

Status UdpSocket::SetTTL(int ttl) {
  const bool v6 = family_ == AF_INET6;
  const int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
  // The kernel keeps separate values for unicast and multicast, and multicast starts at 1; setting
  // only the first would keep group traffic on the local link. If the second call fails, the first
  // setting stays.
  if (::setsockopt(fd(), level, v6 ? IPV6_UNICAST_HOPS : IP_TTL, &ttl, sizeof ttl) != 0 ||
      ::setsockopt(fd(), level, v6 ? IPV6_MULTICAST_HOPS : IP_MULTICAST_TTL, &ttl, sizeof ttl) !=
          0) {
    return Failed("setsockopt ttl", errno);
  }
  return OkStatus();
}

Status UdpSocket::JoinMulticastV4(std::string_view group, int* sys_errno) {
  // Index 0: the kernel picks the interface of the route to the group.
  return JoinMulticastV4Index(group, 0, sys_errno);
}

Status UdpSocket::JoinMulticastV4On(std::string_view group, int ifindex) {
  return JoinMulticastV4Index(group, ifindex, nullptr);
}

Status UdpSocket::JoinMulticastV4Index(std::string_view group, int ifindex, int* sys_errno) {
  // Cleared first, so a refusal of the arguments below leaves 0 and only a failed kernel call
  // leaves an errno.
  if (sys_errno != nullptr) *sys_errno = 0;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(group);
  ip_mreqn req{};
  if (family_ != AF_INET) return MakeError("join multicast group {}: not an IPv4 socket", text);
  if (inet_pton(AF_INET, text.c_str(), &req.imr_multiaddr) != 1 ||
      !IN_MULTICAST(ntohl(req.imr_multiaddr.s_addr))) {
    return MakeError("join multicast group {}: not an IPv4 multicast address", text);
  }
  req.imr_address.s_addr = htonl(INADDR_ANY);
  req.imr_ifindex = ifindex;
  if (::setsockopt(fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) {
    // Saved at once, because building the message can allocate and change errno.
    const int err = errno;
    if (sys_errno != nullptr) *sys_errno = err;
    if (ifindex == 0) return Failed("join multicast group " + text, err);
    return Failed(fmt::format("join multicast group {} on interface {}", text, ifindex), err);
  }
  return OkStatus();
}

Status UdpSocket::SetMulticastInterfaceV4(int ifindex) {
  ip_mreqn req{};
  // With no address given, the index alone names the interface.
  req.imr_address.s_addr = htonl(INADDR_ANY);
  req.imr_ifindex = ifindex;
  if (::setsockopt(fd(), IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) != 0) {
    return Failed("setsockopt IP_MULTICAST_IF", errno);
  }
  return OkStatus();
}

Status UdpSocket::SetMulticastLoop(bool on) {
  const int v = on ? 1 : 0;
  const bool v6 = family_ == AF_INET6;
  // On Linux the sending socket's setting decides whether its datagrams are looped back, so it
  // belongs on the sender.
  if (::setsockopt(fd(), v6 ? IPPROTO_IPV6 : IPPROTO_IP,
                   v6 ? IPV6_MULTICAST_LOOP : IP_MULTICAST_LOOP, &v, sizeof v) != 0) {
    return Failed("setsockopt multicast loop", errno);
  }
  return OkStatus();
}

Status UdpSocket::SetReuse(bool port_too) {
  const int on = 1;
  if (::setsockopt(fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return Failed("setsockopt SO_REUSEADDR", errno);
  }
  // If this second option fails, SO_REUSEADDR remains set.
  if (port_too && ::setsockopt(fd(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    return Failed("setsockopt SO_REUSEPORT", errno);
  }
  return OkStatus();
}

Status UdpSocket::SetReusePort() {
  const int on = 1;
  if (::setsockopt(fd(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    return Failed("setsockopt SO_REUSEPORT", errno);
  }
  return OkStatus();
}

// Without a program the kernel spreads unicast datagrams over the group by a hash of addresses and
// ports, so some would land on sockets nobody reads.
Status UdpSocket::SteerPortToFirstSocket() {
  // The program's result is the index of the group's socket that takes the datagram; sockets
  // are numbered in the order they joined.
  sock_filter code[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
  // The length counts instructions, here 1, not bytes. The kernel copies the program during the
  // call, so the local array may go away afterwards.
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  if (::setsockopt(fd(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) != 0) {
    return Failed("setsockopt SO_ATTACH_REUSEPORT_CBPF", errno);
  }
  return OkStatus();
}

// Linux starts with this on, so a socket that wants only its own groups has to turn it off.
Status UdpSocket::SetMulticastAll(bool on) {
  const int v = on ? 1 : 0;
  if (family_ == AF_INET6) {
    if (::setsockopt(fd(), IPPROTO_IPV6, kIPv6MulticastAll, &v, sizeof v) != 0) {
      return Failed("setsockopt IPV6_MULTICAST_ALL", errno);
    }
    return OkStatus();
  }
  if (::setsockopt(fd(), IPPROTO_IP, IP_MULTICAST_ALL, &v, sizeof v) != 0) {
    return Failed("setsockopt IP_MULTICAST_ALL", errno);
  }
  return OkStatus();
}

Status UdpSocket::SetV6Only(bool on) {
  const int v = on ? 1 : 0;
  // Linux refuses this option once the socket is bound, so call it before Bind.
  if (::setsockopt(fd(), IPPROTO_IPV6, IPV6_V6ONLY, &v, sizeof v) != 0) {
    return Failed("setsockopt IPV6_V6ONLY", errno);
  }
  return OkStatus();
}

Status UdpSocket::SetReceiveBuffer(int bytes) {
  if (::setsockopt(fd(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return OkStatus();
  // Reached when the forced variant is refused, normally for lack of privilege. The kernel caps
  // this request without an error, so success does not prove the full size was granted.
  if (::setsockopt(fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    return Failed("setsockopt SO_RCVBUF", errno);
  }
  return OkStatus();
}

Status UdpSocket::EnableTimestamping(TxStamps tx) {
  // OPT_ID numbers the transmissions so a late record is never taken for a newer one; TSONLY
  // keeps the kernel from copying the whole packet back with each record. With the packet
  // returned, the packet itself says which transmission a record belongs to.
  int flags =
      SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  if (tx == TxStamps::kIdOnly) flags |= SOF_TIMESTAMPING_OPT_ID | SOF_TIMESTAMPING_OPT_TSONLY;
  if (::setsockopt(fd(), SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) != 0) {
    return Failed("setsockopt SO_TIMESTAMPING", errno);
  }
  // The members change only after the kernel accepted the flags, so a failure leaves the readers
  // in their former mode.
  timestamping_ = true;
  tx_with_packet_ = tx == TxStamps::kWithPacket;
  next_tx_id_ = 0;  // setting OPT_ID restarts the kernel's count
  return OkStatus();
}

// Common end of Send and SendTo. It reads errno, so nothing may come between the system call and
// this. Only a complete send uses up an id; the counter wraps after 2^32 sends, which
// ReadTxTimestamp allows for.
Result<uint32_t> UdpSocket::Sent(ssize_t n, size_t size) {
  if (n < 0) return Failed("send", errno);
  if (static_cast<size_t>(n) != size) return MakeError("send: short write ({} of {})", n, size);
  return next_tx_id_++;
}

Result<uint32_t> UdpSocket::Send(std::span<const uint8_t> data) {
  return Sent(::send(fd(), data.data(), data.size(), MSG_NOSIGNAL), data.size());
}

Result<uint32_t> UdpSocket::SendTo(std::span<const uint8_t> data, const Endpoint& to) {
  return Sent(::sendto(fd(), data.data(), data.size(), MSG_NOSIGNAL, to.addr(), to.size),
              data.size());
}

// Keeps its own checks instead of using Sent, which would change next_tx_id_ and so could not be
// shared between threads.
Status UdpSocket::Transmit(std::span<const uint8_t> data, const Endpoint& to) const {
  const ssize_t n = ::sendto(fd(), data.data(), data.size(), MSG_NOSIGNAL, to.addr(), to.size);
  if (n < 0) return Failed("send", errno);
  if (static_cast<size_t>(n) != data.size()) {
    return MakeError("send: short write ({} of {})", n, data.size());
  }
  return OkStatus();
}

// Alternates between waiting and a non-blocking read until a datagram, a stop, the deadline or an
// error ends the loop.
Result<Datagram> UdpSocket::Receive(std::span<uint8_t> buffer, const StopSignal* stop,
                                    Deadline deadline) {
  for (;;) {
    auto waited = WaitReadable(fd(), stop, deadline);
    if (!waited.ok()) return waited.error();
    if (*waited == WaitResult::kStopped) return MakeError("stopped");
    if (*waited == WaitResult::kTimedOut) return MakeError("i/o timeout");
    // No clock is passed, so read_time keeps its default here.
    auto got = TryReceive(buffer);
    if (!got.ok()) return got.error();
    // Readiness without data: a datagram dropped on its checksum, or a signal.
    if (!*got) continue;
    return std::move(**got);
  }
}

Result<std::optional<Datagram>> UdpSocket::TryReceive(std::span<uint8_t> buffer, ReadClock clock) {
  for (;;) {
    // Built in place so that recvmsg writes the sender's address and control messages straight
    // into the value returned.
    std::optional<Datagram> out(std::in_place);
    Datagram& d = *out;
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &d.from.storage;
    msg.msg_namelen = sizeof d.from.storage;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = d.control.buf_.data();
    // Both lengths go in as capacities and come back as the bytes used, which is why they are
    // copied out after the read.
    msg.msg_controllen = d.control.buf_.size();
    const ssize_t n = ::recvmsg(fd(), &msg, MSG_DONTWAIT);
    // Only after a read that returned data, so errno still holds a failed read's reason.
    if (n >= 0 && clock != nullptr) d.read_time = clock();
    if (n < 0) {
      if (errno == EINTR) continue;
      // Nothing queued is a success with an empty optional, distinct from an error.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Datagram>();
      return Failed("read", errno);
    }
    d.from.size = msg.msg_namelen;
    d.control.len_ = msg.msg_controllen;
    d.control.truncated = (msg.msg_flags & MSG_CTRUNC) != 0;
    d.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    // A length of 0 is a real datagram with an empty payload, not an end of stream.
    d.payload = buffer.first(std::min(static_cast<size_t>(n), buffer.size()));
    if (timestamping_) d.kernel_time = SoftwareStamp(d.control.Find(SOL_SOCKET, SO_TIMESTAMPING));
    // Falls back to the stamp requested in Open when software timestamping is off or gave no
    // stamp.
    if (!d.kernel_time) {
      if (auto ns = d.control.Find(SOL_SOCKET, SCM_TIMESTAMPNS); ns.size() >= sizeof(timespec)) {
        timespec ts;
        // Copied rather than cast, because the bytes are not a timespec object.
        std::memcpy(&ts, ns.data(), sizeof ts);
        d.kernel_time = FromTimespec(ts);
      }
    }
    if (!d.kernel_time) ++rx_no_ts_;
    return out;
  }
}

Result<std::optional<Loopback>> UdpSocket::TryReceiveLoopback(std::span<uint8_t> buffer,
                                                              ReadClock clock) {
  // One control buffer serves all tries; the returned Loopback keeps no view into it.
  ControlMessages control;
  for (;;) {
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf_.data();
    msg.msg_controllen = control.buf_.size();
    const ssize_t n = ::recvmsg(fd(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    // The clock is skipped after a failed read, so errno still holds that read's reason below.
    const KernelTime read_time = n >= 0 && clock != nullptr ? clock() : KernelTime{};
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Failed("read error queue", errno);
      // POLLERR without a queued record: a pending socket error. Taking it clears the condition,
      // or poll would report it again at once.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd(), SOL_SOCKET, SO_ERROR, &err, &len);
      return std::optional<Loopback>();
    }
    control.len_ = msg.msg_controllen;
    // The extended error comes under the IPv4 or the IPv6 level, so both are tried.
    auto ee_bytes = control.Find(SOL_IP, IP_RECVERR);
    if (ee_bytes.empty()) ee_bytes = control.Find(SOL_IPV6, IPV6_RECVERR);
    if (ee_bytes.size() < sizeof(sock_extended_err)) continue;
    sock_extended_err ee;
    std::memcpy(&ee, ee_bytes.data(), sizeof ee);
    // ICMP errors can arrive on the same queue; only timestamp records carry a transmission.
    if (ee.ee_origin != SO_EE_ORIGIN_TIMESTAMPING) continue;
    // A clipped frame would not match the lengths in its own headers, so the record is dropped
    // before parsing.
    if ((msg.msg_flags & MSG_TRUNC) != 0) continue;
    std::optional<Loopback> out(std::in_place);
    if (!LocateUdpPayload(buffer.first(static_cast<size_t>(n)), &out->payload, &out->to)) {
      continue;
    }
    // A record without a software stamp is still returned, with kernel_time empty, so the caller
    // learns of the transmission.
    out->kernel_time = SoftwareStamp(control.Find(SOL_SOCKET, SO_TIMESTAMPING));
    out->read_time = read_time;
    return out;
  }
}

Result<TxTimestamp> UdpSocket::ReadTxTimestamp(uint32_t id, const StopSignal* stop,
                                               Deadline deadline) {
  // Records that carry the packet have no usable id, so there would be nothing to match against.
  if (!timestamping_ || tx_with_packet_) {
    return MakeError("read transmit timestamp: numbered timestamps are not enabled");
  }
  ControlMessages control;
  for (;;) {
    // The error queue signals itself as POLLERR, which poll reports whatever events are asked.
    auto waited = Wait(fd(), 0, stop, deadline);
    if (!waited.ok()) return waited.error();
    if (*waited == WaitResult::kStopped) return MakeError("stopped");
    if (*waited == WaitResult::kTimedOut) {
      ++tx_ts_timeouts_;
      return MakeError("i/o timeout");
    }
    // No data buffer is supplied, because these records come without the packet.
    msghdr msg{};
    msg.msg_control = control.buf_.data();
    msg.msg_controllen = control.buf_.size();
    const ssize_t n = ::recvmsg(fd(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Failed("read error queue", errno);
      // POLLERR without a queued record: a pending socket error (an ICMP report on a connected
      // socket). Taking it clears the condition, or poll would report it again at once.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd(), SOL_SOCKET, SO_ERROR, &err, &len);
      // Goes back to waiting, as the stamp may still arrive before the deadline.
      continue;
    }
    control.len_ = msg.msg_controllen;
    auto ee_bytes = control.Find(SOL_IP, IP_RECVERR);
    if (ee_bytes.empty()) ee_bytes = control.Find(SOL_IPV6, IPV6_RECVERR);
    if (ee_bytes.size() < sizeof(sock_extended_err)) continue;
    sock_extended_err ee;
    std::memcpy(&ee, ee_bytes.data(), sizeof ee);
    if (ee.ee_origin != SO_EE_ORIGIN_TIMESTAMPING) continue;
    const auto stamp = SoftwareStamp(control.Find(SOL_SOCKET, SO_TIMESTAMPING));
    if (!stamp) continue;
    // While waiting for id 5, a late record 4 gives -1 and is skipped; record 6 gives 1, which
    // moves next_tx_id_ from 6 to 7. The signed difference survives wrapping: 0 against 0xFFFFFFFF
    // is 1.
    const int32_t ahead = IdDistance(ee.ee_data, id);
    if (ahead < 0) continue;  // an earlier transmission whose reader gave up waiting
    if (ahead > 0) {
      // The kernel counted a send that failed after it had taken a number; sends are serial, so
      // the newest record is this transmission's. Follow the kernel's count from here on.
      next_tx_id_ += static_cast<uint32_t>(ahead);
    }
    // Returns the id the caller asked for, even when the kernel's number was ahead of it.
    return TxTimestamp{id, *stamp};
  }
}

Result<Endpoint> UdpSocket::LocalEndpoint() const {
  Endpoint e;
  // getsockname takes the capacity here and replaces it with the address's real length.
  e.size = sizeof e.storage;
  if (::getsockname(fd(), e.addr(), &e.size) != 0) return Failed("getsockname", errno);
  return e;
}

}  // namespace quorvane::net
