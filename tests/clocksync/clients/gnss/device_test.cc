// The receiver command surface against the receiver double on a manual clock.
#include "clocksync/clients/gnss/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "clocksync/clients/gnss/ubx/conf.h"
#include "clocksync/clients/gnss/ubx/valset.h"
#include "support/gnss_double.h"
#include "support/gnss_wire.h"
#include "support/log_events.h"
#include "zell/logp.h"

namespace quorvane::gnss {
namespace {

using namespace std::chrono_literals;
using test_support::GnssDouble;
using ubx::Bytes;
using Reaction = GnssDouble::Reaction;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The VALSET keys of a written frame (payload: version, layers, 2 reserved, then items).
uint32_t FirstKey(const GnssDouble::Written& w) {
  return uint32_t{w.bytes[10]} | uint32_t{w.bytes[11]} << 8 | uint32_t{w.bytes[12]} << 16 |
         uint32_t{w.bytes[13]} << 24;
}

// Runs `command` on its own thread and steps the clock by 100 ms each time the command waits
// again, until it returns. Reports its status and how long after its first frame it returned.
struct Outcome {
  ConfirmedCommandStatus status;
  std::chrono::nanoseconds after_write;
};
template <typename Command>
Outcome RunStepped(GnssDouble& dbl, Command command) {
  const uint64_t base = dbl.clock().waits_begun();
  const std::size_t before = dbl.written_count();
  auto fut = std::async(std::launch::async, [&] {
    ConfirmedCommandStatus st = command();
    return std::make_pair(st, dbl.clock().Now());
  });
  dbl.StepUntil(
      base, [&] { return fut.wait_for(0s) == std::future_status::ready; }, 100ms, 200);
  auto [status, at] = fut.get();
  EXPECT_GT(dbl.written_count(), before);
  return {status, at - dbl.written().at(before).at};
}

TEST(ConfirmedCommandTiming, AnswersAndTimeOutsOnTheInjectableClock) {
  struct Case {
    const char* name;
    std::vector<Reaction> script;
    bool raw;  // SendRawUBXConfirmed with a 10 s time-out, else a configuration set (1 s)
    ConfirmedCommandStatus want;
    std::chrono::milliseconds earliest, latest;
  };
  const Case cases[] = {
      {"ack at 300 ms",
       {Reaction::Ack(300ms)},
       false,
       ConfirmedCommandStatus::Success,
       300ms,
       400ms},
      {"nak at 300 ms",
       {Reaction::Nak(300ms)},
       false,
       ConfirmedCommandStatus::Failure,
       300ms,
       400ms},
      {"immediate ack", {Reaction::Ack()}, false, ConfirmedCommandStatus::Success, 0ms, 0ms},
      {"no answer", {Reaction::Silent()}, false, ConfirmedCommandStatus::TimedOut, 1000ms, 1000ms},
      // Answered just inside the time-out: the time-out must not overwrite the answer.
      {"ack at 950 ms",
       {Reaction::Ack(950ms)},
       false,
       ConfirmedCommandStatus::Success,
       950ms,
       1000ms},
      {"raw, 10 s time-out, no answer",
       {Reaction::Silent()},
       true,
       ConfirmedCommandStatus::TimedOut,
       5000ms,
       5000ms},
      {"raw, ack at 2 s",
       {Reaction::Ack(2s)},
       true,
       ConfirmedCommandStatus::Success,
       2000ms,
       2100ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    GnssDouble dbl(clock);
    const Bytes poll = ubx::PollFrame(ubx::UBX_MON, ubx::UBX_MON_VER);
    dbl.Script(c.raw ? ubx::UBX_MON : ubx::UBX_CFG, c.raw ? ubx::UBX_MON_VER : ubx::UBX_CFG_VALSET,
               c.script);
    Outcome o = RunStepped(dbl, [&] {
      if (!c.raw) return dbl.device()->EnableGalileoOSNMA(true);
      Result<ConfirmedCommandStatus> r = dbl.device()->SendRawUBXConfirmed(poll, 10s);
      EXPECT_TRUE(r.ok());
      return r.ok() ? *r : ConfirmedCommandStatus::Queued;
    });
    EXPECT_EQ(o.status, c.want) << String(o.status);
    EXPECT_GE(o.after_write, c.earliest);
    EXPECT_LE(o.after_write, c.latest);
  }
}

TEST(ConfirmedCommand, AnAckToAnotherMessageChangesNothing) {
  ManualClock clock;
  GnssDouble dbl(clock);
  dbl.Script(ubx::UBX_CFG, ubx::UBX_CFG_VALSET,
             {Reaction::Emit({test_support::gnss_wire::AckFrame(true, ubx::UBX_CFG, 0x8B)})});
  Outcome o = RunStepped(dbl, [&] { return dbl.device()->SetOsnmaTimesync(true); });
  EXPECT_EQ(o.status, ConfirmedCommandStatus::TimedOut);
}

TEST(ConfirmedCommand, LayersFollowTheReceiverModel) {
  struct Case {
    int module;
    uint8_t layers;
  };
  for (Case c : {Case{ubx::MODULE_MAX_M10S, 1}, Case{ubx::MODULE_NOT_PROBED, 7},
                 Case{ubx::MODULE_LEA_F9T, 7}}) {
    ManualClock clock;
    GnssDouble dbl(clock, c.module);
    EXPECT_EQ(dbl.device()->EnableGalileoOSNMA(true), ConfirmedCommandStatus::Success);
    ASSERT_EQ(dbl.written_count(), 1u);
    const Bytes f = dbl.written()[0].bytes;
    EXPECT_EQ(f[7], c.layers);
    if (c.module == ubx::MODULE_MAX_M10S) {
      EXPECT_EQ(f, (Bytes{0xB5, 0x62, 0x06, 0x8A, 0x09, 0x00, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00,
                          0x35, 0x10, 0x01, 0xE5, 0x0A}));
    }
    EXPECT_EQ(dbl.device()->LastCommand(), "CfgGalUseOSNMA");
  }
}

TEST(ConfirmedCommand, OnlyAuthenticatedNavDataStopsAtTheFirstRefusal) {
  ManualClock clock;
  GnssDouble dbl(clock);
  dbl.Script(ubx::UBX_CFG, ubx::UBX_CFG_VALSET, {Reaction::Nak()});
  EXPECT_EQ(dbl.device()->SetOnlyAuthenticatedNavData(true), ConfirmedCommandStatus::Failure);
  ASSERT_EQ(dbl.written_count(), 1u);
  EXPECT_EQ(FirstKey(dbl.written()[0]), ubx::conf::CFG_NAVSPG_ONLY_AUTHDATA);

  // Both halves when the first is accepted.
  EXPECT_EQ(dbl.device()->SetOnlyAuthenticatedNavData(true), ConfirmedCommandStatus::Success);
  ASSERT_EQ(dbl.written_count(), 3u);
  EXPECT_EQ(FirstKey(dbl.written()[2]), ubx::conf::CFG_NAV2_NAVSPG_ONLY_AUTHDATA);
}

TEST(ConfirmedCommand, EachConfigurationSetWritesItsKeyAndLogsItsResult) {
  zell::StartLogCapture();
  ManualClock clock;
  GnssDouble dbl(clock);
  auto& d = *dbl.device();
  EXPECT_EQ(d.EnableGalileoOSNMA(true), ConfirmedCommandStatus::Success);
  EXPECT_EQ(d.SetNavspgOnlyAuthdata(false), ConfirmedCommandStatus::Success);
  EXPECT_EQ(d.SetNav2NavspgOnlyAuthdata(true), ConfirmedCommandStatus::Success);
  EXPECT_EQ(d.SetOsnmaTimesync(true), ConfirmedCommandStatus::Success);
  EXPECT_EQ(d.EnableRxmSfrbxOutput(1), ConfirmedCommandStatus::Success);
  EXPECT_EQ(d.EnableMGAAckAiding(true), ConfirmedCommandStatus::Success);
  std::vector<uint32_t> keys;
  for (const auto& w : dbl.written()) keys.push_back(FirstKey(w));
  EXPECT_THAT(
      keys,
      ElementsAre(ubx::conf::CFG_GAL_USE_OSNMA, ubx::conf::CFG_NAVSPG_ONLY_AUTHDATA,
                  ubx::conf::CFG_NAV2_NAVSPG_ONLY_AUTHDATA, ubx::conf::CFG_GAL_OSNMA_TIMESYNC,
                  ubx::conf::CFG_MSGOUT_UBX_RXM_SFRBX_UART1, ubx::conf::CFG_NAVSPG_ACKAIDING));
  EXPECT_EQ(d.LastCommand(), "CfgNavspgAckAiding");
  const auto logs = test_support::TakeCapturedMessages();
  EXPECT_THAT(logs, Contains("CFG-GAL-USE_OSNMA set to true. Cmd: Success"));
  EXPECT_THAT(logs, Contains("CFG-NAVSPG-ONLY_AUTHDATA set to false. Cmd: Success"));
  EXPECT_THAT(logs, Contains("CFG-NAV2-NAVSPG_ONLY_AUTHDATA set to true. Cmd: Success"));
  EXPECT_THAT(logs, Contains("CFG-GAL-OSNMA_TIMESYNC set to true. Cmd: Success"));
}

TEST(ConfirmedCommand, ConcurrentCommandsRunOneAfterTheOther) {
  ManualClock clock;
  GnssDouble dbl(clock);
  dbl.Script(ubx::UBX_CFG, ubx::UBX_CFG_VALSET, {Reaction::Ack(300ms), Reaction::Ack()});
  const uint64_t base = clock.waits_begun();
  std::atomic<bool> first_done{false};
  Clock::Mono first_returned{};
  std::thread first([&] {
    EXPECT_EQ(dbl.device()->EnableGalileoOSNMA(true), ConfirmedCommandStatus::Success);
    first_returned = clock.Now();
    first_done = true;
  });
  ASSERT_TRUE(dbl.AwaitWritten(1));
  std::thread second(
      [&] { EXPECT_EQ(dbl.device()->SetOsnmaTimesync(true), ConfirmedCommandStatus::Success); });
  // The second command is parked on the first; nothing is written while the first waits.
  dbl.StepUntil(
      base, [&] { return first_done.load(); }, 100ms, 20);
  first.join();
  second.join();
  const auto w = dbl.written();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(FirstKey(w[1]), ubx::conf::CFG_GAL_OSNMA_TIMESYNC);
  EXPECT_GE(w[1].at, first_returned);
  EXPECT_GE(w[1].at - w[0].at, 300ms);
}

TEST(RawFrames, WithoutOrWithAFailingLink) {
  zell::StartLogCapture();
  ManualClock clock;
  GnssDouble dbl(clock);
  UbloxGNSSDevice bare("gnss9", clock, logging::Logger("GNSS"));
  const Bytes poll = ubx::PollFrame(ubx::UBX_MON, ubx::UBX_MON_VER);

  EXPECT_EQ(bare.SendRawUBX(poll).message(), "serial port not initialized");
  // A confirmed command without a link: logged as a failed write, then it times out.
  const uint64_t base = clock.waits_begun();
  auto fut = std::async(std::launch::async, [&] { return bare.SetOsnmaTimesync(true); });
  dbl.StepUntil(
      base, [&] { return fut.wait_for(0s) == std::future_status::ready; }, 100ms, 100);
  EXPECT_EQ(fut.get(), ConfirmedCommandStatus::TimedOut);
  EXPECT_THAT(test_support::TakeCapturedMessages(),
              Contains("error writing to serial port: serial port not initialized\\n"));

  dbl.FailWrites(1);
  EXPECT_EQ(dbl.device()->SendRawUBX(poll).message(),
            "failed to write to serial port: input/output error");
  EXPECT_TRUE(dbl.device()->SendRawUBX(poll).ok());
  ASSERT_EQ(dbl.written_count(), 1u);
  EXPECT_EQ(dbl.written()[0].bytes, poll);
}

TEST(RawFrames, NewRawUBXMessageChecksOnlyLengthAndSync) {
  const Bytes seven = {0xB5, 0x62, 0x0A, 0x04, 0x00, 0x00, 0x0E};
  const Bytes bad_sync = {0xB5, 0x63, 0x0A, 0x04, 0x00, 0x00, 0x0E, 0x34};
  const Bytes bad_sum = {0xB5, 0x62, 0x0A, 0x04, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(ubx::NewRawUBXMessage(seven).message(), "UBX message too short: 7 bytes (minimum 8)");
  EXPECT_EQ(ubx::NewRawUBXMessage(bad_sync).message(), "invalid UBX sync bytes: 0xB5 0x63");

  ManualClock clock;
  GnssDouble dbl(clock);
  Result<ConfirmedCommandStatus> refused = dbl.device()->SendRawUBXConfirmed(seven, 1s);
  EXPECT_EQ(refused.message(), "invalid UBX message: UBX message too short: 7 bytes (minimum 8)");
  EXPECT_EQ(dbl.written_count(), 0u);
  // A wrong checksum goes out unchanged.
  dbl.Script(ubx::UBX_MON, ubx::UBX_MON_VER, {Reaction::Ack()});
  Result<ConfirmedCommandStatus> sent = dbl.device()->SendRawUBXConfirmed(bad_sum, 1s);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, ConfirmedCommandStatus::Success);
  ASSERT_EQ(dbl.written_count(), 1u);
  EXPECT_EQ(dbl.written()[0].bytes, bad_sum);
}

// A message that cannot be serialised is refused before anything is sent.
class EmptyMessage : public ubx::UBXMessage {
 public:
  ubx::UBXMessageHeader GetHeader() const override { return {}; }
  Bytes ToBytes() const override { return {}; }
};

TEST(ConfirmedCommand, UnencodableMessageFailsWithoutWriting) {
  zell::StartLogCapture();
  ManualClock clock;
  GnssDouble dbl(clock);
  EmptyMessage m;
  ConfirmedCommand cmd{&m, ConfirmedCommandStatus::Queued, 1s};
  EXPECT_EQ(dbl.device()->ProcessConfirmedCommand(cmd), ConfirmedCommandStatus::Failure);
  EXPECT_EQ(dbl.written_count(), 0u);
  const auto logs = test_support::TakeCapturedMessages();
  ASSERT_FALSE(logs.empty());
  EXPECT_THAT(logs.back(), HasSubstr("unable to encode ubx messsage: "));
}

TEST(DeviceState, ResetDSMAuthAndBridgeFlag) {
  ManualClock clock;
  GnssDouble dbl(clock);
  auto& d = *dbl.device();
  SecOsnmaWindowSummary w{5, true, true, {ubx::UBXSecOsnmaSVAuth{1, 2, true, 11}}};
  d.SetSecOsnmaWindow(w, true);
  d.ResetOSNMADSMAuthLatched();
  EXPECT_FALSE(d.DSMAuthLatched());
  const SecOsnmaWindowSummary s = d.SecuritySnapshot().OsnmaWindowSummary;
  EXPECT_FALSE(s.DSMAuth);
  EXPECT_EQ(s.AuthSVs, 5);
  EXPECT_TRUE(s.TeslaAuth);
  ASSERT_EQ(s.SVAuth.size(), 1u);
  EXPECT_EQ(s.SVAuth[0].SvId, 11);

  d.LatchSecurity(SecurityCondition::kJamming, true);
  d.SetOSNMABridgeActive(true);
  EXPECT_TRUE(d.OSNMABridgeActive());
  EXPECT_TRUE(d.TakeSecurityLatches().jam_yes);
  d.LatchSecurity(SecurityCondition::kSpoofing, false);
  d.SetOSNMABridgeActive(false);
  EXPECT_FALSE(d.TakeSecurityLatches().spoof_no);
}

TEST(Tables, StatusTextsAndNames) {
  EXPECT_EQ(String(ConfirmedCommandStatus::TimedOut), "Timed Out");
  EXPECT_EQ(String(static_cast<ConfirmedCommandStatus>(7)), "Unknown");
  EXPECT_EQ(GNSSTalker("GB"), "BeiDou");
  EXPECT_EQ(GNSSTalker("GI"), "NavIC (IRNSS)");
  EXPECT_EQ(GNSSTalker("GX"), "Unknown GNSS System");
  EXPECT_EQ(GNSSConstellations().at("glonass"), 32u);
}

TEST(Callbacks, ReportsReachTheirSlotAndAClearedSlotDropsThem) {
  ManualClock clock;
  GnssDouble dbl(clock);
  std::vector<uint8_t> acks;
  int pvt_sv = -1;
  dbl.device()->SetMGAAckCallback([&](const ubx::UBXMGAAckPayload& p) { acks.push_back(p.MsgId); });
  dbl.device()->SetNavPvtCallback([&](const ubx::UBXNavPvtPayload& p) { pvt_sv = p.NumSV; });
  ubx::UBXNavPvtPayload pvt;
  pvt.NumSV = 9;
  namespace wire = test_support::gnss_wire;
  ASSERT_TRUE(dbl.Emit(wire::Frame(ubx::UBX_NAV, ubx::UBX_NAV_PVT, wire::NavPvtPayload(pvt))).ok());
  ASSERT_TRUE(dbl.Emit(wire::MGAAckFrame(0, 1, 0x02)).ok());
  EXPECT_EQ(pvt_sv, 9);
  EXPECT_EQ(dbl.device()->SatsUsedCount(), 9);
  EXPECT_THAT(acks, ElementsAre(0x02));
  dbl.device()->SetMGAAckCallback(nullptr);
  ASSERT_TRUE(dbl.Emit(wire::MGAAckFrame(1, 0, 0x40)).ok());
  EXPECT_EQ(acks.size(), 1u);
  // MON-VER sets the model the layers follow.
  ASSERT_TRUE(dbl.Emit(wire::Frame(ubx::UBX_MON, ubx::UBX_MON_VER,
                                   wire::MonVerPayload("ROM SPG 5.10", "000A0000",
                                                       {"PROTVER=34.10", "MOD=MAX-M10S"})))
                  .ok());
  EXPECT_EQ(dbl.device()->Module(), ubx::MODULE_MAX_M10S);
}

TEST(Hooks, CLIHandlersAreStoredAndCleared) {
  int calls = 0;
  SetOSNMACLIHandlers(
      [&] {
        ++calls;
        return OkStatus();
      },
      [] { return Status(MakeError("no")); });
  auto [enable, disable] = OSNMACLIHandlers();
  ASSERT_TRUE(enable && disable);
  EXPECT_TRUE(enable().ok());
  EXPECT_EQ(disable().message(), "no");
  EXPECT_EQ(calls, 1);
  SetOSNMACLIHandlers(nullptr, nullptr);
  EXPECT_FALSE(OSNMACLIHandlers().first);
}

}  // namespace
}  // namespace quorvane::gnss
