// The receivers' reports in the telemetry and inventory bodies, with a receiver double registered.
#include "configsync/receiver_sources.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "clocksync/clients/gnss/reports.h"
#include "support/gnss_double.h"
#include "support/gnss_wire.h"
#include "support/temp_dir.h"

namespace quorvane::configsync {
namespace {

using namespace std::chrono_literals;
namespace ubx = gnss::ubx;
namespace wire = test_support::gnss_wire;

TEST(ReceiverSources, EmptyWithoutAReceiver) {
  test_support::TempDir dir("rs");
  TelemetrySources src;
  // An empty directory as the sensor root keeps the readings of the machine that runs the test out
  // of the body.
  src.temperature_root = dir.string();
  // The position file named here does not exist, which must read as no PPP report and not as a
  // failure.
  AddReceiverSources(src, SystemClock(), (dir / "none.json").string());
  const auto body = nlohmann::json::parse(CollectTelemetry(src));
  // With no receiver the keys are left out, not written as 0, false or an empty list.
  for (const char* key : {"sats_in_view", "sats_by_constellation", "ppp_receivers", "gnss_bands",
                          "gnss_jamming", "gnss_spoofing", "gnss_osnma_failed"}) {
    EXPECT_FALSE(body.contains(key)) << key;
  }
  InventorySources inv;
  AddReceiverSources(inv);
  Result<std::string> text = CollectInventory(inv);
  ASSERT_TRUE(text.ok());
  EXPECT_FALSE(nlohmann::json::parse(*text).contains("gnss_receivers"));
}

TEST(ReceiverSources, ReceiverReportsFillTheirSlots) {
  test_support::TempDir dir("rs");
  const std::string position = (dir / "gnss_position.json").string();
  // The temporary stream closes at the end of the statement, so the whole text is on disk before a
  // body is collected.
  std::ofstream(position) << R"({"PPP":{"Day":"2026-12-17","Tier":"final","Verdict":"good",
      "AppliedAt":"2026-12-17T10:00:00Z","HighPrecisionHonoured":true}})";
  ManualClock clock;
  test_support::GnssDouble dbl(clock);
  dbl.RegisterAsClient({.Protocol = "ubx", .Model = "LEA-F9T", .DeviceID = "F9T-1"});
  dbl.device()->SetUniqueID("F9T-1", "");
  dbl.device()->SetSatInView("GA-11", {"gnss0", "Galileo", "GA"});
  ubx::UbxRawxMeas e1, e5;
  e1.GnssId = e5.GnssId = ubx::GnssGalileo;
  // Both measurements belong to Galileo satellite 11 and differ in SigId, so the band report has
  // two signals of one satellite to judge.
  e1.SvId = e5.SvId = 11;
  e5.SigId = 4;
  ASSERT_TRUE(dbl.Emit(wire::RawxFrame({e1, e5})).ok());
  ubx::UBXSecSigPayload sig;
  sig.JamDetEnabled = true;
  sig.JammingState = 3;
  ASSERT_TRUE(dbl.Emit(wire::Frame(ubx::UBX_SEC, ubx::UBX_SEC_SIG, wire::SecSigPayload(sig))).ok());
  // The observations are 30 s old at the first body and still give a band report. After the later
  // 120 s they are 150 s old and give none, so the age limit lies between the two.
  dbl.Advance(30s);

  TelemetrySources src;
  src.temperature_root = dir.string();
  // Satellite counts are collected with a valid snapshot only; a default one would leave both sats
  // keys out.
  src.snapshot = [] {
    servo::offsets::TelemetrySnapshot s;
    s.Valid = true;
    return s;
  };
  // This must be the clock that drives the double, since the age of an observation is judged
  // against it.
  AddReceiverSources(src, clock, position);
  auto body = nlohmann::json::parse(CollectTelemetry(src));
  EXPECT_EQ(body["sats_in_view"], 1);
  EXPECT_EQ(body["sats_by_constellation"]["Galileo"], 1);
  ASSERT_EQ(body["gnss_bands"].size(), 1u);
  EXPECT_EQ(body["gnss_bands"][0]["verdict"], "pass");
  EXPECT_EQ(body["gnss_bands"][0]["device_id"], "F9T-1");
  ASSERT_EQ(body["ppp_receivers"].size(), 1u);
  EXPECT_EQ(body["ppp_receivers"][0]["source"], "ppp");
  EXPECT_EQ(body["ppp_receivers"][0]["applied"]["verdict"], "good");
  EXPECT_EQ(body["gnss_jamming"], true);

  // The latches went with the first body; stale observations give no band report.
  dbl.Advance(120s);
  body = nlohmann::json::parse(CollectTelemetry(src));
  EXPECT_FALSE(body.contains("gnss_jamming"));
  EXPECT_FALSE(body.contains("gnss_bands"));

  // Identities do not go stale as observations do: the receiver is still listed 150 s after its
  // last frame.
  InventorySources inv;
  AddReceiverSources(inv);
  Result<std::string> text = CollectInventory(inv);
  ASSERT_TRUE(text.ok());
  const auto receivers = nlohmann::json::parse(*text)["gnss_receivers"];
  ASSERT_EQ(receivers.size(), 1u);
  EXPECT_EQ(receivers[0]["device_id"], "F9T-1");
  EXPECT_EQ(receivers[0]["uri"], "gnss0");
}

}  // namespace
}  // namespace quorvane::configsync
