// Event kinds of external devices, PTP port load, the mesh and host temperatures. Each Log applies
// the pruning test with the record's key (except the temperature kind), builds the field tree and
// offers the event to the queue without blocking.
//
// Every member has an initializer: producers fill only what they know, and partial aggregate
// initialisation then stays free of missing-initializer warnings.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::logging {

// An external switch: clock_sync -> external_device.
struct ExternalDeviceLogEntry {
  std::string DeviceName{};  // pruning key
  std::string Host{};
  std::string ClockID{};
  std::string Protocol{};
  std::string DisplayName{};
  std::string Type{};
  std::int64_t Offset = 0;
  std::int64_t OnewayDelay = 0;
  std::int64_t MasterPorts = 0;
  std::int64_t SlavePorts = 0;
  std::string GMClockID{};
  std::map<std::string, std::string> Ports{};  // port name -> port state

  void Log() const;
};

// An OCP TAP card's temperature sensor: clock_sync -> external_device.
struct ExternalDeviceOcpTapTempSensorLogEntry {
  std::string DeviceName{};  // pruning key
  std::string SerialPortPath{};
  std::string Iface{};
  std::string Type{};
  std::int64_t Temperature = 0;
  std::int64_t Frequency = 0;

  void Log() const;
};

struct Oscillator {
  std::string State{};
  std::int64_t StateID = 0;
  std::string Description{};
  std::int64_t PhaseError = 0;

  nlohmann::json MapStr() const;
};

struct PTP_GM {  // NOLINT(readability-identifier-naming): the system's own name
  std::string State{};
  std::int64_t StateID = 0;
  std::string ClockID{};
  bool ServingMulticast = false;
  bool ServingUnicast = false;
  std::int64_t UnicastClients = 0;

  nlohmann::json MapStr() const;
};

struct GNSS {
  std::string Description{};
  std::string Mode{};
  std::int64_t SatsInView = 0;

  nlohmann::json MapStr() const;
};

// An external grandmaster: clock_sync -> external_device; the optional parts appear only when set.
struct ExternalGMDeviceLogEntry {
  std::string Host{};
  std::string DeviceName{};  // pruning key
  std::string Type{};
  std::optional<GNSS> Gnss{};
  std::optional<Oscillator> Osc{};
  std::optional<PTP_GM> Ptp{};

  void Log() const;
};

struct InOutPackets {
  std::int64_t In = 0;
  std::int64_t Out = 0;

  nlohmann::json MapStr() const;
};

struct PTPPackets {
  InOutPackets Announce{};
  InOutPackets Sync{};
  InOutPackets FollowUp{};
  InOutPackets DelayReq{};
  InOutPackets DelayResp{};
  InOutPackets Signalling{};
  InOutPackets Management{};
  InOutPackets IrrelevantMulticast{};

  nlohmann::json MapStr() const;
};

struct PTPSubscriptions {
  std::int64_t AnnounceSubscriptions = 0;
  std::int64_t SyncSubscriptions = 0;
  std::int64_t DelayRequestSubscriptions = 0;

  nlohmann::json MapStr() const;
  std::int64_t GetMaxSubscriptions() const;
};

// The clock values a PTP port announces.
struct PTPAnnounced {
  std::uint8_t ClockClass = 0;
  std::uint8_t ClockAccuracy = 0;
  std::uint16_t OffsetScaledLogVariance = 0;
  std::uint8_t TimeSource = 0;
  bool TimeTraceable = false;
  bool FrequencyTraceable = false;
  bool PTPTimescale = false;
  bool CurrentUtcOffsetValid = false;
  std::int16_t CurrentUtcOffset = 0;

  nlohmann::json MapStr() const;
  // "clockClass 6, clockAccuracy 0x21, timeSource 0x20, timeTraceable 1, ..."
  std::string String() const;
};

// Load of one PTP port: clock_sync -> host -> ptpstats.
struct PTPLoadLogEntry {
  std::string URI{};  // pruning key (published title-cased)
  std::string ClientType{};
  std::string ClientDescription{};
  std::string ClientIface{};
  std::int64_t ClientVlan = 0;
  std::string ClientIdentifier{};
  std::uint8_t Domain = 0;
  bool IsBMC = false;
  bool ServeMulticast = false;
  bool ServeUnicast = false;
  PTPPackets Packets{};
  PTPSubscriptions Subscriptions{};
  std::optional<PTPAnnounced> Announced{};

  void Log() const;
};

// Mesh latency: clock_sync -> host -> velmesh -> latency.
struct VelmeshMeshLatencyLogEntry {
  std::string Name{};
  std::string ID{};  // pruning key
  std::string Type{};
  std::int64_t Distance = 0;

  void Log() const;
};

// Mesh peer: clock_sync -> host -> velmesh -> peer.
struct VelmeshPeerLogEntry {
  std::string Name{};  // pruning key
  std::string Addr{};
  std::string ID{};
  float Distance = 0;
  float EOS = 0;  // error of source
  bool MonitorOnly = false;

  void Log() const;
};

struct SystemTemperatureSensor {
  std::string Name{};
  double TempC = 0;
};

// Host temperatures: system -> temperature. Never pruned.
struct SystemTemperatureLogEntry {
  std::optional<double> CPUC{};
  std::vector<SystemTemperatureSensor> Sensors{};

  void Log() const;
};

}  // namespace quorvane::logging
