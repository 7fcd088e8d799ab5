// The PTP controller's dispatch without sockets: datagrams handed to the receive entry as the
// sockets would, ports that record what reaches them, a manual timer service for the statistics
// round. Routes, colliding keys, a port that stops reading, auto discovery under a race, the mesh
// domains, message logging and the clock identity.
#include "clocksync/clients/ptp/controller/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clocksync/clients/ptp/controller/datagrams.h"
#include "common/net/udp_socket.h"
#include "support/log_events.h"

namespace quorvane::ptp {
namespace {

using namespace std::chrono_literals;
using test::Announce;
using test::PortId;
using test::Sync;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// What reached the ports: (port name, sequence id, flags), in arrival order per port.
struct Arrival {
  std::string port;
  uint16_t seq = 0;
  uint8_t flags = 0;
  uint8_t type = 0;
};

class Recorder {
 public:
  void Add(Arrival a) {
    std::lock_guard lk(mu_);
    arrivals_.push_back(std::move(a));
    cv_.notify_all();
  }
  // Waits until `n` arrivals are in (or a generous time-out passes) and returns them all.
  std::vector<Arrival> WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return arrivals_.size() >= n; });
    return arrivals_;
  }
  std::vector<Arrival> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(arrivals_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Arrival> arrivals_;
};

class FakeSelection final : public AnnounceSelection {
 public:
  void CreateContext(const ContextKey& key) override {
    std::lock_guard lk(mu_);
    contexts.push_back(key.Name());
  }
  void ParseAnnounce(const ContextKey& key, const Message& m) override {
    std::lock_guard lk(mu_);
    parsed.emplace_back(key.Name(), m.header.SequenceId);
  }
  std::vector<std::string> Contexts() {
    std::lock_guard lk(mu_);
    return contexts;
  }
  std::vector<std::pair<std::string, uint16_t>> Parsed() {
    std::lock_guard lk(mu_);
    return parsed;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> contexts;
  std::vector<std::pair<std::string, uint16_t>> parsed;
};

sources::TimeSourceConfiguration PtpSource(uint8_t domain, std::vector<std::string> masters = {},
                                           bool server_only = false) {
  sources::TimeSourceConfiguration s;
  s.external_clock_config.protocol = "ptp";
  s.external_clock_config.domain = domain;
  s.external_clock_config.unicast_master_table = std::move(masters);
  s.external_clock_config.server_only = server_only;
  return s;
}

// Waits until `port` has handled `n` messages.
bool WaitHandled(const Port& port, uint64_t n) {
  for (int i = 0; i < 5000 && port.handled() < n; ++i) std::this_thread::sleep_for(1ms);
  return port.handled() == n;
}

ClockIDField FixedIdentity() { return ClockIDField{{0x00, 0x1B, 0x21, 0xFF, 0xFE, 1, 2, 3}}; }

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : store_(cfg_) {}
  ~DispatchTest() override {
    Release();  // a held port lets go, whatever the test did
    if (controller_) controller_->Stop();
    done_.Stop();
  }

  // A controller without sockets whose ports record every delivery. `hold` names a port whose
  // handler blocks on the first message until Release.
  Controller& Make(ControllerOptions o = {}, std::string hold = "") {
    o.open_sockets = false;
    o.enable_global_sockets = true;
    hold_ = std::move(hold);
    ControllerDeps deps;
    deps.store = &store_;
    deps.selection = &selection_;
    deps.timers = &timers_;
    deps.annotate = [this](const logging::AnnotationLogEntry& e) {
      std::lock_guard lk(mu_);
      annotations_.push_back(e.Tags + ": " + e.Text);
      annotated_.notify_all();
    };
    deps.publish_load = [this](const logging::PTPLoadLogEntry& e) {
      std::lock_guard lk(mu_);
      loads_.push_back(e);
    };
    deps.resolve = [](const std::string& host) -> std::optional<IPAddress> {
      if (host == "master.example") return IPAddress::Parse("10.1.1.1");
      return std::nullopt;
    };
    // The held port gets the queue size of the options; the others keep the default, so they
    // never drop while a test floods them.
    deps.make_port = [this, size = o.client_queue_size](const PortSetup& s) {
      const std::string name = s.key.Name();
      {
        std::lock_guard lk(mu_);
        identities_[name] = s.local_identity;
      }
      auto port =
          std::make_shared<Port>(s.key, name == hold_ ? size : kClientQueueSize, s.statistics);
      port->SetHandler([this, name](const PortDelivery& d) {
        if (name == hold_ && !held_.exchange(true)) {
          holding_.count_down();
          release_.wait();
        }
        recorder_.Add({name, d.message.header.SequenceId, d.flags, d.message.data.data[0]});
      });
      return port;
    };
    controller_ = std::make_unique<Controller>(done_, o, std::move(deps), FixedIdentity());
    controller_->Start();
    return *controller_;
  }

  void Release() {
    if (!released_.exchange(true)) release_.count_down();
  }

  std::vector<std::string> Annotations() {
    std::lock_guard lk(mu_);
    return annotations_;
  }
  // The annotations once `n` are in (or a generous time-out passed): a discovered port may get
  // its first messages before the discovery is announced.
  std::vector<std::string> AnnotationsWhenIn(size_t n) {
    std::unique_lock lk(mu_);
    annotated_.wait_for(lk, 10s, [&] { return annotations_.size() >= n; });
    return annotations_;
  }

  config::Config cfg_;
  sources::TimeSourceStore store_;
  StopSignal done_;
  FakeSelection selection_;
  servo::offsets::ManualTimerService timers_;
  Recorder recorder_;
  std::string hold_;
  std::atomic<bool> held_{false};
  std::atomic<bool> released_{false};
  std::latch holding_{1};
  std::latch release_{1};
  std::mutex mu_;
  std::condition_variable annotated_;
  std::vector<std::string> annotations_;
  std::vector<logging::PTPLoadLogEntry> loads_;
  std::map<std::string, PortIDField> identities_;  // by port name, as made
  std::unique_ptr<Controller> controller_;
};

TEST_F(DispatchTest, RoutesByAddressThenDomain) {
  Controller& c = Make();
  ASSERT_TRUE(c.ConfigureTimeSource(PtpSource(0)));
  ASSERT_TRUE(c.ConfigureTimeSource(PtpSource(24, {"10.1.1.1"})));
  // Not PTP: no port.
  auto ntp = PtpSource(5);
  ntp.external_clock_config.protocol = "ntp";
  EXPECT_FALSE(c.ConfigureTimeSource(ntp));

  EXPECT_TRUE(c.Deliver(Sync(0, "10.9.9.9", 1)));   // (b): any sender in domain 0
  EXPECT_TRUE(c.Deliver(Sync(24, "10.1.1.1", 2)));  // (a): the single master
  EXPECT_TRUE(c.Deliver(Sync(24, "10.1.1.2", 3)));  // another sender: no port of domain 24 takes it
  EXPECT_TRUE(c.Deliver(Sync(7, "10.1.1.1", 4)));   // no port for the domain
  auto got = recorder_.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  std::map<uint16_t, std::string> by_seq;
  for (const auto& a : got) by_seq[a.seq] = a.port;
  EXPECT_EQ(by_seq, (std::map<uint16_t, std::string>{{1, "0<nil>"}, {2, "2410.1.1.1"}}));
  EXPECT_EQ(c.counters().unrouted, 2u);

  // A port of domain 24 without an address now takes the other senders; the master's datagrams
  // still go to its own port.
  recorder_.Take();
  ASSERT_TRUE(c.ConfigureTimeSource(PtpSource(24)));
  c.Deliver(Sync(24, "10.1.1.2", 5));
  c.Deliver(Sync(24, "10.1.1.1", 6));
  got = recorder_.WaitFor(2);
  by_seq.clear();
  for (const auto& a : got) by_seq[a.seq] = a.port;
  EXPECT_EQ(by_seq, (std::map<uint16_t, std::string>{{5, "24<nil>"}, {6, "2410.1.1.1"}}));
}

// Our own event message comes back from the kernel with the address it went to: for a
// multicast one that names no port, and for a unicast one it can name another port's master.
// Every port of the domain is offered it (the sender knows its own); other own transmissions
// still go by address.
TEST_F(DispatchTest, OwnEventMessagesReachEveryPortOfTheirDomain) {
  Controller& c = Make();
  ASSERT_TRUE(c.ConfigureTimeSource(PtpSource(24, {"10.1.1.1"})));
  ASSERT_TRUE(c.ConfigureTimeSource(PtpSource(24)));
  ASSERT_TRUE(c.ConfigureTimeSource(PtpSource(5)));
  const auto own = [](uint16_t seq, uint8_t type, const char* to) {
    MessageData d = Sync(24, to, seq, type);
    d.msg_queue = ERROR_QUEUE;
    return d;
  };
  EXPECT_TRUE(c.Deliver(own(1, DELAY_REQ, "224.0.1.129")));
  EXPECT_TRUE(c.Deliver(own(2, PDELAY_REQ, "224.0.0.107")));
  EXPECT_TRUE(c.Deliver(own(3, DELAY_REQ, "10.1.1.1")));
  EXPECT_TRUE(c.Deliver(own(4, SYNC, "10.1.1.1")));
  EXPECT_TRUE(c.Deliver(own(5, ANNOUNCE, "10.1.1.1")));
  MessageData other_domain = own(6, DELAY_REQ, "224.0.1.129");
  other_domain.data[4] = 9;  // domain 9: no port
  EXPECT_TRUE(c.Deliver(other_domain));
  const auto master = c.PortFor({"", 24, IPAddress::Parse("10.1.1.1")});
  const auto open = c.PortFor({"", 24, std::nullopt});
  ASSERT_TRUE(master && open);
  EXPECT_TRUE(WaitHandled(*master, 5));
  EXPECT_TRUE(WaitHandled(*open, 4));
  const auto got = recorder_.WaitFor(9);
  std::set<std::pair<uint16_t, std::string>> by_seq;
  for (const auto& a : got) by_seq.emplace(a.seq, a.port);
  EXPECT_EQ(got.size(), 9u);
  EXPECT_EQ(by_seq, (std::set<std::pair<uint16_t, std::string>>{{1, "2410.1.1.1"},
                                                                {1, "24<nil>"},
                                                                {2, "2410.1.1.1"},
                                                                {2, "24<nil>"},
                                                                {3, "2410.1.1.1"},
                                                                {3, "24<nil>"},
                                                                {4, "2410.1.1.1"},
                                                                {4, "24<nil>"},
                                                                {5, "2410.1.1.1"}}));
  EXPECT_EQ(c.counters().unrouted, 1u);
}

TEST_F(DispatchTest, KeysOfSources) {
  Controller& c = Make();
  struct Case {
    sources::TimeSourceConfiguration source;
    std::string name;
  } cases[] = {
      {PtpSource(0), "0<nil>"},
      {PtpSource(24, {"10.1.1.1"}), "2410.1.1.1"},
      {PtpSource(24, {"10.1.1.1"}, /*server_only=*/true), "24<nil>"},
      {PtpSource(24, {"10.1.1.1", "10.1.1.2"}), "24<nil>"},
      {PtpSource(9, {"fe80::1%eth0"}), "9fe80::1"},
      {PtpSource(9, {"[fd00::7]"}), "9fd00::7"},
      // A host name is resolved once, for the key and everything after it.
      {PtpSource(8, {"master.example"}), "810.1.1.1"},
      {PtpSource(8, {"unknown.example"}), "8<nil>"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(c.KeyForSource(tc.source.external_clock_config).Name(), tc.name) << tc.name;
  }
  // A second source under the same key gets no port of its own; the context is made once.
  ASSERT_TRUE(c.ConfigureTimeSource(PtpSource(24, {"10.1.1.1"})));
  ASSERT_TRUE(c.ConfigureTimeSource(PtpSource(24, {"10.1.1.1"})));
  EXPECT_EQ(c.Ports().size(), 1u);
  EXPECT_THAT(selection_.Contexts(), ElementsAre("2410.1.1.1"));
  EXPECT_EQ(c.LocalPortIdentity("").String(), "{001B21FFFE010203}:999");
  EXPECT_EQ(c.LocalPortIdentity("lo").PortNumber, 1);
}

// A serving port takes only the returned Syncs with its own port identity: two serving ports never
// share one, whatever their domains and interfaces. Ports that only measure keep the plain
// number.
TEST_F(DispatchTest, ServingPortsHaveTheirOwnPortNumbers) {
  Controller& c = Make();
  const auto source = [](uint8_t domain, std::vector<std::string> masters, bool multicast,
                         bool unicast, bool sptp) {
    auto s = PtpSource(domain, std::move(masters));
    s.external_clock_config.serve_multicast = multicast;
    s.external_clock_config.serve_unicast = unicast;
    s.external_clock_config.serve_sptp = sptp;
    return s;
  };
  ASSERT_TRUE(c.ConfigureTimeSource(source(24, {}, true, false, false)));
  ASSERT_TRUE(c.ConfigureTimeSource(source(24, {"10.1.1.1"}, false, true, false)));
  ASSERT_TRUE(c.ConfigureTimeSource(source(24, {"10.1.1.2"}, false, false, false)));
  ASSERT_TRUE(c.ConfigureTimeSource(source(5, {}, false, false, true)));
  ASSERT_TRUE(c.ConfigureTimeSource(source(6, {}, false, false, false)));
  std::map<std::string, uint16_t> numbers;
  {
    std::lock_guard lk(mu_);
    for (const auto& [name, id] : identities_) {
      EXPECT_EQ(id.ClockIdentity, FixedIdentity()) << name;
      numbers[name] = id.PortNumber;
    }
  }
  EXPECT_EQ(numbers, (std::map<std::string, uint16_t>{{"24<nil>", 999},
                                                      {"2410.1.1.1", 10000},
                                                      {"2410.1.1.2", 999},
                                                      {"5<nil>", 10001},
                                                      {"6<nil>", 999}}));
}

// Two sources whose names read alike must each get only their own master's datagrams.
TEST_F(DispatchTest, CollidingNamesStayApart) {
  Controller& c = Make();
  ASSERT_TRUE(c.ConfigureTimeSource(PtpSource(1, {"27.0.0.1"})));
  ASSERT_TRUE(c.ConfigureTimeSource(PtpSource(12, {"7.0.0.1"})));
  EXPECT_EQ(c.Ports().size(), 2u);
  c.Deliver(Sync(1, "27.0.0.1", 1));
  c.Deliver(Sync(12, "7.0.0.1", 2));
  c.Deliver(Sync(1, "7.0.0.1", 3));
  c.Deliver(Sync(12, "27.0.0.1", 4));
  const auto got = recorder_.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  // Both names read "127.0.0.1"; the per-port counts show which port took which.
  const auto one = c.PortFor({"", 1, IPAddress::Parse("27.0.0.1")});
  const auto twelve = c.PortFor({"", 12, IPAddress::Parse("7.0.0.1")});
  ASSERT_TRUE(one && twelve);
  EXPECT_EQ(one->key().Name(), twelve->key().Name());
  EXPECT_TRUE(WaitHandled(*one, 1));
  EXPECT_TRUE(WaitHandled(*twelve, 1));
  EXPECT_EQ(one->statistics()->TakeEntry().Packets.Sync.In, 1);
  EXPECT_EQ(twelve->statistics()->TakeEntry().Packets.Sync.In, 1);
  EXPECT_EQ(c.counters().unrouted, 2u);
}

TEST_F(DispatchTest, DropsShortAndWrongVersionHeaders) {
  Controller& c = Make();
  ASSERT_TRUE(c.ConfigureTimeSource(PtpSource(0)));
  const MessageData good = Sync(0, "10.0.0.1");
  for (size_t n = 0; n < HeaderField::kEncodedSize; ++n) {
    MessageData d = good;
    d.bytes_read = n;
    EXPECT_TRUE(c.Deliver(d));
  }
  for (const uint8_t ver : {0x00, 0x01, 0x03, 0x12 + 1, 0xF1}) {
    MessageData d = good;
    d.data[1] = ver;
    c.Deliver(d);
  }
  // Any minor version is accepted.
  MessageData minor = good;
  minor.data[1] = 0x12;
  c.Deliver(minor);
  // A header alone is enough for dispatch; the port decides what to do with the rest.
  MessageData header_only = good;
  header_only.bytes_read = HeaderField::kEncodedSize;
  c.Deliver(header_only);
  recorder_.WaitFor(2);
  const DispatchCounters n = c.counters();
  EXPECT_EQ(n.short_header, HeaderField::kEncodedSize);
  EXPECT_EQ(n.bad_version, 5u);
  EXPECT_EQ(n.delivered, 2u);
}

TEST_F(DispatchTest, AnnounceGoesToSelectionOnThePortThread) {
  Controller& c = Make();
  ASSERT_TRUE(c.ConfigureTimeSource(PtpSource(0)));
  c.Deliver(Announce(0, "10.0.0.1", 1));
  // Transport-specific bits set: delivered like any message, without selection.
  MessageData high = Announce(0, "10.0.0.1", 2);
  high.data[0] = 0x1B;
  c.Deliver(high);
  // An own Announce looped back from the error queue is not selection's either.
  MessageData own = Announce(0, "10.0.0.1", 3);
  own.msg_queue = ERROR_QUEUE;
  c.Deliver(own);
  const auto got = recorder_.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].flags, PortDelivery::kSelect);
  EXPECT_EQ(got[1].flags, PortDelivery::kNone);
  EXPECT_EQ(got[2].flags, PortDelivery::kNone);
  EXPECT_THAT(selection_.Parsed(), ElementsAre(std::make_pair(std::string("0<nil>"), 1)));
}

// A port that stops reading loses its own traffic only: its queue fills, the excess is counted,
// the other port gets everything, and the statistics round says how many were dropped.
TEST_F(DispatchTest, FullQueueDropsAndCountsWithoutHoldingOthers) {
  ControllerOptions o;
  o.client_queue_size = 8;
  Controller& c = Make(o, /*hold=*/"1<nil>");
  ASSERT_TRUE(c.ConfigureTimeSource(PtpSource(1)));
  ASSERT_TRUE(c.ConfigureTimeSource(PtpSource(2)));
  // The first message is taken and held by the handler.
  ASSERT_TRUE(c.Deliver(Sync(1, "10.0.0.1", 0)));
  holding_.wait();
  int refused = 0;
  for (uint16_t i = 1; i <= 100; ++i) {
    if (!c.Deliver(Sync(1, "10.0.0.1", i))) ++refused;
    ASSERT_TRUE(c.Deliver(Sync(2, "10.0.0.2", i)));
  }
  const auto slow = c.PortFor({"", 1, std::nullopt});
  EXPECT_EQ(refused, 92);
  EXPECT_EQ(slow->dropped(), 92u);
  EXPECT_EQ(slow->queued(), 8u);
  EXPECT_EQ(c.counters().queue_full, 92u);

  const auto fast = c.PortFor({"", 2, std::nullopt});
  EXPECT_TRUE(WaitHandled(*fast, 100));

  test_support::ClearLogEvents();
  timers_.AdvanceAndRun(1s);
  const auto lines = test_support::TakeLogMessages();
  EXPECT_THAT(lines, Contains(HasSubstr("PTP port 1<nil> could not keep up: 92 messages dropped")));
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(loads_.size(), 2u);
    for (const auto& e : loads_) {
      EXPECT_EQ(e.Packets.Sync.In, e.Domain == 2 ? 100 : 1) << int(e.Domain);
    }
  }
  Release();
  EXPECT_TRUE(WaitHandled(*slow, 9));
  // The next round: nothing more dropped, no warning.
  timers_.AdvanceAndRun(1s);
  EXPECT_THAT(test_support::TakeLogMessages(), Not(Contains(HasSubstr("could not keep up"))));
}

TEST_F(DispatchTest, AutoDiscoveryThroughTheReceiveEntry) {
  ControllerOptions o;
  o.auto_discover = true;
  Controller& c = Make(o);
  test_support::ClearLogEvents();
  // Only an Announce discovers; a Sync of an unknown domain is dropped.
  c.Deliver(Sync(44, "10.77.0.1", 1));
  c.Deliver(Announce(44, "10.77.0.1", 2));
  c.Deliver(Announce(44, "10.77.0.1", 3));
  const auto got = recorder_.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].port, "44<nil>");
  EXPECT_EQ(got[0].flags, PortDelivery::kDiscovery);
  EXPECT_EQ(got[1].flags, PortDelivery::kSelect);
  EXPECT_THAT(AnnotationsWhenIn(1),
              ElementsAre("autodiscover: New source discovered in PTP domain 44 from 10.77.0.1"));
  EXPECT_THAT(test_support::TakeLogMessages(),
              Contains("[PTP/Controller]: New source discovered in PTP domain 44 from 10.77.0.1"));
  // The Announce that made the port does not enter its table; the next one does.
  EXPECT_THAT(selection_.Parsed(), ElementsAre(std::make_pair(std::string("44<nil>"), 3)));
  EXPECT_EQ(c.counters().unrouted, 1u);
}

TEST_F(DispatchTest, AutoDiscoveryRaceMakesOnePort) {
  ControllerOptions o;
  o.auto_discover = true;
  Controller& c = Make(o);
  // Each round makes one source; the store numbers fewer than kMaxAutoIndex.
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    const uint8_t domain = static_cast<uint8_t>(44 + round);
    std::barrier start(2);
    auto discover = [&](uint16_t seq) {
      PortDelivery d;
      d.message.data = Announce(domain, "10.77.0.1", seq);
      d.message.header = *DecodeHeader(d.message.data.bytes());
      d.flags = PortDelivery::kDiscovery;
      start.arrive_and_wait();
      c.AutoDiscover(d);
    };
    std::thread t1(discover, 1), t2(discover, 2);
    t1.join();
    t2.join();
    ASSERT_TRUE(c.PortFor({"", domain, std::nullopt}));
  }
  EXPECT_EQ(c.Ports().size(), size_t{kRounds});
  EXPECT_EQ(Annotations().size(), size_t{kRounds});
  // Of each pair, the first made the port and the second went to selection.
  recorder_.WaitFor(2 * kRounds);
  EXPECT_EQ(selection_.Parsed().size(), size_t{kRounds});
}

TEST_F(DispatchTest, AutoDiscoveryRefusedByTheStore) {
  ControllerOptions o;
  o.auto_discover = true;
  Controller& c = Make(o);
  // The store numbers at most a few auto-discovered sources.
  for (int d = 0; d < sources::TimeSourceStore::kMaxAutoIndex + 3; ++d) {
    PortDelivery del;
    del.message.data = Announce(static_cast<uint8_t>(100 + d), "10.77.0.1", 1);
    del.message.header = *DecodeHeader(del.message.data.bytes());
    c.AutoDiscover(del);
  }
  EXPECT_LE(c.Ports().size(), static_cast<size_t>(sources::TimeSourceStore::kMaxAutoIndex));
  EXPECT_EQ(Annotations().size(), c.Ports().size());
}

TEST_F(DispatchTest, MeshDomainsRouteByPortIdentity) {
  ControllerOptions o;
  o.mesh_enabled = true;
  o.auto_discover = true;
  Controller& c = Make(o);
  const uint32_t domains[] = {115 | 0x300};  // only the low 8 bits count
  c.SetMeshDomains(domains);
  EXPECT_TRUE(c.IsMeshDomain(115));
  auto session = std::make_shared<Port>(ContextKey{"", 115, std::nullopt}, 16);
  session->SetHandler([this](const PortDelivery& d) {
    recorder_.Add({"mesh", d.message.header.SequenceId, d.flags, d.message.data.data[0]});
  });
  session->Start(done_);
  c.RegisterMeshPort(PortId(9, 1), 7, session);

  c.Deliver(Announce(115, "10.0.0.9", 1, PortId(9, 1)));  // by remote identity, no selection
  MessageData own = Sync(115, "10.0.0.9", 2, SYNC, PortId(0xAA, 7));
  own.msg_queue = ERROR_QUEUE;  // our own transmission: by local port number
  c.Deliver(own);
  c.Deliver(
      Announce(115, "10.0.0.8", 3, PortId(8, 1)));  // an unknown remote: dropped, no discovery
  const auto got = recorder_.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].flags, PortDelivery::kNone);
  EXPECT_EQ(got[1].seq, 2);
  EXPECT_EQ(c.counters().unrouted, 1u);
  EXPECT_TRUE(Annotations().empty());
  EXPECT_EQ(c.Ports().size(), 1u);  // one session under two keys
  c.UnregisterMeshPort(PortId(9, 1), 7);
  session->Stop();
}

TEST_F(DispatchTest, MessageLoggingCountsPerSender) {
  Controller& c = Make();
  c.Deliver(Sync(0, "10.0.0.2", 1));  // off: not counted
  c.SetMessageLogging(true);
  c.Deliver(Sync(0, "10.0.0.2", 1));
  c.Deliver(Sync(0, "10.0.0.2", 1, FOLLOW_UP));
  c.Deliver(Announce(3, "10.0.0.1", 1));
  MessageData own = Sync(3, "10.0.0.1", 1, DELAY_REQ);
  own.msg_queue = ERROR_QUEUE;
  c.Deliver(own);
  MessageData odd = Sync(3, "10.0.0.1", 1);
  odd.data[0] = 0x10;  // transport bits: not a Sync for the counters
  c.Deliver(odd);
  const auto records = c.MessageLoggingRecords();
  ASSERT_EQ(records.size(), 2u);
  // Ordered by key text: "010.0.0.2SW" before "310.0.0.1SW".
  EXPECT_EQ(records[0].SrcIP, "10.0.0.2");
  EXPECT_EQ(records[0].Packets.Sync.In, 1);
  EXPECT_EQ(records[0].Packets.FollowUp.In, 1);
  EXPECT_EQ(records[1].Domain, 3);
  EXPECT_EQ(records[1].TsType, "SW");
  EXPECT_EQ(records[1].Packets.Announce.In, 1);
  EXPECT_EQ(records[1].Packets.DelayReq.Out, 1);
  EXPECT_EQ(records[1].Packets.IrrelevantMulticast.In, 1);
  // The map starts over when a new sender would take it past its cap.
  for (int i = 0; i < 600; ++i) {
    c.Deliver(Sync(0, "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), 1));
  }
  EXPECT_LE(c.MessageLoggingRecords().size(), kMaxMessageLoggingRecords);
  c.ClearMessageLogging();
  EXPECT_TRUE(c.MessageLoggingRecords().empty());
}

TEST_F(DispatchTest, WarnsOnceWhenGlobalSocketsAreOff) {
  test_support::ClearLogEvents();
  ControllerOptions o;
  o.open_sockets = false;
  ControllerDeps deps;
  deps.store = &store_;
  deps.timers = &timers_;
  Controller c(done_, o, std::move(deps), FixedIdentity());
  o.enable_global_sockets = true;
  ControllerDeps quiet_deps;
  quiet_deps.store = &store_;
  quiet_deps.timers = &timers_;
  Controller quiet(done_, o, std::move(quiet_deps), FixedIdentity());
  const auto lines = test_support::TakeLogMessages();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(),
                 "[PTP/Controller]: Cannot disable global sockets on Windows. Re-enabling..."),
      1);
}

// A port number free on IPv4 and IPv6 alike a moment ago.
uint16_t ProbePort() {
  auto s = net::UdpSocket::Open(net::Family::kIPv6).value();
  EXPECT_TRUE(s.Bind(*net::Resolve("", 0, net::Family::kIPv6)).ok());
  return s.LocalEndpoint()->port();
}

// Malformed datagrams by the thousand on both ports neither crash nor stall the engine: they are
// counted as dropped, and a good Sync sent after them on each port still reaches the source.
TEST_F(DispatchTest, MalformedFloodOnLoopbackIsCountedAndDoesNotStall) {
  ControllerOptions o;
  o.event_port = ProbePort();
  o.general_port = ProbePort();
  o.join_multicast = false;
  o.open_sockets = true;
  // Make opens no sockets; this controller does.
  ControllerDeps deps;
  deps.store = &store_;
  deps.timers = &timers_;
  deps.exit = [](int code) { ADD_FAILURE() << "socket set-up failed: " << code; };
  deps.make_port = [this](const PortSetup& s) {
    auto port = std::make_shared<Port>(s.key, kClientQueueSize, s.statistics);
    port->SetHandler([this](const PortDelivery& d) {
      recorder_.Add({"p", d.message.header.SequenceId, d.flags, d.message.data.data[0]});
    });
    return port;
  };
  o.enable_global_sockets = true;
  Controller c(done_, o, std::move(deps), FixedIdentity());
  c.Start();
  ASSERT_TRUE(c.sockets().Event && c.sockets().General);
  ASSERT_TRUE(c.ConfigureTimeSource(PtpSource(0)));

  auto tx = net::UdpSocket::Open(net::Family::kIPv4).value();
  const auto ev = net::Resolve("127.0.0.1", o.event_port).value();
  const auto gen = net::Resolve("127.0.0.1", o.general_port).value();
  const MessageData good = Sync(0, "127.0.0.1", 7);
  constexpr int kRounds = 2000;
  uint64_t sent_short = 0, sent_version = 0;
  std::array<uint8_t, 60> junk{};
  for (int i = 0; i < kRounds; ++i) {
    const auto& to = (i % 2) ? ev : gen;
    if (i % 3 == 0) {
      // A version-1 header and garbage after it.
      std::copy(good.data.begin(), good.data.begin() + 44, junk.begin());
      junk[1] = 0x01;
      junk[40] = static_cast<uint8_t>(i);
      if (tx.SendTo(std::span<const uint8_t>(junk.data(), 44), to).ok()) ++sent_version;
    } else {
      // Too short for a header.
      junk.fill(static_cast<uint8_t>(i));
      if (tx.SendTo(std::span<const uint8_t>(junk.data(), 1 + i % 33), to).ok()) ++sent_short;
    }
  }
  // One good Sync after the flood on each port: each socket's thread reads in order, so once both
  // are counted every datagram before them has been counted.
  ASSERT_TRUE(tx.SendTo(good.bytes(), ev).ok());
  ASSERT_TRUE(tx.SendTo(Sync(0, "127.0.0.1", 8).bytes(), gen).ok());
  auto got = recorder_.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  std::sort(got.begin(), got.end(),
            [](const Arrival& a, const Arrival& b) { return a.seq < b.seq; });
  EXPECT_EQ(got[0].seq, 7);
  EXPECT_EQ(got[1].seq, 8);
  // The receive thread counts a delivery after the port may have handled it.
  for (int i = 0; i < 5000 && c.counters().delivered < 2; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  // Some of the flood may be lost by the kernel under load; what arrived was all counted.
  const DispatchCounters n = c.counters();
  EXPECT_EQ(n.short_header + n.bad_version + n.delivered, n.received);
  EXPECT_GT(n.short_header, 0u);
  EXPECT_GT(n.bad_version, 0u);
  EXPECT_LE(n.short_header, sent_short);
  EXPECT_LE(n.bad_version, sent_version);
  EXPECT_EQ(n.delivered, 2u);
  c.Stop();
}

// A port that records the agent's notices it hears of.
class NoticePort final : public Port {
 public:
  using Port::Port;
  void UpdateClockQuality(const AnnounceMesageUpdate& q) override {
    Add("quality", q.ClockQuality.ClockClass);
  }
  void UpdateTAI(std::chrono::nanoseconds tai) override {
    Add("tai", std::chrono::duration_cast<std::chrono::seconds>(tai).count());
  }
  void UpdateLeapSecond(int8_t change, int32_t to_event, bool valid) override {
    Add("leap", valid ? change * to_event : 0);
  }
  // Waits until `n` notices are in (or a generous time-out passes) and returns them.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  void Add(const std::string& kind, int64_t v) {
    std::lock_guard lk(mu_);
    got_.push_back(kind + " " + std::to_string(v));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

TEST(NotificationLoopTest, RelaysEveryNoticeToEveryPort) {
  config::Config cfg;
  sources::TimeSourceStore store(cfg);
  servo::offsets::ManualTimerService timers;
  StopSignal done;
  auto quality = std::make_shared<servo::ClockQualityMailbox>();
  auto tai = std::make_shared<hostclocks::TaiMailbox>();
  Mailbox<hostclocks::LeapSecondInfo> leap;
  // A value queued before the start is relayed too: it is the newest the ports have not heard.
  tai->Put(37s);
  ControllerOptions o;
  o.open_sockets = false;
  o.enable_global_sockets = true;
  ControllerDeps deps;
  deps.store = &store;
  deps.timers = &timers;
  deps.publish_load = [](const logging::PTPLoadLogEntry&) {};
  deps.notices = {quality, tai, &leap};
  std::vector<std::shared_ptr<NoticePort>> ports;
  std::mutex ports_mu;
  deps.make_port = [&](const PortSetup& s) {
    auto p = std::make_shared<NoticePort>(s.key, 16, s.statistics);
    std::lock_guard lk(ports_mu);
    ports.push_back(p);
    return p;
  };
  Controller c(done, o, std::move(deps), FixedIdentity());
  ASSERT_TRUE(c.ConfigureTimeSource(PtpSource(0)));
  ASSERT_TRUE(c.ConfigureTimeSource(PtpSource(5)));
  // A mesh session under its two keys hears each notice twice; a bare port ignores them.
  auto session = std::make_shared<NoticePort>(ContextKey{"", 115, std::nullopt}, 16);
  c.RegisterMeshPort(PortId(9, 1), 7, session);
  c.RegisterMeshPort(PortId(9, 2), 8,
                     std::make_shared<Port>(ContextKey{"", 116, std::nullopt}, 16));
  c.Start();
  ASSERT_EQ(ports.size(), 2u);
  ASSERT_THAT(ports[0]->WaitFor(1), ElementsAre("tai 37"));  // made before the relay ran

  servo::ClockQualityValues q;
  q.ClockClass = 6;
  quality->Put(q);
  ASSERT_THAT(ports[0]->WaitFor(2), Contains("quality 6"));
  leap.Put({.LeapSecondChange = 1, .TimeToLeapSecondEvent = 3600, .Valid = true, .SourceURI = "x"});
  ASSERT_THAT(ports[0]->WaitFor(3), Contains("leap 3600"));
  tai->Put(38s);
  for (const auto& p : ports) {
    // Each kind has its relay thread: kinds may reach a port in another order.
    EXPECT_THAT(p->WaitFor(4), UnorderedElementsAre("tai 37", "quality 6", "leap 3600", "tai 38"));
  }
  EXPECT_THAT(session->WaitFor(8),
              UnorderedElementsAre("tai 37", "tai 37", "quality 6", "quality 6", "leap 3600",
                                   "leap 3600", "tai 38", "tai 38"));

  // Stopped, the relays end: a later notice reaches nobody.
  c.Stop();
  tai->Put(39s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ports[0]->WaitFor(0).size(), 4u);
}

TEST(NotificationLoopTest, ClockQualityBecomesAnAnnounceChange) {
  servo::ClockQualityValues q;
  q.ClockClass = 248;
  q.ClockAccuracy = 0x23;
  q.OffsetScaledLogVariance = 0x4E5D;
  q.TimeSource = 0xA0;
  q.TimeTraceable = true;
  const AnnounceMesageUpdate u = ClockQualityUpdate(q);
  EXPECT_EQ(u.ChangeMask, 0xDCu);
  EXPECT_EQ(u.ClockQuality, (ClockQualityField{248, 0x23, 0x4E5D}));
  EXPECT_EQ(u.TimeSource, 0xA0);
  EXPECT_FALSE(u.Traceable);
  EXPECT_TRUE(u.TimeTraceable);
  EXPECT_FALSE(u.FrequencyTraceable);
  EXPECT_FALSE(u.CLIOverride);  // automatic: an operator's override wins over it
  q.Traceable = true;
  EXPECT_TRUE(ClockQualityUpdate(q).Traceable);
}

TEST(ClockIdentityTest, FromLinkAddresses) {
  const std::vector<uint8_t> zero(6, 0);
  const std::vector<uint8_t> mac = {0x00, 0x1B, 0x21, 0x01, 0x02, 0x03};
  const std::vector<uint8_t> other = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
  struct Case {
    std::vector<LinkAddress> links;
    std::string want;  // "" : FF 01 and letters
  } cases[] = {
      {{{1, true, zero}, {2, true, mac}}, "001B21FFFE010203"},
      {{{3, true, other}, {2, true, mac}}, "001B21FFFE010203"},   // lowest index first
      {{{2, false, mac}, {3, true, other}}, "020000FFFE000009"},  // down: skipped
      {{{1, true, zero}}, ""},                                    // the loopback alone
      {{{4, true, {1, 2, 3, 4, 5, 6, 7, 8}}}, ""},                // not six bytes
      {{}, ""},
  };
  for (const auto& tc : cases) {
    const ClockIDField id = ClockIdentityFromLinks(tc.links, 42);
    if (!tc.want.empty()) {
      EXPECT_EQ(id.String(), tc.want);
      continue;
    }
    EXPECT_EQ(id.Id[0], 0xFF);
    EXPECT_EQ(id.Id[1], 0x01);
    for (int i = 2; i < 8; ++i) EXPECT_TRUE(std::isalpha(id.Id[i])) << id.String();
  }
  // Different seeds, different identities.
  EXPECT_NE(ClockIdentityFromLinks({}, 1), ClockIdentityFromLinks({}, 2));
}

}  // namespace
}  // namespace quorvane::ptp
