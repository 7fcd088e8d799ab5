/*
 * Sends PTP datagrams from the receive threads to the ports that follow their source, and creates,
 * feeds and stops those ports. Deliver decodes the header and looks up a port under a shared
 * registry_mu_; an Announce that matches none can go through discovery_ to a separate thread,
 * which may create a port under the exclusive lock. Further threads relay clock notices to the
 * ports, and a timer publishes their statistics. Start must configure the sources before the
 * sockets run, and Stop must signal the threads before Shutdown joins them.
 */
#include "clocksync/clients/ptp/controller/controller.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <tuple>
#include <utility>

#include "clocksync/servo/adjusttime/clock_backend.h"
#include "common/net/address.h"
#include "config/access.h"
#include "config/peer_identity.h"

namespace quorvane::ptp {
namespace {

constexpr std::string_view kProtocolPTP = "ptp";

// The sender as the keys hold it: configured masters carry no zone, so neither does a sender.
std::optional<IPAddress> SenderOf(const net::Endpoint& e) noexcept {
  std::optional<IPAddress> ip = IPAddress::FromEndpoint(e);
  if (ip) ip->scope_id = 0;
  return ip;
}

std::string SenderText(const std::optional<IPAddress>& ip) { return ip ? ip->String() : "<nil>"; }

// The interval counter of one message kind, chosen by the whole first byte.
logging::InOutPackets& KindOf(logging::PTPPackets& p, uint8_t byte0) {
  // Matching the whole byte means the upper four bits must be zero. An Announce is 0x0B; with an
  // upper nibble of 1 it is 0x1B and is counted under IrrelevantMulticast, as are the peer-delay
  // kinds.
  switch (byte0) {
    case SYNC:
      return p.Sync;
    case DELAY_REQ:
      return p.DelayReq;
    case FOLLOW_UP:
      return p.FollowUp;
    case DELAY_RESP:
      return p.DelayResp;
    case ANNOUNCE:
      return p.Announce;
    case SIGNALING:
      return p.Signalling;
    case MANAGEMENT:
      return p.Management;
    default:
      return p.IrrelevantMulticast;
  }
}

// Default for deps_.resolve. On failure the caller gets no address, and SingleMaster passes that
// on, so the source's key then matches any sender in its domain.
std::optional<IPAddress> ResolveHost(const std::string& host) {
  auto r = net::Resolve(host, 0);
  if (!r.ok()) {
    // The text the operators know from the single-master resolution.
    std::printf("singleUMT err: %s\n", r.message().c_str());
    std::fflush(stdout);
    return std::nullopt;
  }
  return IPAddress::FromEndpoint(*r);
}

}  // namespace

// ---- Keys and selection ---------------------------------------------------------------------

size_t PortIDHash::operator()(const PortIDField& p) const noexcept {
  // FNV-1a over the ten bytes.
  uint64_t h = 1469598103934665603ULL;
  for (const uint8_t b : p.Bytes()) h = (h ^ b) * 1099511628211ULL;
  return static_cast<size_t>(h);
}

void ForeignClocksSelection::CreateContext(const ContextKey& key) {
  registry_.CreateForeignClocksContext(key);
}

void ForeignClocksSelection::ParseAnnounce(const ContextKey& port_key, const Message& message) {
  // The context of the port the Announce was routed to, with the registry's own fallbacks.
  if (auto ctx = registry_.GetForeignClocksContext(port_key.interface, port_key.domain,
                                                   port_key.address)) {
    ctx->ParseAnnounceMessage(port_key.interface, message);
  }
}

// ---- Clock identity ------------------------------------------------------------------------

ClockIDField ClockIdentityFromLinks(std::span<const LinkAddress> links, uint64_t seed) {
  const LinkAddress* best = nullptr;
  for (const LinkAddress& l : links) {
    if (!l.up || l.address.size() != 6) continue;
    // The loopback has six zero bytes: it would give every host the same identity.
    if (std::all_of(l.address.begin(), l.address.end(), [](uint8_t b) { return b == 0; })) {
      continue;
    }
    // The lowest interface index wins, so the identity does not depend on the order in which the
    // links are listed.
    if (best == nullptr || l.index < best->index) best = &l;
  }
  ClockIDField id;
  if (best != nullptr) {
    const auto& m = best->address;
    // The six-byte address is widened to eight by FF FE in the middle: 02 11 22 33 44 55 becomes
    // 02 11 22 FF FE 33 44 55.
    id.Id = {m[0], m[1], m[2], 0xFF, 0xFE, m[3], m[4], m[5]};
    return id;
  }
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Without a usable link the identity is FF 01 followed by six random letters. The generator
  // depends on the seed alone, so a fixed seed reproduces the same identity.
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<size_t> pick(0, kLetters.size() - 1);
  id.Id[0] = 0xFF;
  id.Id[1] = 0x01;
  for (size_t i = 2; i < 8; ++i) id.Id[i] = static_cast<uint8_t>(kLetters[pick(rng)]);
  return id;
}

// Collects the packet-level entry of each link and leaves the choice to ClockIdentityFromLinks. If
// getifaddrs fails, the list stays empty and the random form is used, seeded from the current
// time, so it can differ from one start to the next.
ClockIDField GetClockIdentity() {
  std::vector<LinkAddress> links;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
      sockaddr_ll ll{};
      std::memcpy(&ll, a->ifa_addr, sizeof ll);
      LinkAddress l;
      l.index = static_cast<unsigned>(ll.sll_ifindex);
      l.up = (a->ifa_flags & IFF_UP) != 0;
      // The kernel's length field can exceed the eight bytes that sll_addr holds, so it is clamped
      // before copying.
      const size_t n = std::min<size_t>(ll.sll_halen, sizeof ll.sll_addr);
      l.address.assign(ll.sll_addr, ll.sll_addr + n);
      links.push_back(std::move(l));
    }
    freeifaddrs(list);
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return ClockIdentityFromLinks(
      links,
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
}

// ---- Message logging -----------------------------------------------------------------------

std::string Controller::MessageLogKey::Text() const {
  // The parts are joined without separators, so different keys can give the same text (eth1 with
  // domain 2, eth with domain 12). The text serves to sort the rows, while the records are told
  // apart by operator<.
  std::string out = iface + std::to_string(domain);
  if (src) out += src->String();
  out += ts_iface;
  out += hw ? "HW" : "SW";
  return out;
}

// Compares everything but the source first and the source last. A missing source ranks 0, IPv4
// ranks 1 and IPv6 ranks 2, so the three groups stay apart before their bytes are compared; an
// ordering that treated two different sources as equal would merge their records.
bool Controller::MessageLogKey::operator<(const MessageLogKey& o) const {
  const auto ip_bytes = [](const std::optional<IPAddress>& ip) {
    return ip ? std::make_pair(ip->family == IPAddress::Family::kV6 ? 2 : 1, ip->bytes)
              : std::make_pair(0, std::array<uint8_t, 16>{});
  };
  return std::tie(iface, domain, ts_iface, hw) < std::tie(o.iface, o.domain, o.ts_iface, o.hw) ||
         (std::tie(iface, domain, ts_iface, hw) == std::tie(o.iface, o.domain, o.ts_iface, o.hw) &&
          ip_bytes(src) < ip_bytes(o.src));
}

// Adds one message to the record of its domain, source address and timestamp type, creating the
// record on first sight. The two interface fields of the key are left at their defaults here.
void Controller::CountMessage(const MessageData& data, const HeaderField& header) {
  MessageLogKey key;
  key.domain = header.DomainNumber;
  key.src = SenderOf(data.source);
  key.hw = data.cmsg.ext_ts_source == SCM_HARDWARE;
  const Time now = adjusttime::GetPreciseTime();
  std::lock_guard lk(message_logging_mu_);
  auto it = message_records_.find(key);
  if (it == message_records_.end()) {
    // A full table is emptied rather than closed to new senders, so its size stays bounded and the
    // new sender is still counted. All earlier counts start again at that point.
    if (message_records_.size() >= kMaxMessageLoggingRecords) message_records_.clear();
    MessageSrcRecord r;
    r.Iface = key.iface;
    r.TsIfname = key.ts_iface;
    r.Domain = key.domain;
    r.SrcIP = key.src ? key.src->String() : "";
    r.TsType = key.hw ? "HW" : "SW";
    it = message_records_.emplace(key, std::move(r)).first;
  }
  it->second.LastTimeUpdated = now;
  logging::InOutPackets& kind = KindOf(it->second.Packets, data.data[0]);
  if (data.msg_queue == ERROR_QUEUE) {
    ++kind.Out;
  } else {
    ++kind.In;
  }
}

// Copies the records under the lock and sorts outside it, so counting on the receive path is held
// up only for the copy. The order is that of the text, which puts domain 10 before domain 2.
std::vector<MessageSrcRecord> Controller::MessageLoggingRecords() const {
  std::vector<std::pair<std::string, MessageSrcRecord>> rows;
  {
    std::lock_guard lk(message_logging_mu_);
    for (const auto& [k, r] : message_records_) rows.emplace_back(k.Text(), r);
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<MessageSrcRecord> out;
  out.reserve(rows.size());
  for (auto& [k, r] : rows) out.push_back(std::move(r));
  return out;
}

void Controller::ClearMessageLogging() {
  std::lock_guard lk(message_logging_mu_);
  message_records_.clear();
}

// ---- Controller ----------------------------------------------------------------------------

Controller::Controller(const StopSignal& done, ControllerOptions options, ControllerDeps deps,
                       std::optional<ClockIDField> clock_identity)
    : done_(done),
      options_(std::move(options)),
      deps_(std::move(deps)),
      logger_(logging::NewLogger("PTP/Controller")),
      clock_id_(clock_identity ? *clock_identity : GetClockIdentity()),
      mesh_domains_(std::make_shared<const std::set<uint8_t>>()),
      discovery_(options_.discovery_queue_size) {
  SetPtpStandard(options_.ptp_standard);
  // Empty hooks get working defaults here, so later code calls annotate, resolve and make_port
  // without testing them; the store, selection and timers may stay null and are tested where they
  // are used.
  if (!deps_.annotate) deps_.annotate = [](const logging::AnnotationLogEntry& e) { e.Log(); };
  if (!deps_.resolve) deps_.resolve = ResolveHost;
  if (!deps_.make_port) {
    const size_t size = options_.client_queue_size;
    deps_.make_port = [size](const PortSetup& s) {
      return std::make_shared<Port>(s.key, size, s.statistics);
    };
  }
  if (!options_.enable_global_sockets) {
    logger_.Warn("Cannot disable global sockets on Windows. Re-enabling...");
  }
}

Controller::~Controller() { Stop(); }

// Order matters. Sockets are opened before the sources are configured, because CreatePortLocked
// hands a port the sockets only when one is already open. They begin to run after that, so the
// first datagrams find the configured ports instead of going to discovery. A second call does
// nothing.
void Controller::Start() {
  if (started_.exchange(true)) return;
  if (options_.open_sockets) {
    udp_socket::SocketOptions ev;
    ev.port = options_.event_port;
    ev.enable_multicast = options_.join_multicast;
    ev.enable_peer_delay_multicast = options_.peer_delay_multicast;
    udp_socket::SocketOptions gen = ev;
    gen.port = options_.general_port;
    sockets_.Event = udp_socket::NewGeneralSocket(ev, done_, *this, deps_.exit);
    if (sockets_.Event) {
      sockets_.General = udp_socket::NewGeneralSocket(gen, done_, *this, deps_.exit);
    }
  }
  if (deps_.store != nullptr) {
    for (const auto& [hash, source] : deps_.store->GetSources()) ConfigureTimeSource(source);
  }
  if (sockets_.Event) sockets_.Event->RunSocket();
  if (sockets_.General) sockets_.General->RunSocket();
  discovery_thread_ = std::jthread([this] { DiscoveryLoop(); });
  StartNotices();
  ScheduleStatistics();
  // Comes last because a stop callback whose stop was already requested runs at once, inside this
  // call. StopStatistics then has to find the timer that ScheduleStatistics armed.
  on_done_.emplace(done_.token(), std::function<void()>([this] {
                     StopStatistics();
                     StopAllPTPVelmeshTimeSources();
                   }));
}

// stop_ must be raised before Shutdown, which joins threads that wait on it; when done_ has not
// fired, nothing else would end them.
void Controller::Stop() {
  stop_.Stop();
  Shutdown();
}

void Controller::StopStatistics() {
  // No statistics round runs after this point.
  {
    std::lock_guard lk(timer_mu_);
    stats_stopped_ = true;
    if (stats_timer_ != 0 && deps_.timers != nullptr) deps_.timers->Cancel(stats_timer_);
  }
  // Outside timer_mu_ because a timer callback may be waiting for that mutex in OnStatisticsTimer,
  // and stopping the service while holding it could then hang.
  if (own_timers_) own_timers_->Stop();
}

// Runs once, even when Stop is followed by the destructor. The done callback is removed first:
// destroying it waits for a run in progress on another thread, so it cannot touch members later.
// Sockets stop before the discovery thread is joined, and the ports are stopped last, when that
// thread can no longer create another one.
void Controller::Shutdown() {
  if (shut_down_.exchange(true)) return;
  on_done_.reset();
  StopStatistics();
  if (sockets_.Event) sockets_.Event->Stop();
  if (sockets_.General) sockets_.General->Stop();
  if (discovery_thread_.joinable()) discovery_thread_.join();
  for (auto& t : notice_threads_) {
    if (t.joinable()) t.join();
  }
  for (const auto& p : Ports()) p->Stop();
}

DispatchCounters Controller::counters() const {
  DispatchCounters c;
  c.received = counters_.received.load(std::memory_order_relaxed);
  c.short_header = counters_.short_header.load(std::memory_order_relaxed);
  c.bad_version = counters_.bad_version.load(std::memory_order_relaxed);
  c.unrouted = counters_.unrouted.load(std::memory_order_relaxed);
  c.queue_full = counters_.queue_full.load(std::memory_order_relaxed);
  c.discovery_full = counters_.discovery_full.load(std::memory_order_relaxed);
  c.delivered = counters_.delivered.load(std::memory_order_relaxed);
  return c;
}

// Tries in order: header check, optional message logging, copies of own event messages, a
// registered port, discovery, and finally the unrouted count. The result is false only when a full
// queue cost a message; malformed and unrouted datagrams are counted and still return true.
bool Controller::Deliver(const MessageData& data) noexcept {
  counters_.received.fetch_add(1, std::memory_order_relaxed);
  const std::optional<HeaderField> header = DecodeHeader(data.bytes());
  if (!header) {
    counters_.short_header.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (!header->VersionValid()) {
    counters_.bad_version.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (message_logging_.load(std::memory_order_acquire)) {
    // Operators switch this on for a while to see who sends what; it allocates per new sender.
    try {
      CountMessage(data, *header);
    } catch (...) {
    }
  }

  const uint8_t domain = header->DomainNumber;
  const std::optional<IPAddress> sender = SenderOf(data.source);
  const bool mesh = IsMeshDomain(domain);
  // The whole first byte: an Announce with transport-specific bits set is delivered, but does
  // not take part in selection.
  const bool announce = data.data[0] == ANNOUNCE && data.msg_queue == NORMAL_QUEUE;
  const uint8_t flags = announce && !mesh ? PortDelivery::kSelect : PortDelivery::kNone;
  // The copy of an own event message cannot be matched by sender, since its source field holds the
  // destination, so every port of the domain gets it. Mesh domains are excluded because there the
  // port number in the header can identify the port.
  if (data.msg_queue == ERROR_QUEUE && !mesh && header->GetType() <= PDELAY_RESP) {
    return DeliverOwnEvent(data, *header);
  }

  {
    std::shared_lock lk(registry_mu_);
    // A raw pointer is enough here: the registry keeps its own reference, and removing an entry
    // needs the exclusive lock, which cannot be had until TryPut has returned.
    Port* port = LookupLocked("", domain, sender).get();
    if (port == nullptr && mesh) {
      if (data.msg_queue == NORMAL_QUEUE) {
        // A received datagram names the remote port in its header, while the looped-back copy
        // carries our own identity, in which the port number alone selects the feed.
        auto it = mesh_by_remote_.find(header->SourcePortIdentity);
        if (it != mesh_by_remote_.end()) port = it->second.get();
      } else {
        auto it = mesh_by_local_.find(header->SourcePortIdentity.PortNumber);
        if (it != mesh_by_local_.end()) port = it->second.get();
      }
    }
    if (port != nullptr) {
      if (!port->TryPut(data, *header, flags)) {
        counters_.queue_full.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      counters_.delivered.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
  }

  // Only an Announce from the normal queue, outside the mesh domains, can open a new source. The
  // work moves to the discovery thread because creating a port involves the store and the
  // exclusive registry lock, too much for the receive path.
  if (announce && !mesh && options_.auto_discover) {
    PortDelivery d;
    d.message.data = data;
    d.message.header = *header;
    d.flags = PortDelivery::kDiscovery;
    if (!discovery_.TryPut(d)) {
      counters_.discovery_full.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  counters_.unrouted.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Offers the copy to every port of the domain under the shared lock. One full queue does not keep
// the others from getting it: with two ports, one of them full, delivered and queue_full each rise
// by one and the result is false.
bool Controller::DeliverOwnEvent(const MessageData& data, const HeaderField& header) noexcept {
  bool taken = false;
  bool all_queued = true;
  std::shared_lock lk(registry_mu_);
  for (const auto& [key, port] : clients_) {
    if (key.domain != header.DomainNumber) continue;
    taken = true;
    if (port->TryPut(data, header, PortDelivery::kNone)) {
      counters_.delivered.fetch_add(1, std::memory_order_relaxed);
    } else {
      counters_.queue_full.fetch_add(1, std::memory_order_relaxed);
      all_queued = false;
    }
  }
  if (!taken) counters_.unrouted.fetch_add(1, std::memory_order_relaxed);
  return all_queued;
}

// Goes from the narrowest key to the widest; the caller holds registry_mu_. For interface eth0,
// domain 5 and sender A it tries (eth0, 5, A), then (eth0, 5, none), then (any, 5, none). A key
// with no interface but with the sender's address is not tried unless the given interface is
// empty.
std::shared_ptr<Port> Controller::LookupLocked(std::string_view iface, uint8_t domain,
                                               const std::optional<IPAddress>& sender) const {
  if (clients_.empty()) return nullptr;
  // Built once and reused for the three lookups; an empty interface name needs no allocation.
  ContextKey key;
  key.interface.assign(iface);
  key.domain = domain;
  key.address = sender;
  if (auto it = clients_.find(key); it != clients_.end()) return it->second;
  key.address.reset();
  if (auto it = clients_.find(key); it != clients_.end()) return it->second;
  if (!key.interface.empty()) {
    key.interface.clear();
    if (auto it = clients_.find(key); it != clients_.end()) return it->second;
  }
  return nullptr;
}

std::shared_ptr<Port> Controller::Lookup(std::string_view iface, uint8_t domain,
                                         const std::optional<IPAddress>& sender) const {
  std::shared_lock lk(registry_mu_);
  return LookupLocked(iface, domain, sender);
}

std::shared_ptr<Port> Controller::PortFor(const ContextKey& key) const {
  std::shared_lock lk(registry_mu_);
  auto it = clients_.find(key);
  return it == clients_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Port>> Controller::Ports() const {
  std::vector<std::shared_ptr<Port>> out;
  std::shared_lock lk(registry_mu_);
  out.reserve(clients_.size() + mesh_by_remote_.size());
  for (const auto& [k, p] : clients_) out.push_back(p);
  // A mesh session sits under two keys; it is one port.
  for (const auto& [k, p] : mesh_by_remote_) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  for (const auto& [k, p] : mesh_by_local_) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

std::vector<PortTableEntry> Controller::Table() const {
  std::shared_lock lk(registry_mu_);
  std::vector<PortTableEntry> out;
  out.reserve(order_.size());
  for (const auto& e : order_) out.push_back(e.entry);
  return out;
}

std::optional<IPAddress> Controller::SingleMaster(const config::ClockConfig& c) const {
  // An address makes the key accept one sender. With several masters, with none, or for a
  // server-only source, the key stays open to any sender in the domain.
  if (c.unicast_master_table.size() != 1 || c.server_only) return std::nullopt;
  std::string_view entry = c.unicast_master_table.front();
  // An IPv6 zone names the interface to reach the master on; the key holds the address alone.
  if (const auto pct = entry.find('%'); pct != std::string_view::npos) entry = entry.substr(0, pct);
  if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
    entry = entry.substr(1, entry.size() - 2);
  }
  if (auto ip = IPAddress::Parse(entry)) return ip;
  if (entry.empty()) return std::nullopt;
  // A host name is resolved once, here, so the port's key, its lookups and its context agree.
  return deps_.resolve(std::string(entry));
}

ContextKey Controller::KeyForSource(const config::ClockConfig& c) const {
  ContextKey key;
  key.interface = c.interface;
  key.domain = c.domain;
  key.address = SingleMaster(c);
  return key;
}

PortIDField Controller::LocalPortIdentity(const std::string& iface) const {
  PortIDField id;
  id.ClockIdentity = clock_id_;
  id.PortNumber = kUnknownIfacePortNumber;
  if (!iface.empty()) {
    // The interface index doubles as the port number when it fits: 0 means the name is unknown,
    // and 0xFFFF and above are refused because the number has sixteen bits and PTP reserves the
    // all-ones value.
    if (const unsigned index = if_nametoindex(iface.c_str()); index != 0 && index < 0xFFFF) {
      id.PortNumber = static_cast<uint16_t>(index);
    }
  }
  return id;
}

// Keeps serving ports distinct when several share an interface. If the index is 3, the first gets
// 3 and the second gets kFirstExtraServingPortNumber or the next free number above it. The caller
// holds registry_mu_ exclusively, since the set is changed here.
uint16_t Controller::ServingPortNumberLocked(uint16_t wanted) {
  uint16_t n = wanted;
  if (serving_port_numbers_.contains(n)) {
    n = kFirstExtraServingPortNumber;
    // More serving ports than numbers cannot be configured: every source key is one port.
    while (serving_port_numbers_.contains(n) && n < 0xFFFE) ++n;
  }
  serving_port_numbers_.insert(n);
  return n;
}

// Builds a port, files it and starts it; the caller holds registry_mu_ exclusively and has checked
// that the key is free. Null means the factory gave no port, and none is filed in that case.
std::shared_ptr<Port> Controller::CreatePortLocked(const ContextKey& key,
                                                   const sources::TimeSourceConfiguration& source) {
  const config::ClockConfig& c = source.external_clock_config;
  auto origin = std::make_shared<CommonOrigin>();
  origin->OriginName = std::string(OriginType[ORIGIN_NORMAL]);
  origin->OriginType = ORIGIN_NORMAL;
  origin->OriginIface = c.interface;
  std::string ident = std::to_string(c.domain);
  if (!c.interface.empty()) ident += ":" + c.interface;
  if (c.unicast_master_table.size() == 1) ident += ":" + c.unicast_master_table.front();
  origin->OriginDescription = ident;
  origin->OriginIdentifier = ident;

  PortSetup setup;
  setup.key = key;
  setup.source = source;
  setup.origin = origin;
  setup.local_identity = LocalPortIdentity(c.interface);
  if (c.serve_multicast || c.serve_unicast || c.serve_sptp) {
    setup.local_identity.PortNumber = ServingPortNumberLocked(setup.local_identity.PortNumber);
  }
  setup.statistics = std::make_shared<Statistics>(c.serve_multicast, c.serve_unicast, c.domain,
                                                  origin, deps_.publish_load);
  if (sockets_.Event || sockets_.General) setup.sockets = &sockets_;
  // The stored record is loaded once the registry lock is released (LoadPeerIdentity): the store
  // writes its file, and the receive threads must not wait on that.
  setup.peer_info = std::make_shared<PeerInfo>(deps_.identities);

  if (deps_.selection != nullptr) deps_.selection->CreateContext(key);
  std::shared_ptr<Port> port = deps_.make_port(setup);
  if (!port) return nullptr;
  if (deps_.selection != nullptr) {
    AnnounceSelection* selection = deps_.selection;
    port->SetAnnounceHook([selection, key](const PortDelivery& d) {
      if ((d.flags & PortDelivery::kDiscovery) != 0) return;
      selection->ParseAnnounce(key, d.message);
    });
  }
  if (!port->peer_info()) port->SetPeerInfo(setup.peer_info);
  // Still under the exclusive lock, so the receive path cannot find the port before Start has
  // returned.
  clients_.emplace(key, port);
  order_.push_back({{PortTableEntry::Kind::kSource, port}});
  port->Start(done_);
  return port;
}

// Returns true when a port for this source exists afterwards, whether new or already there, so
// calling it again with the same source creates no second port. False means another protocol or a
// factory that gave no port.
bool Controller::ConfigureTimeSource(const sources::TimeSourceConfiguration& source) {
  const config::ClockConfig& c = source.external_clock_config;
  if (c.protocol != kProtocolPTP) return false;
  // Resolution (a host-name master) happens before the registry lock is taken.
  const ContextKey key = KeyForSource(c);
  std::shared_ptr<Port> port;
  {
    std::unique_lock lk(registry_mu_);
    if (clients_.contains(key)) return true;
    port = CreatePortLocked(key, source);
  }
  if (!port) return false;
  LoadPeerIdentity(*port, c.peer_id);
  return true;
}

void Controller::LoadPeerIdentity(const Port& port, const std::string& peer_id) {
  if (const auto& info = port.peer_info()) info->NewIdentity(peer_id);
}

// Runs on the discovery thread for an Announce that found no port when it was received. The lookup
// is repeated because an earlier queue entry may have created the port meanwhile; if the store
// declines to create a source, the Announce is dropped.
void Controller::AutoDiscover(const PortDelivery& delivery) {
  const uint8_t domain = delivery.message.header.DomainNumber;
  const std::optional<IPAddress> sender = SenderOf(delivery.message.data.source);
  std::shared_ptr<Port> port;
  bool created = false;
  std::string peer_id;
  PortDelivery d = delivery;
  {
    // Get-or-create under the write lock: two Announces of a new domain make one port.
    std::unique_lock lk(registry_mu_);
    port = LookupLocked("", domain, sender);
    if (!port) {
      if (deps_.store == nullptr) return;
      std::optional<sources::TimeSourceConfiguration> source =
          deps_.store->AutoCreatePTPSource(domain);
      if (!source) return;  // the store said why
      // The receiving interface: none on this platform.
      source->external_clock_config.interface.clear();
      const ContextKey key = KeyForSource(source->external_clock_config);
      // The store may return a source whose key is already registered with a particular master,
      // which the lookup by this sender missed. Creating it again would leave a second port
      // outside the map.
      if (auto it = clients_.find(key); it != clients_.end()) {
        port = it->second;
      } else {
        port = CreatePortLocked(key, *source);
        created = port != nullptr;
        peer_id = source->external_clock_config.peer_id;
      }
    }
    if (!port) return;
    // The Announce that made the port is delivered, but does not enter its tables. It is queued
    // before the lock goes: from then on the receive path finds the port and queues what came
    // after this Announce, which must not overtake it.
    d.flags = created ? PortDelivery::kDiscovery : PortDelivery::kSelect;
    if (!port->TryPut(d)) counters_.queue_full.fetch_add(1, std::memory_order_relaxed);
  }
  if (created) {
    LoadPeerIdentity(*port, peer_id);
    const std::string text =
        fmt::format("New source discovered in PTP domain {} from {}", domain, SenderText(sender));
    logger_.Info(text);
    deps_.annotate(logging::AnnotationLogEntry{text, "autodiscover"});
  }
}

void Controller::DiscoveryLoop() {
  // Merges the two stop signals so that one wait in Get ends on either. The callbacks are declared
  // after the signal they refer to and are therefore destroyed before it.
  StopSignal either;
  std::stop_callback on_done(done_.token(), [&either] { either.Stop(); });
  std::stop_callback on_stop(stop_.token(), [&either] { either.Stop(); });
  auto item = std::make_unique<PortDelivery>();
  while (discovery_.Get(either, *item)) AutoDiscover(*item);
  if (!done_.stopped()) return;  // Stop of a test, not the agent's shutdown
  for (const auto& p : Ports()) {
    logging::NewLogger(fmt::format("PTP/Client/{}", p->key().domain)).Info("Client stopped");
  }
  logger_.Warn("Shutting down...");
}

// ---- Notification loop -----------------------------------------------------------------------

AnnounceMesageUpdate ClockQualityUpdate(const servo::ClockQualityValues& q) {
  AnnounceMesageUpdate u;
  u.ChangeMask = ANNOUNCE_CHANGE_CLOCK_CLASS | ANNOUNCE_CHANGE_CLOCK_ACCURACY |
                 ANNOUNCE_CHANGE_CLOCK_OSLV | ANNOUNCE_CHANGE_TIME_SOURCE |
                 ANNOUNCE_CHANGE_TRACEABLE;
  u.ClockQuality = ClockQualityField{q.ClockClass, q.ClockAccuracy, q.OffsetScaledLogVariance};
  u.TimeSource = q.TimeSource;
  u.Traceable = q.Traceable;
  u.TimeTraceable = q.TimeTraceable;
  u.FrequencyTraceable = q.FrequencyTraceable;
  return u;
}

// Unlike Ports, this does not remove duplicates: a mesh port filed under both of its keys is
// listed twice and receives each relayed notice twice.
std::vector<std::shared_ptr<Port>> Controller::AllRegisteredPorts() const {
  std::shared_lock lk(registry_mu_);
  std::vector<std::shared_ptr<Port>> out;
  out.reserve(clients_.size() + mesh_by_remote_.size() + mesh_by_local_.size());
  for (const auto& [key, port] : clients_) out.push_back(port);
  for (const auto& [remote, port] : mesh_by_remote_) out.push_back(port);
  for (const auto& [local, port] : mesh_by_local_) out.push_back(port);
  return out;
}

void Controller::RelayClockQuality(const servo::ClockQualityValues& quality) {
  const AnnounceMesageUpdate update = ClockQualityUpdate(quality);
  // The ports are called without the registry lock: a port may take its own locks.
  for (const auto& p : AllRegisteredPorts()) p->UpdateClockQuality(update);
}

void Controller::RelayTAI(std::chrono::nanoseconds tai_offset) {
  for (const auto& p : AllRegisteredPorts()) p->UpdateTAI(tai_offset);
}

void Controller::RelayLeapSecond(const hostclocks::LeapSecondInfo& leap) {
  // The notice's source name is not used.
  for (const auto& p : AllRegisteredPorts()) {
    p->UpdateLeapSecond(leap.LeapSecondChange, leap.TimeToLeapSecondEvent, leap.Valid);
  }
}

void Controller::StartNotices() {
  // One thread per mailbox, each waiting for its next value: a latest-value mailbox hands a
  // slow relay the newest notice, never a backlog. They end with the agent or with Stop.
  const auto watch = [this](auto* box, auto relay) {
    // The thread holds the mailbox by plain pointer. deps_ holds the clock quality and TAI
    // mailboxes, and Shutdown joins the threads before the controller goes; the leap second
    // mailbox must be kept alive by whoever supplied it.
    notice_threads_.emplace_back([this, box, relay] {
      StopSignal either;
      std::stop_callback on_done(done_.token(), [&either] { either.Stop(); });
      std::stop_callback on_stop(stop_.token(), [&either] { either.Stop(); });
      while (!either.stopped()) {
        auto v = box->Take(either);
        if (!v || either.stopped()) break;
        relay(*v);
      }
    });
  };
  const ControllerNotices& n = deps_.notices;
  if (n.clock_quality) {
    watch(n.clock_quality.get(),
          [this](const servo::ClockQualityValues& q) { RelayClockQuality(q); });
  }
  if (n.tai) watch(n.tai.get(), [this](std::chrono::nanoseconds t) { RelayTAI(t); });
  if (n.leap_second != nullptr) {
    watch(n.leap_second, [this](const hostclocks::LeapSecondInfo& l) { RelayLeapSecond(l); });
  }
}

// ---- Mesh ----------------------------------------------------------------------------------

void Controller::SetMeshDomains(std::span<const uint32_t> domains) {
  // A fresh set is built and swapped in whole, so a receive thread in IsMeshDomain reads either
  // the old or the new set without taking registry_mu_. Only the low eight bits of a number count:
  // 300 becomes domain 44.
  auto set = std::make_shared<std::set<uint8_t>>();
  for (const uint32_t d : domains) set->insert(static_cast<uint8_t>(d & 0xFF));
  mesh_domains_.store(std::move(set), std::memory_order_release);
}

bool Controller::IsMeshDomain(uint8_t domain) const noexcept {
  if (!options_.mesh_enabled) return false;
  const std::shared_ptr<const std::set<uint8_t>> set =
      mesh_domains_.load(std::memory_order_acquire);
  return set && set->contains(domain);
}

// Files one port under two keys: received datagrams find it by the remote identity, looped-back
// copies by the local port number. Both maps and the walk order change under one exclusive lock,
// so Deliver never sees half of a registration.
void Controller::RegisterMeshPort(const PortIDField& remote, uint16_t local_port,
                                  std::shared_ptr<Port> p) {
  std::unique_lock lk(registry_mu_);
  // A new entry under a key replaces the old one, also in the walk order.
  std::erase_if(order_, [&](const OrderedEntry& e) {
    return (e.entry.kind == PortTableEntry::Kind::kMeshRemote && e.remote == remote) ||
           (e.entry.kind == PortTableEntry::Kind::kMeshLocal && e.local == local_port);
  });
  order_.push_back({{PortTableEntry::Kind::kMeshRemote, p}, remote, 0});
  order_.push_back({{PortTableEntry::Kind::kMeshLocal, p}, {}, local_port});
  mesh_by_remote_[remote] = p;
  mesh_by_local_[local_port] = std::move(p);
}

void Controller::UnregisterMeshPort(const PortIDField& remote, uint16_t local_port) {
  std::unique_lock lk(registry_mu_);
  mesh_by_remote_.erase(remote);
  mesh_by_local_.erase(local_port);
  std::erase_if(order_, [&](const OrderedEntry& e) {
    return (e.entry.kind == PortTableEntry::Kind::kMeshRemote && e.remote == remote) ||
           (e.entry.kind == PortTableEntry::Kind::kMeshLocal && e.local == local_port);
  });
}

std::shared_ptr<Port> Controller::MeshPortByRemote(const PortIDField& remote) const {
  std::shared_lock lk(registry_mu_);
  auto it = mesh_by_remote_.find(remote);
  return it == mesh_by_remote_.end() ? nullptr : it->second;
}

std::shared_ptr<Port> Controller::MeshPortByLocal(uint16_t local_port) const {
  std::shared_lock lk(registry_mu_);
  auto it = mesh_by_local_.find(local_port);
  return it == mesh_by_local_.end() ? nullptr : it->second;
}

// ---- Mesh feeds ----------------------------------------------------------------------------

std::string FormatErrorOfSource(float value_ns) {
  char buf[64];
  // Left-aligned, without decimals, padded to at least 11 characters: 1234.4 gives 1234 and seven
  // spaces. Longer numbers are not cut to that width.
  const int n = std::snprintf(buf, sizeof buf, "%-11.0f", static_cast<double>(value_ns));
  if (n < 0) return {};
  // A float reaches 3.4e38: 39 digits, which the buffer holds.
  return std::string(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

sources::TimeSourceConfiguration Controller::MeshFeedSource(const PTPVelmeshConfig& r) const {
  sources::TimeSourceConfiguration source;
  config::ClockConfig& c = source.external_clock_config;
  c.protocol = std::string(kProtocolPTP);
  c.domain = r.Domain;
  c.sync_interval = r.SyncInterval;
  c.delayrequest_interval = r.DelayReqInterval;
  c.announce_interval = 1;
  c.interface = r.Iface;
  c.monitor_only = r.MonitorOnly;
  if (r.PTPVelmeshType == PTPVELMESH_SERVER) {
    c.server_only = true;
    c.serve_unicast = true;
    c.unicast_master_table = {r.LocalAddr.String()};
  } else {
    c.unicast_master_table = {r.RemoteAddr.String()};
  }
  source.clock_type = 2;  // secondary
  return source;
}

std::shared_ptr<Port> Controller::StartPTPVelmeshTimeSource(
    std::shared_ptr<const CommonOrigin> origin, const PTPVelmeshConfig& r) {
  // Checks the request, claims the port number, then builds, registers and starts the port. Each
  // refusal returns null; an unknown interface is logged but does not keep the feed from starting.
  const bool server = r.PTPVelmeshType == PTPVELMESH_SERVER;
  // Datagrams sent to 0.0.0.0 or :: reach this host: such a feed would ask itself for time.
  if (!server && r.RemoteAddr.IsUnspecified()) {
    logger_.Error("Refusing PTPVelmesh feed on local port {}: remote address {} is unspecified",
                  r.LocalPortNumber, r.RemoteAddr.String());
    return nullptr;
  }
  if (!r.Iface.empty() && if_nametoindex(r.Iface.c_str()) == 0) {
    logger_.Critical("Unable to set interface ({}): {}", r.Iface, std::strerror(errno));
  }

  // The number is claimed before the port exists, so two starts with one number cannot both
  // pass: a second feed on a filed number would run unregistered and could never be stopped.
  auto signal = std::make_shared<StopSignal>();
  {
    std::lock_guard lk(done_channels_mu_);
    if (!done_channels_.emplace(r.LocalPortNumber, signal).second) {
      logger_.Error("Refusing PTPVelmesh feed on local port {}: the port number is in use",
                    r.LocalPortNumber);
      return nullptr;
    }
  }

  PortSetup setup;
  setup.source = MeshFeedSource(r);
  const config::ClockConfig& c = setup.source.external_clock_config;
  setup.key.interface = r.Iface;
  setup.key.domain = r.Domain;
  setup.key.address = server ? r.LocalAddr : r.RemoteAddr;
  if (!origin) {
    auto o = std::make_shared<CommonOrigin>();
    o->OriginName = std::string(OriginType[ORIGIN_VELMESH]);
    o->OriginType = ORIGIN_VELMESH;
    o->OriginIface = r.Iface;
    origin = std::move(o);
  }
  setup.origin = origin;
  // The feed's local port number goes into its identity, so the copies of its own transmissions
  // lead Deliver back to it through mesh_by_local_.
  setup.local_identity = PortIDField{clock_id_, r.LocalPortNumber};
  setup.statistics =
      std::make_shared<Statistics>(false, c.serve_unicast, c.domain, origin, deps_.publish_load);
  if (sockets_.Event || sockets_.General) setup.sockets = &sockets_;

  std::shared_ptr<Port> port = deps_.make_port(setup);
  // Gives the claimed number back; otherwise a later start on the same number would be refused.
  if (!port) {
    std::lock_guard lk(done_channels_mu_);
    done_channels_.erase(r.LocalPortNumber);
    logger_.Error("Unable to start PTPVelmesh feed on local port {}", r.LocalPortNumber);
    return nullptr;
  }
  // Registered before it starts, so an answer to its first message already finds the port. It runs
  // on its own signal rather than done_, which lets one feed be stopped alone.
  RegisterMeshPort(r.RemotePortID, r.LocalPortNumber, port);
  port->Start(*signal);

  MeshFeedSetup feed;
  feed.address = server ? r.LocalAddr.String() : r.RemoteAddr.String();
  feed.port_identity = server ? setup.local_identity : r.RemotePortID;
  feed.remote_name = r.RemoteName;
  feed.remote_id = r.RemoteID;
  feed.latency_analysis = mesh_feed_settings_.latency_analysis;
  port->InitialisePTPVelmesh(feed);
  return port;
}

// Signals the feed first, then takes it out of the registry so that no new datagram is routed to
// it, and stops the port last with neither lock held, so that waiting for its threads cannot block
// the receive path. A second call, or an unknown number, finds no signal and returns without
// stopping anything.
void Controller::StopPTPVelmeshTimeSource(const PTPVelmeshConfig& r) {
  std::shared_ptr<StopSignal> signal;
  {
    std::lock_guard lk(done_channels_mu_);
    if (auto it = done_channels_.find(r.LocalPortNumber); it != done_channels_.end()) {
      signal = std::move(it->second);
      done_channels_.erase(it);
    }
  }
  if (signal) signal->Stop();
  std::shared_ptr<Port> port;
  {
    std::unique_lock lk(registry_mu_);
    if (auto it = mesh_by_local_.find(r.LocalPortNumber); it != mesh_by_local_.end()) {
      port = std::move(it->second);
      mesh_by_local_.erase(it);
    }
    // Another feed may have taken the remote's identity since: only our own entry goes.
    if (auto it = mesh_by_remote_.find(r.RemotePortID);
        it != mesh_by_remote_.end() && (port == nullptr || it->second == port)) {
      mesh_by_remote_.erase(it);
    }
    if (port) {
      std::erase_if(order_, [&](const OrderedEntry& e) { return e.entry.port == port; });
    }
  }
  if (!signal || !port) return;
  // The port's threads hold the signal by reference: they end before it goes, and the
  // protocol's subscriptions send their CANCELs.
  port->Stop();
  if (port->protocol()) port->protocol()->Stop();
}

void Controller::StopAllPTPVelmeshTimeSources() {
  std::lock_guard lk(done_channels_mu_);
  for (auto& [number, signal] : done_channels_) {
    signal->Stop();
    // Closed, not freed: the registered ports still hold it by reference.
    retired_signals_.push_back(std::move(signal));
  }
  done_channels_.clear();
}

// ---- Statistics ----------------------------------------------------------------------------

void Controller::LogStatistics() {
  for (const auto& p : Ports()) {
    if (Statistics* s = p->statistics()) s->Log();
    const uint64_t drops = p->dropped();
    // Exchanging the reported total makes each drop appear in one warning: 120 reported earlier
    // and 150 now logs 30.
    const uint64_t before = p->ExchangeReportedDrops(drops);
    if (drops > before) {
      logger_.Warn("PTP port {} could not keep up: {} messages dropped from its full queue",
                   p->key().Name(), drops - before);
    }
  }
}

void Controller::ScheduleStatistics() {
  std::lock_guard lk(timer_mu_);
  if (stats_stopped_) return;
  if (deps_.timers == nullptr) {
    own_timers_ = std::make_unique<servo::offsets::ThreadTimerService>();
    deps_.timers = own_timers_.get();
  }
  ArmStatisticsLocked();
}

// Each round arms the next one through this call. timer_mu_ must be held because stats_timer_ is
// the handle that StopStatistics cancels under the same lock.
void Controller::ArmStatisticsLocked() {
  stats_timer_ =
      deps_.timers->Schedule(options_.statistics_period, [this] { OnStatisticsTimer(); });
}

void Controller::OnStatisticsTimer() {
  // The lock keeps Shutdown from returning while a round runs, and no round starts after it.
  std::lock_guard lk(timer_mu_);
  if (stats_stopped_) return;
  // Armed again before the round, so the rounds stay one period apart whatever a round costs.
  ArmStatisticsLocked();
  LogStatistics();
}

// ---- Process-wide instance -----------------------------------------------------------------

namespace {
std::atomic<Controller*> g_controller{nullptr};
std::mutex g_controller_mu;
}  // namespace

Controller* GetController() { return g_controller.load(std::memory_order_acquire); }

// Creates the process-wide controller on the first call. Later calls return that one and ignore
// their arguments, so the first caller's stop signal and store stay in use and must outlive the
// controller.
Controller& NewController(const StopSignal& done, sources::TimeSourceStore& store,
                          AnnounceSelection* selection, PortFactory make_port,
                          ControllerNotices notices) {
  std::lock_guard lk(g_controller_mu);
  if (Controller* c = g_controller.load(std::memory_order_relaxed)) return *c;
  config::Config& cfg = config::GetAppConfig();
  auto& tuning = cfg.clock_sync.advanced.ptp_tuning;
  ControllerOptions o;
  o.ptp_standard = tuning.ptp_standard;
  o.enable_global_sockets = tuning.enable_ptp_global_sockets;
  o.auto_discover = tuning.auto_discover_enabled;
  o.mesh_enabled = cfg.clock_sync.ptpvelmesh.enable;
  o.http_enabled = cfg.clock_sync.advanced.http.enable;
  o.peer_delay_multicast = store.IsPTPPeerDelayMulticastEnabled();
  ControllerDeps deps;
  deps.store = &store;
  if (selection == nullptr) {
    static ForeignClocksSelection contexts(GetForeignClocksRegistry());
    selection = &contexts;
  }
  deps.selection = selection;
  deps.make_port = std::move(make_port);
  deps.notices = std::move(notices);
  deps.identities = &config::GetPeerIdentities();
  // Lives until the process ends, like the other controllers.
  auto* c = new Controller(done, std::move(o), std::move(deps));
  c->SetMeshFeedSettings(
      {.latency_analysis = cfg.clock_sync.ptpvelmesh.advanced.latency_analysis_enable});
  // The global sockets are always open here; the setting says so from now on.
  tuning.enable_ptp_global_sockets = true;
  // The release store comes after the settings are in place, so a thread that gets the pointer
  // from GetController sees them. Calling Start is left to the caller.
  g_controller.store(c, std::memory_order_release);
  return *c;
}

}  // namespace quorvane::ptp
