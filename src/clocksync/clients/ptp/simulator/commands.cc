/*
 * Turns operator words into calls on the client simulator and its results into reply text. A
 * registered command asks its lookup for the controller on each run, checks the words from left to
 * right, finds the client port by local port number and domain, and then starts, stops or reads
 * that port's simulator. Failures come back as text too, so the first word that cannot be used
 * decides the reply. Nothing on a port changes until all the words have been checked.
 */
#include "clocksync/clients/ptp/simulator/commands.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "clocksync/clients/ptp/client/client_port.h"
#include "clocksync/clients/ptp/simulator/simulator.h"

namespace quorvane::ptp {
namespace {

constexpr std::string_view kNotEnabled = "PTP not enabled";
constexpr std::string_view kSetUsage =
    "usage: set ptp peer simulator <localport id> <ptp domain> <no simulated clients> "
    "[enable|disable]";

// A decimal integer with an optional sign, the whole word.
std::optional<int64_t> ParseNumber(std::string_view w) {
  // from_chars takes a minus sign but no plus, so one leading plus is removed here. A second one,
  // as in "++5", is refused.
  if (!w.empty() && w.front() == '+') w.remove_prefix(1);
  if (w.empty() || w.front() == '+') return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  // Refuses both a number too large for 64 bits and trailing characters: "12x" stops at the x,
  // before the end of the word.
  if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
  return v;
}

// The first client port whose local port number and domain are these.
std::shared_ptr<ClientPort> FindClient(Controller& c, uint16_t port_id, uint8_t domain) {
  for (const auto& p : c.Ports()) {
    std::shared_ptr<ClientPort> client = ClientPortOf(*p);
    // Ports for which ClientPortOf yields nothing are passed over.
    if (!client) continue;
    if (client->local_port_id().PortNumber == port_id && client->config().domain == domain) {
      return client;
    }
  }
  return nullptr;
}

}  // namespace

std::string ShowPTPClientSimulatorWrapper(Controller* c, const std::vector<std::string>& args) {
  if (c == nullptr) return std::string(kNotEnabled);
  if (args.size() < 2) return "usage: show ptp peer simulator <localport id> <ptp domain>";
  const auto port = ParseNumber(args[0]);
  if (!port) return "unable to parse localport id: " + args[0];
  const auto domain = ParseNumber(args[1]);
  if (!domain) return "unable to parse ptp domain: " + args[1];
  auto client = FindClient(*c, static_cast<uint16_t>(*port), static_cast<uint8_t>(*domain));
  // No matching client port gives an empty reply, while a port without a simulator gets a text
  // from GetSimulatorStats.
  if (!client) return "";
  return GetSimulatorStats(*client);
}

std::string SetPTPClientSimulatorWrapper(Controller* c, const std::vector<std::string>& args) {
  if (c == nullptr) return std::string(kNotEnabled);
  if (args.size() < 4) return std::string(kSetUsage);
  const auto port = ParseNumber(args[0]);
  if (!port) return "unable to parse localport id: " + args[0];
  const auto domain = ParseNumber(args[1]);
  if (!domain) return "unable to parse ptp domain: " + args[1];
  // The count must parse even for "disable", which then makes no use of it.
  const auto n = ParseNumber(args[2]);
  if (!n) return "unable to parse the number of simulated clients: " + args[2];
  const std::string& mode = args[3];
  if (mode != "enable" && mode != "disable") {
    return "disable or enable? (" + std::string(kSetUsage) + ")";
  }
  auto client = FindClient(*c, static_cast<uint16_t>(*port), static_cast<uint8_t>(*domain));
  if (!client) return "";
  if (mode == "disable") return StopSimulator(*client);
  // Out of int's range is out of the simulator's too; the simulator refuses it with its own text.
  const int count =
      *n < 1 ? 0 : (*n > kMaxSimulatedClients ? kMaxSimulatedClients + 1 : static_cast<int>(*n));
  // A count of -5 arrives here as 0 and 5000000000 as 100001, so StartSimulator refuses them as
  // too few and too many.
  auto started = StartSimulator(*client, count);
  if (!started.ok()) return started.message();
  return std::string(kSimStarted);
}

namespace {

ControllerLookup OrProcessController(ControllerLookup lookup) {
  if (lookup) return lookup;
  // GetController runs when the command runs, not at registration, so a controller that appears
  // later is still found.
  return [] { return GetController(); };
}

}  // namespace

registry::Command MakeShowSimulatorCommand(ControllerLookup lookup) {
  lookup = OrProcessController(std::move(lookup));
  return registry::Command{
      {"show", "ptp", "peer", "simulator"},
      [lookup](const std::vector<std::string>& args, registry::BroadcastSink*) {
        return ShowPTPClientSimulatorWrapper(lookup(), args);
      },
      nullptr};
}

registry::Command MakeSetSimulatorCommand(ControllerLookup lookup) {
  lookup = OrProcessController(std::move(lookup));
  return registry::Command{
      {"set", "ptp", "peer", "simulator"},
      [lookup](const std::vector<std::string>& args, registry::BroadcastSink*) {
        return SetPTPClientSimulatorWrapper(lookup(), args);
      },
      nullptr};
}

void RegisterSimulatorCommands(registry::Registry& registry, ControllerLookup lookup) {
  // The lookup may still be empty here; each maker replaces an empty one with the process-wide
  // default.
  registry.RegisterCommand(MakeShowSimulatorCommand(lookup));
  registry.RegisterCommand(MakeSetSimulatorCommand(lookup));
}

}  // namespace quorvane::ptp
