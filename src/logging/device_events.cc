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

void Queue(json fields) { GetZellLogger().LogEvent(MakeEvent(std::move(fields))); }

json ExternalDevice(json device) {
  return json{{"clock_sync", {{"external_device", std::move(device)}}}};
}

json Velmesh(const char* kind, json leaf) {
  return json{{"clock_sync", {{"host", {{"velmesh", {{kind, std::move(leaf)}}}}}}}};
}

}  // namespace

void ExternalDeviceLogEntry::Log() const {
  if (!ShouldLog(DeviceName)) return;
  Queue(ExternalDevice({
      {"uri", DeviceName},
      {"host", Host},
      {"clockid", ClockID},
      {"protocol", Protocol},
      {"displayname", DisplayName},
      {"type", Type},
      {"offset", Offset},
      // Saturates at INT64_MIN rather than publishing a negative absolute value.
      {"absoffset", SaturatingAbs(Offset)},
      {"oneway_delay", OnewayDelay},
      {"master_ports", MasterPorts},
      {"slave_ports", SlavePorts},
      {"gm_clockid", GMClockID},
      // Always present, {} when the device reported no ports.
      {"ports", Ports.empty() ? json::object() : json(Ports)},
  }));
}

void ExternalDeviceOcpTapTempSensorLogEntry::Log() const {
  if (!ShouldLog(DeviceName)) return;
  Queue(ExternalDevice({
      {"uri", DeviceName},
      {"device", SerialPortPath},
      {"interface", Iface},
      {"temp", Temperature},
      {"freq", Frequency},
  }));
}

json Oscillator::MapStr() const {
  return {{"state", State},
          {"state_id", StateID},
          {"offset", PhaseError},
          {"description", Description}};
}

json PTP_GM::MapStr() const {
  return {{"state", State},
          {"state_id", StateID},
          {"clockid", ClockID},
          {"serving_unicast", ServingUnicast},
          {"serving_multicast", ServingMulticast},
          {"unicast_clients", UnicastClients}};
}

json GNSS::MapStr() const {
  return {{"mode", Mode}, {"sats_in_view", SatsInView}, {"description", Description}};
}

void ExternalGMDeviceLogEntry::Log() const {
  if (!ShouldLog(DeviceName)) return;
  json device = {
      {"uri", DeviceName},
      {"host", Host},
      {"type", Type},
      {"displayname", fmt::format("{} ({})", DeviceName, Host)},
  };
  if (Osc) device["osc"] = Osc->MapStr();
  if (Ptp) device["ptp"] = Ptp->MapStr();
  if (Gnss) device["gnss"] = Gnss->MapStr();
  Queue(ExternalDevice(std::move(device)));
}

json InOutPackets::MapStr() const { return {{"in", In}, {"out", Out}}; }

json PTPPackets::MapStr() const {
  return {
      {"announce", Announce.MapStr()},     {"sync", Sync.MapStr()},
      {"follow_up", FollowUp.MapStr()},    {"delay_req", DelayReq.MapStr()},
      {"delay_resp", DelayResp.MapStr()},  {"signalling", Signalling.MapStr()},
      {"management", Management.MapStr()}, {"irrelevant_multicast", IrrelevantMulticast.MapStr()}};
}

json PTPSubscriptions::MapStr() const {
  return {{"announce", AnnounceSubscriptions},
          {"sync", SyncSubscriptions},
          {"delay_req", DelayRequestSubscriptions}};
}

std::int64_t PTPSubscriptions::GetMaxSubscriptions() const {
  return std::max({AnnounceSubscriptions, SyncSubscriptions, DelayRequestSubscriptions});
}

json PTPAnnounced::MapStr() const {
  return {{"clock_class", ClockClass},
          {"clock_accuracy", ClockAccuracy},
          {"offset_scaled_log_variance", OffsetScaledLogVariance},
          {"time_source", TimeSource},
          {"time_traceable", TimeTraceable},
          {"frequency_traceable", FrequencyTraceable},
          {"ptp_timescale", PTPTimescale},
          {"current_utc_offset_valid", CurrentUtcOffsetValid},
          {"current_utc_offset", CurrentUtcOffset}};
}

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
  json stats = {
      {"uri", TitleCase(URI)},
      {"domain", Domain},
      {"is_bmc", IsBMC},
      {"serve_multicast", ServeMulticast},
      {"serve_unicast", ServeUnicast},
      {"packets", Packets.MapStr()},
      {"subscriptions", Subscriptions.MapStr()},
  };
  if (Announced) stats["announced"] = Announced->MapStr();
  if (!ClientType.empty()) {
    json origin = {{"type", ClientType}};
    if (!ClientDescription.empty()) origin["description"] = ClientDescription;
    if (ClientVlan != 0) origin["vlan"] = ClientVlan;
    if (!ClientIface.empty()) origin["interface"] = ClientIface;
    if (!ClientIdentifier.empty()) origin["identifier"] = ClientIdentifier;
    stats["origin"] = std::move(origin);
  }
  Queue(json{{"clock_sync", {{"host", {{"ptpstats", std::move(stats)}}}}}});
}

void VelmeshMeshLatencyLogEntry::Log() const {
  if (!ShouldLog(ID)) return;
  Queue(Velmesh("latency", {{"name", Name}, {"id", ID}, {"type", Type}, {"distance", Distance}}));
}

void VelmeshPeerLogEntry::Log() const {
  if (!ShouldLog(Name)) return;
  Queue(Velmesh("peer", {{"name", Name},
                         {"addr", Addr},
                         {"id", ID},
                         {"distance", Float32ForJSON(Distance)},
                         {"eos", Float32ForJSON(EOS)},
                         {"monitor_only", MonitorOnly}}));
}

void SystemTemperatureLogEntry::Log() const {
  json temperature = json::object();
  if (CPUC) temperature["cpu_c"] = *CPUC;
  if (!Sensors.empty()) {
    json sensors = json::array();
    for (const auto& s : Sensors) sensors.push_back({{"name", s.Name}, {"temp_c", s.TempC}});
    temperature["sensors"] = std::move(sensors);
  }
  Queue(json{{"system", {{"temperature", std::move(temperature)}}}});
}

}  // namespace quorvane::logging
