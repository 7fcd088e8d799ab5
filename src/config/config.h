// The agent's configuration record: one field per key below the file's `quorvane` section, with
// the built-in defaults as member initialisers. Nested structs follow the YAML path segments and
// members carry the key's own name (a trailing underscore where the name is a C++ keyword or a
// standard macro: stdout_, auto_, class_).
//
// This header is the record alone, so that every component can hold its part of it cheaply: the
// loader (Unpack, DumpConfig) is in config/config_loader.h, the process-wide live record
// (GetAppConfig) in config/access.h, the peer-identity record in config/identity.h and the
// card_config receiver helpers in config/card_config.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zell/config_node.h"

namespace quorvane::config {

inline constexpr std::string_view kVelmeshProtocolVersion = "1.0.1";

// A bool that one component may flip at run time while others read it. Copies take a snapshot,
// so the record that holds it stays a plain copyable value.
class AtomicBool {
 public:
  AtomicBool(bool v = false) : v_(v) {}  // NOLINT(google-explicit-constructor)
  AtomicBool(const AtomicBool& other) : v_(other.load()) {}
  AtomicBool& operator=(const AtomicBool& other) {
    store(other.load());
    return *this;
  }
  AtomicBool& operator=(bool v) {
    store(v);
    return *this;
  }
  bool load() const { return v_.load(std::memory_order_acquire); }
  void store(bool v) { v_.store(v, std::memory_order_release); }
  operator bool() const { return load(); }  // NOLINT(google-explicit-constructor)
  bool operator==(const AtomicBool& other) const { return load() == other.load(); }

 private:
  std::atomic<bool> v_;
};

// Steering coefficients; -1 leaves the algorithm's built-in value in force.
struct AlgoCoefficients {
  double p_coefficient = 0;
  double i_coefficient = 0;
  double d_coefficient = 0;
  double denominator = 0;
  bool operator==(const AlgoCoefficients&) const = default;
};

struct ExtendedStepLimits {
  std::string boundary;  // duration string
  std::string limit;     // duration string; empty means no limit
  bool operator==(const ExtendedStepLimits&) const = default;
};

inline constexpr AlgoCoefficients kDefaultAlgoCoefficients{-1, -1, -1, -1};
inline const ExtendedStepLimits kDefaultExtendedStepLimits{"500ms", ""};

// C37.238 announce extensions of the PTP server.
struct C37238Config {
  std::uint16_t grandmaster_id = 0;
  std::string timezone_display_name;
  std::int32_t timezone_offset_seconds = 0;
  std::uint32_t total_time_inaccuracy_ns = 0;
  bool operator==(const C37238Config&) const = default;
};

struct PPSPin {
  std::string interface;
  std::int64_t index = 0;
  std::int64_t pin = 0;
  std::int64_t cable_delay = 0;
  std::string edge_mode;
  bool channel = false;
  bool operator==(const PPSPin&) const = default;
};

// One configured time source (an element of clock_sync.primary_clocks / secondary_clocks).
// Every key defaults to zero, false or empty.
struct ClockConfig {
  std::string protocol;
  bool use_layer2 = false;
  std::uint8_t domain = 0;
  std::string ip;
  bool serve_unicast = false;
  std::int64_t max_unicast_subscribers = 0;
  std::int64_t max_unicast_subscribers_per_address = 0;
  bool serve_multicast = false;
  bool server_only = false;
  std::int8_t announce_interval = 0;
  std::int8_t sync_interval = 0;
  std::int8_t delayrequest_interval = 0;
  std::vector<std::string> unicast_master_table;
  std::string profile;
  C37238Config c37238;
  std::string pollinterval;  // duration string; empty means 1s
  std::string interface;
  std::string device;
  std::int64_t index = 0;
  std::int64_t pin = 0;
  std::int64_t cable_delay = 0;
  std::string edge_mode;
  bool channel = false;
  std::int64_t baud = 0;
  std::uint8_t priority1 = 0;
  std::uint8_t priority2 = 0;
  std::string delay_strategy;
  bool hybrid_e2e = false;
  bool monitor_only = false;
  std::string logsource;
  std::int64_t asymmetry_compensation = 0;
  std::int64_t max_packets_per_second = 0;
  std::int64_t offset = 0;
  std::string peer_id;
  std::string linked_device;
  std::int64_t ocp_device = 0;
  std::vector<std::string> card_config;
  bool atomic = false;
  bool disable = false;
  bool serve_sptp = false;
  std::string group;
  std::string active_on_group;
  std::string active_on_threshold;
  std::int64_t active_on_min_sources = 0;
  struct Pps {
    PPSPin input;
    PPSPin output;
    bool operator==(const Pps&) const = default;
  } pps;
  std::string disable_ced_after;
  bool operator==(const ClockConfig&) const = default;
};

// A time-source entry for a PPS pin: protocol "pps" with the pin's settings and every other key
// empty. Nothing uses it on a platform without PPS inputs.
inline ClockConfig ToPPSClockConfig(const PPSPin& pin) {
  ClockConfig c;
  c.protocol = "pps";
  c.interface = pin.interface;
  c.index = pin.index;
  c.pin = pin.pin;
  c.cable_delay = pin.cable_delay;
  c.edge_mode = pin.edge_mode;
  c.channel = pin.channel;
  return c;
}

// One polled external device (an element of clock_sync.external_devices).
struct ExternalDevice {
  std::string vendor;
  std::string host;
  std::uint16_t port = 0;
  std::string transport;
  std::string username;
  std::string password;         // secret
  std::string enable_password;  // secret
  std::string device;
  std::int64_t baud = 0;
  std::string interface;
  bool operator==(const ExternalDevice&) const = default;
};

struct TaasCustomerConfig {
  std::string name;
  std::string interface;
  std::int64_t vlan = 0;
  std::vector<std::string> ips;
  std::vector<std::string> routes;
  std::vector<ClockConfig> sources;
  bool operator==(const TaasCustomerConfig&) const = default;
};

struct TaasTemplateConfig {
  std::string name;
  ClockConfig source;
  bool operator==(const TaasTemplateConfig&) const = default;
};

struct HardwareBaseboard {
  bool dipswitch = false;
  bool usbpd = false;
  bool battery_charger = false;
  bool power_button = false;
  bool operator==(const HardwareBaseboard&) const = default;
};

struct HardwareClockGen {
  bool clockmatrix_8a3400e2 = false;
  bool clockmatrix_8a3400e1 = false;
  bool operator==(const HardwareClockGen&) const = default;
};

struct HardwareGnssReceiver {
  std::string name;
  std::string chip;
  std::string device;
  std::int64_t baud = 0;
  bool monitor_only = false;
  bool operator==(const HardwareGnssReceiver&) const = default;
};

struct HardwareHalvecta {
  HardwareClockGen clock_gen;
  std::vector<HardwareGnssReceiver> gnss_receivers;
  bool operator==(const HardwareHalvecta&) const = default;
};

// The `hardware` section; absent from the record unless the file has it.
struct HardwareConfig {
  bool strict = false;
  std::string quick_config;
  HardwareBaseboard baseboard;
  HardwareHalvecta halvecta;
  bool operator==(const HardwareConfig&) const = default;
};

struct SteeringSection {
  std::string algo = "sigma";
  AlgoCoefficients master = kDefaultAlgoCoefficients;
  AlgoCoefficients slave = kDefaultAlgoCoefficients;
  bool algo_logging = false;
  bool outlier_filter_enabled = true;
  std::string outlier_filter_type = "strict";
  std::vector<std::string> outlier_filter_disabled_peer_ids;
  std::int64_t outlier_filter_length = 150;
  bool servo_offset_arrival_driven = true;
  bool operator==(const SteeringSection&) const = default;
};

struct InterferenceMonitorSection {
  std::string backoff_timer = "5m";
  bool operator==(const InterferenceMonitorSection&) const = default;
};

struct ExtendedStepLimitsSection {
  ExtendedStepLimits forward = kDefaultExtendedStepLimits;
  ExtendedStepLimits backward = kDefaultExtendedStepLimits;
  bool operator==(const ExtendedStepLimitsSection&) const = default;
};

struct WindowsSpecificSection {
  bool disable_os_relax = true;
  bool operator==(const WindowsSpecificSection&) const = default;
};

struct LinuxSpecificSection {
  bool hardware_timestamping = true;
  bool external_software_timestamping = true;
  bool sync_nic_slaves = false;
  std::vector<std::string> disable_adjustment;
  std::vector<std::string> phc_offset_strategy;
  std::vector<std::string> phc_local_pref;
  std::vector<std::string> phc_smoothing_strategy;
  bool phc_lp_filter_enabled = false;
  bool phc_ng_filter_enabled = false;
  bool phc_hot_plug_enabled = false;
  std::vector<std::string> phc_samples;
  std::vector<std::string> phc_one_step;
  std::string tai_offset = "auto";
  std::vector<std::string> phc_offsets;
  std::vector<std::string> pps_config;
  bool operator==(const LinuxSpecificSection&) const = default;
};

struct DscpSection {
  std::string general;
  std::string event;
  bool operator==(const DscpSection&) const = default;
};

struct ClockQualitySection {
  bool auto_ = true;
  std::int64_t class_ = 248;
  std::int64_t accuracy = 0x23;
  std::int64_t variance = 0xFFFF;
  std::int64_t timesource = 0xA0;
  bool traceable = false;
  bool operator==(const ClockQualitySection&) const = default;
};

struct PtpTuningSection {
  bool enable_ptp_global_sockets = false;
  bool relax_delay_requests = false;
  bool auto_discover_enabled = false;
  std::int64_t multicast_ttl = 1;
  DscpSection dscp;
  std::int64_t transactions_per_second = 1;
  std::string multicast_interface;
  std::vector<std::string> synchronise_tx;
  std::string ptp_standard = "1588-2008";
  ClockQualitySection clock_quality;
  bool operator==(const PtpTuningSection&) const = default;
};

struct SynchroniseRtcSection {
  bool enable = true;
  std::string clock_interval = "11m";
  bool operator==(const SynchroniseRtcSection&) const = default;
};

struct CliSection {
  bool enable = false;
  std::uint16_t bind_port = 65129;
  std::string bind_host = "127.0.0.1";
  std::string server_key;
  std::string authorised_keys;
  std::string username;
  std::string password;  // secret
  bool operator==(const CliSection&) const = default;
};

struct HttpSection {
  bool enable = false;
  std::uint16_t bind_port = 8088;
  std::string bind_host = "127.0.0.1";
  bool cli_show_enable = false;
  bool operator==(const HttpSection&) const = default;
};

struct StdoutSection {
  bool enable = true;
  bool operator==(const StdoutSection&) const = default;
};

struct SyslogSection {
  bool enable = false;
  std::string host;
  std::uint16_t port = 514;
  bool operator==(const SyslogSection&) const = default;
};

struct PruningSection {
  std::uint64_t factor = 1;
  bool log_monitor_only_sources = true;
  bool operator==(const PruningSection&) const = default;
};

struct LoggingSection {
  StdoutSection stdout_;
  std::int64_t buffer_size = 10000;
  SyslogSection syslog;
  PruningSection pruning;
  bool operator==(const LoggingSection&) const = default;
};

struct AdvancedSection {
  SteeringSection steering;
  InterferenceMonitorSection interference_monitor;
  ExtendedStepLimitsSection extended_step_limits;
  WindowsSpecificSection windows_specific;
  LinuxSpecificSection linux_specific;
  PtpTuningSection ptp_tuning;
  bool stepandexit_enable = false;
  std::string stepandexit_timeout = "2m";
  SynchroniseRtcSection synchronise_rtc;
  CliSection cli;
  HttpSection http;
  LoggingSection logging;
  bool operator==(const AdvancedSection&) const = default;
};

struct PtpVelmeshDiscoverySection {
  bool mdns = true;
  bool dht = false;
  std::vector<std::string> dht_seed_list;
  std::int64_t desired_connectedness = 0;
  std::string peer_timeout;  // duration string; empty means no limit
  bool operator==(const PtpVelmeshDiscoverySection&) const = default;
};

struct PtpVelmeshAdvancedSection {
  float is_better_factor = 1.4f;
  float eos_weight = 1.0f;
  float base_hop_cost = 0;
  float swts_cost = 0;
  float hwts_cost = 0;
  std::int64_t asymmetry_compensation = 0;
  bool latency_analysis_enable = false;
  bool operator==(const PtpVelmeshAdvancedSection&) const = default;
};

struct PtpVelmeshSection {
  bool enable = false;
  std::string keypath;
  PtpVelmeshDiscoverySection discovery;
  std::vector<std::uint8_t> domains = {115};
  std::string interface;
  std::int64_t seats_to_offer = 4;
  std::int64_t seats_to_fill = 3;
  std::int64_t concurrent_sources = 1;
  std::vector<std::string> capabilities;
  bool debug = false;
  std::int8_t active_sync_interval = -3;
  std::int8_t active_delayrequest_interval = -3;
  std::int8_t monitor_sync_interval = 0;
  std::int8_t monitor_delayrequest_interval = 0;
  std::int64_t preference_score = 0;
  std::vector<std::string> reservations;
  PtpVelmeshAdvancedSection advanced;
  bool operator==(const PtpVelmeshSection&) const = default;
};

struct TaasSection {
  bool enable = false;
  std::vector<TaasCustomerConfig> clients;
  std::vector<TaasTemplateConfig> templates;
  bool operator==(const TaasSection&) const = default;
};

struct TrustBridgeSection {
  AtomicBool osnma_enabled = false;  // written by the trust bridge's enable/disable
  std::string proxy_url;
  std::int64_t retry_attempts = 3;
  bool operator==(const TrustBridgeSection&) const = default;
};

struct ClockSyncSection {
  bool adjust_clock = false;
  std::string adjust_clock_delay;  // duration string
  std::string step_limit;          // duration string
  std::vector<ClockConfig> primary_clocks;
  std::vector<ClockConfig> secondary_clocks;
  std::vector<ExternalDevice> external_devices;
  AdvancedSection advanced;
  PtpVelmeshSection ptpvelmesh;
  TaasSection taas;
  TrustBridgeSection trust_bridge;
  bool operator==(const ClockSyncSection&) const = default;
};

struct ConfigSection {
  std::string peerids;       // path of the peer-identity JSON file
  zell::ConfigNode modules;  // framework configuration block, kept as written
  bool operator==(const ConfigSection&) const = default;
};

struct UninteractiveCliSection {
  bool enabled = false;
  std::string socket;
  bool operator==(const UninteractiveCliSection&) const = default;
};

struct UninteractiveSection {
  UninteractiveCliSection cli;
  bool operator==(const UninteractiveSection&) const = default;
};

struct ConfigSyncSection {
  bool enabled = false;
  std::string backend_url;
  std::string api_key;  // secret
  std::string poll_interval;
  std::string config_path;
  std::string backup_dir;
  std::int64_t backup_retention = 10;
  std::string state_path;
  std::string restart_command;
  std::string drift_policy;
  std::string command_poll_interval;
  bool operator==(const ConfigSyncSection&) const = default;
};

struct Config {
  ConfigSection config;
  ClockSyncSection clock_sync;
  UninteractiveSection uninteractive;
  std::vector<zell::ConfigNode> modules;  // framework configuration blocks, kept as written
  std::string max_start_delay = "10s";
  zell::ConfigNode autodiscover;  // framework autodiscovery block, kept as written
  ConfigSyncSection config_sync;
  std::optional<HardwareConfig> hardware;
  bool operator==(const Config&) const = default;
};

// The built-in defaults (the steering coefficients at -1, both extended step boundaries "500ms").
const Config& DefaultConfig();

}  // namespace quorvane::config
