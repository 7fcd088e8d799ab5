// Every key of the record against the documented key tables: path, type and default, in record
// order. The expected rows are written from the documentation, not from the code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_loader.h"
#include "config/schema.h"
#include "zell/yaml.h"

namespace quorvane::config {
namespace {

struct Row {
  std::string path;
  std::string type;
  std::string value;  // the dump's text form
};

std::vector<Row> Walk(const zell::RecordSchema& schema, const void* rec) {
  std::vector<Row> rows;
  zell::ForEachKey(schema, rec,
                   [&rows](const std::string& path, const zell::Field& field, const void* r) {
                     rows.push_back({path, field.type_name(), field.Text(r)});
                   });
  return rows;
}

void ExpectRows(const std::vector<Row>& got, const std::vector<Row>& want) {
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    ASSERT_LT(i, got.size()) << "missing key " << want[i].path;
    ASSERT_LT(i, want.size()) << "unexpected key " << got[i].path;
    EXPECT_EQ(got[i].path, want[i].path) << "at row " << i;
    EXPECT_EQ(got[i].type, want[i].type) << want[i].path;
    EXPECT_EQ(got[i].value, want[i].value) << want[i].path;
  }
}

TEST(ConfigDefaultsTest, EveryKeyHasItsDocumentedTypeAndDefault) {
  const std::string cs = "clock_sync.";
  const std::string adv = "clock_sync.advanced.";
  const std::string st = adv + "steering.";
  const std::string lx = adv + "linux_specific.";
  const std::string pt = adv + "ptp_tuning.";
  const std::string vm = "clock_sync.ptpvelmesh.";
  const std::string sy = "config_sync.";
  const std::vector<Row> want = {
      {"config.peerids", "string", ""},
      {cs + "adjust_clock", "bool", "false"},
      {cs + "adjust_clock_delay", "string", ""},
      {cs + "step_limit", "string", ""},
      {cs + "primary_clocks", "[]ClockConfig", "[]"},
      {cs + "secondary_clocks", "[]ClockConfig", "[]"},
      {cs + "external_devices", "[]ExternalDevice", "[]"},
      {st + "algo", "string", "sigma"},
      {st + "master.p_coefficient", "float64", "-1"},
      {st + "master.i_coefficient", "float64", "-1"},
      {st + "master.d_coefficient", "float64", "-1"},
      {st + "master.denominator", "float64", "-1"},
      {st + "slave.p_coefficient", "float64", "-1"},
      {st + "slave.i_coefficient", "float64", "-1"},
      {st + "slave.d_coefficient", "float64", "-1"},
      {st + "slave.denominator", "float64", "-1"},
      {st + "algo_logging", "bool", "false"},
      {st + "outlier_filter_enabled", "bool", "true"},
      {st + "outlier_filter_type", "string", "strict"},
      {st + "outlier_filter_disabled_peer_ids", "[]string", "[]"},
      {st + "outlier_filter_length", "int64", "150"},
      {st + "servo_offset_arrival_driven", "bool", "true"},
      {adv + "interference_monitor.backoff_timer", "string", "5m"},
      {adv + "extended_step_limits.forward.boundary", "string", "500ms"},
      {adv + "extended_step_limits.forward.limit", "string", ""},
      {adv + "extended_step_limits.backward.boundary", "string", "500ms"},
      {adv + "extended_step_limits.backward.limit", "string", ""},
      {adv + "windows_specific.disable_os_relax", "bool", "true"},
      {lx + "hardware_timestamping", "bool", "true"},
      {lx + "external_software_timestamping", "bool", "true"},
      {lx + "sync_nic_slaves", "bool", "false"},
      {lx + "disable_adjustment", "[]string", "[]"},
      {lx + "phc_offset_strategy", "[]string", "[]"},
      {lx + "phc_local_pref", "[]string", "[]"},
      {lx + "phc_smoothing_strategy", "[]string", "[]"},
      {lx + "phc_lp_filter_enabled", "bool", "false"},
      {lx + "phc_ng_filter_enabled", "bool", "false"},
      {lx + "phc_hot_plug_enabled", "bool", "false"},
      {lx + "phc_samples", "[]string", "[]"},
      {lx + "phc_one_step", "[]string", "[]"},
      {lx + "tai_offset", "string", "auto"},
      {lx + "phc_offsets", "[]string", "[]"},
      {lx + "pps_config", "[]string", "[]"},
      {pt + "enable_ptp_global_sockets", "bool", "false"},
      {pt + "relax_delay_requests", "bool", "false"},
      {pt + "auto_discover_enabled", "bool", "false"},
      {pt + "multicast_ttl", "int64", "1"},
      {pt + "dscp.general", "string", ""},
      {pt + "dscp.event", "string", ""},
      {pt + "transactions_per_second", "int64", "1"},
      {pt + "multicast_interface", "string", ""},
      {pt + "synchronise_tx", "[]string", "[]"},
      {pt + "ptp_standard", "string", "1588-2008"},
      {pt + "clock_quality.auto", "bool", "true"},
      {pt + "clock_quality.class", "int64", "248"},
      {pt + "clock_quality.accuracy", "int64", "35"},
      {pt + "clock_quality.variance", "int64", "65535"},
      {pt + "clock_quality.timesource", "int64", "160"},
      {pt + "clock_quality.traceable", "bool", "false"},
      {adv + "stepandexit_enable", "bool", "false"},
      {adv + "stepandexit_timeout", "string", "2m"},
      {adv + "synchronise_rtc.enable", "bool", "true"},
      {adv + "synchronise_rtc.clock_interval", "string", "11m"},
      {adv + "cli.enable", "bool", "false"},
      {adv + "cli.bind_port", "uint16", "65129"},
      {adv + "cli.bind_host", "string", "127.0.0.1"},
      {adv + "cli.server_key", "string", ""},
      {adv + "cli.authorised_keys", "string", ""},
      {adv + "cli.username", "string", ""},
      {adv + "cli.password", "string", ""},
      {adv + "http.enable", "bool", "false"},
      {adv + "http.bind_port", "uint16", "8088"},
      {adv + "http.bind_host", "string", "127.0.0.1"},
      {adv + "http.cli_show_enable", "bool", "false"},
      {adv + "logging.stdout.enable", "bool", "true"},
      {adv + "logging.buffer_size", "int64", "10000"},
      {adv + "logging.syslog.enable", "bool", "false"},
      {adv + "logging.syslog.host", "string", ""},
      {adv + "logging.syslog.port", "uint16", "514"},
      {adv + "logging.pruning.factor", "uint64", "1"},
      {adv + "logging.pruning.log_monitor_only_sources", "bool", "true"},
      {"uninteractive.cli.enabled", "bool", "false"},
      {"uninteractive.cli.socket", "string", ""},
      {"modules", "[]raw", "[]"},
      {"config.modules", "raw", "<nil>"},
      {"max_start_delay", "string", "10s"},
      {"autodiscover", "raw", "<nil>"},
      {vm + "enable", "bool", "false"},
      {vm + "keypath", "string", ""},
      {vm + "discovery.mdns", "bool", "true"},
      {vm + "discovery.dht", "bool", "false"},
      {vm + "discovery.dht_seed_list", "[]string", "[]"},
      {vm + "discovery.desired_connectedness", "int64", "0"},
      {vm + "discovery.peer_timeout", "string", ""},
      {vm + "domains", "[]uint8", "[115]"},
      {vm + "interface", "string", ""},
      {vm + "seats_to_offer", "int64", "4"},
      {vm + "seats_to_fill", "int64", "3"},
      {vm + "concurrent_sources", "int64", "1"},
      {vm + "capabilities", "[]string", "[]"},
      {vm + "debug", "bool", "false"},
      {vm + "active_sync_interval", "int8", "-3"},
      {vm + "active_delayrequest_interval", "int8", "-3"},
      {vm + "monitor_sync_interval", "int8", "0"},
      {vm + "monitor_delayrequest_interval", "int8", "0"},
      {vm + "preference_score", "int64", "0"},
      {vm + "reservations", "[]string", "[]"},
      {vm + "advanced.is_better_factor", "float32", "1.4"},
      {vm + "advanced.eos_weight", "float32", "1"},
      {vm + "advanced.base_hop_cost", "float32", "0"},
      {vm + "advanced.swts_cost", "float32", "0"},
      {vm + "advanced.hwts_cost", "float32", "0"},
      {vm + "advanced.asymmetry_compensation", "int64", "0"},
      {vm + "advanced.latency_analysis_enable", "bool", "false"},
      {"clock_sync.taas.enable", "bool", "false"},
      {"clock_sync.taas.clients", "[]TaasCustomerConfig", "[]"},
      {"clock_sync.taas.templates", "[]TaasTemplateConfig", "[]"},
      {"clock_sync.trust_bridge.osnma_enabled", "bool", "false"},
      {"clock_sync.trust_bridge.proxy_url", "string", ""},
      {"clock_sync.trust_bridge.retry_attempts", "int64", "3"},
      {sy + "enabled", "bool", "false"},
      {sy + "backend_url", "string", ""},
      {sy + "api_key", "string", ""},
      {sy + "poll_interval", "string", ""},
      {sy + "config_path", "string", ""},
      {sy + "backup_dir", "string", ""},
      {sy + "backup_retention", "int64", "10"},
      {sy + "state_path", "string", ""},
      {sy + "restart_command", "string", ""},
      {sy + "drift_policy", "string", ""},
      {sy + "command_poll_interval", "string", ""},
      {"hardware", "*HardwareConfig", "<nil>"},
  };
  ExpectRows(Walk(ConfigSchema(), &DefaultConfig()), want);
}

// List elements start from these zero records.
TEST(ConfigDefaultsTest, ElementRecordsAreZeroInRecordOrder) {
  const std::vector<Row> clock = {
      {"protocol", "string", ""},
      {"use_layer2", "bool", "false"},
      {"domain", "uint8", "0"},
      {"ip", "string", ""},
      {"serve_unicast", "bool", "false"},
      {"max_unicast_subscribers", "int64", "0"},
      {"max_unicast_subscribers_per_address", "int64", "0"},
      {"serve_multicast", "bool", "false"},
      {"server_only", "bool", "false"},
      {"announce_interval", "int8", "0"},
      {"sync_interval", "int8", "0"},
      {"delayrequest_interval", "int8", "0"},
      {"unicast_master_table", "[]string", "[]"},
      {"profile", "string", ""},
      {"c37238.grandmaster_id", "uint16", "0"},
      {"c37238.timezone_display_name", "string", ""},
      {"c37238.timezone_offset_seconds", "int32", "0"},
      {"c37238.total_time_inaccuracy_ns", "uint32", "0"},
      {"pollinterval", "string", ""},
      {"interface", "string", ""},
      {"device", "string", ""},
      {"index", "int64", "0"},
      {"pin", "int64", "0"},
      {"cable_delay", "int64", "0"},
      {"edge_mode", "string", ""},
      {"channel", "bool", "false"},
      {"baud", "int64", "0"},
      {"priority1", "uint8", "0"},
      {"priority2", "uint8", "0"},
      {"delay_strategy", "string", ""},
      {"hybrid_e2e", "bool", "false"},
      {"monitor_only", "bool", "false"},
      {"logsource", "string", ""},
      {"asymmetry_compensation", "int64", "0"},
      {"max_packets_per_second", "int64", "0"},
      {"offset", "int64", "0"},
      {"peer_id", "string", ""},
      {"linked_device", "string", ""},
      {"ocp_device", "int64", "0"},
      {"card_config", "[]string", "[]"},
      {"atomic", "bool", "false"},
      {"disable", "bool", "false"},
      {"serve_sptp", "bool", "false"},
      {"group", "string", ""},
      {"active_on_group", "string", ""},
      {"active_on_threshold", "string", ""},
      {"active_on_min_sources", "int64", "0"},
      {"pps.input.interface", "string", ""},
      {"pps.input.index", "int64", "0"},
      {"pps.input.pin", "int64", "0"},
      {"pps.input.cable_delay", "int64", "0"},
      {"pps.input.edge_mode", "string", ""},
      {"pps.input.channel", "bool", "false"},
      {"pps.output.interface", "string", ""},
      {"pps.output.index", "int64", "0"},
      {"pps.output.pin", "int64", "0"},
      {"pps.output.cable_delay", "int64", "0"},
      {"pps.output.edge_mode", "string", ""},
      {"pps.output.channel", "bool", "false"},
      {"disable_ced_after", "string", ""},
  };
  ClockConfig zero_clock;
  ExpectRows(Walk(SchemaOf(&zero_clock), &zero_clock), clock);

  const std::vector<Row> device = {
      {"vendor", "string", ""},          {"host", "string", ""},     {"port", "uint16", "0"},
      {"transport", "string", ""},       {"username", "string", ""}, {"password", "string", ""},
      {"enable_password", "string", ""}, {"device", "string", ""},   {"baud", "int64", "0"},
      {"interface", "string", ""},
  };
  ExternalDevice zero_device;
  ExpectRows(Walk(SchemaOf(&zero_device), &zero_device), device);

  const std::vector<Row> taas_client = {
      {"name", "string", ""},    {"interface", "string", ""},  {"vlan", "int64", "0"},
      {"ips", "[]string", "[]"}, {"routes", "[]string", "[]"}, {"sources", "[]ClockConfig", "[]"},
  };
  TaasCustomerConfig zero_client;
  ExpectRows(Walk(SchemaOf(&zero_client), &zero_client), taas_client);

  const std::vector<Row> hardware = {
      {"strict", "bool", "false"},
      {"quick_config", "string", ""},
      {"baseboard.dipswitch", "bool", "false"},
      {"baseboard.usbpd", "bool", "false"},
      {"baseboard.battery_charger", "bool", "false"},
      {"baseboard.power_button", "bool", "false"},
      {"halvecta.clock_gen.clockmatrix_8a3400e2", "bool", "false"},
      {"halvecta.clock_gen.clockmatrix_8a3400e1", "bool", "false"},
      {"halvecta.gnss_receivers", "[]HardwareGnssReceiver", "[]"},
  };
  HardwareConfig zero_hardware;
  ExpectRows(Walk(SchemaOf(&zero_hardware), &zero_hardware), hardware);

  const std::vector<Row> receiver = {
      {"name", "string", ""},
      {"chip", "string", ""},
      {"device", "string", ""},
      {"baud", "int64", "0"},
      {"monitor_only", "bool", "false"},
  };
  HardwareGnssReceiver zero_receiver;
  ExpectRows(Walk(SchemaOf(&zero_receiver), &zero_receiver), receiver);
}

TEST(ConfigDefaultsTest, NullOrEmptySectionYieldsDefaults) {
  for (const char* text : {"", "{}"}) {
    Result<zell::ConfigNode> node = zell::ParseYaml(text);
    ASSERT_TRUE(node.ok()) << node.message();
    std::vector<std::string> unknown;
    Result<Config> cfg = Unpack(*node, &unknown);
    ASSERT_TRUE(cfg.ok()) << cfg.message();
    EXPECT_TRUE(*cfg == DefaultConfig()) << text;
    EXPECT_TRUE(unknown.empty());
    EXPECT_FALSE(cfg->hardware.has_value());
  }
}

TEST(ConfigDefaultsTest, PPSPinBecomesAPPSTimeSourceWithNothingElseSet) {
  PPSPin pin{"eth3", 2, 1, -40, "rising", true};
  ClockConfig want;
  want.protocol = "pps";
  want.interface = "eth3";
  want.index = 2;
  want.pin = 1;
  want.cable_delay = -40;
  want.edge_mode = "rising";
  want.channel = true;
  EXPECT_EQ(ToPPSClockConfig(pin), want);
  ClockConfig bare;
  bare.protocol = "pps";
  EXPECT_EQ(ToPPSClockConfig(PPSPin{}), bare);
}

}  // namespace
}  // namespace quorvane::config
