// mDNS discovery on real sockets, in network namespaces this test makes (its own loopback-only
// one, and two joined by a veth pair): js-libp2p nodes find us and we find them, our service
// shares its port with a socket bound before it, and a notifee that blocks stops nobody.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "common/net/address.h"
#include "common/net/udp_socket.h"
#include "p2p/discovery/mdns.h"
#include "p2p/host/host.h"
#include "p2p/js_peer.h"
#include "support/ptp_peers.h"

namespace quorvane::p2p {
namespace {

using discovery::MdnsOptions;
using discovery::MdnsService;
using discovery::PeerInfo;
using test_support::JsPeer;
using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 15353;

// Sockets here must reach nothing but what the test made: only loopback may be up.
std::string NotIsolated() {
  for (const auto& i : net::UpIPv4Interfaces()) {
    if (!i.loopback) return "not in a network namespace of its own (" + i.name + " is up)";
  }
  return {};
}

std::string JsOptions(const std::string& listen) {
  return nlohmann::json{{"listen", listen}, {"mdnsPort", kPort}}.dump();
}

// Collects what a notifee is handed.
class Finds {
 public:
  std::function<void(const PeerInfo&)> Notifee() {
    return [this](const PeerInfo& p) {
      std::lock_guard lk(mu_);
      found_[p.id] = p;
      cv_.notify_all();
    };
  }
  std::optional<PeerInfo> WaitFor(const PeerId& id, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return found_.count(id) != 0; })) return std::nullopt;
    return found_[id];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<PeerId, PeerInfo> found_;
};

std::unique_ptr<Host> StartHost(const std::string& listen) {
  HostOptions o;
  o.identity = *PrivateKey::GenerateSecp256k1();
  o.listen = {listen};
  auto h = Host::Start(o);
  return h ? std::move(*h) : nullptr;
}

// Both directions between our host and a js node: js reports us with an address it can dial,
// we report js, and the addresses found reach it once stored.
void FindEachOther(Host& host, JsPeer& js, Finds& finds) {
  ASSERT_TRUE(js.ready());
  // js reports us with the address we announced (a connection may report us again, bare).
  bool js_found_us = false;
  while (!js_found_us) {
    auto ev = js.WaitEvent("discovery", 15s);
    if (!ev) break;
    if ((*ev)["peerId"] != host.id().ToString()) continue;
    for (const auto& a : (*ev)["addrs"]) {
      js_found_us |= a.get<std::string>() == host.ListenAddrs().at(0).ToString() ||
                     a.get<std::string>().find(
                         "/tcp/" + std::to_string(host.ListenAddrs().at(0).TcpEndpoint()->port)) !=
                         std::string::npos;
    }
  }
  EXPECT_TRUE(js_found_us) << "js did not find us at our address";

  const PeerId js_id = *PeerId::Parse(js.peer_id());
  auto found = finds.WaitFor(js_id);
  ASSERT_TRUE(found) << "we did not find js";
  EXPECT_FALSE(found->addrs.empty());
  ASSERT_TRUE(host.AddAddrs(js_id, found->addrs, 2min));
  ASSERT_TRUE(host.Dial(js_id, std::chrono::steady_clock::now() + 10s).ok())
      << "the found addresses do not reach js";
  EXPECT_EQ(host.mdns_counters().packets_malformed, 0u);
}

TEST(MdnsPeer, JsAndWeFindEachOtherOnLoopback) {
  if (auto why = NotIsolated(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = test_support::JsPeersMissing(); !why.empty()) GTEST_SKIP() << why;
  auto host = StartHost("/ip4/127.0.0.1/tcp/0");
  ASSERT_TRUE(host);
  Finds finds;
  MdnsOptions o;
  o.port = kPort;
  o.on_peer = finds.Notifee();
  ASSERT_TRUE(host->StartMdns(o).ok());
  JsPeer js(JsOptions("/ip4/127.0.0.1/tcp/0"), "", "discovery_peer.mjs");
  FindEachOther(*host, js, finds);
  EXPECT_FALSE(host->StartMdns(o).ok()) << "a second start must be refused";
}

TEST(MdnsPeer, JsAndWeFindEachOtherAcrossAVethLink) {
  if (auto why = test_support::JsPeersMissing(); !why.empty()) GTEST_SKIP() << why;
  test_support::VethPair net("qvmd");
  if (!net.ok()) GTEST_SKIP() << "cannot make namespaces with a veth pair (needs root)";
  std::unique_ptr<Host> host;
  std::unique_ptr<JsPeer> js;
  Finds finds;
  ASSERT_TRUE(test_support::RunInNetNs(net.a(), [&] {
    host = StartHost("/ip4/0.0.0.0/tcp/0");
    if (!host) return;
    MdnsOptions o;
    o.port = kPort;
    o.on_peer = finds.Notifee();
    if (!host->StartMdns(o).ok()) host.reset();
  }));
  ASSERT_TRUE(host);
  // Our advertisement names the link's address, not loopback.
  ASSERT_TRUE(test_support::RunInNetNs(net.b(), [&] {
    js = std::make_unique<JsPeer>(JsOptions("/ip4/0.0.0.0/tcp/0"), "", "discovery_peer.mjs");
  }));
  FindEachOther(*host, *js, finds);
  host->Stop();
  js.reset();
}

// Our services in one namespace: a socket that holds the port first does not stop them, they
// find each other, and a notifee that blocks neither stops the reader nor grows the queue.
TEST(MdnsPeer, SharesThePortAndNeverWaitsOnTheNotifee) {
  if (auto why = NotIsolated(); !why.empty()) GTEST_SKIP() << why;
  net::Fd first(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ASSERT_EQ(::setsockopt(first.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  auto any = net::Resolve("", kPort, net::Family::kIPv4);
  ASSERT_EQ(::bind(first.get(), any->addr(), any->size), 0);

  const PeerId a = PrivateKey::GenerateSecp256k1()->ToPeerId();
  const PeerId b = PrivateKey::GenerateSecp256k1()->ToPeerId();
  auto opts = [&](const PeerId& self, const std::string& addr) {
    MdnsOptions o;
    o.port = kPort;
    o.self = self;
    o.addrs = [addr] { return std::vector<Multiaddr>{*Multiaddr::Parse(addr)}; };
    o.min_response_gap = 10ms;
    return o;
  };
  // B's notifee blocks until released, as a mesh whose handler is busy dialling would.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> b_calls{0};
  auto ob = opts(b, "/ip4/127.0.0.1/tcp/2");
  ob.on_peer = [&](const PeerInfo&) {
    ++b_calls;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  };
  ob.report_interval = 0ms;  // every response is a find: the queue fills quickly
  Finds finds;
  auto oa = opts(a, "/ip4/127.0.0.1/tcp/1");
  oa.on_peer = finds.Notifee();
  auto sa = MdnsService::Start(oa);
  ASSERT_TRUE(sa.ok()) << sa.message();
  auto sb = MdnsService::Start(ob);
  ASSERT_TRUE(sb.ok()) << sb.message();

  auto found = finds.WaitFor(b);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->addrs, std::vector<Multiaddr>{*Multiaddr::Parse("/ip4/127.0.0.1/tcp/2")});

  // Flood B with A's responses: each query from this socket makes A answer.
  auto group = net::Resolve(discovery::kMdnsGroup, kPort, net::Family::kIPv4);
  auto q = net::UdpSocket::Open(net::Family::kIPv4);
  ASSERT_TRUE(q.ok());
  int lo = 0;
  for (const auto& i : net::UpIPv4Interfaces()) lo = i.loopback ? i.index : lo;
  ASSERT_TRUE(q->SetMulticastInterfaceV4(lo).ok());
  const std::string query = discovery::BuildMdnsQuery("quorvane.local");
  const std::span<const std::uint8_t> qb(reinterpret_cast<const std::uint8_t*>(query.data()),
                                         query.size());
  const auto until = std::chrono::steady_clock::now() + 20s;
  while ((*sb)->counters().reports_dropped == 0 && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(q->Transmit(qb, *group).ok());
    std::this_thread::sleep_for(15ms);
  }
  const auto cb = (*sb)->counters();
  EXPECT_GT(cb.reports_dropped, 0u) << "the queue never filled";
  EXPECT_EQ(b_calls.load(), 1) << "the notifee is still inside its first call";
  // The reader kept going while the notifee was stuck: B still answers queries.
  const auto before = cb.responses_sent;
  ASSERT_TRUE(q->Transmit(qb, *group).ok());
  const auto until2 = std::chrono::steady_clock::now() + 5s;
  while ((*sb)->counters().responses_sent == before && std::chrono::steady_clock::now() < until2) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT((*sb)->counters().responses_sent, before);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  (*sa)->Stop();
  (*sb)->Stop();
}

}  // namespace
}  // namespace quorvane::p2p
