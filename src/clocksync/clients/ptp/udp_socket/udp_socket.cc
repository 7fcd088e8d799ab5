#include "clocksync/clients/ptp/udp_socket/udp_socket.h"

#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>
#include <vector>

#include "clocksync/servo/adjusttime/clock_backend.h"
#include "common/atomic_file.h"
#include "zell/logp.h"

namespace quorvane::ptp::udp_socket {
namespace {

// Room for the largest datagram with the link-layer, IP and UDP headers the error queue returns
// in front of it.
constexpr size_t kFrameBufferSize = kMaxDatagramSize + 128;

net::KernelTime PreciseNow() { return adjusttime::GetPreciseTime(); }

// How long the receive thread waits on the sending socket for stamps that did not come with the
// send (a device that transmits later).
constexpr std::chrono::milliseconds kTxStampWait{20};

// Whether a socket other than `ours` (descriptors) is bound to `port` in the calling thread's
// network namespace. Unreadable tables count as none.
bool OthersOnPort(uint16_t port, const std::vector<int>& ours) {
  std::vector<ino_t> inodes;
  for (const int fd : ours) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) inodes.push_back(st.st_ino);
  }
  for (const char* path : {"/proc/thread-self/net/udp", "/proc/thread-self/net/udp6"}) {
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) continue;
    char line[512];
    bool header = true;
    bool other = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::exchange(header, false)) continue;
      unsigned local_port = 0;
      unsigned long inode = 0;
      // sl: local:port remote:port st tx:rx tr:when retrnsmt uid timeout inode ...
      if (std::sscanf(line, " %*d: %*[0-9A-Fa-f]:%x %*s %*s %*s %*s %*s %*s %*s %lu", &local_port,
                      &inode) != 2) {
        continue;
      }
      if (local_port != port) continue;
      if (std::find(inodes.begin(), inodes.end(), static_cast<ino_t>(inode)) == inodes.end()) {
        other = true;
      }
    }
    std::fclose(f);
    if (other) return true;
  }
  return false;
}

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

Result<std::unique_ptr<PTPSocket::Channel>> PTPSocket::OpenChannel(net::Family family,
                                                                   int* sys_errno) {
  const bool v6 = family == net::Family::kIPv6;
  // Kernel stamps are a refinement: without them every datagram still carries the application
  // time, so a refusal is worth a line but not the port.
  const auto prepare = [&](net::UdpSocket& s) -> Status {
    if (v6) {
      if (auto st = s.SetV6Only(true); !st.ok()) return st;
    }
    if (auto st = s.EnableTimestamping(net::TxStamps::kWithPacket); !st.ok()) {
      logger_.Warn("kernel timestamps unavailable, using application time: {}", st.message());
    }
    // The sending socket needs the room as well: its error queue counts against it.
    (void)s.SetReceiveBuffer(options_.receive_buffer_bytes);
    // The port is shared with our own sending socket alone: OpenSockets checks that no other
    // program's socket joined it.
    return s.SetReusePort();
  };
  auto local = net::Resolve("", options_.port, family);
  if (!local.ok()) return local.error();

  auto rx = net::UdpSocket::Open(family, sys_errno);
  if (!rx.ok()) return rx.error();
  if (auto st = prepare(*rx); !st.ok()) return st.error();
  // Only the groups joined here, not those other sockets of the host joined on this port.
  if (!v6) (void)rx->SetMulticastAll(false);
  if (auto st = rx->Bind(*local); !st.ok()) return st.error();
  // Steered before the sending socket joins, so no datagram ever lands on it.
  if (auto st = rx->SteerPortToFirstSocket(); !st.ok()) return st.error();

  auto tx = net::UdpSocket::Open(family);
  if (!tx.ok()) return tx.error();
  if (auto st = prepare(*tx); !st.ok()) return st.error();
  // It joins no group and takes none that other sockets joined: nothing arrives on it.
  (void)tx->SetMulticastAll(false);
  if (auto st = tx->Bind(*local); !st.ok()) return st.error();

  auto channel = std::make_unique<Channel>(std::move(*rx), std::move(*tx));
  channel->kick.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  return channel;
}

Status PTPSocket::OpenSockets() {
  const uint16_t port = options_.port;
  // The line says why, in the system's words, and what usually helps: an operator meets it at the
  // first start, before anything else runs.
  const auto bind_failed = [&](const std::string& reason) {
    std::string hint;
    if (reason.ends_with(ErrnoText(EACCES))) {
      hint =
          " (ports below 1024 need root or CAP_NET_BIND_SERVICE, e.g. setcap "
          "cap_net_bind_service+ep on the executable)";
    } else if (reason.ends_with(ErrnoText(EADDRINUSE))) {
      hint =
          " (another program holds the port: stop the other PTP daemon or serve PTP from one "
          "program)";
    }
    const std::string line =
        fmt::format("Unable to create UDP unicast udp_socket on port {}: {}{}", port, reason, hint);
    logger_.Error(line);
    return Error{line};
  };

  // A port another program holds must fail here, not quietly share its traffic with us: a bind
  // fails unless the holder asked for SO_REUSEPORT as well, and the check below catches one that
  // did.
  auto v4 = OpenChannel(net::Family::kIPv4, nullptr);
  if (!v4.ok()) return bind_failed(v4.message());
  v4_ = std::move(*v4);

  int v6_errno = 0;
  auto v6 = OpenChannel(net::Family::kIPv6, &v6_errno);
  if (!v6.ok()) {
    if (v6_errno != EAFNOSUPPORT) return bind_failed(v6.message());
    logger_.Info("IPv6 is not available, receiving on IPv4 only on port {}", port);
  } else {
    v6_ = std::move(*v6);
  }
  std::vector<int> ours;
  for (const Channel* c : {v4_.get(), v6_.get()}) {
    if (c == nullptr) continue;
    ours.push_back(c->rx.fd());
    ours.push_back(c->tx.fd());
  }
  if (OthersOnPort(port, ours)) {
    return bind_failed("another program's socket shares the port (SO_REUSEPORT); stop it");
  }
  logger_.Info("Successfully bound UDP unicast udp_socket on port {}", port);

  const auto join = [&](std::string_view group, std::string_view kind) -> Status {
    int err = 0;
    if (auto st = v4_->rx.JoinMulticastV4(group, &err); !st.ok()) {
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

Status PTPSocket::SendOn(const Channel& channel, std::span<const uint8_t> bytes,
                         const net::Endpoint& to) const {
  Status st = channel.tx.Transmit(bytes, to);
  if (!st.ok()) return st;
  // Counted before the nudge, so the receive thread that wakes for it expects its stamp.
  // Both in one total order with the receive thread's clearing of the flag and its reading of
  // `sent`: a send that finds a kick pending is then always seen by the read that follows.
  channel.sent.fetch_add(1, std::memory_order_seq_cst);
  if (channel.kick.valid() && !channel.kick_pending.exchange(true, std::memory_order_seq_cst)) {
    const uint64_t one = 1;
    (void)!::write(channel.kick.get(), &one, sizeof one);
  }
  return st;
}

Status PTPSocket::Send(std::span<const uint8_t> bytes, const net::Endpoint& to) const {
  Status st;
  if (to.family() == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&to.storage);
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      st = SendOn(*v4_, bytes, net::UnmapIPv4(to));
    } else if (v6_) {
      st = SendOn(*v6_, bytes, to);
    } else {
      st = MakeError("send: no IPv6 socket");
    }
  } else {
    st = SendOn(*v4_, bytes, to);
  }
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

// Only this thread reads from the channel's sockets; senders use tx's const Transmit.
void PTPSocket::ReceiveLoop(Channel& channel) {
  // The record and the frame buffer live as long as the loop: nothing is allocated per datagram.
  auto record = std::make_unique<MessageData>();
  auto frame = std::make_unique<std::array<uint8_t, kFrameBufferSize>>();
  enum { kRx, kDone, kStop, kKick, kTx };
  std::array<pollfd, 5> fds{{{channel.rx.fd(), POLLIN, 0},
                             {done_.WakeFd(), POLLIN, 0},
                             {stop_.WakeFd(), POLLIN, 0},
                             {channel.kick.get(), POLLIN, 0},
                             {-1, 0, 0}}};
  // Transmissions whose stamp was read, or given up on.
  uint64_t accounted = 0;
  // While stamps are overdue (a device that stamps after the send returned), the thread waits on
  // tx itself until this time; later sends then pay for the wake-up, but only then.
  // (A flag beside the time rather than an optional: g++ -O2 takes the optional's value for
  // uninitialised where it is only read once set.)
  bool overdue = false;
  std::chrono::steady_clock::time_point overdue_until{};
  const bool kicked_sends = channel.kick.valid();
  for (;;) {
    if (done_.stopped() || stop_.stopped()) break;
    // Without an eventfd for a stop signal (the kernel refused one) look at the flags in slices.
    const bool sliced = fds[kDone].fd < 0 || fds[kStop].fd < 0;
    int timeout_ms = sliced ? 100 : -1;
    fds[kTx].fd = !kicked_sends || overdue ? channel.tx.fd() : -1;
    if (overdue) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                            overdue_until - std::chrono::steady_clock::now())
                            .count();
      const int ms = static_cast<int>(std::max<int64_t>(left, 0));
      timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
    }
    for (auto& p : fds) p.revents = 0;
    const int rc = ::poll(fds.data(), fds.size(), timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      ReadError(MakeError("poll: {}", std::strerror(errno)));
      continue;
    }
    if (fds[kDone].revents != 0 || fds[kStop].revents != 0) break;
    const short ev = fds[kRx].revents;
    // The receiving socket never sends; POLLERR there is a pending error, which this clears.
    if ((ev & POLLERR) != 0) ReadLoopbacks(channel.rx, *record, *frame);
    if ((ev & POLLIN) != 0) ReadData(channel.rx, *record);
    if ((ev & POLLNVAL) != 0) break;
    const bool kicked = fds[kKick].revents != 0;
    if (kicked) {
      uint64_t n = 0;
      (void)!::read(channel.kick.get(), &n, sizeof n);
      // Cleared before the error queue is read: a send from now on kicks again, and every send
      // before it has its stamp queued already (or is caught by the overdue wait below).
      channel.kick_pending.store(false, std::memory_order_seq_cst);
    }
    if (!kicked && fds[kTx].revents == 0 && !overdue) continue;
    accounted += ReadLoopbacks(channel.tx, *record, *frame);
    const uint64_t sent = channel.sent.load(std::memory_order_seq_cst);
    if (static_cast<int64_t>(sent - accounted) <= 0) {
      accounted = std::max(accounted, sent);
      overdue = false;
    } else if (!overdue) {
      overdue = true;
      overdue_until = std::chrono::steady_clock::now() + kTxStampWait;
    } else if (std::chrono::steady_clock::now() >= overdue_until) {
      // The device gave no stamp for some of them: nobody waits for those any longer.
      accounted = sent;
      overdue = false;
    }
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

uint64_t PTPSocket::ReadLoopbacks(net::UdpSocket& socket, MessageData& record,
                                  std::span<uint8_t> frame) {
  // Everything queued, so that a burst of sends costs one wake-up.
  uint64_t taken = 0;
  for (;;) {
    auto got = socket.TryReceiveLoopback(frame, &PreciseNow);
    if (!got.ok()) {
      ReadError(got.error());
      return taken;
    }
    if (!*got) return taken;
    ++taken;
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
    // The exit line every start that fails ends with, after the logged line.
    std::cerr << "Exiting: " << s.message() << "\n";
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
