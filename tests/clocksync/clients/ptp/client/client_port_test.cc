// The client port on a recording transport, a manual clock and a manual timer service: every
// datagram is built as the receive path hands it over, with kernel stamps, so each exchange's
// truth is known. The controller-wired cases run the port's own thread and best-master selection.
#include "clocksync/clients/ptp/client/client_port.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "clocksync/clients/ptp/client/serving_port.h"
#include "port_fixtures.h"
#include "support/log_events.h"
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

constexpr uint8_t kTaiFlags = PTP_TIMESCALE | UTC_OFF_VALID | TIME_TRACEABLE;

config::ClockConfig SourceConfig() {
  config::ClockConfig c;
  c.protocol = "ptp";
  c.domain = 0;
  return c;
}

// One port, driven from the test thread through Handle. Without the client-side outlier filter
// each exchange reports once, from its Sync half, with the path delay of the exchanges before it:
// n exchanges give n - 1 observations.
class ClientPortTest : public ::testing::Test {
 protected:
  ClientPortTest() { Make(SourceConfig()); }

  void Make(const config::ClockConfig& c, ClientPortEnv env = {}) {
    port_.reset();
    PortSetup s;
    s.key = ContextKey{"", c.domain, std::nullopt};
    s.source.external_clock_config = c;
    s.source.clock_type = 1;
    s.local_identity = me_;
    s.statistics = std::make_shared<Statistics>(false, false, c.domain, nullptr,
                                                [](const logging::PTPLoadLogEntry&) {});
    env.sink = &sink_;
    env.timers = &timers_;
    env.clock = &clock_;
    // The clock reading before a send: the manual wall clock plus a fixed lag, so a T3 taken from
    // it is told apart from the kernel's.
    env.precise_time = [this] { return clock_.WallNow() + app_lag_; };
    env.reset_servos = [this] { ++servo_resets_; };
    env.notify_tai = [this](std::chrono::nanoseconds o, std::string_view) {
      notified_tai_.push_back(o);
    };
    env.seed = 42;
    auto t = std::make_unique<RecordingTransport>();
    transport_ = t.get();
    port_ = std::make_unique<ClientPort>(s, std::move(env), std::move(t));
  }

  PortDelivery Deliver(const Message& m) {
    PortDelivery d;
    d.message = m;
    return d;
  }
  HeaderField Hdr(uint8_t type, uint16_t seq, const PortIDField& from) {
    HeaderField h = NewHeader(type);
    h.SequenceId = seq;
    h.SourcePortIdentity = from;
    h.LogMessageInterval = 0;
    return h;
  }
  void Sync(uint16_t seq, Time t2, const PortIDField& from, ExtTSSource src = SCM_SOFTWARE) {
    SyncMessage s;
    s.Hdr = Hdr(SYNC, seq, from);
    s.Hdr.FlagField[0] = TWO_STEP;
    port_->Handle(Deliver(Datagram(s, t2, src)));
  }
  void FollowUp(uint16_t seq, Time t1, const PortIDField& from) {
    FollowUpMessage f;
    f.Hdr = Hdr(FOLLOW_UP, seq, from);
    f.Timestamp = TimestampField::FromTime(t1);
    port_->Handle(Deliver(Datagram(f, kBase, SCM_SOFTWARE)));
  }
  void DelayResp(uint16_t dr_seq, Time t4, const PortIDField& from, const PortIDField& requester) {
    DelayResponseMessage r;
    r.Hdr = Hdr(DELAY_RESP, dr_seq, from);
    r.Timestamp = TimestampField::FromTime(t4);
    r.RequestingPortIdentity = requester;
    port_->Handle(Deliver(Datagram(r, kBase, SCM_SOFTWARE)));
  }
  // The kernel's copy of a request we sent, with its transmit time (none when `src` is empty).
  void Loopback(const Sent& s, Time t3, ExtTSSource src = SCM_SOFTWARE) {
    Message m;
    std::copy(s.bytes.begin(), s.bytes.end(), m.data.data.begin());
    m.data.bytes_read = s.bytes.size();
    m.data.source = testing::Ep("10.77.0.1", 319);
    m.data.msg_queue = ERROR_QUEUE;
    m.data.port = 319;
    m.data.cmsg.app_timestamp = t3 + 40us;  // read from the error queue a little later
    if (src != SCM_EMPTY) {
      m.data.cmsg.ext_timestamp = t3;
      m.data.cmsg.ext_ts_source = src;
    }
    m.header = DecodeHeader(m.data.bytes()).value();
    port_->Handle(Deliver(m));
  }
  // The one Delay_Req the timer sent after the pause.
  std::optional<Sent> FireDelayRequest() {
    timers_.AdvanceAndRun(10ms);
    auto sent = transport_->Take();
    if (sent.size() != 1) return std::nullopt;
    return sent.front();
  }

  // One full exchange, 1 s after the previous one, with the local clock `ahead` of `master` over a
  // symmetric `delay`. `before_loopback` runs once the request has gone out, before its loop-back
  // comes. Returns the request that went out.
  std::optional<Sent> Round(
      const PortIDField& master, std::chrono::nanoseconds ahead, std::chrono::nanoseconds delay,
      std::chrono::nanoseconds utc_offset = 0ns,
      const std::function<void(const Sent&, Time t2)>& before_loopback = nullptr) {
    const uint16_t seq = sync_seq_++;
    clock_.Advance(1s);
    const Time t2 = clock_.WallNow();
    const Time t1 = t2 - delay - ahead + utc_offset;
    Sync(seq, t2, master);
    FollowUp(seq, t1, master);
    auto req = FireDelayRequest();
    if (!req) return std::nullopt;
    const auto h = DecodeHeader(req->bytes).value();
    if (before_loopback) before_loopback(*req, t2);
    const Time t3 = t2 + 3ms;
    Loopback(*req, t3);
    DelayResp(h.SequenceId, t3 - ahead + delay + utc_offset, master, me_);
    return req;
  }

  ManualClock clock_{kBase};
  servo::offsets::ManualTimerService timers_;
  RecordingSink sink_;
  RecordingTransport* transport_ = nullptr;
  std::unique_ptr<ClientPort> port_;
  PortIDField me_ = PortId(0x03, 1);
  PortIDField a_ = PortId(0xA1, 1);
  PortIDField b_ = PortId(0xB2, 1);
  std::chrono::nanoseconds app_lag_ = 0ns;
  int servo_resets_ = 0;
  std::vector<std::chrono::nanoseconds> notified_tai_;
  uint16_t sync_seq_ = 100;
};

TEST_F(ClientPortTest, FullExchangeGivesOneObservationAndWarmsUpWithZeros) {
  port_->DoBMCReset(MasterRecord(a_));
  EXPECT_EQ(servo_resets_, 1);
  for (int i = 0; i < 9; ++i) {
    auto req = Round(a_, 700ns, 2800ns);
    ASSERT_TRUE(req) << "round " << i;
    EXPECT_TRUE(req->event);
    EXPECT_EQ(req->to, "224.0.1.129:319");
    ASSERT_EQ(req->bytes.size(), kDelayRequestSize);
    EXPECT_EQ(req->bytes[6], 0x00);  // multicast: no unicast flag
    EXPECT_EQ(req->bytes[7], kDelayRequestFlags1);
    ASSERT_EQ(sink_.got.size(), static_cast<size_t>(i)) << "one observation per exchange";
  }
  for (size_t i = 0; i < sink_.got.size(); ++i) {
    const auto& o = sink_.got[i];
    EXPECT_EQ(o.ExtTsSrc, SCM_SOFTWARE);
    if (i < kZeroReports) {
      EXPECT_EQ(o.Offset, 0ns) << i;
      EXPECT_EQ(o.Oneway, 0ns) << i;
    } else {
      EXPECT_EQ(o.Offset, -700ns) << i;
      EXPECT_EQ(o.Oneway, 2800ns) << i;
    }
  }
  EXPECT_EQ(sink_.got.back().Source, "10.77.0.1:0:001b21fffe0102a1");
  const ClientPortCounters n = port_->counters();
  EXPECT_EQ(n.delay_requests_sent, 9u);
  EXPECT_EQ(n.loopbacks, 9u);
  EXPECT_EQ(n.loopbacks_unstamped, 0u);
}

TEST_F(ClientPortTest, MulticastRequestWaitsThePortsPauseAndTheUnicastOnesDoNot) {
  struct Case {
    bool hybrid;
    bool relax;
    std::string to;
    uint8_t flags0;
    bool paused;
  };
  for (const Case& c : {Case{false, false, "224.0.1.129:319", 0x00, true},
                        Case{true, false, "10.77.0.1:319", UNICAST, false},
                        Case{true, true, "10.77.0.1:319", UNICAST, true}}) {
    config::ClockConfig cfg = SourceConfig();
    cfg.hybrid_e2e = c.hybrid;
    ClientPortEnv env;
    env.relax_delay_requests = c.relax;
    Make(cfg, env);
    port_->DoBMCReset(MasterRecord(a_));
    EXPECT_EQ(port_->ptp_mode(), c.hybrid ? MODE_HYBRID : MODE_MULTICAST);
    const auto pause = port_->wait_time();
    ASSERT_GE(pause, 2ms);
    ASSERT_LT(pause, 10ms);
    clock_.Advance(1s);
    Sync(1, clock_.WallNow(), a_);
    if (c.paused) {
      timers_.AdvanceAndRun(pause - 1ns);
      EXPECT_TRUE(transport_->Take().empty()) << c.to;
      timers_.AdvanceAndRun(1ns);
    } else {
      timers_.AdvanceAndRun(0ns);
    }
    const auto sent = transport_->Take();
    ASSERT_EQ(sent.size(), 1u) << c.to;
    EXPECT_EQ(sent[0].to, c.to);
    EXPECT_EQ(sent[0].bytes[6], c.flags0);
  }
}

TEST_F(ClientPortTest, WhereT3ComesFrom) {
  // The kernel's transmit time when the loop-back carries one; the reading right before the send
  // when it does not, when it never comes back (once the loop-back deadline has passed), or when
  // the Sync itself had no kernel stamp.
  struct Case {
    ExtTSSource sync_src;
    std::optional<ExtTSSource> loopback_src;  // none: the kernel's copy never comes back
    bool app_t3;
  };
  for (const Case& c :
       {Case{SCM_SOFTWARE, SCM_SOFTWARE, false}, Case{SCM_SOFTWARE, SCM_EMPTY, true},
        Case{SCM_SOFTWARE, std::nullopt, true}, Case{SCM_EMPTY, SCM_EMPTY, true}}) {
    SCOPED_TRACE(::testing::Message()
                 << c.sync_src << " " << (c.loopback_src ? static_cast<int>(*c.loopback_src) : -2));
    Make(SourceConfig());
    sink_.got.clear();
    app_lag_ = 0ns;
    port_->DoBMCReset(MasterRecord(a_));
    for (int i = 0; i < 8; ++i) {
      const uint16_t seq = sync_seq_++;
      clock_.Advance(1s);
      const Time t2 = clock_.WallNow();
      const Time t1 = t2 - 2800ns;
      Sync(seq, t2, a_, c.sync_src);
      FollowUp(seq, t1, a_);
      // The send reads the clock 6 us after the kernel's transmit time would say (the manual
      // clock stands still while the timers run the pause).
      const Time t3_kernel = clock_.WallNow() + port_->wait_time();
      app_lag_ = port_->wait_time() + 6us;
      auto req = FireDelayRequest();
      ASSERT_TRUE(req);
      if (c.loopback_src) Loopback(*req, t3_kernel, *c.loopback_src);
      DelayResp(DecodeHeader(req->bytes)->SequenceId, t3_kernel + 2800ns, a_, me_);
      if (!c.loopback_src) {
        const size_t before = sink_.got.size();
        // FireDelayRequest ran the timers 10 ms past the Sync; the request left after the pause.
        timers_.AdvanceAndRun(port_->wait_time() + ClientPort::kLoopbackDeadline - 10ms - 1ns);
        EXPECT_EQ(sink_.got.size(), before) << "T3 filed before the loop-back deadline";
        timers_.AdvanceAndRun(1ns);
      }
    }
    ASSERT_EQ(sink_.got.size(), 7u);
    // A T3 6 us late shortens the reverse part by 6 us: the path delay by 3 us.
    EXPECT_EQ(sink_.got.back().Oneway, c.app_t3 ? 2800ns - 3us : 2800ns);
    EXPECT_EQ(port_->counters().loopbacks_missing, c.loopback_src ? 0u : 8u);
  }
}

TEST_F(ClientPortTest, MalformedFloodWarnsOnceASecondWithWhatWasHeldBack) {
  port_->DoBMCReset(MasterRecord(a_));
  SyncMessage sy;
  sy.Hdr = Hdr(SYNC, 1, a_);
  Message m = Datagram(sy, kBase, SCM_SOFTWARE);
  m.data.bytes_read = 40;  // a header, and too short for a Sync
  const auto warnings = [] {
    std::vector<std::string> out;
    for (std::string& l : test_support::TakeLogMessages()) {
      if (l.find("unable to decode incoming sync") != l.npos || l.find("not logged") != l.npos) {
        out.push_back(std::move(l));
      }
    }
    return out;
  };
  test_support::ClearLogEvents();
  for (int i = 0; i < 500; ++i) {
    m.header.SequenceId = static_cast<uint16_t>(i);
    port_->Handle(Deliver(m));
  }
  EXPECT_EQ(warnings().size(), static_cast<size_t>(MalformedLog::kPerSender));
  clock_.Advance(1s);
  port_->Handle(Deliver(m));
  EXPECT_THAT(
      warnings(),
      ::testing::ElementsAre(
          ::testing::HasSubstr("unable to decode incoming sync message"),
          "[PTP/Client/0]: 495 more malformed PTP messages from 10.77.0.1 were not logged"));
}

TEST_F(ClientPortTest, NewMasterStartsOverAndTheOldOneIsIgnored) {
  port_->DoBMCReset(MasterRecord(a_));
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(Round(a_, 500ns, 2000ns));
  ASSERT_EQ(sink_.got.size(), 6u);
  EXPECT_EQ(sink_.got.back().Offset, -500ns);
  auto before = port_->offsets();

  port_->DoBMCReset(MasterRecord(b_, 0, false, "10.77.0.9"));
  EXPECT_EQ(servo_resets_, 2);
  EXPECT_NE(port_->offsets(), before) << "a fresh record for the new master";
  EXPECT_EQ(port_->master(), b_);
  // The old master's exchange no longer measures anything.
  EXPECT_FALSE(Round(a_, 500ns, 2000ns));
  EXPECT_EQ(sink_.got.size(), 6u);

  sink_.got.clear();
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(Round(b_, -300ns, 1000ns));
  ASSERT_EQ(sink_.got.size(), 6u);
  for (size_t i = 0; i < kZeroReports; ++i) EXPECT_EQ(sink_.got[i].Offset, 0ns) << i;
  EXPECT_EQ(sink_.got.back().Offset, 300ns);
  EXPECT_EQ(sink_.got.back().Oneway, 1000ns);
  EXPECT_EQ(sink_.got.back().Source, "10.77.0.1:0:001b21fffe0102b2");
}

TEST_F(ClientPortTest, MasterChangingMidExchangeLeavesItIncomplete) {
  port_->DoBMCReset(MasterRecord(a_));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(Round(a_, 0ns, 2000ns));
  sink_.got.clear();

  // A's Sync opens an exchange and its request is waiting for its pause when B wins.
  const uint16_t seq = sync_seq_++;
  clock_.Advance(1s);
  const Time t2 = clock_.WallNow();
  Sync(seq, t2, a_);
  port_->DoBMCReset(MasterRecord(b_));
  FollowUp(seq, t2 - 2000ns, a_);
  auto req = FireDelayRequest();
  ASSERT_TRUE(req) << "the request already made still leaves";
  Loopback(*req, t2 + 3ms);
  DelayResp(DecodeHeader(req->bytes)->SequenceId, t2 + 3ms + 2000ns, a_, me_);
  EXPECT_TRUE(sink_.got.empty());

  // B's exchanges start a fresh record: its first report is a warm-up one.
  ASSERT_TRUE(Round(b_, 0ns, 2000ns));
  ASSERT_TRUE(Round(b_, 0ns, 2000ns));
  ASSERT_EQ(sink_.got.size(), 1u);
  EXPECT_EQ(sink_.got[0].Offset, 0ns);
  EXPECT_EQ(sink_.got[0].Oneway, 0ns);
}

TEST_F(ClientPortTest, DuplicatedAndReorderedMessagesGiveOneObservationEach) {
  port_->DoBMCReset(MasterRecord(a_));
  for (int i = 0; i < 8; ++i) {
    const uint16_t seq = sync_seq_++;
    clock_.Advance(1s);
    const Time t2 = clock_.WallNow();
    const Time t1 = t2 - 2000ns - 400ns;
    FollowUp(seq, t1, a_);  // ahead of its Sync
    Sync(seq, t2, a_);
    auto req = FireDelayRequest();
    ASSERT_TRUE(req);
    const uint16_t dr = DecodeHeader(req->bytes)->SequenceId;
    const Time t3 = t2 + 3ms;
    DelayResp(dr, t3 - 400ns + 2000ns, a_, me_);  // ahead of the loop-back
    Loopback(*req, t3);
    // Repeats of every message, and a response meant for another client.
    DelayResp(dr, t3, a_, me_);
    Loopback(*req, t3 + 1ms);
    FollowUp(seq, t1 - 1ms, a_);
    Sync(seq, t2, a_);
    DelayResp(dr, t3, a_, PortId(0x77, 1));
    ASSERT_EQ(sink_.got.size(), static_cast<size_t>(i));
  }
  EXPECT_EQ(sink_.got.back().Offset, -400ns);
  EXPECT_EQ(sink_.got.back().Oneway, 2000ns);
}

// Every port of a domain gets the domain's own loop-backs and shares our identity, and its
// request numbers start where ours do: a copy is ours only when its origin time is ours too.
TEST_F(ClientPortTest, AnotherPortsRequestWithOurNumberIsNotOurs) {
  port_->DoBMCReset(MasterRecord(a_));
  const auto foreign = [this](const Sent& req, Time t2) {
    Sent other = req;
    other.bytes[HeaderField::kEncodedSize + 9] ^= 0x01;  // another nanosecond
    Loopback(other, t2 + 1ms);
    Sent next = req;
    ++next.bytes[31];  // a number we have not sent yet
    Loopback(next, t2 + 1ms);
  };
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(Round(a_, 400ns, 2000ns, 0ns, foreign));
    ASSERT_EQ(sink_.got.size(), static_cast<size_t>(i));
  }
  EXPECT_EQ(sink_.got.back().Offset, -400ns);
  EXPECT_EQ(sink_.got.back().Oneway, 2000ns);
  const ClientPortCounters n = port_->counters();
  EXPECT_EQ(n.loopbacks, 8u);
  EXPECT_EQ(n.loopbacks_foreign, 16u);
  // A server port's returned Sync is offered too, and is never a client's.
  SyncMessage s;
  s.Hdr = Hdr(SYNC, 1, me_);
  Message sync = Datagram(s, kBase, SCM_SOFTWARE);
  sync.data.msg_queue = ERROR_QUEUE;
  EXPECT_FALSE(port_->OwnsLoopback(sync.data));
}

TEST_F(ClientPortTest, UtcOffsetAppliesOnlyOnThePtpTimescale) {
  // ptp4l with software stamps sends UTC and announces 37 with both flag bytes 0; a TAI master
  // sends UTC + 37 s and says so. Both must read as the same 250 ns.
  struct Case {
    uint8_t flags1;
    std::chrono::nanoseconds master_ahead;
    std::vector<std::chrono::nanoseconds> notified;
  };
  for (const Case& c : {Case{0x00, 0ns, {}}, Case{kTaiFlags, 37s, {37s}}}) {
    Make(SourceConfig());
    sink_.got.clear();
    notified_tai_.clear();
    port_->DoBMCReset(MasterRecord(a_, c.flags1));
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(Round(a_, 250ns, 1500ns, c.master_ahead));
    ASSERT_EQ(sink_.got.size(), 6u);
    for (size_t i = 0; i < kZeroReports; ++i) EXPECT_EQ(sink_.got[i].Offset, 0ns) << i;
    EXPECT_EQ(sink_.got.back().Offset, -250ns) << int(c.flags1);
    EXPECT_EQ(notified_tai_, c.notified);
  }
}

TEST_F(ClientPortTest, OwnClockElectedMakesThePortIgnoreSyncs) {
  PortIDField own = me_;
  own.PortNumber = 7;  // the clock identity decides, not the port number
  port_->DoBMCReset(MasterRecord(a_));
  port_->DoBMCReset(MasterRecord(own));
  EXPECT_TRUE(port_->server_only());
  EXPECT_FALSE(Round(a_, 0ns, 1000ns));
  EXPECT_TRUE(sink_.got.empty());
  port_->DoBMCReset(MasterRecord(a_));
  EXPECT_FALSE(port_->server_only());
  EXPECT_TRUE(Round(a_, 0ns, 1000ns));
  EXPECT_TRUE(Round(a_, 0ns, 1000ns));
  EXPECT_EQ(sink_.got.size(), 1u);
}

TEST_F(ClientPortTest, StopEndsPendingSends) {
  port_->DoBMCReset(MasterRecord(a_));
  clock_.Advance(1s);
  Sync(1, clock_.WallNow(), a_);
  port_->Stop();
  timers_.AdvanceAndRun(20ms);
  EXPECT_TRUE(transport_->Take().empty());
}

// ---- Wired into the controller, with best-master selection and the port's own thread --------

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::seconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

class WiredTest : public ::testing::Test {
 protected:
  WiredTest() {
    ControllerOptions o;
    o.enable_global_sockets = true;
    o.open_sockets = false;
    ControllerDeps deps;
    deps.store = nullptr;
    deps.selection = &selection_;
    deps.timers = &timers_;
    deps.publish_load = [](const logging::PTPLoadLogEntry&) {};
    ClientPortEnv env;
    env.sink = &sink_;
    env.timers = &timers_;
    env.registry = &registry_;
    env.seed = 7;
    env.make_transport = [this](const PortSetup&) {
      auto t = std::make_unique<ForwardingTransport>();
      t->to = &transport_;
      return t;
    };
    ServerPortOptions server;
    server.registry = &registry_;
    // The agent's composition: server-only sources get a server port, serving and following ones
    // a server port with a client port on it, the rest a client port.
    deps.make_port = MakePTPPortFactory(env, server);
    ClockIDField id;
    id.Id = {0x02, 0, 0, 0xFF, 0xFE, 0, 0, 1};
    controller_ = std::make_unique<Controller>(done_, o, std::move(deps), id);
    controller_->Start();
  }
  ~WiredTest() override {
    done_.Stop();
    controller_->Stop();
  }

  // Seven two-step exchanges with `master` through the controller, 1 s apart, over a path of
  // 2500 ns with no offset; `handled` counts the port's deliveries so far.
  void Measure(Port& port, ClientPort& client, const PortIDField& master, uint64_t& handled) {
    {
      std::lock_guard lk(sink_.mu);
      sink_.got.clear();
    }
    Time t2 = kBase;
    for (uint16_t seq = 1; seq <= 7; ++seq) {
      t2 += 1s;
      const Time t1 = t2 - 2500ns;
      SyncMessage sy;
      sy.Hdr = NewHeader(SYNC);
      sy.Hdr.SequenceId = seq;
      sy.Hdr.SourcePortIdentity = master;
      sy.Hdr.FlagField[0] = TWO_STEP;
      FollowUpMessage fu;
      fu.Hdr = NewHeader(FOLLOW_UP);
      fu.Hdr.SequenceId = seq;
      fu.Hdr.SourcePortIdentity = master;
      fu.Timestamp = TimestampField::FromTime(t1);
      ASSERT_TRUE(controller_->Deliver(Datagram(sy, t2, SCM_SOFTWARE).data));
      ASSERT_TRUE(controller_->Deliver(Datagram(fu, t2, SCM_SOFTWARE).data));
      handled += 2;
      ASSERT_TRUE(WaitFor([&] { return port.handled() == handled; }));
      timers_.AdvanceAndRun(10ms);
      const auto sent = transport_.Take();
      ASSERT_EQ(sent.size(), 1u);

      Message loop;
      std::copy(sent[0].bytes.begin(), sent[0].bytes.end(), loop.data.data.begin());
      loop.data.bytes_read = sent[0].bytes.size();
      loop.data.source = testing::Ep("224.0.1.129", 319);
      loop.data.msg_queue = ERROR_QUEUE;
      loop.data.cmsg.ext_timestamp = t2 + 4ms;
      loop.data.cmsg.ext_ts_source = SCM_SOFTWARE;
      ASSERT_TRUE(controller_->Deliver(loop.data));
      DelayResponseMessage r;
      r.Hdr = NewHeader(DELAY_RESP);
      r.Hdr.SequenceId = DecodeHeader(sent[0].bytes)->SequenceId;
      r.Hdr.SourcePortIdentity = master;
      r.Timestamp = TimestampField::FromTime(t2 + 4ms + 2500ns);
      r.RequestingPortIdentity = client.local_port_id();
      ASSERT_TRUE(controller_->Deliver(Datagram(r, t2, SCM_SOFTWARE).data));
      handled += 2;
      ASSERT_TRUE(WaitFor([&] { return port.handled() == handled; }));
      std::lock_guard lk(sink_.mu);
      ASSERT_EQ(sink_.got.size(), seq - 1u) << "exchange " << seq;
    }
  }

  struct ForwardingTransport final : PortTransport {
    RecordingTransport* to = nullptr;
    void Send(bool event, std::span<const uint8_t> bytes, const net::Endpoint& e) override {
      to->Send(event, bytes, e);
    }
  };

  servo::offsets::ManualTimerService timers_;
  ForeignClocksRegistry registry_{
      ForeignClocksHooks{&timers_, [](const logging::AnnotationLogEntry&) {}, [] { return false; },
                         [](std::vector<http_server::UnicastMaster>) {}}};
  ForeignClocksSelection selection_{registry_};
  RecordingSink sink_;
  RecordingTransport transport_;
  StopSignal done_;
  std::unique_ptr<Controller> controller_;
};

TEST_F(WiredTest, AnnounceElectsTheMasterAndTheExchangeMeasures) {
  sources::TimeSourceConfiguration s;
  s.external_clock_config = SourceConfig();
  ASSERT_TRUE(controller_->ConfigureTimeSource(s));
  auto port = controller_->PortFor(ContextKey{"", 0, std::nullopt});
  ASSERT_TRUE(port);
  auto client = ClientPortOf(*port);
  ASSERT_TRUE(client);

  const PortIDField master = PortId(0xA1, 1);
  test::AnnounceSpec spec;
  spec.source = master;
  ASSERT_TRUE(controller_->Deliver(test::AnnounceDatagram(spec).data));
  // Selection runs just before the port handles the Announce.
  uint64_t handled = 1;
  ASSERT_TRUE(WaitFor([&] { return port->handled() == handled; }));
  EXPECT_EQ(client->master(), master);

  Measure(*port, *client, master, handled);
  std::lock_guard lk(sink_.mu);
  EXPECT_EQ(sink_.got.back().Offset, 0ns);
  EXPECT_EQ(sink_.got.back().Oneway, 2500ns);
}

TEST(ServingPort, WhichSideTakesADatagram) {
  const auto make = [](uint8_t type, MsgQueue q, int tlv = -1) {
    MessageData d;
    d.data[0] = type;
    d.bytes_read = SignallingMessage::kEncodedSize;
    if (tlv >= 0) {
      d.data[d.bytes_read] = static_cast<uint8_t>(tlv >> 8);
      d.data[d.bytes_read + 1] = static_cast<uint8_t>(tlv);
      d.bytes_read += 4;
    }
    d.msg_queue = q;
    return d;
  };
  struct Case {
    const char* name;
    MessageData data;
    bool server;
  };
  for (const Case& c : {
           Case{"a master's Sync", make(SYNC, NORMAL_QUEUE), false},
           Case{"our own Sync back", make(SYNC, ERROR_QUEUE), true},
           Case{"another client's Delay_Req", make(DELAY_REQ, NORMAL_QUEUE), true},
           Case{"our own Delay_Req back", make(DELAY_REQ, ERROR_QUEUE), false},
           Case{"another port's Pdelay_Req", make(PDELAY_REQ, NORMAL_QUEUE), true},
           Case{"our own Pdelay_Req back", make(PDELAY_REQ, ERROR_QUEUE), false},
           Case{"our own Pdelay_Resp back", make(PDELAY_RESP, ERROR_QUEUE), true},
           Case{"a responder's Pdelay_Resp", make(PDELAY_RESP, NORMAL_QUEUE), false},
           Case{"a request for a stream",
                make(SIGNALING, NORMAL_QUEUE, TLV_REQUEST_UNICAST_TRANSMISSION), true},
           Case{"a cancel", make(SIGNALING, NORMAL_QUEUE, TLV_CANCEL_UNICAST_TRANSMISSION), true},
           Case{"a grant", make(SIGNALING, NORMAL_QUEUE, TLV_GRANT_UNICAST_TRANSMISSION), false},
           Case{"Signalling without a TLV", make(SIGNALING, NORMAL_QUEUE), false},
           Case{"an Announce", make(ANNOUNCE, NORMAL_QUEUE), false},
       }) {
    EXPECT_EQ(ForEmbeddedServer(c.data), c.server) << c.name;
  }
}

TEST_F(WiredTest, ServingSourceFollowsABetterMasterAndServesOthers) {
  sources::TimeSourceConfiguration s;
  s.external_clock_config = SourceConfig();
  s.external_clock_config.serve_multicast = true;
  ASSERT_TRUE(controller_->ConfigureTimeSource(s));
  auto port = controller_->PortFor(ContextKey{"", 0, std::nullopt});
  ASSERT_TRUE(port);
  auto* serving = dynamic_cast<ServerPort*>(port.get());
  ASSERT_TRUE(serving) << "the source serves";
  auto client = ClientPortOf(*port);
  ASSERT_TRUE(client) << "and follows: a client port rides on the server port";

  uint64_t handled = 0;
  const auto deliver = [&](const Message& m) {
    ASSERT_TRUE(controller_->Deliver(m.data));
    ++handled;
    ASSERT_TRUE(WaitFor([&] { return port->handled() == handled; }));
  };
  const PortIDField master = PortId(0xA1, 1);
  deliver(test::AnnounceDatagram({.source = master}));
  EXPECT_EQ(client->master(), master);
  EXPECT_EQ(serving->server().state(), NOT_BMC);
  Measure(*port, *client, master, handled);
  {
    std::lock_guard lk(sink_.mu);
    EXPECT_EQ(sink_.got.back().Oneway, 2500ns);
  }

  // Another client's Delay_Req is the server's (not the best master: no answer).
  DelayRequestMessage dq;
  dq.Hdr = NewHeader(DELAY_REQ);
  dq.Hdr.SourcePortIdentity = PortId(0x55, 1);
  deliver(Datagram(dq, kBase, SCM_SOFTWARE));
  EXPECT_EQ(serving->server().counters().unanswered, 1u);
  EXPECT_EQ(port->statistics()->TakeEntry().Packets.IrrelevantMulticast.In, 0);

  // This clock wins selection: the server becomes the master and the client stands aside.
  deliver(test::AnnounceDatagram({.source = client->local_port_id(), .priority1 = 1}));
  EXPECT_EQ(serving->server().state(), BMC);
  EXPECT_TRUE(client->server_only());
}

TEST_F(WiredTest, StartedPortSaysSo) {
  test_support::ClearLogEvents();
  sources::TimeSourceConfiguration s;
  s.external_clock_config = SourceConfig();
  ASSERT_TRUE(controller_->ConfigureTimeSource(s));
  EXPECT_THAT(test_support::TakeLogMessages(),
              ::testing::Contains("[PTP/Client/0]: Client started"));
}

TEST_F(WiredTest, CountersSayWhatThePortTookIn) {
  sources::TimeSourceConfiguration s;
  s.external_clock_config = SourceConfig();
  ASSERT_TRUE(controller_->ConfigureTimeSource(s));
  auto port = controller_->PortFor(ContextKey{"", 0, std::nullopt});
  ASSERT_TRUE(port);
  auto client = ClientPortOf(*port);
  ASSERT_TRUE(client);
  uint64_t handled = 0;
  const auto deliver = [&](const Message& m) {
    ASSERT_TRUE(controller_->Deliver(m.data));
    ++handled;
    ASSERT_TRUE(WaitFor([&] { return port->handled() == handled; }));
  };

  const PortIDField master = PortId(0xA1, 1);
  const PortIDField other_master = PortId(0xB2, 1);
  deliver(test::AnnounceDatagram({.source = master}));
  deliver(test::AnnounceDatagram({.source = other_master, .priority1 = 200}));
  ASSERT_EQ(client->master(), master);

  const Time t2 = kBase + 1s;
  SyncMessage sy;
  sy.Hdr = NewHeader(SYNC);
  sy.Hdr.SequenceId = 1;
  sy.Hdr.SourcePortIdentity = master;
  sy.Hdr.FlagField[0] = TWO_STEP;
  deliver(Datagram(sy, t2, SCM_SOFTWARE));
  FollowUpMessage fu;
  fu.Hdr = NewHeader(FOLLOW_UP);
  fu.Hdr.SequenceId = 1;
  fu.Hdr.SourcePortIdentity = other_master;  // another master's: irrelevant
  fu.Timestamp = TimestampField::FromTime(t2 - 5ms);
  deliver(Datagram(fu, t2, SCM_SOFTWARE));
  fu.Hdr.SourcePortIdentity = master;
  fu.Timestamp = TimestampField::FromTime(t2 - 2500ns);
  deliver(Datagram(fu, t2, SCM_SOFTWARE));

  timers_.AdvanceAndRun(10ms);
  const auto sent = transport_.Take();
  ASSERT_EQ(sent.size(), 1u);
  Message loop;
  std::copy(sent[0].bytes.begin(), sent[0].bytes.end(), loop.data.data.begin());
  loop.data.bytes_read = sent[0].bytes.size();
  loop.data.source = testing::Ep("224.0.1.129", 319);
  loop.data.msg_queue = ERROR_QUEUE;
  loop.data.cmsg.ext_timestamp = t2 + 4ms;
  loop.data.cmsg.ext_ts_source = SCM_SOFTWARE;
  loop.header = DecodeHeader(loop.data.bytes()).value();
  deliver(loop);

  DelayResponseMessage r;
  r.Hdr = NewHeader(DELAY_RESP);
  r.Hdr.SequenceId = loop.header.SequenceId;
  r.Hdr.SourcePortIdentity = master;
  r.Timestamp = TimestampField::FromTime(t2 + 4ms + 2500ns);
  r.RequestingPortIdentity = PortId(0x55, 1);  // another client's: irrelevant
  deliver(Datagram(r, t2, SCM_SOFTWARE));
  r.RequestingPortIdentity = client->local_port_id();
  deliver(Datagram(r, t2, SCM_SOFTWARE));

  // Another client's Delay_Req to the master, and a management message.
  DelayRequestMessage dq;
  dq.Hdr = NewHeader(DELAY_REQ);
  dq.Hdr.SourcePortIdentity = PortId(0x55, 1);
  deliver(Datagram(dq, t2, SCM_SOFTWARE));
  Message mgmt = Datagram(dq, t2, SCM_SOFTWARE);
  mgmt.data.data[0] = MANAGEMENT;
  mgmt.header = DecodeHeader(mgmt.data.bytes()).value();
  deliver(mgmt);

  const logging::PTPPackets p = port->statistics()->TakeEntry().Packets;
  EXPECT_EQ(p.Announce.In, 1) << "only the followed master's Announce";
  EXPECT_EQ(p.Sync.In, 1);
  EXPECT_EQ(p.FollowUp.In, 1);
  EXPECT_EQ(p.DelayResp.In, 1);
  // Another master's Follow_Up, another client's Delay_Resp and its Delay_Req.
  EXPECT_EQ(p.IrrelevantMulticast.In, 3);
  EXPECT_EQ(p.DelayReq.Out, 1) << "counted when it left, not again for its loop-back";
  EXPECT_EQ(p.DelayReq.In, 0);
  EXPECT_EQ(p.Management.In, 1);
  EXPECT_EQ(
      p.Sync.Out + p.FollowUp.Out + p.Announce.Out + p.DelayResp.Out + p.IrrelevantMulticast.Out,
      0);
}

// Resets from a timer thread (a master's expiry reruns selection there) while the port's thread
// handles a stream of exchanges. Run under ThreadSanitizer in CI.
TEST(ClientPortConcurrency, ResetsFromATimerThreadWhileSyncsFlow) {
  RecordingSink sink;
  RecordingTransport* transport = nullptr;
  servo::offsets::ThreadTimerService timers;
  ClientPortEnv env;
  env.sink = &sink;
  env.timers = &timers;
  env.seed = 3;
  std::atomic<int> resets{0};
  env.reset_servos = [&] { resets.fetch_add(1); };
  PortSetup s;
  s.key = ContextKey{"", 0, std::nullopt};
  s.source.external_clock_config = SourceConfig();
  s.source.external_clock_config.hybrid_e2e = true;  // no pause: requests leave at once
  s.local_identity = PortId(0x03, 1);
  s.statistics = std::make_shared<Statistics>(false, false, 0, nullptr,
                                              [](const logging::PTPLoadLogEntry&) {});
  auto t = std::make_unique<RecordingTransport>();
  transport = t.get();
  auto client = std::make_shared<ClientPort>(s, env, std::move(t));
  Port port(s.key, kClientQueueSize, s.statistics);
  port.SetHandler([c = client.get()](const PortDelivery& d) { c->Handle(d); });
  StopSignal done;
  port.Start(done);

  const PortIDField a = PortId(0xA1, 1);
  const PortIDField b = PortId(0xB2, 1);
  const ForeignClock ra = MasterRecord(a);
  const ForeignClock rb = MasterRecord(b);
  client->DoBMCReset(ra);

  // A timer that re-arms itself and flips the master every 200 us.
  std::atomic<bool> flipping{true};
  std::atomic<int> flips{0};
  std::atomic<servo::offsets::TimerService::Id> id{0};
  auto flip = [&] {
    if (!flipping.load()) return;
    client->DoBMCReset(flips.fetch_add(1) % 2 == 0 ? rb : ra);
    timers.Reset(id.load(), 200us);
  };
  id.store(timers.Schedule(200us, [&] { flip(); }));

  Time t2 = kBase;
  for (uint16_t seq = 0; seq < 3000; ++seq) {
    t2 += 1s;
    const PortIDField& from = seq % 2 == 0 ? a : b;
    SyncMessage sy;
    sy.Hdr = NewHeader(SYNC);
    sy.Hdr.SequenceId = seq;
    sy.Hdr.SourcePortIdentity = from;
    sy.Hdr.FlagField[0] = TWO_STEP;
    FollowUpMessage fu;
    fu.Hdr = NewHeader(FOLLOW_UP);
    fu.Hdr.SequenceId = seq;
    fu.Hdr.SourcePortIdentity = from;
    fu.Timestamp = TimestampField::FromTime(t2 - 1us);
    PortDelivery d;
    d.message = Datagram(sy, t2, SCM_SOFTWARE);
    while (!port.TryPut(d)) std::this_thread::yield();
    d.message = Datagram(fu, t2, SCM_SOFTWARE);
    while (!port.TryPut(d)) std::this_thread::yield();
    (void)client->GetErrorOfSource();
  }
  ASSERT_TRUE(WaitFor([&] { return port.queued() == 0; }));
  flipping.store(false);
  timers.Cancel(id.load());
  port.Stop();
  client->Stop();
  timers.Stop();
  EXPECT_GT(flips.load(), 0);
  EXPECT_EQ(resets.load(), flips.load() + 1);
  (void)transport;
}

}  // namespace
}  // namespace quorvane::ptp
