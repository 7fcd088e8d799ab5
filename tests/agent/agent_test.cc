#include "agent/agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "zell/yaml.h"

namespace quorvane::agent {
namespace {

using namespace std::chrono_literals;

// Records what the agent publishes.
class FakeClient : public zell::Client {
 public:
  void Publish(zell::Event e) override {
    std::lock_guard lk(mu);
    if (!closed) events.push_back(std::move(e));
  }
  void Close() override {
    std::lock_guard lk(mu);
    closed = true;
  }
  std::vector<std::string> Messages() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& e : events) {
      auto p = "/clock_sync/host/log/msg"_json_pointer;
      if (e.fields.contains(p)) out.push_back(e.fields.at(p).get<std::string>());
    }
    return out;
  }
  std::mutex mu;
  std::vector<zell::Event> events;
  bool closed = false;
};

class FakePipeline : public zell::Pipeline {
 public:
  Result<std::shared_ptr<zell::Client>> Connect(const zell::ClientConfig& cc) override {
    mode = cc.mode;
    return std::shared_ptr<zell::Client>(client);
  }
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  zell::PublishMode mode = zell::PublishMode::kDefault;
};

zell::ConfigNode Section(const std::string& yaml) {
  auto node = zell::ParseYaml(yaml);
  EXPECT_TRUE(node.ok()) << node.message();
  return zell::NormalizeDotted(*node);
}

class FakeConfigSync : public ConfigSyncAgent {
 public:
  explicit FakeConfigSync(std::atomic<int>* stops) : stops_(stops) {}
  void Stop() override { ++*stops_; }
  std::atomic<int>* stops_;
};

TEST(Agent, NewRejectsWrongTypeBeforeAnythingStarts) {
  zell::Zell z;
  auto agent = New(z, Section("clock_sync:\n  adjust_clock: maybe\n"));
  ASSERT_FALSE(agent.ok());
  EXPECT_EQ(agent.message().rfind("Error reading config file: ", 0), 0u) << agent.message();
}

TEST(Agent, RunPublishesBannerInDropIfFullModeAndStopDrains) {
  FakePipeline pipeline;
  zell::Zell z;
  z.publisher = &pipeline;
  std::atomic<int> hot_plug_lines{0}, sync_stops{0};
  Services s = DefaultServices();
  s.stop_phc_hot_plug = [&] { ++hot_plug_lines; };
  s.config_sync_bootstrap = [&](config::Config&, const std::string& version,
                                const logging::Logger& logger) -> std::unique_ptr<ConfigSyncAgent> {
    EXPECT_EQ(version, "2.4.8");
    EXPECT_EQ(logger.GetLogSource(), "Quorvane");
    return std::make_unique<FakeConfigSync>(&sync_stops);
  };
  auto agent = New(z, Section("clock_sync.advanced.linux_specific.phc_hot_plug_enabled: true\n"),
                   std::move(s));
  ASSERT_TRUE(agent.ok()) << agent.message();

  std::thread run([&] { EXPECT_TRUE((*agent)->Run(z).ok()); });
  // The banner comes before the controller blocks; wait until it was handed to the client.
  for (int i = 0; i < 200 && pipeline.client->Messages().size() < 3; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  (*agent)->Stop();
  (*agent)->Stop();  // a second stop changes nothing
  run.join();

  EXPECT_EQ(pipeline.mode, zell::PublishMode::kDropIfFull);
  auto msgs = pipeline.client->Messages();
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], "[Quorvane]: Quorvane version 2.4.8 started!");
  EXPECT_EQ(msgs[1], "[Quorvane]: Operating System: linux");
  EXPECT_EQ(msgs[2], "[Quorvane]: System architecture is: amd64");
  EXPECT_TRUE(pipeline.client->closed);
  EXPECT_EQ(hot_plug_lines, 1);
  EXPECT_EQ(sync_stops, 1);
}

TEST(Agent, BoardCheckRejectionStopsStartUp) {
  FakePipeline pipeline;
  zell::Zell z;
  z.publisher = &pipeline;
  bool bootstrapped = false, clock_sync_ran = false;
  Services s = DefaultServices();
  s.hardware_init = [](const config::Config&) -> Status {
    return MakeError("hardware config: unknown quick_config \"x\"");
  };
  s.config_sync_bootstrap = [&](config::Config&, const std::string&,
                                const logging::Logger&) -> std::unique_ptr<ConfigSyncAgent> {
    bootstrapped = true;
    return nullptr;
  };
  s.run_clock_sync = [&](const StopSignal&) { clock_sync_ran = true; };
  auto agent = New(z, zell::ConfigNode{}, std::move(s));
  ASSERT_TRUE(agent.ok()) << agent.message();
  Status st = (*agent)->Run(z);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "hardware config: unknown quick_config \"x\"");
  EXPECT_FALSE(bootstrapped);
  EXPECT_FALSE(clock_sync_ran);
  EXPECT_TRUE(pipeline.client->closed);
  auto msgs = pipeline.client->Messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "[Quorvane]: System architecture is: amd64"),
            msgs.end())
      << "the banner is published before the check";
  (*agent)->Stop();  // the framework's later stop changes nothing
}

TEST(Agent, StopBeforeRunIsSafe) {
  FakePipeline pipeline;
  zell::Zell z;
  z.publisher = &pipeline;
  auto agent = New(z, zell::ConfigNode{});
  ASSERT_TRUE(agent.ok()) << agent.message();
  (*agent)->Stop();
  EXPECT_TRUE((*agent)->Run(z).ok());  // returns at once
  EXPECT_TRUE(pipeline.client->closed);
}

}  // namespace
}  // namespace quorvane::agent
