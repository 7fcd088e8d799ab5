// The server port driven directly: Tick() and HandleMessage() against a recording transport and a
// fixed clock reading, the tick thread against a manual clock.
#include "clocksync/clients/ptp/server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clocksync/clients/ptp/server/server_port.h"
#include "logging/logger.h"
#include "support/log_events.h"

namespace quorvane::ptp {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// A log event of the server port of domain 24 as the outputs see it.
std::string Logged(const std::string& text) { return "[PTP/Server/24]: " + text; }

const Time kNow = Time(std::chrono::seconds(1767225600) + 123456789ns);

net::Endpoint Ep(const char* ip, int port) { return net::Resolve(ip, port).value(); }

struct Sent {
  bool event = false;
  std::vector<uint8_t> bytes;
  net::Endpoint to;
  uint64_t tick = 0;
  uint8_t type() const { return bytes.at(0) & 0x0F; }
  HeaderField header() const { return DecodeHeader(bytes).value(); }
};

class RecordingTransport final : public ServerTransport {
 public:
  void SendEvent(std::span<const uint8_t> b, const net::Endpoint& to) noexcept override {
    Add(true, b, to);
  }
  void SendGeneral(std::span<const uint8_t> b, const net::Endpoint& to) noexcept override {
    Add(false, b, to);
  }
  std::vector<Sent> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(sent_, {});
  }
  uint64_t tick = 0;

 private:
  void Add(bool event, std::span<const uint8_t> b, const net::Endpoint& to) {
    std::lock_guard lk(mu_);
    sent_.push_back(Sent{event, {b.begin(), b.end()}, to, tick});
  }
  std::mutex mu_;
  std::vector<Sent> sent_;
};

// A grant table that admits whom it is told to and sends one unicast Sync and Announce per tick
// it is asked to serve.
class FakeUnicast final : public UnicastManager {
 public:
  void ProcessTick(uint64_t tick, UnicastSender& out) override {
    ticks.push_back(tick);
    out.SendUnicastSyncMessage(Ep("10.77.0.9", 33000), 7);
    out.SendUnicastAnnounceMessage(Ep("10.77.0.9", 33001), 8);
  }
  void HandleSignalling(const Message&, UnicastSender&) override { ++signalling; }
  bool AdmitDelayRequest(const PortIDField& requester, const net::Endpoint&) override {
    return requester == admitted;
  }
  logging::PTPSubscriptions Subscriptions() const override { return {1, 2, 3}; }
  std::string GetTimeslotInformation(bool) const override { return "wheel"; }

  std::vector<uint64_t> ticks;
  int signalling = 0;
  PortIDField admitted{};
};

PortIDField Id(uint8_t last, uint16_t port = 1) {
  PortIDField p;
  p.ClockIdentity.Id = {0x00, 0x1b, 0x21, 0xff, 0xfe, 0x01, 0x02, last};
  p.PortNumber = port;
  return p;
}

config::ClockConfig Source() {
  config::ClockConfig c;
  c.protocol = "ptp";
  c.domain = 24;
  c.serve_multicast = true;
  c.priority1 = 128;
  c.priority2 = 127;
  return c;
}

template <typename M>
Message Datagram(const M& rec, MsgQueue q = NORMAL_QUEUE, const char* from = "10.77.0.1",
                 int from_port = 319) {
  Message m;
  m.data.bytes_read = Encode(m.data.data, rec);
  m.data.source = Ep(from, from_port);
  m.data.cmsg.app_timestamp = kNow + 50us;  // the receive thread's reading, after the kernel's
  m.data.cmsg.ext_timestamp = kNow + 20us;
  m.data.cmsg.ext_ts_source = SCM_SOFTWARE;
  m.data.msg_queue = q;
  m.header = DecodeHeader(m.data.bytes()).value();
  return m;
}

// A sent datagram handed back as the transport's loop-back copy with its kernel transmit time.
Message Returned(const Sent& s, Time tx) {
  Message m;
  std::copy(s.bytes.begin(), s.bytes.end(), m.data.data.begin());
  m.data.bytes_read = s.bytes.size();
  m.data.source = s.to;
  m.data.cmsg.app_timestamp = tx + 40us;
  m.data.cmsg.ext_timestamp = tx;
  m.data.cmsg.ext_ts_source = SCM_SOFTWARE;
  m.data.msg_queue = ERROR_QUEUE;
  m.header = DecodeHeader(m.data.bytes()).value();
  return m;
}

class ServerTest : public ::testing::Test {
 protected:
  // The fake transport, a fixed precise time and, with `unicast`, the fake grant manager.
  ServerDeps Deps(bool unicast = false) {
    ServerDeps d;
    d.transport = &transport_;
    d.now = [] { return kNow; };
    if (unicast) {
      d.make_unicast_manager = [this](const config::ClockConfig&, UnicastSender&) {
        auto u = std::make_unique<FakeUnicast>();
        unicast_ = u.get();
        return u;
      };
    }
    return d;
  }
  std::unique_ptr<Server> Make(config::ClockConfig c = Source(), bool unicast = false) {
    ServerDeps d = Deps(unicast);
    d.statistics = stats_;
    return std::make_unique<Server>(c, own_, std::move(d));
  }
  // Runs ticks up to (not including) `end`, noting on each send the tick it came from.
  void RunTo(Server& s, uint64_t end) {
    while (s.tick_counter() < end) {
      transport_.tick = s.tick_counter();
      s.Tick();
    }
  }
  std::vector<Sent> TakeOfType(uint8_t type) {
    std::vector<Sent> out;
    for (auto& s : transport_.Take()) {
      if (s.type() == type) out.push_back(std::move(s));
    }
    return out;
  }

  PortIDField own_ = Id(0xAA, 3);
  RecordingTransport transport_;
  std::shared_ptr<Statistics> stats_ = std::make_shared<Statistics>(true, false, 24);
  FakeUnicast* unicast_ = nullptr;
};

// ---- Tick schedule --------------------------------------------------------------------------

TEST_F(ServerTest, WarmUpThenSyncOnTheIntervalGrid) {
  struct Case {
    int8_t interval;
    std::vector<uint64_t> first_ticks;
  };
  for (const Case& c : {Case{0, {2048, 2176, 2304}}, Case{-7, {2000, 2001, 2002}},
                        Case{-4, {2000, 2008, 2016}}, Case{7, {16384}}}) {
    SCOPED_TRACE(static_cast<int>(c.interval));
    auto cfg = Source();
    cfg.sync_interval = c.interval;
    cfg.announce_interval = 7;  // keep Announces out of the way
    cfg.delayrequest_interval = c.interval;
    auto s = Make(cfg);
    s->DoBMCReset(own_);
    RunTo(*s, kServerWarmupTicks);
    EXPECT_TRUE(transport_.Take().empty()) << "nothing is sent during the warm-up";
    RunTo(*s, c.interval == 7 ? 16385 : 2400);
    std::vector<uint64_t> ticks;
    uint16_t seq = 0;
    for (const Sent& m : TakeOfType(SYNC)) {
      ticks.push_back(m.tick);
      EXPECT_EQ(m.header().SequenceId, seq++);
      EXPECT_TRUE(m.event);
      EXPECT_EQ(m.to, Ep("224.0.1.129", 319));
    }
    ticks.resize(std::min(ticks.size(), c.first_ticks.size()));
    EXPECT_EQ(ticks, c.first_ticks);
  }
}

TEST_F(ServerTest, AnnounceWithoutSyncUntilBestMaster) {
  auto s = Make();
  s->SetTickCounter(kServerWarmupTicks);
  RunTo(*s, 2048 + 128 * 3);
  auto sent = transport_.Take();
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].type(), ANNOUNCE);
    EXPECT_FALSE(sent[i].event);
    EXPECT_EQ(sent[i].to, Ep("224.0.1.129", 320));
    EXPECT_EQ(sent[i].header().SequenceId, i);
  }
  const auto a = Decode<AnnounceMessage>(sent[0].bytes).value();
  EXPECT_EQ(a.GrandmasterClockQuality, (ClockQualityField{248, 0xFE, 0xFFFF}));
  EXPECT_EQ(a.GrandmasterIdentity, own_.ClockIdentity);
  EXPECT_EQ(a.Hdr.SourcePortIdentity, own_);
  EXPECT_EQ(a.GrandmasterPriority1, 128);
  EXPECT_EQ(a.GrandmasterPriority2, 127);
  EXPECT_EQ(a.StepsRemoved, 1);
  EXPECT_EQ(a.TimeSource, 0xA0);
  EXPECT_EQ(a.Hdr.FlagField, (std::array<uint8_t, 2>{0x00, 0x00})) << "no offset, none valid";
  EXPECT_EQ(a.Hdr.DomainNumber, 24);
  EXPECT_EQ(a.Hdr.MessageLength, 64);

  // Another clock wins: still Announce only; this port wins: Sync too; it loses again: none.
  s->DoBMCReset(Id(0x01));
  RunTo(*s, 2048 + 128 * 4);
  EXPECT_TRUE(TakeOfType(SYNC).empty());
  s->DoBMCReset(own_);
  EXPECT_EQ(s->state(), BMC);
  RunTo(*s, 2048 + 128 * 5);
  EXPECT_EQ(TakeOfType(SYNC).size(), 1u);
  s->DoBMCReset(Id(0xAA, 4));  // same clock, another port: not us
  EXPECT_EQ(s->state(), NOT_BMC);
}

TEST_F(ServerTest, SyncCarriesTheReadingPlusAsymmetryOnlyWhenMulticast) {
  auto cfg = Source();
  cfg.asymmetry_compensation = 1000;
  cfg.serve_unicast = true;
  auto s = Make(cfg, true);
  s->DoBMCReset(own_);
  s->SetTickCounter(2048);
  s->Tick();
  s->Tick();  // the unicast Sync held back from the multicast one's tick
  const auto sent = transport_.Take();
  const auto multicast = std::find_if(sent.begin(), sent.end(), [](const Sent& m) {
    return m.type() == SYNC && (m.bytes[6] & UNICAST) == 0;
  });
  const auto unicast = std::find_if(sent.begin(), sent.end(), [](const Sent& m) {
    return m.type() == SYNC && (m.bytes[6] & UNICAST) != 0;
  });
  ASSERT_NE(multicast, sent.end());
  ASSERT_NE(unicast, sent.end());
  EXPECT_EQ(Decode<SyncMessage>(multicast->bytes)->Timestamp.Time(), kNow + 1us);
  EXPECT_EQ(Decode<SyncMessage>(unicast->bytes)->Timestamp.Time(), kNow);
  const HeaderField uh = unicast->header();
  EXPECT_EQ(uh.LogMessageInterval, LOG_INTERVAL_NONE);
  EXPECT_EQ(unicast->to, Ep("10.77.0.9", 319)) << "unicast Sync goes to the event port";
  EXPECT_EQ(uh.FlagField, (std::array<uint8_t, 2>{UNICAST, 0x00}));
}

TEST_F(ServerTest, IntervalsOutOfRangeEndTheProcess) {
  logging::SetCriticalExitDelayForTest(0ns);
  auto cfg = Source();
  cfg.announce_interval = 8;
  // The last words go to standard output; the death test reads standard error.
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        Make(cfg);
      },
      ::testing::ExitedWithCode(255), "-7 <= interval <= 7 only");
  cfg = Source();
  cfg.sync_interval = -8;
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        Make(cfg);
      },
      ::testing::ExitedWithCode(255), "-7 <= interval <= 7 only");
}

TEST_F(ServerTest, DelayRequestIntervalStaysWithinFiveOfSync) {
  test_support::ClearLogEvents();
  auto cfg = Source();
  cfg.sync_interval = -4;
  cfg.delayrequest_interval = 3;
  auto clamped = Make(cfg);
  EXPECT_EQ(clamped->delay_interval(), 1);
  EXPECT_EQ(clamped->Stock().delayResponse.Hdr.LogMessageInterval, 1);
  auto logs = test_support::TakeLogMessages();
  EXPECT_THAT(logs, Contains(Logged("Overriding Delay Request log interval to stay compliant with "
                                    "IEEE1588-2008 section 7.7.2.4")));
  EXPECT_THAT(logs, Contains(Logged("Set Delay Request log interval to : 1")));

  cfg.sync_interval = 0;
  auto kept = Make(cfg);
  EXPECT_EQ(kept->delay_interval(), 3);
  EXPECT_THAT(test_support::TakeLogMessages(), Not(Contains(HasSubstr("Overriding"))));
}

TEST_F(ServerTest, UnicastStreamsRunAfterWarmUpInAnyState) {
  // Unicast only: no multicast at all, grants served even though the port never becomes best
  // master, and a granted Delay_Req answered all the same.
  auto cfg = Source();
  cfg.serve_multicast = false;
  cfg.serve_unicast = true;
  auto s = Make(cfg, true);
  RunTo(*s, kServerWarmupTicks);
  EXPECT_TRUE(unicast_->ticks.empty());
  RunTo(*s, kServerWarmupTicks + 3);
  EXPECT_EQ(unicast_->ticks, (std::vector<uint64_t>{2000, 2001, 2002}));
  auto sent = transport_.Take();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[1].type(), ANNOUNCE);
  EXPECT_EQ(sent[1].to, Ep("10.77.0.9", 33001)) << "unicast Announce goes where it was asked from";
  EXPECT_EQ(sent[1].header().FlagField[0], UNICAST);
  EXPECT_EQ(sent[1].header().LogMessageInterval, 0);

  DelayRequestMessage req;
  req.Hdr = NewHeader(DELAY_REQ);
  req.Hdr.FlagField[0] = UNICAST;
  req.Hdr.SourcePortIdentity = Id(0x05);
  unicast_->admitted = Id(0x05);
  s->HandleMessage(Datagram(req));
  sent = transport_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type(), DELAY_RESP);
  EXPECT_EQ(s->counters().unanswered, 0u);
  EXPECT_EQ(s->GetTimeslotInformation(true), "wheel");
}

// A client of a port that serves both ways hears the multicast Syncs and its unicast ones from
// one port identity. With a counter per stream the two interleaved the same sequence ids, and a
// Sync sent right after another, before the first one's Follow_Up, made a two-step client drop
// both. Serving both ways, every Sync (and every Announce) takes the next number of the port's
// one counter, and the unicast Syncs due in a tick with a multicast Sync leave at the next tick,
// in their order. Unicast only, each stream counts for itself and nothing waits.
TEST_F(ServerTest, UnicastSyncsNeverMeetMulticastOnesAndShareTheirCounter) {
  for (const bool multicast : {true, false}) {
    SCOPED_TRACE(multicast ? "multicast and unicast" : "unicast only");
    auto cfg = Source();
    cfg.serve_multicast = multicast;
    cfg.serve_unicast = true;
    cfg.sync_interval = -6;  // every other tick
    cfg.announce_interval = -7;
    auto s = Make(cfg, true);
    s->DoBMCReset(own_);
    RunTo(*s, kServerWarmupTicks + 8);
    const std::vector<Sent> sent = transport_.Take();
    // The fake grant table asks for one unicast Sync (7) and Announce (8) a tick.
    std::vector<uint16_t> sync_seqs, announce_seqs;
    std::map<uint64_t, int> unicast_syncs_in, multicast_syncs_in;
    for (const Sent& m : sent) {
      const bool unicast = (m.header().FlagField[0] & UNICAST) != 0;
      if (m.type() == SYNC) {
        sync_seqs.push_back(m.header().SequenceId);
        ++(unicast ? unicast_syncs_in : multicast_syncs_in)[m.tick];
      } else if (m.type() == ANNOUNCE) {
        announce_seqs.push_back(m.header().SequenceId);
      }
    }
    if (!multicast) {
      EXPECT_EQ(sync_seqs, std::vector<uint16_t>(8, 7));
      EXPECT_EQ(announce_seqs, std::vector<uint16_t>(8, 8));
      continue;
    }
    std::vector<uint16_t> want(12);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(sync_seqs, want);
    want.resize(16);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(announce_seqs, want);
    EXPECT_EQ(multicast_syncs_in.size(), 4u);
    for (const auto& [tick, n] : multicast_syncs_in) {
      EXPECT_EQ(tick % 2, 0u);
      EXPECT_FALSE(unicast_syncs_in.contains(tick)) << tick;
      EXPECT_EQ(unicast_syncs_in[tick + 1], 2) << "held back, then its own";
    }
  }
}

// ---- One-step and two-step ------------------------------------------------------------------

TEST_F(ServerTest, FirstReturnedSyncSwitchesToTwoStep) {
  auto cfg = Source();
  cfg.asymmetry_compensation = 500;
  cfg.announce_interval = 7;
  auto s = Make(cfg);
  s->DoBMCReset(own_);
  s->SetTickCounter(2048);
  s->Tick();
  auto first = TakeOfType(SYNC);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].header().FlagField[0] & TWO_STEP, 0) << "one-step until a loop-back";
  EXPECT_TRUE(s->onestep());

  s->HandleMessage(Returned(first[0], kNow + 5us));
  EXPECT_FALSE(s->onestep());
  EXPECT_TRUE(transport_.Take().empty()) << "the first returned Sync only switches";

  s->SetTickCounter(2048 + 128);
  s->Tick();
  auto second = TakeOfType(SYNC);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].header().FlagField[0] & TWO_STEP, TWO_STEP);
  const Time tx = kNow + 7us;
  s->HandleMessage(Returned(second[0], tx));
  auto fu = transport_.Take();
  ASSERT_EQ(fu.size(), 1u);
  EXPECT_EQ(fu[0].type(), FOLLOW_UP);
  EXPECT_FALSE(fu[0].event);
  EXPECT_EQ(fu[0].to, Ep("224.0.1.129", 320));
  const auto f = Decode<FollowUpMessage>(fu[0].bytes).value();
  EXPECT_EQ(f.Hdr.SequenceId, second[0].header().SequenceId);
  EXPECT_EQ(f.Hdr.Control, CTL_FOLLOW_UP);
  EXPECT_EQ(f.Timestamp.Time(), tx + 500ns) << "the kernel's transmit time, not the app's";

  // A returned unicast Sync gets its Follow_Up at its destination, general port.
  SyncMessage u = Decode<SyncMessage>(second[0].bytes).value();
  u.Hdr.FlagField[0] |= UNICAST;
  u.Hdr.SequenceId = 99;
  Sent us{true, {}, Ep("10.77.0.9", 319)};
  us.bytes.resize(44);
  Encode(us.bytes, u);
  s->HandleMessage(Returned(us, tx));
  fu = transport_.Take();
  ASSERT_EQ(fu.size(), 1u);
  EXPECT_EQ(fu[0].to, Ep("10.77.0.9", 320));
  EXPECT_EQ(fu[0].header().FlagField[0], UNICAST);
  EXPECT_EQ(fu[0].header().LogMessageInterval, LOG_INTERVAL_NONE);
  EXPECT_EQ(fu[0].header().SequenceId, 99);

  // Own Syncs on the normal queue (multicast loop) are not ours to answer.
  s->HandleMessage(Datagram(u));
  EXPECT_TRUE(transport_.Take().empty());
}

// A two-step port's Pdelay_Resp carries TWO_STEP, so its requester waits for the follow-up with
// the Pdelay_Resp's transmit time: multicast and unicast alike. The unicast Pdelay_Resp is an
// event message and goes to the requester's event port; its follow-up to the general port.
TEST_F(ServerTest, TwoStepPeerDelayResponseGetsItsFollowUp) {
  struct Case {
    const char* name;
    uint8_t flags0;
    net::Endpoint resp_to;
    net::Endpoint follow_up_to;
  };
  const std::vector<Case> cases = {
      {"multicast", 0, Ep("224.0.0.107", 319), Ep("224.0.0.107", 320)},
      {"unicast", UNICAST, Ep("10.77.0.8", 319), Ep("10.77.0.8", 320)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Source();
    cfg.serve_unicast = true;
    auto s = Make(cfg, true);
    s->DoBMCReset(own_);
    unicast_->admitted = Id(0x42, 9);
    SyncMessage sync;
    sync.Hdr = NewHeader(SYNC);
    Sent sent_sync{true, std::vector<uint8_t>(44), Ep("224.0.1.129", 319)};
    Encode(sent_sync.bytes, sync);
    s->HandleMessage(Returned(sent_sync, kNow));  // switches to two-step
    ASSERT_FALSE(s->onestep());

    PDelayRequestMessage req;
    req.Hdr = NewHeader(PDELAY_REQ);
    req.Hdr.FlagField[0] = c.flags0;
    req.Hdr.SourcePortIdentity = Id(0x42, 9);
    req.Hdr.SequenceId = 777;
    s->HandleMessage(Datagram(req, NORMAL_QUEUE, "10.77.0.8", 319));
    auto resp = transport_.Take();
    ASSERT_EQ(resp.size(), 1u);
    EXPECT_EQ(resp[0].type(), PDELAY_RESP);
    EXPECT_TRUE(resp[0].event);
    EXPECT_EQ(resp[0].to, c.resp_to);
    EXPECT_EQ(resp[0].header().FlagField[0], c.flags0 | TWO_STEP);

    const Time tx = kNow + 31us;
    s->HandleMessage(Returned(resp[0], tx));
    auto fu = transport_.Take();
    ASSERT_EQ(fu.size(), 1u);
    EXPECT_EQ(fu[0].type(), PDELAY_RESP_FOLLOW_UP);
    EXPECT_FALSE(fu[0].event);
    EXPECT_EQ(fu[0].to, c.follow_up_to);
    const auto f = Decode<PDelayResponseFollowUpMessage>(fu[0].bytes).value();
    EXPECT_EQ(f.Hdr.SequenceId, 777);
    EXPECT_EQ(f.Hdr.FlagField[0], c.flags0 | TWO_STEP);
    EXPECT_EQ(f.RequestingPortIdentity, Id(0x42, 9));
    EXPECT_EQ(f.Timestamp.Time(), tx) << "the Pdelay_Resp's kernel transmit time";
  }
}

TEST_F(ServerTest, TruncatedLoopbackIsDroppedNotRead) {
  auto s = Make();
  SyncMessage m;
  m.Hdr = NewHeader(SYNC);
  m.Hdr.FlagField[0] = TWO_STEP;
  Sent sent{true, std::vector<uint8_t>(44), Ep("224.0.1.129", 319)};
  Encode(sent.bytes, m);
  s->HandleMessage(Returned(sent, kNow));  // switches to two-step
  auto cut = Returned(sent, kNow);
  cut.data.bytes_read = 40;
  s->HandleMessage(cut);
  EXPECT_TRUE(transport_.Take().empty());
  EXPECT_EQ(s->counters().malformed, 1u);
  cut.data.bytes_read = 10;
  s->HandleMessage(cut);
  EXPECT_EQ(s->counters().malformed, 2u);
}

// ---- Delay responses ------------------------------------------------------------------------

TEST_F(ServerTest, DelayResponsesEchoTheRequest) {
  struct Case {
    const char* name;
    uint8_t type;
    uint8_t flags0;
    bool hybrid;
    bool answered;
    bool event;
    net::Endpoint to;
    uint8_t resp_type;
    uint8_t resp_flags0;
    int8_t interval;
  };
  const std::vector<Case> cases = {
      {"multicast Delay_Req", DELAY_REQ, 0, false, true, false, Ep("224.0.1.129", 320), DELAY_RESP,
       0, -2},
      {"multicast Pdelay_Req", PDELAY_REQ, 0, false, true, true, Ep("224.0.0.107", 319),
       PDELAY_RESP, 0, -2},
      {"unicast without a grant", DELAY_REQ, UNICAST, false, false, false, {}, 0, 0, 0},
      {"unicast with hybrid_e2e", DELAY_REQ, UNICAST, true, true, false, Ep("10.77.0.1", 320),
       DELAY_RESP, UNICAST, LOG_INTERVAL_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Source();
    cfg.hybrid_e2e = c.hybrid;
    cfg.delayrequest_interval = -2;
    auto s = Make(cfg);
    s->DoBMCReset(own_);
    PDelayRequestMessage req;
    req.Hdr = NewHeader(c.type);
    req.Hdr.FlagField[0] = c.flags0;
    req.Hdr.SourcePortIdentity = Id(0x42, 9);
    req.Hdr.SequenceId = 4321;
    req.Hdr.Correction = -77 * 65536;
    auto m = Datagram(req, NORMAL_QUEUE, "10.77.0.1", 40000);
    m.data.bytes_read = c.type == DELAY_REQ ? 44 : 54;
    s->HandleMessage(m);
    auto sent = transport_.Take();
    if (!c.answered) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].event, c.event);
    EXPECT_EQ(sent[0].to, c.to);
    ASSERT_EQ(sent[0].bytes.size(), 54u);
    const auto r = Decode<DelayResponseMessage>(sent[0].bytes).value();
    EXPECT_EQ(r.Hdr.MessageType, c.resp_type);
    EXPECT_EQ(r.Hdr.Control, CTL_DELAY_RESP);
    // No UTC offset is known yet, so none is claimed valid.
    EXPECT_EQ(r.Hdr.FlagField, (std::array<uint8_t, 2>{c.resp_flags0, 0}));
    EXPECT_EQ(r.Hdr.LogMessageInterval, c.interval);
    EXPECT_EQ(r.Hdr.SequenceId, 4321);
    EXPECT_EQ(r.Hdr.Correction, -77 * 65536);
    EXPECT_EQ(r.Hdr.SourcePortIdentity, own_);
    EXPECT_EQ(r.RequestingPortIdentity, Id(0x42, 9));
    EXPECT_EQ(r.Timestamp.Time(), kNow + 20us) << "the kernel's receive time";
  }
}

TEST_F(ServerTest, DelayRequestsNeedBestMasterAndOnlyAnsweredOnesCount) {
  auto s = Make();
  DelayRequestMessage req;
  req.Hdr = NewHeader(DELAY_REQ);
  req.Hdr.SourcePortIdentity = Id(0x42);
  s->HandleMessage(Datagram(req));
  EXPECT_TRUE(transport_.Take().empty());
  auto e = stats_->TakeEntry();
  EXPECT_EQ(e.Packets.DelayReq.In, 0);
  EXPECT_EQ(e.Packets.DelayResp.Out, 0);

  s->DoBMCReset(own_);
  s->HandleMessage(Datagram(req));
  EXPECT_EQ(transport_.Take().size(), 1u);
  e = stats_->TakeEntry();
  EXPECT_EQ(e.Packets.DelayReq.In, 1);
  EXPECT_EQ(e.Packets.DelayResp.Out, 1);

  // Short requests are counted as malformed and get nothing.
  auto m = Datagram(req);
  m.data.bytes_read = 43;
  s->HandleMessage(m);
  EXPECT_TRUE(transport_.Take().empty());
  EXPECT_EQ(s->counters().malformed, 1u);
}

// A flood of short Delay_Reqs from one sender: a few warnings a second, then one line with how
// many went unreported; another sender's still shows.
TEST_F(ServerTest, MalformedFloodWarnsAtARatePerSender) {
  Time now = kNow;
  ServerDeps d = Deps();
  d.now = [&now] { return now; };
  Server s(Source(), own_, std::move(d));
  s.DoBMCReset(own_);
  DelayRequestMessage req;
  req.Hdr = NewHeader(DELAY_REQ);
  req.Hdr.SourcePortIdentity = Id(0x42);
  auto m = Datagram(req);
  m.data.bytes_read = 43;
  const auto warnings = [] {
    std::vector<std::string> out;
    for (std::string& l : test_support::TakeLogMessages()) {
      if (l.find("read failed") != l.npos || l.find("not logged") != l.npos) {
        out.push_back(std::move(l));
      }
    }
    return out;
  };
  test_support::ClearLogEvents();
  for (int i = 0; i < 1000; ++i) s.HandleMessage(m);
  EXPECT_EQ(s.counters().malformed, 1000u);
  EXPECT_EQ(warnings().size(), static_cast<size_t>(MalformedLog::kPerSender));
  s.HandleMessage(Datagram(req, NORMAL_QUEUE, "10.77.0.5"));  // whole: answered, not warned
  auto other = m;
  other.data.source = Ep("10.77.0.6", 319);
  s.HandleMessage(other);
  EXPECT_THAT(warnings(), ::testing::ElementsAre(Logged("In sendDelayResponse - read failed")));
  now += 1s;
  s.HandleMessage(m);
  EXPECT_THAT(warnings(),
              ::testing::ElementsAre(
                  Logged("In sendDelayResponse - read failed"),
                  Logged("995 more malformed PTP messages from 10.77.0.1 were not logged")));
  EXPECT_EQ(s.counters().malformed_unlogged, 995u);
}

TEST_F(ServerTest, UnicastDelayRequestNeedsAGrant) {
  auto cfg = Source();
  cfg.serve_unicast = true;
  auto s = Make(cfg, true);
  s->DoBMCReset(own_);
  DelayRequestMessage req;
  req.Hdr = NewHeader(DELAY_REQ);
  req.Hdr.FlagField[0] = UNICAST;
  req.Hdr.SourcePortIdentity = Id(0x42);
  s->HandleMessage(Datagram(req));
  EXPECT_TRUE(transport_.Take().empty());
  unicast_->admitted = Id(0x42);
  s->HandleMessage(Datagram(req, NORMAL_QUEUE, "10.77.0.8", 5555));
  auto sent = transport_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, Ep("10.77.0.8", 320));
  EXPECT_EQ(sent[0].header().FlagField[0], UNICAST);

  SignallingMessage sig;
  sig.Hdr = NewHeader(SIGNALING);
  s->HandleMessage(Datagram(sig));
  s->HandleMessage(Datagram(sig, ERROR_QUEUE));
  EXPECT_EQ(unicast_->signalling, 1) << "own Signalling coming back is not a request";
}

// ---- The announced dataset ------------------------------------------------------------------

AnnounceMesageUpdate ClassUpdate(uint8_t cls, bool cli = false) {
  AnnounceMesageUpdate u;
  u.ChangeMask = ANNOUNCE_CHANGE_CLOCK_CLASS;
  u.ClockQuality.ClockClass = cls;
  u.CLIOverride = cli;
  return u;
}

TEST_F(ServerTest, ClockClassSixAndSevenFollowTheTimescale) {
  struct Case {
    uint8_t cls;
    bool ptp_timescale;
    uint8_t announced;
    uint8_t traceable;  // the 0x30 bits after the update, from all set before
  };
  for (const Case& c : {Case{6, false, 13, 0x30}, Case{7, false, 14, 0x00}, Case{6, true, 6, 0x30},
                        Case{7, true, 7, 0x00}, Case{52, false, 52, 0x30}}) {
    SCOPED_TRACE(static_cast<int>(c.cls));
    auto s = Make();
    AnnounceMesageUpdate flags;
    flags.ChangeMask = ANNOUNCE_CHANGE_FLAGFIELD;
    flags.FlagField =
        UTC_OFF_VALID | TIME_TRACEABLE | FREQ_TRACEABLE | (c.ptp_timescale ? PTP_TIMESCALE : 0);
    ASSERT_TRUE(s->UpdateAnnounceMessage(flags).ok());
    ASSERT_TRUE(s->UpdateAnnounceMessage(ClassUpdate(c.cls)).ok());
    const StockMessages stock = s->Stock();
    EXPECT_EQ(stock.announce.GrandmasterClockQuality.ClockClass, c.announced);
    EXPECT_EQ(stock.announce.Hdr.FlagField[1] & 0x30, c.traceable);
    // The shared flag field reaches Sync, Follow_Up and Delay_Resp, not Pdelay_Req.
    EXPECT_EQ(stock.sync.Hdr.FlagField, stock.announce.Hdr.FlagField);
    EXPECT_EQ(stock.followup.Hdr.FlagField, stock.announce.Hdr.FlagField);
    EXPECT_EQ(stock.delayResponse.Hdr.FlagField, stock.announce.Hdr.FlagField);
    EXPECT_EQ(stock.peerDelayReq.Hdr.FlagField, (std::array<uint8_t, 2>{0, UTC_OFF_VALID}));
    EXPECT_EQ(s->LastAnnounced()->ClockClass, c.announced);
  }
}

TEST_F(ServerTest, OperatorOverrideStopsAutomaticUpdatesForGood) {
  test_support::ClearLogEvents();
  auto s = Make();
  ASSERT_TRUE(s->UpdateAnnounceMessage(ClassUpdate(52)).ok());
  EXPECT_EQ(s->StockAnnounce().GrandmasterClockQuality.ClockClass, 52);
  ASSERT_TRUE(s->UpdateAnnounceMessage(ClassUpdate(6, true)).ok());
  EXPECT_EQ(s->StockAnnounce().GrandmasterClockQuality.ClockClass, 13);
  ASSERT_TRUE(s->UpdateAnnounceMessage(ClassUpdate(52)).ok());
  EXPECT_EQ(s->StockAnnounce().GrandmasterClockQuality.ClockClass, 13) << "automatic: ignored";
  ASSERT_TRUE(s->UpdateAnnounceMessage(ClassUpdate(248, true)).ok());
  EXPECT_EQ(s->StockAnnounce().GrandmasterClockQuality.ClockClass, 248) << "override: applied";

  const auto logs = test_support::TakeLogMessages();
  EXPECT_EQ(
      std::count(logs.begin(), logs.end(), Logged("disabling automatic clock quality updates")), 1);
}

TEST_F(ServerTest, AnnouncedValuesAreLoggedWhenTheyChange) {
  test_support::ClearLogEvents();
  auto s = Make();
  AnnounceMesageUpdate u;
  u.ChangeMask = ANNOUNCE_CHANGE_CLOCK_ACCURACY;
  u.ClockQuality.ClockAccuracy = 0x21;
  ASSERT_TRUE(s->UpdateAnnounceMessage(u).ok());
  ASSERT_TRUE(s->UpdateAnnounceMessage(u).ok());  // the same again: silent
  u.ClockQuality.ClockAccuracy = 0x22;
  ASSERT_TRUE(s->UpdateAnnounceMessage(u).ok());
  std::vector<std::string> announce_lines;
  for (auto& l : test_support::TakeLogMessages()) {
    if (l.starts_with(Logged("Announce in domain"))) announce_lines.push_back(l);
  }
  ASSERT_EQ(announce_lines.size(), 2u);
  EXPECT_THAT(announce_lines[0], HasSubstr("Announce in domain 24: clockClass 248, clockAccuracy "
                                           "0x21"));
  EXPECT_THAT(announce_lines[1], HasSubstr("changed: clockClass 248, clockAccuracy 0x22"));
  EXPECT_THAT(announce_lines[1], HasSubstr("(was: clockClass 248, clockAccuracy 0x21"));
}

// A TAI update announces what the system clock keeps: its static offset as currentUtcOffset,
// and the PTP timescale only when it keeps TAI with TAI's offset. Without a record of the clock
// nothing announced changes.
TEST_F(ServerTest, TaiUpdateFollowsTheSystemClocksRecord) {
  struct Case {
    const char* name;
    std::optional<HostClockOffsets> clock;
    int16_t offset;
    uint8_t flags1;
    bool error;
  };
  const std::vector<Case> cases = {
      {"no record", std::nullopt, 5, UTC_OFF_VALID | PTP_TIMESCALE, false},
      {"keeps UTC", HostClockOffsets{0, 0s}, 0, 0, false},
      {"keeps TAI", HostClockOffsets{kHostClockOffsetStrategyTAI, 37s}, 37,
       UTC_OFF_VALID | PTP_TIMESCALE, false},
      {"TAI strategy, UTC offset", HostClockOffsets{kHostClockOffsetStrategyTAI, 0s}, 0, 0, true},
      {"TAI strategy, old offset", HostClockOffsets{kHostClockOffsetStrategyTAI, 36s}, 36,
       UTC_OFF_VALID, true},
      {"explicit offset", HostClockOffsets{2, 37s + 600ms}, 37, UTC_OFF_VALID, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerDeps d = Deps();
    d.host_clock = [&c] { return c.clock; };
    Server s(Source(), own_, std::move(d));
    // What an operator set before: offset 5 with the PTP timescale.
    AnnounceMesageUpdate u;
    u.ChangeMask = ANNOUNCE_CHANGE_FLAGFIELD | ANNOUNCE_CHANGE_CURRENT_UTC_OFFSET;
    u.FlagField = UTC_OFF_VALID | PTP_TIMESCALE;
    u.CurrentUTCOffset = 5;
    ASSERT_TRUE(s.UpdateAnnounceMessage(u).ok());
    test_support::TakeLogMessages();
    s.UpdateTAI(37s);
    const auto a = s.StockAnnounce();
    EXPECT_EQ(a.CurrentUtcOffset, c.offset);
    EXPECT_EQ(a.Hdr.FlagField[1], c.flags1);
    EXPECT_EQ(s.Stock().sync.Hdr.FlagField[1], c.flags1) << "shared with the Sync";
    EXPECT_EQ(s.LastAnnounced()->PTPTimescale, (c.flags1 & PTP_TIMESCALE) != 0);
    const auto logged = test_support::TakeLogMessages();
    EXPECT_EQ(std::count(logged.begin(), logged.end(),
                         Logged("PHC offset strategy is TAI, but PHC offset is not TAI")),
              c.error ? 1 : 0);
  }
}

// currentUtcOffsetValid never goes out with currentUtcOffset 0 (a client would take the served
// time for TAI), and comes back with an offset when it is wanted.
TEST_F(ServerTest, UtcOffsetValidOnlyWithAnOffset) {
  auto s = Make();
  EXPECT_EQ(s->StockAnnounce().Hdr.FlagField[1] & UTC_OFF_VALID, 0) << "the stock offset is 0";
  EXPECT_FALSE(s->LastAnnounced().has_value() && s->LastAnnounced()->CurrentUtcOffsetValid);
  AnnounceMesageUpdate u;
  u.ChangeMask = ANNOUNCE_CHANGE_CURRENT_UTC_OFFSET;
  u.CurrentUTCOffset = 37;
  ASSERT_TRUE(s->UpdateAnnounceMessage(u).ok());
  EXPECT_EQ(s->StockAnnounce().Hdr.FlagField[1] & UTC_OFF_VALID, UTC_OFF_VALID);
  EXPECT_TRUE(s->LastAnnounced()->CurrentUtcOffsetValid);
  EXPECT_EQ(s->Stock().delayResponse.Hdr.FlagField[1] & UTC_OFF_VALID, UTC_OFF_VALID);
  u.CurrentUTCOffset = 0;
  ASSERT_TRUE(s->UpdateAnnounceMessage(u).ok());
  EXPECT_EQ(s->StockAnnounce().Hdr.FlagField[1] & UTC_OFF_VALID, 0);
  // An operator who clears the flag keeps it cleared whatever the offset.
  u.ChangeMask = ANNOUNCE_CHANGE_FLAGFIELD | ANNOUNCE_CHANGE_CURRENT_UTC_OFFSET;
  u.FlagField = 0;
  u.CurrentUTCOffset = 37;
  ASSERT_TRUE(s->UpdateAnnounceMessage(u).ok());
  EXPECT_EQ(s->StockAnnounce().Hdr.FlagField[1] & UTC_OFF_VALID, 0);
}

// ---- The tick thread ------------------------------------------------------------------------

bool WaitForTicks(const Server& s, uint64_t n) {
  for (int i = 0; i < 2000; ++i) {
    if (s.counters().ticks >= n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST_F(ServerTest, TickThreadHoldsAtMostOneTick) {
  ManualClock clock;
  ServerDeps d = Deps();
  d.tick_clock = &clock;
  Server s(Source(), own_, std::move(d));
  StopSignal done;
  s.Start(done);
  clock.AwaitWaiters(1);
  clock.Advance(kServerTickPeriod);
  ASSERT_TRUE(WaitForTicks(s, 1));
  clock.AwaitWaiters(1);
  // Ten periods at once: one tick, not a burst of ten.
  clock.Advance(kServerTickPeriod * 10);
  ASSERT_TRUE(WaitForTicks(s, 2));
  clock.AwaitWaiters(1);
  EXPECT_EQ(s.counters().ticks, 2u);
  // The counter follows the deadline grid: the nine dropped ticks are passed over.
  EXPECT_EQ(s.tick_counter(), 11u);
  EXPECT_EQ(s.counters().dropped_ticks, 9u);
  done.Stop();
  s.Stop();
}

// A core too slow for every tick: each tick costs three periods, so two in three are dropped.
// The streams of interval 0 must still leave once a second of the clock, and the seconds wheel
// must not miss a second.
TEST_F(ServerTest, DroppedTicksKeepTheSecondsOnTheClock) {
  ManualClock clock;
  ServerDeps d = Deps(/*unicast=*/true);
  d.tick_clock = &clock;
  auto cfg = Source();
  cfg.serve_unicast = true;
  cfg.sync_interval = 0;
  cfg.announce_interval = 7;
  cfg.delayrequest_interval = 0;
  Server s(cfg, own_, std::move(d));
  s.DoBMCReset(own_);
  s.SetTickCounter(kServerWarmupTicks);
  StopSignal done;
  s.Start(done);
  constexpr int kSeconds = 6;
  for (uint64_t k = 1; k * 3 <= kSeconds * kTimeslotsPerWheel; ++k) {
    clock.AwaitWaiters(1);
    clock.Advance(kServerTickPeriod * 3);
    ASSERT_TRUE(WaitForTicks(s, k));
  }
  clock.AwaitWaiters(1);
  done.Stop();
  s.Stop();
  // Six seconds of the grid from tick 2000: the seconds start at 2048, 2176, ... 2688, and
  // every one of them is run (late when it fell among the dropped ones).
  size_t multicast = 0;
  for (const Sent& m : TakeOfType(SYNC)) multicast += m.to == Ep("224.0.1.129", 319) ? 1 : 0;
  EXPECT_EQ(multicast, 6u) << "one multicast Sync per second of the clock";
  std::vector<uint64_t> seconds;
  for (uint64_t t : unicast_->ticks) {
    if (t % kTimeslotsPerWheel == 0) seconds.push_back(t);
  }
  EXPECT_EQ(seconds, (std::vector<uint64_t>{2048, 2176, 2304, 2432, 2560, 2688}));
  EXPECT_EQ(s.counters().dropped_ticks, 2u * s.counters().ticks);
  EXPECT_EQ(s.tick_counter(), kServerWarmupTicks + kSeconds * kTimeslotsPerWheel);
  // Each send is timed against the deadline of the tick it belongs to: on time for the ticks
  // run at their deadline, a period or two late for a second's first tick run late.
  const LatencyHistogram::Snapshot late = s.tick_lateness();
  EXPECT_EQ(late.total, 2u * s.counters().ticks + multicast);
  EXPECT_EQ(late.Quantile(0.5), 1us);
  EXPECT_GE(late.Quantile(1.0), kServerTickPeriod);
  EXPECT_LE(late.AtLeast(kServerTickPeriod), 3u * 6u);
}

// Every port of a domain is offered the domain's returned Syncs (a copy names where it went, not
// who sent it): a server port takes the ones it would have sent, whatever master its source
// names, and leaves the others to their own port: those of another way of serving and those of
// another port identity (two serving ports of a domain must never follow up each other's Syncs).
TEST(ServerPortLoopbacks, TakesTheSyncsItServes) {
  ForeignClocksRegistry registry;
  ServerPortOptions options;
  options.registry = &registry;
  const PortIDField own = Id(0xAA, 3);
  const auto returned = [](uint8_t flags0, uint8_t type, const PortIDField& from) {
    PDelayResponseMessage m;
    m.Hdr = NewHeader(type);
    m.Hdr.FlagField[0] = flags0;
    m.Hdr.SourcePortIdentity = from;
    return Datagram(m, ERROR_QUEUE, "224.0.1.129").data;
  };
  struct Case {
    bool multicast, unicast, sptp;
    bool multicast_sync, unicast_sync, sptp_sync;
  };
  for (const Case& c :
       {Case{true, false, false, true, false, false}, Case{false, true, false, false, true, false},
        Case{true, true, false, true, true, false}, Case{false, false, true, false, false, true}}) {
    PortSetup setup;
    setup.key = ContextKey{"", 0, IPAddress::Parse("10.1.1.1")};
    setup.local_identity = own;
    setup.source.external_clock_config.protocol = "ptp";
    setup.source.external_clock_config.unicast_master_table = {"10.1.1.1"};
    setup.source.external_clock_config.serve_multicast = c.multicast;
    setup.source.external_clock_config.serve_unicast = c.unicast;
    setup.source.external_clock_config.serve_sptp = c.sptp;
    ServerPort port(setup, options);
    EXPECT_EQ(port.OwnsLoopback(returned(TWO_STEP, SYNC, own)), c.multicast_sync) << c.multicast;
    EXPECT_EQ(port.OwnsLoopback(returned(TWO_STEP | UNICAST, SYNC, own)), c.unicast_sync)
        << c.unicast;
    EXPECT_EQ(port.OwnsLoopback(returned(kSptpSyncFlags, SYNC, own)), c.sptp_sync) << c.sptp;
    EXPECT_TRUE(port.OwnsLoopback(returned(0, PDELAY_RESP, own)));
    // Another port's, however it was sent.
    for (const PortIDField other : {Id(0xAA, 4), Id(0xAB, 3)}) {
      for (uint8_t flags0 : {uint8_t{TWO_STEP}, uint8_t{TWO_STEP | UNICAST}, kSptpSyncFlags}) {
        EXPECT_FALSE(port.OwnsLoopback(returned(flags0, SYNC, other))) << int(flags0);
      }
      EXPECT_FALSE(port.OwnsLoopback(returned(0, PDELAY_RESP, other)));
    }
  }
}

// One host floods the port with Delay_Reqs faster than the server answers: it fills only its
// share of the queue, so the other clients' requests and the port's own returned Sync are still
// queued (before, the flood filled the whole queue and took every other request down with it).
// Its share is free again once the port has worked through it.
TEST(ServerPortQueue, AFloodingHostLeavesRoomForTheOthers) {
  ForeignClocksRegistry registry;
  ServerPortOptions options;
  options.registry = &registry;
  options.queue_size = 64;
  const PortIDField own = Id(0xAA, 3);
  PortSetup setup;
  setup.key = ContextKey{"", 24, std::nullopt};
  setup.local_identity = own;
  setup.source.external_clock_config = Source();
  setup.source.external_clock_config.serve_unicast = true;
  ServerPort port(setup, options);

  DelayRequestMessage req;
  req.Hdr = NewHeader(DELAY_REQ);
  req.Hdr.DomainNumber = 24;
  const auto put = [&port](const Message& m) { return port.TryPut(m.data, m.header, 0); };
  size_t flood_in = 0;
  for (int i = 0; i < 1000; ++i) {
    req.Hdr.SourcePortIdentity = Id(static_cast<uint8_t>(i), static_cast<uint16_t>(i));
    flood_in += put(Datagram(req, NORMAL_QUEUE, "10.77.0.66", 30000 + i % 1000)) ? 1 : 0;
  }
  EXPECT_EQ(flood_in, 16u);
  for (int c = 1; c <= 20; ++c) {
    req.Hdr.SourcePortIdentity = Id(0x42, static_cast<uint16_t>(c));
    const std::string from = "10.77.1." + std::to_string(c);
    EXPECT_TRUE(put(Datagram(req, NORMAL_QUEUE, from.c_str(), 319))) << from;
  }
  SyncMessage sync;
  sync.Hdr = NewHeader(SYNC);
  sync.Hdr.DomainNumber = 24;
  sync.Hdr.FlagField[0] = TWO_STEP | UNICAST;
  sync.Hdr.SourcePortIdentity = own;
  EXPECT_TRUE(put(Datagram(sync, ERROR_QUEUE, "10.77.0.66", 319))) << "own Sync back";
  EXPECT_EQ(port.queued(), 16u + 20u + 1u);
  EXPECT_EQ(port.share_dropped(), 1000u - 16u);
  EXPECT_EQ(port.dropped(), 1000u - 16u);

  StopSignal done;
  port.Start(done);
  for (int i = 0; i < 5000 && port.handled() < 37; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(port.handled(), 37u);
  EXPECT_TRUE(put(Datagram(req, NORMAL_QUEUE, "10.77.0.66", 30000)));
  done.Stop();
  port.Stop();
}

}  // namespace
}  // namespace quorvane::ptp
