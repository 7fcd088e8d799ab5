// libFuzzer target, stateful: the feed event loop of one mesh node fed authenticated setup
// messages from four peers, mixed with our own requests and cancels, keepalive passes, failing
// sends and time passing. The input is a list of operations, a few bytes each. After every
// operation the tables must hold: no more clients than seats, every live record's local port its
// own, no peer both server and client, and every record in a table with its dead timer armed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "clocksync/clients/ptpvelmesh/feed_protocol.h"
#include "clocksync/servo/offsets/timers.h"
#include "p2p/crypto/keys.h"

namespace quorvane::velmesh {
namespace {

// A host whose sends go nowhere: they succeed or fail as the input says.
class NullHost final : public MeshHost {
 public:
  explicit NullHost(p2p::PrivateKey key) : key_(std::move(key)), id_(key_.ToPeerId()) {}
  const p2p::PeerId& id() const override { return id_; }
  Result<Bytes> Sign(BytesView data) const override { return key_.Sign(data); }
  bool SendOneShot(const p2p::PeerId&, const std::string&, BuildMessage build, Deadline) override {
    if (fail_) return false;
    // Our requests' ids, so that grants can answer them.
    auto m = DecodePTPSetupPeerMessage(build("10.0.0.1", "10.0.0.9"));
    if (m.ok() && m->cmd == REQUEST_FEED && m->messageData)
      request_ids_.push_back(m->messageData->id);
    return true;
  }
  void HandleOneShot(const std::string&, OneShotHandler) override {}
  Status Subscribe(const std::string&, p2p::pubsub::Validator, p2p::pubsub::Handler) override {
    return {};
  }
  Status Publish(const std::string&, Bytes) override { return {}; }
  void Protect(const p2p::PeerId&, const std::string&) override {}
  bool Unprotect(const p2p::PeerId&, const std::string&) override { return false; }
  p2p::Connectedness GetConnectedness(const p2p::PeerId&) const override {
    return connected_ ? p2p::Connectedness::kConnected : p2p::Connectedness::kNotConnected;
  }
  std::vector<p2p::PeerId> ConnectedPeers() const override { return {}; }
  std::vector<p2p::PeerId> Peers() const override { return {}; }
  p2p::Multiaddr Addrs(const p2p::PeerId&) const override { return {}; }
  std::vector<std::string> PeerProtocols(const p2p::PeerId&) const override { return {}; }
  bool AddAddrs(const p2p::PeerId&, const std::vector<p2p::Multiaddr>&,
                std::optional<std::chrono::nanoseconds>) override {
    return true;
  }
  Status Dial(const p2p::PeerId&, Deadline) override { return {}; }
  p2p::discovery::PeerInfo GetPeerInfo(const p2p::PeerId& peer) const override {
    return {peer, {}};
  }
  Status StartMdns(OnPeer) override { return {}; }
  Status StartDht(bool) override { return {}; }
  Status Advertise(const std::string&) override { return {}; }
  Status FindPeers(const std::string&, const OnPeer&) override { return {}; }

  bool fail_ = false;
  bool connected_ = true;
  std::vector<std::string> request_ids_;

 private:
  const p2p::PrivateKey key_;
  const p2p::PeerId id_;
};

class NullSession final : public FeedSession {
 public:
  double ErrorOfSource() const override { return 25; }
  std::unique_ptr<servo::stats::TTestSample> OffsetSample() const override { return nullptr; }
  void SetMonitorOnly(bool) override {}
  void SetInterval(int8_t, int8_t) override {}
};

// Refuses a local port a running session holds, as the engine does.
class PortEngine final : public FeedEngine {
 public:
  ptp::ClockIDField ClockIdentity() const override { return {{2, 0, 0, 0xFF, 0xFE, 0, 0, 1}}; }
  void SetMeshDomains(std::span<const uint32_t>) override {}
  std::shared_ptr<FeedSession> Start(std::shared_ptr<const ptp::CommonOrigin>,
                                     const ptp::PTPVelmeshConfig& r) override {
    if (!live_.insert(r.LocalPortNumber).second) return nullptr;
    return std::make_shared<NullSession>();
  }
  void Stop(const ptp::PTPVelmeshConfig& r) override { live_.erase(r.LocalPortNumber); }

 private:
  std::set<uint16_t> live_;
};

struct Keys {
  std::vector<p2p::PrivateKey> keys;
  Keys() {
    // Fixed keys: the same input must take the same path.
    for (uint8_t i = 1; i <= 5; ++i) {
      keys.push_back(*p2p::PrivateKey::Secp256k1FromBytes(Bytes(31, '\0') + static_cast<char>(i)));
    }
  }
};

[[noreturn]] void Broken() { __builtin_trap(); }

}  // namespace
}  // namespace quorvane::velmesh

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvane;
  using namespace quorvane::velmesh;
  static const Keys keys;
  static const logging::Logger logger("PTPVelmesh/Fuzz");

  NullHost host(keys.keys[0]);
  PortEngine engine;
  Settings s;
  s.domains = {115, 44};
  s.seats_to_offer = 3;
  s.seats_to_fill = 3;
  s.concurrent_sources = 1;
  s.reservations = {"10:34%:44"};
  auto state = NewState(s, engine);
  state->config().srcaddr = "10.0.0.1";
  ScoreStore scores(state->config(), logger, [] { return 0; });
  servo::offsets::ManualTimerService timers;
  PeerHandler handler(*state, host, engine, scores, timers);
  ManualClock clock;
  Node node(host, clock, keys.keys[0].Public().ToProto(), "10.0.0.1");
  // A stopped pool runs every background job in place: one input, one path.
  WorkerPool pool(1, 0);
  pool.Stop();
  FeedProtocol proto(*state, node, handler, scores, pool, clock);

  std::vector<p2p::PeerId> peers;
  for (std::size_t i = 1; i < keys.keys.size(); ++i) peers.push_back(keys.keys[i].ToPeerId());
  // Grants answer one of our requests' ids or a made-up one.
  auto pick_id = [&](uint8_t a) -> std::string {
    const auto& ours = host.request_ids_;
    if ((a & 8) != 0 || ours.empty()) return a & 4 ? "made-up" : "";
    return ours[ours.size() - 1 - (a >> 1) % std::min<std::size_t>(ours.size(), 2)];
  };

  auto check = [&] {
    if (handler.NumberOfClients() > s.seats_to_offer) Broken();
    std::set<uint16_t> ports;
    for (const p2p::PeerId& p : peers) {
      if (handler.IsServer(p) && handler.IsClient(p)) Broken();
      auto t = handler.getPeerType(p);
      if (!t.ok()) continue;
      if (!ports.insert(t->peer->localPortNumber).second) Broken();
      if (timers.Remaining(t->peer->dead_timer()) < std::chrono::nanoseconds(0)) Broken();
    }
  };

  std::size_t at = 0;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  while (at < size) {
    const uint8_t op = next();
    const p2p::PeerId& peer = peers[op % peers.size()];
    switch ((op >> 2) % 6) {
      case 0: {  // a setup message from `peer`
        PeerMessage pm;
        pm.remote_ip = "10.0.0.9";
        pm.local_ip = "10.0.0.1";
        PTPSetupPeerMessage& m = pm.message;
        const uint8_t a = next(), b = next(), c = next();
        m.messageData = MessageData{};
        m.messageData->nodeId = peer.ToString();
        m.messageData->id = pick_id(a);
        m.cmd = a >> 4;
        if (b & 1) m.domain.push_back(115);
        if (b & 2) m.domain.push_back(44);
        if (b & 4) m.domain.push_back(b >> 3);
        if (c & 1) m.srcip.push_back(MappedIPv4("10.0.0.9"));
        if (c & 2) m.srcip.push_back(MappedIPv4("0.0.0.0"));
        m.clockid = c & 4 ? 0x0200FEFF00000009 : 0x0200FEFF00000000 + (op & 3);
        m.portid = (c & 8) ? 0 : 1000 + (c >> 4);
        if (c & 0x80) m.upstreamQuality = UpstreamQuality{static_cast<float>(b), {}};
        m.preferencescore = b & 0x80 ? 10 : 0;
        m.active = a & 1;
        m.reputationscore = 0.5f;
        proto.processEvent(pm);
        break;
      }
      case 1:
        (void)proto.SendRequestFeed(peer);
        break;
      case 2:
        proto.SendCancelFeed(peer);
        break;
      case 3:
        proto.KeepaliveTick();
        break;
      case 4: {
        const auto d = std::chrono::seconds(next() % 20);
        clock.Advance(d);
        timers.AdvanceAndRun(d);
        break;
      }
      case 5:
        host.fail_ = op & 0x40;
        host.connected_ = op & 0x80;
        break;
    }
    check();
  }
  return 0;
}
