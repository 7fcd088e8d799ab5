/*
 * Checks the client side of a PTP exchange through its public calls: the bytes of its delay
 * requests, the offsets and delays it reports, and the UTC offset taken from an Announce. The
 * exchange tests share a fixture that plays the master. OnSync fills a DelayRequestToSend when a
 * request is due, FileSendTime on that object supplies T3, and OnDelayResp or the peer delay
 * handlers supply the master's side. Results land in a recording sink. Several tests first run six
 * ordinary rounds and clear the sink, so that a delay is known and later reports belong to the
 * exchange under test.
 */
#include "clocksync/clients/ptp/client/exchange.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "clocksync/clients/ptp/client/announce.h"
#include "support/log_events.h"
#include "test_helpers.h"

namespace quorvane::ptp {
namespace {

using namespace std::chrono_literals;
using testing::Datagram;
using testing::kBase;
using testing::PortId;
using testing::RecordingSink;

// Each byte becomes two digits with its leading zero kept, so byte n starts at character 2n and a
// mismatch can be traced back to its field.
std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

TEST(DelayRequestBytes, ExactLayout) {
  std::array<uint8_t, 64> buf{};
  // The seconds value has bit 32 set on purpose. The expected text holds 0000 and then 69595e00,
  // so the test pins that just the low 32 bits are written and the upper field stays zero. The
  // nanoseconds 123456789 appear as 075bcd15.
  const Time origin = Time(std::chrono::seconds(0x1'6959'5E00)) + 123456789ns;
  // PortId puts its first argument in the last byte of the clock identity and its second in the
  // port number, which gives 001b21fffe010203 and 0001 in the expected bytes.
  const PortIDField me = PortId(0x03, 1);
  struct Case {
    bool peer;
    bool unicast;
    uint16_t seq;
    std::string hex;
  };
  // Header: type, version, length, domain, reserved, flags, correction, reserved, identity,
  // sequence, control 1, interval 0x7F; then the origin (upper seconds 0) and, for a Pdelay_Req,
  // ten reserved bytes.
  const std::string id = "001b21fffe0102030001";
  const std::string ts =
      "0000"
      "69595e00"
      "075bcd15";
  // The unicast row differs from the first in its flags, 043c instead of 003c, and in its
  // sequence. The peer row changes the type to 02 and the length from 0x2c (44) to 0x36 (54), the
  // extra ten bytes being the reserved tail.
  for (const Case& c : {Case{false, false, 0x1234,
                             "0102002c"
                             "0500"
                             "003c"
                             "0000000000000000"
                             "00000000" +
                                 id +
                                 "1234"
                                 "017f" +
                                 ts},
                        Case{false, true, 0xffff,
                             "0102002c"
                             "0500"
                             "043c"
                             "0000000000000000"
                             "00000000" +
                                 id +
                                 "ffff"
                                 "017f" +
                                 ts},
                        Case{true, false, 7,
                             "02020036"
                             "0500"
                             "003c"
                             "0000000000000000"
                             "00000000" +
                                 id +
                                 "0007"
                                 "017f" +
                                 ts + "00000000000000000000"}}) {
    const size_t n = BuildDelayRequest(buf, c.peer, 5, me, c.seq, c.unicast, origin);
    ASSERT_EQ(n, c.peer ? kPdelayRequestSize : kDelayRequestSize);
    EXPECT_EQ(Hex({buf.data(), n}), c.hex);
  }
  // One byte less than the 44 that a Delay_Req needs: the builder must return 0 instead of a
  // shortened message.
  std::array<uint8_t, 43> small{};
  EXPECT_EQ(BuildDelayRequest(small, false, 0, me, 0, false, origin), 0u);
}

TEST(DelayRequestWait, BetweenTwoAndTenMillisecondsAndFixedPerSeed) {
  for (uint64_t seed : {0ull, 1ull, 1767225600000000000ull}) {
    // Two engines with the same seed are needed because a draw advances its engine. The first draw
    // of each must agree, which makes the wait reproducible from the seed.
    std::mt19937_64 a(seed), b(seed);
    const auto w = DrawDelayRequestWait(a);
    EXPECT_GE(w, 2ms);
    EXPECT_LT(w, 10ms);
    EXPECT_EQ(w, DrawDelayRequestWait(b));
  }
}

// The port 319 shows up in neither text. The second argument is part of the URI in both cases, but
// the log source has it just in the first case; the second, with an empty interface name, also
// loses the "Source interface" part.
TEST(LogSource, UriAndLogSourceTexts) {
  const auto l =
      GetLogSourceAndURI(testing::Ep("10.77.0.1", 319), 0, PortId(0x03, 2), "Hybrid", "veth0");
  EXPECT_EQ(l.uri, "10.77.0.1:0:001b21fffe010203");
  EXPECT_EQ(l.log_source,
            "10.77.0.1:0 (Clock id: 001b21fffe010203 - Port id: 2 - Transmission type: Hybrid - "
            "Source interface: veth0)");
  const auto m =
      GetLogSourceAndURI(testing::Ep("fd00::1", 319), 24, PortId(0xAB, 1), "Unicast", "");
  EXPECT_EQ(m.uri, "fd00::1:24:001b21fffe0102ab");
  EXPECT_EQ(m.log_source,
            "fd00::1 (Clock id: 001b21fffe0102ab - Port id: 1 - Transmission type: Unicast)");
}

// A client port's exchange against a scripted master: every datagram built as the receive path
// hands it over, times chosen so that the truth is known.
class ExchangeTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so me_ and master_ already hold their
  // identities when Build uses them.
  ExchangeTest() { Build({}); }

  // Replaces the exchange, so a test can call it again with its own settings. It overwrites
  // local_port_id, which callers therefore need not set. The sink, the clock and sync_seq_ carry
  // over from the exchange before.
  void Build(ExchangeConfig c) {
    c.local_port_id = me_;
    config_ = c;
    ex_ = std::make_unique<Exchange>(c, sink_, clock_, nullptr);
    ex_->ResetToMaster(master_, MODE_MULTICAST);
    // One Delay_Resp has told the interval: a Delay_Req with every Sync.
    ex_->validation()->CommitDelayReqInterval(0);
  }

  // The interval is a base-two logarithm of seconds, so 0 means one message per second. That
  // matches the tests that place T1 at kBase plus one second per sequence number.
  HeaderField Hdr(uint8_t type, uint16_t seq, const PortIDField& from) {
    HeaderField h = NewHeader(type);
    h.SequenceId = seq;
    h.SourcePortIdentity = from;
    h.LogMessageInterval = 0;
    return h;
  }
  // A two-step Sync leaves its timestamp at the default Time, so T1 can come just from the
  // Follow_Up; a one-step Sync carries T1 itself. T2 is the receive time given to Datagram.
  // Without a sender the message comes from whatever master_ holds at the time of the call.
  Message Sync(uint16_t seq, Time t1, Time t2, bool two_step = true,
               const PortIDField* from = nullptr) {
    SyncMessage s;
    s.Hdr = Hdr(SYNC, seq, from ? *from : master_);
    if (two_step) s.Hdr.FlagField[0] = TWO_STEP;
    s.Timestamp = TimestampField::FromTime(two_step ? Time{} : t1);
    return Datagram(s, t2);
  }
  // The useful time is T1 in the body; the receive time is the constant kBase, whatever the
  // sequence number.
  Message FollowUp(uint16_t seq, Time t1, const PortIDField* from = nullptr) {
    FollowUpMessage f;
    f.Hdr = Hdr(FOLLOW_UP, seq, from ? *from : master_);
    f.Timestamp = TimestampField::FromTime(t1);
    return Datagram(f, kBase);
  }
  // The sequence must be that of the Delay_Req, not of the Sync, and the requester says whose
  // request is answered. T4 travels in the body. The sender is the current master_, even when the
  // request was made under an earlier one.
  Message DelayResp(uint16_t dr_seq, Time t4, const PortIDField& requester, int8_t interval = 0,
                    uint8_t flags0 = 0) {
    DelayResponseMessage r;
    r.Hdr = Hdr(DELAY_RESP, dr_seq, master_);
    r.Hdr.LogMessageInterval = interval;
    r.Hdr.FlagField[0] = flags0;
    r.Timestamp = TimestampField::FromTime(t4);
    r.RequestingPortIdentity = requester;
    return Datagram(r, kBase);
  }

  // One full exchange with a local clock `ahead` of the master over a symmetric `delay`.
  // Returns whether a Delay_Req went with the Sync.
  bool Round(std::chrono::nanoseconds ahead, std::chrono::nanoseconds delay) {
    // Taking the next number for each round matters, because a Sync that repeats a number is
    // refused.
    const uint16_t seq = sync_seq_++;
    const Time t1 = kBase + std::chrono::seconds(seq);
    // T2 is read on the local clock, so it holds both the path delay and the lead of that clock.
    // With 700 ns ahead and 2800 ns delay it is T1 + 3500 ns.
    const Time t2 = t1 + delay + ahead;
    DelayRequestToSend dr;
    EXPECT_EQ(ex_->OnSync(Sync(seq, t1, t2), "", dr), SyncOutcome::kAccepted);
    ex_->OnFollowUp(FollowUp(seq, t1));
    // A size of 0 means that no request is due with this Sync, so there is no T3 to file and no
    // response to play.
    if (dr.size == 0) return false;
    const Time t3 = t2 + 1ms;
    dr.FileSendTime(t3);
    // T4 is on the master's clock, so the lead is taken off T3 before the delay is added. With 700
    // and 2800 ns it is T3 + 2100 ns; the delay is then (3500 + 2100) / 2 = 2800 ns.
    ex_->OnDelayResp(DelayResp(dr.sequence, t3 - ahead + delay, me_));
    return true;
  }

  // The clock and the sink are declared before ex_, so they are destroyed after the exchange that
  // was built with them.
  ManualClock clock_{kBase};
  RecordingSink sink_;
  PortIDField me_ = PortId(0x03, 1);
  PortIDField master_ = PortId(0x99, 1);
  ExchangeConfig config_;
  std::unique_ptr<Exchange> ex_;
  uint16_t sync_seq_ = 1;
};

// Eight rounds give seven reports: in the first, the Follow_Up completes the Sync half before any
// delay response has arrived. The sign is master minus local, so a local clock 700 ns ahead
// reports T1 + 2800 - T2 = -700 ns.
TEST_F(ExchangeTest, TwoStepExchangeGivesTheTruth) {
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(Round(700ns, 2800ns));
  ASSERT_EQ(sink_.got.size(), 7u);
  EXPECT_EQ(sink_.got.back().Offset, -700ns);
  EXPECT_EQ(sink_.got.back().Oneway, 2800ns);
  EXPECT_EQ(sink_.got.back().Source, "10.77.0.1:0:001b21fffe010299");
  EXPECT_EQ(sink_.got.back().LogSource,
            "10.77.0.1 (Clock id: 001b21fffe010299 - Port id: 1 - Transmission type: "
            "Multicast)");
}

TEST_F(ExchangeTest, OneStepSyncCarriesT1Itself) {
  for (uint16_t seq = 1; seq <= 7; ++seq) {
    const Time t1 = kBase + std::chrono::seconds(seq);
    DelayRequestToSend dr;
    ASSERT_EQ(ex_->OnSync(Sync(seq, t1, t1 + 1000ns, false), "", dr), SyncOutcome::kAccepted);
    ASSERT_GT(dr.size, 0u);
    dr.FileSendTime(t1 + 1ms);
    ex_->OnDelayResp(DelayResp(dr.sequence, t1 + 1ms + 1000ns, me_));
  }
  ASSERT_FALSE(sink_.got.empty());
  EXPECT_EQ(sink_.got.back().Offset, 0ns);
  EXPECT_EQ(sink_.got.back().Oneway, 1000ns);
}

// Both early Follow_Ups carry the same T1 and differ just in sequence, so the report proves that
// the one kept matched the Sync. T2 - T1 is 1300 ns and T4 - T3 is 700 ns: the delay is 1000 ns
// and the offset -300 ns. The counter includes the replaced message.
TEST_F(ExchangeTest, EarlyFollowUpIsAppliedByItsSyncAndOnlyTheLastOneIsKept) {
  for (int i = 0; i < 6; ++i) Round(0ns, 1000ns);
  sink_.got.clear();
  const uint16_t seq = sync_seq_;
  const Time t1 = kBase + std::chrono::seconds(seq);
  ex_->OnFollowUp(FollowUp(seq + 1, t1));  // replaced by the next early one
  ex_->OnFollowUp(FollowUp(seq, t1));
  DelayRequestToSend dr;
  ex_->OnSync(Sync(seq, t1, t1 + 1000ns + 300ns), "", dr);
  dr.FileSendTime(t1 + 1ms);
  ex_->OnDelayResp(DelayResp(dr.sequence, t1 + 1ms + 1000ns - 300ns, me_));
  ASSERT_EQ(sink_.got.size(), 1u);
  EXPECT_EQ(sink_.got[0].Offset, -300ns);
  EXPECT_EQ(ex_->counters().early_follow_ups, 2u);
}

// Each stray message would show if it were used. The foreign T1 would move the offset by 5 ms, the
// other client's T4 would raise the delay to (1000 ns + 4 ms) / 2, and the duplicate's T4 to (1000
// ns + 8 ms) / 2. An offset of 0 and a delay of 1000 ns rule out all three.
TEST_F(ExchangeTest, IrrelevantMessagesChangeNothing) {
  for (int i = 0; i < 6; ++i) Round(0ns, 1000ns);
  sink_.got.clear();
  const uint16_t seq = sync_seq_;
  const Time t1 = kBase + std::chrono::seconds(seq);
  DelayRequestToSend dr;
  ex_->OnSync(Sync(seq, t1, t1 + 1000ns), "", dr);
  const PortIDField other = PortId(0x44, 1);
  ex_->OnFollowUp(FollowUp(seq, t1 - 5ms, &other));  // another master's Follow_Up
  ex_->OnFollowUp(FollowUp(seq, t1));
  dr.FileSendTime(t1 + 1ms);
  ex_->OnDelayResp(DelayResp(dr.sequence, t1 + 5ms, PortId(0x55, 1)));  // another client's
  ex_->OnDelayResp(DelayResp(dr.sequence, t1 + 1ms + 1000ns, me_));
  ex_->OnDelayResp(DelayResp(dr.sequence, t1 + 9ms, me_));  // a duplicate
  // Without the client filter the Sync half alone reports; the delay half changed nothing.
  ASSERT_EQ(sink_.got.size(), 1u);
  EXPECT_EQ(sink_.got[0].Offset, 0ns);
  EXPECT_EQ(ex_->offsets()->last_uni_delay(), 1000ns);
}

// Reports follow the order of the Follow_Ups, so b comes first. Its path times are 1200 and 800
// ns, which give a delay of 1000 ns and an offset of -200 ns; a has 1000 ns both ways and an
// offset of 0.
TEST_F(ExchangeTest, ReorderedDelayRespAndFollowUp) {
  for (int i = 0; i < 6; ++i) Round(0ns, 1000ns);
  sink_.got.clear();
  // Two exchanges in flight; their responses come back in reverse order, Follow_Ups last.
  const uint16_t a = sync_seq_++, b = sync_seq_++;
  const Time ta = kBase + std::chrono::seconds(a), tb = kBase + std::chrono::seconds(b);
  DelayRequestToSend da, db;
  ex_->OnSync(Sync(a, ta, ta + 1000ns), "", da);
  da.FileSendTime(ta + 1ms);
  ex_->OnSync(Sync(b, tb, tb + 1200ns), "", db);
  db.FileSendTime(tb + 1ms);
  ex_->OnDelayResp(DelayResp(db.sequence, tb + 1ms + 800ns, me_));
  ex_->OnDelayResp(DelayResp(da.sequence, ta + 1ms + 1000ns, me_));
  ex_->OnFollowUp(FollowUp(b, tb));
  ex_->OnFollowUp(FollowUp(a, ta));
  ASSERT_EQ(sink_.got.size(), 2u);
  EXPECT_EQ(sink_.got[0].Offset, -200ns);
  EXPECT_EQ(sink_.got[1].Offset, 0ns);
}

// The request was handed out before the reset, and its T3 is filed afterwards. Neither that T3,
// the old master's Follow_Up nor a response under the new identity may complete an exchange begun
// with the old master.
TEST_F(ExchangeTest, MasterChangingIdentityMidExchange) {
  for (int i = 0; i < 6; ++i) Round(0ns, 1000ns);
  sink_.got.clear();
  const uint16_t seq = sync_seq_;
  const Time t1 = kBase + std::chrono::seconds(seq);
  DelayRequestToSend dr;
  ex_->OnSync(Sync(seq, t1, t1 + 1000ns), "", dr);
  // Best-master selection moves to another master before the Follow_Up.
  const PortIDField old = master_;
  master_ = PortId(0x77, 1);
  ex_->ResetToMaster(master_, MODE_MULTICAST);
  ex_->OnFollowUp(FollowUp(seq, t1, &old));
  dr.FileSendTime(t1 + 1ms);
  ex_->OnDelayResp(DelayResp(dr.sequence, t1 + 1ms + 1000ns, me_));
  EXPECT_TRUE(sink_.got.empty());
  EXPECT_EQ(ex_->offsets()->warm_up_counter(), 0);  // a fresh record
  // A Sync from the old master is not followed any more.
  EXPECT_EQ(ex_->OnSync(Sync(seq + 1, t1, t1, true, &old), "", dr), SyncOutcome::kNotFromMaster);
}

// The chosen master shares the clock identity of me_ but has port 7 instead of 1, so the identity
// of the clock decides, not the whole port identity.
TEST_F(ExchangeTest, OurOwnClockAsBestMasterMakesThePortServerOnly) {
  ex_->ResetToMaster(PortId(0x03, 7), MODE_MULTICAST);
  EXPECT_TRUE(ex_->server_only());
  DelayRequestToSend dr;
  EXPECT_EQ(ex_->OnSync(Sync(1, kBase, kBase), "", dr), SyncOutcome::kIgnored);
}

// Build still selects a foreign master here, so the setting alone must keep the Sync from being
// followed.
TEST_F(ExchangeTest, ServerOnlySourceNeverFollows) {
  ExchangeConfig c;
  c.server_only = true;
  Build(c);
  DelayRequestToSend dr;
  EXPECT_EQ(ex_->OnSync(Sync(1, kBase, kBase), "", dr), SyncOutcome::kIgnored);
  EXPECT_EQ(dr.size, 0u);
}

TEST_F(ExchangeTest, UnicastSyncIsAdmittedAtTheGrantedInterval) {
  ExchangeConfig c;
  c.desired_sync_interval = -3;
  c.desired_delay_interval = -3;
  Build(c);
  // Built by hand because the Sync helper sets neither the UNICAST flag nor a header interval
  // other than 0.
  auto unicast_sync = [&](uint16_t seq, int8_t header_interval) {
    SyncMessage s;
    s.Hdr = Hdr(SYNC, seq, master_);
    s.Hdr.FlagField[0] = TWO_STEP | UNICAST;
    s.Hdr.LogMessageInterval = header_interval;
    return Datagram(s, kBase + std::chrono::milliseconds(seq * 10));
  };
  DelayRequestToSend dr;
  // Before a grant: 0 whatever the header says (ptp4l writes 0x7F).
  ex_->OnSync(unicast_sync(1, 127), "", dr);
  EXPECT_EQ(ex_->validation()->actual_sync_interval(), 0);
  // The grant of -5 means 32 Syncs a second and the desired -3 means 8, a ratio of 4. Of the eight
  // Syncs that follow, two are accepted, although they arrive just 10 ms apart.
  ex_->SetUnicastIntervals(-5, -5);
  int accepted = 0;
  for (uint16_t s = 2; s < 10; ++s) {
    accepted += ex_->OnSync(unicast_sync(s, 127), "", dr) == SyncOutcome::kAccepted;
  }
  EXPECT_EQ(ex_->validation()->actual_sync_interval(), -5);
  EXPECT_EQ(accepted, 2);  // every fourth
}

// A header interval other than 127 is taken as it is. With 127, the hybrid case falls back to the
// desired delay interval, -1, and the plain unicast case to the granted one, -4. The sync
// intervals, -5 and 0, differ from every expected value, so a mix-up of the two kinds would fail.
// No request precedes the response, so the commit does not need one.
TEST_F(ExchangeTest, DelayRespIntervalCommit) {
  struct Case {
    bool hybrid;
    uint8_t flags0;
    int8_t header;
    int8_t expected;
  };
  for (const Case& c : {Case{false, 0, -2, -2}, Case{true, UNICAST, 127, -1},
                        Case{true, UNICAST, -3, -3}, Case{false, UNICAST, 127, -4}}) {
    ExchangeConfig cfg;
    cfg.hybrid_e2e = c.hybrid;
    cfg.desired_sync_interval = -5;
    cfg.desired_delay_interval = -1;
    Build(cfg);
    ex_->SetUnicastIntervals(0, -4);
    ex_->OnDelayResp(DelayResp(0, kBase, me_, c.header, c.flags0));
    EXPECT_EQ(ex_->validation()->actual_delay_interval(), c.expected) << c.hybrid;
  }
}

TEST_F(ExchangeTest, KernelStampsTakeT3FromTheLoopback) {
  for (uint16_t seq = 1; seq <= 7; ++seq) {
    const Time t1 = kBase + std::chrono::seconds(seq);
    SyncMessage s;
    s.Hdr = Hdr(SYNC, seq, master_);
    DelayRequestToSend dr;
    s.Timestamp = TimestampField::FromTime(t1);
    ASSERT_EQ(ex_->OnSync(Datagram(s, t1 + 1500ns, SCM_SOFTWARE), "", dr), SyncOutcome::kAccepted);
    ASSERT_GT(dr.size, 0u);
    // The Sync carried a kernel software stamp, so T3 must come from the same kind of source; the
    // application's own send time is not wanted.
    EXPECT_FALSE(dr.t3_from_application);
    // The copy of our request from the error queue, stamped at its kernel transmit time.
    Message loop;
    loop.data.bytes_read = dr.size;
    // The loopback has to hold the very bytes that were sent, since the header decoded from them
    // carries the request's sequence number.
    std::copy_n(dr.bytes.begin(), dr.size, loop.data.data.begin());
    loop.data.msg_queue = ERROR_QUEUE;
    loop.data.cmsg.ext_ts_source = SCM_SOFTWARE;
    loop.data.cmsg.ext_timestamp = t1 + 2ms;
    loop.header = DecodeHeader(loop.data.bytes()).value();
    ex_->OnDelayRequestLoopback(loop);
    ex_->OnDelayResp(DelayResp(dr.sequence, t1 + 2ms + 1500ns, me_));
  }
  ASSERT_FALSE(sink_.got.empty());
  EXPECT_EQ(sink_.got.back().Offset, 0ns);
  EXPECT_EQ(sink_.got.back().Oneway, 1500ns);
  EXPECT_EQ(sink_.got.back().ExtTsSrc, SCM_SOFTWARE);
}

// The numbers run 65533, 65534, 65535, 0 and on to 4, and seven reports from eight rounds show
// that the wrap loses none. T1 jumps back with the number. The cut Sync has 40 bytes, short of a
// full 44. The repeat arrives much later than the original, so its receive time is no reason to
// refuse it.
TEST_F(ExchangeTest, SequenceWrapAndMalformedSync) {
  sync_seq_ = 65533;
  for (int i = 0; i < 8; ++i) Round(0ns, 1000ns);  // 65533 .. 4
  EXPECT_EQ(sink_.got.size(), 7u);
  Message m = Sync(sync_seq_, kBase, kBase);
  m.data.bytes_read = 40;
  DelayRequestToSend dr;
  EXPECT_EQ(ex_->OnSync(m, "", dr), SyncOutcome::kMalformed);
  EXPECT_EQ(ex_->counters().malformed, 1u);
  // A repeat is refused by the gate.
  EXPECT_EQ(ex_->OnSync(Sync(sync_seq_ - 1, kBase, kBase + 1h), "", dr), SyncOutcome::kRefused);
}

TEST_F(ExchangeTest, OneStepPeerDelayCancelsTheLocalReading) {
  ExchangeConfig c;
  c.peer_delay = true;
  Build(c);
  for (uint16_t seq = 1; seq <= 7; ++seq) {
    const Time t1 = kBase + std::chrono::seconds(seq);
    DelayRequestToSend dr;
    ASSERT_EQ(ex_->OnSync(Sync(seq, t1, t1 + 2000ns, false), "", dr), SyncOutcome::kAccepted);
    ASSERT_EQ(dr.size, kPdelayRequestSize);
    dr.FileSendTime(t1 + 1ms);  // T1P2P
    // The responder turned round in 10 us (its correction); the wire took 2000 ns each way.
    PDelayResponseMessage r;
    r.Hdr = Hdr(PDELAY_RESP, dr.sequence, master_);
    // The correction field counts nanoseconds times 65536. The round trip is 2000 + 10000 + 2000 =
    // 14000 ns; less the 10000 ns correction, half the rest is 2000 ns.
    r.Hdr.Correction = int64_t{10'000} * 65536;
    r.RequestingPortIdentity = me_;
    ex_->OnPdelayResp(Datagram(r, t1 + 1ms + 2000ns + 10us + 2000ns));
    clock_.Advance(123ms);  // the one reading moves; it must not matter
  }
  EXPECT_EQ(ex_->offsets()->last_uni_delay(), 2000ns);
  ASSERT_FALSE(sink_.got.empty());
  EXPECT_EQ(sink_.got.back().Offset, 0ns);
}

// Odd sequences deliver the follow-up before its response and even ones after it, and both orders
// must give the same delay. T2 is in the response and T3 in the follow-up, so the delay is (14000
// - 10000) / 2 = 2000 ns.
TEST_F(ExchangeTest, TwoStepPeerDelayWithEarlyFollowUp) {
  ExchangeConfig c;
  c.peer_delay = true;
  Build(c);
  for (uint16_t seq = 1; seq <= 7; ++seq) {
    const Time t1 = kBase + std::chrono::seconds(seq);
    DelayRequestToSend dr;
    ex_->OnSync(Sync(seq, t1, t1 + 2000ns, false), "", dr);
    const Time t1p = t1 + 1ms;
    dr.FileSendTime(t1p);
    PDelayResponseFollowUpMessage f;
    f.Hdr = Hdr(PDELAY_RESP_FOLLOW_UP, dr.sequence, master_);
    f.Timestamp = TimestampField::FromTime(t1p + 2000ns + 10us);
    f.RequestingPortIdentity = me_;
    if (seq % 2) ex_->OnPdelayRespFollowUp(Datagram(f, kBase));  // ahead of its response
    PDelayResponseMessage r;
    r.Hdr = Hdr(PDELAY_RESP, dr.sequence, master_);
    r.Hdr.FlagField[0] = TWO_STEP;
    r.Timestamp = TimestampField::FromTime(t1p + 2000ns);
    r.RequestingPortIdentity = me_;
    ex_->OnPdelayResp(Datagram(r, t1p + 2000ns + 10us + 2000ns));
    if (seq % 2 == 0) ex_->OnPdelayRespFollowUp(Datagram(f, kBase));
  }
  EXPECT_EQ(ex_->offsets()->last_uni_delay(), 2000ns);
  ASSERT_FALSE(sink_.got.empty());
  EXPECT_EQ(sink_.got.back().Offset, 0ns);
}

TEST_F(ExchangeTest, SendTaskFilesFromItsOwnThreadWhileSyncsFlowAndResetsHappen) {
  // The mutex guards the queue, done and pending, and nothing of the exchange. Both threads wait
  // on the one condition variable, hence notify_all throughout.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<DelayRequestToSend, Time>> queue;
  bool done = false;
  int pending = 0;  // pushed and not yet filed
  std::thread sender([&] {
    std::unique_lock lk(mu);
    while (true) {
      cv.wait(lk, [&] { return done || !queue.empty(); });
      // Leaving just when the queue is empty means that requests queued before done was set are
      // still filed.
      if (queue.empty()) return;
      auto [dr, t3] = std::move(queue.front());
      queue.pop_front();
      // The lock is dropped while T3 is filed, so the filing can overlap with OnDelayResp on the
      // main thread. pending falls afterwards, so zero means filed, not merely taken from the
      // queue.
      lk.unlock();
      dr.FileSendTime(t3);
      lk.lock();
      --pending;
      cv.notify_all();
    }
  });
  for (uint16_t seq = 1; seq <= 400; ++seq) {
    const Time t1 = kBase + std::chrono::seconds(seq);
    DelayRequestToSend dr;
    ex_->OnSync(Sync(seq, t1, t1 + 1000ns), "", dr);
    ex_->OnFollowUp(FollowUp(seq, t1));
    if (dr.size > 0) {
      {
        std::lock_guard lk(mu);
        // The queue gets its own copy of the request, and filing through that copy must still
        // reach the exchange. The main thread goes on reading dr.
        queue.emplace_back(dr, t1 + 1ms);
        ++pending;
      }
      cv.notify_all();
      // The response races the send task's T3; the next Sync comes a second later, when the
      // task is long done.
      ex_->OnDelayResp(DelayResp(dr.sequence, t1 + 1ms + 1000ns, me_));
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return pending == 0; });
    }
    // Nothing is pending here after the wait above. The interval is committed again after the
    // reset, as Build does, so that Delay_Reqs go with the Syncs of the new record.
    if (seq % 100 == 0) {
      ex_->ResetToMaster(master_, MODE_MULTICAST);
      ex_->validation()->CommitDelayReqInterval(0);
    }
    (void)ex_->offsets()->GetErrorOfSource();
  }
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  sender.join();
  EXPECT_FALSE(sink_.got.empty());
  for (const auto& o : sink_.got) EXPECT_EQ(o.Offset, 0ns);
}

// ---- The master's Announce ----

struct AnnounceCase {
  // Second octet of the header's flag field.
  uint8_t flags1;
  int16_t utc;
  // The offset that the tracker must end up using, which can differ from the announced one.
  std::chrono::nanoseconds used;
  bool notified;
  bool warned;
};

// The leading colons pick GoogleTest's namespace; a plain testing would find this project's own
// helpers.
class AnnounceUtc : public ::testing::TestWithParam<AnnounceCase> {};

TEST_P(AnnounceUtc, OffsetOnlyOnThePtpTimescale) {
  const AnnounceCase c = GetParam();
  logging::Logger logger("PTP/Client/0");
  int notified = 0;
  AnnounceTracker t(logger, [&](std::chrono::nanoseconds, std::string_view) { ++notified; });
  AnnounceMessage a;
  a.Hdr.FlagField[1] = c.flags1;
  a.CurrentUtcOffset = c.utc;
  test_support::ClearLogEvents();
  // The same Announce three times: a notification or a warning may come once, not with every
  // repeat.
  for (int i = 0; i < 3; ++i) t.Update(a, "ptp:0:10.77.0.1:{001B21FFFE010299}:1");
  EXPECT_EQ(t.utc_offset(), c.used);
  EXPECT_EQ(notified, c.notified ? 1 : 0);
  int warnings = 0;
  for (const auto& m : test_support::TakeLogMessages()) {
    // Other messages of the tracker land in the same log, so just the UTC warning is counted.
    if (m.find("is not valid and traceable") != std::string::npos) {
      ++warnings;
      EXPECT_EQ(
          m, "[PTP/Client/0]: Announced UTC offset of 35s is not valid and traceable. Using 37s");
    }
  }
  EXPECT_EQ(warnings, c.warned ? 1 : 0);
}

// Without 0x08 the announced 37 s is ignored and 0 used. With 0x08 alone, 35 s is replaced by 37 s
// with a warning, while 38 s is used without one. The rows that notify are those whose offset
// leaves 0.
INSTANTIATE_TEST_SUITE_P(Table, AnnounceUtc,
                         ::testing::Values(AnnounceCase{0x00, 37, 0s, false, false},
                                           AnnounceCase{0x08 | 0x04 | 0x10, 37, 37s, true, false},
                                           AnnounceCase{0x08, 35, 37s, true, true},
                                           AnnounceCase{0x08, 38, 38s, true, false},
                                           AnnounceCase{0x00, 0, 0s, false, false}));

// Three updates give two messages: the repeat with the same quality is silent, and the change of
// clockClass from 6 to 7 logs the new values together with the old ones.
TEST(AnnounceQuality, FirstLogsInfoAndAChangeWarns) {
  logging::Logger logger("PTP/Client/0");
  AnnounceTracker t(logger);
  AnnounceMessage a;
  a.GrandmasterClockQuality.ClockClass = 6;
  a.Hdr.FlagField[1] = TIME_TRACEABLE;
  test_support::ClearLogEvents();
  t.Update(a, "up");
  t.Update(a, "up");
  a.GrandmasterClockQuality.ClockClass = 7;
  t.Update(a, "up");
  const auto msgs = test_support::TakeLogMessages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(
      msgs[0],
      "[PTP/Client/0]: Announce from up: clockClass 6, timeTraceable 1, frequencyTraceable 0");
  EXPECT_EQ(msgs[1],
            "[PTP/Client/0]: Announce from up changed: clockClass 7, timeTraceable 1, "
            "frequencyTraceable 0 (was: "
            "clockClass 6, timeTraceable 1, frequencyTraceable 0)");
}

}  // namespace
}  // namespace quorvane::ptp
