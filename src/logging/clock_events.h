// Event kinds of the clock discipline: servo algorithm, annotations, time sources, host clock,
// compliance and step announcements. Producers fill a record and call Log (or Send); each call
// builds a new field tree and offers it to the event queue without blocking.
//
// Every member has an initializer: producers fill only what they know, and partial aggregate
// initialisation then stays free of missing-initializer warnings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "config/identity.h"

namespace quorvane::logging {

struct AlgoLogEntry {
  std::string URI{};  // the host clock's name; pruning key
  std::int64_t Frequency = 0;
  double PComponent = 0;
  double IComponent = 0;
  double DComponent = 0;
  std::string SteeringType{};
  std::int64_t FilteredOffset = 0;
  bool LoggingEnabled = false;
  std::int64_t WindowsFreqDelta = 0;

  void Log() const;
};

// Free-text annotation; never pruned.
struct AnnotationLogEntry {
  std::string Text{};
  std::string Tags{};
  std::chrono::nanoseconds TimestampOffset{0};  // added to the event's time stamp

  void Log() const;
};

// Bits of TimeSourceLogEntry::Set: which values the record carries.
enum TimeSourceValue : std::uint8_t {
  SOURCE = 1,
  OFFSET = 2,
  ONEWAY_DELAY = 4,
  EMA = 8,
  TYPE = 16,
};

struct TimeSourceLogEntry {
  std::string Source{};  // pruning key
  std::string LogSource{};
  std::string ConfiguredLogSource{};
  std::string Protocol{};
  std::string Type{};  // "unknown", "primary" or "secondary"
  std::int64_t Offset = 0;
  std::int64_t OnewayDelay = 0;
  std::int64_t EMA = 0;
  std::uint8_t Set = 0;
  std::int64_t RawRMS = 0;
  bool MonitorOnly = false;
  bool Filtered = false;
  std::chrono::system_clock::time_point LocalTs{};
  std::optional<config::Identity> Identity{};

  void ValueSet(TimeSourceValue bit) { Set |= bit; }
  // Publishes the event (subject to pruning) and then, when stdout output is on, the "ts," line.
  void Log() const;
  // Writes the "ts," line.
  void LogStdout() const;
};

struct HostClockEMALogEntry {
  std::int64_t Granularity = 0;
  std::int64_t Traceability = 0;
  std::int64_t Accuracy = 0;
  std::int64_t PostFilterAccuracy = 0;
  std::int64_t AbsAccuracy = 0;
};

struct HostClockRawLogEntry : HostClockEMALogEntry {
  std::string SteeringStatus{};
  bool Filtered = false;
  std::int64_t Frequency = 0;
};

struct HostClockLogEntry {
  std::string URI{};  // pruning key
  std::string Role{};
  std::string SyncedFrom{};
  HostClockRawLogEntry RawData{};
  HostClockEMALogEntry EmaData{};

  // Publishes the event (subject to pruning) and then, for a "master" with stdout output on, the
  // "adj," line.
  void Log() const;
  // Writes the "adj," line.
  void LogStdout() const;
};

struct HostComplianceLogEntry {
  std::int64_t Accuracy = 0;
  std::int64_t AbsAccuracy = 0;
  std::int64_t AccuracyEMA = 0;
  std::int64_t AbsAccuracyEMA = 0;

  void Log() const;
};

// Announces a step of a host clock as a "step" annotation; steps under 1 s are not announced.
struct SteppedMessage {
  std::string URI{};
  std::int64_t OffsetFromUTC = 0;

  void Send() const;
};

// Announces a step that was refused because it exceeded the step limit.
struct WouldHaveSteppedMessage : SteppedMessage {
  std::chrono::nanoseconds StepLimit{0};

  void Send() const;
};

// Receives (identity, source URI) for every published time-source event that carries a peer
// identity. Installed by the peer-association logger; none by default.
using AssociationSink = std::function<void(const config::Identity&, const std::string&)>;
void SetAssociationSink(AssociationSink sink);

// The identity record as published: {"id","data","associations","json_data","json_associations"}.
nlohmann::json IdentityJSON(const config::Identity& identity);

}  // namespace quorvane::logging
