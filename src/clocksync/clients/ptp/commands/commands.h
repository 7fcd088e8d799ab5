// The operators' PTP commands: views of the sockets, the ports, their subscriptions, error
// history, packet statistics, server timeslots and foreign clocks; the packet-statistics switch,
// announced-value overrides and monitor-only; and the peer-information commands that read and
// edit the identity record of a port's peer.
//
// Every walk copies the controller's table (registration order) under its read lock and then
// reads each port through its own accessors and locks. The commands run on the front end's
// thread (SSH or HTTP).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clocksync/clients/ptp/common/message.h"
#include "clocksync/clients/ptp/controller/controller.h"
#include "clocksync/clients/ptp/foreignclocks/foreign_clocks.h"
#include "interactive/registry/registry.h"

namespace quorvane::ptp {

using Args = std::vector<std::string>;

// What the commands read besides the controller.
struct CommandDeps {
  // The foreign-clock contexts; null: the process-wide registry.
  ForeignClocksRegistry* foreign_clocks = nullptr;
  // The current time for the age of packet statistics; null: adjusttime::GetPreciseTime.
  std::function<Time()> now;
};

// Where the client simulator's two commands go, so they keep their place in the listing: `show`
// right after "show ptp packet stats", `set` right after "set ptp packet stats disable". Either
// may be empty.
struct SimulatorCommandHooks {
  std::function<void(registry::Registry&)> show;
  std::function<void(registry::Registry&)> set;
};

// Registers the PTP commands in their listing order. `controller` may be null (every PTP view
// then answers "PTP not enabled").
void RegisterCliCommands(Controller* controller, registry::Registry& registry,
                         CommandDeps deps = {}, SimulatorCommandHooks simulator = {});

// A decimal integer with an optional sign, as the port and domain arguments are typed.
std::optional<int64_t> ParseSignedDecimal(std::string_view text);

// The one-port ports: the first port in the table (mesh entries under a remote identity skipped)
// whose local port number and domain match.
std::shared_ptr<Port> FindPort(const Controller& controller, uint16_t local_port, uint8_t domain);

// Views. Each answers "PTP not enabled" without a controller.
std::string GetPTPSockets(const Controller* controller);
// The socket lines for a global pair on these ports (nullopt: no global sockets).
std::string FormatPTPSockets(std::optional<std::pair<uint16_t, uint16_t>> global_ports);
nlohmann::ordered_json GetPTPSocketsJSON(const Controller* controller);
std::string GetPTPClients(const Controller* controller);
nlohmann::ordered_json GetPTPClientsJSON(const Controller* controller);
std::string GetPTPClientSubscriptionsWrapper(const Controller* controller, const Args& args);
std::string GetPTPClientEosWrapper(const Controller* controller, const Args& args);
std::string GetDispatchStatistics(const Controller* controller, Time now);
std::string ShowPTPServerTimeslotsWrapper(const Controller* controller, const Args& args);
std::string GetPTPForeignClocks(const ForeignClocksRegistry& registry);

// Settings.
std::string SetEnableDispatchStatistics(Controller* controller);
std::string SetDisableDispatchStatistics(Controller* controller);
std::string SetPTPPeerAnnounceUpdateWrapper(Controller* controller, const Args& args);
std::string SetMonitorOnlyWrapper(Controller* controller, const Args& args);

// The announce-update parameters after the port word: the update to apply, or the parameter
// that has no ':'.
Result<AnnounceMesageUpdate> ParseAnnounceParameters(const Args& params);

// Peer information (no "PTP not enabled": these answer "Client not found" without a port).
std::shared_ptr<PeerInfo> GetClientWithPeerID(const Controller* controller, const std::string& id);
std::string ShowPTPPeerInfoDataWrapper(const Controller* controller, const Args& args);
std::string ShowPTPPeerInfoAssociationsWrapper(const Controller* controller, const Args& args);
std::string ShowPTPPeerInfoJSONDataWrapper(const Controller* controller, const Args& args);
std::string ShowPTPPeerInfoJSONAssociationsWrapper(const Controller* controller, const Args& args);
std::string SetPTPPeerInfoDataWrapper(const Controller* controller, const Args& args);
std::string SetPTPPeerInfoJSONDataWrapper(const Controller* controller, const Args& args);
std::string SetPTPPeerInfoAssociationsAddWrapper(const Controller* controller, const Args& args);
std::string SetPTPPeerInfoAssociationsDeleteWrapper(const Controller* controller, const Args& args);
std::string SetPTPPeerInfoJSONAssociationsAddWrapper(const Controller* controller,
                                                     const Args& args);
std::string SetPTPPeerInfoJSONAssociationsDeleteWrapper(const Controller* controller,
                                                        const Args& args);

}  // namespace quorvane::ptp
