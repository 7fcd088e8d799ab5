/*
 * Turns filled records into field trees and offers them to the event queue. Each Log with a
 * pruning key asks ShouldLog first, so a pruned record costs a counter step and no tree. It then
 * fills a local root and moves it into Queue as the last step. MapStr helpers return subtrees that
 * a Log or a larger MapStr hangs under a key. Nothing here keeps state between calls; the pruning
 * counters and the queue are process-wide.
 */
#include "logging/device_events.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/gofmt.h"
#include "common/json_writer.h"
#include "common/numeric.h"
#include "logging/pruning.h"
#include "logging/zell_logger.h"

namespace quorvane::logging {
namespace {

using nlohmann::json;

// The event gets its time stamp here, not when the producer filled the record. A full queue drops
// the event, and no Log method tells its caller.
void Queue(json root) { GetZellLogger().LogEvent(MakeEvent(std::move(root))); }

}  // namespace

// The trees are built key by key: nested initializer lists would copy every level again.

void ExternalDeviceLogEntry::Log() const {
  // Call this exactly once per record, because it counts even when it returns false. The counter
  // belongs to the string alone, so other event kinds using the same key advance it too.
  if (!ShouldLog(DeviceName)) return;
  json root;
  // Indexing a null json creates the missing levels as objects. The reference points into root, so
  // root may be moved only after the last field is set.
  json& device = root["clock_sync"]["external_device"];
  device["uri"] = DeviceName;
  device["host"] = Host;
  device["clockid"] = ClockID;
  device["protocol"] = Protocol;
  device["displayname"] = DisplayName;
  device["type"] = Type;
  device["offset"] = Offset;
  // Saturates at INT64_MIN rather than publishing a negative absolute value.
  device["absoffset"] = SaturatingAbs(Offset);
  device["oneway_delay"] = OnewayDelay;
  device["master_ports"] = MasterPorts;
  device["slave_ports"] = SlavePorts;
  device["gm_clockid"] = GMClockID;
  // Always present, {} when the device reported no ports.
  json& ports = device["ports"] = json::object();
  for (const auto& [name, state] : Ports) ports[name] = state;
  Queue(std::move(root));
}

void ExternalDeviceOcpTapTempSensorLogEntry::Log() const {
  if (!ShouldLog(DeviceName)) return;
  json root;
  // Same path as the switch and grandmaster events; only the keys below it differ.
  json& device = root["clock_sync"]["external_device"];
  device["uri"] = DeviceName;
  device["device"] = SerialPortPath;
  device["interface"] = Iface;
  device["temp"] = Temperature;
  device["freq"] = Frequency;
  Queue(std::move(root));
}

json Oscillator::MapStr() const {
  json m;
  m["state"] = State;
  m["state_id"] = StateID;
  // The phase error is published under "offset", so the key does not follow the member name.
  m["offset"] = PhaseError;
  m["description"] = Description;
  return m;
}

json PTP_GM::MapStr() const {
  json m;
  m["state"] = State;
  m["state_id"] = StateID;
  m["clockid"] = ClockID;
  m["serving_unicast"] = ServingUnicast;
  m["serving_multicast"] = ServingMulticast;
  m["unicast_clients"] = UnicastClients;
  return m;
}

json GNSS::MapStr() const {
  json m;
  m["mode"] = Mode;
  m["sats_in_view"] = SatsInView;
  m["description"] = Description;
  return m;
}

void ExternalGMDeviceLogEntry::Log() const {
  if (!ShouldLog(DeviceName)) return;
  json root;
  json& device = root["clock_sync"]["external_device"];
  device["uri"] = DeviceName;
  device["host"] = Host;
  device["type"] = Type;
  // Built from both names: DeviceName "gm1" on Host "rack2" gives "gm1 (rack2)".
  device["displayname"] = fmt::format("{} ({})", DeviceName, Host);
  // An unset part leaves its key out, which keeps "not reported" distinct from a part whose values
  // are zero.
  if (Osc) device["osc"] = Osc->MapStr();
  if (Ptp) device["ptp"] = Ptp->MapStr();
  if (Gnss) device["gnss"] = Gnss->MapStr();
  Queue(std::move(root));
}

json InOutPackets::MapStr() const {
  json m;
  m["in"] = In;
  m["out"] = Out;
  return m;
}

json PTPPackets::MapStr() const {
  // Each message kind becomes a nested object, zeros included: Sync with In 3 and Out 5 gives
  // "sync": {"in": 3, "out": 5}.
  json m;
  m["announce"] = Announce.MapStr();
  m["sync"] = Sync.MapStr();
  m["follow_up"] = FollowUp.MapStr();
  m["delay_req"] = DelayReq.MapStr();
  m["delay_resp"] = DelayResp.MapStr();
  m["signalling"] = Signalling.MapStr();
  m["management"] = Management.MapStr();
  m["irrelevant_multicast"] = IrrelevantMulticast.MapStr();
  return m;
}

json PTPSubscriptions::MapStr() const {
  json m;
  m["announce"] = AnnounceSubscriptions;
  m["sync"] = SyncSubscriptions;
  m["delay_req"] = DelayRequestSubscriptions;
  return m;
}

// The largest single count, not the sum: 4, 10 and 7 give 10.
std::int64_t PTPSubscriptions::GetMaxSubscriptions() const {
  return std::max({AnnounceSubscriptions, SyncSubscriptions, DelayRequestSubscriptions});
}

json PTPAnnounced::MapStr() const {
  json m;
  m["clock_class"] = ClockClass;
  m["clock_accuracy"] = ClockAccuracy;
  m["offset_scaled_log_variance"] = OffsetScaledLogVariance;
  m["time_source"] = TimeSource;
  m["time_traceable"] = TimeTraceable;
  m["frequency_traceable"] = FrequencyTraceable;
  m["ptp_timescale"] = PTPTimescale;
  m["current_utc_offset_valid"] = CurrentUtcOffsetValid;
  m["current_utc_offset"] = CurrentUtcOffset;
  return m;
}

// The {:d} makes fmt print the flags as 1 or 0 instead of true or false.
std::string PTPAnnounced::String() const {
  // "0x" plus at least two hex digits: 5 -> 0x05, 254 -> 0xfe.
  return fmt::format(
      "clockClass {}, clockAccuracy {:#04x}, timeSource {:#04x}, timeTraceable {:d}, "
      "frequencyTraceable {:d}, ptpTimescale {:d}, currentUtcOffsetValid {:d}, "
      "currentUtcOffset {}",
      ClockClass, ClockAccuracy, TimeSource, TimeTraceable, FrequencyTraceable, PTPTimescale,
      CurrentUtcOffsetValid, CurrentUtcOffset);
}

void PTPLoadLogEntry::Log() const {
  if (!ShouldLog(URI)) return;
  json root;
  json& stats = root["clock_sync"]["host"]["ptpstats"];
  // Pruning has already counted URI as given, so spellings that differ only in case have separate
  // counters.
  stats["uri"] = TitleCase(URI);
  stats["domain"] = Domain;
  stats["is_bmc"] = IsBMC;
  stats["serve_multicast"] = ServeMulticast;
  stats["serve_unicast"] = ServeUnicast;
  stats["packets"] = Packets.MapStr();
  stats["subscriptions"] = Subscriptions.MapStr();
  if (Announced) stats["announced"] = Announced->MapStr();
  // ClientType gates the whole origin object: without it the other client fields are not
  // published, even when set. Inside, empty strings and VLAN 0 are left out, so a type with VLAN
  // 12 alone yields just "type" and "vlan".
  if (!ClientType.empty()) {
    json& origin = stats["origin"];
    origin["type"] = ClientType;
    if (!ClientDescription.empty()) origin["description"] = ClientDescription;
    if (ClientVlan != 0) origin["vlan"] = ClientVlan;
    if (!ClientIface.empty()) origin["interface"] = ClientIface;
    if (!ClientIdentifier.empty()) origin["identifier"] = ClientIdentifier;
  }
  Queue(std::move(root));
}

void VelmeshMeshLatencyLogEntry::Log() const {
  // Latency events are counted by ID, whereas peer events below are counted by Name.
  if (!ShouldLog(ID)) return;
  json root;
  json& latency = root["clock_sync"]["host"]["velmesh"]["latency"];
  latency["name"] = Name;
  latency["id"] = ID;
  latency["type"] = Type;
  latency["distance"] = Distance;
  Queue(std::move(root));
}

void VelmeshPeerLogEntry::Log() const {
  if (!ShouldLog(Name)) return;
  json root;
  json& peer = root["clock_sync"]["host"]["velmesh"]["peer"];
  peer["name"] = Name;
  peer["addr"] = Addr;
  peer["id"] = ID;
  // Plain widening to double would publish 0.1f as 0.10000000149011612.
  peer["distance"] = Float32ForJSON(Distance);
  peer["eos"] = Float32ForJSON(EOS);
  peer["monitor_only"] = MonitorOnly;
  Queue(std::move(root));
}

void SystemTemperatureLogEntry::Log() const {
  json root;
  // Starting from an empty object makes a record without readings publish {} rather than null.
  json& temperature = root["system"]["temperature"] = json::object();
  if (CPUC) temperature["cpu_c"] = *CPUC;
  if (!Sensors.empty()) {
    json& sensors = temperature["sensors"] = json::array();
    for (const auto& s : Sensors) {
      // The reference is valid only until the next emplace_back, so each sensor is filled before
      // another is added.
      json& sensor = sensors.emplace_back();
      sensor["name"] = s.Name;
      sensor["temp_c"] = s.TempC;
    }
  }
  Queue(std::move(root));
}

}  // namespace quorvane::logging
