// The client simulator's two operator commands: "show ptp peer simulator" and
// "set ptp peer simulator". Registered by the PTP controller beside its other commands.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "clocksync/clients/ptp/controller/controller.h"
#include "interactive/registry/registry.h"

namespace quorvane::ptp {

// Which controller the commands act on; the default is the process-wide one.
using ControllerLookup = std::function<Controller*()>;

// Text handlers (arguments are the words after the command's own).
std::string ShowPTPClientSimulatorWrapper(Controller* c, const std::vector<std::string>& args);
std::string SetPTPClientSimulatorWrapper(Controller* c, const std::vector<std::string>& args);

// The two commands, for a registration that places them among the other PTP commands.
registry::Command MakeShowSimulatorCommand(ControllerLookup lookup = nullptr);
registry::Command MakeSetSimulatorCommand(ControllerLookup lookup = nullptr);

// Appends "show ptp peer simulator" and "set ptp peer simulator" to `registry`.
void RegisterSimulatorCommands(registry::Registry& registry, ControllerLookup lookup = nullptr);

}  // namespace quorvane::ptp
