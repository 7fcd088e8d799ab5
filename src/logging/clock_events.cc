/*
 * Turns clock-sync records into JSON events for the zell logger and prints some of them as
 * comma-separated lines on stdout. A Log method asks its filter first, if it has one, then builds
 * the tree and gives it to Queue, which makes and submits the event. The step messages only word a
 * text and go out as annotations. A time-source entry that passes its filter and carries an
 * identity also hands that identity to the association sink.
 */
#include "logging/clock_events.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/duration.h"
#include "common/gofmt.h"
#include "config/access.h"
#include "logging/pruning.h"
#include "logging/stdout_sink.h"
#include "logging/zell_logger.h"

namespace quorvane::logging {
namespace {

using nlohmann::json;

std::shared_mutex g_association_mu;
// Callers must hold g_association_mu: shared to call the sink, exclusive to replace it.
AssociationSink& Associations() {
  // Never deleted, so threads that still log while the process exits find a live object.
  static auto* sink = new AssociationSink;
  return *sink;
}

bool StdoutEnabled() { return config::GetAppConfig().clock_sync.advanced.logging.stdout_.enable; }

void Queue(json fields, std::chrono::nanoseconds offset = {}) {
  zell::Event event = MakeEvent(std::move(fields));
  // The cast truncates to the system clock's own tick, which may be coarser than a nanosecond. An
  // offset of minus five seconds dates the event five seconds back.
  event.timestamp += std::chrono::duration_cast<std::chrono::system_clock::duration>(offset);
  GetZellLogger().LogEvent(std::move(event));
}

// |v| without overflow at INT64_MIN.
std::uint64_t Magnitude(std::int64_t v) {
  // Negating INT64_MIN as a signed value would overflow, while unsigned subtraction wraps: -5
  // converts to 2^64 - 5, and 0 minus that is 5.
  return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// Zero counts as forward.
const char* Direction(std::int64_t offset) { return offset < 0 ? "back" : "forward"; }

}  // namespace

// The trees are built key by key: nested initializer lists would copy every level again.

void AlgoLogEntry::Log() const {
  if (!ShouldLog(URI)) return;
  json root;
  // References into the tree stay valid while keys are added, because nlohmann::json keeps objects
  // in a std::map. They must not be used once root has been moved into Queue.
  json& host = root["clock_sync"]["host"];
  host["uri"] = URI;
  json& algo = host["algo"];
  algo["adjustment"] = Frequency;
  algo["pcomponent"] = PComponent;
  algo["icomponent"] = IComponent;
  algo["dcomponent"] = DComponent;
  algo["steeringtype"] = SteeringType;
  algo["filteredoffset"] = FilteredOffset;
  Queue(std::move(root));
}

void AnnotationLogEntry::Log() const {
  json root;
  json& annotation = root["clock_sync"]["host"]["annotation"];
  annotation["text"] = Text;
  annotation["tags"] = Tags;
  Queue(std::move(root), TimestampOffset);
}

nlohmann::json IdentityJSON(const config::Identity& identity) {
  json out;
  out["id"] = identity.id;
  out["data"] = identity.data;
  out["associations"] = identity.associations;  // [] when empty
  out["json_data"] = identity.json_data;        // null when absent
  out["json_associations"] = identity.json_associations;
  return out;
}

void TimeSourceLogEntry::Log() const {
  // Without a register nothing is filtered. The monitor-only test comes first, so entries it drops
  // are never put to ShouldLog.
  if (UriRegister* reg = GetUriRegister(); reg != nullptr) {
    if (MonitorOnly && !reg->log_monitor_only()) return;
    if (!reg->ShouldLog(Source)) return;
  }
  json root;
  json& source = root["clock_sync"]["source"];
  source["uri"] = Source;
  source["protocol"] = Protocol;
  // Falls back on Source when LogSource is empty: protocol "ntp" with source "host1" gives
  // "ntp:host1".
  source["displayname"] = fmt::format("{}:{}", Protocol, LogSource.empty() ? Source : LogSource);
  source["type"] = Type;
  source["offset"] = Offset;
  source["oneway_delay"] = OnewayDelay;
  source["raw_rms"] = RawRMS;
  source["monitor_only"] = MonitorOnly;
  if (Identity) source["peer_identity"] = IdentityJSON(*Identity);
  if (!ConfiguredLogSource.empty()) source["configuredname"] = ConfiguredLogSource;
  // The namespace is needed because the member EMA hides the flag of the same name. Without the
  // flag the key is left out rather than sent with a meaningless value.
  if (Set & logging::EMA) source["ema"] = EMA;

  if (Identity) {
    // Held while the sink runs, so the sink must not call SetAssociationSink, which would wait for
    // this lock forever. Being shared, it lets several threads be in the sink at once.
    std::shared_lock lk(g_association_mu);
    if (Associations()) Associations()(*Identity, Source);
  }
  Queue(std::move(root));
  if (StdoutEnabled()) LogStdout();
}

void TimeSourceLogEntry::LogStdout() const {
  WriteStdout(fmt::format("ts,{},{}:{},{},{},{},{},{}\n", GoTimeString(LocalTs), Protocol, Source,
                          Type, FormatDuration(std::chrono::nanoseconds(Offset)),
                          FormatDuration(std::chrono::nanoseconds(OnewayDelay)), Filtered,
                          MonitorOnly));
}

void HostClockLogEntry::Log() const {
  if (!ShouldLog(URI)) return;
  json root;
  json& host = root["clock_sync"]["host"];
  // Only the event shows the title-cased form; the filter above and the text below use URI as it
  // is.
  host["uri"] = TitleCase(URI);
  host["role"] = Role;
  // The key is present for every role but empty unless the role is "slave", as in "system synced
  // from ptp".
  host["syncedfrom"] = Role == "slave" ? URI + " synced from " + SyncedFrom : std::string();
  json& raw = host["raw"];
  raw["accuracy"] = RawData.Accuracy;
  raw["absaccuracy"] = RawData.AbsAccuracy;
  raw["granularity"] = RawData.Granularity;
  raw["traceability"] = RawData.Traceability;
  raw["steering_status"] = RawData.SteeringStatus;
  raw["filtered"] = RawData.Filtered;
  json& ema = host["ema"];
  ema["accuracy"] = EmaData.Accuracy;
  ema["absaccuracy"] = EmaData.AbsAccuracy;
  ema["granularity"] = EmaData.Granularity;
  ema["traceability"] = EmaData.Traceability;
  Queue(std::move(root));
  // LogStdout reads the entry's own fields, so it does not matter that root has been moved away.
  if (Role == "master" && StdoutEnabled()) LogStdout();
}

void HostClockLogEntry::LogStdout() const {
  WriteStdout(fmt::format(
      "adj,{},{},{},{}\n", URI, FormatDuration(std::chrono::nanoseconds(RawData.Accuracy)),
      FormatDuration(std::chrono::nanoseconds(RawData.PostFilterAccuracy)), RawData.Frequency));
}

void HostComplianceLogEntry::Log() const {
  // One key for every call: the compliance record is thinned as a whole.
  if (!ShouldLog("compliance_magic_number")) return;
  json root;
  json& compliance = root["clock_sync"]["host"]["compliance"];
  compliance["accuracy"] = Accuracy;
  compliance["absaccuracy"] = AbsAccuracy;
  compliance["accuracy_ema"] = AccuracyEMA;
  compliance["absaccuracy_ema"] = AbsAccuracyEMA;
  Queue(std::move(root));
}

void SteppedMessage::Send() const {
  // Whole seconds, cut toward zero: -2'700'000'000 is reported as 2 seconds back, and a step of
  // less than one second sends nothing.
  const std::uint64_t seconds = Magnitude(OffsetFromUTC) / 1'000'000'000;
  if (seconds == 0) return;
  AnnotationLogEntry{
      fmt::format("{} clock stepped {} {} seconds.", URI, Direction(OffsetFromUTC), seconds),
      "step"}
      .Log();
}

void WouldHaveSteppedMessage::Send() const {
  const std::uint64_t amount = Magnitude(OffsetFromUTC);
  std::string amount_text;
  std::string limit_text;
  // The size of the proposed step picks the unit for both numbers, so they can be compared. A step
  // of 700'000'000 prints both in nanoseconds; one of 2'500'000'000 prints "2 seconds" and the
  // limit in seconds.
  if (amount < 1'000'000'000) {
    amount_text = fmt::format("{} nanoseconds", amount);
    limit_text = fmt::format("{} nanoseconds", StepLimit.count());
  } else {
    amount_text = fmt::format("{} seconds", amount / 1'000'000'000);
    limit_text = fmt::format("{} seconds", StepLimit.count() / 1'000'000'000);
  }
  // The last field shifts the annotation's timestamp by the refused step, so it is dated by the
  // time the clock would have had.
  AnnotationLogEntry{
      fmt::format("Did not step the host's {0} clock. The proposed time step {1} of {2} exceeds "
                  "the configured step limit. The configured step limit for the {0} clock is  {3}. "
                  "The host's {0} clock believes the time is now: {4}.",
                  URI, Direction(OffsetFromUTC), amount_text, limit_text,
                  GoTimeStringUTC(EventNow())),
      "step", std::chrono::nanoseconds(OffsetFromUTC)}
      .Log();
}

void SetAssociationSink(AssociationSink sink) {
  // Waits for running sink calls to end, so the old sink is not called after this returns. An
  // empty function switches the hand-over off.
  std::unique_lock lk(g_association_mu);
  Associations() = std::move(sink);
}

}  // namespace quorvane::logging
