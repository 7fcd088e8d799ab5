// The client simulator on a client port with a recording transport, a manual clock and the manual
// timer service: refusals, pacing and identities of the simulated requests, the pass-through of
// the master's traffic, the simulated clients' negotiation and the two commands' argument checks.
#include "clocksync/clients/ptp/simulator/simulator.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "../client/port_fixtures.h"
#include "clocksync/clients/ptp/simulator/commands.h"
#include "test_helpers.h"

namespace quorvane::ptp {
namespace {

using namespace std::chrono_literals;
using testing::Datagram;
using testing::kBase;
using testing::MasterRecord;
using testing::PortId;
using testing::RecordingSink;
using testing::RecordingTransport;
using testing::Sent;

// The simulated identities below are built with kMe's port number, so the tests compare them
// through kMe.PortNumber rather than a literal.
const PortIDField kMaster = PortId(0x01, 1);
const PortIDField kMe = PortId(0x77, 5);

// Builds a signalling message as if just received: it is encoded into the datagram buffer and its
// header is then decoded from those same bytes, so header and payload cannot disagree. The source
// identity is kMaster whatever address is passed as from, so a test can present the right identity
// from a wrong address.
template <typename... TLVs>
Message Signalling(const char* from, const PortIDField& target, const TLVs&... tlvs) {
  SignallingMessage m;
  m.Hdr = NewHeader(SIGNALING);
  m.Hdr.FlagField = {UNICAST, 0};
  m.Hdr.SourcePortIdentity = kMaster;
  m.TargetPortIdentity = target;
  Message msg;
  msg.data.bytes_read = Encode(msg.data.data, m, tlvs...);
  msg.data.source = testing::Ep(from, 320);
  msg.data.port = 320;
  msg.header = DecodeHeader(msg.data.bytes()).value();
  return msg;
}

// One client port on a recording transport, with time that stands still until a test moves it. The
// clock and the timer service are advanced separately: clock_.Advance followed by Step drives the
// requests, while timers_.AdvanceAndRun drives the negotiation.
class SimulatorTest : public ::testing::Test {
 protected:
  SimulatorTest() {
    config::ClockConfig c;
    c.protocol = "ptp";
    c.domain = 0;
    c.sync_interval = -4;
    c.delayrequest_interval = -4;
    PortSetup s;
    s.key = ContextKey{"", c.domain, std::nullopt};
    s.source.external_clock_config = c;
    s.source.clock_type = 1;
    s.local_identity = kMe;
    s.statistics = std::make_shared<Statistics>(false, false, c.domain, nullptr,
                                                [](const logging::PTPLoadLogEntry&) {});
    ClientPortEnv env;
    env.sink = &sink_;
    env.timers = &timers_;
    env.clock = &clock_;
    // Precise time reads the same manual clock, which is why a request's timestamp can be compared
    // for equality with clock_.WallNow().
    env.precise_time = [this] { return clock_.WallNow(); };
    env.seed = 7;
    auto t = std::make_unique<RecordingTransport>();
    // The raw pointer is taken before ownership moves into the port, so transport_ stays usable
    // only as long as port_ lives.
    transport_ = t.get();
    port_ = std::make_unique<ClientPort>(s, std::move(env), std::move(t));
  }
  // Stops the port while the sink, timers and clock are still alive. One test has already called
  // Stop by then, so a second call must be harmless.
  ~SimulatorTest() override { port_->Stop(); }

  // Follows the master and learns its Sync interval from one Sync.
  void Follow(bool unicast, int8_t interval = 0) {
    // Following the master comes before the Sync that teaches the interval. The final Take drops
    // whatever the port has sent so far, so tests count only later datagrams.
    port_->DoBMCReset(MasterRecord(kMaster, 0, unicast));
    SyncFromMaster(1, interval);
    transport_->Take();
  }
  PortDelivery Deliver(const Message& m) {
    PortDelivery d;
    d.message = m;
    return d;
  }
  // The interval is a base-2 logarithm of seconds: 0 means one Sync a second and -4 means sixteen.
  // The message goes through the port's normal Handle path, unlike the tests that call the tap
  // directly.
  void SyncFromMaster(uint16_t seq, int8_t interval = 0) {
    SyncMessage s;
    s.Hdr = NewHeader(SYNC);
    s.Hdr.SequenceId = seq;
    s.Hdr.SourcePortIdentity = kMaster;
    s.Hdr.LogMessageInterval = interval;
    s.Hdr.FlagField[0] = TWO_STEP;
    port_->Handle(Deliver(Datagram(s, clock_.WallNow(), SCM_SOFTWARE)));
  }
  SimulatorEnv Env() {
    SimulatorEnv e;
    e.clock = &clock_;
    e.timers = &timers_;
    // Without its own thread the simulator sends requests only when a test calls Step, which makes
    // the counts exact.
    e.run_thread = false;
    return e;
  }
  std::shared_ptr<Simulator> Start(int n) {
    // A refusal is reported here and comes back as nullptr, so callers assert on the pointer
    // before using it.
    auto r = StartSimulator(*port_, n, Env());
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() ? *r : nullptr;
  }
  std::vector<DelayRequestMessage> DelayRequests(const std::vector<Sent>& sent) {
    std::vector<DelayRequestMessage> out;
    for (const auto& s : sent) {
      if (s.event) out.push_back(Decode<DelayRequestMessage>(s.bytes).value());
    }
    return out;
  }

  // port_ is declared last and therefore destroyed first. It holds pointers to the sink, timers
  // and clock above it, so moving it up would leave those pointers dangling during destruction.
  RecordingSink sink_;
  servo::offsets::ManualTimerService timers_;
  ManualClock clock_{ManualClock::Wall(std::chrono::seconds(1767225600))};
  RecordingTransport* transport_ = nullptr;
  std::unique_ptr<ClientPort> port_;
};

TEST(SimulatorIdentityTest, ClockIdentityCarriesTheClientNumberLowByteFirst) {
  // The client number is offset by 1000 and stored from the fifth byte on: client 5 becomes 1005,
  // giving bytes 0xED, 0x03, 0, 0.
  const PortIDField p = GetPortIDForSimID(5, 3);
  // 1005 = 0x03ED.
  EXPECT_EQ(p.ClockIdentity.Id, (std::array<uint8_t, 8>{0xFF, 0x01, 0x69, 0xFE, 0xED, 0x03, 0, 0}));
  EXPECT_EQ(p.PortNumber, 3);
  EXPECT_EQ(SimIDForPortID(p, 3), 5u);
  EXPECT_EQ(SimIDForPortID(p, 4), std::nullopt) << "another port's simulated client";
  EXPECT_EQ(SimIDForPortID(kMaster, 1), std::nullopt);
  // 70000 + 1000 = 71000 = 0x011558 needs a third byte, so this round trip would fail if the
  // number were cut to 16 bits.
  EXPECT_EQ(SimIDForPortID(GetPortIDForSimID(70000, 1), 1), 70000u);
}

// Walks through the refusals in an order that isolates each one: a valid count before the interval
// is known, then bad counts once it is, and finally a second start while one simulator runs.
TEST_F(SimulatorTest, RefusalsStartNothing) {
  EXPECT_EQ(StartSimulator(*port_, 10, Env()).message(), kSimUnknownInterval)
      << "before the first Sync the rate is not known";
  Follow(/*unicast=*/false);
  EXPECT_EQ(StartSimulator(*port_, 0, Env()).message(), kSimBadCount);
  EXPECT_EQ(StartSimulator(*port_, -3, Env()).message(), kSimBadCount);
  EXPECT_EQ(StartSimulator(*port_, kMaxSimulatedClients + 1, Env()).message(), kSimTooMany);
  // None of the refused starts may leave a simulator attached to the port. Stop and stats answer
  // with texts that differ in the case of their first letter, and both are compared exactly.
  EXPECT_EQ(SimulatorOf(*port_), nullptr);
  EXPECT_EQ(StopSimulator(*port_), "Simulator not running");
  EXPECT_EQ(GetSimulatorStats(*port_), "simulator not running");

  auto first = Start(10);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(StartSimulator(*port_, 5, Env()).message(), kSimAlreadyRunning);
  EXPECT_EQ(SimulatorOf(*port_), first) << "the running simulator stays";
  EXPECT_EQ(StopSimulator(*port_), "Simulator stopped");
  EXPECT_EQ(StopSimulator(*port_), "Simulator not running");
  EXPECT_NE(Start(5), nullptr) << "a stopped simulator leaves room for a new one";
}

// n = 10 at interval 0: a request every 100 ms, each client once a second with its own number.
TEST_F(SimulatorTest, TenClientsAtOneSecondSendEveryHundredMilliseconds) {
  Follow(/*unicast=*/false);
  auto sim = Start(10);
  ASSERT_NE(sim, nullptr);
  // One second divided among 10 clients leaves 100 ms between requests.
  EXPECT_EQ(sim->tick_period(), 100ms);
  std::vector<uint16_t> seqs;
  for (int step = 1; step <= 20; ++step) {
    clock_.Advance(100ms);
    sim->Step(clock_.Now());
    const auto sent = transport_->Take();
    ASSERT_EQ(sent.size(), 1u) << "step " << step;
    EXPECT_EQ(sent[0].to, "224.0.1.129:319");
    const auto r = Decode<DelayRequestMessage>(sent[0].bytes).value();
    EXPECT_EQ(r.Hdr.GetType(), DELAY_REQ);
    EXPECT_EQ(r.Hdr.FlagField, (std::array<uint8_t, 2>{0x00, 0x3C}));
    EXPECT_EQ(r.Hdr.LogMessageInterval, 0x7F);
    // 34 bytes of PTP header plus a 10-byte timestamp.
    EXPECT_EQ(r.Hdr.MessageLength, 44);
    // The sequence number repeats the client's number instead of counting up, so the second round
    // carries 0 to 9 again.
    EXPECT_EQ(SimIDForPortID(r.Hdr.SourcePortIdentity, kMe.PortNumber), r.Hdr.SequenceId);
    EXPECT_EQ(r.Timestamp.Time(), clock_.WallNow());
    seqs.push_back(r.Hdr.SequenceId);
  }
  const std::vector<uint16_t> round = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(std::vector<uint16_t>(seqs.begin(), seqs.begin() + 10), round);
  EXPECT_EQ(std::vector<uint16_t>(seqs.begin() + 10, seqs.end()), round);
  EXPECT_EQ(sim->Stats().packets.DelayReq.Out, 20);
}

// Thousands of clients at a fast rate: the gap is microseconds, so each coarse wake sends all
// that is due; a stalled thread skips ahead rather than bursting more than one round.
TEST_F(SimulatorTest, ManyClientsPaceByCountAndSkipAfterAStall) {
  Follow(/*unicast=*/false, -4);
  auto sim = Start(5000);
  ASSERT_NE(sim, nullptr);
  // The interval is 1/16 s = 62.5 ms, and 62.5 ms / 5000 clients = 12.5 us. Each 1 ms step below
  // therefore has 80 requests due, and 1000 steps give 80000.
  EXPECT_EQ(sim->tick_period(), 12500ns);
  size_t total = 0;
  for (int ms = 1; ms <= 1000; ++ms) {
    clock_.Advance(1ms);
    sim->Step(clock_.Now());
    total += transport_->Take().size();
  }
  EXPECT_EQ(total, 80000u) << "5000 clients x 16 a second";
  clock_.Advance(5s);
  sim->Step(clock_.Now());
  EXPECT_EQ(transport_->Take().size(), 5000u) << "one round at most";
  // The 5 s stall makes 5 x 80000 = 400000 requests due. One round of 5000 goes out and the other
  // 395000 are counted as skipped, not sent later.
  EXPECT_EQ(sim->Stats().skipped, 5u * 80000u - 5000u);
}

TEST_F(SimulatorTest, UnicastRequestsGoToTheMasterWithTheUnicastFlag) {
  Follow(/*unicast=*/true);
  auto sim = Start(2);
  ASSERT_NE(sim, nullptr);
  EXPECT_EQ(sim->mode(), MODE_UNICAST);
  // Two clients at one request a second are 500 ms apart, so one second makes exactly one round
  // due.
  clock_.Advance(1s);
  sim->Step(clock_.Now());
  const auto reqs = transport_->Take();
  std::vector<Sent> events;
  for (const auto& s : reqs) {
    if (s.event) events.push_back(s);
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].to, "10.77.0.1:319");
  // Byte 6 is the first flag octet of the PTP header.
  EXPECT_EQ(events[0].bytes[6], UNICAST);
}

// The master's traffic for the simulated clients never reaches the port's own exchange: one Sync
// per interval passes, the rest are the simulator's.
TEST_F(SimulatorTest, MastersTrafficForSimulatedClientsIsTakenAndCounted) {
  Follow(/*unicast=*/false);
  auto sim = Start(3);
  ASSERT_NE(sim, nullptr);
  // Intercept returns true when the simulator takes a message, so me is true when the message is
  // left for the port.
  const auto me = [&](const Message& m) { return !port_->tap()->Intercept(m); };

  // Leaves the interval field as NewHeader sets it; the pass-through window asserted below matches
  // the one-second rate learnt in Follow.
  auto sync = [&](uint16_t seq) {
    SyncMessage s;
    s.Hdr = NewHeader(SYNC);
    s.Hdr.SequenceId = seq;
    s.Hdr.SourcePortIdentity = kMaster;
    return Datagram(s, clock_.WallNow(), SCM_SOFTWARE);
  };
  auto follow_up = [&](uint16_t seq) {
    FollowUpMessage f;
    f.Hdr = NewHeader(FOLLOW_UP);
    f.Hdr.SequenceId = seq;
    f.Hdr.SourcePortIdentity = kMaster;
    return Datagram(f, clock_.WallNow(), SCM_SOFTWARE);
  };
  // The responses differ only in the requesting identity, which alone decides whether the port or
  // a simulated client gets the answer.
  auto delay_resp = [&](const PortIDField& requester) {
    DelayResponseMessage r;
    r.Hdr = NewHeader(DELAY_RESP);
    r.Hdr.SourcePortIdentity = kMaster;
    r.RequestingPortIdentity = requester;
    return Datagram(r, clock_.WallNow(), SCM_SOFTWARE);
  };

  EXPECT_TRUE(me(sync(10))) << "the first Sync passes";
  EXPECT_TRUE(me(follow_up(10)));
  // No time has passed since Sync 10, so Sync 11 is taken, and the Follow_Up with the same number
  // goes the same way. Splitting such a pair would leave the port with half of a two-step
  // exchange.
  EXPECT_FALSE(me(sync(11)));
  EXPECT_FALSE(me(follow_up(11)));
  clock_.Advance(999ms);
  EXPECT_FALSE(me(sync(12))) << "still inside the interval";
  clock_.Advance(2ms);
  // 999 ms + 2 ms = 1001 ms since Sync 10 passed, just over the interval.
  EXPECT_TRUE(me(sync(13)));
  EXPECT_TRUE(me(delay_resp(kMe))) << "the port's own answer";
  EXPECT_FALSE(me(delay_resp(GetPortIDForSimID(1, kMe.PortNumber))));
  // With three clients the valid numbers are 0 to 2, so an answer for client 7 is left alone even
  // though its identity has the simulated form.
  EXPECT_TRUE(me(delay_resp(GetPortIDForSimID(7, kMe.PortNumber)))) << "no such simulated client";

  clock_.Advance(1s);
  sim->Step(clock_.Now());
  for (const auto& s : transport_->Take()) {
    Message copy;
    std::copy(s.bytes.begin(), s.bytes.end(), copy.data.data.begin());
    copy.data.bytes_read = s.bytes.size();
    // Marks the copy as read from the socket's error queue, where Linux returns sent datagrams
    // with their transmit timestamps. These copies are what DelayReq.In counts below.
    copy.data.msg_queue = ERROR_QUEUE;
    copy.header = DecodeHeader(copy.data.bytes()).value();
    EXPECT_FALSE(me(copy)) << "our own request back from the kernel";
  }

  const SimulatorStats st = sim->Stats();
  // Syncs 11 and 12 were taken. Those that passed to the port, 10 and 13, are not in the
  // simulator's count.
  EXPECT_EQ(st.packets.Sync.In, 2);
  EXPECT_EQ(st.packets.FollowUp.In, 1);
  EXPECT_EQ(st.packets.DelayResp.In, 1);
  EXPECT_EQ(st.packets.DelayReq.Out, 3) << "two seconds due, one round sent";
  EXPECT_EQ(st.packets.DelayReq.In, 3);
  EXPECT_EQ(st.clients_answered, 1);
  const std::string view = GetSimulatorStats(*port_);
  EXPECT_EQ(view.rfind("Simulated clients: 3\n\n", 0), 0u) << view;
  EXPECT_NE(view.find("IN"), std::string::npos);
  EXPECT_NE(view.find("Delay-response"), std::string::npos) << view;

  // The turnaround runs from client 0's request to its answer.
  clock_.Advance(250us);
  EXPECT_FALSE(me(delay_resp(GetPortIDForSimID(0, kMe.PortNumber))));
  // Client 1's earlier answer came before any request had been sent and adds no sample. The single
  // sample is client 0's, so the 99th percentile equals its 250 us.
  EXPECT_EQ(sim->Stats().turnarounds, 1u) << "the answer before any request is not timed";
  EXPECT_EQ(sim->Stats().turnaround_p99, 250us);
}

// Each simulated client negotiates its own Sync and Delay_Resp streams, acts only on replies to
// its own subscriptions, and cancels them all at the stop.
TEST_F(SimulatorTest, UnicastClientsNegotiateOwnStreamsAndCancelAtStop) {
  Follow(/*unicast=*/true);
  constexpr int kN = 4;
  auto sim = Start(kN);
  ASSERT_NE(sim, nullptr);
  EXPECT_TRUE(transport_->Take().empty()) << "nothing before the first second";
  // Negotiation hangs on the timer service, so no Step is needed and clock_ does not move here.
  timers_.AdvanceAndRun(2s);
  std::map<uint32_t, std::set<uint8_t>> asked;
  for (const auto& s : transport_->Take()) {
    if (s.event) continue;
    const auto m = Decode<SignallingMessage>(s.bytes).value();
    EXPECT_EQ(s.to, "10.77.0.1:320");
    EXPECT_EQ(m.TargetPortIdentity, kMaster);
    const auto k = SimIDForPortID(m.Hdr.SourcePortIdentity, kMe.PortNumber);
    ASSERT_TRUE(k.has_value());
    // The first TLV starts after the 34-byte header and the 10-byte target identity. Its type and
    // length take 4 more bytes, so byte 48 opens the value, with the message type in the high four
    // bits: 0x90 >> 4 = 9, DELAY_RESP.
    asked[*k].insert(s.bytes[48] >> 4);
  }
  ASSERT_EQ(asked.size(), static_cast<size_t>(kN));
  for (const auto& [k, types] : asked) EXPECT_EQ(types, (std::set<uint8_t>{SYNC, DELAY_RESP}));

  const PortIDField c0 = GetPortIDForSimID(0, kMe.PortNumber);
  const PortIDField c1 = GetPortIDForSimID(1, kMe.PortNumber);
  const auto grant = [](uint8_t type) { return NewGrantUnicastTransmissionTLV(type, 0, 60); };
  auto take = [&](const Message& m) { return port_->tap()->Intercept(m); };
  EXPECT_TRUE(take(Signalling("10.77.0.1", c0, grant(SYNC), grant(DELAY_RESP))));
  // A stranger's grant and a grant for a stream client 1 never asked for change nothing.
  EXPECT_TRUE(take(Signalling("10.66.0.9", c1, grant(SYNC))));
  // Being taken only means the message is kept from the port. Both grants aimed at client 1 are
  // taken yet counted as unsolicited, and its table records no grant.
  EXPECT_TRUE(take(Signalling("10.77.0.1", c1, grant(ANNOUNCE))));
  EXPECT_FALSE(take(Signalling("10.77.0.1", kMe, grant(SYNC)))) << "the port's own";

  SimulatorStats st = sim->Stats();
  // Client 0's single message carried two grants, and each is counted.
  EXPECT_EQ(st.grants, 2u);
  EXPECT_EQ(st.unsolicited, 2u);
  EXPECT_EQ(st.clients_granted, 1);
  EXPECT_EQ(sim->table(1)->counters().grants, 0u);

  // Empties the record so that only what the stop sends is examined. Cancels are recognised by
  // their length.
  transport_->Take();
  EXPECT_EQ(StopSimulator(*port_), "Simulator stopped");
  size_t cancels = 0;
  for (const auto& s : transport_->Take()) {
    if (!s.event && s.bytes.size() == kCancelMessageSize) ++cancels;
  }
  // Two streams for each of four clients makes 8. Clients 1 to 3 were never granted anything and
  // still cancel both of theirs.
  EXPECT_EQ(cancels, 2u * kN);
  // Runs the timers far ahead to show that no negotiation timer survives the stop.
  timers_.AdvanceAndRun(700s);
  EXPECT_TRUE(transport_->Take().empty()) << "no request after the stop";
}

// Stopping the port must also detach the simulator and send its cancels, without a call to
// StopSimulator. The timers have not run since the start, yet both streams of both clients are
// cancelled: 2 x 2 = 4.
TEST_F(SimulatorTest, PortStopEndsTheSimulator) {
  Follow(/*unicast=*/true);
  auto sim = Start(2);
  ASSERT_NE(sim, nullptr);
  transport_->Take();
  port_->Stop();
  EXPECT_EQ(SimulatorOf(*port_), nullptr);
  size_t cancels = 0;
  for (const auto& s : transport_->Take()) cancels += s.bytes.size() == kCancelMessageSize;
  EXPECT_EQ(cancels, 4u);
}

TEST(SimulatorCommandTest, ArgumentChecks) {
  struct Case {
    bool set;
    std::vector<std::string> args;
    std::string want;
  };
  const std::string usage =
      "usage: set ptp peer simulator <localport id> <ptp domain> <no simulated clients> "
      "[enable|disable]";
  // Every entry expects the text of one particular check. "1e3" shows that the whole word must be
  // a plain integer, and "Enable" that the last word is case-sensitive.
  const std::vector<Case> cases = {
      {false, {"1"}, "usage: show ptp peer simulator <localport id> <ptp domain>"},
      {false, {"x", "0"}, "unable to parse localport id: x"},
      {false, {"1", "y"}, "unable to parse ptp domain: y"},
      {true, {"1", "0", "10"}, usage},
      {true, {"x", "0", "10", "enable"}, "unable to parse localport id: x"},
      {true, {"1", "y", "10", "enable"}, "unable to parse ptp domain: y"},
      {true, {"1", "0", "ten", "enable"}, "unable to parse the number of simulated clients: ten"},
      {true, {"1", "0", "1e3", "enable"}, "unable to parse the number of simulated clients: 1e3"},
      {true, {"1", "0", "10", "on"}, "disable or enable? (" + usage + ")"},
      {true, {"1", "0", "10", "Enable"}, "disable or enable? (" + usage + ")"},
  };
  // Argument checks come after the controller check, so a stand-in controller is not needed for
  // them; without one every command answers the same.
  for (const auto& c : cases) {
    EXPECT_EQ(c.set ? SetPTPClientSimulatorWrapper(nullptr, c.args)
                    : ShowPTPClientSimulatorWrapper(nullptr, c.args),
              "PTP not enabled");
  }
  StopSignal done;
  config::Config cfg;
  sources::TimeSourceStore store(cfg);
  ControllerOptions o;
  // The controller is never started and opens no sockets, since the commands only need it to look
  // up a port.
  o.open_sockets = false;
  ControllerDeps deps;
  deps.store = &store;
  deps.publish_load = [](const logging::PTPLoadLogEntry&) {};
  Controller controller(done, o, std::move(deps), ClockIDField{{1, 2, 3, 4, 5, 6, 7, 8}});
  // The same cases now reach their own checks, because the controller is present. Each is refused
  // on its arguments before the port lookup, which would answer with the empty text.
  for (const auto& c : cases) {
    EXPECT_EQ(c.set ? SetPTPClientSimulatorWrapper(&controller, c.args)
                    : ShowPTPClientSimulatorWrapper(&controller, c.args),
              c.want);
  }
  // No client with that port and domain: the empty text.
  EXPECT_EQ(SetPTPClientSimulatorWrapper(&controller, {"1", "0", "10", "enable"}), "");
  EXPECT_EQ(ShowPTPClientSimulatorWrapper(&controller, {"1", "0"}), "");

  registry::Registry r;
  RegisterSimulatorCommands(r, [&] { return &controller; });
  EXPECT_EQ(r.ProcessCmd("show ptp peer simulator 1", nullptr),
            "usage: show ptp peer simulator <localport id> <ptp domain>");
  // -5 parses as a number, so the refusal comes from the last word. The range of the count is
  // checked later, when a simulator is started.
  EXPECT_EQ(r.ProcessCmd("set ptp peer simulator 1 0 -5 maybe", nullptr),
            "disable or enable? (" + usage + ")");
}

}  // namespace
}  // namespace quorvane::ptp
