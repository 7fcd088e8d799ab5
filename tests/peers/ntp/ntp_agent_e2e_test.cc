// The agent executable against chronyd -x in a namespace the test makes: measuring only (clock
// adjustment off, the real clock untouched), and the closed loop of the test-only build whose
// system clock is simulated (adjustment on; its writes never reach the kernel).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "netns_chrony.h"
#include "support/agent_process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::test_support::NetNs;
using quorvane::test_support::NsProcess;
using quorvane::test_support::StartChronyd;

struct SourceEvent {
  std::string source;
  int64_t offset = 0;
};

// Events in file order: the time-source events and the count of host-clock events.
struct Events {
  std::vector<SourceEvent> sources;
  int host = 0;
};

Events ReadEvents(const fs::path& dir) {
  Events out;
  quorvane::test_support::ForEachEvent(dir, [&](const nlohmann::json& j) {
    auto src = j.value("/clock_sync/source"_json_pointer, nlohmann::json());
    if (src.is_object() && src.contains("offset")) {
      out.sources.push_back({src.value("uri", ""), src.value("offset", int64_t{0})});
    }
    auto host = j.value("/clock_sync/host"_json_pointer, nlohmann::json());
    if (host.is_object() && !host.contains("log") && !host.contains("annotation")) ++out.host;
  });
  return out;
}

class NtpAgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    chronyd_ = quorvane::test_support::ChronydBinary();
    if (chronyd_.empty()) GTEST_SKIP() << "chrony package could not be downloaded";
    ns_ = std::make_unique<NetNs>("qv-ntp-e2e-" + std::to_string(getpid()));
    if (!ns_->ok()) GTEST_SKIP() << "ip netns add failed (needs root)";
    chrony_ = StartChronyd(*ns_, chronyd_, dir_ / "chrony", "127.0.0.1", true);
  }
  void TearDown() override {
    agent_.reset();
    chrony_.reset();
    ns_.reset();
  }

  void StartAgent(const std::string& bin, bool adjust_clock) {
    std::ofstream(dir_ / "quorvane.yml")
        << "quorvane:\n"
        << "  clock_sync:\n"
        << "    adjust_clock: " << (adjust_clock ? "true" : "false") << "\n"
        << "    primary_clocks:\n"
        << "      - protocol: ntp\n"
        << "        ip: 127.0.0.1\n"
        << "        pollinterval: 1s\n"
        << "output.file:\n"
        << "  path: " << (dir_ / "events").string() << "\n"
        << "  filename: quorvane\n";
    agent_ = std::make_unique<NsProcess>(
        *ns_,
        std::vector<std::string>{bin, "run", "-c", (dir_ / "quorvane.yml").string(), "--path.home",
                                 dir_.string(), "-e"},
        dir_ / "agent.log");
  }

  fs::path chronyd_;
  std::unique_ptr<NetNs> ns_;
  quorvane::test_support::TempDir dir_{"qv-ntp-e2e"};
  std::unique_ptr<NsProcess> chrony_;
  std::unique_ptr<NsProcess> agent_;
};

TEST_F(NtpAgentE2E, MeasuresChronydWithClockAdjustmentOff) {
  StartAgent(std::getenv("QUORVANE_BIN"), false);
  Events ev;
  for (int i = 0; i < 150 && (ev.sources.size() < 5 || ev.host < 3); ++i) {
    std::this_thread::sleep_for(100ms);
    ev = ReadEvents(dir_ / "events");
  }
  ASSERT_GE(ev.sources.size(), 5u) << quorvane::test_support::ReadAll(dir_ / "agent.log");
  for (const auto& s : ev.sources) {
    EXPECT_EQ(s.source, "127.0.0.1");
    // The namespace shares the real clock: the true offset is 0.
    EXPECT_LT(std::abs(s.offset), 1'000'000);
  }
  EXPECT_GE(ev.host, 3);

  // A server that stops answering: the source expires after its 15 s and the clock enters
  // holdover.
  chrony_->Stop();
  auto log = [&] {
    std::ifstream in(dir_ / "agent.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string expired = "Primary time source expired: ntp:127.0.0.1:";
  for (int i = 0; i < 250 && log().find(expired) == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_THAT(log(), ::testing::HasSubstr(expired));
  EXPECT_THAT(log(), ::testing::HasSubstr("Entering Holdover"));

  agent_->Stop();
  EXPECT_THAT(log(), ::testing::HasSubstr("NTP Client for 127.0.0.1 exiting"));
}

TEST_F(NtpAgentE2E, ClosedLoopOnTheSimulatedClockConverges) {
  // The simulated clock starts 5 ms ahead and runs 20 ppm fast; the servo must pull it in.
  setenv("QV_SIM_INITIAL_OFFSET_NS", "5000000", 1);
  setenv("QV_SIM_DRIFT_PPB", "20000", 1);
  StartAgent(QV_SIMCLOCK_BIN, true);
  unsetenv("QV_SIM_INITIAL_OFFSET_NS");
  unsetenv("QV_SIM_DRIFT_PPB");

  // Within 120 s of polling the offsets must fall under 200 us and stay there for at least the
  // last 20 of at least 60 events (an overshoot that climbs back out fails). The wait ends as
  // soon as that holds; the checks below run on whatever the deadline leaves.
  const auto settled_run = [](const Events& ev) {
    size_t run = 0;
    for (const auto& s : ev.sources) run = std::abs(s.offset) < 200'000 ? run + 1 : 0;
    return run;
  };
  const auto deadline = std::chrono::steady_clock::now() + 121s;
  Events ev;
  do {
    std::this_thread::sleep_for(1s);
    ev = ReadEvents(dir_ / "events");
  } while ((ev.sources.size() < 60 || settled_run(ev) < 20) &&
           std::chrono::steady_clock::now() < deadline);
  std::string trace;
  for (const auto& s : ev.sources) trace += std::to_string(s.offset) + " ";
  ASSERT_GE(ev.sources.size(), 60u) << trace;
  size_t settled = 0;  // index of the first event of the final run under 200 us
  for (size_t i = 0; i < ev.sources.size(); ++i) {
    if (std::abs(ev.sources[i].offset) >= 200'000) settled = i + 1;
  }
  // The first measurement sees the initial 5 ms (the local clock ahead: negative).
  EXPECT_LT(ev.sources.front().offset, -4'000'000) << trace;
  EXPECT_GE(ev.sources.size() - settled, 20u) << trace;
  int64_t worst_tail = 0;
  for (size_t i = ev.sources.size() - 20; i < ev.sources.size(); ++i) {
    worst_tail = std::max(worst_tail, std::abs(ev.sources[i].offset));
  }
  std::ifstream log_in(dir_ / "agent.log");
  const std::string log((std::istreambuf_iterator<char>(log_in)), {});
  size_t steps = 0;
  for (size_t p = log.find("simclock: step"); p != std::string::npos;
       p = log.find("simclock: step", p + 1)) {
    ++steps;
  }
  std::printf(
      "closed loop: under 200 us from event %zu of %zu, worst of the last 20 %lld ns, %zu steps; "
      "offsets: %s\n",
      settled + 1, ev.sources.size(), static_cast<long long>(worst_tail), steps, trace.c_str());
}

}  // namespace
