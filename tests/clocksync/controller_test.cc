/*
 * Runs the start-up controller with its factories replaced by fakes and compares two ordered
 * traces: the log lines it writes and the factory and start calls it makes. The fakes append to a
 * Recorder that each test owns, and the fake servo loop returns at once, so Run comes back on the
 * test's own thread without a stop. Further tests cover the OSNMA outcomes, the handing over of
 * the servo's offset store, an HTTP server that fails to listen, and the default servo loop's
 * exit. The current OSNMA controller is process-wide state, so tests that may set it clear it
 * again.
 */
#include "clocksync/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "clocksync/servo/offsets/offsets.h"
#include "support/log_events.h"

namespace quorvane::clocksync {
namespace {

using namespace std::chrono_literals;
using test_support::ClearLogEvents;
using test_support::TakeLogMessages;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Must match the controller's log source exactly; a different prefix would make ControllerLines
// return nothing and every expected line would appear missing.
constexpr std::string_view kPrefix = "[ClockSync/Controller]: ";

// The controller's own lines, without the source prefix.
std::vector<std::string> ControllerLines() {
  std::vector<std::string> out;
  for (auto& m : TakeLogMessages()) {
    // Lines from other sources are dropped, so that only the controller's own output has to match
    // the exact lists in the tests.
    if (m.starts_with(kPrefix)) out.push_back(m.substr(kPrefix.size()));
  }
  return out;
}

// Records every factory call and start, in order.
struct Recorder {
  // Guards calls inside Add. The tests read calls without the lock, which is sound only because
  // they do so after Run has returned.
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
};

class FakeServo : public ServoLoop {
 public:
  explicit FakeServo(Recorder* r) : r_(r) {}
  // Returns immediately instead of waiting for stop, which lets the tests call Controller::Run
  // directly and inspect the results afterwards.
  void Run(const StopSignal&) override { r_->Add("servo run"); }
  Recorder* r_;
};

// Carries no behaviour; a factory returns one where the result has to be non-null, as with the
// HTTP server, whose start line depends on it.
struct FakeComponent : Component {};

class FakeMesh : public velmesh::Controller {
 public:
  explicit FakeMesh(Recorder* r) : r_(r) {}
  void Start() override { r_->Add("mesh start"); }
  Recorder* r_;
};

class FakeDevices : public extdev::Controller {
 public:
  explicit FakeDevices(Recorder* r) : r_(r) {}
  void Start() override { r_->Add("devices start"); }
  Recorder* r_;
};

// Starts from the default factories and replaces only those listed here, so the OSNMA factory
// stays the real one unless a test overrides it. The lambdas keep the raw pointers, so the
// recorder and fakes must outlive the controller. A null mesh plays the agent that has no mesh
// controller.
Factories Recording(Recorder* r, FakeMesh* mesh, FakeDevices* devices) {
  Factories f = DefaultFactories();
  f.servo = [r] {
    r->Add("servo");
    return std::make_unique<FakeServo>(r);
  };
  f.ptp = [r](const StopSignal&, const Wiring& w) {
    // Records what the store says at the moment of the call, which shows that the sources were
    // already generated before the PTP client is made.
    r->Add(w.sources.IsPTPPeerDelayMulticastEnabled() ? "ptp p2p" : "ptp");
    return std::make_unique<FakeComponent>();
  };
  f.ntp = [r](const StopSignal&, const Wiring& w) {
    // The number counts all sources in the store, not just NTP ones: one PTP and one NTP clock
    // give "ntp 2".
    r->Add("ntp " + std::to_string(w.sources.GetSources().size()));
    return std::make_unique<FakeComponent>();
  };
  // Returns a plain pointer to an object on the test's stack, so ownership stays with the test.
  f.external_devices = [r, devices](const StopSignal&) -> extdev::Controller* {
    r->Add("devices");
    return devices;
  };
  f.mesh = [r, mesh](const StopSignal&) -> velmesh::Controller* {
    r->Add("mesh");
    return mesh;
  };
  // Makes factories that record their name and return null. For SSH, the uninteractive daemon and
  // syslog the controller logs its start line even so. The name is captured by value because each
  // returned lambda outlives this call.
  auto plain = [r](std::string name) {
    return [r, name](const StopSignal&) -> std::unique_ptr<Component> {
      r->Add(name);
      return nullptr;
    };
  };
  f.ssh = plain("ssh");
  f.uninteractive = plain("uninteractive");
  // Not built with plain: a null result here would suppress "Started HTTP Server".
  f.http = [r](const StopSignal&, const Wiring&) -> std::unique_ptr<Component> {
    r->Add("http");
    return std::make_unique<FakeComponent>();
  };
  f.syslog = plain("syslog");
  return f;
}

config::ClockConfig Clock(std::string protocol) {
  config::ClockConfig c;
  c.protocol = std::move(protocol);
  return c;
}

TEST(StartupController, StartsWhatTheConfigurationAsksForInOrder) {
  // Each case edits a default configuration and lists the full log and call sequences. Both are
  // compared whole and in order, so an extra start fails a case just as a missing one does.
  struct Case {
    std::string name;
    std::function<void(config::Config&)> setup;
    bool mesh_exists;
    std::vector<std::string> lines;
    std::vector<std::string> calls;
  };
  // The p2p delay strategy on this clock is what turns the recorded call from "ptp" into "ptp
  // p2p".
  auto ptp = Clock("ptp");
  ptp.delay_strategy = "p2p";
  auto ntp = Clock("ntp");
  ntp.ip = "127.0.0.1";
  std::vector<Case> cases = {
      {"everything off",
       [](config::Config&) {},
       true,
       {"Generated Time Sources"},
       {"servo", "servo run"}},
      {"mesh only starts ptp first",
       [](config::Config& c) { c.clock_sync.ptpvelmesh.enable = true; },
       true,
       {"Generated Time Sources", "Started PTP Controller", "Started PTP+Velmesh Controller"},
       {"servo", "ptp", "mesh", "mesh start", "servo run"}},
      {"mesh without a controller",
       [](config::Config& c) { c.clock_sync.ptpvelmesh.enable = true; },
       false,
       {"Generated Time Sources", "Started PTP Controller", "Unable to start PTPVelmesh"},
       {"servo", "ptp", "mesh", "servo run"}},
      {"time as a service only",
       [](config::Config& c) { c.clock_sync.taas.enable = true; },
       true,
       {"Generated Time Sources", "Started PTP Controller", "Started Time-as-a-Service Controller"},
       {"servo", "ptp", "servo run"}},
      {"auto-discovery only",
       [](config::Config& c) { c.clock_sync.advanced.ptp_tuning.auto_discover_enabled = true; },
       true,
       {"Generated Time Sources", "Started PTP Controller"},
       {"servo", "ptp", "servo run"}},
      {"ptp and ntp sources",
       [&](config::Config& c) {
         // The NTP clock is only a secondary one, yet it still gets the NTP client started and is
         // counted in "ntp 2".
         c.clock_sync.primary_clocks = {ptp};
         c.clock_sync.secondary_clocks = {ntp};
       },
       true,
       {"Generated Time Sources", "Started PTP Controller", "Started NTP Controller"},
       {"servo", "ptp p2p", "ntp 2", "servo run"}},
      {"absent components log their start lines only",
       [](config::Config& c) {
         // The clocks are deliberately out of start order: the oscillator is listed first but
         // logged last, so the log follows the controller's own sequence rather than the
         // configuration's. Ten clocks give eleven start lines, and none of them leads to a
         // recorded factory call.
         c.clock_sync.primary_clocks = {
             Clock("oscillator"),
             Clock("phc"),
             Clock("quorvane_open_halvecta_mini_v2_essential"),
             Clock("ocp_timecard"),
             Clock("quorvane_open_corvex_lite_pt"),
             Clock("quorvane_openhalvecta_mini"),
             Clock("quorvane_open_corvex_mini_pt_v3"),
             Clock("quorvane_openhalvecta_mini_pt"),
             Clock("quorvane_openhalvecta"),
             Clock("miniqrx_halvecta"),
         };
       },
       true,
       {"Generated Time Sources", "Started PPS Controller", "Started NMEA Controller",
        "Started PHC Controller", "Started OCP Timecard Controller",
        "Started Quorvane Halvecta Mini Controller", "Started Quorvane Open Halvecta Controller",
        "Started Quorvane Open Halvecta Mini PT Controller",
        "Started Quorvane Open Corvex Mini PT V3 Controller",
        "Started Quorvane Open Corvex Lite PT Controller",
        "Started Quorvane Open Halvecta Mini V2 Essential Controller",
        "Started Oscillator Controller"},
       {"servo", "servo run"}},
      {"every switch on",
       [](config::Config& c) {
         // No clock is configured here, so PTP starts because of the other switches. OSNMA runs
         // through the default factory and fails for want of a receiver, and the expected lists
         // show that start-up carries on to SSH and everything after it.
         config::ExternalDevice arista;
         arista.vendor = "arista_eos";
         c.clock_sync.external_devices = {arista};
         c.clock_sync.taas.enable = true;
         c.clock_sync.ptpvelmesh.enable = true;
         c.clock_sync.trust_bridge.osnma_enabled = true;
         c.clock_sync.advanced.cli.enable = true;
         c.uninteractive.cli.enabled = true;
         c.clock_sync.advanced.http.enable = true;
         c.clock_sync.advanced.logging.syslog.enable = true;
       },
       true,
       {"Generated Time Sources", "Started PTP Controller", "Started External Devices Controller",
        "Started Time-as-a-Service Controller", "Started PTP+Velmesh Controller",
        "Failed to start OSNMA controller: GNSS device not available", "Started SSH CLI Daemon",
        "Started Uninteractive CLI Daemon", "Started HTTP Server", "Started Syslog Client"},
       {"servo", "ptp", "devices", "devices start", "mesh", "mesh start", "ssh", "uninteractive",
        "http", "syslog", "servo run"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Configuration, store and recorder are fresh for each case, so nothing carries over. The
    // controller is declared after the objects it refers to and is therefore destroyed before
    // them.
    config::Config cfg;
    c.setup(cfg);
    sources::TimeSourceStore store(cfg);
    Recorder rec;
    FakeMesh mesh(&rec);
    FakeDevices devices(&rec);
    Controller controller(cfg, store, Recording(&rec, c.mesh_exists ? &mesh : nullptr, &devices));
    StopSignal done;
    ClearLogEvents();
    controller.Run(done);
    EXPECT_THAT(ControllerLines(), ElementsAreArray(c.lines));
    EXPECT_THAT(rec.calls, ElementsAreArray(c.calls));
  }
  // The case with OSNMA switched on can leave its controller registered for the whole process,
  // which later tests would see.
  osnma::SetCurrentController(nullptr);
}

// A bridge and receiver that work, to see the controller's success path.
class FakeBridge : public osnma::Bridge {
 public:
  // The counter belongs to the test and is atomic because Stop may run on another thread while the
  // test polls it.
  explicit FakeBridge(std::atomic<int>* stops) : stops_(stops) {}
  Status Start(const StopSignal&, std::shared_ptr<gnss::UbloxGNSSDevice>) override {
    return OkStatus();
  }
  Status SetEnabled(const StopSignal&, bool) override { return OkStatus(); }
  Status Stop() override {
    ++*stops_;
    return OkStatus();
  }
  std::atomic<int>* stops_;
};

TEST(StartupController, OSNMAOutcomes) {
  config::Config cfg;
  cfg.clock_sync.trust_bridge.osnma_enabled = true;
  ManualClock clock;
  auto receiver = std::make_shared<gnss::UbloxGNSSDevice>("dev", clock, logging::NewLogger("GNSS"));
  std::atomic<int> stops{0};
  // registered tells whether a current OSNMA controller remains after the start-up controller is
  // destroyed; stops_after_done is the number of bridge stops expected once the stop signal is
  // given.
  struct Case {
    std::string name;
    std::function<Result<std::shared_ptr<osnma::Controller>>()> make;
    std::string line;
    bool registered;
    int stops_after_done;
  };
  std::vector<Case> cases = {
      {"creation fails",
       [] {
         return Result<std::shared_ptr<osnma::Controller>>(
             MakeError("failed to create trust bridge: boom"));
       },
       "Failed to create OSNMA controller: failed to create trust bridge: boom", false, 0},
      {"no receiver keeps the controller registered",
       [&] { return osnma::NewController(cfg, logging::NewLogger("OSNMA/TrustBridge")); },
       "Failed to start OSNMA controller: GNSS device not available", true, 0},
      {"no bridge",
       [] {
         // Bridge and receiver are both null, yet the error names the bridge, so that check has to
         // come before the receiver check.
         return std::make_shared<osnma::Controller>(osnma::BridgeSettings{}, nullptr, nullptr,
                                                    logging::NewLogger("OSNMA/TrustBridge"));
       },
       "Failed to start OSNMA controller: trust bridge not initialized", true, 0},
      {"started, stopped when the agent stops",
       [&] {
         // The only case with both a working bridge and a receiver, so the only one where a stop
         // has something to shut down. Its registration is gone afterwards, unlike the two failed
         // starts above.
         return std::make_shared<osnma::Controller>(osnma::BridgeSettings{},
                                                    std::make_unique<FakeBridge>(&stops), receiver,
                                                    logging::NewLogger("OSNMA/TrustBridge"));
       },
       "Started OSNMA Trust Bridge Controller", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed start leaves its controller registered, so without this reset the check at the end
    // of one case could pass or fail because of the case before it.
    osnma::SetCurrentController(nullptr);
    stops = 0;
    sources::TimeSourceStore store(cfg);
    Recorder rec;
    Factories f = Recording(&rec, nullptr, nullptr);
    f.osnma = [&](const config::Config&, const logging::Logger& logger) {
      EXPECT_EQ(logger.GetLogSource(), "OSNMA/TrustBridge");
      return c.make();
    };
    StopSignal done;
    {
      Controller controller(cfg, store, f);
      ClearLogEvents();
      controller.Run(done);
      EXPECT_THAT(ControllerLines(), ElementsAre("Generated Time Sources", c.line));
      // Run has already returned here, so returning from it must not stop the bridge; only the
      // stop signal below may.
      EXPECT_EQ(stops, 0);
      done.Stop();
      // The stop can arrive a little after the signal, so this polls for up to about one second
      // (100 times 10 ms). Cases that expect no stops skip the wait.
      for (int i = 0; i < 100 && stops < c.stops_after_done; ++i) std::this_thread::sleep_for(10ms);
      // Checked while the controller is still in scope, so the count comes from the stop signal
      // and not from the controller's destructor.
      EXPECT_EQ(stops, c.stops_after_done);
    }
    EXPECT_EQ(osnma::CurrentController() != nullptr, c.registered);
  }
  osnma::SetCurrentController(nullptr);
}

// A servo loop over a store of its own.
class StoreServo : public ServoLoop {
 public:
  explicit StoreServo(servo::offsets::Offsets* store) : store_(store) {}
  void Run(const StopSignal&) override {}
  // Hands out the borrowed pointer as it is, null included, so one class covers a servo with a
  // store and one without.
  servo::offsets::Offsets* OffsetStore() override { return store_; }
  servo::offsets::Offsets* store_;
};

// Gives the offset store the host it needs while doing nothing: times are default values and no
// PPS latch is reported.
class IdleHost final : public servo::offsets::HostClockAccess {
 public:
  void EnableHoldover() override {}
  void DisableHoldover() override {}
  servo::offsets::Time GetUTCTimeFromMasterClock() override { return {}; }
  servo::offsets::Time GetPreciseTime() override { return {}; }
  bool HasSinglePPSLatch(const std::string&) override { return false; }
};

// The clients file into the servo's own store and the HTTP server queries it: the start-up
// controller hands it to each of them, and a servo without a store hands none.
TEST(StartupController, HandsTheServosOffsetStoreToClientsAndStatusServer) {
  config::Config cfg;
  // Gets the PTP factory called although no PTP clock is configured. With the NTP clock and HTTP
  // enabled below, all three factories that receive the wiring run.
  cfg.clock_sync.advanced.ptp_tuning.auto_discover_enabled = true;
  config::ClockConfig ntp = Clock("ntp");
  ntp.ip = "127.0.0.1";
  cfg.clock_sync.primary_clocks = {ntp};
  cfg.clock_sync.advanced.http.enable = true;
  IdleHost host;
  servo::offsets::ManualTimerService timers;
  // The options take pointers to the configuration, host and timers, so those are declared first
  // and outlive the store.
  servo::offsets::Offsets offsets(
      servo::offsets::OffsetsOptions{.config = &cfg, .host = &host, .timers = &timers});

  // The cast gives both list elements the same type; a bare nullptr next to &offsets would not
  // compile.
  for (servo::offsets::Offsets* want : {&offsets, static_cast<servo::offsets::Offsets*>(nullptr)}) {
    SCOPED_TRACE(want ? "servo with a store" : "servo without a store");
    sources::TimeSourceStore store(cfg);
    Recorder rec;
    Factories f = Recording(&rec, nullptr, nullptr);
    // Each factory adds the pointer it was given, so a pass must end with exactly three equal
    // entries, from PTP, NTP and HTTP.
    std::vector<servo::offsets::Offsets*> seen;
    f.servo = [want] { return std::make_unique<StoreServo>(want); };
    f.ptp = [&](const StopSignal&, const Wiring& w) {
      seen.push_back(w.offsets);
      return std::make_unique<FakeComponent>();
    };
    f.ntp = [&](const StopSignal&, const Wiring& w) {
      seen.push_back(w.offsets);
      // Compares addresses: the factory must see the very store the controller was given, not a
      // copy.
      EXPECT_EQ(&w.sources, &store);
      // What the NTP client does with each measurement.
      servo::offsets::SingleObservation o;
      o.Source = "127.0.0.1";
      // A servo without a store is a normal case, so the pointer is tested before use.
      if (w.offsets) w.offsets->RegisterObservation(std::move(o));
      return std::make_unique<FakeComponent>();
    };
    f.http = [&](const StopSignal&, const Wiring& w) -> std::unique_ptr<Component> {
      seen.push_back(w.offsets);
      return nullptr;
    };
    Controller controller(cfg, store, f);
    StopSignal done;
    controller.Run(done);
    EXPECT_THAT(seen, ElementsAre(want, want, want));
  }
  // Counts over both passes: the first queues one observation, the second has no store to queue
  // into.
  EXPECT_EQ(offsets.QueuedObservations(), 1u);
}

// A status server that could not listen (its factory logged why and made nothing) is not
// reported as started; the agent goes on without it.
TEST(StartupController, HttpServerThatCannotListenIsNotReportedStarted) {
  config::Config cfg;
  cfg.clock_sync.advanced.http.enable = true;
  sources::TimeSourceStore store(cfg);
  Recorder rec;
  FakeDevices devices(&rec);
  Factories f = Recording(&rec, nullptr, &devices);
  f.http = [&rec](const StopSignal&, const Wiring&) -> std::unique_ptr<Component> {
    rec.Add("http");
    return nullptr;
  };
  Controller controller(cfg, store, f);
  StopSignal done;
  ClearLogEvents();
  controller.Run(done);
  EXPECT_THAT(ControllerLines(), ElementsAre("Generated Time Sources"));
  // The recorded "http" shows that the factory was tried, and "servo run" after it that the
  // failure did not end start-up.
  EXPECT_THAT(rec.calls, ElementsAre("servo", "http", "servo run"));
}

// The loop runs on its own thread because it blocks twice: first until stop, then for the 20 ms
// exit pause measured on the manual clock.
TEST(StartupController, DefaultServoLoopExitsAfterStopAndThePauseOnItsClock) {
  ManualClock clock;
  WaitingServoLoop loop(20ms, clock);
  StopSignal done;
  ClearLogEvents();
  // Written by the loop's thread and read by the test's, hence atomic.
  std::atomic<bool> returned{false};
  std::thread t([&] {
    loop.Run(done);
    returned = true;
  });
  // Real time, to give the thread a chance to log too early. A slow thread cannot make the check
  // below fail; it only makes it less telling.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(TakeLogMessages().empty()) << "the loop blocks until stop";
  done.Stop();
  // Must come before Advance: if the clock moved before the loop had begun its pause, the pause
  // could end later than the time reached and join would hang.
  clock.AwaitWaiters(1);  // the exit pause waits on the clock, not in real time
  EXPECT_FALSE(returned.load());
  // Exactly the length of the pause, so the loop has to finish without any further advance.
  clock.Advance(20ms);
  t.join();
  EXPECT_THAT(TakeLogMessages(), ElementsAre("[Servo/Controller]: Servo exiting"));
}

}  // namespace
}  // namespace quorvane::clocksync
