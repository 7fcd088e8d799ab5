#include "clocksync/clients/ptpvelmesh/peer_discovery.h"

#include <fmt/format.h>

#include <utility>

#include "common/ticker.h"
#include "p2p/encoding/multiaddr.h"

namespace quorvane::velmesh {

bool FoundPeerQueue::Put(p2p::discovery::PeerInfo p, const StopSignal& stop) {
  std::unique_lock lk(mu_);
  if (capacity_ > 0) {
    cv_.wait(lk, stop.token(), [&] { return items_.size() < capacity_; });
    if (stop.stopped()) return false;
    items_.push_back(std::move(p));
    cv_.notify_all();
    return true;
  }
  // A hand-off: the record is ours to wait for until the handler has taken it.
  items_.push_back(std::move(p));
  const std::uint64_t ticket = ++put_;
  cv_.notify_all();
  return cv_.wait(lk, stop.token(), [&] { return taken_ >= ticket; });
}

std::optional<p2p::discovery::PeerInfo> FoundPeerQueue::Get(const StopSignal& stop) {
  std::unique_lock lk(mu_);
  // After the stop nothing more is handled, even what is still queued.
  if (!cv_.wait(lk, stop.token(), [&] { return !items_.empty(); }) || stop.stopped()) {
    return std::nullopt;
  }
  auto p = std::move(items_.front());
  items_.pop_front();
  ++taken_;
  cv_.notify_all();
  return p;
}

PeerDiscovery::PeerDiscovery(MeshHost& host, const Settings& settings, Clock& clock,
                             const StopSignal& done, const logging::Logger& controller_logger,
                             Fatal fatal)
    : host_(host),
      settings_(settings),
      clock_(clock),
      logger_(logging::NewLogger("PTPVelmesh/NodeDiscovery")),
      controller_logger_(controller_logger),
      fatal_(std::move(fatal)),
      desired_(settings.desired_connectedness > 0 ? settings.desired_connectedness
                                                  : kDefaultDesiredConnectedness) {
  if (!fatal_) fatal_ = [](const std::string& text) { logging::PanicLogger().Critical(text); };
  on_done_.emplace(done.token(), std::function<void()>([this] { stop_.Stop(); }));
  // With mDNS the queue holds nothing: each find waits for the handler, and finds beyond that
  // wait in mDNS's own bounded queue rather than here.
  queue_ = std::make_unique<FoundPeerQueue>(settings_.mdns ? 0 : kDiscoveryQueueSize);
  if (settings_.mdns) RunMdns();
  if (settings_.dht) RunDht();
}

PeerDiscovery::~PeerDiscovery() {
  on_done_.reset();
  Stop();
}

void PeerDiscovery::Start() {
  threads_.emplace_back([this] {
    while (auto p = queue_->Get(stop_)) HandlePeerFound(*p);
  });
}

void PeerDiscovery::Stop() {
  stop_.Stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void PeerDiscovery::HandlePeerFound(const p2p::discovery::PeerInfo& p) {
  if (p.id == host_.id()) return;
  host_.AddAddrs(p.id, p.addrs, settings_.node_ttl);
  // Open connections, not known peers: once connections drop below the mark, the next find is
  // dialled again. The host refuses a dial inside the peer's back-off.
  if (static_cast<std::int64_t>(host_.ConnectedPeers().size()) >= desired_) return;
  if (host_.GetConnectedness(p.id) == p2p::Connectedness::kConnected) return;
  const Status st = host_.Dial(p.id, std::chrono::steady_clock::now() + kDiscoveryDialDeadline);
  if (!settings_.debug) return;
  if (!st) {
    logger_.Debug(fmt::format("error connecting to peer {}: {}\n", p.id.ToString(), st.message()));
  } else {
    logger_.Debug(fmt::format("connected to peer {}\n", p.id.ToString()));
  }
}

void PeerDiscovery::RunMdns() {
  const Status st =
      host_.StartMdns([this](const p2p::discovery::PeerInfo& p) { (void)queue_->Put(p, stop_); });
  if (!st) fatal_(st.message());
}

void PeerDiscovery::RunDht() {
  // Seeds are parsed once: an entry that does not parse, or names no peer, is reported and left
  // out for the life of the process.
  std::vector<std::pair<p2p::PeerId, p2p::Multiaddr>> seeds;
  for (const std::string& text : settings_.dht_seed_list) {
    auto addr = p2p::Multiaddr::Parse(text);
    if (!addr) {
      controller_logger_.Error("Problem creating DHT seed multiaddr: " + addr.message());
      continue;
    }
    auto id = addr->PeerIdComponent();
    if (!id) {
      controller_logger_.Error(
          fmt::format("Problem creating DHT seed multiaddr: no peer identity in {}", text));
      continue;
    }
    seeds.emplace_back(*id, addr->WithoutPeerId());
  }
  // With seeds the node is a client of the DHT; the seed loop's connections stand in for a
  // bootstrap list.
  if (const Status st = host_.StartDht(!settings_.dht_seed_list.empty()); !st) {
    fatal_(st.message());
    return;
  }
  threads_.emplace_back([this, seeds = std::move(seeds)]() mutable { SeedLoop(std::move(seeds)); });
  // The advertisement blocks for one round; the host keeps it fresh after.
  threads_.emplace_back([this] {
    if (const Status st = host_.Advertise(kDiscoveryNamespace); !st && settings_.debug) {
      logger_.Debug(fmt::format("error advertising on the DHT: {}\n", st.message()));
    }
  });
  threads_.emplace_back([this] { FindLoop(); });
}

void PeerDiscovery::SeedLoop(std::vector<std::pair<p2p::PeerId, p2p::Multiaddr>> seeds) {
  Ticker ticker(clock_, kDiscoveryPeriod);
  while (ticker.Wait(stop_)) {
    for (const auto& [id, addr] : seeds) {
      if (stop_.stopped()) return;
      if (host_.GetConnectedness(id) == p2p::Connectedness::kConnected) continue;
      // A configured seed is kept for as long as the process runs.
      host_.AddAddrs(id, {addr}, std::nullopt);
      (void)host_.Dial(id, std::chrono::steady_clock::now() + kDiscoveryDialDeadline);
    }
  }
}

void PeerDiscovery::FindLoop() {
  Ticker ticker(clock_, kDiscoveryPeriod);
  // One search at a time: a tick that falls due while a search runs is held, not repeated.
  while (ticker.Wait(stop_)) {
    (void)host_.FindPeers(kDiscoveryNamespace, [this](const p2p::discovery::PeerInfo& p) {
      (void)queue_->Put(p, stop_);
    });
  }
}

}  // namespace quorvane::velmesh
