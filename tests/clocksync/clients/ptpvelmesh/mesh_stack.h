// One whole mesh node for tests: state, scores, peer tables, node, worker pool and the feed
// protocol over a host (the in-memory fake or a real one), with the recording engine and timers
// on a manual clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "clocksync/clients/ptpvelmesh/feed_protocol.h"
#include "clocksync/servo/offsets/timers.h"
#include "fake_feed_engine.h"
#include "fake_mesh_host.h"

namespace quorvane::velmesh::testing {

using namespace std::chrono_literals;

// Polls `ready` in real time: the loops and the pool run on threads of their own.
inline bool Eventually(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// One whole mesh node over a host: state, scores, tables, node, pool and the protocol.
struct MeshPeer {
  MeshPeer(FakeMeshNetwork& net, const std::string& ip, ManualClock& clock, uint8_t clock_byte,
           const std::function<void(Settings&)>& tune)
      : MeshPeer(net.Add(ip), ip, clock, clock_byte, tune) {}
  MeshPeer(FakeMeshHost& h, const std::string& ip, ManualClock& clock, uint8_t clock_byte,
           const std::function<void(Settings&)>& tune)
      : MeshPeer(static_cast<MeshHost&>(h), h.key().Public().ToProto(), ip, clock, clock_byte,
                 tune) {
    fake = &h;
  }
  MeshPeer(MeshHost& h, Bytes public_key, const std::string& ip, ManualClock& clock,
           uint8_t clock_byte, const std::function<void(Settings&)>& tune)
      : host(h), timers(clock) {
    engine.set_clock(ptp::ClockIDField{{0x02, 0, 0, 0xFF, 0xFE, 0, 0, clock_byte}});
    Settings s = SettingsFromConfig(config::Config{}, logging::Logger("PTPVelmesh/Controller"));
    s.domains = {115};
    s.friendly_name = "agent-" + ip;
    if (tune) tune(s);
    state = NewState(s, engine);
    state->config().srcaddr = ip;
    scores = std::make_unique<ScoreStore>(state->config(), logging::Logger("PTPVelmesh/Test"),
                                          [] { return 0; });
    handler = std::make_unique<PeerHandler>(*state, host, engine, *scores, timers);
    node = std::make_unique<Node>(host, clock, std::move(public_key), ip);
    proto = std::make_unique<FeedProtocol>(*state, *node, *handler, *scores, pool, clock,
                                           FeedProtocol::Options{300ms});
  }
  void Stop() {
    proto->Stop();
    pool.Stop();
    timers.Stop();
  }
  // Hands every queued message to the protocol, as the event loop would.
  int Drain() {
    int n = 0;
    while (auto pm = node->messages().TryGet()) {
      proto->processEvent(*pm);
      ++n;
    }
    return n;
  }
  std::shared_ptr<ConnectedPeer> Record(const p2p::PeerId& id) const {
    auto t = handler->getPeerType(id);
    return t.ok() ? t->peer : nullptr;
  }

  MeshHost& host;
  FakeMeshHost* fake = nullptr;
  FakeFeedEngine engine;
  servo::offsets::ThreadTimerService timers;
  std::unique_ptr<State> state;
  std::unique_ptr<ScoreStore> scores;
  std::unique_ptr<PeerHandler> handler;
  std::unique_ptr<Node> node;
  WorkerPool pool{2, 64};
  std::unique_ptr<FeedProtocol> proto;
};

}  // namespace quorvane::velmesh::testing
