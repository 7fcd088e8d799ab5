#include "clocksync/sources/profiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "clocksync/sources/cli.h"
#include "clocksync/sources/store.h"
#include "interactive/registry/registry.h"
#include "logging/stdout_sink.h"
#include "support/log_events.h"

namespace quorvane::sources {
namespace {

using test_support::ClearLogEvents;
using test_support::TakeLogMessages;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr std::string_view kPrefix = "[Sources/Store]: ";

config::ClockConfig Ptp(std::uint8_t domain, std::string profile,
                        std::vector<std::string> masters = {"10.0.0.1"}) {
  config::ClockConfig c;
  c.protocol = "ptp";
  c.domain = domain;
  c.profile = std::move(profile);
  c.unicast_master_table = std::move(masters);
  return c;
}

// The store's lines without "Time source created" and without the source prefix.
std::vector<std::string> RuleLines() {
  std::vector<std::string> out;
  for (auto& m : TakeLogMessages()) {
    if (!m.starts_with(kPrefix)) continue;
    m = m.substr(kPrefix.size());
    if (!m.starts_with("Time source created: ")) out.push_back(m);
  }
  return out;
}

// Stored entries in index order.
std::vector<config::ClockConfig> Stored(const TimeSourceStore& store) {
  std::vector<const TimeSourceConfiguration*> v;
  for (const auto& [hash, ts] : store.GetSources()) v.push_back(&ts);
  std::sort(v.begin(), v.end(), [](auto* a, auto* b) { return a->index < b->index; });
  std::vector<config::ClockConfig> out;
  for (auto* ts : v) out.push_back(ts->external_clock_config);
  return out;
}

TEST(PtpProfiles, RulesCorrectOneEntry) {
  struct Case {
    std::string name;
    config::ClockConfig entry;
    std::function<void(config::ClockConfig&)> expect;  // applied to a copy of the entry
    std::vector<std::string> lines;
  };
  auto everything = [](config::ClockConfig c) {
    c.delay_strategy = "p2p";
    c.serve_multicast = true;
    c.serve_unicast = true;
    c.sync_interval = 6;
    c.delayrequest_interval = 5;
    c.announce_interval = 5;
    c.hybrid_e2e = true;
    return c;
  };
  auto low = [](config::ClockConfig c) {
    c.sync_interval = -5;
    c.delayrequest_interval = -6;
    c.announce_interval = -4;
    return c;
  };
  auto enterprise = Ptp(0, "enterprise-draft");
  enterprise.delay_strategy = "p2p";
  enterprise.announce_interval = 1;
  auto hybrid_ok = Ptp(7, "hybrid");
  hybrid_ok.hybrid_e2e = true;
  hybrid_ok.announce_interval = 0;

  std::vector<Case> cases = {
      {"enterprise-draft",
       enterprise,
       [](auto& c) {
         c.delay_strategy = "e2e";
         c.hybrid_e2e = true;
         c.announce_interval = 0;
       },
       {"enterprise-draft: peer-to-peer delay strategy is not supported. Setting to end-to-end.",
        "enterprise-draft: Quorvane uses hybrid E2E  in this profile. Delay requests will be "
        "sent as unicast.",
        "enterprise-draft: announce interval must be 0. Setting to 0."}},
      {"hybrid already compliant", hybrid_ok, [](auto&) {}, {}},
      {"G.8275.2 every correction",
       everything(Ptp(0, "G.8275.2")),
       [](auto& c) {
         c.serve_multicast = false;
         c.server_only = true;
         c.sync_interval = 0;
         c.delayrequest_interval = 0;
         c.announce_interval = 0;
         c.hybrid_e2e = false;
         c.delay_strategy = "e2e";
         c.domain = 44;
       },
       {"G.8275.2: unicast only. We cannot serve multicast. Setting serve_multicast to false.",
        "G.8275.2: gm OR slave_only allowed. serve_unicast is set to true, so setting "
        "server_only to true.",
        "G.8275.2: sync interval must be less than 1. Setting to 0.",
        "G.8275.2: delay request interval must be less than 1. Setting to 0.",
        "G.8275.2: announce interval must be less than 1. Setting to 0.",
        "G.8275.2: hybrid E2E is meaningless in this profile. Delay requests are unicast "
        "already.",
        "G.8275.2: peer-to-peer delay strategy is not supported. Setting to end-to-end.",
        "G.8275.2: assigning domain 44"}},
      {"G.8275.2 lower bounds, domain in range",
       low(Ptp(63, "G.8275.2")),
       [](auto& c) { c.announce_interval = -3; },
       {"G.8275.2 announce interval must not be less than -3. Setting to -3."}},
      {"G.8265.1 every correction",
       everything(Ptp(30, "G.8265.1")),
       [](auto& c) {
         c.serve_multicast = false;
         c.sync_interval = 4;
         c.delayrequest_interval = 4;
         c.announce_interval = 4;
         c.delay_strategy = "e2e";  // hybrid_e2e and serve_unicast stay as configured
         c.domain = 4;
       },
       {"G.8265.1: only unicast allow. Cannot serve multicast. Setting serve_multicast to false.",
        "G.8265.1: sync interval must be less than 5. Setting to 4.",
        "G.8265.1: delay request interval must be less than 5. Setting to 4.",
        "G.8265.1: announce interval must be less than 5. Setting to 4.",
        "G.8265.1: hybrid E2E is meaningless in this profile. Delay requests are unicast "
        "already.",
        "G.8265.1: peer-to-peer delay strategy is not supported. Setting to end-to-end.",
        "G.8265.1: only domains 4-23 are supported. Assigning domain 4"}},
      {"G.8265.1 lower bounds, domain in range",
       low(Ptp(23, "G.8265.1")),
       [](auto& c) { c.announce_interval = -3; },
       {"G.8265.1: announce interval must not be less than -3. Setting to -3."}},
      {"G.8275.1 refused",
       Ptp(24, "G.8275.1", {}),
       [](auto& c) { c.profile.clear(); },
       {"G.8275.1: PTP-over-ethernet is not supported on Windows. Removing PTP profile "
        "setting."}},
      {"C37.238-2011 refused",
       Ptp(0, "ieee-c37.238-2011"),
       [](auto& c) { c.profile.clear(); },
       {"IEEE C37.238: PTP-over-ethernet is not supported on Windows. Removing PTP profile "
        "setting."}},
      {"C37.238-2017 refused",
       Ptp(0, "ieee-c37.238-2017"),
       [](auto& c) { c.profile.clear(); },
       {"IEEE C37.238: PTP-over-ethernet is not supported on Windows. Removing PTP profile "
        "setting."}},
      {"61850-9-3 refused",
       Ptp(0, "iec-ieee-61850-9-3"),
       [](auto& c) { c.profile.clear(); },
       {"IEC/IEEE 61850-9-3: PTP-over-ethernet is not supported on Windows. Removing PTP "
        "profile setting."}},
      {"unknown and differently cased profiles are kept untouched",
       everything(Ptp(0, "g.8275.2")),
       [](auto&) {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.clock_sync.primary_clocks = {c.entry};
    TimeSourceStore store(cfg);
    ClearLogEvents();
    store.GenerateTimeSourcesFromConfig();
    EXPECT_THAT(RuleLines(), ElementsAreArray(c.lines));
    config::ClockConfig want = c.entry;
    c.expect(want);
    EXPECT_THAT(Stored(store), ElementsAre(want));
    EXPECT_EQ(cfg.clock_sync.primary_clocks[0], c.entry) << "the configured list stays as read";
  }
}

TEST(PtpProfiles, DomainsComeFromTheProfileRangeAndAvoidEveryConfiguredDomain) {
  config::Config cfg;
  // The domain map is filled from every entry first, so the first entry cannot take 44 even
  // though its owner comes later; a plain PTP entry in 4 pushes G.8265.1 on to 5.
  cfg.clock_sync.primary_clocks = {Ptp(10, "G.8275.2"), Ptp(0, "G.8265.1")};
  cfg.clock_sync.secondary_clocks = {Ptp(44, "G.8275.2"), Ptp(4, ""), Ptp(0, "G.8275.2")};
  TimeSourceStore store(cfg);
  ClearLogEvents();
  store.GenerateTimeSourcesFromConfig();
  EXPECT_THAT(RuleLines(),
              ElementsAre("G.8275.2: only domains 44-63 are supported. Assigning "
                          "domain 45",
                          "G.8265.1: assigning domain 5", "G.8275.2: assigning domain 46"));
  std::vector<int> domains;
  for (const auto& c : Stored(store)) domains.push_back(c.domain);
  EXPECT_THAT(domains, ElementsAre(45, 5, 44, 4, 46));
  std::vector<int> in_map;
  for (const auto& [d, c] : store.PTPDomainMap()) in_map.push_back(d);
  EXPECT_THAT(in_map, ElementsAre(4, 5, 44, 45, 46)) << "the given-up domain 10 is released";
}

TEST(PtpProfiles, ExhaustedRangeKeepsTheConfiguredDomain) {
  config::Config cfg;
  for (int d = 44; d <= 63; ++d) cfg.clock_sync.primary_clocks.push_back(Ptp(d, ""));
  cfg.clock_sync.secondary_clocks = {Ptp(0, "G.8275.2"), Ptp(200, "G.8275.2")};
  TimeSourceStore store(cfg);
  ClearLogEvents();
  store.GenerateTimeSourcesFromConfig();
  EXPECT_THAT(RuleLines(), ElementsAre("G.8275.2: no free domain left in 44-63. Keeping domain 0",
                                       "G.8275.2: no free domain left in 44-63. Keeping domain "
                                       "200"));
  auto stored = Stored(store);
  ASSERT_EQ(stored.size(), 22u);
  EXPECT_EQ(stored[20].domain, 0);
  EXPECT_EQ(stored[21].domain, 200);
  EXPECT_FALSE(store.GetNextAvailablePTPAutoDomain(G_8275_2).has_value()) << "no wrap to 0";
  EXPECT_EQ(store.GetNextAvailablePTPAutoDomain(G_8275_1), 24);
}

class PtpProfilesDeath : public ::testing::Test {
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

TEST_F(PtpProfilesDeath, UnicastOnlyProfilesNeedMasters) {
  EXPECT_EXIT(Generate(Ptp(44, "G.8275.2", {})), ::testing::ExitedWithCode(255),
              "G.8275.2: unicast only but unicast_master_table is empty. Heading for the "
              "exit\\.\\.\\.");
  EXPECT_EXIT(Generate(Ptp(4, "G.8265.1", {})), ::testing::ExitedWithCode(255),
              "G.8265.1: unicast only but unicast_master_table is empty. Heading for the "
              "exit\\.\"");
}

TEST(ConfigurationTimeSources, ListsStoredSourcesInIndexOrder) {
  config::Config cfg;
  auto telecom = Ptp(0, "G.8275.2", {"10.0.0.1", "10.0.0.2"});
  telecom.serve_unicast = true;
  telecom.priority1 = 128;
  telecom.priority2 = 255;
  telecom.sync_interval = -4;
  auto plain = Ptp(200, "", {});
  plain.delay_strategy = "e2e";
  plain.monitor_only = true;
  config::ClockConfig ntp;
  ntp.protocol = "ntp";
  ntp.ip = "127.0.0.1";
  cfg.clock_sync.primary_clocks = {telecom, ntp};
  cfg.clock_sync.secondary_clocks = {plain};
  TimeSourceStore store(cfg);

  registry::Registry commands;
  RegisterConfigurationCommands(commands, store);
  EXPECT_EQ(commands.ProcessCmd("show configuration timesources", nullptr), "")
      << "an empty store lists nothing";

  store.GenerateTimeSourcesFromConfig();
  const std::string want =
      "Time source index: 1\n"
      "  protocol:               ptp\n"
      "  use_layer2:             false\n"
      "  domain:                 44\n"
      "  serve_unicast:          true\n"
      "  serve_multicast:        false\n"
      "  server_only:            true\n"
      "  announce_interval:      0\n"
      "  sync_interval:          -4\n"
      "  delayrequest_interval:  0\n"
      "  profile:                G.8275.2\n"
      "  unicast_master_table:   10.0.0.1, 10.0.0.2\n"
      "  priority1:              128\n"
      "  priority2:              255\n"
      "  delay_strategy:         \n"
      "  hybrid_e2e:             false\n"
      "  monitor_only:           false\n"
      "\n"
      "Time source index: 2\n"
      "  protocol:               ntp\n"
      "\n"
      "Time source index: 3\n"
      "  protocol:               ptp\n"
      "  use_layer2:             false\n"
      "  domain:                 200\n"
      "  serve_unicast:          false\n"
      "  serve_multicast:        false\n"
      "  server_only:            false\n"
      "  announce_interval:      0\n"
      "  sync_interval:          0\n"
      "  delayrequest_interval:  0\n"
      "  profile:                <none>\n"
      "  unicast_master_table:   <empty>\n"
      "  priority1:              0\n"
      "  priority2:              0\n"
      "  delay_strategy:         e2e\n"
      "  hybrid_e2e:             false\n"
      "  monitor_only:           true\n"
      "\n";
  EXPECT_EQ(store.GetSourcesForCLI(), want);
  EXPECT_EQ(commands.ProcessCmd("show configuration timesources", nullptr), want);
  EXPECT_EQ(commands.ProcessCmd("show configuration timesources extra words", nullptr), want)
      << "arguments are ignored";
}

}  // namespace
}  // namespace quorvane::sources
