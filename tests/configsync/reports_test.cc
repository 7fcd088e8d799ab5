/*
 * Pins the telemetry and inventory bodies as exact JSON text, so key order, number format and
 * left-out keys are part of the contract. The collectors read from replaceable callbacks, and the
 * tests put lambdas there in place of the servo, the receivers and the host, with a fixed time as
 * the clock. Temperatures are the exception: they come from files below a root directory, here a
 * temporary one. The validity of the servo snapshot decides how much of the telemetry body is
 * filled.
 */
#include "configsync/reports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <utility>

#include "support/temp_dir.h"

namespace quorvane::configsync {
namespace {

namespace fs = std::filesystem;

// 2024-03-05T06:07:08.12Z
TimePoint At() {
  // The extra 120 ms show up as ".12Z" in the bodies: trailing zeros of the fraction are dropped.
  return TimePoint(std::chrono::seconds(1709618828)) + std::chrono::milliseconds(120);
}

// Gives the least a telemetry body needs: a default snapshot, which counts as not valid, a sensor
// root inside the test's own directory and the fixed time. Tests then set just the slots they are
// about.
TelemetrySources Empty(const std::string& root) {
  TelemetrySources s;
  s.snapshot = [] { return servo::offsets::TelemetrySnapshot{}; };
  s.temperature_root = root;
  s.now = At;
  return s;
}

TEST(Telemetry, BeforeTheServoIsReady) {
  test_support::TempDir dir("qv-tele");
  // using_secondary and steering are written even now, while offset_ns and the source keys wait
  // for a valid snapshot.
  EXPECT_EQ(CollectTelemetry(Empty(dir.string())),
            R"({"using_secondary":false,"steering":false,"sampled_at":"2024-03-05T06:07:08.12Z"})");
  TelemetrySources s = Empty(dir.string());
  // With no valid snapshot, steering is taken from this flag.
  s.adjust_clock = true;
  s.sat_counts = [] { return SatCounts{4, 3}; };  // not collected without a valid snapshot
  fs::create_directories(dir / "class/thermal/thermal_zone0");
  std::ofstream(dir / "class/thermal/thermal_zone0/type") << "cpu-thermal\n";
  // The file holds thousandths of a degree: 45678 becomes 45.678 and is written as 45.7. The
  // zone's type marks it as the CPU, so the value appears twice, as cpu_temp_c and in the sensor
  // list.
  std::ofstream(dir / "class/thermal/thermal_zone0/temp") << "45678\n";
  EXPECT_EQ(CollectTelemetry(s), R"({"using_secondary":false,"steering":true,"cpu_temp_c":45.7,)"
                                 R"("temp_sensors":[{"name":"cpu-thermal","temp_c":45.7}],)"
                                 R"("sampled_at":"2024-03-05T06:07:08.12Z"})");
}

TEST(Telemetry, ValidSnapshotWithEveryPart) {
  test_support::TempDir dir("qv-tele");
  TelemetrySources s = Empty(dir.string());
  s.snapshot = [] {
    servo::offsets::TelemetrySnapshot snap;
    snap.Valid = true;
    snap.MedianOffsetNs = 0;  // present even when 0
    snap.SourceProtocol = "ptp";
    snap.SourcesActive = 1;
    snap.Steering = true;
    snap.Sources = {{"ptp", "eth0", -12, "primary", true}};
    return snap;
  };
  // Counts of 0 are written once a source reports them; leaving the keys out means that nothing
  // was reported.
  s.sat_counts = [] { return SatCounts{0, 0}; };
  // The map sorts its keys, so galileo comes before gps in the body whatever the order here.
  s.sats_by_constellation = [] { return std::map<std::string, int>{{"gps", 5}, {"galileo", 3}}; };
  s.bands_report = [] {
    TelemetryGNSSBands b;
    b.uri = "ubx:///dev/ttyS0";
    b.source = "mon";
    b.observed_at = At();
    b.verdict = "ok";
    return std::optional<TelemetryGNSSBands>(b);
  };
  s.holdover_reports = [] {
    // A report without times loses its since and last_read_at keys, but stale and since_observed
    // are still written as false. The roll-up passes over its "unknown" state, so the locked DPLL
    // alone makes "holdover" false.
    HoldoverReport never;
    never.uri = "cg://1";
    never.state = "unknown";
    HoldoverReport locked;
    locked.uri = "cg://1";
    locked.dpll = 1;
    locked.state = "locked";
    locked.since = At();
    locked.last_read_at = At();
    return std::vector<HoldoverReport>{never, locked};
  };
  // The first report says false for jamming and nothing else, the second says nothing. A reported
  // false is written, and the silent spoofing and OSNMA values give no keys.
  std::vector<SecurityReport> latched = {{false, std::nullopt, std::nullopt}, {}};
  // Reading hands the reports over and leaves an empty list behind, so they reach one body only.
  // The capture is by reference because the vector itself must be emptied.
  s.security_reports = [&latched] { return std::exchange(latched, {}); };
  EXPECT_EQ(
      CollectTelemetry(s),
      R"({"offset_ns":0,"source_protocol":"ptp","sources_active":1,"using_secondary":false,)"
      R"("steering":true,"sats_in_view":0,"sats_used":0,"sats_by_constellation":{"galileo":3,"gps":5},)"
      R"("sources":[{"protocol":"ptp","ifname":"eth0","offset_ns":-12,"role":"primary","used":true}],)"
      R"("gnss_bands":[{"uri":"ubx:///dev/ttyS0","source":"mon","observed_at":"2024-03-05T06:07:08.12Z",)"
      R"("verdict":"ok","systems":[]}],)"
      R"("dpll_holdover":[{"uri":"cg://1","dpll":0,"state":"unknown","stale":false,"since_observed":false},)"
      R"({"uri":"cg://1","dpll":1,"state":"locked","stale":false,"since":"2024-03-05T06:07:08.12Z",)"
      R"("last_read_at":"2024-03-05T06:07:08.12Z","since_observed":false}],"holdover":false,)"
      R"("gnss_jamming":false,"sampled_at":"2024-03-05T06:07:08.12Z"})");
  // The latches were read: a second body has no security keys.
  EXPECT_EQ(CollectTelemetry(s).find("gnss_jamming"), std::string::npos);
}

TEST(Telemetry, HoldoverRollUp) {
  auto r = [](std::string state, bool stale) {
    HoldoverReport h;
    h.state = std::move(state);
    h.stale = stale;
    return h;
  };
  // A stale report has no say: the fresh locked one decides and the answer is false.
  EXPECT_EQ(HoldoverFrom({r("holdover", true), r("locked", false)}), false);
  // One fresh holdover is enough, whatever the other DPLLs report.
  EXPECT_EQ(HoldoverFrom({r("holdover", false), r("locked", false)}), true);
  // "unknown" and stale reports leave nothing to judge by. The result is then no value instead of
  // false, just as for an empty list.
  EXPECT_EQ(HoldoverFrom({r("unknown", false), r("holdover", true)}), std::nullopt);
  EXPECT_EQ(HoldoverFrom({}), std::nullopt);
}

TEST(Inventory, BodiesOnThisPlatform) {
  InventorySources s;
  s.now = At;
  s.collect = [] {
    hostinventory::Report r;
    r.primary_address = "192.0.2.10";
    return r;
  };
  auto body = CollectInventory(s);
  ASSERT_TRUE(body.ok());
  // The three lists are written even when empty, unlike gnss_receivers and serial_number, which
  // drop out here.
  EXPECT_EQ(*body, R"({"interfaces":[],"serial_ports":[],"phc_devices":[],)"
                   R"("sampled_at":"2024-03-05T06:07:08.12Z","primary_address":"192.0.2.10"})");

  s.collect = [] {
    hostinventory::Report r;
    r.serial_ports = {"/dev/ttyS0"};
    r.serial_number = "abc";
    hostinventory::Interface i;
    i.name = "eth0";
    i.up = true;
    // Index 0 is a real PHC index and must be written, not taken for an unset one.
    i.phc_index = 0;
    r.interfaces.push_back(i);
    return r;
  };
  s.receiver_identities = [] {
    // The empty second field gets no key in the body.
    return std::vector<hostinventory::GNSSReceiver>{{"ubx:///dev/ttyS0", "", "ZED-F9T", "d", "ff"}};
  };
  EXPECT_EQ(
      *CollectInventory(s),
      R"({"interfaces":[{"hw_timestamping":false,"name":"eth0","phc_index":0,"up":true}],)"
      R"("serial_ports":["/dev/ttyS0"],"phc_devices":[],"sampled_at":"2024-03-05T06:07:08.12Z",)"
      R"("gnss_receivers":[{"device_id":"d","model":"ZED-F9T","sec_uniqid_hex":"ff",)"
      R"("uri":"ubx:///dev/ttyS0"}],"serial_number":"abc"})");
}

}  // namespace
}  // namespace quorvane::configsync
