// Unicast negotiation on a fake sender and the manual timer service: what goes out on the wire and
// when, how GRANTs and refusals move the schedule, and that replies nobody asked for change
// nothing.
#include "clocksync/clients/ptp/client/negotiation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "support/log_events.h"
#include "test_helpers.h"

namespace quorvane::ptp {
namespace {

using namespace std::chrono_literals;
using servo::offsets::ManualTimerService;
using testing::Ep;
using testing::PortId;

// One captured message, kept both raw and decoded. The last three fields describe its first TLV
// only; for a cancel, the interval holds a reserved byte instead.
struct Sent {
  std::vector<uint8_t> bytes;
  std::string to;
  std::chrono::nanoseconds at;
  SignallingMessage msg;
  uint16_t tlv_type = 0;
  uint8_t type = 0;  // the negotiated message type
  int8_t interval = 0;
};

struct FakeSender : SignallingSender {
  explicit FakeSender(const ManualTimerService* timers = nullptr) : timers(timers) {}
  // The TLV starts at byte 44, after the header and target identity: type in bytes 44 and 45,
  // length in 46 and 47, message type in the high half of 48, interval in 49. A message must
  // therefore be at least 50 bytes long, which a cancel exactly is.
  void SendGeneral(std::span<const uint8_t> bytes, const net::Endpoint& to) noexcept override {
    Sent s;
    s.bytes.assign(bytes.begin(), bytes.end());
    s.to = to.ToString();
    s.at = timers != nullptr ? timers->now() : 0ns;
    s.msg = Decode<SignallingMessage>(bytes).value();
    s.tlv_type = static_cast<uint16_t>((bytes[44] << 8) | bytes[45]);
    s.type = bytes[48] >> 4;
    s.interval = static_cast<int8_t>(bytes[49]);
    // The lock covers just the shared list, since everything before it works on a local. The
    // concurrency test sends from several threads at once.
    std::lock_guard lk(mu);
    sent.push_back(std::move(s));
  }
  std::vector<Sent> Take() {
    std::lock_guard lk(mu);
    // The exchange leaves an empty list behind, so a call returns just what was sent since the
    // previous one. Tests also call it to drop messages they don't check.
    return std::exchange(sent, {});
  }
  const ManualTimerService* timers;
  std::mutex mu;
  std::vector<Sent> sent;
};

const PortIDField kLocal = PortId(0x77, 1);
const PortIDField kMaster = PortId(0x01, 1);

// Intervals are base-2 logarithms of seconds: -4 asks for 16 messages a second, -3 for 8, and 1
// for one every two seconds. All three differ, so an interval in a request shows which setting it
// came from.
NegotiationConfig Config() {
  NegotiationConfig c;
  c.local_port_id = kLocal;
  c.domain = 24;
  c.desired_sync_interval = -4;
  c.desired_delay_interval = -3;
  c.desired_announce_interval = 1;
  return c;
}

// A duration of 0 makes this a refusal rather than a grant.
GrantUnicastTransmissionTLV Grant(uint8_t type, int8_t interval, uint32_t duration) {
  return NewGrantUnicastTransmissionTLV(type, interval, duration);
}

// A Signalling message from `from` (port 320) addressed to `target`, carrying `tlvs`.
template <typename... TLVs>
MessageData Signalling(const char* from, const PortIDField& target, const TLVs&... tlvs) {
  SignallingMessage m;
  m.Hdr = NewHeader(SIGNALING);
  m.Hdr.FlagField = {UNICAST, 0};
  // The source identity is kMaster whatever `from` says, so a stranger in these tests differs by
  // address alone.
  m.Hdr.SourcePortIdentity = kMaster;
  m.TargetPortIdentity = target;
  MessageData d;
  // The encoded length becomes the received length. With one grant it is 44 + 12 = 56 bytes, the
  // size the damaged-message cases start from.
  d.bytes_read = Encode(d.data, m, tlvs...);
  d.source = Ep(from, 320);
  d.port = 320;
  return d;
}

class NegotiationTest : public ::testing::Test {
 protected:
  // The order of these members matters: the subscriptions use the sender and the timers, and send
  // cancels when destroyed, so they must be declared last to be destroyed first.
  ManualTimerService timers;
  FakeSender sender{&timers};
  UnicastSubscriptions subs{Config(), sender, timers, logging::Logger("PTP/Client/test")};

  std::vector<std::chrono::nanoseconds> SendTimes(const std::vector<Sent>& s) {
    std::vector<std::chrono::nanoseconds> out;
    for (const auto& x : s) out.push_back(x.at);
    return out;
  }
};

TEST_F(NegotiationTest, RequestAndCancelBytes) {
  // Neither endpoint uses port 320, yet the request must go there: the port given here is not the
  // one used for sending.
  subs.RenewOrCreate(Ep("10.77.0.1", 319), SYNC, 1s, kMaster);
  subs.RenewOrCreate(Ep("10.77.0.1", 5000), ANNOUNCE, 1s, BROADCAST_PORT_IDENTITY);
  timers.AdvanceAndRun(1s);
  auto sent = sender.Take();
  ASSERT_EQ(sent.size(), 2u);
  // Both requests are due at the same moment, so the test picks the Sync one by type and does not
  // rely on their order.
  const Sent& r = sent[0].type == SYNC ? sent[0] : sent[1];
  // Header: Signalling, 54 bytes, our domain and identity, unicast flags, control 5, no interval.
  const std::vector<uint8_t> head = {0x0C, PtpVersion(), 0x00, 54, 24, 0x00, 0x04, 0x3C};
  EXPECT_EQ(std::vector<uint8_t>(r.bytes.begin(), r.bytes.begin() + 8), head);
  // 54 is 44 bytes of header and target, 4 of TLV head and 6 of body. In that body 0xFC is -4 as a
  // signed byte, and 0x0258 is 600.
  EXPECT_EQ(r.bytes.size(), 54u);
  EXPECT_EQ(r.to, "10.77.0.1:320");
  EXPECT_EQ(r.msg.Hdr.SourcePortIdentity, kLocal);
  EXPECT_EQ(r.msg.Hdr.Control, 5);
  EXPECT_EQ(r.msg.Hdr.LogMessageInterval, 0x7F);
  EXPECT_EQ(r.msg.TargetPortIdentity, kMaster);
  // TLV: REQUEST, length 6, Sync << 4, the desired interval, 600 s.
  const std::vector<uint8_t> tlv = {0x00, 0x04, 0x00, 0x06, 0x00, 0xFC, 0x00, 0x00, 0x02, 0x58};
  EXPECT_EQ(std::vector<uint8_t>(r.bytes.begin() + 44, r.bytes.end()), tlv);
  // Two sends, two sequence numbers.
  EXPECT_NE(sent[0].msg.Hdr.SequenceId, sent[1].msg.Hdr.SequenceId);

  subs.CancelAll();
  sent = sender.Take();
  ASSERT_EQ(sent.size(), 2u);
  for (const Sent& c : sent) {
    // A cancel's TLV body has 2 bytes instead of 6, so the message is 44 + 4 + 2 = 50 bytes.
    EXPECT_EQ(c.bytes.size(), 50u);
    EXPECT_EQ(c.msg.Hdr.MessageLength, 50);
    EXPECT_EQ(c.tlv_type, TLV_CANCEL_UNICAST_TRANSMISSION);
    EXPECT_EQ(c.bytes[49], 0);  // reserved
    // An Announce subscription is cancelled towards everyone, the others towards the master.
    EXPECT_EQ(c.msg.TargetPortIdentity, c.type == ANNOUNCE ? BROADCAST_PORT_IDENTITY : kMaster);
  }
  EXPECT_EQ(subs.size(), 0u);
  // Two requests and two cancels were sent, and each took one number from the same sequence.
  EXPECT_EQ(subs.signalling_sequence(), 4);
}

TEST_F(NegotiationTest, UnansweredRequestsBackOffThenRepeatEvery55s) {
  subs.RenewOrCreate(Ep("10.77.0.1", 320), SYNC, 1s, kMaster);
  timers.AdvanceAndRun(300s);
  // After the initial 1 s delay the gaps are 1, 2, 3, 5, 8, 13, 21, 34 and 55 s, each the sum of
  // the two before it from 3 on, and then 55 s repeats. The next send would be at 308 s, past the
  // end of the run.
  const std::vector<std::chrono::nanoseconds> want = {1s,  2s,  4s,  7s,   12s,  20s,
                                                      33s, 54s, 88s, 143s, 198s, 253s};
  EXPECT_EQ(SendTimes(sender.Take()), want);
  EXPECT_EQ(subs.Subscriptions().at(0).backoff_iteration, kMaxBackoffIteration);
}

TEST_F(NegotiationTest, GrantRearmsAtDurationLessMargin) {
  struct Case {
    uint32_t duration;
    std::chrono::nanoseconds renew_after;
  };
  // Renewal comes 3 s before the grant runs out: 600 gives 597 and 4 gives 1. Durations of 3 and 2
  // both give 0, so the result stops at zero and does not go negative. The largest duration checks
  // that the subtraction and the timer keep the full value without wrapping.
  for (const Case c : {Case{600, 597s}, Case{4, 1s}, Case{3, 0s}, Case{2, 0s},
                       Case{0xFFFFFFFFu, std::chrono::seconds(0xFFFFFFFFll - 3)}}) {
    SCOPED_TRACE(c.duration);
    subs.RenewOrCreate(Ep("10.77.0.1", 320), SYNC, 0s, kMaster);
    timers.AdvanceAndRun(0s);
    ASSERT_EQ(sender.Take().size(), 1u);
    // Two back-off steps pass unanswered before the grant arrives.
    timers.AdvanceAndRun(3s);
    // The unanswered steps are 1 s and 2 s, so these requests went out 1 s and 3 s after the
    // first. The grant must clear that progress, which the iteration check below confirms.
    ASSERT_EQ(sender.Take().size(), 2u);
    const auto granted_at = timers.now();
    subs.ReceiveSignallingMessage(Signalling("10.77.0.1", kLocal, Grant(SYNC, -4, c.duration)));
    EXPECT_EQ(subs.Subscriptions().at(0).backoff_iteration, 0);
    // This renewal is more than a century away, so the test just checks that nothing goes out
    // early. A wrapped or truncated delay could fire within this window.
    if (c.renew_after > 1000s) {
      timers.AdvanceAndRun(1000s);
      EXPECT_TRUE(sender.Take().empty());
    } else {
      timers.AdvanceAndRun(c.renew_after);
      auto sent = sender.Take();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].at - granted_at, c.renew_after);
      // Unanswered again, the back-off starts over from its first step.
      timers.AdvanceAndRun(1s);
      EXPECT_EQ(SendTimes(sender.Take()), std::vector{granted_at + c.renew_after + 1s});
    }
    // Removing the subscription makes the next case start from a new one, and the second call
    // drops the cancel this sends.
    subs.CancelAll();
    sender.Take();
  }
}

TEST_F(NegotiationTest, DenialAsksOneStepSlowerAfterTwoSeconds) {
  int applied = 0;
  subs.SetGrantListener([&](uint8_t, int8_t) { ++applied; });
  subs.RenewOrCreate(Ep("10.77.0.1", 320), SYNC, 0s, kMaster);
  timers.AdvanceAndRun(0s);
  ASSERT_EQ(sender.Take().at(0).interval, -4);
  test_support::ClearLogEvents();
  const auto t0 = timers.now();
  subs.ReceiveSignallingMessage(Signalling("10.77.0.1", kLocal, Grant(SYNC, -4, 0)));
  // A refusal must not reach the grant listener, or its user would take the refused interval as
  // agreed.
  EXPECT_EQ(applied, 0);
  const auto logs = test_support::TakeLogMessages();
  EXPECT_NE(
      std::find(logs.begin(), logs.end(),
                "[PTP/Client/test]: Unicast grant offer rate for Sync not agreed to at rate: -4"),
      logs.end())
      << ::testing::PrintToString(logs);
  timers.AdvanceAndRun(2s);
  auto sent = sender.Take();
  ASSERT_EQ(sent.size(), 1u);
  // The 2 s wait replaces the back-off step that was pending after the first request.
  EXPECT_EQ(sent[0].at - t0, 2s);
  EXPECT_EQ(sent[0].interval, -3);
  // Refused over and over, the request slows down to the slowest interval and stays there.
  for (int i = 0; i < 20; ++i) {
    subs.ReceiveSignallingMessage(Signalling("10.77.0.1", kLocal, Grant(SYNC, 0, 0)));
  }
  timers.AdvanceAndRun(2s);
  EXPECT_EQ(sender.Take().at(0).interval, 7);
}

// Replies the port never asked for: counted, and nothing is made, stored or sent.
TEST_F(NegotiationTest, RepliesNobodyAskedForChangeNothing) {
  std::vector<std::pair<uint8_t, int8_t>> granted;
  subs.SetGrantListener([&](uint8_t t, int8_t i) { granted.emplace_back(t, i); });
  // As a stranger's GRANT would be answered if it made a subscription.
  subs.ReceiveSignallingMessage(Signalling("10.9.9.9", kLocal, Grant(SYNC, -4, 600)));
  subs.ReceiveSignallingMessage(Signalling("10.9.9.9", kLocal, Grant(DELAY_RESP, -4, 0)));
  EXPECT_EQ(subs.size(), 0u);
  // Long enough for a renewal at 597 s, had the stranger's grant created a subscription.
  timers.AdvanceAndRun(600s);
  EXPECT_TRUE(sender.Take().empty());

  // With a Sync subscription to 10.77.0.1: another sender, another type or another target.
  subs.RenewOrCreate(Ep("10.77.0.1", 320), SYNC, 5s, kMaster);
  subs.ReceiveSignallingMessage(Signalling("10.9.9.9", kLocal, Grant(SYNC, -4, 600)));
  subs.ReceiveSignallingMessage(Signalling("10.77.0.1", kLocal, Grant(ANNOUNCE, 1, 600)));
  subs.ReceiveSignallingMessage(Signalling("10.77.0.1", PortId(0x55), Grant(SYNC, -4, 600)));
  subs.ReceiveSignallingMessage(Signalling("10.77.0.1", kLocal, Grant(DELAY_RESP, -4, 0)));
  EXPECT_EQ(subs.size(), 1u);
  EXPECT_TRUE(granted.empty());
  // The request leaves exactly at its original 5 s, so none of the four replies moved the timer.
  timers.AdvanceAndRun(5s);
  const auto sent = sender.Take();
  ASSERT_EQ(sent.size(), 1u);  // the Sync subscription's own first request, on time
  EXPECT_EQ(sent[0].to, "10.77.0.1:320");
  const auto c = subs.counters();
  // The five are both messages sent before any subscription existed, then the wrong sender, the
  // wrong type and the refusal of a type not subscribed. The wrong target has a counter of its own
  // and is not counted here as well.
  EXPECT_EQ(c.unsolicited, 5u);
  EXPECT_EQ(c.wrong_target, 1u);
  EXPECT_EQ(c.grants + c.denials, 0u);
}

TEST_F(NegotiationTest, TwoGrantsInOneMessageBothApply) {
  std::vector<std::pair<uint8_t, int8_t>> granted;
  subs.SetGrantListener([&](uint8_t t, int8_t i) { granted.emplace_back(t, i); });
  subs.RenewOrCreate(Ep("10.77.0.1", 320), SYNC, 1s, kMaster);
  subs.RenewOrCreate(Ep("10.77.0.1", 320), DELAY_RESP, 1s, kMaster);
  timers.AdvanceAndRun(1s);
  ASSERT_EQ(sender.Take().size(), 2u);
  subs.ReceiveSignallingMessage(
      Signalling("10.77.0.1", kLocal, Grant(SYNC, -4, 60), Grant(DELAY_RESP, -3, 100)));
  EXPECT_EQ(granted, (std::vector<std::pair<uint8_t, int8_t>>{{SYNC, -4}, {DELAY_RESP, -3}}));
  for (const auto& v : subs.Subscriptions()) {
    // The grant time is the wait until renewal, not the granted duration: 60 - 3 = 57 and 100 - 3
    // = 97. The grants arrived at 1 s, hence the renewals at 58 s and 98 s below.
    EXPECT_EQ(v.grant_time, v.message_type == SYNC ? 57s : 97s);
  }
  timers.AdvanceAndRun(97s);
  // The first request of each after the grant is its renewal.
  std::map<uint8_t, std::chrono::nanoseconds> first;
  // Sync goes unanswered after 58 s and repeats with back-off until 98 s. A map's emplace keeps
  // the existing entry, so just the earliest send of each type remains.
  for (const Sent& x : sender.Take()) first.emplace(x.type, x.at);
  EXPECT_EQ(first[SYNC], 58s);
  EXPECT_EQ(first[DELAY_RESP], 98s);
}

// The walk over the TLVs of damaged and mixed messages.
TEST_F(NegotiationTest, SignallingWalk) {
  // The 100 s delay keeps the timer out of the way, since time never advances in this test. It
  // also serves as the value that shows a grant was not applied.
  subs.RenewOrCreate(Ep("10.77.0.1", 320), SYNC, 100s, kMaster);
  const GrantUnicastTransmissionTLV grant = Grant(SYNC, -4, 60);
  RequestUnicastTransmissionTLV request;
  request.MessageType = UnicastTLVMessageType(SYNC);
  CancelUnicastTransmissionTLV cancel;
  C37238OrganizationExtensionTLV org;
  AcknowledgeCancelUnicastTransmissionTLV ack;
  ack.MessageType = UnicastTLVMessageType(DELAY_RESP);

  struct Case {
    const char* name;
    MessageData message;
    bool applied;
    std::vector<std::string> logs;
  };
  // Shortens what was received but leaves the header's declared length alone; `declare` below does
  // the opposite. Together they show that the walk stops at the smaller of the two lengths.
  auto cut = [](MessageData d, size_t n) {
    d.bytes_read = n;
    return d;
  };
  auto declare = [](MessageData d, uint16_t length) {
    // Bytes 2 and 3 of the header hold the message length, high byte first.
    d.data[2] = static_cast<uint8_t>(length >> 8);
    d.data[3] = static_cast<uint8_t>(length);
    return d;
  };
  // This message has 56 bytes. Cut to 52, it leaves 8 for the 12-byte grant; declared as 50, it
  // leaves 6. Cut to 47, it leaves 3, less than the 4-byte TLV head, and the walk ends without a
  // log. A declared 0xFFFF is limited by the 56 bytes received, so the grant still applies.
  const MessageData plain = Signalling("10.77.0.1", kLocal, grant);
  std::vector<Case> cases = {
      {"whole", plain, true, {}},
      {"unknown TLV first",
       Signalling("10.77.0.1", kLocal, org, grant),
       true,
       {"TLV type in signalling message is not supported: 3"}},
      {"request and cancel skipped without a server",
       Signalling("10.77.0.1", kLocal, request, cancel, grant),
       true,
       {}},
      {"acknowledged cancel",
       Signalling("10.77.0.1", kLocal, ack, grant),
       true,
       {"Unicast subscription cancelled for type Delay Response"}},
      {"grant cut by the datagram",
       cut(plain, 52),
       false,
       {"Unable to decode incoming TLV in signalling message: 8 bytes, need 12"}},
      {"grant cut by the declared length",
       declare(plain, 50),
       false,
       {"Unable to decode incoming TLV in signalling message: 6 bytes, need 12"}},
      {"no room for a TLV head", cut(plain, 47), false, {}},
      {"header cut",
       cut(plain, 40),
       false,
       {"Unable to decode incoming signalling message: 40 bytes, need 44"}},
      {"length field past the end", declare(plain, 0xFFFF), true, {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Renewing an existing subscription sets its delay back to 100 s, so a grant applied in an
    // earlier case can't make a later one pass.
    subs.RenewOrCreate(Ep("10.77.0.1", 320), SYNC, 100s, kMaster);
    test_support::ClearLogEvents();
    subs.ReceiveSignallingMessage(c.message);
    EXPECT_EQ(subs.Subscriptions().at(0).grant_time, c.applied ? 57s : 100s);
    std::vector<std::string> logs;
    for (const auto& l : test_support::TakeLogMessages()) {
      // Drops the logger's prefix up to and including its closing "]: ", which is three characters
      // long, so that the table holds the message text alone.
      logs.push_back(l.substr(l.find("]: ") + 3));
    }
    EXPECT_EQ(logs, c.logs);
  }
  // A TLV whose length jumps far past the end ends the walk; one of length 0 still advances.
  MessageData odd = Signalling("10.77.0.1", kLocal, org, org, org);
  odd.data[44 + 2] = 0;
  odd.data[44 + 3] = 0;  // first TLV claims no body: the walk reads its body as TLVs
  subs.ReceiveSignallingMessage(odd);
  EXPECT_EQ(subs.size(), 1u);
  EXPECT_TRUE(sender.Take().empty());
}

TEST_F(NegotiationTest, RequestAndCancelGoToTheEmbeddedServer) {
  int handed = 0;
  subs.SetServerHook([&](const MessageData& m) {
    ++handed;
    // The hook gets all 66 bytes: 44 of header and target, the 10-byte request and the 12-byte
    // grant behind it.
    EXPECT_EQ(m.bytes_read, 44u + 10 + 12);
  });
  subs.RenewOrCreate(Ep("10.77.0.1", 320), SYNC, 100s, kMaster);
  RequestUnicastTransmissionTLV request;
  subs.ReceiveSignallingMessage(Signalling("10.77.0.1", kLocal, request, Grant(SYNC, -4, 60)));
  EXPECT_EQ(handed, 1);
  // The whole message went to the server; the walk ended there.
  EXPECT_EQ(subs.Subscriptions().at(0).grant_time, 100s);
}

TEST_F(NegotiationTest, FireAfterStopOrRestartDoesNothing) {
  subs.RenewOrCreate(Ep("10.77.0.1", 320), SYNC, 1s, kMaster);
  subs.RenewOrCreate(Ep("10.77.0.1", 320), DELAY_RESP, 1s, kMaster);
  subs.RenewOrCreate(Ep("10.77.0.2", 320), ANNOUNCE, 1s, BROADCAST_PORT_IDENTITY);
  // Due and fired, but not yet run when the subscriptions are cancelled or restarted.
  timers.Advance(1s);
  subs.CancelForType({SYNC, DELAY_RESP});
  subs.RenewOrCreate(Ep("10.77.0.2", 320), ANNOUNCE, 10s, BROADCAST_PORT_IDENTITY);
  auto sent = sender.Take();
  // Just the two cancelled types send something. Restarting the Announce subscription neither
  // cancels it at the master nor sends a request before its new delay.
  ASSERT_EQ(sent.size(), 2u);
  for (const Sent& s : sent) EXPECT_EQ(s.tlv_type, TLV_CANCEL_UNICAST_TRANSMISSION);
  // All three old callbacks still run, so each must find out for itself that its subscription is
  // gone or has been re-armed.
  EXPECT_EQ(timers.RunFired(), 3);
  EXPECT_TRUE(sender.Take().empty());
  EXPECT_EQ(subs.size(), 1u);
  timers.AdvanceAndRun(10s);
  // The restart happened at 1 s with a 10 s delay, so the sole request is due at 11 s. A stale
  // callback that took effect would have added one at 1 s.
  EXPECT_EQ(SendTimes(sender.Take()), std::vector<std::chrono::nanoseconds>{11s});
  // Cancelling again finds nothing to cancel.
  subs.CancelForType({SYNC, DELAY_RESP});
  EXPECT_TRUE(sender.Take().empty());
}

TEST_F(NegotiationTest, DestructionCancelsAndLaterFiresAreHarmless) {
  auto own = std::make_unique<UnicastSubscriptions>(Config(), sender, timers,
                                                    logging::Logger("PTP/Client/test"));
  own->RenewOrCreate(Ep("10.77.0.1", 320), SYNC, 1s, kMaster);
  timers.Advance(1s);
  // The fired callback is still waiting when its owner is destroyed. When it runs below, it must
  // not touch the freed object, so a callback can't rely on a bare pointer to it.
  own.reset();
  auto sent = sender.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tlv_type, TLV_CANCEL_UNICAST_TRANSMISSION);
  timers.RunFired();
  timers.AdvanceAndRun(100s);
  EXPECT_TRUE(sender.Take().empty());
}

TEST_F(NegotiationTest, UpdateDesiredIntervalSendsAtOnceWithoutMovingTheTimer) {
  subs.RenewOrCreate(Ep("10.77.0.1", 320), SYNC, 10s, kMaster);
  subs.RenewOrCreate(Ep("10.77.0.1", 320), DELAY_RESP, 10s, kMaster);
  // The return value is the number of subscriptions updated. The Delay Response one keeps its
  // interval and sends nothing.
  EXPECT_EQ(subs.UpdateDesiredInterval(SYNC, -6), 1);
  auto sent = sender.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, SYNC);
  EXPECT_EQ(sent[0].interval, -6);
  EXPECT_EQ(sent[0].at, 0s);
  // From one of the service's own callbacks too: no hand-off that could wait on itself.
  timers.Schedule(5s, [&] { subs.UpdateDesiredInterval(DELAY_RESP, -5); });
  timers.AdvanceAndRun(10s);
  sent = sender.Take();
  // One message comes from the callback at 5 s and two from the subscriptions' own timers at 10 s.
  // An update that re-armed the timer would have moved one of those.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].at, 5s);
  EXPECT_EQ(sent[0].interval, -5);
  EXPECT_EQ(sent[1].at, 10s);  // the timer kept its time
  subs.SetDesiredDefaultInterval();
  for (const auto& v : subs.Subscriptions()) {
    // Both types were changed above, to -6 and -5, and both return to the configured values.
    EXPECT_EQ(v.interval, v.message_type == SYNC ? -4 : -3);
  }
}

TEST(AddressKey, OneTextPerHost) {
  struct Case {
    const char* ip;
    const char* key;
  } cases[] = {{"10.77.0.1", "10.77.0.1"},
               {"fd00::1", "[fd00::1]"},
               {"::ffff:10.77.0.1", "10.77.0.1"},
               {"FD00:0:0::1", "[fd00::1]"}};
  // The port is not part of the key. An IPv4 address mapped into IPv6 gives the plain IPv4 text,
  // and IPv6 spellings are reduced to one form, so a reply matches its subscription however the
  // address was written.
  for (const Case& c : cases) EXPECT_EQ(AddressKey(Ep(c.ip, 320)), c.key) << c.ip;
  EXPECT_EQ(AddressKey(net::Endpoint{}), "");
}

TEST_F(NegotiationTest, UnicastSourcesAskForAnnounce) {
  ASSERT_TRUE(subs.AddUnicastSource("10.77.0.1").ok());
  ASSERT_TRUE(subs.AddUnicastSource("fd00::1").ok());
  test_support::ClearLogEvents();
  // Names under .invalid are reserved and never resolve, so this fails on any network. The text
  // after the prefix checked below comes from the resolver and varies by system.
  EXPECT_FALSE(subs.AddUnicastSource("no-such-host.invalid").ok());
  const auto logs = test_support::TakeLogMessages();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind(
                "[PTP/Client/test]: Unable to resolve unicast source no-such-host.invalid: ", 0),
            0u)
      << logs[0];
  // The source that failed to resolve is not kept, and the others stay in the order they were
  // added.
  EXPECT_EQ(subs.UnicastSources(), (std::vector<std::string>{"10.77.0.1", "[fd00::1]"}));

  subs.RequestAnnounceSubscriptions();
  timers.AdvanceAndRun(0s);
  auto sent = sender.Take();
  ASSERT_EQ(sent.size(), 2u);
  for (const Sent& s : sent) {
    EXPECT_EQ(s.type, ANNOUNCE);
    EXPECT_EQ(s.interval, 1);
    EXPECT_EQ(s.msg.TargetPortIdentity, BROADCAST_PORT_IDENTITY);
  }
  EXPECT_EQ(sent[1].to, "[fd00::1]:320");
  // The IPv6 master's grant finds the subscription made from the configured text.
  subs.ReceiveSignallingMessage(Signalling("fd00::1", kLocal, Grant(ANNOUNCE, 1, 300)));
  // The lookup works although the subscription came from configured text and the reply from a
  // socket address, because both lead to the same key.
  EXPECT_EQ(subs.counters().grants, 1u);

  // Asked again: the unanswered one requests at once with its back-off reset.
  timers.AdvanceAndRun(3s);
  // The unanswered source has repeated its request at 1 s and 3 s by now. Dropping those leaves
  // just what the second call causes.
  sender.Take();
  subs.RequestAnnounceSubscriptions();
  timers.AdvanceAndRun(0s);
  sent = sender.Take();
  EXPECT_EQ(sent.size(), 2u);
  // Both start over from the first back-off step, the granted one too.
  timers.AdvanceAndRun(1s);
  EXPECT_EQ(sender.Take().size(), 2u);
}

TEST_F(NegotiationTest, SubscriptionReport) {
  EXPECT_EQ(subs.GetSubscriptions(), "");
  subs.RenewOrCreate(Ep("10.77.0.1", 320), SYNC, 1s, kMaster);
  timers.AdvanceAndRun(1s);
  // The iteration is 1 because one request has gone out unanswered. The report is compared as a
  // whole, so its tabs and line ends are part of what is fixed here.
  EXPECT_EQ(subs.GetSubscriptions(),
            "\r\nSubscription 1 :\r\n"
            " Type:\t\t\tSync\r\n"
            " Grant time:\t\t1s\r\n"
            " Remote IP:\t\t10.77.0.1\r\n"
            " Remote PortID:\t\t" +
                kMaster.String() +
                "\r\n"
                " Interval (desired):\t-4\r\n"
                " Backoff iteration:\t1\r\n\r\n");
}

TEST(NegotiationStatistics, SignallingCounted) {
  ManualTimerService timers;
  FakeSender sender(&timers);
  std::vector<logging::PTPLoadLogEntry> events;
  Statistics stats(false, false, 0, nullptr, [&](const auto& e) { events.push_back(e); });
  UnicastSubscriptions subs(Config(), sender, timers, logging::Logger("PTP/Client/test"), &stats);
  subs.RenewOrCreate(Ep("10.77.0.1", 320), SYNC, 0s, kMaster);
  timers.AdvanceAndRun(0s);
  subs.ReceiveSignallingMessage(Signalling("10.77.0.1", kLocal, Grant(SYNC, -4, 60)));
  MessageData loopback = Signalling("10.77.0.1", kLocal, Grant(SYNC, -4, 60));
  // Messages from the error queue are looped-back copies of what the port itself sent. This one
  // must be neither applied nor counted, so the incoming count below stays at 1.
  loopback.msg_queue = ERROR_QUEUE;
  subs.ReceiveSignallingMessage(loopback);  // not ours to handle
  subs.CancelAll();
  stats.Log();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Packets.Signalling.In, 1);
  // The two are the request and the cancel, so CancelAll has to come before Log for the second to
  // be counted.
  EXPECT_EQ(events[0].Packets.Signalling.Out, 2);
}

// Timers firing on the service's thread while the port's thread applies grants and another thread
// cancels and recreates: run under ThreadSanitizer in CI.
TEST(NegotiationConcurrency, GrantsCancelsAndTimersTogether) {
  ManualClock clock;
  servo::offsets::ThreadTimerService timers(clock);
  // Without a timer service every send is recorded at time 0, which is enough here because no
  // times are checked.
  FakeSender sender;
  UnicastSubscriptions subs(Config(), sender, timers, logging::Logger("PTP/Client/test"));
  std::atomic<bool> stop{false};
  std::atomic<int> port_rounds{0}, reset_rounds{0};
  std::thread port([&] {
    // One message exercises both paths: a duration of 2 is within the 3 s margin, so Sync renews
    // at once, while a duration of 0 refuses Delay Response. It is built once and just read in the
    // loop.
    const MessageData g =
        Signalling("10.77.0.1", kLocal, Grant(SYNC, -4, 2), Grant(DELAY_RESP, -4, 0));
    while (!stop) {
      subs.ReceiveSignallingMessage(g);
      ++port_rounds;
    }
  });
  std::thread resets([&] {
    while (!stop) {
      subs.RenewOrCreate(Ep("10.77.0.1", 320), SYNC, 0s, kMaster);
      subs.RenewOrCreate(Ep("10.77.0.1", 320), DELAY_RESP, 1s, kMaster);
      subs.UpdateDesiredInterval(SYNC, -3);
      // Cancelling Sync alone makes its subscription come and go under the other threads, while
      // Delay Response stays and is restarted each round.
      subs.CancelForType({SYNC});
      (void)subs.GetSubscriptions();
      ++reset_rounds;
    }
  });
  // Until both threads have had their share (they may start late on a loaded machine).
  for (int i = 0; i < 200 || port_rounds < 100 || reset_rounds < 100; ++i) {
    // Time moves just here, by half a second a step, so at least 100 s of timers fire. Waiting for
    // idle lets the callbacks due at one step finish before the next.
    clock.Advance(500ms);
    timers.AwaitIdle();
  }
  // Both threads use the subscriptions and the timers, so they are joined before the service stops
  // and before the locals are destroyed.
  stop = true;
  port.join();
  resets.join();
  timers.Stop();
  EXPECT_GT(sender.Take().size(), 0u);
}

}  // namespace
}  // namespace quorvane::ptp
