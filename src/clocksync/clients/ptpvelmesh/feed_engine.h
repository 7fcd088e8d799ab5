// The PTP engine as the mesh sees it: its clock identity, the mesh domains, and one unicast
// session per feed. The agent's adapter sits over the engine's controller; tests use a recording
// fake. The mesh never includes the engine's controller header.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "clocksync/clients/ptp/common/message.h"
#include "clocksync/clients/ptp/common/origin.h"
#include "clocksync/clients/ptp/controller/feeds.h"
#include "clocksync/servo/statistics/welch.h"

namespace quorvane::ptp {
class Controller;
}

namespace quorvane::velmesh {

// One running feed session.
class FeedSession {
 public:
  virtual ~FeedSession() = default;
  // Standard deviation in ns of the session's recent offsets; 1e9 while it has none. Reading it
  // leaves the session's own history alone.
  virtual double ErrorOfSource() const = 0;
  // A copy of those offsets for the t-tests; null when the session keeps none.
  virtual std::unique_ptr<servo::stats::TTestSample> OffsetSample() const = 0;
  virtual void SetMonitorOnly(bool on) = 0;
  virtual void SetInterval(int8_t sync, int8_t delay_req) = 0;
};

class FeedEngine {
 public:
  virtual ~FeedEngine() = default;
  virtual ptp::ClockIDField ClockIdentity() const = 0;
  // The domains whose traffic is mesh traffic (only the low 8 bits of each count).
  virtual void SetMeshDomains(std::span<const uint32_t> domains) = 0;
  // Starts one feed; null when the engine refuses it (its local port number is in use, or a
  // client feed names no remote address). May block while the session starts.
  virtual std::shared_ptr<FeedSession> Start(std::shared_ptr<const ptp::CommonOrigin> origin,
                                             const ptp::PTPVelmeshConfig& request) = 0;
  // Stops the feed filed under the request's local port number; it waits for the session's
  // thread and its goodbyes. Stopping twice is harmless.
  virtual void Stop(const ptp::PTPVelmeshConfig& request) = 0;
};

// The agent's engine; `controller` outlives the adapter.
std::unique_ptr<FeedEngine> NewPtpFeedEngine(ptp::Controller& controller);

}  // namespace quorvane::velmesh
