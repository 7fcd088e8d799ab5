// The mesh's operator commands: the peers that feed this node ("servers"), the peers it feeds
// ("clients"), its seat counts, the foreign seats it heard announced ("capacity"), the peers the
// host knows ("network") and its seat reservations, each as text for the command line and as a
// report for the HTTP JSON path.
//
// They run on the command servers' threads beside the mesh's own tasks: each takes only the lock
// its table needs (the peer handler's for the peer tables, the state's for the foreign seats, a
// reservation's for its occupants) and reads the records' values after it.
#pragma once

#include <string>
#include <vector>

#include "interactive/registry/registry.h"

namespace quorvane::velmesh {

class MeshHost;
class State;
class PeerHandler;
class ScoreStore;
class ForeignSeats;

// What the commands read. Everything set lives as long as the registry that holds the commands;
// a mesh that is not enabled (or not set up) answers "Velmesh not enabled" as text and the error
// "PTPVelmesh not enabled" as JSON.
struct MeshView {
  bool enabled = false;
  MeshHost* host = nullptr;
  State* state = nullptr;
  PeerHandler* handler = nullptr;
  ScoreStore* scores = nullptr;
  ForeignSeats* seats = nullptr;  // null: no announcement service, so no foreign seats
};

std::string GetPTPVelmeshClientPeers(const MeshView& v);
std::string GetPTPVelmeshServerPeers(const MeshView& v);
std::string GetPTPVelmeshSeatStats(const MeshView& v);
std::string GetPTPVelmeshCapacityStats(const MeshView& v);
std::string GetPTPVelmeshNetworkStats(const MeshView& v);
std::string GetPTPVelmeshReservationStats(const MeshView& v);

registry::JSONReply GetPTPVelmeshClientPeersJSON(const MeshView& v);
registry::JSONReply GetPTPVelmeshServerPeersJSON(const MeshView& v);
registry::JSONReply GetPTPVelmeshSeatStatsJSON(const MeshView& v);
registry::JSONReply GetPTPVelmeshCapacityStatsJSON(const MeshView& v);
registry::JSONReply GetPTPVelmeshNetworkStatsJSON(const MeshView& v);
registry::JSONReply GetPTPVelmeshReservationStatsJSON(const MeshView& v);

// The name of a host connection state: "NotConnected", "Connected", "CanConnect",
// "CannotConnect", "Limited" for 0 to 4, "(unrecognized)" for anything else.
std::string ConnectednessText(int state);

// Appends "show velmesh clients", "servers", "seats", "capacity", "network" and "reservations",
// in that order. Words typed after a command's own are ignored.
void RegisterCliCommands(MeshView view, registry::Registry& registry);

}  // namespace quorvane::velmesh
