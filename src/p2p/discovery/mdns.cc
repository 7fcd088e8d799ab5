/*
 * Finds peers on the local network by multicast DNS and announces this node to them. Start sets up
 * the socket and sends the first packets itself, then leaves both socket and schedule to a reader
 * thread. That thread answers queries for our service and turns responses into PeerInfo values,
 * which pass through Report and a bounded queue to a delivery thread that calls on_peer. The
 * reader's state in Impl has no lock; the counters have a mutex. Both threads must have ended
 * before Impl is destroyed.
 */
#include "p2p/discovery/mdns.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/bounded_queue.h"
#include "common/net/address.h"
#include "common/net/udp_socket.h"
#include "common/net/wait.h"
#include "common/stop_signal.h"
#include "p2p/crypto/primitives.h"
#include "zell/logp.h"

namespace quorvane::p2p::discovery {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kDnsaddrPrefix = "dnsaddr=";
constexpr std::size_t kMaxTxtString = 255;
// Peers remembered for the report interval; beyond that the oldest report is forgotten (its
// peer may then be reported again early, which is harmless).
constexpr std::size_t kMaxRemembered = 1024;
constexpr char kLogSource[] = "p2p/mdns";

void LogAt(zell::Level level, const std::string& msg) {
  if (zell::LogEnabled(level, kLogSource)) zell::Log(level, kLogSource, msg);
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && DnsNameEquals(s.substr(0, prefix.size()), prefix);
}

// The instance label of "<instance>.<service>", or empty when `name` is not under the service.
std::string_view InstanceOf(std::string_view name, std::string_view service) {
  // There must be at least one instance character and the dot. For "abc.quorvane.local" the
  // service starts at 4, the dot is at 3 and "abc" comes back, as a view into `name`.
  if (name.size() <= service.size() + 1) return {};
  const std::string_view tail = name.substr(name.size() - service.size());
  if (!DnsNameEquals(tail, service) || name[name.size() - service.size() - 1] != '.') return {};
  return name.substr(0, name.size() - service.size() - 1);
}

bool IsLoopback(const Multiaddr& a) {
  auto ep = a.TcpEndpoint();
  return ep && !ep->v6 && ep->addr[0] == 127;
}

bool IsUnspecified(const IpEndpoint& ep) {
  return std::all_of(ep.addr.begin(), ep.addr.begin() + (ep.v6 ? 16 : 4),
                     [](std::uint8_t b) { return b == 0; });
}

}  // namespace

Result<Multiaddr> ParseDnsaddr(std::string_view txt) {
  if (txt.substr(0, kDnsaddrPrefix.size()) != kDnsaddrPrefix) {
    return Error{"mdns: TXT string is not a dnsaddr"};
  }
  auto ma = Multiaddr::Parse(txt.substr(kDnsaddrPrefix.size()));
  if (!ma) return Error{"mdns: dnsaddr: " + ma.message()};
  if (!ma->PeerIdComponent()) return Error{"mdns: dnsaddr names no peer"};
  return *ma;
}

// An empty result stands for a name that cannot be encoded; SendAll sends nothing for it.
std::string BuildMdnsQuery(std::string_view service_name) {
  DnsMessage m;
  m.questions.push_back({std::string(service_name), kDnsTypePtr, kDnsClassIn});
  auto out = EncodeDnsMessage(m);
  return out ? std::move(*out) : std::string{};
}

// The PTR record leads to the instance name, and the TXT records under that name carry the
// addresses in the same answer section. When no address fits, the PTR stands alone.
Result<std::string> BuildMdnsResponse(std::string_view service_name, std::string_view instance,
                                      const PeerId& self, const std::vector<Multiaddr>& addrs) {
  DnsMessage m;
  m.flags = kDnsFlagsAuthoritativeAnswer;
  const std::string fqdn = std::string(instance) + "." + std::string(service_name);
  DnsRecord ptr;
  ptr.name = std::string(service_name);
  ptr.type = kDnsTypePtr;
  ptr.ttl = kMdnsRecordTtl;
  ptr.ptr = fqdn;
  m.answers.push_back(std::move(ptr));
  for (const auto& a : addrs) {
    std::string text = std::string(kDnsaddrPrefix) + a.WithoutPeerId().WithPeerId(self).ToString();
    if (text.size() > kMaxTxtString) continue;
    // Tested after the length, so an address that is too long takes up no place. The 1 is the PTR
    // record: at most 17 answers, well under the encoder's 64.
    if (m.answers.size() >= 1 + kMaxAddrsPerPeer) break;
    DnsRecord txt;
    txt.name = fqdn;
    txt.type = kDnsTypeTxt;
    txt.ttl = kMdnsRecordTtl;
    txt.txt.push_back(std::move(text));
    m.answers.push_back(std::move(txt));
  }
  return EncodeDnsMessage(m);
}

bool AsksFor(const DnsMessage& query, std::string_view service_name) {
  if (query.response()) return false;
  return std::any_of(query.questions.begin(), query.questions.end(), [&](const DnsQuestion& q) {
    return (q.type == kDnsTypePtr || q.type == kDnsTypeAny) && DnsNameEquals(q.name, service_name);
  });
}

// Each PTR to an instance starts a scan of the answers and additionals for TXT records of that
// name, which together make one peer. Two instances naming the same peer give two entries.
// `counters` must not be null.
std::vector<PeerInfo> ReadMdnsResponse(const DnsMessage& response, std::string_view service_name,
                                       std::string_view own_instance, const PeerId& self,
                                       MdnsReadCounters* counters) {
  std::vector<PeerInfo> out;
  if (!response.response()) return out;
  std::set<std::string> seen_targets;
  for (const auto& ptr : response.answers) {
    if (ptr.type != kDnsTypePtr || !DnsNameEquals(ptr.name, service_name)) continue;
    const std::string_view instance = InstanceOf(ptr.ptr, service_name);
    if (instance.empty()) continue;
    std::string lowered(ptr.ptr);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!seen_targets.insert(lowered).second) continue;
    // An empty own_instance would be a prefix of everything, hence the first test.
    if (!own_instance.empty() && StartsWithNoCase(instance, own_instance)) {
      ++counters->own_responses;
      continue;
    }
    PeerInfo peer;
    for (const auto* section : {&response.answers, &response.additionals}) {
      for (const auto& rec : *section) {
        if (rec.type != kDnsTypeTxt || !DnsNameEquals(rec.name, ptr.ptr)) continue;
        for (const auto& s : rec.txt) {
          auto ma = ParseDnsaddr(s);
          if (!ma) {
            ++counters->entries_ignored;
            continue;
          }
          const PeerId id = *ma->PeerIdComponent();
          // The first dnsaddr that parses fixes the id, even when it has no TCP endpoint and is
          // itself ignored.
          if (peer.id.empty()) peer.id = id;
          if (id != peer.id || !ma->TcpEndpoint()) {
            ++counters->entries_ignored;
            continue;
          }
          const Multiaddr plain = ma->WithoutPeerId();
          // A repeated address is neither stored nor counted. It is looked for before the cap is
          // tested, so it is not taken for an excess one.
          if (std::find(peer.addrs.begin(), peer.addrs.end(), plain) != peer.addrs.end()) continue;
          if (peer.addrs.size() >= kMaxAddrsPerPeer) {
            ++counters->entries_ignored;
            continue;
          }
          peer.addrs.push_back(plain);
        }
      }
    }
    if (peer.id.empty()) continue;
    // Catches our own id under an instance name that the prefix test above lets through.
    if (peer.id == self) {
      ++counters->own_responses;
      continue;
    }
    if (peer.addrs.empty()) continue;
    out.push_back(std::move(peer));
  }
  return out;
}

std::string RandomInstanceName() {
  constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::array<std::uint8_t, 64> r{};
  if (!RandomBytes(r.data(), r.size())) {
    std::random_device rd;
    for (auto& b : r) b = static_cast<std::uint8_t>(rd());
  }
  // r[0] picks the length and the bytes after it the characters: r[0] = 70 gives 32 + 6 = 38. The
  // greatest length, 63, ends at r[63], the last byte, and still fits one DNS label.
  const std::size_t len = 32 + r[0] % 32;
  std::string out;
  for (std::size_t i = 0; i < len; ++i) out.push_back(kAlphabet[r[i + 1] % 36]);
  return out;
}

// The state of a running service. Start prepares it before the threads exist, and both threads
// then refer to it by address, so it must stay in place until they are joined.
struct MdnsService::Impl {
  explicit Impl(MdnsOptions o, net::UdpSocket s)
      : opts(std::move(o)),
        instance(RandomInstanceName()),
        sock(std::move(s)),
        queue(opts.queue),
        rng(std::random_device{}()) {}

  struct Reported {
    Clock::time_point when;
    std::vector<Multiaddr> addrs;  // sorted
  };

  MdnsOptions opts;
  std::string instance;
  net::UdpSocket sock;
  net::Endpoint group;
  BoundedQueue<PeerInfo> queue;
  StopSignal stop;
  std::thread reader, delivery;

  // Reader thread only.
  std::set<int> joined;
  std::map<PeerId, Reported> reported;
  std::mt19937 rng;
  int queries = 0;
  Clock::time_point started, next_query, last_response;
  // Set when a query comes too soon after a response; ReadLoop answers it once the gap is over.
  bool response_pending = false;

  mutable std::mutex mu;
  MdnsCounters counters;  // guarded by mu

  void Count(std::uint64_t MdnsCounters::*field, std::uint64_t n = 1) {
    std::lock_guard lk(mu);
    counters.*field += n;
  }

  // Joins the group on interfaces that came up since the last look.
  void JoinInterfaces() {
    std::set<int> up;
    for (const auto& i : net::UpIPv4Interfaces()) {
      if (!i.multicast && !i.loopback) continue;
      up.insert(i.index);
      if (joined.count(i.index) != 0) continue;
      // A failed join leaves the interface out of `joined`, so it is tried again before the next
      // query.
      if (auto st = sock.JoinMulticastV4On(kMdnsGroup, i.index); !st) {
        LogAt(zell::Level::kDebug, "join on " + i.name + ": " + st.message());
        continue;
      }
      joined.insert(i.index);
    }
    // Interfaces that went away leave the set (the kernel dropped their membership with them).
    for (auto it = joined.begin(); it != joined.end();) {
      it = up.count(*it) ? std::next(it) : joined.erase(it);
    }
  }

  // Sends one copy per joined interface. `field` goes up once per packet, however many copies went
  // out: with three interfaces and one failure, it and send_errors each rise by 1.
  void SendAll(const std::string& packet, std::uint64_t MdnsCounters::*field) {
    if (packet.empty()) return;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(packet.data()),
                                              packet.size());
    bool sent = false;
    for (int index : joined) {
      if (!sock.SetMulticastInterfaceV4(index) || !sock.Transmit(bytes, group)) {
        Count(&MdnsCounters::send_errors);
        continue;
      }
      sent = true;
    }
    if (sent) Count(field);
  }

  void SendQuery() { SendAll(BuildMdnsQuery(opts.service_name), &MdnsCounters::queries_sent); }

  // Our IPv4 TCP addresses; loopback only when there is nothing else.
  std::vector<Multiaddr> AdvertisedAddrs() const {
    std::vector<Multiaddr> wide, loop;
    if (!opts.addrs) return wide;
    for (const auto& a : opts.addrs()) {
      auto ep = a.TcpEndpoint();
      if (!ep || ep->v6 || IsUnspecified(*ep)) continue;
      const Multiaddr plain = a.WithoutPeerId();
      auto& into = IsLoopback(plain) ? loop : wide;
      if (std::find(into.begin(), into.end(), plain) == into.end()) into.push_back(plain);
    }
    return wide.empty() ? loop : wide;
  }

  void SendResponse(Clock::time_point now) {
    // Both fields are set before any early return. Were the flag left set with an old time,
    // ReadLoop's deadline would lie in the past and the loop would spin.
    response_pending = false;
    last_response = now;
    const auto addrs = AdvertisedAddrs();
    if (addrs.empty()) return;
    auto packet = BuildMdnsResponse(opts.service_name, instance, opts.self, addrs);
    if (!packet) {
      LogAt(zell::Level::kWarn, "mdns response: " + packet.message());
      return;
    }
    SendAll(*packet, &MdnsCounters::responses_sent);
  }

  // Called once after each query. The first call sets 1 s after the start, the second 3 s after
  // the start, and later ones count from `now`: an interval of 30,000 ms gives 24,000 to 36,000.
  // The spread keeps nodes from asking in step.
  void ScheduleQuery(Clock::time_point now) {
    ++queries;
    if (queries == 1) {
      next_query = started + std::chrono::seconds(1);
    } else if (queries == 2) {
      next_query = started + std::chrono::seconds(3);
    } else {
      const auto base = opts.query_interval.count();
      std::uniform_int_distribution<long long> jitter(base * 8 / 10, base * 12 / 10);
      next_query = now + std::chrono::milliseconds(jitter(rng));
    }
  }

  void Report(PeerInfo peer, Clock::time_point now) {
    std::vector<Multiaddr> sorted = peer.addrs;
    std::sort(sorted.begin(), sorted.end());
    auto it = reported.find(peer.id);
    // Both lists are sorted, so the same addresses in another order do not count as a change.
    if (it != reported.end() && it->second.addrs == sorted &&
        now - it->second.when < opts.report_interval) {
      return;
    }
    const PeerId id = peer.id;
    // The reader must not wait, so a full queue loses this find. Returning before `reported` is
    // touched lets the peer's next response try again.
    if (!queue.TryPut(std::move(peer))) {
      Count(&MdnsCounters::reports_dropped);
      return;
    }
    Count(&MdnsCounters::peers_reported);
    reported[id] = Reported{now, std::move(sorted)};
    if (reported.size() > kMaxRemembered) {
      auto oldest = reported.begin();
      for (auto i = reported.begin(); i != reported.end(); ++i) {
        if (i->second.when < oldest->second.when) oldest = i;
      }
      reported.erase(oldest);
    }
  }

  void OnPacket(std::string_view packet, Clock::time_point now) {
    Count(&MdnsCounters::packets_received);
    auto m = ParseDnsMessage(packet);
    if (!m) {
      Count(&MdnsCounters::packets_malformed);
      LogAt(zell::Level::kDebug, m.message());
      return;
    }
    if (!m->response()) {
      if (!AsksFor(*m, opts.service_name)) return;
      // With the default gap, after a response at 0 s, queries at 0.2 s and 0.7 s share the one
      // answer sent at 1 s.
      if (now - last_response >= opts.min_response_gap) {
        SendResponse(now);
      } else {
        response_pending = true;
      }
      return;
    }
    MdnsReadCounters rc;
    auto peers = ReadMdnsResponse(*m, opts.service_name, instance, opts.self, &rc);
    Count(&MdnsCounters::entries_ignored, rc.entries_ignored);
    Count(&MdnsCounters::own_responses, rc.own_responses);
    for (auto& p : peers) Report(std::move(p), now);
  }

  void ReadLoop() {
    // One byte over the cap, so a packet of 9,001 bytes still fits and is refused by the parser's
    // size check; longer ones are caught by the truncated flag.
    std::array<std::uint8_t, kMaxDnsPacketBytes + 1> buf{};
    while (!stop.stopped()) {
      auto deadline = next_query;
      if (response_pending) deadline = std::min(deadline, last_response + opts.min_response_gap);
      auto w = net::WaitReadable(sock.fd(), &stop, deadline);
      if (!w || *w == net::WaitResult::kStopped) break;
      // The limit gives scheduled sends and the stop check their turn under a steady stream of
      // packets.
      for (int i = 0; i < 64; ++i) {
        auto d = sock.TryReceive(buf);
        if (!d || !d->has_value()) break;
        const auto& dg = **d;
        if (dg.truncated) {
          Count(&MdnsCounters::packets_received);
          Count(&MdnsCounters::packets_malformed);
          continue;
        }
        OnPacket(
            std::string_view(reinterpret_cast<const char*>(dg.payload.data()), dg.payload.size()),
            Clock::now());
      }
      const auto now = Clock::now();
      // Joining first lets the query reach interfaces that have just come up.
      if (now >= next_query) {
        JoinInterfaces();
        SendQuery();
        ScheduleQuery(now);
      }
      if (response_pending && now - last_response >= opts.min_response_gap) SendResponse(now);
    }
  }

  void DeliverLoop() {
    // Ends when Get returns nothing. With on_peer called here, a slow callback fills the queue but
    // does not hold up the reader.
    while (auto p = queue.Get(stop)) {
      if (opts.on_peer) opts.on_peer(*p);
    }
  }
};

MdnsService::MdnsService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Destroying a std::thread that is still joinable terminates the process, so the threads are
// joined before Impl goes.
MdnsService::~MdnsService() { Stop(); }

Result<std::unique_ptr<MdnsService>> MdnsService::Start(MdnsOptions options) {
  auto sock = net::UdpSocket::Open(net::Family::kIPv4);
  if (!sock) return Error{"mdns: " + sock.message()};
  auto local = net::Resolve("", options.port, net::Family::kIPv4);
  if (!local) return Error{"mdns: " + local.message()};
  auto group = net::Resolve(kMdnsGroup, options.port, net::Family::kIPv4);
  if (!group) return Error{"mdns: " + group.message()};
  // Port sharing has to be set before Bind, or the bind fails when another responder already holds
  // the port.
  if (auto st = sock->SetReuse(true); !st) return Error{"mdns: " + st.message()};
  if (auto st = sock->Bind(*local); !st) {
    return Error{"mdns: port " + std::to_string(options.port) + ": " + st.message()};
  }
  // Only the group we join here, not whatever else another socket joined on this port.
  (void)sock->SetMulticastAll(false);
  if (auto st = sock->SetTTL(255); !st) return Error{"mdns: " + st.message()};
  // Lets other processes on this host hear us. Our own responses come back too, and
  // ReadMdnsResponse counts and skips them.
  if (auto st = sock->SetMulticastLoop(true); !st) return Error{"mdns: " + st.message()};

  auto impl = std::make_unique<Impl>(std::move(options), std::move(*sock));
  // The threads capture this reference. It stays valid when `impl` moves into the service, because
  // the Impl itself stays where it is on the heap.
  Impl& d = *impl;
  d.group = *group;
  d.started = Clock::now();
  d.JoinInterfaces();
  if (d.joined.empty()) LogAt(zell::Level::kWarn, "mdns: no multicast-capable interface is up");
  // From here to the thread starts, these calls touch the reader's state without a lock, which is
  // correct only while no thread runs.
  d.SendQuery();
  d.ScheduleQuery(d.started);
  // Unsolicited, so that peers already listening learn of us at once.
  d.SendResponse(d.started);
  // Threads started here live in this thread's network namespace, as the socket does.
  d.reader = std::thread([&d] { d.ReadLoop(); });
  d.delivery = std::thread([&d] { d.DeliverLoop(); });
  return std::unique_ptr<MdnsService>(new MdnsService(std::move(impl)));
}

const std::string& MdnsService::instance_name() const { return impl_->instance; }

// Copies the counters under the lock, so the values belong to one moment.
MdnsCounters MdnsService::counters() const {
  std::lock_guard lk(impl_->mu);
  return impl_->counters;
}

// The signal comes first, or the joins would wait on loops that do not end. The joinable tests let
// a second call pass straight through. Must not be called from on_peer, since the delivery thread
// cannot join itself.
void MdnsService::Stop() {
  impl_->stop.Stop();
  if (impl_->reader.joinable()) impl_->reader.join();
  if (impl_->delivery.joinable()) impl_->delivery.join();
}

}  // namespace quorvane::p2p::discovery
