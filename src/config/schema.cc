// The key tables of the configuration record. Each QV_KEY names a member by its path in the
// record; the YAML key is that path with the trailing underscore of keyword-named members
// dropped (stdout_ -> stdout), so the two can never drift apart.
#include "config/schema.h"

namespace quorvane::config {
namespace {

constexpr bool kSecret = true;

std::string KeyPath(std::string_view member_path) {
  std::string out;
  out.reserve(member_path.size());
  for (char c : member_path) {
    if (c == '.' && !out.empty() && out.back() == '_') out.pop_back();
    out += c;
  }
  if (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

}  // namespace

// clang-format off
#define QV_KEY(member) Add<Rec>(KeyPath(#member), [](Rec& r) -> auto& { return r.member; })
#define QV_SECRET(member) \
  Add<Rec>(KeyPath(#member), [](Rec& r) -> auto& { return r.member; }, kSecret)
// clang-format on

const zell::RecordSchema& SchemaOf(const AlgoCoefficients*) {
  using Rec = AlgoCoefficients;
  static const zell::RecordSchema* const kSchema = [] {
    auto* s = new zell::RecordSchema("AlgoCoefficients");
    s->QV_KEY(p_coefficient).QV_KEY(i_coefficient).QV_KEY(d_coefficient).QV_KEY(denominator);
    return s;
  }();
  return *kSchema;
}

const zell::RecordSchema& SchemaOf(const ExtendedStepLimits*) {
  using Rec = ExtendedStepLimits;
  static const zell::RecordSchema* const kSchema = [] {
    auto* s = new zell::RecordSchema("ExtendedStepLimits");
    s->QV_KEY(boundary).QV_KEY(limit);
    return s;
  }();
  return *kSchema;
}

const zell::RecordSchema& SchemaOf(const C37238Config*) {
  using Rec = C37238Config;
  static const zell::RecordSchema* const kSchema = [] {
    auto* s = new zell::RecordSchema("C37238Config");
    s->QV_KEY(grandmaster_id)
        .QV_KEY(timezone_display_name)
        .QV_KEY(timezone_offset_seconds)
        .QV_KEY(total_time_inaccuracy_ns);
    return s;
  }();
  return *kSchema;
}

const zell::RecordSchema& SchemaOf(const PPSPin*) {
  using Rec = PPSPin;
  static const zell::RecordSchema* const kSchema = [] {
    auto* s = new zell::RecordSchema("PPSPin");
    s->QV_KEY(interface)
        .QV_KEY(index)
        .QV_KEY(pin)
        .QV_KEY(cable_delay)
        .QV_KEY(edge_mode)
        .QV_KEY(channel);
    return s;
  }();
  return *kSchema;
}

const zell::RecordSchema& SchemaOf(const ClockConfig*) {
  using Rec = ClockConfig;
  static const zell::RecordSchema* const kSchema = [] {
    auto* s = new zell::RecordSchema("ClockConfig");
    s->QV_KEY(protocol)
        .QV_KEY(use_layer2)
        .QV_KEY(domain)
        .QV_KEY(ip)
        .QV_KEY(serve_unicast)
        .QV_KEY(max_unicast_subscribers)
        .QV_KEY(serve_multicast)
        .QV_KEY(server_only)
        .QV_KEY(announce_interval)
        .QV_KEY(sync_interval)
        .QV_KEY(delayrequest_interval)
        .QV_KEY(unicast_master_table)
        .QV_KEY(profile)
        .QV_KEY(c37238)
        .QV_KEY(pollinterval)
        .QV_KEY(interface)
        .QV_KEY(device)
        .QV_KEY(index)
        .QV_KEY(pin)
        .QV_KEY(cable_delay)
        .QV_KEY(edge_mode)
        .QV_KEY(channel)
        .QV_KEY(baud)
        .QV_KEY(priority1)
        .QV_KEY(priority2)
        .QV_KEY(delay_strategy)
        .QV_KEY(hybrid_e2e)
        .QV_KEY(monitor_only)
        .QV_KEY(logsource)
        .QV_KEY(asymmetry_compensation)
        .QV_KEY(max_packets_per_second)
        .QV_KEY(offset)
        .QV_KEY(peer_id)
        .QV_KEY(linked_device)
        .QV_KEY(ocp_device)
        .QV_KEY(card_config)
        .QV_KEY(atomic)
        .QV_KEY(disable)
        .QV_KEY(serve_sptp)
        .QV_KEY(group)
        .QV_KEY(active_on_group)
        .QV_KEY(active_on_threshold)
        .QV_KEY(active_on_min_sources)
        .QV_KEY(pps.input)
        .QV_KEY(pps.output)
        .QV_KEY(disable_ced_after);
    return s;
  }();
  return *kSchema;
}

const zell::RecordSchema& SchemaOf(const ExternalDevice*) {
  using Rec = ExternalDevice;
  static const zell::RecordSchema* const kSchema = [] {
    auto* s = new zell::RecordSchema("ExternalDevice");
    s->QV_KEY(vendor)
        .QV_KEY(host)
        .QV_KEY(port)
        .QV_KEY(transport)
        .QV_KEY(username)
        .QV_SECRET(password)
        .QV_SECRET(enable_password)
        .QV_KEY(device)
        .QV_KEY(baud)
        .QV_KEY(interface);
    return s;
  }();
  return *kSchema;
}

const zell::RecordSchema& SchemaOf(const TaasCustomerConfig*) {
  using Rec = TaasCustomerConfig;
  static const zell::RecordSchema* const kSchema = [] {
    auto* s = new zell::RecordSchema("TaasCustomerConfig");
    s->QV_KEY(name).QV_KEY(interface).QV_KEY(vlan).QV_KEY(ips).QV_KEY(routes).QV_KEY(sources);
    return s;
  }();
  return *kSchema;
}

const zell::RecordSchema& SchemaOf(const TaasTemplateConfig*) {
  using Rec = TaasTemplateConfig;
  static const zell::RecordSchema* const kSchema = [] {
    auto* s = new zell::RecordSchema("TaasTemplateConfig");
    s->QV_KEY(name).QV_KEY(source);
    return s;
  }();
  return *kSchema;
}

const zell::RecordSchema& SchemaOf(const HardwareBaseboard*) {
  using Rec = HardwareBaseboard;
  static const zell::RecordSchema* const kSchema = [] {
    auto* s = new zell::RecordSchema("HardwareBaseboard");
    s->QV_KEY(dipswitch).QV_KEY(usbpd).QV_KEY(battery_charger).QV_KEY(power_button);
    return s;
  }();
  return *kSchema;
}

const zell::RecordSchema& SchemaOf(const HardwareClockGen*) {
  using Rec = HardwareClockGen;
  static const zell::RecordSchema* const kSchema = [] {
    auto* s = new zell::RecordSchema("HardwareClockGen");
    s->QV_KEY(clockmatrix_8a3400e2).QV_KEY(clockmatrix_8a3400e1);
    return s;
  }();
  return *kSchema;
}

const zell::RecordSchema& SchemaOf(const HardwareGnssReceiver*) {
  using Rec = HardwareGnssReceiver;
  static const zell::RecordSchema* const kSchema = [] {
    auto* s = new zell::RecordSchema("HardwareGnssReceiver");
    s->QV_KEY(name).QV_KEY(chip).QV_KEY(device).QV_KEY(baud).QV_KEY(monitor_only);
    return s;
  }();
  return *kSchema;
}

const zell::RecordSchema& SchemaOf(const HardwareHalvecta*) {
  using Rec = HardwareHalvecta;
  static const zell::RecordSchema* const kSchema = [] {
    auto* s = new zell::RecordSchema("HardwareHalvecta");
    s->QV_KEY(clock_gen).QV_KEY(gnss_receivers);
    return s;
  }();
  return *kSchema;
}

const zell::RecordSchema& SchemaOf(const HardwareConfig*) {
  using Rec = HardwareConfig;
  static const zell::RecordSchema* const kSchema = [] {
    auto* s = new zell::RecordSchema("HardwareConfig");
    s->QV_KEY(strict).QV_KEY(quick_config).QV_KEY(baseboard).QV_KEY(halvecta);
    return s;
  }();
  return *kSchema;
}

const zell::RecordSchema& SchemaOf(const Config*) {
  using Rec = Config;
  static const zell::RecordSchema* const kSchema = [] {
    auto* s = new zell::RecordSchema("Config");
    s->QV_KEY(config.peerids)
        .QV_KEY(clock_sync.adjust_clock)
        .QV_KEY(clock_sync.adjust_clock_delay)
        .QV_KEY(clock_sync.step_limit)
        .QV_KEY(clock_sync.primary_clocks)
        .QV_KEY(clock_sync.secondary_clocks)
        .QV_KEY(clock_sync.external_devices)
        .QV_KEY(clock_sync.advanced.steering.algo)
        .QV_KEY(clock_sync.advanced.steering.master)
        .QV_KEY(clock_sync.advanced.steering.slave)
        .QV_KEY(clock_sync.advanced.steering.algo_logging)
        .QV_KEY(clock_sync.advanced.steering.outlier_filter_enabled)
        .QV_KEY(clock_sync.advanced.steering.outlier_filter_type)
        .QV_KEY(clock_sync.advanced.steering.outlier_filter_disabled_peer_ids)
        .QV_KEY(clock_sync.advanced.steering.outlier_filter_length)
        .QV_KEY(clock_sync.advanced.steering.servo_offset_arrival_driven)
        .QV_KEY(clock_sync.advanced.interference_monitor.backoff_timer)
        .QV_KEY(clock_sync.advanced.extended_step_limits.forward)
        .QV_KEY(clock_sync.advanced.extended_step_limits.backward)
        .QV_KEY(clock_sync.advanced.windows_specific.disable_os_relax)
        .QV_KEY(clock_sync.advanced.linux_specific.hardware_timestamping)
        .QV_KEY(clock_sync.advanced.linux_specific.external_software_timestamping)
        .QV_KEY(clock_sync.advanced.linux_specific.sync_nic_slaves)
        .QV_KEY(clock_sync.advanced.linux_specific.disable_adjustment)
        .QV_KEY(clock_sync.advanced.linux_specific.phc_offset_strategy)
        .QV_KEY(clock_sync.advanced.linux_specific.phc_local_pref)
        .QV_KEY(clock_sync.advanced.linux_specific.phc_smoothing_strategy)
        .QV_KEY(clock_sync.advanced.linux_specific.phc_lp_filter_enabled)
        .QV_KEY(clock_sync.advanced.linux_specific.phc_ng_filter_enabled)
        .QV_KEY(clock_sync.advanced.linux_specific.phc_hot_plug_enabled)
        .QV_KEY(clock_sync.advanced.linux_specific.phc_samples)
        .QV_KEY(clock_sync.advanced.linux_specific.phc_one_step)
        .QV_KEY(clock_sync.advanced.linux_specific.tai_offset)
        .QV_KEY(clock_sync.advanced.linux_specific.phc_offsets)
        .QV_KEY(clock_sync.advanced.linux_specific.pps_config)
        .QV_KEY(clock_sync.advanced.ptp_tuning.enable_ptp_global_sockets)
        .QV_KEY(clock_sync.advanced.ptp_tuning.relax_delay_requests)
        .QV_KEY(clock_sync.advanced.ptp_tuning.auto_discover_enabled)
        .QV_KEY(clock_sync.advanced.ptp_tuning.multicast_ttl)
        .QV_KEY(clock_sync.advanced.ptp_tuning.dscp.general)
        .QV_KEY(clock_sync.advanced.ptp_tuning.dscp.event)
        .QV_KEY(clock_sync.advanced.ptp_tuning.transactions_per_second)
        .QV_KEY(clock_sync.advanced.ptp_tuning.multicast_interface)
        .QV_KEY(clock_sync.advanced.ptp_tuning.synchronise_tx)
        .QV_KEY(clock_sync.advanced.ptp_tuning.ptp_standard)
        .QV_KEY(clock_sync.advanced.ptp_tuning.clock_quality.auto_)
        .QV_KEY(clock_sync.advanced.ptp_tuning.clock_quality.class_)
        .QV_KEY(clock_sync.advanced.ptp_tuning.clock_quality.accuracy)
        .QV_KEY(clock_sync.advanced.ptp_tuning.clock_quality.variance)
        .QV_KEY(clock_sync.advanced.ptp_tuning.clock_quality.timesource)
        .QV_KEY(clock_sync.advanced.ptp_tuning.clock_quality.traceable)
        .QV_KEY(clock_sync.advanced.stepandexit_enable)
        .QV_KEY(clock_sync.advanced.stepandexit_timeout)
        .QV_KEY(clock_sync.advanced.synchronise_rtc.enable)
        .QV_KEY(clock_sync.advanced.synchronise_rtc.clock_interval)
        .QV_KEY(clock_sync.advanced.cli.enable)
        .QV_KEY(clock_sync.advanced.cli.bind_port)
        .QV_KEY(clock_sync.advanced.cli.bind_host)
        .QV_KEY(clock_sync.advanced.cli.server_key)
        .QV_KEY(clock_sync.advanced.cli.authorised_keys)
        .QV_KEY(clock_sync.advanced.cli.username)
        .QV_SECRET(clock_sync.advanced.cli.password)
        .QV_KEY(clock_sync.advanced.http.enable)
        .QV_KEY(clock_sync.advanced.http.bind_port)
        .QV_KEY(clock_sync.advanced.http.bind_host)
        .QV_KEY(clock_sync.advanced.http.cli_show_enable)
        .QV_KEY(clock_sync.advanced.logging.stdout_.enable)
        .QV_KEY(clock_sync.advanced.logging.buffer_size)
        .QV_KEY(clock_sync.advanced.logging.syslog.enable)
        .QV_KEY(clock_sync.advanced.logging.syslog.host)
        .QV_KEY(clock_sync.advanced.logging.syslog.port)
        .QV_KEY(clock_sync.advanced.logging.pruning.factor)
        .QV_KEY(clock_sync.advanced.logging.pruning.log_monitor_only_sources)
        .QV_KEY(uninteractive.cli.enabled)
        .QV_KEY(uninteractive.cli.socket)
        .QV_KEY(modules)
        .QV_KEY(config.modules)
        .QV_KEY(max_start_delay)
        .QV_KEY(autodiscover)
        .QV_KEY(clock_sync.ptpvelmesh.enable)
        .QV_KEY(clock_sync.ptpvelmesh.keypath)
        .QV_KEY(clock_sync.ptpvelmesh.discovery.mdns)
        .QV_KEY(clock_sync.ptpvelmesh.discovery.dht)
        .QV_KEY(clock_sync.ptpvelmesh.discovery.dht_seed_list)
        .QV_KEY(clock_sync.ptpvelmesh.discovery.desired_connectedness)
        .QV_KEY(clock_sync.ptpvelmesh.discovery.peer_timeout)
        .QV_KEY(clock_sync.ptpvelmesh.domains)
        .QV_KEY(clock_sync.ptpvelmesh.interface)
        .QV_KEY(clock_sync.ptpvelmesh.seats_to_offer)
        .QV_KEY(clock_sync.ptpvelmesh.seats_to_fill)
        .QV_KEY(clock_sync.ptpvelmesh.concurrent_sources)
        .QV_KEY(clock_sync.ptpvelmesh.capabilities)
        .QV_KEY(clock_sync.ptpvelmesh.debug)
        .QV_KEY(clock_sync.ptpvelmesh.active_sync_interval)
        .QV_KEY(clock_sync.ptpvelmesh.active_delayrequest_interval)
        .QV_KEY(clock_sync.ptpvelmesh.monitor_sync_interval)
        .QV_KEY(clock_sync.ptpvelmesh.monitor_delayrequest_interval)
        .QV_KEY(clock_sync.ptpvelmesh.preference_score)
        .QV_KEY(clock_sync.ptpvelmesh.reservations)
        .QV_KEY(clock_sync.ptpvelmesh.advanced.is_better_factor)
        .QV_KEY(clock_sync.ptpvelmesh.advanced.eos_weight)
        .QV_KEY(clock_sync.ptpvelmesh.advanced.base_hop_cost)
        .QV_KEY(clock_sync.ptpvelmesh.advanced.swts_cost)
        .QV_KEY(clock_sync.ptpvelmesh.advanced.hwts_cost)
        .QV_KEY(clock_sync.ptpvelmesh.advanced.asymmetry_compensation)
        .QV_KEY(clock_sync.ptpvelmesh.advanced.latency_analysis_enable)
        .QV_KEY(clock_sync.taas.enable)
        .QV_KEY(clock_sync.taas.clients)
        .QV_KEY(clock_sync.taas.templates)
        .QV_KEY(clock_sync.trust_bridge.osnma_enabled)
        .QV_KEY(clock_sync.trust_bridge.proxy_url)
        .QV_KEY(clock_sync.trust_bridge.retry_attempts)
        .QV_KEY(config_sync.enabled)
        .QV_KEY(config_sync.backend_url)
        .QV_SECRET(config_sync.api_key)
        .QV_KEY(config_sync.poll_interval)
        .QV_KEY(config_sync.config_path)
        .QV_KEY(config_sync.backup_dir)
        .QV_KEY(config_sync.backup_retention)
        .QV_KEY(config_sync.state_path)
        .QV_KEY(config_sync.restart_command)
        .QV_KEY(config_sync.drift_policy)
        .QV_KEY(config_sync.command_poll_interval)
        .QV_KEY(hardware);
    return s;
  }();
  return *kSchema;
}

#undef QV_KEY
#undef QV_SECRET

}  // namespace quorvane::config
