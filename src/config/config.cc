#include "config/config.h"

namespace quorvane::config {

const Config& DefaultConfig() {
  // The member initialisers already carry the default coefficients and step limits; copying
  // them in again keeps the start-up rule in one visible place.
  static const Config* const defaults = [] {
    auto* c = new Config();
    c->clock_sync.advanced.steering.master = kDefaultAlgoCoefficients;
    c->clock_sync.advanced.steering.slave = kDefaultAlgoCoefficients;
    c->clock_sync.advanced.extended_step_limits.forward = kDefaultExtendedStepLimits;
    c->clock_sync.advanced.extended_step_limits.backward = kDefaultExtendedStepLimits;
    return c;
  }();
  return *defaults;
}

}  // namespace quorvane::config
