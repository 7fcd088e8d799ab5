/*
 * Answers the operators' PTP commands: views of sockets, ports, packet counts and foreign clocks,
 * and settings for announce overrides, monitor-only and peer notes. RegisterCliCommands binds
 * command words to the functions here, which take the controller as a pointer that may be null.
 * Port views copy what they show into a PortView, so the text and JSON forms of the peers report
 * draw on the same values. One-port views look a port up by local port number and domain, settings
 * by port number alone or for the whole table, and peer notes by peer id. Argument errors come
 * back as the answer text.
 */
#include "clocksync/clients/ptp/commands/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <tuple>

#include "clocksync/clients/ptp/client/client_port.h"
#include "clocksync/clients/ptp/server/server_port.h"
#include "clocksync/servo/adjusttime/clock_backend.h"
#include "common/duration.h"
#include "common/numeric.h"
#include "common/tabwriter.h"

namespace quorvane::ptp {
namespace {

// The answer of the text commands that need a controller when the pointer is null; the JSON views
// give an empty array instead.
constexpr std::string_view kNotEnabled = "PTP not enabled";
// Also what the peer information commands say without a controller, since the lookup then finds
// nobody.
constexpr std::string_view kClientNotFound = "Client not found";

// printf-style text for the few views whose rounding must be C's (%.0f rounds half to even).
template <typename... A>
std::string CFormat(const char* f, A... a) {
  // snprintf returns the length the full text would have had, not what it stored. Taking the
  // smaller of that and 63 keeps the string inside the buffer: a double near 1e300 needs about 300
  // digits and is cut to its first 63.
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, f, a...);
  return n < 0 ? std::string() : std::string(buf, std::min<size_t>(n, sizeof buf - 1));
}

// The error of source as the peers view writes it: no decimals, blank-padded to 11 characters.
std::string FormatErrorOfSource(double eos) { return CFormat("%-11.0f", eos); }

// What the views read of one port, whatever protocol runs on it.
struct PortView {
  // Empty when the port has no peer info; the remote address below is likewise empty when no
  // client runs on the port.
  std::string peer_id;
  std::string remote_ip;
  uint8_t domain = 0;
  double error_of_source = 1e9;  // no offsets yet
  // Both intervals stay at 127, "not known", for a port without a client.
  int8_t sync_interval = kIntervalUnknown;
  int8_t delay_interval = kIntervalUnknown;
  // An all-zero identity stands for "none": no client or server for the local one, no elected
  // master for the remote one.
  PortIDField local{};
  PortIDField remote{};
};

// Null when the port is not a ServerPort, so callers must test it. The const_cast lets read-only
// views and settings share one lookup: the settings go on to change the server through the
// pointer.
ServerPort* ServerOf(const Port& port) {
  return dynamic_cast<ServerPort*>(const_cast<Port*>(&port));
}

// The client is asked first, so on a port that both serves and follows its identity is the one
// shown and matched. FindPort and ForPorts compare against this same value, which means the number
// an operator reads in the peers view is the number to type in a command.
PortIDField LocalPortID(const Port& port) {
  if (auto client = ClientPortOf(port)) return client->local_port_id();
  if (ServerPort* server = ServerOf(port)) return server->server().LocalPortIdentity();
  return {};
}

// Fills the fields in two steps: peer id, domain and local identity for whatever port it is given,
// then the master-related ones if a client runs on it. A server-only port therefore keeps the
// defaults, among them an error of source of 1e9.
PortView ViewOf(const Port& port) {
  PortView v;
  if (const auto& info = port.peer_info()) v.peer_id = info->Get()->id;
  v.domain = port.key().domain;
  v.local = LocalPortID(port);
  if (auto client = ClientPortOf(port)) {
    v.remote_ip = client->remote_ip();
    v.error_of_source = client->GetErrorOfSource();
    std::tie(v.sync_interval, v.delay_interval) = client->actual_intervals();
    v.remote = client->master().value_or(PortIDField{});
  }
  return v;
}

// The table as the views see it: each port once (a mesh session's entry under the remote port
// identity is skipped).
std::vector<std::shared_ptr<Port>> ViewPorts(const Controller& c) {
  // Holding shared pointers keeps the ports alive while a view formats them, even if the
  // controller drops one meanwhile.
  std::vector<std::shared_ptr<Port>> out;
  for (auto& e : c.Table()) {
    if (e.kind != PortTableEntry::Kind::kMeshRemote) out.push_back(std::move(e.port));
  }
  return out;
}

// Together these select one port in the views; the port number alone may occur in several domains.
struct PortAndDomain {
  uint16_t port = 0;
  uint8_t domain = 0;
};

// The two leading arguments of the one-port views, or the answer to give instead.
Result<PortAndDomain> ParsePortAndDomain(const Args& args, std::string_view usage,
                                         std::string_view domain_error) {
  // Words after the second are ignored. A missing argument yields the usage text as the error,
  // which the callers return to the operator as it is.
  if (args.size() < 2) return Error{std::string(usage)};
  auto port = ParseSignedDecimal(args[0]);
  if (!port) return Error{"unable to parse localport id: " + args[0]};
  auto domain = ParseSignedDecimal(args[1]);
  // The wording differs between the views, so the caller supplies the start of the message and the
  // rejected word is appended.
  if (!domain) return Error{std::string(domain_error) + args[1]};
  // Unsigned conversion keeps the low bits, well defined for negative values too.
  return PortAndDomain{static_cast<uint16_t>(*port), static_cast<uint8_t>(*domain)};
}

// The port word of the settings: 0 (all ports) for "all", else the low 16 bits of the number.
std::optional<uint16_t> ParsePortWord(const std::string& word) {
  // Typing 0 has the same effect as "all". Larger numbers wrap: 65541 is 65536 + 5 and addresses
  // port 5. Only text that is no number gives nullopt.
  if (word == "all") return 0;
  auto v = ParseSignedDecimal(word);
  if (!v) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

// Applies `fn` to the ports a setting addresses: every table entry for port 0 (a mesh session
// twice), else the first port with that local port number. Returns the number of calls.
template <typename Fn>
int ForPorts(const Controller& c, uint16_t port, Fn&& fn) {
  // Counts calls of `fn`, not successful changes. Because a mesh session is visited twice for port
  // 0, `fn` must be harmless to repeat on the same port.
  int count = 0;
  for (const auto& e : c.Table()) {
    if (port == 0) {
      fn(*e.port);
      ++count;
      continue;
    }
    // Reached only for a specific port number. The same port also has its own entry in the table,
    // so matching this one too would add nothing.
    if (e.kind == PortTableEntry::Kind::kMeshRemote) continue;
    // The domain plays no part here: if two domains use the same local port number, the earlier
    // table entry gets the setting and the walk stops.
    if (LocalPortID(*e.port).PortNumber == port) {
      fn(*e.port);
      return 1;
    }
  }
  // For a specific number this is 0, as no entry matched; callers report it as zero instances and
  // not as an error.
  return count;
}

// Rebuilds free text that the command line had split into words, with one space between them:
// {"id", "rack", "7"} from index 1 gives "rack 7". An index at or past the end gives an empty
// string.
std::string JoinFrom(const Args& args, size_t first) {
  std::string out;
  for (size_t i = first; i < args.size(); ++i) {
    if (i > first) out += ' ';
    out += args[i];
  }
  return out;
}

}  // namespace

// The whole text must be one decimal number that fits in 64 bits. "+5" and "-5" parse; "", "+",
// "5x", " 5" and "0x10" do not. Callers narrow the result to their own field width.
std::optional<int64_t> ParseSignedDecimal(std::string_view text) {
  // from_chars takes a '-' but not a '+'.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    // With the '+' removed, "+-5" would otherwise be read by from_chars as a valid -5.
    if (!text.empty() && text[0] == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // Two separate checks: the error code catches missing digits and overflow, while the end pointer
  // catches trailing characters, which from_chars leaves unread without reporting an error.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Returns the first port that matches both domain and number, or null. The shared pointer lets the
// caller go on using the port after the table has changed.
std::shared_ptr<Port> FindPort(const Controller& controller, uint16_t local_port, uint8_t domain) {
  for (auto& p : ViewPorts(controller)) {
    if (p->key().domain == domain && LocalPortID(*p).PortNumber == local_port) return p;
  }
  return nullptr;
}

// ---- Sockets --------------------------------------------------------------------------------

std::string FormatPTPSockets(std::optional<std::pair<uint16_t, uint16_t>> global_ports) {
  // Without port numbers the table is just this header line.
  std::string out = "Type\t\tSocket\t\tInterface\t\tPort\r\n";
  if (global_ports) {
    out += fmt::format("L4 (udp)\tGlobal\t\t   *  \t\t\t{}\r\n", global_ports->first);
    out += fmt::format("L4 (udp)\tGlobal\t\t   *  \t\t\t{}\r\n", global_ports->second);
  }
  // No interface-bound or layer-2 sockets exist on this platform.
  return out;
}

namespace {
std::optional<std::pair<uint16_t, uint16_t>> GlobalPorts(const Controller& c) {
  const auto& s = c.sockets();
  // All or nothing: if either socket is absent, neither is reported, so the views never show half
  // of the pair.
  if (!s.Event || !s.General) return std::nullopt;
  return std::make_pair(s.Event->port(), s.General->port());
}
}  // namespace

std::string GetPTPSockets(const Controller* controller) {
  if (controller == nullptr) return std::string(kNotEnabled);
  // A controller without its sockets thus gives the bare header, which differs from the "not
  // enabled" text for no controller at all.
  return FormatPTPSockets(GlobalPorts(*controller));
}

nlohmann::ordered_json GetPTPSocketsJSON(const Controller* controller) {
  nlohmann::ordered_json report;
  // Created before the early return so that readers find an empty array, not a missing key, when
  // there is nothing to list.
  report["sockets"] = nlohmann::ordered_json::array();
  if (controller == nullptr) return report;
  if (auto ports = GlobalPorts(*controller)) {
    for (uint16_t port : {ports->first, ports->second}) {
      nlohmann::ordered_json s;
      s["family"] = "udp";
      s["scope"] = "global";
      // A port number of 0 is left out; the rest of the entry is still reported.
      if (port != 0) s["port"] = port;
      report["sockets"].push_back(std::move(s));
    }
  }
  return report;
}

// ---- Peers ----------------------------------------------------------------------------------

std::string GetPTPClients(const Controller* controller) {
  if (controller == nullptr) return std::string(kNotEnabled);
  std::string out =
      "Peer id\tRemote IP\tDomain\tErrorOfSource\tSync Int\tDelayReq Int\tLocal Port ID\t\t"
      "Remote Port ID\r\n\r\n";
  for (const auto& p : ViewPorts(*controller)) {
    const PortView v = ViewOf(*p);
    // fmt prints the 8-bit domain and intervals as numbers, where a stream would print characters.
    // An empty remote address is replaced by an extra tab to keep the later columns roughly in
    // place.
    out += fmt::format("{}\t{}\t{}\t{}\t{}\t\t{}\t\t{}\t{}\r\n", v.peer_id,
                       v.remote_ip.empty() ? "\t" : v.remote_ip, v.domain,
                       FormatErrorOfSource(v.error_of_source), v.sync_interval, v.delay_interval,
                       v.local.String(), v.remote.String());
  }
  return out;
}

nlohmann::ordered_json GetPTPClientsJSON(const Controller* controller) {
  nlohmann::ordered_json report;
  report["peers"] = nlohmann::ordered_json::array();
  if (controller == nullptr) return report;
  for (const auto& p : ViewPorts(*controller)) {
    const PortView v = ViewOf(*p);
    nlohmann::ordered_json peer;
    peer["peer_id"] = v.peer_id;
    // The key is absent, not empty, when no remote address is known.
    if (!v.remote_ip.empty()) peer["remote_ip"] = v.remote_ip;
    peer["domain"] = v.domain;
    // An integer here, where the text view prints a rounded and padded column. A port without a
    // client reports its default of 1e9 as 1000000000.
    peer["error_of_source_ns"] = TruncToInt64(v.error_of_source);
    peer["interval_sync_pps"] = v.sync_interval;
    peer["interval_delay_req_pps"] = v.delay_interval;
    peer["local_port_id"] = v.local.String();
    peer["remote_port_id"] = v.remote.String();
    report["peers"].push_back(std::move(peer));
  }
  return report;
}

// ---- One-port views -------------------------------------------------------------------------

std::string GetPTPClientSubscriptionsWrapper(const Controller* controller, const Args& args) {
  if (controller == nullptr) return std::string(kNotEnabled);
  auto pd =
      ParsePortAndDomain(args, "usage: show ptp peer subscription <localport id> <ptp domain>",
                         "unable to ptp domain: ");
  if (!pd.ok()) return pd.message();
  auto port = FindPort(*controller, pd->port, pd->domain);
  // An unknown port and a port without a client both give an empty answer; only malformed
  // arguments produce a message.
  if (!port) return {};
  auto client = ClientPortOf(*port);
  return client ? client->GetSubscriptions() : std::string();
}

std::string GetPTPClientEosWrapper(const Controller* controller, const Args& args) {
  if (controller == nullptr) return std::string(kNotEnabled);
  auto pd = ParsePortAndDomain(args, "usage: show ptp peer eos <localport id> <ptp domain>",
                               "unable to ptp domain: ");
  if (!pd.ok()) return pd.message();
  auto port = FindPort(*controller, pd->port, pd->domain);
  if (!port) return {};
  auto client = ClientPortOf(*port);
  if (!client) return {};
  std::string out;
  const std::vector<double> results = client->GetStdDevResults();
  for (size_t i = 0; i < results.size(); ++i) {
    // One line per result, numbered from 0. With rounding half to even, 12.5 prints as "0: 12" and
    // 13.5 in the next place as "1: 14".
    out += std::to_string(i) + CFormat(": %.0f\r\n", results[i]);
  }
  return out;
}

std::string ShowPTPServerTimeslotsWrapper(const Controller* controller, const Args& args) {
  if (controller == nullptr) return std::string(kNotEnabled);
  auto pd = ParsePortAndDomain(args, "usage: show ptp peer timeslots <localport id> <ptp domain>",
                               "unable to parse ptp domain: ");
  if (!pd.ok()) return pd.message();
  auto port = FindPort(*controller, pd->port, pd->domain);
  if (!port) return {};
  ServerPort* server = ServerOf(*port);
  // Unlike an unknown port, which gives an empty answer, a port that exists but has no server is
  // named as such.
  if (server == nullptr) return "server not running";
  return server->server().GetTimeslotInformation(true) + "\n" +
         server->server().GetTimeslotInformation(false) + "\n";
}

// ---- Packet statistics ----------------------------------------------------------------------

std::string GetDispatchStatistics(const Controller* controller, Time now) {
  if (controller == nullptr) return std::string(kNotEnabled);
  std::string out = "\n\r";
  out += controller->MessageLogging() ? "Message logging is: enabled\n"
                                      : "Message logging is: disabled\n";
  out += "\n\r";
  const std::vector<MessageSrcRecord> records = controller->MessageLoggingRecords();
  // Points into `records`, which stays unchanged during the loop, so the pointer remains valid. It
  // is null only when the loop has no turns.
  const std::string* current = records.empty() ? nullptr : &records.front().Iface;
  for (const MessageSrcRecord& r : records) {
    // A rule is drawn wherever the interface differs from the previous record's, never before the
    // first one. Grouping thus depends on the order in which the controller returns its records;
    // nothing is sorted here.
    if (r.Iface != *current) {
      out += std::string(79, '-') + "\n" + "\n\r";
      current = &r.Iface;
    }
    if (r.TsIfname.empty()) {
      out += fmt::format("Interface: {} - PTP Domain: {} - Src IP: {} - TS Type: {}\n", r.Iface,
                         r.Domain, r.SrcIP, r.TsType);
    } else {
      out += fmt::format(
          "Interface: {} - PTP Domain: {} - Src IP: {} - TS Type: {} - TS Interface: {}\n", r.Iface,
          r.Domain, r.SrcIP, r.TsType, r.TsIfname);
    }
    out += FormatPacketStats("NORMAL", "ERR_QUEUE", r.Packets);
    // Rounded down to whole seconds before the comparison, so the note appears from 6 s on: 5.9 s
    // counts as 5 and is still fresh. A record stamped later than `now` has a negative age and is
    // not stale either.
    const auto age = std::chrono::floor<std::chrono::seconds>(now - r.LastTimeUpdated);
    if (age > std::chrono::seconds(5)) {
      out += fmt::format("  (stale: time since last update: {})\n", FormatDuration(age));
    }
    out += "\n\r";
  }
  return out;
}

std::string SetEnableDispatchStatistics(Controller* controller) {
  if (controller == nullptr) return std::string(kNotEnabled);
  // Cleared before logging is switched on: in the other order, messages recorded between the two
  // calls would be lost. Enabling again while logging is on therefore restarts the counts.
  controller->ClearMessageLogging();
  controller->SetMessageLogging(true);
  return "ptp packet stats enabled\n";
}

std::string SetDisableDispatchStatistics(Controller* controller) {
  if (controller == nullptr) return std::string(kNotEnabled);
  // The records stay; the view shows them as stale.
  controller->SetMessageLogging(false);
  return "ptp packet stats disabled\n";
}

// ---- Foreign clocks -------------------------------------------------------------------------

std::string GetPTPForeignClocks(const ForeignClocksRegistry& registry) {
  auto contexts = registry.Contexts();
  // A fixed order for the operators: by context name.
  std::vector<std::pair<std::string, std::shared_ptr<ForeignClocks>>> named;
  named.reserve(contexts.size());
  // The move in the same call does not disturb Key(): std::move is only a cast, and the pointer is
  // taken inside emplace_back, after both arguments have been evaluated.
  for (auto& c : contexts) named.emplace_back(c->Key().Name(), std::move(c));
  // Compares names only. Contexts with equal names may come out in either order, as std::sort is
  // not stable.
  std::sort(named.begin(), named.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  TabWriter w;
  for (const auto& [name, context] : named) {
    // Each clock repeats its own header line, so a block can be read alone; a context without
    // clocks adds nothing to the output.
    for (const ForeignClock& fc : context->Clocks()) {
      const AnnounceMessage& a = fc.announceMessage;
      w.Write("Interface\tSrc IP\tDomain\tPort Identify\t\n");
      w.Write(fmt::format("{}\t{}\t{}\t{}\t\n", fc.iface, fc.message.data.source.Host(),
                          a.Hdr.DomainNumber, a.Hdr.SourcePortIdentity.String()));
      w.Write("\t|\n");
      w.Write(fmt::format("\t+--->\tAccuracy\t{}\t\n", a.GrandmasterClockQuality.ClockAccuracy));
      w.Write(fmt::format("\t+--->\tClass\t{}\t\n", a.GrandmasterClockQuality.ClockClass));
      w.Write(
          fmt::format("\t+--->\tOSLV\t{}\t\n", a.GrandmasterClockQuality.OffsetScaledLogVariance));
      w.Write("\n");
    }
  }
  return w.Flush();
}

// ---- Announce overrides and monitor-only ----------------------------------------------------

Result<AnnounceMesageUpdate> ParseAnnounceParameters(const Args& params) {
  // ChangeMask records which fields were given, so an explicit 0 can be told from a field left
  // alone. For "clock_class:248 steps_removed:2" the two values are stored and two bits set. A
  // repeated key keeps its last value.
  AnnounceMesageUpdate u;
  u.CLIOverride = true;
  for (const std::string& param : params) {
    const size_t colon = param.find(':');
    // The offending word itself is the error message, and the caller puts "Invalid parameter"
    // before it. Key and value must share one word: a lone "2" has no colon and ends the parse.
    if (colon == std::string::npos) return Error{param};
    const std::string key = param.substr(0, colon);
    std::string_view value = std::string_view(param).substr(colon + 1);
    // Only the part up to a second ':' is the value.
    value = value.substr(0, value.find(':'));
    const auto v = ParseSignedDecimal(value);
    // A value that is no decimal number, an empty one included, skips this parameter without an
    // error and leaves its mask bit unset. An unknown key falls through the chain below with the
    // same result.
    if (!v) continue;
    // Every value is cut to its field's width.
    if (key == "flag_field") {
      u.FlagField = static_cast<uint16_t>(*v);
      u.ChangeMask |= ANNOUNCE_CHANGE_FLAGFIELD;
    } else if (key == "current_utc_offset") {
      // The only signed field: -1 stays -1, while 40000 does not fit in 16 bits and becomes 40000
      // - 65536 = -25536.
      u.CurrentUTCOffset = static_cast<int16_t>(*v);
      u.ChangeMask |= ANNOUNCE_CHANGE_CURRENT_UTC_OFFSET;
    } else if (key == "clock_class") {
      // Cut to 8 bits: 248 is kept, 300 becomes 300 - 256 = 44.
      u.ClockQuality.ClockClass = static_cast<uint8_t>(*v);
      u.ChangeMask |= ANNOUNCE_CHANGE_CLOCK_CLASS;
    } else if (key == "clock_accuracy") {
      u.ClockQuality.ClockAccuracy = static_cast<uint8_t>(*v);
      u.ChangeMask |= ANNOUNCE_CHANGE_CLOCK_ACCURACY;
    } else if (key == "offset_scaled_log_variance") {
      u.ClockQuality.OffsetScaledLogVariance = static_cast<uint16_t>(*v);
      u.ChangeMask |= ANNOUNCE_CHANGE_CLOCK_OSLV;
    } else if (key == "steps_removed") {
      u.StepsRemoved = static_cast<uint16_t>(*v);
      u.ChangeMask |= ANNOUNCE_CHANGE_STEPS_REMOVED;
    } else if (key == "time_source") {
      u.TimeSource = static_cast<uint8_t>(*v);
      u.ChangeMask |= ANNOUNCE_CHANGE_TIME_SOURCE;
    }
  }
  return u;
}

std::string SetPTPPeerAnnounceUpdateWrapper(Controller* controller, const Args& args) {
  if (controller == nullptr) return std::string(kNotEnabled);
  if (args.size() < 2) {
    return "set ptp peer announce update [<local_port_id>|all] [flag_field:<uint16> | "
           "current_utc_offset:<int16> | clock_class:<uint8> | clock_accuracy:<uint8> | "
           "offset_scaled_log_variance: <uint16> | steps_removed: <uint16> | "
           "time_source:<uint8>]\n\n"
           "E.g. \"set ptp peer announce update 5 clock_class:248 steps_removed:2\"";
  }
  const auto port = ParsePortWord(args[0]);
  if (!port) return "Error not a valid port ID";
  // Parsed in full before the first port is touched, so a malformed word changes nothing anywhere.
  auto update = ParseAnnounceParameters(Args(args.begin() + 1, args.end()));
  if (!update.ok()) return fmt::format("Invalid parameter: {}\n", update.message());
  std::optional<Error> outcome;
  // The walk does not stop at an error: ports after a failing one still get the update. With
  // "all", a port without a server is enough to make the answer a failure, even where servers have
  // accepted the change.
  const int count = ForPorts(*controller, *port, [&](Port& p) {
    if (ServerPort* server = ServerOf(p)) {
      Status s = server->server().UpdateAnnounceMessage(*update);
      // The last error seen is the outcome; a later success does not clear it.
      if (!s.ok()) outcome = s.error();
    } else {
      outcome = Error{"Not running as a server"};
    }
  });
  if (outcome) return "UPDATE FAILED: Error: " + outcome->message;
  // Counts visits, so a mesh session counts twice under "all", and a port number that matches
  // nothing gives "UPDATE OK" with 0 instances.
  return fmt::format("UPDATE OK: Instances updated: {}", count);
}

std::string SetMonitorOnlyWrapper(Controller* controller, const Args& args) {
  if (controller == nullptr) return std::string(kNotEnabled);
  if (args.size() < 2) {
    return "set ptp peer monitoronly [<local_port_id>|all] [enable|disable]\n\n"
           "E.g. \"set ptp peer monitoronly 5 enable\"";
  }
  const auto port = ParsePortWord(args[0]);
  if (!port) return "Error not a valid port ID";
  // "enable" lets the peer steer; any other word makes it monitor-only.
  const bool monitor_only = args[1] != "enable";
  // Ports without a client are passed over in silence yet still counted, since ForPorts counts its
  // calls.
  const int count = ForPorts(*controller, *port, [&](Port& p) {
    if (auto client = ClientPortOf(p)) client->SetMonitorOnly(monitor_only);
  });
  return fmt::format("Instances updated: {}", count);
}

// ---- Peer information -----------------------------------------------------------------------

std::shared_ptr<PeerInfo> GetClientWithPeerID(const Controller* controller, const std::string& id) {
  if (controller == nullptr) return nullptr;
  for (const auto& e : controller->Table()) {
    const auto& info = e.port->peer_info();
    if (info && info->Get()->id == id) return info;
  }
  return nullptr;
}

namespace {

// Shared last step of the peer commands: `fn` runs only with a peer that was found, and its text
// is the answer. The local `info` keeps the object alive during the call.
template <typename Fn>
std::string WithPeer(const Controller* controller, const std::string& id, Fn&& fn) {
  auto info = GetClientWithPeerID(controller, id);
  if (!info) return std::string(kClientNotFound);
  return fn(*info);
}

template <typename Fn>
std::string ShowPeer(const Controller* controller, const Args& args, std::string_view usage,
                     Fn&& fn) {
  // Only the first word is used; further words are ignored.
  if (args.empty()) return std::string(usage);
  return WithPeer(controller, args[0], std::forward<Fn>(fn));
}

template <typename Fn>
std::string SetPeer(const Controller* controller, const Args& args, std::string_view usage,
                    Fn&& fn) {
  if (args.size() < 2) return std::string(usage);
  // Everything after the peer id is one value, so data or JSON containing spaces needs no quoting
  // here. Runs of spaces come back as single ones if the words were split on them.
  const std::string text = JoinFrom(args, 1);
  return WithPeer(controller, args[0], [&](PeerInfo& info) { return fn(info, text); });
}

template <typename Fn>
std::string DeletePeer(const Controller* controller, const Args& args, std::string_view usage,
                       Fn&& fn) {
  if (args.size() < 2) return std::string(usage);
  // The peer is looked up before the index is parsed, so an unknown peer with a bad index is
  // answered with "Client not found". Range checking of the index is left to `fn`.
  return WithPeer(controller, args[0], [&](PeerInfo& info) {
    const auto index = ParseSignedDecimal(args[1]);
    // Must be a std::string and not a literal: the lambda's return type is deduced, and both
    // returns have to agree.
    if (!index) return std::string("Not a number");
    return fn(info, *index);
  });
}

}  // namespace

std::string ShowPTPPeerInfoDataWrapper(const Controller* controller, const Args& args) {
  return ShowPeer(controller, args, "usage: show ptp peer info data <peer id>",
                  [](PeerInfo& i) { return i.GetPeerInfoData(); });
}

std::string ShowPTPPeerInfoAssociationsWrapper(const Controller* controller, const Args& args) {
  return ShowPeer(controller, args, "usage: show ptp peer info associations <peer id>",
                  [](PeerInfo& i) { return i.GetPeerInfoAssociations(); });
}

std::string ShowPTPPeerInfoJSONDataWrapper(const Controller* controller, const Args& args) {
  return ShowPeer(controller, args, "usage: show ptp peer info jsondata <peer id>",
                  [](PeerInfo& i) { return i.GetPeerInfoJSONData(); });
}

std::string ShowPTPPeerInfoJSONAssociationsWrapper(const Controller* controller, const Args& args) {
  return ShowPeer(controller, args, "usage: show ptp peer info jsonassociations <peer id>",
                  [](PeerInfo& i) { return i.GetPeerInfoJSONAssociations(); });
}

std::string SetPTPPeerInfoDataWrapper(const Controller* controller, const Args& args) {
  return SetPeer(controller, args, "usage: set ptp peer info data <peer id> <data>",
                 [](PeerInfo& i, const std::string& t) { return i.SetPeerInfoData(t); });
}

std::string SetPTPPeerInfoJSONDataWrapper(const Controller* controller, const Args& args) {
  return SetPeer(controller, args, "usage: set ptp peer info json_data <peer id> <json>",
                 [](PeerInfo& i, const std::string& t) { return i.SetPeerInfoJSONData(t); });
}

// Shared by the plain and the JSON form of the add command, as the delete text below is by its two
// forms.
constexpr std::string_view kAssociationsAddUsage =
    "usage: set ptp peer info associations add <peer id> <association data>";
constexpr std::string_view kAssociationsDeleteUsage =
    "usage: set ptp peer info associations delete <peer id> <association data id>";

std::string SetPTPPeerInfoAssociationsAddWrapper(const Controller* controller, const Args& args) {
  return SetPeer(controller, args, kAssociationsAddUsage,
                 [](PeerInfo& i, const std::string& t) { return i.AddPeerInfoAssociation(t); });
}

std::string SetPTPPeerInfoAssociationsDeleteWrapper(const Controller* controller,
                                                    const Args& args) {
  return DeletePeer(controller, args, kAssociationsDeleteUsage,
                    [](PeerInfo& i, int64_t n) { return i.DeletePeerInfoAssociation(n); });
}

std::string SetPTPPeerInfoJSONAssociationsAddWrapper(const Controller* controller,
                                                     const Args& args) {
  return SetPeer(controller, args, kAssociationsAddUsage,
                 [](PeerInfo& i, const std::string& t) { return i.AddPeerInfoJSONAssociation(t); });
}

std::string SetPTPPeerInfoJSONAssociationsDeleteWrapper(const Controller* controller,
                                                        const Args& args) {
  return DeletePeer(controller, args, kAssociationsDeleteUsage,
                    [](PeerInfo& i, int64_t n) { return i.DeletePeerInfoJSONAssociation(n); });
}

// ---- Registration ---------------------------------------------------------------------------

void RegisterCliCommands(Controller* controller, registry::Registry& registry, CommandDeps deps,
                         SimulatorCommandHooks simulator) {
  // The handlers keep this raw pointer, so the controller must outlive the registered commands.
  // Null is allowed: the commands still exist and answer that PTP is not enabled or that the
  // client was not found.
  Controller* c = controller;
  // The process-wide registry unless the caller supplies one. It is also held as a raw pointer and
  // must live as long as the commands do.
  ForeignClocksRegistry* foreign =
      deps.foreign_clocks != nullptr ? deps.foreign_clocks : &GetForeignClocksRegistry();
  // Copied into the packet statistics handler and called at each request, so ages are measured at
  // the time of asking and not of registration. A caller can supply its own clock to get
  // repeatable ages.
  std::function<Time()> now = deps.now;
  if (!now) now = [] { return adjusttime::GetPreciseTime(); };
  using Sink = registry::BroadcastSink*;
  // Registers a command with a text answer only: the sink is ignored and the JSON handler left
  // empty. The reference to `registry` is used only while this function runs; the stored handlers
  // hold just `fn`.
  const auto text = [&registry](std::vector<std::string> words,
                                std::function<std::string(const Args&)> fn) {
    registry.RegisterCommand(registry::Command{
        std::move(words), [fn = std::move(fn)](const Args& a, Sink) { return fn(a); }, {}});
  };

  // Sockets and peers are registered directly, not through `text`, because they also have a JSON
  // handler.
  registry.RegisterCommand(
      registry::Command{{"show", "ptp", "sockets"},
                        [c](const Args&, Sink) { return GetPTPSockets(c); },
                        [c](const Args&) {
                          return registry::JSONReply{GetPTPSocketsJSON(c), std::nullopt};
                        }});
  registry.RegisterCommand(
      registry::Command{{"show", "ptp", "peers"},
                        [c](const Args&, Sink) { return GetPTPClients(c); },
                        [c](const Args&) {
                          return registry::JSONReply{GetPTPClientsJSON(c), std::nullopt};
                        }});
  text({"show", "ptp", "peer", "subscription"},
       [c](const Args& a) { return GetPTPClientSubscriptionsWrapper(c, a); });
  text({"show", "ptp", "peer", "eos"}, [c](const Args& a) { return GetPTPClientEosWrapper(c, a); });
  text({"show", "ptp", "packet", "stats"},
       [c, now](const Args&) { return GetDispatchStatistics(c, now()); });
  // Optional hooks that add the simulator's own commands at this point among the show commands;
  // the matching one for settings runs further down. An empty hook is skipped.
  if (simulator.show) simulator.show(registry);
  text({"show", "ptp", "peer", "timeslots"},
       [c](const Args& a) { return ShowPTPServerTimeslotsWrapper(c, a); });
  text({"show", "ptp", "peer", "info", "data"},
       [c](const Args& a) { return ShowPTPPeerInfoDataWrapper(c, a); });
  text({"show", "ptp", "peer", "info", "associations"},
       [c](const Args& a) { return ShowPTPPeerInfoAssociationsWrapper(c, a); });
  text({"show", "ptp", "peer", "info", "jsondata"},
       [c](const Args& a) { return ShowPTPPeerInfoJSONDataWrapper(c, a); });
  text({"show", "ptp", "peer", "info", "jsonassociations"},
       [c](const Args& a) { return ShowPTPPeerInfoJSONAssociationsWrapper(c, a); });
  // Works without a controller too, since it reads the foreign clock registry alone.
  text({"show", "ptp", "foreign", "clocks"},
       [foreign](const Args&) { return GetPTPForeignClocks(*foreign); });
  text({"set", "ptp", "packet", "stats", "enable"},
       [c](const Args&) { return SetEnableDispatchStatistics(c); });
  text({"set", "ptp", "packet", "stats", "disable"},
       [c](const Args&) { return SetDisableDispatchStatistics(c); });
  if (simulator.set) simulator.set(registry);
  text({"set", "ptp", "peer", "announce", "update"},
       [c](const Args& a) { return SetPTPPeerAnnounceUpdateWrapper(c, a); });
  text({"set", "ptp", "peer", "monitoronly"},
       [c](const Args& a) { return SetMonitorOnlyWrapper(c, a); });
  text({"set", "ptp", "peer", "info", "data"},
       [c](const Args& a) { return SetPTPPeerInfoDataWrapper(c, a); });
  text({"set", "ptp", "peer", "info", "jsondata"},
       [c](const Args& a) { return SetPTPPeerInfoJSONDataWrapper(c, a); });
  text({"set", "ptp", "peer", "info", "associations", "add"},
       [c](const Args& a) { return SetPTPPeerInfoAssociationsAddWrapper(c, a); });
  text({"set", "ptp", "peer", "info", "associations", "delete"},
       [c](const Args& a) { return SetPTPPeerInfoAssociationsDeleteWrapper(c, a); });
  text({"set", "ptp", "peer", "info", "jsonassociations", "add"},
       [c](const Args& a) { return SetPTPPeerInfoJSONAssociationsAddWrapper(c, a); });
  text({"set", "ptp", "peer", "info", "jsonassociations", "delete"},
       [c](const Args& a) { return SetPTPPeerInfoJSONAssociationsDeleteWrapper(c, a); });
}

}  // namespace quorvane::ptp
