/*
 * Builds the fixed state that the status server's tests compare against literal text. Values come
 * from loop indexes and constants, never from the current time, so each call gives the same
 * result. The time sources and masters are returned by value for a caller to put into snapshots,
 * while the group query and the command registry are objects the server consults when a request
 * comes in. Changing a number here means changing the expected strings in the tests.
 */
#include "fixture.h"

#include <fmt/format.h>

#include <cmath>

namespace quorvane::http_server::fixture {

std::vector<logging::TimeSourceLogEntry> TimeSources() {
  std::vector<logging::TimeSourceLogEntry> out;
  // The sum is in nanoseconds, so this compiles only where system_clock ticks that finely, as it
  // does in libstdc++.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1765900000) +
                                                         std::chrono::nanoseconds(123456789));
  for (int i = 0; i < 12; ++i) {
    logging::TimeSourceLogEntry e;
    const bool ptp = i % 2 == 0;
    e.Source = fmt::format("{}://10.0.{}.{}", ptp ? "ptp" : "ntp", i / 4, 10 + i);
    e.LogSource = fmt::format("{}-{}", ptp ? "gm" : "ntp", i);
    // Set for 0, 3, 6 and 9 only, so the output has entries both with and without the optional
    // name.
    if (i % 3 == 0) e.ConfiguredLogSource = fmt::format("site-{}", i);
    e.Protocol = ptp ? "ptp" : "ntp";
    e.Type = i < 6 ? "primary" : "secondary";
    // Runs from -8250 at i = 0 through 0 at i = 6 to 6875 at i = 11, covering both signs and zero.
    e.Offset = (i - 6) * 1375;
    e.OnewayDelay = 20000 + i * 311;
    e.EMA = (i - 6) * 1201;
    e.RawRMS = 400 + i * 17;
    e.MonitorOnly = i == 11;
    e.Filtered = i % 5 == 0;
    e.LocalTs = now + std::chrono::milliseconds(i * 250);
    // Indexes 0, 4 and 8 get an identity, all of them ptp. `associations` copies e.Source, which
    // therefore has to be set before this point.
    if (i % 4 == 0) {
      e.Identity = config::Identity{.id = fmt::format("12D3KooWpeer{}", i),
                                    .data = "rack-7",
                                    .associations = {e.Source},
                                    .json_data = {{"site", "lab"}, {"rack", 7}},
                                    .json_associations = {}};
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<UnicastMaster> Masters() {
  std::vector<UnicastMaster> out;
  for (int ctx = 0; ctx < 2; ++ctx) {
    for (int i = 0; i < 3; ++i) {
      // Both contexts repeat the addresses .10, .12 and .14 and the same port ids; only interface
      // and domain (eth0/24, eth1/25) tell the rows apart.
      out.push_back(UnicastMaster{.SrcIP = fmt::format("10.0.0.{}", 10 + i * 2),
                                  .Iface = ctx == 0 ? "eth0" : "eth1",
                                  .PTPDomain = static_cast<std::uint8_t>(24 + ctx),
                                  .BestMaster = i == 0,
                                  .PortID = FormatPortID(0x001B21FFFE010200ULL + i, 1),
                                  .ClockClass = 6,
                                  .ClockAccuracy = 0x21,
                                  .OffsetScaledLogVarinace = 0x4E5D});
    }
  }
  return out;
}

GroupMembers LabGroup::GetActiveSourceGroupMembers(const std::string& group) const {
  if (group == "lab") return GroupMembers{3, -5, 40};
  // A default value shows up in the group test as 0 sources with the minimum at the largest 64-bit
  // integer and the maximum at the smallest.
  return {};
}

void RegisterCommands(registry::Registry& registry) {
  registry::RegisterBaseCommands(registry);
  registry.RegisterCommand(
      registry::Command{{"show", "ptp", "peers"},
                        [](const std::vector<std::string>&, registry::BroadcastSink*) {
                          return std::string("peer_id\tremote_ip\n12D3KooWpeer0\t10.0.0.10\n");
                        },
                        [](const std::vector<std::string>&) {
                          registry::JSONReply r;
                          nlohmann::ordered_json peer;
                          peer["peer_id"] = "12D3KooWpeer0";
                          peer["remote_ip"] = "10.0.0.10";
                          peer["domain"] = 24;
                          // array() is spelled out because a braced list with a single object can
                          // be taken as that object itself.
                          r.data["peers"] = nlohmann::ordered_json::array({peer});
                          return r;
                        }});
  registry.RegisterCommand(registry::Command{
      {"show", "configuration", "timesources"},
      [](const std::vector<std::string>&, registry::BroadcastSink*) {
        // The CRLF line ends matter: the test expects the JSON form of this text to carry plain
        // newlines.
        return std::string("Source 0\r\n  uri:                   ntp://10.0.0.1\r\n");
      },
      {}});
  registry.RegisterCommand(registry::Command{
      {"show", "nan"},
      [](const std::vector<std::string>&, registry::BroadcastSink*) { return std::string(); },
      [](const std::vector<std::string>&) {
        registry::JSONReply r;
        // nlohmann would write a NaN as null, so the 500 expected for this command depends on the
        // server looking for it first.
        r.data["value"] = std::nan("");
        return r;
      }});
}

}  // namespace quorvane::http_server::fixture
