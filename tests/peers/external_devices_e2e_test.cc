// The built agent polling two fake switches: each publishes one external-device event a second,
// the password shows up nowhere, and SIGTERM while a request hangs ends the agent promptly.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/agent_process.h"
#include "support/eapi_fake.h"
#include "support/temp_dir.h"

namespace quorvane::test_support {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// clock_sync.external_device events per host name ("" for a switch that gave none).
std::map<std::string, int> DeviceEvents(const fs::path& dir) {
  std::map<std::string, int> out;
  if (!fs::exists(dir)) return out;
  for (const auto& f : fs::recursive_directory_iterator(dir)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path());
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      auto p = "/clock_sync/external_device"_json_pointer;
      if (j.is_discarded() || !j.contains(p)) continue;
      ++out[j.at(p).value("uri", "?")];
    }
  }
  return out;
}

TEST(ExternalDevicesE2E, TwoSwitchesThenStopWhileARequestHangs) {
  UnsetProxyEnvironment();
  FakeSwitch a(FakeSwitch::Kind::kTcp, {{200, SwitchReplyBody("swa")}});
  // Answers twice, then hangs.
  FakeSwitch b(FakeSwitch::Kind::kTcp,
               {{200, SwitchReplyBody("swb")}, {200, SwitchReplyBody("swb")}, {200, "", true}});
  ASSERT_TRUE(a.ok() && b.ok());
  TempDir dir("qv-extdev-e2e");
  std::ofstream(dir / "quorvane.yml")
      << "quorvane:\n  clock_sync.adjust_clock: false\n  clock_sync.external_devices:\n"
      << "    - {vendor: arista_eos, host: 127.0.0.1, transport: http, port: " << a.port()
      << ", username: admin, password: s3cr3t-pw}\n"
      << "    - {vendor: arista_eos, host: 127.0.0.1, transport: http, port: " << b.port()
      << ", username: admin, password: s3cr3t-pw}\n"
      << "output.file:\n  path: ./events\n  filename: quorvane\n";
  AgentProcess agent(dir, {"run", "-c", "quorvane.yml", "--path.home", dir.string(), "-e"});
  ASSERT_TRUE(agent.AwaitLog("Started External Devices Controller")) << agent.Stderr();
  // Three requests to b: two answered, the third hangs.
  auto deadline = std::chrono::steady_clock::now() + 15s;
  // The two pollers tick on their own schedules: wait for both to have made three requests.
  while ((b.requests() < 3 || a.requests() < 3) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(b.requests(), 3u);
  const std::size_t a_before = a.requests();
  EXPECT_GE(a_before, 3u);

  auto t0 = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(10s), 0) << agent.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  auto events = DeviceEvents(dir / "events");
  EXPECT_GE(events["swa"], 3) << agent.Stderr();
  EXPECT_EQ(events["swb"], 2);
  // Each request carried the two commands and Basic credentials; the password is in no output.
  EXPECT_NE(a.seen().at(0).body.find(R"("cmds":["show ptp","show hostname"])"), std::string::npos);
  EXPECT_EQ(a.seen().at(0).authorization.rfind("Basic ", 0), 0u);
  EXPECT_EQ(agent.Stderr().find("s3cr3t-pw"), std::string::npos);
  EXPECT_EQ(agent.Stdout().find("s3cr3t-pw"), std::string::npos);
  for (const auto& f : fs::recursive_directory_iterator(dir / "events")) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path());
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(all.find("s3cr3t-pw"), std::string::npos) << f.path();
  }
}

}  // namespace
}  // namespace quorvane::test_support
