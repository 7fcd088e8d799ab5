// Capacity announcements against js-libp2p gossipsub nodes on 127.0.0.1: a js node receives our
// announcement and checks its signature with @libp2p/crypto over an encoding of its own, and in a
// line js1 -> us -> js2 an announcement js1 publishes under another node's id is neither taken
// into our table nor forwarded to js2, while js1's own announcements are.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "clocksync/clients/ptpvelmesh/announcements.h"
#include "clocksync/clients/ptpvelmesh/signing.h"
#include "fake_feed_engine.h"
#include "p2p/hex.h"
#include "p2p/host/host.h"
#include "p2p/js_peer.h"
#include "support/shell.h"

namespace quorvane::velmesh {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using p2p::testing::Hex;
using p2p::testing::Unhex;
using test_support::JsPeer;

// Calls f about every 50 ms until it returns true or the time runs out. f runs many times on the
// caller's thread, so it must be repeatable and leave nothing half done when it returns false.
template <typename F>
bool Eventually(F f, std::chrono::milliseconds timeout = 15s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last try after the deadline, so that a condition that came true during the final sleep
  // still counts.
  return f();
}

// Turns the header into the JSON that the js codec script reads. Key and signature are raw bytes
// and go as hex, because a JSON string must be valid UTF-8 and dump() throws on anything else.
Json MessageDataJson(const MessageData& d) {
  return {{"clientVersion", d.clientVersion},
          {"timestamp", d.timestamp},
          {"id", d.id},
          {"gossip", d.gossip},
          {"nodeId", d.nodeId},
          {"nodePubKey", Hex(d.nodePubKey)},
          {"sign", Hex(d.sign)}};
}

// Reads upstreamQuality and messageData without a check, so the message passed in must have both.
Json AnnouncementJson(const PTPSetupCapacityAnnounceMessage& m) {
  // Starting from an explicit array makes an empty list dump as [] and not as null.
  Json caps = Json::array();
  for (const auto& c : m.upstreamQuality->capabilities) {
    caps.push_back({{"capabilityType", c.capabilityType}, {"parameters", c.parameters}});
  }
  Json dms = Json::array();
  for (const auto& d : m.domainMinimumScores) {
    dms.push_back({{"domain", d.domain}, {"minimumScore", d.minimumScore}});
  }
  return {{"messageData", MessageDataJson(*m.messageData)},
          {"seatsAvailable", m.seatsAvailable},
          {"upstreamQuality",
           {{"rootDistance", m.upstreamQuality->rootDistance}, {"capabilities", caps}}},
          {"domainMinimumScores", dms}};
}

class AnnouncementsJs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here skips the test body, but gtest still runs TearDown, which is why that one
    // checks setup_.host before it stops it.
    if (auto why = test_support::JsPeersMissing(); !why.empty()) GTEST_SKIP() << why;
    const logging::Logger logger("PTPVelmesh/Controller");
    // Port 0 lets the system pick a free port, so parallel runs don't collide.
    auto setup = SetupP2PHost(ListenAddress{"/ip4/127.0.0.1/tcp/0", "127.0.0.1"}, "", logger);
    ASSERT_TRUE(setup.ok()) << setup.message();
    setup_ = std::move(*setup);
    mesh_host_ = NewP2PMeshHost(*setup_.host);
    Settings s = SettingsFromConfig(config::Config{}, logger);
    s.domains = {115};
    s.capabilities = {"hqosc-100"};
    state_ = NewState(s, engine_);
    // The constant 1 is the number of primary sources that the score store is told about.
    scores_ = std::make_unique<ScoreStore>(state_->config(), logger, [] { return 1; });
    handler_ = std::make_unique<PeerHandler>(*state_, *mesh_host_, engine_, *scores_, timers_);
    node_ = std::make_unique<Node>(*mesh_host_, SystemClock(), setup_.key.Public().ToProto(),
                                   "127.0.0.1");
    seats_ = std::make_unique<ForeignSeats>(*state_, *handler_, timers_);
    protocol_ = CapacityAnnouncementProtocol::New(*node_, *state_, *handler_, *scores_, *seats_,
                                                  SystemClock());
    ASSERT_NE(protocol_, nullptr);
    // The test calls SendAnnounce directly and not SendTick, which recomputes the advertised
    // quality on each call, so the quality has to be computed once here.
    handler_->CalculateHopDistance();
  }
  // Gossip and timer callbacks reach protocol_ and seats_. Both sources are stopped here, while
  // those members still exist.
  void TearDown() override {
    if (setup_.host) setup_.host->Stop();
    timers_.Stop();
  }

  // Subscribes js to the topic, connects us to it and returns once js lists us among the topic's
  // peers. That proves only that js knows our subscription; ours of js's may still be on its way.
  void Join(JsPeer& js) {
    ASSERT_TRUE(js.ready());
    ASSERT_TRUE(js.Call({{"cmd", "subscribe"}, {"topic", std::string(kAnnouncementTopic)}})["ok"]);
    std::vector<p2p::Multiaddr> addrs;
    for (const auto& a : js.addrs()) addrs.push_back(*p2p::Multiaddr::Parse(a));
    ASSERT_TRUE(setup_.host
                    ->Connect(*p2p::PeerId::Parse(js.peer_id()), addrs,
                              std::chrono::steady_clock::now() + 10s)
                    .ok());
    // Without this wait js could publish before it knows a peer to send to.
    ASSERT_TRUE(Eventually([&] {
      auto r = js.Call({{"cmd", "topicPeers"}, {"topic", std::string(kAnnouncementTopic)}});
      for (const auto& p : r["peers"]) {
        if (p == node_->id().ToString()) return true;
      }
      return false;
    }));
  }

  // An announcement of js's node, signed by js with its own identity key.
  Bytes JsOwnAnnouncement(JsPeer& js, const std::string& id) {
    // This first sign call is made only for the publicKey in its reply: the message data is built
    // with that key before the real signature is asked for.
    const std::string key = js.Call({{"cmd", "sign"}, {"hexData", ""}})["publicKey"];
    PTPSetupCapacityAnnounceMessage m;
    // The caller's id keeps otherwise equal announcements apart, which WaitJs's comparison of
    // bytes and the final check of the table entry rely on.
    m.messageData = MessageData{
        std::string(kClientVersion), 1700000000, id, false, js.peer_id(), Unhex(key), ""};
    m.seatsAvailable = 2;
    m.upstreamQuality = UpstreamQuality{100, {{"utcsource", "direct"}}};
    m.domainMinimumScores = {{115, 0}};
    // The signing input is taken once every other field is set; a field changed after this point
    // would no longer match the signature.
    const auto sig = js.Call({{"cmd", "sign"}, {"hexData", Hex(SigningInput(m))}});
    EXPECT_TRUE(sig["ok"].get<bool>()) << sig.dump();
    m.messageData->sign = Unhex(sig["signature"].get<std::string>());
    return Encode(m);
  }

  // Waits for js's message with `data`; every other message before it goes to `before`.
  static std::optional<Json> WaitJs(JsPeer& js, const Bytes& data, std::vector<Bytes>* before) {
    // The 15 s limit holds for each event and not for the whole wait, so a steady stream of other
    // messages prolongs it. A null `before` drops those messages.
    for (;;) {
      auto e = js.WaitEvent("pubsub-message", 15s);
      if (!e) return std::nullopt;
      const Bytes got = Unhex((*e)["data"].get<std::string>());
      if (got == data) return e;
      if (before) before->push_back(got);
    }
  }

  // Each part holds references to parts declared above it, so the reverse order of destruction
  // takes the users down before what they use.
  testing::FakeFeedEngine engine_;
  servo::offsets::ThreadTimerService timers_;
  HostSetup setup_;
  std::unique_ptr<MeshHost> mesh_host_;
  std::unique_ptr<State> state_;
  std::unique_ptr<ScoreStore> scores_;
  std::unique_ptr<PeerHandler> handler_;
  std::unique_ptr<Node> node_;
  std::unique_ptr<ForeignSeats> seats_;
  std::unique_ptr<CapacityAnnouncementProtocol> protocol_;
};

TEST_F(AnnouncementsJs, AJsNodeVerifiesOurAnnouncement) {
  JsPeer js("secp256k1", "pubsub");
  Join(js);
  // Our publication goes to the peers we know follow the topic: retry until js's subscription
  // reached us.
  std::optional<Json> e;
  for (int i = 0; i < 10 && !e; ++i) {
    ASSERT_TRUE(protocol_->SendAnnounce(3).ok());
    e = js.WaitEvent("pubsub-message", 1s);
  }
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["from"], node_->id().ToString());
  // Kept as the hex text js reported, for the comparison with js's own encoding at the end.
  const std::string data = (*e)["data"];
  auto m = DecodePTPSetupCapacityAnnounceMessage(Unhex(data));
  ASSERT_TRUE(m.ok()) << m.message();
  EXPECT_EQ(m->messageData->nodeId, node_->id().ToString());
  EXPECT_EQ(m->seatsAvailable, 3);

  // The script gets the decoded fields and not our bytes, so it has to encode them itself before
  // it can check the signature. The JSON stands in single quotes for the shell, so no field may
  // contain one.
  const auto run = test_support::Sh(
      "cd " + test_support::JsPeerDir().string() + " && node mesh_codec.mjs '" +
      Json{{"op", "verify"}, {"kind", "announce"}, {"msg", AnnouncementJson(*m)}}.dump() + "'");
  ASSERT_EQ(run.status, 0) << run.out;
  const Json reply = Json::parse(run.out, nullptr, false);
  EXPECT_TRUE(reply["ok"].get<bool>()) << run.out;
  // js's own encoding of what we sent is byte for byte what we sent.
  EXPECT_EQ(reply["hex"], data);
}

// Join connects each js node to us alone, so what js2 receives from js1 has passed through our
// validator.
TEST_F(AnnouncementsJs, AnAnnouncementUnderAnotherNodesIdIsNeitherTakenNorForwarded) {
  JsPeer js1("secp256k1", "pubsub"), js2("secp256k1", "pubsub");
  Join(js1);
  Join(js2);
  const p2p::PeerId js1_id = *p2p::PeerId::Parse(js1.peer_id());
  auto publish = [&](const Bytes& data) {
    return js1
        .Call({{"cmd", "publish"},
               {"topic", std::string(kAnnouncementTopic)},
               {"hexData", Hex(data)}})["ok"]
        .get<bool>();
  };
  // js1's own announcement crosses us once our heartbeat has grafted js2 into our mesh.
  bool crossed = false;
  // Each try carries a new id and so is a new message. One second per try gives the mesh up to
  // about 15 s to form.
  for (int i = 0; i < 15 && !crossed; ++i) {
    ASSERT_TRUE(publish(JsOwnAnnouncement(js1, "warm-up-" + std::to_string(i))));
    crossed = js2.WaitEvent("pubsub-message", 1s).has_value();
  }
  ASSERT_TRUE(crossed);
  // All the warm-up announcements come from one peer and share one entry.
  EXPECT_TRUE(Eventually([&] { return seats_->size() == 1; }));
  EXPECT_EQ(seats_->Entries().at(0).peer, js1_id);

  // Authentic, but written by another node: js1 may not speak for it.
  const p2p::PrivateKey other = *p2p::PrivateKey::GenerateSecp256k1();
  PTPSetupCapacityAnnounceMessage forged;
  forged.messageData = MessageData{
      std::string(kClientVersion), 1700000000, "forged", false, other.ToPeerId().ToString(),
      other.Public().ToProto(),    ""};
  forged.seatsAvailable = 4;
  // Root distance 1 beats js1's 100, and the domain and seats are acceptable too: if the author
  // check let it through, the entry would show up in the table.
  forged.upstreamQuality = UpstreamQuality{1, {{"utcsource", "direct"}}};
  forged.domainMinimumScores = {{115, 0}};
  ASSERT_TRUE(SignMessage(forged, [&](BytesView b) { return other.Sign(b); }).ok());
  const Bytes forged_bytes = Encode(forged);
  const auto before = setup_.host->pubsub_counters();
  ASSERT_TRUE(publish(forged_bytes));
  // A marker sent by the same route after the forged message. Once js2 has it, a forwarded forgery
  // should already be in `seen`.
  const Bytes after = JsOwnAnnouncement(js1, "after");
  ASSERT_TRUE(publish(after));

  std::vector<Bytes> seen;
  ASSERT_TRUE(WaitJs(js2, after, &seen));
  // Late warm-up messages may also be in `seen`, so the test counts the forged bytes and does not
  // ask for an empty list.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), forged_bytes), 0)
      << "the forged announcement crossed us";
  EXPECT_TRUE(Eventually([&] { return protocol_->counters().wrong_author == 1; }));
  EXPECT_EQ(setup_.host->pubsub_counters().messages_rejected - before.messages_rejected, 1u);
  // Our handler gets "after" on its own thread, maybe after js2 did.
  EXPECT_TRUE(Eventually([&] {
    // One entry whose message id is "after" shows both that the other node got no entry and that
    // js1's own was refreshed.
    const auto entries = seats_->Entries();
    return entries.size() == 1 && entries[0].peer == js1_id &&
           entries[0].announceMessage->messageData->id == "after";
  }));
}

}  // namespace
}  // namespace quorvane::velmesh
