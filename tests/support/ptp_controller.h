// The PTP controller as the peer tests of PTP ports run it: real sockets opened inside a
// namespace the test made, a timer service and foreign-clock contexts of its own (no annotation,
// no master table), and the ports from a factory the test makes over those two. Link the
// libraries of the ports the factory makes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "clocksync/clients/ptp/controller/controller.h"
#include "clocksync/clients/ptp/foreignclocks/foreign_clocks.h"
#include "clocksync/servo/offsets/timers.h"
#include "config/config.h"
#include "support/ptp_peers.h"

namespace quorvane::test_support {

class PtpPeerController {
 public:
  using MakeFactory = std::function<ptp::PortFactory(ptp::ForeignClocksRegistry& registry,
                                                     servo::offsets::TimerService& timers)>;
  static constexpr ptp::ClockIDField kIdentity{{0x02, 0x11, 0x22, 0xFF, 0xFE, 1, 2, 3}};

  explicit PtpPeerController(const MakeFactory& make, ptp::ClockIDField identity = kIdentity)
      : store_(cfg_), registry_(Hooks(timers_)), selection_(registry_) {
    ptp::ControllerOptions o;
    o.enable_global_sockets = true;
    ptp::ControllerDeps deps;
    deps.store = &store_;
    deps.selection = &selection_;
    deps.timers = &timers_;
    deps.exit = [](int code) { ADD_FAILURE() << "socket set-up would end the process: " << code; };
    deps.publish_load = [](const logging::PTPLoadLogEntry&) {};
    deps.make_port = make(registry_, timers_);
    controller_ = std::make_unique<ptp::Controller>(done_, o, std::move(deps), identity);
  }
  ~PtpPeerController() { Stop(); }
  PtpPeerController(const PtpPeerController&) = delete;
  PtpPeerController& operator=(const PtpPeerController&) = delete;

  // Opens the sockets inside `ns`, starts the controller there and makes the port of `source`.
  // False when the namespace could not be entered or the source was not taken.
  bool StartIn(const NetNs& ns, const sources::TimeSourceConfiguration& source) {
    bool configured = false;
    const bool entered = RunInNetNs(ns, [&] {
      controller_->Start();
      configured = controller_->ConfigureTimeSource(source);
    });
    return entered && configured;
  }

  // Ends the controller, its ports and the timers; the ports stay readable.
  void Stop() {
    done_.Stop();
    controller_->Stop();
    timers_.Stop();
  }

  ptp::Controller& controller() { return *controller_; }
  servo::offsets::ThreadTimerService& timers() { return timers_; }
  ptp::ForeignClocksRegistry& registry() { return registry_; }

 private:
  static ptp::ForeignClocksHooks Hooks(servo::offsets::TimerService& timers) {
    ptp::ForeignClocksHooks hooks;
    hooks.timers = &timers;
    hooks.annotate = [](const logging::AnnotationLogEntry&) {};
    hooks.umt_enabled = [] { return false; };
    hooks.set_umt = [](std::vector<http_server::UnicastMaster>) {};
    return hooks;
  }

  config::Config cfg_;
  sources::TimeSourceStore store_;
  servo::offsets::ThreadTimerService timers_;
  ptp::ForeignClocksRegistry registry_;
  ptp::ForeignClocksSelection selection_;
  StopSignal done_;
  std::unique_ptr<ptp::Controller> controller_;
};

}  // namespace quorvane::test_support
