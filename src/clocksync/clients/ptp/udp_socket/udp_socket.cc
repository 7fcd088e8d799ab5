#include "clocksync/clients/ptp/udp_socket/udp_socket.h"

#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "clocksync/servo/adjusttime/clock_backend.h"
#include "zell/logp.h"

namespace quorvane::ptp::udp_socket {
namespace {

// Room for the largest datagram with the link-layer, IP and UDP headers the error queue returns
// in front of it.
constexpr size_t kFrameBufferSize = kMaxDatagramSize + 128;

net::KernelTime PreciseNow() { return adjusttime::GetPreciseTime(); }

// A kernel stamp on the clock the application reads (`app`, the reading after the receive, when
// it cannot be carried over).
net::KernelTime OnPreciseClock(net::KernelTime kernel, net::KernelTime app) {
  return adjusttime::KernelStampOnPreciseClock(kernel).value_or(app);
}

}  // namespace

std::string LoggerName(uint16_t port) {
  switch (port) {
    case EVENT_PORT:
      return "PTP/UDPSocket/Event";
    case GENERAL_PORT:
      return "PTP/UDPSocket/General";
    default:
      return "PTP/UDPSocket/Unknown";
  }
}

PTPSocket::PTPSocket(const SocketOptions& options, const StopSignal& done, DatagramSink& sink)
    : options_(options), done_(done), sink_(sink), logger_(LoggerName(options.port)) {}

PTPSocket::~PTPSocket() { Stop(); }

Result<std::unique_ptr<PTPSocket>> PTPSocket::Open(const SocketOptions& options,
                                                   const StopSignal& done, DatagramSink& sink) {
  std::unique_ptr<PTPSocket> s(new PTPSocket(options, done, sink));
  s->logger_.Info("setting up...");
  if (auto st = s->OpenSockets(); !st.ok()) return st.error();
  return s;
}

Status PTPSocket::OpenSockets() {
  const uint16_t port = options_.port;
  const auto bind_failed = [&] {
    const std::string line =
        fmt::format("Unable to create UDP unicast udp_socket on port {}", port);
    logger_.Error(line);
    return Error{line};
  };
  // Kernel stamps are a refinement: without them every datagram still carries the application
  // time, so a refusal is worth a line but not the port.
  const auto prepare = [&](net::UdpSocket& s) {
    if (auto st = s.EnableTimestamping(net::TxStamps::kWithPacket); !st.ok()) {
      logger_.Warn("kernel timestamps unavailable, using application time: {}", st.message());
    }
    (void)s.SetReceiveBuffer(options_.receive_buffer_bytes);
  };

  // No SO_REUSEADDR or SO_REUSEPORT: a port another program holds must fail here, not quietly
  // share its traffic with us.
  auto v4 = net::UdpSocket::Open(net::Family::kIPv4);
  if (!v4.ok()) return bind_failed();
  prepare(*v4);
  // Only the groups joined here, not those other sockets of the host joined on this port.
  (void)v4->SetMulticastAll(false);
  auto local4 = net::Resolve("", port, net::Family::kIPv4);
  if (!local4.ok() || !v4->Bind(*local4).ok()) return bind_failed();
  v4_.emplace(std::move(*v4));

  int v6_errno = 0;
  auto v6 = net::UdpSocket::Open(net::Family::kIPv6, &v6_errno);
  if (!v6.ok()) {
    if (v6_errno != EAFNOSUPPORT) return bind_failed();
    logger_.Info("IPv6 is not available, receiving on IPv4 only on port {}", port);
  } else {
    if (!v6->SetV6Only(true).ok()) return bind_failed();
    prepare(*v6);
    auto local6 = net::Resolve("", port, net::Family::kIPv6);
    if (!local6.ok() || !v6->Bind(*local6).ok()) return bind_failed();
    v6_.emplace(std::move(*v6));
  }
  logger_.Info("Successfully bound UDP unicast udp_socket on port {}", port);

  const auto join = [&](std::string_view group, std::string_view kind) -> Status {
    int err = 0;
    if (auto st = v4_->JoinMulticastV4(group, &err); !st.ok()) {
      // The system's own wording ("No such device"), as the operator would look it up.
      std::string line = fmt::format("Unable to join {}multicast group {}. Error: {}", kind, group,
                                     err != 0 ? std::strerror(err) : st.message());
      logger_.Error(line);
      return Error{std::move(line)};
    }
    logger_.Info("Successfully joined {}multicast group {}", kind, group);
    return OkStatus();
  };
  if (options_.enable_multicast) {
    if (auto st = join(MULTICAST_ADDRESS, ""); !st.ok()) return st;
  }
  if (options_.enable_peer_delay_multicast) {
    if (auto st = join(PEER_MULTICAST_ADDRESS, "peer delay "); !st.ok()) return st;
  }
  return OkStatus();
}

void PTPSocket::RunSocket() {
  if (!threads_.empty()) return;
  threads_.emplace_back([this] { ReceiveLoop(*v4_); });
  if (v6_) threads_.emplace_back([this] { ReceiveLoop(*v6_); });
}

void PTPSocket::Stop() {
  stop_.Stop();
  threads_.clear();  // joins
}

Status PTPSocket::Send(std::span<const uint8_t> bytes, const net::Endpoint& to) const {
  const net::UdpSocket* socket = nullptr;
  Status st;
  if (to.family() == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&to.storage);
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      st = v4_->Transmit(bytes, net::UnmapIPv4(to));
    } else if (v6_) {
      socket = &*v6_;
    } else {
      st = MakeError("send: no IPv6 socket");
    }
  } else {
    socket = &*v4_;
  }
  if (socket != nullptr) st = socket->Transmit(bytes, to);
  (st.ok() ? counters_.sent : counters_.send_errors).fetch_add(1, std::memory_order_relaxed);
  return st;
}

SocketCounters PTPSocket::counters() const {
  const auto get = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  SocketCounters out;
  out.received = get(counters_.received);
  out.loopbacks = get(counters_.loopbacks);
  out.no_rx_timestamp = get(counters_.no_rx_timestamp);
  out.no_tx_timestamp = get(counters_.no_tx_timestamp);
  out.sink_refused = get(counters_.sink_refused);
  out.empty = get(counters_.empty);
  out.oversized = get(counters_.oversized);
  out.read_errors = get(counters_.read_errors);
  out.sent = get(counters_.sent);
  out.send_errors = get(counters_.send_errors);
  return out;
}

// Only this thread reads from `socket`; senders use its const Transmit.
void PTPSocket::ReceiveLoop(net::UdpSocket& socket) {
  // The record and the frame buffer live as long as the loop: nothing is allocated per datagram.
  auto record = std::make_unique<MessageData>();
  auto frame = std::make_unique<std::array<uint8_t, kFrameBufferSize>>();
  std::array<pollfd, 3> fds{
      {{socket.fd(), POLLIN, 0}, {done_.WakeFd(), POLLIN, 0}, {stop_.WakeFd(), POLLIN, 0}}};
  for (;;) {
    if (done_.stopped() || stop_.stopped()) break;
    // Without an eventfd for a stop signal (the kernel refused one) look at the flags in slices.
    const bool sliced = fds[1].fd < 0 || fds[2].fd < 0;
    for (auto& p : fds) p.revents = 0;
    const int rc = ::poll(fds.data(), fds.size(), sliced ? 100 : -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      ReadError(MakeError("poll: {}", std::strerror(errno)));
      continue;
    }
    if (fds[1].revents != 0 || fds[2].revents != 0) break;
    const short ev = fds[0].revents;
    if ((ev & POLLERR) != 0) ReadLoopbacks(socket, *record, *frame);
    if ((ev & POLLIN) != 0) ReadData(socket, *record);
    if ((ev & POLLNVAL) != 0) break;
  }
  logger_.Info("UDPSocket loop existing");
}

void PTPSocket::ReadData(net::UdpSocket& socket, MessageData& record) {
  // Straight into the record's own buffer, and the clock read as the next call after the read.
  auto got = socket.TryReceive(record.data, &PreciseNow);
  if (!got.ok()) {
    ReadError(got.error());
    return;
  }
  if (!*got) return;  // readiness without data (a datagram dropped on its checksum)
  const net::Datagram& d = **got;
  if (d.truncated) {
    counters_.oversized.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (d.payload.empty()) {
    counters_.empty.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  record.bytes_read = d.payload.size();
  record.source = d.from;
  record.port = options_.port;
  record.msg_queue = NORMAL_QUEUE;
  record.cmsg.app_timestamp = d.read_time;
  if (d.kernel_time) {
    record.cmsg.ext_timestamp = OnPreciseClock(*d.kernel_time, d.read_time);
    record.cmsg.ext_ts_source = SCM_SOFTWARE;
  } else {
    record.cmsg.ext_timestamp = {};
    record.cmsg.ext_ts_source = SCM_EMPTY;
    counters_.no_rx_timestamp.fetch_add(1, std::memory_order_relaxed);
  }
  counters_.received.fetch_add(1, std::memory_order_relaxed);
  if (!sink_.Deliver(record)) counters_.sink_refused.fetch_add(1, std::memory_order_relaxed);
}

void PTPSocket::ReadLoopbacks(net::UdpSocket& socket, MessageData& record,
                              std::span<uint8_t> frame) {
  // Everything queued, so that a burst of sends costs one wake-up.
  for (;;) {
    auto got = socket.TryReceiveLoopback(frame, &PreciseNow);
    if (!got.ok()) {
      ReadError(got.error());
      return;
    }
    if (!*got) return;
    const net::Loopback& l = **got;
    if (l.payload.empty()) continue;  // we never send empty datagrams; nobody waits for one
    if (l.payload.size() > record.data.size()) {
      counters_.oversized.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    std::memcpy(record.data.data(), l.payload.data(), l.payload.size());
    record.bytes_read = l.payload.size();
    record.source = l.to;
    record.port = options_.port;
    record.msg_queue = ERROR_QUEUE;
    record.cmsg.app_timestamp = l.read_time;
    if (l.kernel_time) {
      record.cmsg.ext_timestamp = OnPreciseClock(*l.kernel_time, l.read_time);
      record.cmsg.ext_ts_source = SCM_SOFTWARE;
    } else {
      record.cmsg.ext_timestamp = {};
      record.cmsg.ext_ts_source = SCM_EMPTY;
      counters_.no_tx_timestamp.fetch_add(1, std::memory_order_relaxed);
    }
    counters_.loopbacks.fetch_add(1, std::memory_order_relaxed);
    if (!sink_.Deliver(record)) counters_.sink_refused.fetch_add(1, std::memory_order_relaxed);
  }
}

void PTPSocket::ReadError(const Error& error) {
  counters_.read_errors.fetch_add(1, std::memory_order_relaxed);
  // A failing socket fails on every wake-up; one line a second says so without flooding.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = last_read_error_log_ns_.load(std::memory_order_relaxed);
  if (last != 0 && now - last < 1'000'000'000) return;
  if (!last_read_error_log_ns_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    return;
  }
  logger_.Error("UDPSocket error: {}", error.message);
}

void ExitProcess(int code) {
  zell::FlushLogs();
  // _exit, not exit: static destructors must not run under threads that are already running.
  _exit(code);
}

std::unique_ptr<PTPSocket> NewGeneralSocket(const SocketOptions& options, const StopSignal& done,
                                            DatagramSink& sink, const ExitFunction& exit) {
  auto s = PTPSocket::Open(options, done, sink);
  if (!s.ok()) {
    exit(255);
    return nullptr;
  }
  return std::move(*s);
}

// Destinations

namespace {

// The interface index of a zone: an interface name, or a number as written; 0 when neither (the
// kernel then picks, which fails for a link-local destination as it should).
uint32_t ZoneIndex(const std::string& zone) {
  if (zone.empty()) return 0;
  if (const unsigned idx = if_nametoindex(zone.c_str()); idx != 0) return idx;
  char* end = nullptr;
  const unsigned long n = std::strtoul(zone.c_str(), &end, 10);
  return (end != zone.c_str() && *end == '\0' && n <= UINT32_MAX) ? static_cast<uint32_t>(n) : 0;
}

std::string WithZone(const net::Endpoint& e, const std::string& zone) {
  std::string host = e.Host();
  if (!zone.empty()) host += "%" + zone;
  return net::JoinHostPort(host, e.port());
}

}  // namespace

Result<bool> Destinations::Set(int mode, std::string_view ip, std::string_view iface) {
  std::string host;
  bool unicast = false;
  switch (mode) {
    case MODE_MULTICAST:
      host = MULTICAST_ADDRESS;
      break;
    case MODE_UNICAST:
    case MODE_HYBRID:
      host = ip;
      unicast = true;
      break;
    case MODE_PEER_DELAY_MULTICAST:
      host = PEER_MULTICAST_ADDRESS;
      break;
    default:
      return MakeError("Mode is unknown: invalid");
  }
  // An IPv6 literal may come bracketed and with its zone; the zone is kept as text and the
  // resolver sees the bare address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string zone;
  if (const auto pct = host.find('%'); pct != std::string::npos && host.find(':') != host.npos) {
    zone = host.substr(pct + 1);
    host.resize(pct);
  }
  if (!iface.empty()) zone = iface;
  auto event = net::Resolve(host, EVENT_PORT);
  auto general = net::Resolve(host, GENERAL_PORT);
  if (!general.ok()) return MakeError("Could not set destination address: {}", general.message());
  if (!event.ok()) return MakeError("Could not set destination address: {}", event.message());
  // A name may resolve to an IPv4-mapped address; it goes out on the IPv4 socket as IPv4.
  Event = net::UnmapIPv4(*event);
  General = net::UnmapIPv4(*general);
  Zone = zone;
  for (net::Endpoint* e : {&Event, &General}) {
    if (e->family() == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&e->storage)->sin6_scope_id = ZoneIndex(Zone);
    }
  }
  return unicast;
}

std::string Destinations::EventString() const { return WithZone(Event, Zone); }
std::string Destinations::GeneralString() const { return WithZone(General, Zone); }

}  // namespace quorvane::ptp::udp_socket
