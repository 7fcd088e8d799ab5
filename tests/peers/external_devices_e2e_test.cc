// The built agent polling two fake switches and a fake SecureSync: each device publishes one
// external-device event a second, the passwords show up nowhere, and SIGTERM while requests hang
// ends the agent promptly.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "clocksync/clients/vendors/securesync_fake.h"
#include "support/agent_process.h"
#include "support/eapi_fake.h"
#include "support/temp_dir.h"

namespace quorvane::test_support {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// clock_sync.external_device events per device name ("" for a switch that gave none), in the
// order they were written.
std::map<std::string, std::vector<nlohmann::json>> DeviceEvents(const fs::path& dir) {
  std::map<std::string, std::vector<nlohmann::json>> out;
  if (!fs::exists(dir)) return out;
  for (const auto& f : fs::recursive_directory_iterator(dir)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path());
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      auto p = "/clock_sync/external_device"_json_pointer;
      if (j.is_discarded() || !j.contains(p)) continue;
      out[j.at(p).value("uri", "?")].push_back(j.at(p));
    }
  }
  return out;
}

TEST(ExternalDevicesE2E, TwoSwitchesAndASecureSyncThenStopWhileRequestsHang) {
  UnsetProxyEnvironment();
  FakeSwitch a(FakeSwitch::Kind::kTcp, {{200, SwitchReplyBody("swa")}});
  // Answers twice, then hangs.
  FakeSwitch b(FakeSwitch::Kind::kTcp,
               {{200, SwitchReplyBody("swb")}, {200, SwitchReplyBody("swb")}, {200, "", true}});
  FakeSecureSync gm;  // host name "gm1"; PTP card feature 5, GNSS card 7
  ASSERT_TRUE(a.ok() && b.ok() && gm.port() > 0);
  TempDir dir("qv-extdev-e2e");
  std::ofstream(dir / "quorvane.yml")
      << "quorvane:\n  clock_sync.adjust_clock: false\n  clock_sync.external_devices:\n"
      << "    - {vendor: arista_eos, host: 127.0.0.1, transport: http, port: " << a.port()
      << ", username: admin, password: s3cr3t-pw}\n"
      << "    - {vendor: arista_eos, host: 127.0.0.1, transport: http, port: " << b.port()
      << ", username: admin, password: s3cr3t-pw}\n"
      << "    - {vendor: orolia_securesync, host: 127.0.0.1, transport: http, port: " << gm.port()
      << ", username: admin, password: gm-s3cr3t}\n"
      << "output.file:\n  path: ./events\n  filename: quorvane\n";
  AgentProcess agent(dir, {"run", "-c", "quorvane.yml", "--path.home", dir.string(), "-e"});
  ASSERT_TRUE(agent.AwaitLog("Started External Devices Controller")) << agent.Stderr();

  // The pollers tick on their own schedules: wait for three requests to each switch (b's third
  // hangs) and three oscillator reads from the grandmaster.
  std::vector<FakeSeen> gm_seen;
  auto oscillator_reads = [&] {
    for (auto& s : gm.TakeSeen()) gm_seen.push_back(std::move(s));
    return std::count_if(gm_seen.begin(), gm_seen.end(),
                         [](const FakeSeen& s) { return s.path == "/Oscillators/status.json"; });
  };
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while ((b.requests() < 3 || a.requests() < 3 || oscillator_reads() < 3) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(b.requests(), 3u);
  EXPECT_GE(a.requests(), 3u);
  ASSERT_GE(oscillator_reads(), 3);
  // Now the grandmaster hangs too: stop while both a switch and the grandmaster hold a request.
  gm.Set("/Oscillators/status.json", {200, "", true});
  deadline = std::chrono::steady_clock::now() + 5s;
  while (gm.hanging() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(gm.hanging(), 1);
  const auto answered_reads = oscillator_reads() - 1;

  auto t0 = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(10s), 0) << agent.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  auto events = DeviceEvents(dir / "events");
  EXPECT_GE(events["swa"].size(), 3u) << agent.Stderr();
  EXPECT_EQ(events["swb"].size(), 2u);
  // One grandmaster event per answered tick (the hanging one publishes nothing); the first tick
  // reads the oscillator and both cards, the next ones the oscillator only.
  const auto& gm_events = events["gm1"];
  ASSERT_EQ(gm_events.size(), static_cast<std::size_t>(answered_reads)) << agent.Stderr();
  for (std::size_t i = 0; i < gm_events.size(); ++i) {
    SCOPED_TRACE(gm_events[i].dump());
    EXPECT_EQ(gm_events[i].value("type", ""), "gm_orolia_securesync");
    EXPECT_EQ(gm_events[i].value("displayname", ""), "gm1 (127.0.0.1)");
    ASSERT_TRUE(gm_events[i].contains("osc"));
    EXPECT_EQ(gm_events[i]["osc"].value("state_id", 0), 3);
    EXPECT_EQ(gm_events[i]["osc"].value("offset", 0), -12);
    EXPECT_EQ(gm_events[i].contains("ptp"), i == 0);
    EXPECT_EQ(gm_events[i].contains("gnss"), i == 0);
  }
  ASSERT_FALSE(gm_events.empty());
  EXPECT_EQ(gm_events[0]["ptp"].value("clockid", ""), "00a0690a0b0c");
  EXPECT_EQ(gm_events[0]["ptp"].value("unicast_clients", 0), 2);
  EXPECT_EQ(gm_events[0]["gnss"].value("sats_in_view", 0), 9);
  // One login, then every request carries its session cookie.
  ASSERT_FALSE(gm_seen.empty());
  EXPECT_EQ(gm_seen[0].path, "/users/login.json");
  EXPECT_EQ(std::count_if(gm_seen.begin(), gm_seen.end(),
                          [](const FakeSeen& s) { return s.path == "/users/login.json"; }),
            1);
  for (std::size_t i = 1; i < gm_seen.size(); ++i) EXPECT_EQ(gm_seen[i].cookie, "sid=1");

  // Each switch request carried the two commands and Basic credentials.
  EXPECT_NE(a.seen().at(0).body.find(R"("cmds":["show ptp","show hostname"])"), std::string::npos);
  EXPECT_EQ(a.seen().at(0).authorization.rfind("Basic ", 0), 0u);
  // No password is in any output.
  for (const char* secret : {"s3cr3t-pw", "gm-s3cr3t"}) {
    EXPECT_EQ(agent.Stderr().find(secret), std::string::npos) << secret;
    EXPECT_EQ(agent.Stdout().find(secret), std::string::npos) << secret;
    for (const auto& f : fs::recursive_directory_iterator(dir / "events")) {
      if (!f.is_regular_file()) continue;
      std::ifstream in(f.path());
      std::string all((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(all.find(secret), std::string::npos) << f.path() << " " << secret;
    }
  }
}

}  // namespace
}  // namespace quorvane::test_support
