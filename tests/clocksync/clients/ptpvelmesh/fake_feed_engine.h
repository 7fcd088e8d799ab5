// A feed engine that records what the mesh asks of it: started feeds with their origins and
// requests, stops, and each session's monitor-only and interval changes. Starts can be refused
// and the error of source of a session set by the test.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "clocksync/clients/ptpvelmesh/feed_engine.h"

namespace quorvane::velmesh::testing {

// One feed as the mesh sees it. The mesh calls the overrides while the test reads the recorded
// calls and sets the error of source; mu_ guards those values, so the two sides may run on
// different threads.
class FakeFeedSession final : public FeedSession {
 public:
  explicit FakeFeedSession(ptp::PTPVelmeshConfig request) : request(std::move(request)) {}
  double ErrorOfSource() const override {
    std::lock_guard lk(mu_);
    return eos_;
  }
  // There is no offset data here, so callers get a null pointer.
  std::unique_ptr<servo::stats::TTestSample> OffsetSample() const override { return nullptr; }
  void SetMonitorOnly(bool on) override {
    std::lock_guard lk(mu_);
    monitor_only_.push_back(on);
  }
  void SetInterval(int8_t sync, int8_t delay_req) override {
    std::lock_guard lk(mu_);
    intervals_.emplace_back(sync, delay_req);
  }
  void set_eos(double v) {
    std::lock_guard lk(mu_);
    eos_ = v;
  }
  std::vector<bool> monitor_only_calls() const {
    std::lock_guard lk(mu_);
    return monitor_only_;
  }
  std::vector<std::pair<int8_t, int8_t>> interval_calls() const {
    std::lock_guard lk(mu_);
    return intervals_;
  }

  // Const from construction on, so it is read without mu_.
  const ptp::PTPVelmeshConfig request;

 private:
  mutable std::mutex mu_;
  double eos_ = 1e9;
  std::vector<bool> monitor_only_;
  std::vector<std::pair<int8_t, int8_t>> intervals_;
};

// live_ holds the port numbers of the feeds running now, while started_ and stopped_ are histories
// that only grow. A feed that was stopped therefore still shows in started().
class FakeFeedEngine final : public FeedEngine {
 public:
  struct Started {
    std::shared_ptr<const ptp::CommonOrigin> origin;
    ptp::PTPVelmeshConfig request;
    std::shared_ptr<FakeFeedSession> session;
  };

  ptp::ClockIDField ClockIdentity() const override { return clock_; }
  void SetMeshDomains(std::span<const uint32_t> domains) override {
    std::lock_guard lk(mu_);
    domains_.assign(domains.begin(), domains.end());
  }
  // The port number alone decides a clash. Two starts on port 5 give a session and then null with
  // refused() at 1; after a Stop for port 5 a third start succeeds, and started() holds 2 entries.
  std::shared_ptr<FeedSession> Start(std::shared_ptr<const ptp::CommonOrigin> origin,
                                     const ptp::PTPVelmeshConfig& request) override {
    std::lock_guard lk(mu_);
    // The engine refuses a local port number that a running feed holds.
    if (refuse_all_ || live_.count(request.LocalPortNumber) != 0) {
      ++refused_;
      return nullptr;
    }
    auto s = std::make_shared<FakeFeedSession>(request);
    live_.insert(request.LocalPortNumber);
    started_.push_back({std::move(origin), request, s});
    return s;
  }
  void Stop(const ptp::PTPVelmeshConfig& request) override {
    std::lock_guard lk(mu_);
    // Frees the port for a later Start. A port that is not running erases nothing, but the request
    // is still recorded.
    live_.erase(request.LocalPortNumber);
    stopped_.push_back(request);
  }

  // Takes no lock, so call it before another thread uses the engine.
  void set_clock(ptp::ClockIDField c) { clock_ = c; }
  void RefuseAll(bool on) {
    std::lock_guard lk(mu_);
    refuse_all_ = on;
  }
  std::vector<Started> started() const {
    std::lock_guard lk(mu_);
    return started_;
  }
  std::vector<ptp::PTPVelmeshConfig> stopped() const {
    std::lock_guard lk(mu_);
    return stopped_;
  }
  std::vector<uint32_t> domains() const {
    std::lock_guard lk(mu_);
    return domains_;
  }
  int refused() const {
    std::lock_guard lk(mu_);
    return refused_;
  }

 private:
  mutable std::mutex mu_;
  ptp::ClockIDField clock_{{0x02, 0, 0, 0xFF, 0xFE, 0, 0, 0x01}};
  bool refuse_all_ = false;
  int refused_ = 0;
  std::set<uint16_t> live_;
  std::vector<Started> started_;
  std::vector<ptp::PTPVelmeshConfig> stopped_;
  std::vector<uint32_t> domains_;
};

}  // namespace quorvane::velmesh::testing
