// The clock-sync start-up controller: builds the time-source store, creates the servo, starts
// every component the configuration asks for in a fixed order, then runs the servo loop, which
// blocks until the agent's stop signal closes.
//
// This is the composition root: the one place that wires the subsystems together. Each component
// gets its collaborators from here (the time-source store, the servo's offset store) instead of
// reaching for them through process-wide pointers. Components of other subsystems are made by the
// factories below, so each can be replaced on its own and tests can record the start order. A
// component that fails to start does not stop the others.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "clocksync/clients/osnma/controller.h"
#include "clocksync/clients/ptpvelmesh/controller.h"
#include "clocksync/external_devices/controller.h"
#include "clocksync/sources/store.h"
#include "common/clock.h"
#include "common/result.h"
#include "common/stop_signal.h"
#include "config/config.h"
#include "interactive/registry/registry.h"
#include "logging/logger.h"

namespace quorvane::servo {
class ClockQuality;
}
namespace quorvane::servo::offsets {
class Offsets;
}

namespace quorvane::clocksync {

// A started component. Start launches the component's own tasks and returns; the object lives as
// long as the start-up controller.
class Component {
 public:
  virtual ~Component() = default;
};

// The servo controller's blocking loop.
class ServoLoop {
 public:
  virtual ~ServoLoop() = default;
  // Returns after the stop signal closed.
  virtual void Run(const StopSignal& done) = 0;
  // The offset store the servo steers from, which the protocol clients file into; nullptr when
  // this loop has none (measurements are then dropped).
  virtual servo::offsets::Offsets* OffsetStore() { return nullptr; }
  // The clock quality the servers advertise and subscribe to; nullptr when this loop has none.
  virtual servo::ClockQuality* Quality() { return nullptr; }
};

// What the start-up controller hands the components it starts.
struct Wiring {
  // Read-only once frozen, but auto discovery of PTP sources still numbers new ones through it.
  sources::TimeSourceStore& sources;
  servo::offsets::Offsets* offsets = nullptr;  // the servo's store; nullptr: none
  servo::ClockQuality* quality = nullptr;      // the servo's clock quality; nullptr: none
};

// Until the servo exists: wait for stop, log "Servo exiting" and return after the servo's pause.
class WaitingServoLoop final : public ServoLoop {
 public:
  static constexpr std::chrono::milliseconds kExitPause{500};
  explicit WaitingServoLoop(std::chrono::nanoseconds exit_pause = kExitPause,
                            Clock& clock = SystemClock());
  void Run(const StopSignal& done) override;

 private:
  std::chrono::nanoseconds exit_pause_;
  Clock& clock_;
  logging::Logger logger_;
};

struct Factories {
  using WiredComponent =
      std::function<std::unique_ptr<Component>(const StopSignal&, const Wiring&)>;
  using PlainComponent = std::function<std::unique_ptr<Component>(const StopSignal&)>;

  std::function<std::unique_ptr<ServoLoop>()> servo;
  WiredComponent ptp;  // creates and starts the PTP controller
  WiredComponent ntp;  // creates the NTP controller, which loads its sources from the store
  std::function<extdev::Controller*(const StopSignal&)> external_devices;  // made, not started
  std::function<velmesh::Controller*(const StopSignal&)> mesh;  // made, not started; may be null
  std::function<Result<std::shared_ptr<osnma::Controller>>(const config::Config&,
                                                           const logging::Logger&)>
      osnma;
  PlainComponent ssh;            // runs the SSH command-line server
  PlainComponent uninteractive;  // runs the local command-socket server
  WiredComponent http;           // runs the HTTP status server over the offset store
  PlainComponent syslog;         // runs the remote-syslog client
};

// What this build has: the servo factory runs the servo controller's loop, the NTP factory the
// NTP controller and the PTP factory the process-wide PTP controller; the command-socket and
// syslog components start nothing; the SSH and HTTP
// factories run the process-wide servers on a thread each; the device, mesh and OSNMA seams are
// their packages'.
Factories DefaultFactories();

// Runs a command server on a thread of its own until the stop signal closes. Going away stops the
// server and joins the thread.
class ServerRun final : public Component {
 public:
  ServerRun(registry::CLIServer& server, const StopSignal& done);
  ~ServerRun() override;

 private:
  registry::CLIServer& server_;
  std::jthread thread_;
};

class Controller {
 public:
  Controller(const config::Config& config, sources::TimeSourceStore& store,
             Factories factories = DefaultFactories(),
             logging::Logger logger = logging::NewLogger("ClockSync/Controller"));
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Starts everything and returns when the servo loop returns and the command servers have shut
  // down. Called once.
  void Run(const StopSignal& done);

 private:
  void Started(std::string_view what) const;
  void StartOSNMA(const StopSignal& done);

  const config::Config& config_;
  sources::TimeSourceStore& store_;
  Factories factories_;
  logging::Logger logger_;
  const bool debug_ = true;  // enables the start lines

  std::unique_ptr<ServoLoop> servo_;
  std::vector<std::unique_ptr<Component>> components_;
  // The SSH and HTTP server runs; joined when the servo loop returns, so that no connection
  // thread outlives the agent's shutdown.
  std::vector<std::unique_ptr<Component>> servers_;
  std::jthread osnma_stopper_;
};

// The process-wide controller over the live configuration and the process-wide store.
Controller& GetClockSyncController();

}  // namespace quorvane::clocksync
