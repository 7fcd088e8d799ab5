// A private offset store with fake collaborators: host clock (holdover calls, settable time),
// recording event sink, manual timers and its own notice queue.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "clocksync/servo/offsets/offsets.h"
#include "zell/logp.h"

namespace quorvane::servo::offsets::testing {

using namespace std::chrono_literals;

// Stamps count from a fixed base, so expected times compare exactly and do not depend on the wall
// clock.
inline Time At(std::chrono::nanoseconds since) {
  return Time(std::chrono::seconds(1'700'000'000)) + since;
}

// Both clock readings return `now`, which moves only when a test sets it. The counters have no
// lock, so read them only while no store thread is running.
class FakeHost final : public HostClockAccess {
 public:
  void EnableHoldover() override { ++enable_holdover; }
  void DisableHoldover() override { ++disable_holdover; }
  Time GetUTCTimeFromMasterClock() override { return now; }
  Time GetPreciseTime() override { return now; }
  bool HasSinglePPSLatch(const std::string&) override { return pps_latch; }

  int enable_holdover = 0;
  int disable_holdover = 0;
  Time now = At(0s);
  bool pps_latch = false;
};

class RecordingSink final : public EventSink {
 public:
  void TimeSource(logging::TimeSourceLogEntry e) override {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  void Annotation(logging::AnnotationLogEntry a) override {
    std::lock_guard lk(mu);
    annotations.push_back(a.Text + " [" + a.Tags + "]");
  }
  // Hold this while reading the vectors, as the store may publish from its loop or timer thread.
  // Release it before filing again: the store records through this sink and the mutex is not
  // recursive.
  std::mutex mu;
  std::vector<logging::TimeSourceLogEntry> events;
  std::vector<std::string> annotations;
};

// Builds observations field by field.
struct Obs {
  SingleObservation o;
  // Without further calls the observation is a primary NTP sample.
  explicit Obs(std::string source, std::int64_t offset_ns = 0) {
    o.Source = std::move(source);
    o.Offset = std::chrono::nanoseconds(offset_ns);
    o.Role = PRIMARY_SOURCE;
    o.Protocol = sources::NTP;
  }
  Obs& Role(int r) {
    o.Role = r;
    return *this;
  }
  Obs& Protocol(int p) {
    o.Protocol = p;
    return *this;
  }
  Obs& Variant(int v) {
    o.DeviceVariant = v;
    return *this;
  }
  Obs& Interval(int i) {
    // The field is 8 bits wide, so keep test values within -128 to 127.
    o.Interval = static_cast<std::int8_t>(i);
    return *this;
  }
  Obs& Partial(int p) {
    o.Partial = p;
    return *this;
  }
  Obs& Ifname(std::string i) {
    o.Ifname = std::move(i);
    return *this;
  }
  Obs& Local(Time t) {
    o.LocalTS = t;
    return *this;
  }
  Obs& Monitor() {
    o.MonitorOnly = true;
    return *this;
  }
  Obs& Filtered() {
    o.Filtered = true;
    return *this;
  }
  Obs& ClientFilter() {
    o.ClientFilterEnabled = true;
    return *this;
  }
  Obs& Group(std::string g) {
    o.SourceGroup = std::move(g);
    return *this;
  }
  Obs& Accuracy(std::uint8_t a) {
    o.ClockAccuracy = a;
    return *this;
  }
  Obs& Peer(std::string id) {
    auto ident = std::make_shared<config::Identity>();
    ident->id = std::move(id);
    o.PeerIdentity = std::move(ident);
    return *this;
  }
  // Moves the observation out, so call it last and use the builder no further.
  SingleObservation Take() { return std::move(o); }
};

class StoreFixture : public ::testing::Test {
 protected:
  StoreFixture() { zell::StartLogCapture(); }

  // Built on first use, so a test can still change cfg or the host before the store sees them.
  Offsets& store() {
    if (!store_) {
      store_ = std::make_unique<Offsets>(
          OffsetsOptions{&cfg, &host, &notices, &timers, &sink, nullptr, &http});
    }
    return *store_;
  }
  // Files one observation through the queue.
  void File(Obs o) {
    // Registering only queues the observation; draining files it on the calling thread, so its
    // effects are visible when File returns.
    store().RegisterObservation(o.Take());
    store().DrainOnce();
  }
  // Empties the queue, so each call counts the notices since the previous one and makes room for
  // new ones.
  int TakeNotices() {
    int n = 0;
    while (notices.TryGet()) ++n;
    return n;
  }
  // Captured log lines of the store that contain `text`.
  std::vector<std::string> LogsWith(const std::string& text) {
    // Taken lines are kept in logs_, so a later search for another text still finds them.
    for (auto& l : zell::TakeCapturedLogs()) logs_.push_back(l);
    std::vector<std::string> out;
    for (auto& l : logs_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> Annotations() {
    std::lock_guard lk(sink.mu);
    return sink.annotations;
  }

  config::Config cfg;
  FakeHost host;
  NoticeQueue notices{kNoticeQueueCapacity};
  // Time stands still until a test advances it. Advance makes timers due, and RunFired then runs
  // their callbacks.
  ManualTimerService timers;
  RecordingSink sink;
  http_server::StatusSnapshots http;
  // Declared after everything it points to, so it is destroyed before them.
  std::unique_ptr<Offsets> store_;
  std::vector<std::string> logs_;
};

}  // namespace quorvane::servo::offsets::testing
