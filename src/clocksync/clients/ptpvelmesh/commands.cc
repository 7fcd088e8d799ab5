/*
 * Renders the mesh's current state for the "show velmesh" commands, each in a text form and a JSON
 * form. RegisterCliCommands ties a command word to its two functions, and each of them checks
 * Enabled before it reads through the view. The shared helpers gather peers, seat counts,
 * occupants and foreign seats, so both forms report from the same sources. Nothing here changes
 * the mesh. The values in one reply are read one after another, not as a single snapshot, so they
 * can differ slightly while peers come and go. JSON fields keep the order in which the code
 * assigns them.
 */
#include "clocksync/clients/ptpvelmesh/commands.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <memory>

#include "clocksync/clients/ptp/controller/controller.h"
#include "clocksync/clients/ptpvelmesh/announcements.h"
#include "clocksync/clients/ptpvelmesh/mesh_host.h"
#include "clocksync/clients/ptpvelmesh/peer_handler.h"
#include "clocksync/clients/ptpvelmesh/scores.h"
#include "clocksync/clients/ptpvelmesh/state.h"
#include "common/json_writer.h"
#include "common/numeric.h"

namespace quorvane::velmesh {
namespace {

using Json = nlohmann::ordered_json;

// The text and JSON replies word the disabled case differently, so these two constants are not
// interchangeable.
constexpr char kNotEnabled[] = "Velmesh not enabled";
constexpr char kNotEnabledJSON[] = "PTPVelmesh not enabled";
constexpr char kNoIP[] = "<no ip>";

// The foreign seat table is left out on purpose: ForeignEntries copes without it, and the other
// commands do not need it. A new command that uses another part of the view needs its own check or
// an addition here.
bool Enabled(const MeshView& v) {
  return v.enabled && v.host != nullptr && v.state != nullptr && v.handler != nullptr &&
         v.scores != nullptr;
}

// An empty document together with an error, where the text commands return their message as
// ordinary output.
registry::JSONReply Disabled() { return {Json(), Error{kNotEnabledJSON}}; }

// A capability without parameters is shown bare, with no trailing colon: type "a" with parameters
// "b" gives "a:b", and without them just "a".
std::string CapabilityText(const Capability& c) {
  return c.parameters.empty() ? c.capabilityType
                              : fmt::format("{}:{}", c.capabilityType, c.parameters);
}

std::string getCapabilitiesString(const std::vector<Capability>& caps) {
  if (caps.empty()) return "<none>";
  std::string out;
  for (const Capability& c : caps) {
    if (!out.empty()) out += ", ";
    out += CapabilityText(c);
  }
  return out;
}

Json capabilitiesList(const std::vector<Capability>& caps) {
  Json out = Json::array();
  for (const Capability& c : caps) out.push_back(CapabilityText(c));
  return out;
}

// A peer that has no upstream quality counts as having no capabilities. The list is returned by
// value, so the caller does not depend on the quality object staying alive.
std::vector<Capability> CapabilitiesOf(const ConnectedPeer& p) {
  auto q = p.upstream_quality();
  return q ? q->capabilities : std::vector<Capability>{};
}

// The IP of the peer's first known address; "<no ip>" without one.
std::string FirstIP(const MeshHost& host, const p2p::PeerId& peer) {
  const p2p::Multiaddr addr = host.Addrs(peer);
  // The first IPv4 or IPv6 component decides the answer, and components of other protocols before
  // it are skipped. If its text is empty the result is "<no ip>", and later components are not
  // tried.
  for (const auto& c : addr.Components()) {
    if (c.protocol == p2p::MultiaddrProtocol::kIp4 || c.protocol == p2p::MultiaddrProtocol::kIp6) {
      const std::string text = AddressText(c.value);
      return text.empty() ? kNoIP : text;
    }
  }
  return kNoIP;
}

// Builds the table for either direction. Servers show the local error of their source where
// clients show a reputation score, and that column is 21 wide for servers and 16 for clients.
// Header and row formats repeat the same widths, so they must be changed together. The widths are
// minimums: a longer value pushes the rest of its row to the right and is not cut.
std::string GetPeers(const MeshView& v, bool servers) {
  const auto peers = servers ? v.handler->ServerPeers() : v.handler->ClientPeers();
  std::string out = "\n\r";
  if (servers) {
    out += fmt::format("{:<15}  {:<20}  {:<21}  {:<6}  {:<30}\n\n", "Address",
                       "Remote Root Distance", "Local Error Of Source", "Active", "Capabilities");
  } else {
    out += fmt::format("{:<15}  {:<20}  {:<16}  {:<6}  {:<30}\n\n", "Address",
                       "Remote Root Distance", "Reputation Score", "Active", "Capabilities");
  }
  if (peers.empty()) return out + "No peers found\n";
  for (const auto& p : peers) {
    // The leading spaces put the star near the middle of the six-wide "Active" column. A peer that
    // is only monitored leaves it blank.
    const std::string active = p->monitor_only() ? "" : "   *";
    const std::string remote = ptp::FormatErrorOfSource(p->GetRemoteDistance());
    if (servers) {
      out += fmt::format("{:<15}  {:<20}  {:<21}  {:<6}  {:<30}\n", p->AddrText(), remote,
                         ptp::FormatErrorOfSource(p->GetLocalErrorOfSource()), active,
                         getCapabilitiesString(CapabilitiesOf(*p)));
    } else {
      out += fmt::format("{:<15}  {:<20}  {:<16}  {:<6}  {:<30}\n", p->AddrText(), remote,
                         fmt::format("{:.6f}", p->reputation_score()), active,
                         getCapabilitiesString(CapabilitiesOf(*p)));
    }
  }
  return out;
}

// The JSON counterpart of a GetPeers row. The direction picks which of two keys is present, so a
// reader must not expect both local_error_of_source_ns and reputation_score in one row.
Json velmeshPeerRow(ConnectedPeer& p, bool server) {
  Json row;
  row["address"] = p.AddrText();
  row["remote_root_distance_ns"] = TruncToInt64(p.GetRemoteDistance());
  if (server) {
    row["local_error_of_source_ns"] = TruncToInt64(p.GetLocalErrorOfSource());
  } else {
    row["reputation_score"] = Float32ForJSON(p.reputation_score());
  }
  row["active"] = !p.monitor_only();
  row["capabilities"] = capabilitiesList(CapabilitiesOf(p));
  return row;
}

// With no peers the report still holds "peers" as an empty array, where the text form prints a
// sentence.
registry::JSONReply peersReport(const MeshView& v, bool servers) {
  if (!Enabled(v)) return Disabled();
  Json list = Json::array();
  for (const auto& p : servers ? v.handler->ServerPeers() : v.handler->ClientPeers()) {
    list.push_back(velmeshPeerRow(*p, servers));
  }
  Json report;
  report["peers"] = std::move(list);
  return {std::move(report), std::nullopt};
}

// Occupied and configured seats for one direction. Callers work out the unfilled seats as
// max_seats minus current without a lower bound, so 6 peers on 5 seats show as -1.
struct SeatSide {
  int current = 0;
  int64_t max_seats = 0;
};
// Outbound (clients) first, then inbound (servers): separate readings.
std::pair<SeatSide, SeatSide> seatSides(const MeshView& v) {
  SeatSide out{v.handler->NumberOfClients(), v.state->config().seats_to_offer};
  SeatSide in{v.handler->NumberOfServers(), v.state->config().seats_to_fill};
  // Returned with inbound first, although outbound is read first. Both callers unpack the pair as
  // [in, out], and swapping it would exchange the two directions without a compile error.
  return {in, out};
}

// The IPs of a reservation's occupants, from their client records.
std::vector<std::string> OccupantIPs(const MeshView& v, const Reservation& r) {
  // Indexes the clients by peer id once, so each occupant needs a single lookup.
  std::map<p2p::PeerId, std::string> clients;
  for (const auto& c : v.handler->ClientPeers()) clients[c->peerID] = c->AddrText();
  std::vector<std::string> out;
  for (const p2p::PeerId& peer : r.Occupants()) {
    auto it = clients.find(peer);
    // Every occupant gets a line, with "<no ip>" when it has no client record or no address.
    // Callers use the length of this list as the number of occupied seats, so skipping an unknown
    // peer would make that number too low.
    out.push_back(it != clients.end() && !it->second.empty() ? it->second : kNoIP);
  }
  return out;
}

// Without a foreign seat table the capacity commands report no peers instead of an error.
std::vector<ForeignSeatView> ForeignEntries(const MeshView& v) {
  return v.seats != nullptr ? v.seats->Entries() : std::vector<ForeignSeatView>{};
}

}  // namespace

// The state is used as an index, so the names must stay in the order of the values callers cast to
// int. 1 gives "Connected", while -1 and 5 give "(unrecognized)". A new name needs the bound of 5
// raised too.
std::string ConnectednessText(int state) {
  static constexpr const char* kNames[] = {"NotConnected", "Connected", "CanConnect",
                                           "CannotConnect", "Limited"};
  return state >= 0 && state < 5 ? kNames[state] : "(unrecognized)";
}

std::string GetPTPVelmeshClientPeers(const MeshView& v) {
  return Enabled(v) ? GetPeers(v, false) : kNotEnabled;
}

std::string GetPTPVelmeshServerPeers(const MeshView& v) {
  return Enabled(v) ? GetPeers(v, true) : kNotEnabled;
}

std::string GetPTPVelmeshSeatStats(const MeshView& v) {
  if (!Enabled(v)) return kNotEnabled;
  const auto [in, out] = seatSides(v);
  std::string s = "\n\r";
  s += fmt::format("My ID is: {}\n\r", v.host->id().ToString());
  s += fmt::format("My RootDistance is: {:.0f}\n\r",
                   v.scores->GetOurQualityToAdvertise().rootDistance);
  s += "\n\r";
  s += "Time sent from other peers to this peer:\n\r";
  s += fmt::format("Current server peer(s): {}\n\r", in.current);
  // The seats filled by our servers are called client seats because this node is the client on
  // them; further down, our clients sit on server seats.
  s += fmt::format("Unfilled client seats: {}\n\r", in.max_seats - in.current);
  s += fmt::format("Max seats: {}\n\r", in.max_seats);
  s += "\n\r";
  s += "Time sent from this peer to other peers:\n\r";
  s += fmt::format("Current client peer(s): {}\n\r", out.current);
  s += fmt::format("Unfilled server seats: {}\n\r", out.max_seats - out.current);
  s += fmt::format("Max seats: {}\n\r", out.max_seats);
  return s;
}

std::string GetPTPVelmeshCapacityStats(const MeshView& v) {
  if (!Enabled(v)) return kNotEnabled;
  std::string s = "\n\r";
  s += fmt::format("{:<15}  {:<13}  {:<15}  {:<55}  {:<30}  {:<20}\n\n", "Address", "Root Distance",
                   "Seats Available", "Peer ID", "Capabilities", "Blacklisted");
  const auto entries = ForeignEntries(v);
  if (entries.empty()) return s + "No capacity peers found\n";
  for (const ForeignSeatView& e : entries) {
    // Can be read without a check because the table stores no announcement that lacks an upstream
    // quality. The rows come from Entries and not from the ranking, so blacklisted peers are
    // listed too.
    const auto& q = *e.announceMessage->upstreamQuality;
    s += fmt::format("{:<15}  {:<13}  {:<15}  {:<55}  {:<30}  {:<20}\n\r", FirstIP(*v.host, e.peer),
                     ptp::FormatErrorOfSource(q.rootDistance), e.announceMessage->seatsAvailable,
                     e.peer.ToString(), getCapabilitiesString(q.capabilities),
                     e.blacklisted > 0 ? fmt::format("Yes: for {} periods", e.blacklisted) : "No");
  }
  return s;
}

std::string GetPTPVelmeshNetworkStats(const MeshView& v) {
  if (!Enabled(v)) return kNotEnabled;
  std::string s = "\n\r";
  s += fmt::format("{:<15}  {:<15}  {:<55}\n\n", "Address", "Status", "Peer ID");
  // Tracks printed rows, since the host's list may contain nothing but our own id, which is
  // skipped. Testing that list for emptiness would then leave a header with no message under it.
  bool any = false;
  for (const p2p::PeerId& peer : v.host->Peers()) {
    if (peer == v.host->id()) continue;
    any = true;
    s += fmt::format("{:<15}  {:<15}  {:<55}\r\n", FirstIP(*v.host, peer),
                     ConnectednessText(static_cast<int>(v.host->GetConnectedness(peer))),
                     peer.ToString());
  }
  return any ? s : s + "No network peers found\n";
}

std::string GetPTPVelmeshReservationStats(const MeshView& v) {
  if (!Enabled(v)) return kNotEnabled;
  std::string s = "\n\r";
  const auto& blocks = v.state->reservations();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Reservation& r = *blocks[i];
    // Read once per reservation, so the occupied count and the addresses printed below it agree.
    const std::vector<std::string> ips = OccupantIPs(v, r);
    s += fmt::format("-- Reservation {} --\n\r", i);
    s += fmt::format("Minimum preference score: {}\n\r", r.minimumScore);
    s += fmt::format("Seats total: {}\n\r", r.seatsTotal);
    s += fmt::format("Seats occupied: {}\n\r", ips.size());
    // An empty domain list prints no line at all, and the JSON form leaves out its key in the same
    // case.
    if (!r.domains.empty()) {
      s += fmt::format("Domains allowed: {}\n\r", fmt::join(r.domains, ", "));
    }
    if (!ips.empty()) {
      s += "Peer IPs :\n\r";
      for (const std::string& ip : ips) s += fmt::format("- {}\n\r", ip);
    }
    s += "\n\r";
  }
  return s;
}

registry::JSONReply GetPTPVelmeshClientPeersJSON(const MeshView& v) {
  return peersReport(v, false);
}

registry::JSONReply GetPTPVelmeshServerPeersJSON(const MeshView& v) { return peersReport(v, true); }

registry::JSONReply GetPTPVelmeshSeatStatsJSON(const MeshView& v) {
  if (!Enabled(v)) return Disabled();
  const auto [in, out] = seatSides(v);
  // One builder for both directions keeps their keys identical; only the "direction" value tells
  // the two objects apart.
  auto side = [](const char* direction, const SeatSide& s) {
    Json j;
    j["direction"] = direction;
    j["current"] = s.current;
    j["unfilled"] = s.max_seats - s.current;
    j["max_seats"] = s.max_seats;
    return j;
  };
  Json report;
  report["my_id"] = v.host->id().ToString();
  report["my_root_distance_ns"] = TruncToInt64(v.scores->GetOurQualityToAdvertise().rootDistance);
  report["seats"] = Json::array({side("inbound", in), side("outbound", out)});
  return {std::move(report), std::nullopt};
}

registry::JSONReply GetPTPVelmeshCapacityStatsJSON(const MeshView& v) {
  if (!Enabled(v)) return Disabled();
  Json list = Json::array();
  for (const ForeignSeatView& e : ForeignEntries(v)) {
    const auto& q = *e.announceMessage->upstreamQuality;
    Json row;
    row["address"] = FirstIP(*v.host, e.peer);
    row["root_distance_ns"] = TruncToInt64(q.rootDistance);
    row["seats_available"] = e.announceMessage->seatsAvailable;
    row["peer_id"] = e.peer.ToString();
    row["capabilities"] = capabilitiesList(q.capabilities);
    row["blacklisted"] = e.blacklisted > 0;
    // The count appears only while it is not zero. A peer with 7 announcements to go has
    // "blacklisted" true and "blacklist_periods" 7, and any other peer has just the false flag.
    if (e.blacklisted != 0) row["blacklist_periods"] = e.blacklisted;
    list.push_back(std::move(row));
  }
  Json report;
  report["peers"] = std::move(list);
  return {std::move(report), std::nullopt};
}

registry::JSONReply GetPTPVelmeshNetworkStatsJSON(const MeshView& v) {
  if (!Enabled(v)) return Disabled();
  Json list = Json::array();
  // Our own id is skipped as in the text form, but an otherwise empty list becomes an empty array
  // with no message.
  for (const p2p::PeerId& peer : v.host->Peers()) {
    if (peer == v.host->id()) continue;
    Json row;
    row["address"] = FirstIP(*v.host, peer);
    row["status"] = ConnectednessText(static_cast<int>(v.host->GetConnectedness(peer)));
    row["peer_id"] = peer.ToString();
    list.push_back(std::move(row));
  }
  Json report;
  report["peers"] = std::move(list);
  return {std::move(report), std::nullopt};
}

registry::JSONReply GetPTPVelmeshReservationStatsJSON(const MeshView& v) {
  if (!Enabled(v)) return Disabled();
  Json list = Json::array();
  const auto& blocks = v.state->reservations();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Reservation& r = *blocks[i];
    const std::vector<std::string> ips = OccupantIPs(v, r);
    Json row;
    // The position in the state's reservation list, counted from 0, which is the number the text
    // form prints in its heading.
    row["index"] = i;
    row["minimum_score"] = r.minimumScore;
    row["seats_total"] = r.seatsTotal;
    row["seats_occupied"] = ips.size();
    if (!r.domains.empty()) row["domains_allowed"] = r.domains;
    if (!ips.empty()) row["occupying_peer_ips"] = ips;
    list.push_back(std::move(row));
  }
  Json report;
  report["reservations"] = std::move(list);
  return {std::move(report), std::nullopt};
}

// Each handler keeps its own copy of the view, so the parts the view refers to must stay alive as
// long as the commands can be called.
void RegisterCliCommands(MeshView view, registry::Registry& registry) {
  using Text = std::string (*)(const MeshView&);
  using Data = registry::JSONReply (*)(const MeshView&);
  const struct {
    const char* word;
    Text text;
    Data data;
  } commands[] = {
      {"clients", GetPTPVelmeshClientPeers, GetPTPVelmeshClientPeersJSON},
      {"servers", GetPTPVelmeshServerPeers, GetPTPVelmeshServerPeersJSON},
      {"seats", GetPTPVelmeshSeatStats, GetPTPVelmeshSeatStatsJSON},
      {"capacity", GetPTPVelmeshCapacityStats, GetPTPVelmeshCapacityStatsJSON},
      {"network", GetPTPVelmeshNetworkStats, GetPTPVelmeshNetworkStatsJSON},
      {"reservations", GetPTPVelmeshReservationStats, GetPTPVelmeshReservationStatsJSON},
  };
  for (const auto& c : commands) {
    // The function pointers are copied into the handlers because the command table is local and is
    // gone once registration returns. A row such as "seats" answers to "show velmesh seats" in
    // both forms, and a new command needs only another row.
    registry.RegisterCommand(
        {{"show", "velmesh", c.word},
         [view, text = c.text](const std::vector<std::string>&, registry::BroadcastSink*) {
           return text(view);
         },
         [view, data = c.data](const std::vector<std::string>&) { return data(view); }});
  }
}

}  // namespace quorvane::velmesh
