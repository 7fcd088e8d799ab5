// The host against independent js-libp2p nodes on 127.0.0.1: both dial directions with
// Secp256k1 and Ed25519 identities, a wrong expected identity, Identify, Ping, one-shot streams
// both ways (unknown ids, oversize messages, the sender's identity), 16 parallel 1 MiB
// transfers each way, idle connections under js's keep-alive and inactivity timers, and the
// connection manager trimming 30 js nodes after the grace period.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "js_peer.h"
#include "p2p/host/host.h"

namespace quorvane::p2p {
namespace {

using test_support::JsPeer;
using namespace std::chrono_literals;

constexpr char kSetupReq[] = "/quorvane/setup_req/1.0.1";
constexpr char kSetupResp[] = "/quorvane/setup_resp/1.0.1";
constexpr char kSetupAck[] = "/quorvane/setup_ack/1.0.1";

auto Soon(std::chrono::milliseconds d = 10s) { return std::chrono::steady_clock::now() + d; }

struct Received {
  PeerId from;
  Bytes message;
  ConnAddrs addrs;
};

class JsInterop : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test_support::JsPeersMissing(); !why.empty()) GTEST_SKIP() << why;
    HostOptions o;
    auto key = PrivateKey::GenerateSecp256k1();
    ASSERT_TRUE(key.ok());
    o.identity = *key;
    o.listen = {"/ip4/127.0.0.1/tcp/0"};
    o.agent_version = "quorvane/test";
    // Room for the 1 MiB transfers; one-shot caps are exercised with the default elsewhere.
    o.max_one_shot_bytes = 2 * 1024 * 1024;
    o.handler_queue = 64;
    options_ = o;
  }

  void StartHost() {
    auto h = Host::Start(options_);
    ASSERT_TRUE(h.ok()) << h.message();
    host_ = std::move(*h);
    for (const char* id : {kSetupReq, kSetupResp, kSetupAck}) {
      host_->HandleOneShot(id, [this](const PeerId& from, const Bytes& msg, const ConnAddrs& a) {
        std::lock_guard lk(mu_);
        received_.push_back({from, msg, a});
        cv_.notify_all();
      });
    }
  }

  std::string OurAddr() const {
    return host_->ListenAddrs().at(0).ToString() + "/p2p/" + host_->id().ToString();
  }

  bool WaitReceived(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return received_.size() >= n; });
  }

  static PeerId Id(const JsPeer& js) { return *PeerId::Parse(js.peer_id()); }
  static std::vector<Multiaddr> Addrs(const JsPeer& js) {
    std::vector<Multiaddr> v;
    for (const auto& a : js.addrs()) v.push_back(*Multiaddr::Parse(a));
    return v;
  }

  HostOptions options_;
  std::unique_ptr<Host> host_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
};

class JsInteropKeys : public JsInterop, public testing::WithParamInterface<const char*> {};

TEST_P(JsInteropKeys, JsDialsUsIdentifiesAndPingsBothWays) {
  StartHost();
  JsPeer js(GetParam());
  ASSERT_TRUE(js.ready());
  auto r = js.Call({{"cmd", "dial"}, {"addr", OurAddr()}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["remotePeer"], host_->id().ToString());

  auto p = js.Call({{"cmd", "protocols"}, {"peer", host_->id().ToString()}});
  ASSERT_TRUE(p["ok"]) << p.dump();
  EXPECT_THAT(p["protocols"].get<std::vector<std::string>>(),
              testing::IsSupersetOf({std::string(kSetupReq), std::string(kSetupResp),
                                     std::string(kSetupAck), std::string(kPingProtocolId),
                                     std::string("/ipfs/id/1.0.0")}));
  EXPECT_EQ(p["agent"], "quorvane/test");

  auto ping = js.Call({{"cmd", "ping"}, {"peer", host_->id().ToString()}});
  EXPECT_TRUE(ping["ok"]) << ping.dump();
  auto rtt = host_->Ping(Id(js), Soon());
  EXPECT_TRUE(rtt.ok()) << rtt.message();
  EXPECT_EQ(host_->GetConnectedness(Id(js)), Connectedness::kConnected);
  // Their Identify reached us too.
  EXPECT_THAT(host_->PeerProtocols(Id(js)), testing::Contains(std::string(kPingProtocolId)));
}

TEST_P(JsInteropKeys, WeDialJsAndAWrongExpectedIdFails) {
  StartHost();
  JsPeer js(GetParam());
  JsPeer other;
  ASSERT_TRUE(js.ready() && other.ready());
  // The other node's identity at js's address: the handshake must refuse it.
  EXPECT_FALSE(host_->Connect(Id(other), Addrs(js), Soon()).ok());
  EXPECT_EQ(host_->GetConnectedness(Id(other)), Connectedness::kCannotConnect);
  EXPECT_EQ(host_->ConnectionCount(), 0u);

  auto st = host_->Connect(Id(js), Addrs(js), Soon());
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(host_->GetConnectedness(Id(js)), Connectedness::kConnected);
  auto c = js.Call({{"cmd", "connections"}});
  EXPECT_EQ(c["count"], 1);
  auto rtt = host_->Ping(Id(js), Soon());
  EXPECT_TRUE(rtt.ok()) << rtt.message();
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, JsInteropKeys, testing::Values("secp256k1", "ed25519"));

TEST_F(JsInterop, OneShotStreamsBothWays) {
  options_.max_one_shot_bytes = 64 * 1024;
  StartHost();
  JsPeer js;
  ASSERT_TRUE(js.ready());
  for (const char* id : {kSetupReq, kSetupResp, kSetupAck}) {
    ASSERT_TRUE(js.Call({{"cmd", "handle"}, {"protocol", id}})["ok"]);
  }
  ASSERT_TRUE(host_->Connect(Id(js), Addrs(js), Soon()).ok());

  // We send: the message is built from the connection's addresses once the stream is open.
  for (const char* id : {kSetupReq, kSetupResp, kSetupAck}) {
    std::string seen_local, seen_remote;
    EXPECT_TRUE(host_->SendOneShot(
        Id(js), id,
        [&](const std::string& l, const std::string& r) {
          seen_local = l;
          seen_remote = r;
          return Bytes(id);
        },
        Soon()));
    EXPECT_EQ(seen_local, "127.0.0.1");
    EXPECT_EQ(seen_remote, "127.0.0.1");
    auto ev = js.WaitEvent("message", 5s);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ((*ev)["protocol"], id);
    EXPECT_EQ((*ev)["from"], host_->id().ToString());
    EXPECT_EQ((*ev)["size"], std::string(id).size());
  }
  // An id js does not handle answers false.
  EXPECT_FALSE(host_->SendOneShot(
      Id(js), "/quorvane/unknown/1.0.0", [](auto&, auto&) { return Bytes("x"); }, Soon()));

  // js sends: the handler sees js's identity and the connection's addresses.
  auto r = js.Call({{"cmd", "send"},
                    {"peer", host_->id().ToString()},
                    {"protocol", kSetupAck},
                    {"hexData", "0a0b0c"}});
  EXPECT_TRUE(r["ok"]) << r.dump();
  ASSERT_TRUE(WaitReceived(1));
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(received_[0].from, Id(js));
    EXPECT_EQ(received_[0].message, std::string("\x0a\x0b\x0c"));
    EXPECT_EQ(received_[0].addrs.remote_ip, "127.0.0.1");
    EXPECT_EQ(received_[0].addrs.remote.ToString(),
              js.addrs()[0].substr(0, js.addrs()[0].find("/p2p/")));
  }
  // 100 KiB is over the cap: the stream is reset and no handler runs.
  auto big = js.Call({{"cmd", "send"},
                      {"peer", host_->id().ToString()},
                      {"protocol", kSetupReq},
                      {"size", 100 * 1024}});
  EXPECT_FALSE(big["ok"]) << big.dump();
  EXPECT_EQ(host_->counters().one_shot_oversize, 1u);
  // An unknown id from js fails on its side.
  auto unknown = js.Call({{"cmd", "send"},
                          {"peer", host_->id().ToString()},
                          {"protocol", "/quorvane/unknown/1.0.0"},
                          {"size", 10}});
  EXPECT_FALSE(unknown["ok"]);
  std::lock_guard lk(mu_);
  EXPECT_EQ(received_.size(), 1u);
}

TEST_F(JsInterop, SixteenParallelMebibytesEachWay) {
  StartHost();
  JsPeer js;
  ASSERT_TRUE(js.ready());
  ASSERT_TRUE(js.Call({{"cmd", "handle"}, {"protocol", kSetupReq}})["ok"]);
  ASSERT_TRUE(host_->Connect(Id(js), Addrs(js), Soon()).ok());
  constexpr int kStreams = 16;
  constexpr std::size_t kSize = 1024 * 1024;

  std::vector<std::thread> senders;
  std::atomic<int> sent_ok{0};
  for (int i = 0; i < kStreams; ++i) {
    senders.emplace_back([&] {
      if (host_->SendOneShot(
              Id(js), kSetupReq, [](auto&, auto&) { return Bytes(kSize, 'q'); }, Soon(20s))) {
        ++sent_ok;
      }
    });
  }
  auto r = js.Call({{"cmd", "sendMany"},
                    {"peer", host_->id().ToString()},
                    {"protocol", kSetupResp},
                    {"size", kSize},
                    {"count", kStreams}},
                   30s);
  for (auto& t : senders) t.join();
  EXPECT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(sent_ok.load(), kStreams);
  for (int i = 0; i < kStreams; ++i) {
    auto ev = js.WaitEvent("message", 20s);
    ASSERT_TRUE(ev.has_value()) << i;
    EXPECT_EQ((*ev)["size"], kSize);
  }
  ASSERT_TRUE(WaitReceived(kStreams, 20s));
  std::lock_guard lk(mu_);
  for (const auto& m : received_) EXPECT_EQ(m.message, Bytes(kSize, '\x5a'));
}

// js's idle timers scaled down from seconds to tenths: its TCP socket closes after 2 s without
// traffic, its keep-alives (Yamux ping, connection monitor ping) come every 0.4 s. An idle
// connection lives on the keep-alives alone, which we must answer; we never close an idle
// connection ourselves. Without keep-alives js's inactivity timer ends it, and we notice.
TEST_F(JsInterop, IdleConnectionLivesOnKeepAlivesAndEndsWithoutThem) {
  StartHost();
  JsPeer kept("secp256k1", R"({"keepAliveMs":400,"monitorPingMs":400,"inactivityMs":2000})");
  JsPeer silent("secp256k1", R"({"keepAliveMs":0,"monitorPingMs":0,"inactivityMs":2000})");
  ASSERT_TRUE(kept.ready() && silent.ready());
  for (JsPeer* js : {&kept, &silent}) {
    auto r = js->Call({{"cmd", "dial"}, {"addr", OurAddr()}});
    ASSERT_TRUE(r["ok"]) << r.dump();
  }
  const auto idle_from = std::chrono::steady_clock::now();
  // The silent peer's socket times out after 2 s of nothing: we see the close.
  const auto until = idle_from + 10s;
  while (host_->GetConnectedness(Id(silent)) == Connectedness::kConnected &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(host_->GetConnectedness(Id(silent)), Connectedness::kCanConnect);
  // The kept connection stays idle (no stream of ours or theirs) for three inactivity periods.
  std::this_thread::sleep_until(idle_from + 6s);
  EXPECT_EQ(host_->GetConnectedness(Id(kept)), Connectedness::kConnected);
  EXPECT_EQ(host_->ConnectionCount(), 1u);
  auto c = kept.Call({{"cmd", "connections"}});
  EXPECT_EQ(c["count"], 1) << c.dump();
  // Still the first connection: it carries a ping with no new dial on either side.
  EXPECT_TRUE(host_->Ping(Id(kept), Soon()).ok());
  EXPECT_EQ(host_->counters().connections_opened, 2u);
}

// 30 js nodes dial us; once the grace period is over, the periodic check trims to the low water
// mark, least recently used first, and never closes a protected peer. js sees the same count.
TEST_F(JsInterop, ThirtyNodesDialUsAndTheGracePeriodLeavesTwelve) {
  options_.grace = 1s;
  options_.trim_interval = 200ms;
  StartHost();
  JsPeer js;
  ASSERT_TRUE(js.ready());
  auto spawned = js.Call({{"cmd", "spawn"}, {"count", 30}}, 60s);
  ASSERT_TRUE(spawned["ok"]) << spawned.dump();
  std::vector<PeerId> ids;
  for (const auto& p : spawned["peers"]) ids.push_back(*PeerId::Parse(p.get<std::string>()));
  ASSERT_EQ(ids.size(), 30u);
  // Three protected peers; the third under two tags, and one of its tags held twice and let go
  // once.
  host_->Protect(ids[0], "mesh");
  host_->Protect(ids[1], "mesh");
  host_->Protect(ids[2], "mesh");
  host_->Protect(ids[2], "mesh");
  host_->Protect(ids[2], "rendezvous");
  EXPECT_TRUE(host_->Unprotect(ids[2], "mesh"));
  EXPECT_TRUE(host_->Unprotect(ids[2], "rendezvous"));
  // While the nodes dial, all of them are held: a check that came with only some connections
  // past the grace would stop above the high mark (that is the manager's rule) and the count
  // would depend on timing.
  for (const auto& id : ids) host_->Protect(id, "dialling");

  auto dialled = js.Call({{"cmd", "spawnDial"}, {"addr", OurAddr()}}, 30s);
  ASSERT_TRUE(dialled["ok"]) << dialled.dump();
  ASSERT_EQ(dialled["dialled"], 30) << dialled.dump();
  const auto all_open = std::chrono::steady_clock::now();
  EXPECT_EQ(host_->ConnectionCount(), 30u);
  std::this_thread::sleep_until(all_open + options_.grace + 200ms);
  EXPECT_EQ(host_->ConnectionCount(), 30u);
  for (const auto& id : ids) host_->Unprotect(id, "dialling");

  const auto until = std::chrono::steady_clock::now() + 15s;
  while (host_->ConnectionCount() > 12 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(host_->ConnectionCount(), 12u);
  EXPECT_EQ(host_->counters().connections_trimmed, 18u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(host_->GetConnectedness(ids[i]), Connectedness::kConnected) << i;
  }
  // The trimmed nodes saw their connection end and did not come back.
  int js_total = -1;
  const auto js_until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < js_until) {
    auto counts = js.Call({{"cmd", "spawnConnections"}});
    js_total = 0;
    for (const auto& n : counts["counts"]) js_total += n.get<int>();
    if (js_total == 12) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(js_total, 12);
  EXPECT_EQ(host_->ConnectionCount(), 12u);
}

// A burst of 200 dials at once, far beyond the handshakes we run at a time: the ones over the
// limit wait their turn (in the listen backlog) and every dial connects; none is accepted and
// dropped. The dialling nodes live in four Node processes and may take 30 s for a dial: js's own
// handshake crypto, on a loaded machine, is not what this measures.
TEST_F(JsInterop, ABurstOfTwoHundredDialsAllConnect) {
  StartHost();
  std::vector<std::unique_ptr<JsPeer>> js;
  for (int i = 0; i < 4; ++i) {
    js.push_back(std::make_unique<JsPeer>("secp256k1", R"({"dialTimeoutMs": 30000})"));
    ASSERT_TRUE(js.back()->ready());
    auto spawned = js.back()->Call({{"cmd", "spawn"}, {"count", 50}}, 120s);
    ASSERT_TRUE(spawned["ok"]) << spawned.dump();
  }
  std::vector<JsPeer::Json> results(js.size());
  {
    std::vector<std::jthread> dialers;
    for (std::size_t i = 0; i < js.size(); ++i) {
      dialers.emplace_back([&, i] {
        results[i] =
            js[i]->Call({{"cmd", "spawnDial"}, {"addr", OurAddr()}, {"timeoutMs", 30000}}, 40s);
      });
    }
  }
  int dialled = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r["ok"]) << r.dump();
    dialled += r["dialled"].get<int>();
    EXPECT_TRUE(r["errors"].empty()) << r["errors"].dump().substr(0, 400);
    std::printf("50 dials took %d ms\n", r["elapsedMs"].get<int>());
  }
  EXPECT_EQ(dialled, 200);
  EXPECT_EQ(host_->counters().connections_refused, 0u);
  EXPECT_EQ(host_->ConnectionCount(), 200u);
}

}  // namespace
}  // namespace quorvane::p2p
