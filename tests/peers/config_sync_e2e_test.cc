// The executable with config sync enabled against a fake management backend on loopback: it
// enrols, reports, applies a delivered configuration to its own file and stops cleanly. Clock
// adjustment stays off and no restart command is configured, so nothing is restarted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "configsync/fake_backend.h"
#include "support/agent_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::configsync::testing::FakeBackend;
using quorvane::test_support::AgentProcess;
using ::testing::HasSubstr;

// A missing file gives an empty string rather than an error, so the comparison with the expected
// text fails and shows the difference.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ConfigSyncE2E, EnrolsReportsAppliesAndStops) {
  quorvane::test_support::TempDir dir("qv-cs-e2e");
  FakeBackend backend;
  // Builds the host's file, the offered one and the expected result from one template, so they can
  // differ only in the extra setting, URL and key.
  auto file = [&](const std::string& extra, const std::string& url, const std::string& key) {
    return "quorvane:\n  clock_sync:\n    adjust_clock: false\n" + extra +
           "  config_sync:\n    enabled: true\n    backend_url: \"" + url +
           "\"\n    api_key: " + key +
           "\n    poll_interval: 1s\n    command_poll_interval: 1s\n"
           "output.file:\n  path: ./events\n  filename: quorvane\n";
  };
  const std::string host = file("", backend.url(), "SUB-1");
  std::ofstream(dir / "quorvane.yml") << host;

  AgentProcess agent(dir.path(), {"run", "-c", "quorvane.yml", "--path.home", dir.string(), "-e"});
  // Waits for these later reports before looking up the registration, since at(0) throws if no
  // such request was recorded.
  ASSERT_TRUE(backend.WaitFor("/agent/inventory", 1)) << agent.Stderr();
  ASSERT_TRUE(backend.WaitFor("/agent/telemetry", 1)) << agent.Stderr();
  auto reg = backend.Seen("/agent/register").at(0).json();
  EXPECT_EQ(reg["initial_config"], host);
  EXPECT_EQ(reg["os_info"], "linux/amd64");
  EXPECT_EQ(Slurp(dir / ".configsync-state.json"),
            "{\n  \"host_id\": \"h-1\",\n  \"agent_token\": \"t-1\"\n}");

  // The offer brings a new setting but also a foreign URL and key. The file must take the setting
  // and keep its own URL and key, as checked below.
  backend.OfferConfig(2, file("  max_start_delay: 2s\n", "https://elsewhere.example", "OTHER"));
  // The agent applies the offer in its own process, so its file is read only after it has reported
  // the status.
  ASSERT_TRUE(backend.WaitFor("/agent/status", 1, 20s)) << agent.Stderr();
  EXPECT_EQ(backend.Seen("/agent/status")[0].json(),
            (nlohmann::json{{"version", 2}, {"status", "applied"}}));
  EXPECT_EQ(Slurp(dir / "quorvane.yml"), file("  max_start_delay: 2s\n", backend.url(), "SUB-1"));
  EXPECT_EQ(fs::directory_iterator(dir / "backups") != fs::directory_iterator(), true);

  // Wait allows 5 s so that a slow stop is still measured; the actual limit is the 3 s below.
  const auto start = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(5s), 0) << agent.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_THAT(agent.Stderr(), HasSubstr("Config sync agent stopped"));
  EXPECT_THAT(agent.Stderr(), ::testing::Not(HasSubstr("t-1"))) << "the token is never logged";
  EXPECT_THAT(agent.Stderr(), ::testing::Not(HasSubstr("SUB-1")));
}

}  // namespace
