// The servo's operator commands: the steering sources, the PID instances, the advertised clock
// class, and the two set commands (PID coefficients; a hardware-clock frequency that has no
// effect here).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interactive/registry/registry.h"

namespace quorvane::servo {

class Controller;

// Number parsing with the rules operators know from the command line's original tools: a
// leading '+' is fine, blanks, partial numbers and hexadecimal are not.
std::optional<double> ParseFloat(std::string_view text);  // "nan", "inf", "infinity" parse
std::optional<std::int64_t> ParseInt(std::string_view text);
std::optional<std::uint64_t> ParseUint(std::string_view text);

std::string GetServoSources(Controller& controller);
nlohmann::ordered_json GetServoSourcesJSON(Controller& controller);
std::string GetSelfClockClass(Controller& controller);
std::string SetPHCDeviceFrequency(const std::vector<std::string>& args);
std::string SetServoPIDCoefficient(const std::vector<std::string>& args);

// Registers the five commands in their fixed order.
void RegisterCliCommands(Controller& controller, registry::Registry& registry);

}  // namespace quorvane::servo
