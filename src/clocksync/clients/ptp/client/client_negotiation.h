// The unicast negotiation a client port drives: its subscriptions run on the shared timer service
// and send through the port's own transport (the general socket); grants of Sync and Delay_Resp
// intervals go back to the port, which admits unicast Syncs at the granted rate.
#pragma once

#include <memory>

#include "clocksync/clients/ptp/client/client_port.h"
#include "clocksync/servo/offsets/timers.h"

namespace quorvane::ptp {

// For `ClientPortEnv::make_negotiation`. `timers` outlives the port.
std::unique_ptr<Negotiation> NewClientNegotiation(ClientPort& port,
                                                  servo::offsets::TimerService& timers);

}  // namespace quorvane::ptp
