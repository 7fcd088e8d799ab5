// Test fixture pieces: drain what the event kinds put into the process-wide queue and capture the
// standard-output lines, with the event clock pinned.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json_writer.h"
#include "config/access.h"
#include "logging/pruning.h"
#include "logging/stdout_sink.h"
#include "logging/zell_logger.h"

namespace quorvane::logging::testing {

// 2024-03-05 06:07:08.5 UTC.
inline constexpr std::chrono::system_clock::time_point kEventTime =
    std::chrono::system_clock::time_point(std::chrono::seconds(1709618828) +
                                          std::chrono::milliseconds(500));

inline std::chrono::system_clock::time_point PinnedNow() { return kEventTime; }

inline std::string Json(const nlohmann::json& v) {
  auto r = ToJSON(v);
  return r.ok() ? *r : "error: " + r.message();
}

class EventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    while (GetZellLogger().TryGet()) {
    }
    SetEventClockForTest(&PinnedNow);
    SetStdoutSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      stdout_.emplace_back(line);
    });
    saved_logging_ = config::GetAppConfig().clock_sync.advanced.logging;
    ResetUriRegisterForTest();
  }

  void TearDown() override {
    SetEventClockForTest(nullptr);
    SetStdoutSink({});
    config::GetAppConfig().clock_sync.advanced.logging = saved_logging_;
    ResetUriRegisterForTest();
  }

  // Turns pruning on with `factor` (the register reads the config once).
  void Prune(std::uint64_t factor, bool log_monitor_only = false) {
    auto& pruning = config::GetAppConfig().clock_sync.advanced.logging.pruning;
    pruning.factor = factor;
    pruning.log_monitor_only_sources = log_monitor_only;
    ResetUriRegisterForTest();
    NewUriRegister();
  }

  std::vector<zell::Event> TakeEvents() {
    std::vector<zell::Event> events;
    while (auto e = GetZellLogger().TryGet()) events.push_back(std::move(*e));
    return events;
  }

  // The field tree of the only queued event as JSON ("" when not exactly one was queued).
  std::string TakeOne() {
    auto events = TakeEvents();
    EXPECT_EQ(events.size(), 1u);
    return events.size() == 1 ? Json(events[0].fields) : "";
  }

  std::vector<std::string> TakeStdout() {
    std::lock_guard lk(mu_);
    return std::exchange(stdout_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> stdout_;
  std::remove_cvref_t<decltype(config::GetAppConfig().clock_sync.advanced.logging)> saved_logging_;
};

}  // namespace quorvane::logging::testing
