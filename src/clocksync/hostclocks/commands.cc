/*
 * Builds the replies to two operator commands from the host-clock controller's current state. Each
 * command has a text builder, which formats durations for reading, and a JSON builder, which gives
 * offsets as plain nanosecond integers. RegisterCliCommands binds both builders to the controller,
 * so every invocation reads fresh values.
 */
#include "clocksync/hostclocks/commands.h"

#include <fmt/format.h>

#include <ctime>

#include "clocksync/servo/adjusttime/clock_backend.h"
#include "common/duration.h"
#include "common/gofmt.h"
#include "common/tabwriter.h"

namespace quorvane::hostclocks {

// Splits the time into whole seconds and a non-negative fraction, then appends the fraction and
// zone only in the form they need.
std::string FormatLocalRFC3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division truncates towards zero, so times before 1970 can leave a negative remainder. For -1
  // ns, secs 0 and frac -1 become secs -1 and frac 999999999, the last nanosecond before the
  // epoch.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes "005000000" and then "005".
    // The trimming loop must stop at a digit because frac is not zero here.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  // This is the offset in force at the formatted instant, so daylight saving is already included.
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is handled apart so that hours and minutes are both taken from a positive number:
    // -12600 gives "-03:30".
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
  return out;
}

namespace {

// An ordered_json object keeps insertion order, so the order of these assignments is the order of
// the keys in the reply.
nlohmann::ordered_json ClockEntry(HostClock& clock) {
  nlohmann::ordered_json e;
  e["clock"] = clock.GetClockName();
  e["role"] = std::string(clock.GetRoleName());
  e["clock_offset_ns"] = clock.GetRawData().Accuracy;
  e["phc_offset_ns"] = static_cast<std::int64_t>(clock.GetStaticPHCOffset().count());
  e["time"] = FormatLocalRFC3339Nano(adjusttime::GetPreciseTime());
  return e;
}

// True only for the automatic strategy while no source is active; any other configured strategy
// gives false.
bool FallbackActive(const TaiState& s) {
  return s.configured == TaiSourceAuto && s.active == TaiSourceNotSet;
}

}  // namespace

// Without a master the table has its header row alone.
std::string GetAllClockOffsets(HostClockController& controller) {
  TabWriter w;
  w.Write("Clock\tRole\tClock Offset\tPHC Offset\tTime\t\n");
  if (HostClock* master = controller.GetMasterHostClock()) {
    w.Write(fmt::format("{}\tmaster\t{}\t{}\t{}\t\n", master->GetClockName(),
                        FormatDuration(std::chrono::nanoseconds(master->GetRawData().Accuracy)),
                        FormatDuration(master->GetStaticPHCOffset()),
                        GoTimeString(adjusttime::GetPreciseTime())));
  }
  // Slave host clocks exist only with hardware clocks, which this platform does not have.
  return w.Flush();
}

nlohmann::ordered_json GetAllClockOffsetsJSON(HostClockController& controller) {
  nlohmann::ordered_json report;
  // Created before the master check, so the reply carries an empty array when there is no master.
  // The reference points into report, and adding another key to report while it is in use could
  // invalidate it.
  auto& clocks = report["clocks"] = nlohmann::ordered_json::array();
  if (HostClock* master = controller.GetMasterHostClock()) clocks.push_back(ClockEntry(*master));
  return report;
}

std::string ShowTAIOffset(HostClockController& controller) {
  // One snapshot feeds all the lines, so the offset, strategy and source come from the same
  // reading.
  const TaiState s = controller.Tai().Snapshot();
  std::string out = fmt::format("TAI-UTC offset:       {}\n", FormatDuration(s.offset));
  out += fmt::format("Configured strategy:  {}\n", TaiStrategyName(s.configured));
  out += fmt::format("Active source:        {}\n", TaiStrategyName(s.active));
  if (FallbackActive(s)) {
    out +=
        "Note: current offset value is a hardcoded fallback; no NMEA/PTP source has taken over "
        "yet.\n";
  }
  return out;
}

nlohmann::ordered_json ShowTAIOffsetJSON(HostClockController& controller) {
  const TaiState s = controller.Tai().Snapshot();
  nlohmann::ordered_json r;
  r["offset_ns"] = static_cast<std::int64_t>(s.offset.count());
  r["configured_strategy"] = TaiStrategyName(s.configured);
  r["active_source"] = TaiStrategyName(s.active);
  r["fallback_active"] = FallbackActive(s);
  return r;
}

// The handlers keep a raw pointer to the controller, which must therefore outlive their use by the
// registry.
void RegisterCliCommands(HostClockController& controller, registry::Registry& registry) {
  HostClockController* c = &controller;
  registry.RegisterCommand(
      registry::Command{{"show", "clocks", "offset"},
                        [c](const std::vector<std::string>&, registry::BroadcastSink*) {
                          return GetAllClockOffsets(*c);
                        },
                        [c](const std::vector<std::string>&) {
                          return registry::JSONReply{GetAllClockOffsetsJSON(*c), std::nullopt};
                        }});
  registry.RegisterCommand(registry::Command{
      {"show", "tai", "offset"},
      [c](const std::vector<std::string>&, registry::BroadcastSink*) { return ShowTAIOffset(*c); },
      [c](const std::vector<std::string>&) {
        return registry::JSONReply{ShowTAIOffsetJSON(*c), std::nullopt};
      }});
}

}  // namespace quorvane::hostclocks
