/*
 * Turns a configured algorithm name into a new steering object, plus the canonical name and
 * timestamp type that go with it. An unknown name falls through to the PID branch instead of
 * failing.
 */
#include "clocksync/servo/algos/algo.h"

#include "clocksync/servo/algos/linreg.h"
#include "clocksync/servo/algos/pi.h"
#include "clocksync/servo/algos/pid.h"
#include "clocksync/sources/codes.h"
#include "config/access.h"

namespace quorvane::servo::algos {

AlgoChoice NewAlgorithmByName(std::string_view algo_name, const std::string& uri,
                              double current_freq_ppb, int coefficient_role) {
  const auto& steering = config::GetAppConfig().clock_sync.advanced.steering;
  const bool system = uri == sources::kSystemClockName;
  AlgoChoice choice;
  if (algo_name == "beta") {
    // The regression takes no timestamp type, so choice.ts_type keeps its SWTS default.
    choice.algo = std::make_shared<LinReg>(current_freq_ppb);
    choice.name = "beta";
    return choice;
  }
  if (algo_name == "alpha" || algo_name == "gamma") {
    PiOptions o;
    o.current_freq = current_freq_ppb;
    o.ts_type = (algo_name == "gamma" || system) ? SWTS : HWTS;
    choice.algo = std::make_shared<Pi>(o);
    // Literals, not algo_name: choice.name is a view and may outlive the caller's string.
    choice.name = algo_name == "alpha" ? "alpha" : "gamma";
    choice.ts_type = o.ts_type;
    return choice;
  }
  AlgoPIDOptions o;
  o.uri = uri;
  o.current_freq = current_freq_ppb;
  o.coefficient_role = coefficient_role;
  o.enable_logging = steering.algo_logging;
  if (algo_name == "rho") {
    o.ts_type = SWTS;
    choice.name = "rho";
  } else {
    o.ts_type = system ? SWTS : HWTS;
    choice.name = "sigma";
  }
  // Must come before the next line, which moves from o.
  choice.ts_type = o.ts_type;
  choice.algo = NewAlgoPID(std::move(o));
  return choice;
}

}  // namespace quorvane::servo::algos
