/*
 * Adapts the PTP controller to the mesh's FeedEngine interface. The engine forwards its calls to
 * the controller and wraps the port that a successful start returns in a PortSession, through
 * which the mesh then reads offsets and changes intervals or monitor mode. Stopping goes through
 * the engine by request, not through the session.
 */
#include "clocksync/clients/ptpvelmesh/feed_engine.h"

#include <cmath>

#include "clocksync/clients/ptp/controller/controller.h"

namespace quorvane::velmesh {
namespace {

class PortSession final : public FeedSession {
 public:
  explicit PortSession(std::shared_ptr<ptp::Port> port) : port_(std::move(port)) {}

  // From a copy of the ring rather than the port's own read-out, which also files each result in
  // the history the operators' commands show.
  double ErrorOfSource() const override {
    const auto sample = port_->OffsetSample();
    // A missing or empty sample gives a huge error instead of zero, so a source without data does
    // not look perfect. A variance of 400 gives 20 ns.
    if (!sample || sample->Weight() < 1) return 1e9;
    return std::sqrt(sample->Variance());
  }
  std::unique_ptr<servo::stats::TTestSample> OffsetSample() const override {
    return port_->OffsetSample();
  }
  void SetMonitorOnly(bool on) override { port_->SetMonitorOnly(on); }
  void SetInterval(int8_t sync, int8_t delay_req) override { port_->SetInterval(sync, delay_req); }

 private:
  // Shared ownership keeps the port object alive while a session handle exists, even after the
  // feed was stopped.
  const std::shared_ptr<ptp::Port> port_;
};

class PtpFeedEngine final : public FeedEngine {
 public:
  explicit PtpFeedEngine(ptp::Controller& c) : c_(c) {}
  ptp::ClockIDField ClockIdentity() const override { return c_.clock_identity(); }
  void SetMeshDomains(std::span<const uint32_t> domains) override { c_.SetMeshDomains(domains); }
  std::shared_ptr<FeedSession> Start(std::shared_ptr<const ptp::CommonOrigin> origin,
                                     const ptp::PTPVelmeshConfig& request) override {
    auto port = c_.StartPTPVelmeshTimeSource(std::move(origin), request);
    if (!port) return nullptr;
    return std::make_shared<PortSession>(std::move(port));
  }
  void Stop(const ptp::PTPVelmeshConfig& request) override { c_.StopPTPVelmeshTimeSource(request); }

 private:
  ptp::Controller& c_;
};

}  // namespace

std::unique_ptr<FeedEngine> NewPtpFeedEngine(ptp::Controller& controller) {
  return std::make_unique<PtpFeedEngine>(controller);
}

}  // namespace quorvane::velmesh
