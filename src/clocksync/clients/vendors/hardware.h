// The board-composition check of the `hardware` section, as the agent calls it at start-up. It
// runs once per process; later calls return the first result. A rejection (or any complaint in
// strict mode) is returned as an error and stops start-up.
#pragma once

#include "common/result.h"
#include "config/config.h"

namespace quorvane::hardware {

// Until the board feature tables exist the check accepts every configuration.
Status Init(const config::Config& cfg);

}  // namespace quorvane::hardware
