// Starts the executable with PTP and NTP time sources (clock adjustment off) and checks the
// start-up sequence it publishes and that it stops cleanly. Nothing here sends traffic beyond
// loopback: the sources name 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::test_support::AgentProcess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class StartupE2E : public ::testing::Test {
 protected:
  // The events of the start-up path, in publishing order.
  std::vector<std::string> StartupMessages() {
    std::vector<std::string> out;
    for (const auto& [level, msg] : quorvane::test_support::ReadLogEvents(dir_ / "events")) {
      if (msg.starts_with("[Quorvane]") || msg.starts_with("[Sources/Store]") ||
          msg.starts_with("[ClockSync/Controller]")) {
        out.push_back(level + " " + msg);
      }
    }
    return out;
  }

  quorvane::test_support::TempDir dir_{"qv-startup-e2e"};
};

TEST_F(StartupE2E, PtpAndNtpSourcesStartInOrderAndStopCleanly) {
  std::ofstream(dir_ / "quorvane.yml") << R"(quorvane:
  clock_sync:
    adjust_clock: false
    primary_clocks:
      - protocol: ptp
        domain: 24
        unicast_master_table: [127.0.0.1]
        use_layer2: true
    secondary_clocks:
      - protocol: ntp
        ip: 127.0.0.1
      - protocol: ntp
        ip: 127.0.0.2
        disable: true
output.file:
  path: ./events
  filename: quorvane
)";
  AgentProcess agent(dir_, {"run", "-c", "quorvane.yml", "--path.home", dir_.string(), "-e"});
  // Wait until the controller has started everything (the servo loop then blocks).
  for (int i = 0; i < 200 && agent.Stderr().find("Started NTP Controller") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto start = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(5s), 0) << agent.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  EXPECT_THAT(
      StartupMessages(),
      ElementsAre("info [Quorvane]: Quorvane version 2.4.8 started!",
                  "info [Quorvane]: Operating System: linux",
                  "info [Quorvane]: System architecture is: amd64",
                  "error [Sources/Store]: PTP-over-ethernet (L2) is not supported on Windows. "
                  "Reverting to PTP over IP/UDP (L4)",
                  "info [Sources/Store]: Time source created: Index 1. Protocol: ptp. Domain: 24. "
                  "Unicast master table: 127.0.0.1",
                  "info [Sources/Store]: Time source created: Index 2. Protocol: ntp. Host(s): "
                  "127.0.0.1",
                  "info [ClockSync/Controller]: Generated Time Sources",
                  "info [ClockSync/Controller]: Started PTP Controller",
                  "info [ClockSync/Controller]: Started NTP Controller"));
  // The servo loop ends after the stop signal; its line reaches the log back end.
  EXPECT_THAT(agent.Stderr(), HasSubstr("Servo exiting"));
}

TEST_F(StartupE2E, UnknownProtocolEndsTheProcess) {
  std::ofstream(dir_ / "quorvane.yml") << R"(quorvane:
  clock_sync.primary_clocks:
    - protocol: PTP
output.file:
  path: ./events
  filename: quorvane
)";
  AgentProcess agent(dir_, {"run", "-c", "quorvane.yml", "--path.home", dir_.string(), "-e"});
  // Critical waits 5 s before it ends the process, so the event can still be published.
  EXPECT_EQ(agent.Wait(15s), 255) << agent.Stderr();
  EXPECT_THAT(agent.Stdout(),
              HasSubstr("Panic: Exiting on: \"Unknown time source protocol: PTP\""));
  bool critical = false;
  for (const auto& [level, msg] : quorvane::test_support::ReadLogEvents(dir_ / "events")) {
    if (level == "critical" && msg == "[Sources/Store]: Unknown time source protocol: PTP") {
      critical = true;
    }
  }
  EXPECT_TRUE(critical);
}

}  // namespace
