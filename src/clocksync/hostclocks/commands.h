// Operator commands over the host clocks: "show clocks offset" and "show tai offset", each with a
// text form for the command line and a data form for the HTTP status server.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "clocksync/hostclocks/controller.h"
#include "interactive/registry/registry.h"

namespace quorvane::hostclocks {

// RFC 3339 in the local zone with up to nine fraction digits (trailing zeros dropped) and the
// zone as "Z" or +-hh:mm: "2024-03-05T06:07:08.12+01:00".
std::string FormatLocalRFC3339Nano(std::chrono::system_clock::time_point t);

std::string GetAllClockOffsets(HostClockController& controller);
nlohmann::ordered_json GetAllClockOffsetsJSON(HostClockController& controller);
std::string ShowTAIOffset(HostClockController& controller);
nlohmann::ordered_json ShowTAIOffsetJSON(HostClockController& controller);

// Registers "show clocks offset", then "show tai offset".
void RegisterCliCommands(HostClockController& controller, registry::Registry& registry);

}  // namespace quorvane::hostclocks
