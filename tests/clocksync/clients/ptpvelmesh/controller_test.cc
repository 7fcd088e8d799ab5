/*
 * Runs the settings reader over a table of peer discovery options and holds both the resulting
 * values and the exact log lines against expectations. Each case fills a fresh config, clears the
 * captured log, reads the settings and then takes the log, so no line leaks from one case into the
 * next.
 */
#include "clocksync/clients/ptpvelmesh/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_events.h"

namespace quorvane::velmesh {
namespace {

using ::testing::ElementsAreArray;

TEST(MeshSettings, DiscoveryChoicesAreLogged) {
  struct Case {
    std::int64_t connectedness;
    std::string timeout;
    std::int64_t want_connectedness;
    std::optional<std::chrono::nanoseconds> want_ttl;
    std::vector<std::string> lines;
  };
  // Connectedness 0 and -1 both give 20 without a log line, while 7 is kept and logged. A timeout
  // that does not parse leaves the ttl unset.
  std::vector<Case> cases = {
      {0, "", 20, std::nullopt, {}},
      {7,
       "90s",
       7,
       std::chrono::seconds(90),
       {"[PTPVelmesh/Controller]: desired connectedness set to: 7",
        "[PTPVelmesh/Controller]: node ttl set to: 1m30s"}},
      {-1, "2d", 20, std::chrono::hours(48), {"[PTPVelmesh/Controller]: node ttl set to: 48h0m0s"}},
      {0,
       "soon",
       20,
       std::nullopt,
       {"[PTPVelmesh/Controller]: invalid PTPVelmeshPeerTimeout: time string is not valid: soon"}},
  };
  logging::Logger logger = logging::NewLogger("PTPVelmesh/Controller");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    config::Config cfg;
    cfg.clock_sync.ptpvelmesh.discovery.desired_connectedness = c.connectedness;
    cfg.clock_sync.ptpvelmesh.discovery.peer_timeout = c.timeout;
    test_support::ClearLogEvents();
    Settings s = SettingsFromConfig(cfg, logger);
    EXPECT_EQ(s.desired_connectedness, c.want_connectedness);
    EXPECT_EQ(s.node_ttl, c.want_ttl);
    EXPECT_EQ(s.domains, std::vector<std::uint8_t>{115});
    EXPECT_THAT(test_support::TakeLogMessages(), ElementsAreArray(c.lines));
  }
}

}  // namespace
}  // namespace quorvane::velmesh
