// The mesh's control messages and peer tables: decoding and authenticating one setup message,
// stamping, signing and encoding one (signature work dominates; the goal is at least 10,000 a
// second per core each way), with allocations per operation; and the peer handler's add, keepalive
// reset and delete over 1,000 records.
#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include "clocksync/clients/ptpvelmesh/fake_feed_engine.h"
#include "clocksync/clients/ptpvelmesh/fake_mesh_host.h"
#include "clocksync/clients/ptpvelmesh/messages.h"
#include "clocksync/clients/ptpvelmesh/node.h"
#include "clocksync/clients/ptpvelmesh/peer_handler.h"
#include "clocksync/clients/ptpvelmesh/signing.h"
#include "p2p/crypto/keys.h"

namespace quorvane::velmesh {
namespace {

// The fixed 32-byte secret gives the same key on every run. The function-local static builds it on
// the first call, and later calls return a reference to that one object.
const p2p::PrivateKey& Key() {
  static const p2p::PrivateKey k = *p2p::PrivateKey::Secp256k1FromBytes(std::string(32, 0x11));
  return k;
}

// The peer ID and public key come from the same key the callers sign with, so the sender's
// identity and the signature agree. The message leaves here unsigned; callers run SignMessage
// before encoding.
PTPSetupPeerMessage Grant() {
  PTPSetupPeerMessage m;
  m.messageData = MessageData{std::string(kClientVersion),
                              1700000000,
                              "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b",
                              false,
                              Key().ToPeerId().ToString(),
                              Key().Public().ToProto(),
                              ""};
  m.cmd = GRANT_FEED;
  m.domain = {115};
  m.srcip = {MappedIPv4("10.0.0.5")};
  m.clockid = 0x0200FEFF00000042;
  m.portid = 1001;
  m.upstreamQuality = UpstreamQuality{2.5f, {{"utcsource", "indirect"}}};
  m.friendlyName = "host";
  return m;
}

// Call it after the timed loop, when the iteration count is final. The caller reads the counter
// just before the loop, so allocations made while preparing the input stay out of the average.
void Allocs(benchmark::State& state, long before) {
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(bench::g_allocs.load() - before) /
                         static_cast<double>(state.iterations()));
}

void BM_DecodeAndAuthenticate(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count; the logger is then built once.
  static const logging::Logger logger("PTPVelmesh/Node");
  PTPSetupPeerMessage m = Grant();
  (void)SignMessage(m, [](BytesView b) { return Key().Sign(b); });
  const Bytes wire = Encode(m);
  const long before = bench::g_allocs.load();
  for (auto _ : state) {
    auto d = DecodePTPSetupPeerMessage(wire);
    // The decode result is tested first, so a failed decode is never dereferenced.
    if (!d.ok() || !AuthenticateMessage(*d, logger)) state.SkipWithError("not authentic");
  }
  Allocs(state, before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAndAuthenticate);

// Uses the same signed bytes as the benchmark above but skips authentication, so the gap between
// the two times is the cost of authenticating.
void BM_DecodeOnly(benchmark::State& state) {
  PTPSetupPeerMessage m = Grant();
  (void)SignMessage(m, [](BytesView b) { return Key().Sign(b); });
  const Bytes wire = Encode(m);
  const long before = bench::g_allocs.load();
  for (auto _ : state) benchmark::DoNotOptimize(DecodePTPSetupPeerMessage(wire));
  Allocs(state, before);
}
BENCHMARK(BM_DecodeOnly);

void BM_SignAndEncode(benchmark::State& state) {
  const long before = bench::g_allocs.load();
  for (auto _ : state) {
    // SignMessage changes the message, so each iteration starts from a fresh one. The time and the
    // allocation count therefore include building it.
    PTPSetupPeerMessage m = Grant();
    if (!SignMessage(m, [](BytesView b) { return Key().Sign(b); }).ok())
      state.SkipWithError("sign");
    benchmark::DoNotOptimize(Encode(m));
  }
  Allocs(state, before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignAndEncode);

// One round on the feeding side (a server with 1,000 clients, each with a seat): 1,000 client
// records added, each keepalive reset once, each deleted.
void BM_PeerHandler1000(benchmark::State& state) {
  ManualClock clock;
  testing::FakeMeshNetwork net;
  testing::FakeMeshHost& self = net.Add("10.0.0.1");
  std::vector<p2p::PeerId> ids;
  // Key generation is slow, so the IDs are made once before the timing and reused in every round.
  for (int i = 0; i < 1000; ++i) ids.push_back(p2p::PrivateKey::GenerateSecp256k1()->ToPeerId());
  testing::FakeFeedEngine engine;
  Settings s;
  s.domains = {115};
  // One seat for each of the 1,000 clients added per round.
  s.seats_to_offer = 1000;
  auto st = NewState(s, engine);
  ScoreStore scores(st->config(), logging::Logger("PTPVelmesh/Bench"), [] { return 0; });
  servo::offsets::ThreadTimerService timers(clock);
  PeerHandler handler(*st, self, engine, scores, timers);
  for (auto _ : state) {
    std::vector<std::shared_ptr<ConnectedPeer>> recs;
    for (int i = 0; i < 1000; ++i) {
      PeerInit init;
      init.peerID = ids[static_cast<std::size_t>(i)];
      init.addr = MappedIPv4("10.0.0.5");
      init.domain = {115};
      // Runs from 1 to 1000, so no record gets clock field 0 and no two in a round share one,
      // though all have the same address.
      init.remotePortID.ClockIdentity = ClockIdFromField(static_cast<uint64_t>(i) + 1);
      init.localPortNumber = *st->GetNextDynamicPortID();
      recs.push_back(handler.NewConnectedPeer(std::move(init)));
      if (!handler.addClient(recs.back()).ok()) state.SkipWithError("no seat");
    }
    for (auto& r : recs) r->ResetTimer();
    for (auto& r : recs) r->Delete();
  }
  // Stopped while the handler still exists: locals are destroyed in reverse order, so the timer
  // service outlives it.
  timers.Stop();
  // Each round counts 1,000 adds, 1,000 resets and 1,000 deletes, so ten rounds report 30,000
  // items.
  state.SetItemsProcessed(state.iterations() * 3000);
}
BENCHMARK(BM_PeerHandler1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane::velmesh

BENCHMARK_MAIN();
