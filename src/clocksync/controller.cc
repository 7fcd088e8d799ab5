#include "clocksync/controller.h"

#include <algorithm>
#include <chrono>

#include "clocksync/clients/ntp/controller.h"
#include "clocksync/clients/ptp/client/client_negotiation.h"
#include "clocksync/clients/ptp/client/client_port.h"
#include "clocksync/clients/ptp/client/serving_port.h"
#include "clocksync/clients/ptp/commands/commands.h"
#include "clocksync/clients/ptp/controller/controller.h"
#include "clocksync/clients/ptp/server/server_port.h"
#include "clocksync/clients/ptp/server/unicast_grants.h"
#include "clocksync/clients/ptp/simulator/commands.h"
#include "clocksync/hostclocks/controller.h"
#include "clocksync/servo/controller/controller.h"
#include "clocksync/servo/offsets/offsets.h"
#include "config/access.h"
#include "interactive/daemon/ssh_server.h"
#include "interactive/http_server/http_server.h"
#include "interactive/registry/registry.h"

namespace quorvane::clocksync {
namespace {

using namespace std::chrono_literals;

// The text of each enabled board variant's start line, variants 2 to 8 in order.
constexpr std::array<std::pair<int, std::string_view>, 7> kBoardLines = {{
    {sources::DV_OCP_TIMECARD, "Started OCP Timecard Controller"},
    {sources::DV_QUORVANE_OPEN_HALVECTA_MINI, "Started Quorvane Halvecta Mini Controller"},
    {sources::DV_QUORVANE_OPEN_HALVECTA, "Started Quorvane Open Halvecta Controller"},
    {sources::DV_QUORVANE_OPEN_HALVECTA_MINI_PT,
     "Started Quorvane Open Halvecta Mini PT Controller"},
    {sources::DV_QUORVANE_OPEN_CORVEX_MINI_PT_V3,
     "Started Quorvane Open Corvex Mini PT V3 Controller"},
    {sources::DV_QUORVANE_OPEN_CORVEX_LITE_PT, "Started Quorvane Open Corvex Lite PT Controller"},
    {sources::DV_QUORVANE_OPEN_HALVECTA_MINI_V2_ESSENTIAL,
     "Started Quorvane Open Halvecta Mini V2 Essential Controller"},
}};

// The process-wide servo controller, created when the start-up controller asks for the loop.
class ServoControllerLoop final : public ServoLoop {
 public:
  ServoControllerLoop() : servo_(servo::GetServoController()) {}
  void Run(const StopSignal& done) override { servo_.Run(done); }
  servo::offsets::Offsets* OffsetStore() override { return &servo_.Store(); }
  servo::ClockQuality* Quality() override { return servo_.GetClockQuality(); }

 private:
  servo::Controller& servo_;
};

// Measurements go into the servo's store; without one they are dropped, as the clients must never
// wait for the servo.
ntp::ObservationSink FileInto(servo::offsets::Offsets* offsets) {
  if (offsets == nullptr) return [](servo::offsets::SingleObservation&&) {};
  return [offsets](servo::offsets::SingleObservation&& o) {
    offsets->RegisterObservation(std::move(o));
  };
}

// What the client ports of PTP sources share: they measure into the servo's store and follow the
// master their foreign-clock context elects.
ptp::ClientPortEnv PtpClientEnv(const Wiring& w) {
  const config::Config& cfg = config::GetAppConfig();
  // The PTP controller and its ports live until the process ends; so does their sink.
  static ptp::FunctionSink* const sink = new ptp::FunctionSink(FileInto(w.offsets));
  ptp::ClientPortEnv env;
  env.sink = sink;
  env.registry = &ptp::GetForeignClocksRegistry();
  env.reset_servos = [] { hostclocks::GetHostClockController().ResetServos(); };
  env.notify_tai = [](std::chrono::nanoseconds offset, std::string_view source) {
    // Source kind 4: PTP.
    hostclocks::GetHostClockController().NotifyTAIOffset(offset, 4, std::string(source));
  };
  env.relax_delay_requests = cfg.clock_sync.advanced.ptp_tuning.relax_delay_requests;
  // Sources with unicast masters negotiate their Announce, Sync and Delay_Resp streams.
  env.make_negotiation = [](ptp::ClientPort& port) {
    return ptp::NewClientNegotiation(port, servo::offsets::ProcessTimerService());
  };
  const auto& steering = cfg.clock_sync.advanced.steering;
  env.filter.enabled = steering.outlier_filter_enabled;
  env.filter.type = steering.outlier_filter_type;
  env.filter.length =
      static_cast<int>(std::clamp<std::int64_t>(steering.outlier_filter_length, -1, 1 << 20));
  return env;
}

}  // namespace

WaitingServoLoop::WaitingServoLoop(std::chrono::nanoseconds exit_pause, Clock& clock)
    : exit_pause_(exit_pause), clock_(clock), logger_(logging::NewLogger("Servo/Controller")) {}

void WaitingServoLoop::Run(const StopSignal& done) {
  done.Wait();
  logger_.Info("Servo exiting");
  const StopSignal never;  // the pause always runs to its end
  clock_.WaitUntil(clock_.Now() + exit_pause_, never);
}

// The external-device pollers end on the stop signal (a request under way is aborted); going
// away waits for them.
class DevicePollers final : public Component {
 public:
  explicit DevicePollers(extdev::Controller& c) : c_(c) {}
  ~DevicePollers() override { c_.Join(); }

 private:
  extdev::Controller& c_;
};

// The NTP controller's pollers run until the stop signal closes; going away joins them.
class NtpControllerRun final : public Component {
 public:
  explicit NtpControllerRun(std::unique_ptr<ntp::NTPController> c) : c_(std::move(c)) {}

 private:
  std::unique_ptr<ntp::NTPController> c_;
};

Factories DefaultFactories() {
  Factories f;
  f.servo = [] { return std::make_unique<ServoControllerLoop>(); };
  // The PTP controller is process-wide and runs until the agent stops; its threads end on the
  // stop signal.
  f.ptp = [](const StopSignal& done, const Wiring& w) -> std::unique_ptr<Component> {
    // A source that only serves gets a server port, one that serves and follows a server port
    // with a client port on it, every other one a client port (or a bare one).
    ptp::ServerPortOptions server;
    server.synchronise_tx = config::GetAppConfig().clock_sync.advanced.ptp_tuning.synchronise_tx;
    server.make_unicast_manager = ptp::NewUnicastGrants;
    // What the servers announce of their timescale comes from the system clock's record.
    static_assert(ptp::kHostClockOffsetStrategyTAI == hostclocks::ClockOffsetStrategyTAI);
    server.host_clock = []() -> std::optional<ptp::HostClockOffsets> {
      hostclocks::HostClockController* clocks = hostclocks::ExistingHostClockController();
      if (clocks == nullptr) return std::nullopt;
      const hostclocks::HostClock* system = clocks->GetClockWithURI("system");
      if (system == nullptr) return std::nullopt;
      return ptp::HostClockOffsets{system->GetPHCOffsetStrategy(), system->GetStaticPHCOffset()};
    };
    // The ports hear of the agent's clock quality, TAI offset and leap seconds.
    ptp::ControllerNotices notices;
    if (servo::ClockQuality* q = servo::GetServoController().GetClockQuality()) {
      notices.clock_quality = q->Subscribe("PTP/Controller");
    }
    hostclocks::HostClockController& host = hostclocks::GetHostClockController();
    notices.tai = host.GetTAINotificationChan();
    notices.leap_second = &host.GetLeapSecondNotificationChan();
    ptp::Controller& controller = ptp::NewController(
        done, w.sources, nullptr, ptp::MakePTPPortFactory(PtpClientEnv(w), std::move(server)),
        std::move(notices));
    controller.Start();
    // The PTP commands exist only once PTP runs; the simulator's two keep their place among them.
    ptp::Controller* c = &controller;
    ptp::SimulatorCommandHooks simulator;
    simulator.show = [c](registry::Registry& r) {
      r.RegisterCommand(ptp::MakeShowSimulatorCommand([c] { return c; }));
    };
    simulator.set = [c](registry::Registry& r) {
      r.RegisterCommand(ptp::MakeSetSimulatorCommand([c] { return c; }));
    };
    ptp::RegisterCliCommands(&controller, registry::GetRegistry(), {}, std::move(simulator));
    return nullptr;
  };
  f.ntp = [](const StopSignal& done, const Wiring& w) {
    // The NTP servers follow the servo's clock quality and refresh their reference data from
    // the master host clock every 5 s on the shared timers.
    ntp::ServerDeps server;
    server.quality = w.quality;
    server.reference = []() -> std::optional<ntp::ReferenceReading> {
      // Read, never made here: the servo owns the host clocks.
      hostclocks::HostClockController* clocks = hostclocks::ExistingHostClockController();
      if (clocks == nullptr) return std::nullopt;
      const hostclocks::HostClock* master = clocks->GetMasterHostClock();
      if (master == nullptr) return std::nullopt;
      const hostclocks::ClockRawData raw = master->GetRawData();
      return ntp::ReferenceReading{clocks->GetTimeOfLastMasterClockAdjustment(), raw.Accuracy,
                                   raw.Granularity};
    };
    return std::make_unique<NtpControllerRun>(
        ntp::StartNTPController(done, w.sources, FileInto(w.offsets), std::move(server)));
  };
  f.external_devices = [](const StopSignal& done) {
    extdev::NewController(done);
    return extdev::GetExternalDevicesController();
  };
  f.mesh = [](const StopSignal& done) {
    velmesh::NewController(done);
    return velmesh::GetPTPVelmeshController();
  };
  f.osnma = [](const config::Config& cfg, const logging::Logger& logger) {
    return osnma::NewController(cfg, logger);
  };
  // The local command socket and remote syslog are absent on this platform: they return at once.
  f.uninteractive =
      f.syslog = [](const StopSignal&) -> std::unique_ptr<Component> { return nullptr; };
  // Getting the SSH instance registers the base commands; it happens here, on the start-up
  // task, before either server thread runs.
  f.ssh = [](const StopSignal& done) -> std::unique_ptr<Component> {
    return std::make_unique<ServerRun>(daemon::GetSSHServerInstance(), done);
  };
  // The offset store of the servo (made before any server starts) answers the group queries.
  f.http = [](const StopSignal& done, const Wiring& w) -> std::unique_ptr<Component> {
    // /cli/show/ answers the base commands too, with or without the SSH command line.
    registry::CreateCommands();
    const http_server::GroupOffsetQuery* groups = w.offsets ? &w.offsets->Groups() : nullptr;
    http_server::HttpServer& server = http_server::GetHTTPServerInstance(groups);
    // Listening here, on the start-up task, lets the start line follow only a server that
    // listens; one that cannot says why and the agent goes on without HTTP.
    if (Status st = server.Start(); !st.ok()) {
      logging::ErrorLogger().Error("Unable to start http server: {}", st.message());
      return nullptr;
    }
    return std::make_unique<ServerRun>(server, done);
  };
  return f;
}

ServerRun::ServerRun(registry::CLIServer& server, const StopSignal& done)
    : server_(server), thread_([this, &done] { server_.Run(done); }) {}

ServerRun::~ServerRun() {
  // Stop may run before Run has started the server; Run then starts and stops at once.
  server_.Stop();
}

Controller::Controller(const config::Config& config, sources::TimeSourceStore& store,
                       Factories factories, logging::Logger logger)
    : config_(config),
      store_(store),
      factories_(std::move(factories)),
      logger_(std::move(logger)) {}

Controller::~Controller() {
  if (osnma_stopper_.joinable()) {
    osnma_stopper_.request_stop();
    osnma_stopper_.join();
  }
}

void Controller::Started(std::string_view what) const {
  if (debug_) logger_.Info(what);
}

void Controller::Run(const StopSignal& done) {
  const auto& cs = config_.clock_sync;

  store_.GenerateTimeSourcesFromConfig();
  // From here on the store's maps are read without locks by the components below.
  store_.Freeze();
  Started("Generated Time Sources");

  servo_ = factories_.servo();
  const Wiring wiring{store_, servo_->OffsetStore(), servo_->Quality()};

  auto keep = [this](std::unique_ptr<Component> c) {
    if (c) components_.push_back(std::move(c));
  };

  if (store_.IsClockProtocolEnabled(sources::PTP) || cs.advanced.ptp_tuning.auto_discover_enabled ||
      cs.ptpvelmesh.enable || cs.taas.enable) {
    keep(factories_.ptp(done, wiring));
    Started("Started PTP Controller");
  }
  if (store_.IsClockProtocolEnabled(sources::NTP)) {
    keep(factories_.ntp(done, wiring));
    Started("Started NTP Controller");
  }

  // Absent on this platform: their start lines only.
  if (store_.IsClockProtocolEnabled(sources::PPS)) Started("Started PPS Controller");
  if (store_.IsClockProtocolEnabled(sources::NMEA)) Started("Started NMEA Controller");
  if (store_.IsClockProtocolEnabled(sources::PHC)) Started("Started PHC Controller");
  for (const auto& [variant, line] : kBoardLines) {
    if (store_.IsDeviceVariantEnabled(variant)) Started(line);
  }
  if (store_.IsClockProtocolEnabled(sources::OSCILLATOR)) Started("Started Oscillator Controller");

  if (!cs.external_devices.empty()) {
    if (extdev::Controller* devices = factories_.external_devices(done)) {
      devices->Start();
      keep(std::make_unique<DevicePollers>(*devices));
    }
    Started("Started External Devices Controller");
  }

  if (cs.taas.enable) Started("Started Time-as-a-Service Controller");

  if (cs.ptpvelmesh.enable) {
    velmesh::Controller* mesh = factories_.mesh(done);
    if (mesh == nullptr) {
      logger_.Error("Unable to start PTPVelmesh");
    } else {
      mesh->Start();
      Started("Started PTP+Velmesh Controller");
    }
  }

  if (cs.trust_bridge.osnma_enabled) StartOSNMA(done);

  auto keep_server = [this](std::unique_ptr<Component> c) {
    if (c) servers_.push_back(std::move(c));
  };
  if (cs.advanced.cli.enable) {
    keep_server(factories_.ssh(done));
    Started("Started SSH CLI Daemon");
  }
  if (config_.uninteractive.cli.enabled) {
    keep(factories_.uninteractive(done));
    Started("Started Uninteractive CLI Daemon");
  }
  if (cs.advanced.http.enable) {
    if (auto server = factories_.http(done, wiring)) {
      keep_server(std::move(server));
      Started("Started HTTP Server");
    }
  }
  if (cs.advanced.logging.syslog.enable) {
    keep(factories_.syslog(done));
    Started("Started Syslog Client");
  }

  servo_->Run(done);
  // The stop signal has closed: the servers are already shutting down.
  servers_.clear();
}

void Controller::StartOSNMA(const StopSignal& done) {
  auto controller = factories_.osnma(config_, logging::NewLogger("OSNMA/TrustBridge"));
  if (!controller.ok()) {
    logger_.Error("Failed to create OSNMA controller: {}", controller.message());
    return;
  }
  std::shared_ptr<osnma::Controller> c = *controller;
  osnma::SetCurrentController(c);
  if (Status st = c->Start(); !st.ok()) {
    // The controller stays registered; nothing waits to stop it.
    logger_.Error("Failed to start OSNMA controller: {}", st.message());
    return;
  }
  Started("Started OSNMA Trust Bridge Controller");
  osnma_stopper_ = std::jthread([&done, c](std::stop_token own) {
    // Blocks until the agent stops or the start-up controller itself goes away (tests).
    StopSignal either;
    std::stop_callback on_done(done.token(), [&either] { either.Stop(); });
    std::stop_callback on_own(own, [&either] { either.Stop(); });
    either.Wait();
    if (done.stopped()) (void)c->Stop();
  });
}

Controller& GetClockSyncController() {
  static Controller* const controller = new Controller(config::GetAppConfig(), sources::GetStore());
  return *controller;
}

}  // namespace quorvane::clocksync
