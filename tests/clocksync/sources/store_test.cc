#include "clocksync/sources/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "logging/stdout_sink.h"
#include "support/log_events.h"

namespace quorvane::sources {
namespace {

using test_support::ClearLogEvents;
using test_support::TakeLogMessages;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

config::ClockConfig Clock(std::string protocol) {
  config::ClockConfig c;
  c.protocol = std::move(protocol);
  return c;
}

config::ClockConfig Ntp(std::string ip) {
  auto c = Clock("ntp");
  c.ip = std::move(ip);
  return c;
}

config::ClockConfig Ptp(std::uint8_t domain, std::vector<std::string> masters = {}) {
  auto c = Clock("ptp");
  c.domain = domain;
  c.unicast_master_table = std::move(masters);
  return c;
}

struct Stored {
  int index;
  int clock_type;
  int device_variant;
  std::string uri;
  bool operator==(const Stored&) const = default;
};

std::vector<Stored> Contents(const TimeSourceStore& store) {
  std::vector<Stored> out;
  for (const auto& [hash, ts] : store.GetSources()) {
    EXPECT_EQ(hash, HashClockConfig(ts.external_clock_config));
    out.push_back({ts.index, ts.clock_type, ts.device_variant, ts.uri});
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.index < b.index; });
  return out;
}

std::set<int> Enabled(const TimeSourceStore& store, bool variants) {
  std::set<int> out;
  for (int i = 0; i < 9; ++i) {
    if (variants ? store.IsDeviceVariantEnabled(i) : store.IsClockProtocolEnabled(i)) out.insert(i);
  }
  return out;
}

std::string Created(std::string desc) { return "[Sources/Store]: Time source created: " + desc; }

TEST(TimeSourceStore, GeneratesSourcesFromConfiguration) {
  struct Case {
    std::string name;
    std::vector<config::ClockConfig> primary, secondary;
    std::vector<Stored> stored;
    std::set<int> protocols, variants;
    std::vector<std::string> lines;
  };
  auto disabled = Ntp("10.0.0.9");
  disabled.disable = true;
  auto layer2 = Ptp(0);
  layer2.use_layer2 = true;
  layer2.interface = "lo";
  auto oscillator = Clock("fallback");
  oscillator.pps.input = {"eth0", 2, 1, 0, "", false};
  oscillator.pps.output = {"eth1", 4, 3, 0, "", false};
  auto mini = Clock("quorvane_halvecta_mini");
  mini.device = "/dev/ttyS1";
  mini.baud = 115200;
  auto timecard = Clock("ocp_timecard");
  timecard.ocp_device = 1;
  auto corvex = Clock("quorvane_open_corvex_mini_pt_v3");
  corvex.device = "/dev/ttyS2";
  corvex.baud = 9600;
  auto lite = Clock("quorvane_open_corvex_lite_pt");
  lite.device = "/dev/ttyS3";  // not part of this variant's description
  auto ip_a = Ptp(23);
  ip_a.ip = "10.0.0.1";
  auto ip_b = Ptp(3);
  ip_b.ip = "10.0.0.12";

  std::vector<Case> cases = {
      {"ptp primary and ntp secondary",
       {Ptp(0, {"10.0.0.1", "10.0.0.2"})},
       {Ntp("127.0.0.1")},
       {{1, PRIMARY, 0, ""}, {2, SECONDARY, 0, ""}},
       {PTP, NTP},
       {},
       {Created("Index 1. Protocol: ptp. Domain: 0. Unicast master table: 10.0.0.1, 10.0.0.2"),
        Created("Index 2. Protocol: ntp. Host(s): 127.0.0.1")}},
      {"disabled entry takes no index",
       {disabled, Ntp("10.0.0.1")},
       {},
       {{1, PRIMARY, 0, ""}},
       {NTP},
       {},
       {Created("Index 1. Protocol: ntp. Host(s): 10.0.0.1")}},
      {"identical entries keep the later one",
       {Ntp("10.0.0.1"), Ntp("10.0.0.1")},
       {},
       {{2, PRIMARY, 0, ""}},
       {NTP},
       {},
       {Created("Index 1. Protocol: ntp. Host(s): 10.0.0.1"),
        Created("Index 2. Protocol: ntp. Host(s): 10.0.0.1")}},
      {"same domain with different master tables",
       {Ptp(5, {"10.0.0.1"})},
       {Ptp(5, {"10.0.0.2"})},
       {{1, PRIMARY, 0, ""}, {2, SECONDARY, 0, ""}},
       {PTP},
       {},
       {Created("Index 1. Protocol: ptp. Domain: 5. Unicast master table: 10.0.0.1"),
        Created("Index 2. Protocol: ptp. Domain: 5. Unicast master table: 10.0.0.2")}},
      {"field boundaries do not collide",
       {ip_a, ip_b},
       {},
       {{1, PRIMARY, 0, ""}, {2, PRIMARY, 0, ""}},
       {PTP},
       {},
       {Created("Index 1. Protocol: ptp. Domain: 23."),
        Created("Index 2. Protocol: ptp. Domain: 3.")}},
      {"layer 2 and interface are refused for ptp",
       {layer2},
       {},
       {{1, PRIMARY, 0, ""}},
       {PTP},
       {},
       {"[Sources/Store]: PTP-over-ethernet (L2) is not supported on Windows. Reverting to PTP "
        "over IP/UDP (L4)",
        "[Sources/Store]: Specifying interface is not supported on Windows. Removing lo",
        Created("Index 1. Protocol: ptp. Domain: 0.")}},
      {"oscillator enables pps too",
       {oscillator},
       {},
       {{1, PRIMARY, 0, ""}},
       {PPS, OSCILLATOR},
       {},
       {Created("Index 1. Protocol: oscillator. Config: in/eth0/1/2-out/eth1/3/4")}},
      {"boards",
       {mini, timecard},
       {corvex, lite},
       {{1, PRIMARY, DV_QUORVANE_OPEN_HALVECTA_MINI, ""},
        {2, PRIMARY, DV_OCP_TIMECARD, ""},
        {3, SECONDARY, DV_QUORVANE_OPEN_CORVEX_MINI_PT_V3, "OpenCorvexV3/PT/Client"},
        {4, SECONDARY, DV_QUORVANE_OPEN_CORVEX_LITE_PT, "OpenCorvexLite/PT/Client"}},
       {NMEA},
       {DV_OCP_TIMECARD, DV_QUORVANE_OPEN_HALVECTA_MINI, DV_QUORVANE_OPEN_CORVEX_MINI_PT_V3,
        DV_QUORVANE_OPEN_CORVEX_LITE_PT},
       {Created("Index 1. Protocol: nmea (quorvane_openhalvecta_mini). DeviceName: /dev/ttyS1. "
                "Baud 115200"),
        Created("Index 2. Protocol: nmea (ocp_timecard). Device Directory: "
                "/sys/class/timecard/ocp1."),
        Created("Index 3. Protocol: nmea (quorvane_open_corvex_mini_pt_v3). DeviceName: "
                "/dev/ttyS2. Baud 9600"),
        Created("Index 4. Protocol: nmea (quorvane_open_corvex_lite_pt)")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.clock_sync.primary_clocks = c.primary;
    cfg.clock_sync.secondary_clocks = c.secondary;
    TimeSourceStore store(cfg);
    ClearLogEvents();
    store.GenerateTimeSourcesFromConfig();
    EXPECT_THAT(TakeLogMessages(), ElementsAreArray(c.lines));
    EXPECT_EQ(Contents(store), c.stored);
    EXPECT_EQ(Enabled(store, false), c.protocols);
    EXPECT_EQ(Enabled(store, true), c.variants);
    EXPECT_FALSE(store.IsPTPPeerDelayMulticastEnabled());
    EXPECT_TRUE(store.MulticastIfnames().empty());
  }
}

TEST(TimeSourceStore, RefusedPtpSettingsAreDroppedBeforeHashing) {
  config::Config cfg;
  auto with_interface = Ptp(7);
  with_interface.interface = "eth0";
  cfg.clock_sync.primary_clocks = {with_interface, Ptp(7)};
  TimeSourceStore store(cfg);
  store.GenerateTimeSourcesFromConfig();
  ASSERT_EQ(store.GetSources().size(), 1u);
  const auto& ts = store.GetSources().begin()->second;
  EXPECT_EQ(ts.index, 2);
  EXPECT_TRUE(ts.external_clock_config.interface.empty());
  // The domain map keeps the configured entries as written.
  ASSERT_TRUE(store.PTPDomainMap().contains(7));
  EXPECT_TRUE(store.PTPDomainMap().at(7).interface.empty());
}

TEST(TimeSourceStore, FirstSourceOnAnInterfaceDecidesItsPeerDelay) {
  config::Config cfg;
  auto p2p = Clock("pps");
  p2p.interface = "lo";
  p2p.delay_strategy = "p2p";
  auto plain = Clock("pps");
  plain.interface = "lo";
  plain.pin = 2;
  cfg.clock_sync.primary_clocks = {plain, p2p};
  TimeSourceStore store(cfg);
  ClearLogEvents();
  store.GenerateTimeSourcesFromConfig();
  EXPECT_THAT(TakeLogMessages(), ElementsAre(Created("Index 1. Protocol: pps. Interface: lo/2/0"),
                                             Created("Index 2. Protocol: pps. Interface: lo/0/0")));
  EXPECT_EQ(store.GetSources().size(), 2u);
  EXPECT_TRUE(store.IsPTPPeerDelayMulticastEnabled());
  ASSERT_EQ(store.MulticastIfnames().size(), 1u);
  const MulticastIface& lo = store.MulticastIfnames().at("lo");
  EXPECT_FALSE(lo.peer_delay);
  EXPECT_EQ(lo.iface.name, "lo");
  EXPECT_GT(lo.iface.index, 0u);
  EXPECT_TRUE(lo.iface.up);
}

TEST(TimeSourceStore, AutoDiscoveryNumbersUpToNine) {
  config::Config cfg;
  cfg.clock_sync.advanced.ptp_tuning.auto_discover_enabled = true;
  for (int i = 0; i < 8; ++i)
    cfg.clock_sync.primary_clocks.push_back(Ntp("10.0.0." + std::to_string(i)));
  TimeSourceStore store(cfg);
  EXPECT_TRUE(store.IsClockProtocolEnabled(PTP)) << "auto-discovery needs the PTP controller";
  store.GenerateTimeSourcesFromConfig();
  ClearLogEvents();

  auto ninth = store.AutoCreatePTPSource(42);
  ASSERT_TRUE(ninth.has_value());
  EXPECT_EQ(ninth->index, 9);
  EXPECT_EQ(ninth->clock_type, SECONDARY);
  auto want = Ptp(42);
  want.announce_interval = 1;
  want.sync_interval = -4;
  want.delayrequest_interval = -4;
  EXPECT_EQ(ninth->external_clock_config, want);
  EXPECT_EQ(store.GetSources().size(), 8u) << "the caller keeps discovered sources";

  EXPECT_FALSE(store.AutoCreatePTPSource(43).has_value());
  EXPECT_FALSE(store.AutoCreatePTPSource(44).has_value());
  EXPECT_THAT(TakeLogMessages(),
              ElementsAre(Created("Index 9. Protocol: ptp. Domain: 42."),
                          "[Sources/Store]: Unable to auto discover new timesource in "
                          "domain 43. Too many timesources exist",
                          "[Sources/Store]: Unable to auto discover new timesource in "
                          "domain 44. Too many timesources exist"));
  EXPECT_EQ(store.GetNewIndex(), 12) << "refused discoveries still count";
}

TEST(TimeSourceStore, HashSeparatesFieldsAndCoversIdentityKeysOnly) {
  auto a = Ptp(23);
  a.ip = "10.0.0.1";
  auto b = Ptp(3);
  b.ip = "10.0.0.12";
  EXPECT_NE(HashClockConfig(a), HashClockConfig(b));

  auto masters_a = Ptp(0, {"a:b", "c"});
  auto masters_b = Ptp(0, {"a", "b:c"});
  // Joined with ":" both tables read "a:b:c"; that is the configured identity, kept as is.
  EXPECT_EQ(HashClockConfig(masters_a), HashClockConfig(masters_b));

  auto other_keys = a;
  other_keys.logsource = "name";
  other_keys.monitor_only = true;
  EXPECT_EQ(HashClockConfig(a), HashClockConfig(other_keys));
  for (auto change : std::vector<void (*)(config::ClockConfig&)>{
           [](config::ClockConfig& c) { c.protocol = "ntp"; },
           [](config::ClockConfig& c) { c.device = "x"; },
           [](config::ClockConfig& c) { c.interface = "x"; },
           [](config::ClockConfig& c) { c.pin = 1; },
           [](config::ClockConfig& c) { c.index = 1; }}) {
    auto changed = a;
    change(changed);
    EXPECT_NE(HashClockConfig(a), HashClockConfig(changed));
  }
  EXPECT_EQ(HexHash(HashClockConfig(a)).size(), 40u);
}

// Fatal configurations end the process through Critical; run them in a child.
class TimeSourceStoreDeath : public ::testing::Test {
 protected:
  static void Generate(config::ClockConfig c) {
    logging::SetCriticalExitDelayForTest(std::chrono::milliseconds(1));
    logging::SetStdoutSink([](std::string_view line) { fputs(std::string(line).c_str(), stderr); });
    config::Config cfg;
    cfg.clock_sync.primary_clocks = {std::move(c)};
    TimeSourceStore store(cfg);
    store.GenerateTimeSourcesFromConfig();
    _exit(0);
  }
};

TEST_F(TimeSourceStoreDeath, UnknownProtocolIsFatal) {
  EXPECT_EXIT(Generate(Clock("PTP")), ::testing::ExitedWithCode(255),
              "Panic: Exiting on: \"Unknown time source protocol: PTP\"");
  EXPECT_EXIT(Generate(Clock("ptp+velmesh")), ::testing::ExitedWithCode(255),
              "Unknown time source protocol: ptp\\+velmesh");
}

TEST_F(TimeSourceStoreDeath, UnknownInterfaceIsFatalForNonPtpSources) {
  auto c = Clock("pps");
  c.interface = "qv-nosuch0";
  EXPECT_EXIT(Generate(c), ::testing::ExitedWithCode(255),
              "Unknown interface: qv-nosuch0 - no such network interface\n"
              "Panic: Exiting on: \"Unknown interface: qv-nosuch0 - no such network interface\"");
}

}  // namespace
}  // namespace quorvane::sources
