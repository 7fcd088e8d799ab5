/*
 * Implements the servo's operator commands and binds them to the command registry. The show
 * commands build a text or JSON reply from the controller's source store and clock quality, or
 * from the registered PID instances. The set commands check their arguments with the strict number
 * parsers and report bad input as the reply text rather than by throwing. The parsers accept a
 * text only if it is consumed to its end, and answer nullopt otherwise.
 */
#include "clocksync/servo/controller/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "clocksync/hostclocks/commands.h"
#include "clocksync/servo/algos/pid.h"
#include "clocksync/servo/controller/controller.h"
#include "common/ascii.h"
#include "common/duration.h"

namespace quorvane::servo {
namespace {

// Every steering source of the store, in the store's key order.
offsets::SnapshotMap AllSources(Controller& c) {
  offsets::SnapshotMap all = c.Store().GetSourcesSnapshot(offsets::PRIMARY_SOURCE);
  // merge moves over only keys not yet present, so a key found in both roles keeps its primary
  // entry.
  all.merge(c.Store().GetSourcesSnapshot(offsets::SECONDARY_SOURCE));
  return all;
}

// The protocol label is the key's first field ("ptp", "nmea(ocp_timecard)").
std::string ProtocolOfKey(const std::string& key) { return key.substr(0, key.find(':')); }

}  // namespace

// The sign is taken off by hand because from_chars accepts a leading minus but no plus. Infinities
// and NaN are matched by name, in any letter case, before the numeric parse.
std::optional<double> ParseFloat(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  const bool signed_text = !rest.empty() && (rest[0] == '+' || rest[0] == '-');
  if (signed_text) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  const std::string lower = ToLowerASCII(rest);
  if (lower == "inf" || lower == "infinity") {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (lower == "nan") {
    if (signed_text) return std::nullopt;  // a sign is allowed on infinities only
    return std::nan("");
  }
  // A second sign must be refused here: from_chars would take the minus in "+-1" or "--1" as its
  // own.
  if (rest.empty() || rest[0] == '+' || rest[0] == '-') return std::nullopt;
  double v = 0;
  auto r = std::from_chars(rest.data(), rest.data() + rest.size(), v, std::chars_format::general);
  // The end check refuses "1.5x", and also "0x10", where parsing stops after the 0. A value out of
  // range, such as 1e999, fails through ec.
  if (r.ec != std::errc() || r.ptr != rest.data() + rest.size()) return std::nullopt;
  return negative ? -v : v;
}

std::optional<std::int64_t> ParseInt(std::string_view text) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    // from_chars handles a minus itself, so without this test "+-5" would parse as -5.
    if (!text.empty() && text[0] == '-') return std::nullopt;
  }
  // Also catches a lone "+", which is empty once the sign is removed.
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Takes digits only: from_chars matches no minus for an unsigned type and no plus at all, so "-1"
// and "+1" both give nullopt.
std::optional<std::uint64_t> ParseUint(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string GetServoSources(Controller& controller) {
  std::string out = "ParentURI\t\tLast Offset\tInterface\r\n";
  for (const auto& [key, s] : AllSources(controller)) {
    out += fmt::format("{}\t\t{}\t\t{}\r\n", key,
                       FormatDuration(std::chrono::nanoseconds(s.Offset)), s.Ifname);
  }
  return out;
}

nlohmann::ordered_json GetServoSourcesJSON(Controller& controller) {
  nlohmann::ordered_json report;
  // Created as an explicit array so that no sources yields [] rather than null. The reference
  // points into report, so add no further keys to report while list is in use: that could move its
  // storage.
  auto& list = report["sources"] = nlohmann::ordered_json::array();
  // Key order is byte order already; sort anyway so the reply never depends on the map.
  std::vector<std::pair<std::string, offsets::SourceSnapshot>> sources;
  for (auto& [key, s] : AllSources(controller)) sources.emplace_back(key, s);
  std::sort(sources.begin(), sources.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, s] : sources) {
    nlohmann::ordered_json e;
    e["source"] = key;
    // A key without a colon is reported whole as the protocol; the field is left out only when
    // nothing precedes the colon or the key is empty.
    if (std::string p = ProtocolOfKey(key); !p.empty()) e["protocol"] = p;
    if (s.Role == offsets::PRIMARY_SOURCE) e["role"] = "primary";
    if (s.Role == offsets::SECONDARY_SOURCE) e["role"] = "secondary";
    e["filtered_offset_ns"] = s.Offset;
    e["unfiltered_offset_ns"] = s.UnfilteredOffset;
    if (!s.Ifname.empty()) e["interface"] = s.Ifname;
    // A default-constructed time means no timestamp was set, so the field is omitted instead of
    // showing the clock's epoch.
    if (s.LocalTS != offsets::Time{}) {
      e["update_time"] = hostclocks::FormatLocalRFC3339Nano(s.LocalTS);
    }
    list.push_back(std::move(e));
  }
  return report;
}

std::string GetSelfClockClass(Controller& controller) {
  ClockQuality* q = controller.GetClockQuality();
  // The text reply carries this failure as ordinary output; the JSON handler returns it as an
  // Error.
  if (q == nullptr) return "clock quality not initialised\r\n";
  return fmt::format("{}\r\n", q->GetClockClass(false));
}

// An empty reply means the setting was accepted. The interface name in args[0] is not checked.
std::string SetPHCDeviceFrequency(const std::vector<std::string>& args) {
  if (args.size() != 2) return "Usage: set phc device frequency <interface> <frequency>|disable";
  // There is no hardware clock on this platform: a valid setting changes nothing.
  if (args[1] == "disable" || ParseInt(args[1])) return "";
  return "Unknown frequency argument: " + args[1];
}

// Parses every field before touching the PID, then hands them over in one call, so an error in a
// later field leaves the earlier ones unapplied. For "1 p 0.5 divisor 8", p and divisor are set
// and the other three are passed as empty optionals.
std::string SetServoPIDCoefficient(const std::vector<std::string>& args) {
  if (args.size() < 3) {
    return "Usage: set servo pid coefficient <id> <field> <value> [<field> <value> ...]\n"
           "Fields: p|kp, i|ki, d|kd, divisor, steeringlimit\n"
           "Example: set servo pid coefficient 1 p 0.5 i 0.0001 divisor 8\n";
  }
  auto id = ParseUint(args[0]);
  if (!id) return "invalid id: " + args[0];
  auto pid = algos::GetAlgoPIDByID(*id);
  if (!pid) return "unknown PID id (use \"show servo pid\" to list instances)\n";

  std::optional<double> p, i, d;
  std::optional<std::int64_t> divisor, limit;
  // Fields and values alternate after the id. With "1 p 0.5 i" the second round finds i at index 3
  // with nothing behind it, and the whole command is refused. A field given twice keeps its last
  // value.
  for (std::size_t k = 1; k < args.size(); k += 2) {
    if (k + 1 >= args.size()) return "missing value for field: " + args[k];
    const std::string field = ToLowerASCII(args[k]);
    const std::string& value = args[k + 1];
    if (field == "p" || field == "kp" || field == "i" || field == "ki" || field == "d" ||
        field == "kd") {
      auto v = ParseFloat(value);
      // The last letter names the gain, so "kp" and "p" share both this message and the assignment
      // below.
      if (!v) return fmt::format("invalid {}: {}", field.substr(field.size() - 1), value);
      (field.back() == 'p' ? p : field.back() == 'i' ? i : d) = v;
    } else if (field == "divisor") {
      auto v = ParseInt(value);
      if (!v) return "invalid divisor: " + value;
      divisor = v;
    } else if (field == "steeringlimit" || field == "limit") {
      auto v = ParseInt(value);
      if (!v) return "invalid steeringlimit: " + value;
      limit = v;
    } else {
      return "unknown field: " + field + " (expected p, i, d, divisor, steeringlimit)";
    }
  }
  return pid->ApplyCoefficientsPatch(p, i, d, divisor, limit) + "\n";
}

void RegisterCliCommands(Controller& controller, registry::Registry& registry) {
  // The handlers keep this pointer, so the controller must outlive their use by the registry.
  Controller* c = &controller;
  using Args = const std::vector<std::string>&;
  registry.RegisterCommand(
      registry::Command{{"show", "servo", "sources"},
                        [c](Args, registry::BroadcastSink*) { return GetServoSources(*c); },
                        [c](Args) {
                          return registry::JSONReply{GetServoSourcesJSON(*c), std::nullopt};
                        }});
  // Captures no controller because the PID instances are looked up process-wide. The empty last
  // member means the command has no JSON form.
  registry.RegisterCommand(registry::Command{
      {"show", "servo", "pid"},
      [](Args, registry::BroadcastSink*) { return algos::FormatRegisteredAlgoPIDTable(); },
      {}});
  registry.RegisterCommand(registry::Command{
      {"show", "clock", "class"},
      [c](Args, registry::BroadcastSink*) { return GetSelfClockClass(*c); },
      [c](Args) {
        ClockQuality* q = c->GetClockQuality();
        // Tested on each call, since the command is registered whether or not the clock quality
        // exists.
        if (q == nullptr) {
          return registry::JSONReply{nullptr, Error{"clock quality not initialised"}};
        }
        nlohmann::ordered_json r;
        r["clock_class"] = static_cast<int>(q->GetClockClass(false));
        return registry::JSONReply{r, std::nullopt};
      }});
  registry.RegisterCommand(registry::Command{
      {"set", "phc", "device", "frequency"},
      [](Args args, registry::BroadcastSink*) { return SetPHCDeviceFrequency(args); },
      {}});
  registry.RegisterCommand(registry::Command{
      {"set", "servo", "pid", "coefficient"},
      [](Args args, registry::BroadcastSink*) { return SetServoPIDCoefficient(args); },
      {}});
}

}  // namespace quorvane::servo
