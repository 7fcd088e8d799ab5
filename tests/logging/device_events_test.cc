/*
 * Logs entries for external devices, PTP load, mesh peers and temperatures, and checks the JSON
 * tree of the queued event. Each test fills an entry, calls Log and drains the queue before the
 * next check, since all kinds share one process-wide queue. Optional parts are tested both filled
 * and empty, because an empty part usually leaves its key out. The last test turns pruning on to
 * show which kinds are thinned and that different devices are counted apart.
 */
#include "logging/device_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "event_capture.h"

namespace quorvane::logging {
namespace {

using ::testing::ElementsAre;
using testing::EventTest;
using ::testing::IsEmpty;
using testing::Json;

class DeviceEventsTest : public EventTest {};

TEST_F(DeviceEventsTest, ExternalSwitch) {
  // The absolute offset is derived from the signed one, so -250 yields absoffset 250 beside the
  // original value.
  ExternalDeviceLogEntry e{"sw1",      "10.0.0.1", "aa:bb", "ptp",
                           "Switch 1", "arista",   -250,    100,
                           3,          1,          "cc:dd", {{"Et1", "master"}, {"Et2", "slave"}}};
  e.Log();
  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Json(events[0].fields),
            R"j({"clock_sync":{"external_device":{"absoffset":250,"clockid":"aa:bb",)j"
            R"j("displayname":"Switch 1","gm_clockid":"cc:dd","host":"10.0.0.1","master_ports":3,)j"
            R"j("offset":-250,"oneway_delay":100,"ports":{"Et1":"master","Et2":"slave"},)j"
            R"j("protocol":"ptp","slave_ports":1,"type":"arista","uri":"sw1"}}})j");
  EXPECT_EQ(events[0].timestamp, testing::kEventTime);
}

TEST_F(DeviceEventsTest, ExternalSwitchWithoutPortsAndMinimalOffset) {
  ExternalDeviceLogEntry e;
  e.DeviceName = "sw2";
  // The size of INT64_MIN is one more than a signed 64-bit integer can hold, so the absolute
  // offset is limited to the largest value, 9223372036854775807. The signed offset is still
  // published exactly. A device without ports gets an empty object, not null.
  e.Offset = INT64_MIN;
  e.Log();
  const auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  const auto& device = events[0].fields["clock_sync"]["external_device"];
  EXPECT_EQ(Json(device["ports"]), "{}");
  EXPECT_EQ(Json(device["absoffset"]), "9223372036854775807");
  EXPECT_EQ(Json(device["offset"]), "-9223372036854775808");
}

TEST_F(DeviceEventsTest, OcpTapSensorLeavesTypeOut) {
  // The fourth value, "ocp", is the type. It is filled in here to prove that it does not reach the
  // event.
  ExternalDeviceOcpTapTempSensorLogEntry{"tap1", "/dev/ttyS5", "eth0", "ocp", 45, 10'000'000}.Log();
  EXPECT_EQ(TakeOne(),
            R"j({"clock_sync":{"external_device":{"device":"/dev/ttyS5","freq":10000000,)j"
            R"j("interface":"eth0","temp":45,"uri":"tap1"}}})j");
}

TEST_F(DeviceEventsTest, GrandmasterParts) {
  ExternalGMDeviceLogEntry gm{.Host = "10.0.0.2", .DeviceName = "gm1", .Type = "orolia"};
  gm.Gnss = GNSS{"3D fix", "3D", 12};
  gm.Log();
  EXPECT_EQ(TakeOne(), R"j({"clock_sync":{"external_device":{"displayname":"gm1 (10.0.0.2)",)j"
                       R"j("gnss":{"description":"3D fix","mode":"3D","sats_in_view":12},)j"
                       R"j("host":"10.0.0.2","type":"orolia","uri":"gm1"}}})j");

  // The same entry is logged again, so the old part has to be cleared or the gnss key would appear
  // a second time.
  gm.Gnss.reset();
  gm.Osc = Oscillator{"Locked", 2, "locked to GNSS", -3};
  gm.Ptp = PTP_GM{"Master", 6, "ee:ff", true, false, 4};
  gm.Log();
  EXPECT_EQ(
      TakeOne(),
      R"j({"clock_sync":{"external_device":{"displayname":"gm1 (10.0.0.2)","host":"10.0.0.2",)j"
      R"j("osc":{"description":"locked to GNSS","offset":-3,"state":"Locked","state_id":2},)j"
      R"j("ptp":{"clockid":"ee:ff","serving_multicast":true,"serving_unicast":false,)j"
      R"j("state":"Master","state_id":6,"unicast_clients":4},"type":"orolia","uri":"gm1"}}})j");
}

// Builds a server load without client details. The packet counters run from 1 to 16 as in and out
// pairs, so a swapped message type or direction changes the JSON. Their order is announce, sync,
// follow-up, delay request, delay response, signalling, management and irrelevant multicast.
// Subscriptions are announce, sync and delay request.
PTPLoadLogEntry ServerLoad() {
  PTPLoadLogEntry e;
  e.URI = "ptp/server/domain0";
  e.IsBMC = true;
  e.ServeUnicast = true;
  e.Packets = {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}, {11, 12}, {13, 14}, {15, 16}};
  e.Subscriptions = {2, 9, 5};
  return e;
}

TEST_F(DeviceEventsTest, PtpLoadWithoutOriginOrAnnounced) {
  // No client field is set, so there is no origin key, and the unset Announced leaves its key out
  // too. Domain 0 is a real value and stays. The URI is capitalised after each slash.
  ServerLoad().Log();
  EXPECT_EQ(TakeOne(),
            R"j({"clock_sync":{"host":{"ptpstats":{"domain":0,"is_bmc":true,"packets":{)j"
            R"j("announce":{"in":1,"out":2},"delay_req":{"in":7,"out":8},)j"
            R"j("delay_resp":{"in":9,"out":10},"follow_up":{"in":5,"out":6},)j"
            R"j("irrelevant_multicast":{"in":15,"out":16},"management":{"in":13,"out":14},)j"
            R"j("signalling":{"in":11,"out":12},"sync":{"in":3,"out":4}},)j"
            R"j("serve_multicast":false,"serve_unicast":true,)j"
            R"j("subscriptions":{"announce":2,"delay_req":5,"sync":9},)j"
            R"j("uri":"Ptp/Server/Domain0"}}}})j");
}

TEST_F(DeviceEventsTest, PtpLoadOriginAndAnnounced) {
  PTPLoadLogEntry e = ServerLoad();
  e.Domain = 24;
  e.ClientType = "unicast";
  e.ClientIface = "eth1";
  e.ClientIdentifier = "id7";
  // The hexadecimal inputs come out as decimal JSON numbers: 0x21 is 33, 0x4e5d is 20061 and 0x20
  // is 32. Among the flags only the second, frequency traceable, is false, so a mix-up with it
  // would show.
  e.Announced = PTPAnnounced{6, 0x21, 0x4e5d, 0x20, true, false, true, true, 37};
  e.Log();
  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  const auto& stats = events[0].fields["clock_sync"]["host"]["ptpstats"];
  EXPECT_EQ(Json(stats["domain"]), "24");
  // Empty description and VLAN 0 are left out.
  EXPECT_EQ(Json(stats["origin"]), R"j({"identifier":"id7","interface":"eth1","type":"unicast"})j");
  EXPECT_EQ(Json(stats["announced"]),
            R"j({"clock_accuracy":33,"clock_class":6,"current_utc_offset":37,)j"
            R"j("current_utc_offset_valid":true,"frequency_traceable":false,)j"
            R"j("offset_scaled_log_variance":20061,"ptp_timescale":true,"time_source":32,)j"
            R"j("time_traceable":true})j");

  // Adding a description and a VLAN to the same entry brings in exactly these two keys.
  e.ClientDescription = "edge";
  e.ClientVlan = 100;
  e.Log();
  events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Json(events[0].fields["clock_sync"]["host"]["ptpstats"]["origin"]),
            R"j({"description":"edge","identifier":"id7","interface":"eth1","type":"unicast",)j"
            R"j("vlan":100})j");
}

TEST(PtpAnnouncedTest, String) {
  // Accuracy and time source are printed as two hexadecimal digits, so 254 becomes 0xfe and 5
  // below becomes 0x05. The third value, the variance, is not in the text. The extra parentheses
  // keep the macro from splitting its argument at the commas inside the braces.
  EXPECT_EQ((PTPAnnounced{248, 254, 0xffff, 0xa0, false, false, true, false, 37}.String()),
            "clockClass 248, clockAccuracy 0xfe, timeSource 0xa0, timeTraceable 0, "
            "frequencyTraceable 0, ptpTimescale 1, currentUtcOffsetValid 0, currentUtcOffset 37");
  EXPECT_EQ((PTPAnnounced{6, 5, 0, 0, true, true, false, true, -1}.String()),
            "clockClass 6, clockAccuracy 0x05, timeSource 0x00, timeTraceable 1, "
            "frequencyTraceable 1, ptpTimescale 0, currentUtcOffsetValid 1, currentUtcOffset -1");
}

TEST(PtpSubscriptionsTest, GetMaxSubscriptions) {
  // The largest count is placed second and then third, so a result that looked at the announce
  // count alone would fail. Without subscriptions the maximum is 0.
  EXPECT_EQ((PTPSubscriptions{2, 9, 5}.GetMaxSubscriptions()), 9);
  EXPECT_EQ((PTPSubscriptions{0, 0, 3}.GetMaxSubscriptions()), 3);
  EXPECT_EQ((PTPSubscriptions{}.GetMaxSubscriptions()), 0);
}

TEST_F(DeviceEventsTest, Velmesh) {
  VelmeshMeshLatencyLogEntry{"node-a", "QmPeer", "direct", 3}.Log();
  EXPECT_EQ(TakeOne(),
            R"j({"clock_sync":{"host":{"velmesh":{"latency":{"distance":3,"id":"QmPeer",)j"
            R"j("name":"node-a","type":"direct"}}}}})j");

  // The distances are floats and must print in their short form. Widened to double without care,
  // 1.4f would appear as 1.39999997 and more digits.
  VelmeshPeerLogEntry{"node-a", "/ip4/127.0.0.1/tcp/4001", "QmPeer", 1.4f, 0.1f, true}.Log();
  EXPECT_EQ(TakeOne(),
            R"j({"clock_sync":{"host":{"velmesh":{"peer":{"addr":"/ip4/127.0.0.1/tcp/4001",)j"
            R"j("distance":1.4,"eos":0.1,"id":"QmPeer","monitor_only":true,"name":"node-a"}}}}})j");
}

TEST_F(DeviceEventsTest, TemperatureKeysOnlyWhenPresent) {
  // A missing CPU value leaves out cpu_c, and an empty sensor list below leaves out sensors. The
  // whole number 38 is printed without a decimal point.
  SystemTemperatureLogEntry{std::nullopt, {{"acpitz", 41.5}, {"nvme", 38}}}.Log();
  EXPECT_EQ(TakeOne(), R"j({"system":{"temperature":{"sensors":[{"name":"acpitz","temp_c":41.5},)j"
                       R"j({"name":"nvme","temp_c":38}]}}})j");
  SystemTemperatureLogEntry{55.25, {}}.Log();
  EXPECT_EQ(TakeOne(), R"j({"system":{"temperature":{"cpu_c":55.25}}})j");
}

TEST_F(DeviceEventsTest, PruningByEachKindsKey) {
  // Factor 2 drops the first event of a key and publishes the second. If sw1 and sw2 shared a
  // count, sw2 would already be published in the first round.
  Prune(2);
  // Each call logs one event of two different keys; only the second round is published.
  auto round = [] {
    ExternalDeviceLogEntry{.DeviceName = "sw1"}.Log();
    ExternalDeviceLogEntry{.DeviceName = "sw2"}.Log();
    ExternalGMDeviceLogEntry{.DeviceName = "gm1"}.Log();
    ExternalDeviceOcpTapTempSensorLogEntry{.DeviceName = "tap1"}.Log();
    PTPLoadLogEntry{.URI = "ptp/server/domain0"}.Log();
    VelmeshMeshLatencyLogEntry{.ID = "QmA"}.Log();
    VelmeshPeerLogEntry{.Name = "node-b"}.Log();
  };
  round();
  EXPECT_THAT(TakeEvents(), IsEmpty());
  round();
  EXPECT_EQ(TakeEvents().size(), 7u);

  // Temperatures are never pruned.
  SystemTemperatureLogEntry{.CPUC = 20.0}.Log();
  EXPECT_EQ(TakeEvents().size(), 1u);
}

}  // namespace
}  // namespace quorvane::logging
