// Starts the executable with PTP and NTP time sources (clock adjustment off) and checks the
// start-up sequence it publishes and that it stops cleanly. Nothing here sends traffic beyond
// loopback: the sources name 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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
  // Wait until the controller has started everything (the servo loop then blocks). An
  // instrumented agent on a loaded machine can take seconds to get there.
  ASSERT_TRUE(agent.AwaitLog("Started NTP Controller", 20s)) << agent.Stderr();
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

// The PTP ports cannot be had: the line names the system's reason and what to do, and the
// process ends with the exit line every failed start ends with. The test runs in a namespace of
// its own: it takes port 319 there first, or starts the agent without the right to bind it.
TEST_F(StartupE2E, PtpPortThatCannotBeBoundSaysWhy) {
  std::ofstream(dir_ / "quorvane.yml") << R"(quorvane:
  clock_sync.primary_clocks:
    - protocol: ptp
output.file:
  path: ./events
  filename: quorvane
)";
  const char* bin = std::getenv("QUORVANE_BIN");
  ASSERT_NE(bin, nullptr);
  struct Case {
    const char* name;
    bool take_port;
    std::string wrapper;
    const char* reason;
  } cases[] = {
      {"port taken", true, "", "bind: address already in use (another program holds the port"},
      {"no right to bind", false, "setpriv --bounding-set=-net_bind_service --inh-caps=-all ",
       "bind: permission denied (ports below 1024 need root or CAP_NET_BIND_SERVICE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.wrapper.empty() && std::system("command -v setpriv >/dev/null 2>&1") != 0) {
      continue;
    }
    int holder = -1;
    if (c.take_port) {
      holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(319);
      ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    }
    const std::string cmd = "cd " + dir_.string() +
                            " && timeout 60 env ASAN_OPTIONS=detect_leaks=0 " + c.wrapper + bin +
                            " run -c quorvane.yml -e >out 2>err";
    const int status = std::system(cmd.c_str());
    if (holder >= 0) ::close(holder);
    const std::string err = quorvane::test_support::ReadAll(dir_ / "err");
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 255) << err;
    EXPECT_THAT(
        err,
        HasSubstr(std::string("Unable to create UDP unicast udp_socket on port 319: ") + c.reason));
    // The last line is the exit line, naming the same failure.
    const size_t last = err.rfind("\n", err.size() - 2);
    EXPECT_THAT(
        err.substr(last == std::string::npos ? 0 : last + 1),
        ::testing::StartsWith("Exiting: Unable to create UDP unicast udp_socket on port 319"))
        << err;
  }
}

}  // namespace
