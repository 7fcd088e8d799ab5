/*
 * Adapts the host-clock controller to what the store asks of it, and supplies the default event
 * sink.
 */
#include "clocksync/servo/offsets/store_state.h"

#include "clocksync/hostclocks/controller.h"

namespace quorvane::servo::offsets {

void HostClockControllerAccess::EnableHoldover() { controller_.EnableHoldover(); }
void HostClockControllerAccess::DisableHoldover() { controller_.DisableHoldover(); }

Time HostClockControllerAccess::GetUTCTimeFromMasterClock() {
  // Without a master clock, or when reading it fails, the backend's precise clock stands in, so
  // filing an observation still gets an arrival time.
  if (auto* master = controller_.GetMasterHostClock()) {
    auto t = master->GetTimeNow();
    if (t.ok()) return *t;
  }
  return controller_.Backend().GetPreciseTime();
}

Time HostClockControllerAccess::GetPreciseTime() { return controller_.Backend().GetPreciseTime(); }

bool HostClockControllerAccess::HasSinglePPSLatch(const std::string& ifname) {
  auto* clock = controller_.GetClockWithURI(ifname);
  return clock != nullptr && clock->HasSinglePPSLatch();
}

EventSink& DefaultEventSink() {
  // Built on first use; C++ makes that initialisation thread-safe.
  static LogEventSink sink;
  return sink;
}

}  // namespace quorvane::servo::offsets
