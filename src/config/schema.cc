// The key tables of the configuration record. Each QV_KEY names a member by its path in the
// record; the YAML key is that path with the trailing underscore of keyword-named members
// dropped (stdout_ -> stdout), so the two can never drift apart.
#include "config/schema.h"

namespace quorvane::config {
namespace {

// Third argument of Add for a key that holds a credential; QV_KEY passes a plain false in the same
// place.
constexpr bool kSecret = true;

// Turns the spelling of a C++ member path into its YAML key in one pass. One underscore is dropped
// at the end of a path segment, while underscores inside a segment stay. So
// clock_sync.advanced.logging.stdout_.enable becomes clock_sync.advanced.logging.stdout.enable,
// and clock_sync keeps its underscore. An empty path gives an empty key.
std::string KeyPath(std::string_view member_path) {
  std::string out;
  // Characters are dropped but not added, so the key is at most as long as the member path and one
  // reservation is enough.
  out.reserve(member_path.size());
  for (char c : member_path) {
    // A dot closes a segment, so an underscore just copied into out is removed before the dot goes
    // in: at the dot of stdout_.enable, out ends in stdout_ and is cut to stdout. Calling back()
    // on an empty string is undefined, hence the test for empty first.
    if (c == '.' && !out.empty() && out.back() == '_') out.pop_back();
    out += c;
  }
  // The last segment has no dot after it and needs its own check: clock_quality.class_ and
  // clock_quality.auto_ lose their underscore here. Of two trailing underscores, one would remain.
  if (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

}  // namespace

// clang-format off
#define QV_KEY(member, meaning) \
  Add<Rec>(KeyPath(#member), [](Rec& r) -> auto& { return r.member; }, false, meaning)
// Differs from QV_KEY in the secret flag alone, so a new credential key must be added with this
// macro; with QV_KEY it would be an ordinary entry. Both macros need an alias Rec for the record
// type in the enclosing function. The lambda returns a reference to the member, so the schema can
// reach the value in place in whichever record it is handed.
#define QV_SECRET(member, meaning) \
  Add<Rec>(KeyPath(#member), [](Rec& r) -> auto& { return r.member; }, kSecret, meaning)
// clang-format on

const zell::RecordSchema& SchemaOf(const AlgoCoefficients*) {
  using Rec = AlgoCoefficients;
  // Built on the first call and shared from then on. C++ runs the initialiser of a function-local
  // static once even when several threads arrive together, so callers need no lock. The lambda
  // lets several statements fill the table before the const pointer is set. The other SchemaOf
  // overloads follow the same pattern.
  static const zell::RecordSchema* const kSchema = [] {
    // The table is not deleted, so references handed out stay valid until the process ends, even
    // while static objects are being destroyed.
    auto* s = new zell::RecordSchema("AlgoCoefficients");
    // After expansion this is a chain of Add<Rec> calls on s, one per key. Paths are relative to
    // Rec, so the key is p_coefficient, with no prefix for the place where the record is used.
    // Since -1 stands for the built-in value, it cannot be configured as a real gain.
    s->QV_KEY(p_coefficient, "proportional gain; -1 keeps the built-in value")
        .QV_KEY(i_coefficient, "integral gain; -1 keeps the built-in value")
        .QV_KEY(d_coefficient, "derivative gain; -1 keeps the built-in value")
        .QV_KEY(denominator, "divisor of the gains; -1 keeps the built-in value");
    // From here on the table is reached through a pointer to const, so keys have to be added above
    // this line.
    return s;
  }();
  // No null check is needed: new throws instead of returning null, and an initialiser that throws
  // leaves the function before this line.
  return *kSchema;
}

// The overload is chosen by the pointer's type. The parameter has no name and its value is not
// read, so a null pointer of the right type is enough to ask for a table.
const zell::RecordSchema& SchemaOf(const ExtendedStepLimits*) {
  using Rec = ExtendedStepLimits;
  static const zell::RecordSchema* const kSchema = [] {
    auto* s = new zell::RecordSchema("ExtendedStepLimits");
    // With boundary at 500ms, an offset of 200ms is slewed and one of 700ms is stepped. The limit
    // falls back in two stages, as the texts give it: when it is empty clock_sync.step_limit
    // applies, and when that is empty too the result is 15m. Neither stage is carried out here;
    // the table holds just the description.
    s->QV_KEY(boundary,
              "offset beyond which the clock is stepped instead of slewed (duration, e.g. 500ms)")
        .QV_KEY(
            limit,
            "largest step allowed in this direction (duration); empty uses clock_sync.step_limit");
    return s;
  }();
  return *kSchema;
}

const zell::RecordSchema& SchemaOf(const C37238Config*) {
  using Rec = C37238Config;
  static const zell::RecordSchema* const kSchema = [] {
    auto* s = new zell::RecordSchema("C37238Config");
    // Units differ between neighbours: the time-zone offset is in seconds, so one hour is 3600,
    // while the inaccuracy is in nanoseconds, so one microsecond is 1000. The units are part of
    // the key names, and as a key is made from its member's name, renaming a member changes what
    // users must write in their YAML.
    s->QV_KEY(grandmaster_id, "C37.238 grandmaster identity announced by the PTP server")
        .QV_KEY(timezone_display_name, "C37.238 time-zone name announced by the PTP server")
        .QV_KEY(timezone_offset_seconds, "C37.238 time-zone offset in seconds")
        .QV_KEY(total_time_inaccuracy_ns, "C37.238 total time inaccuracy in nanoseconds");
    return s;
  }();
  return *kSchema;
}

const zell::RecordSchema& SchemaOf(const PPSPin*) {
  using Rec = PPSPin;
  static const zell::RecordSchema* const kSchema = [] {
    auto* s = new zell::RecordSchema("PPSPin");
    // These keys stay in the table although Linux cannot use them. Unpack reports keys the record
    // lacks as unknown, so dropping an entry would make a configuration that sets it draw a
    // warning instead of being accepted.
    s->QV_KEY(interface, "PPS: accepted; not available on Linux")
        .QV_KEY(index, "PPS: accepted; not available on Linux")
        .QV_KEY(pin, "PPS: accepted; not available on Linux")
        .QV_KEY(cable_delay, "PPS: accepted; not available on Linux")
        .QV_KEY(edge_mode, "PPS: accepted; not available on Linux")
        .QV_KEY(channel, "PPS: accepted; not available on Linux");
    return s;
  }();
  return *kSchema;
}

// One record serves PTP, NTP and the kinds of source that are merely accepted, so which keys
// matter depends on protocol. The table does not enforce this: it has no place to say that a key
// belongs to one protocol, other than the meaning text.
const zell::RecordSchema& SchemaOf(const ClockConfig*) {
  using Rec = ClockConfig;
  static const zell::RecordSchema* const kSchema = [] {
    auto* s = new zell::RecordSchema("ClockConfig");
    // Intervals are powers of two: a sync_interval of 0 is one second, 1 is two seconds and -3 is
    // 1/8 s. The two unicast limits act together. With the defaults of 1000 clients and 16 per
    // address, 62 addresses give at most 992 clients, so at least 63 addresses are needed to reach
    // the total. Raising the per-address limit lets fewer addresses fill the server but leaves the
    // total at 1000, which at 16 Syncs a second each means 16000 Syncs a second.
    s->QV_KEY(protocol,
              "kind of source: ptp or ntp (pps, nmea, phc, oscillator, fallback and board names "
              "are accepted; not available on Linux); any other text stops the agent")
        .QV_KEY(use_layer2,
                "PTP over Ethernet: accepted; not available on Linux (cleared with an error)")
        .QV_KEY(domain, "PTP domain number")
        .QV_KEY(ip, "NTP: the server to query; part of the source's identity")
        .QV_KEY(serve_unicast,
                "PTP: serve negotiated unicast; NTP: run the NTP server (accepted; not available "
                "on Linux)")
        .QV_KEY(max_unicast_subscribers,
                "PTP server: most unicast clients (a port identity at an address); 0 or less "
                "means the default, 1000, what one core serves at 16 Syncs a second each; grants "
                "last at most 3600 s and clients renew them")
        .QV_KEY(max_unicast_subscribers_per_address,
                "PTP server: most unicast clients at one IP address; 0 or less means the "
                "default, 16 (raise it for many clients behind one address, such as a client "
                "simulator)")
        .QV_KEY(serve_multicast, "PTP server: serve multicast")
        .QV_KEY(server_only, "serve only, run no client for this entry")
        .QV_KEY(announce_interval, "PTP Announce interval, log2 seconds (-4 is 1/16 s)")
        .QV_KEY(sync_interval, "PTP Sync interval, log2 seconds")
        .QV_KEY(delayrequest_interval, "PTP Delay_Req interval, log2 seconds")
        .QV_KEY(unicast_master_table, "PTP: addresses of the unicast masters to negotiate with")
        .QV_KEY(profile,
                "PTP profile: hybrid, enterprise-draft, G.8265.1 or G.8275.2; the layer-2 profiles "
                "are refused on Linux")
        .QV_KEY(c37238, "C37.238 announce extensions of the PTP server")
        .QV_KEY(pollinterval, "NTP poll period as a duration (1s when empty)")
        .QV_KEY(interface,
                "network interface of the source; PTP: accepted; not available on Linux (removed "
                "with an error); others: must exist")
        .QV_KEY(
            device,
            "device of a serial, hardware-clock or board source: accepted; not available on Linux")
        .QV_KEY(index, "input index of a PPS or board source: accepted; not available on Linux")
        .QV_KEY(pin, "PPS pin: accepted; not available on Linux")
        .QV_KEY(cable_delay, "PPS cable delay: accepted; not available on Linux")
        .QV_KEY(edge_mode, "PPS edge mode: accepted; not available on Linux")
        .QV_KEY(channel, "PPS channel switch: accepted; not available on Linux")
        .QV_KEY(baud, "serial speed of an NMEA or board source: accepted; not available on Linux")
        .QV_KEY(priority1, "PTP server priority 1")
        .QV_KEY(priority2, "PTP server priority 2")
        .QV_KEY(delay_strategy,
                "e2e or p2p (p2p is refused by the telecom and enterprise profiles)")
        .QV_KEY(hybrid_e2e, "PTP: send Delay_Req as unicast while Sync arrives by multicast")
        .QV_KEY(monitor_only, "measure and report this source but never steer by it")
        .QV_KEY(logsource, "display name of the source in events and logs")
        .QV_KEY(asymmetry_compensation, "fixed path-asymmetry correction in nanoseconds")
        .QV_KEY(max_packets_per_second, "rate limit of the PTP client")
        .QV_KEY(offset, "accepted; not available on Linux")
        .QV_KEY(peer_id, "identity of the peer behind this source (peer-identity store)")
        .QV_KEY(linked_device, "accepted; not available on Linux")
        .QV_KEY(ocp_device,
                "number of the OCP time card of an ocp_timecard source: accepted; not available on "
                "Linux")
        .QV_KEY(card_config, "receiver settings, one \"gnssN:setting\" line each")
        .QV_KEY(atomic, "accepted; not available on Linux")
        .QV_KEY(disable, "skip this entry entirely")
        .QV_KEY(serve_sptp, "PTP server: answer SPTP requests")
        .QV_KEY(group, "source group of the source")
        .QV_KEY(active_on_group, "read by no component")
        .QV_KEY(active_on_threshold, "read by no component")
        .QV_KEY(active_on_min_sources, "read by no component")
        .QV_KEY(pps.input,
                "PPS input of an oscillator or fallback source: accepted; not available on Linux")
        .QV_KEY(pps.output,
                "PPS output of an oscillator or fallback source: accepted; not available on Linux")
        .QV_KEY(disable_ced_after, "accepted; not available on Linux");
    // The entries pps.input and pps.output reach into a nested member by a dotted path, so that
    // member needs no key table of its own. In YAML they may be written dotted or nested under
    // pps.
    return s;
  }();
  return *kSchema;
}

const zell::RecordSchema& SchemaOf(const ExternalDevice*) {
  using Rec = ExternalDevice;
  static const zell::RecordSchema* const kSchema = [] {
    auto* s = new zell::RecordSchema("ExternalDevice");
    // password and enable_password are marked as secret, which sets them apart from username and
    // host when a record is shown. The flag belongs to the single key, not to the record, so a new
    // credential has to be marked by itself. The words "masked when shown" are plain text with no
    // link to the flag; change the two together.
    s->QV_KEY(vendor,
              "kind of device: arista_eos, orolia_securesync or ocptap_temperature_sensor_v1; "
              "others are ignored")
        .QV_KEY(host, "address of the device")
        .QV_KEY(port, "port of the device's interface")
        .QV_KEY(transport, "transport of the device's interface")
        .QV_KEY(username, "login name")
        .QV_SECRET(password, "login password (masked when shown)")
        .QV_SECRET(enable_password, "privileged-mode password of the switch (masked when shown)")
        .QV_KEY(device, "device path of a locally attached device")
        .QV_KEY(baud, "serial speed of a locally attached device")
        .QV_KEY(interface, "network interface of the device");
    return s;
  }();
  return *kSchema;
}

const zell::RecordSchema& SchemaOf(const TaasCustomerConfig*) {
  using Rec = TaasCustomerConfig;
  static const zell::RecordSchema* const kSchema = [] {
    auto* s = new zell::RecordSchema("TaasCustomerConfig");
    // By their texts these keys have no reader, yet they have a place in the record and in the
    // table. Setting one therefore draws no unknown-key warning, but it changes nothing in the
    // agent either. When a component starts to read one, its text here must change too, because
    // the generated reference repeats it.
    s->QV_KEY(name, "read by no component")
        .QV_KEY(interface, "read by no component")
        .QV_KEY(vlan, "read by no component")
        .QV_KEY(ips, "read by no component")
        .QV_KEY(routes, "read by no component")
        .QV_KEY(sources, "read by no component");
    return s;
  }();
  return *kSchema;
}

const zell::RecordSchema& SchemaOf(const TaasTemplateConfig*) {
  using Rec = TaasTemplateConfig;
  static const zell::RecordSchema* const kSchema = [] {
    auto* s = new zell::RecordSchema("TaasTemplateConfig");
    // Two calls chained on one line are still two separate keys, name and source, that happen to
    // share a text.
    s->QV_KEY(name, "read by no component").QV_KEY(source, "read by no component");
    return s;
  }();
  return *kSchema;
}

const zell::RecordSchema& SchemaOf(const HardwareBaseboard*) {
  using Rec = HardwareBaseboard;
  static const zell::RecordSchema* const kSchema = [] {
    auto* s = new zell::RecordSchema("HardwareBaseboard");
    // The texts state what the board has, not what the agent should switch on, so the values must
    // describe the real hardware for the composition check to mean something.
    s->QV_KEY(dipswitch, "the board has the DIP switch")
        .QV_KEY(usbpd, "the board has USB power delivery")
        .QV_KEY(battery_charger, "the board has the battery charger")
        .QV_KEY(power_button, "the board has the power button");
    return s;
  }();
  return *kSchema;
}

const zell::RecordSchema& SchemaOf(const HardwareClockGen*) {
  using Rec = HardwareClockGen;
  static const zell::RecordSchema* const kSchema = [] {
    auto* s = new zell::RecordSchema("HardwareClockGen");
    // Two independent keys rather than one chip name, so a record can describe a card with one of
    // the generators, both or neither.
    s->QV_KEY(clockmatrix_8a3400e2, "the card carries the ClockMatrix 8A3400E2 clock generator")
        .QV_KEY(clockmatrix_8a3400e1, "the card carries the ClockMatrix 8A3400E1 clock generator");
    return s;
  }();
  return *kSchema;
}

const zell::RecordSchema& SchemaOf(const HardwareGnssReceiver*) {
  using Rec = HardwareGnssReceiver;
  static const zell::RecordSchema* const kSchema = [] {
    auto* s = new zell::RecordSchema("HardwareGnssReceiver");
    // monitor_only is also a key of ClockConfig. The two do not clash, because paths are relative
    // to their own record and each record type has its own table. A change to one of them does not
    // reach the other.
    s->QV_KEY(name, "receiver name")
        .QV_KEY(chip, "receiver chip")
        .QV_KEY(device, "receiver device")
        .QV_KEY(baud, "receiver serial speed")
        .QV_KEY(monitor_only, "report the receiver but never steer by it");
    return s;
  }();
  return *kSchema;
}

const zell::RecordSchema& SchemaOf(const HardwareHalvecta*) {
  using Rec = HardwareHalvecta;
  static const zell::RecordSchema* const kSchema = [] {
    auto* s = new zell::RecordSchema("HardwareHalvecta");
    // These keys stand for whole parts of the card rather than single values. The accessor's auto&
    // return type takes the type of the member, so the same macro serves numbers, texts, lists and
    // nested records.
    s->QV_KEY(clock_gen, "clock generators of the time card")
        .QV_KEY(gnss_receivers, "GNSS receivers of the time card");
    return s;
  }();
  return *kSchema;
}

const zell::RecordSchema& SchemaOf(const HardwareConfig*) {
  using Rec = HardwareConfig;
  static const zell::RecordSchema* const kSchema = [] {
    auto* s = new zell::RecordSchema("HardwareConfig");
    // There are two ways to describe the board: quick_config names one whose feature set is taken
    // whole, while baseboard and halvecta spell the parts out. The table sets no precedence
    // between them; that is up to the code that reads the record.
    s->QV_KEY(strict, "strict mode of the board-composition check")
        .QV_KEY(quick_config, "name of a supported board whose feature set is taken whole")
        .QV_KEY(baseboard, "base-board features")
        .QV_KEY(halvecta, "the time card");
    return s;
  }();
  return *kSchema;
}

// The table of the top-level record. Structs inside Config are reached by dotted paths, such as
// clock_sync.advanced.cli.bind_port, so a new plain member deep in the record needs one entry
// here. The compiler rejects an entry whose member is gone, but it does not notice a member
// without an entry: such a key would be missing from the dump and the reference, and a file that
// sets it would get the unknown-key warning.
const zell::RecordSchema& SchemaOf(const Config*) {
  using Rec = Config;
  // Keys with a common prefix are not all adjacent: config.peerids comes first while
  // config.modules follows the uninteractive keys, and the ptpvelmesh part of clock_sync comes
  // later still. Search the whole table before adding a key.
  static const zell::RecordSchema* const kSchema = [] {
    auto* s = new zell::RecordSchema("Config");
    // Paths leave out the "quorvane." prefix, which is why UnknownKeyWarning strips it before
    // looking for a near key. Add receives a key, an accessor, a flag and a text, but no range or
    // fallback. A statement such as 5m for an empty config_sync.poll_interval describes the code
    // that uses the value, so editing the text does not change behaviour. Some keys work in pairs:
    // with both cli.authorised_keys and cli.password empty, neither kind of login is left. A
    // pruning.factor of 10 publishes one event in 10 per key, and 1 leaves pruning off.
    s->QV_KEY(config.peerids, "path of the peer-identity JSON file")
        .QV_KEY(clock_sync.adjust_clock,
                "discipline the system clock; when off the agent only measures and reports")
        .QV_KEY(clock_sync.adjust_clock_delay,
                "duration the servo waits before it starts adjusting")
        .QV_KEY(clock_sync.step_limit, "largest step of the clock (duration); empty means 15m")
        .QV_KEY(clock_sync.primary_clocks, "primary time sources")
        .QV_KEY(clock_sync.secondary_clocks,
                "secondary time sources, used when no primary source is alive")
        .QV_KEY(clock_sync.external_devices, "devices to poll")
        .QV_KEY(clock_sync.advanced.steering.algo, "name of the steering algorithm")
        .QV_KEY(clock_sync.advanced.steering.master,
                "coefficients of the algorithm that steers the master host clock")
        .QV_KEY(clock_sync.advanced.steering.slave, "coefficients for the other host clocks")
        .QV_KEY(clock_sync.advanced.steering.algo_logging,
                "publish a servo-algorithm event per steering step")
        .QV_KEY(clock_sync.advanced.steering.outlier_filter_enabled,
                "filter outlying observations per source")
        .QV_KEY(clock_sync.advanced.steering.outlier_filter_type, "kind of outlier filter")
        .QV_KEY(clock_sync.advanced.steering.outlier_filter_disabled_peer_ids,
                "peer identities whose sources are never outlier-filtered")
        .QV_KEY(clock_sync.advanced.steering.outlier_filter_length,
                "length of the PTP client's outlier-filter window")
        .QV_KEY(clock_sync.advanced.steering.servo_offset_arrival_driven,
                "run the servo on every arriving observation, not only on its ticker")
        .QV_KEY(clock_sync.advanced.interference_monitor.backoff_timer,
                "back-off after outside interference with the clock is seen (duration)")
        .QV_KEY(clock_sync.advanced.extended_step_limits.forward, "forward step boundary and limit")
        .QV_KEY(clock_sync.advanced.extended_step_limits.backward,
                "backward step boundary and limit")
        .QV_KEY(clock_sync.advanced.windows_specific.disable_os_relax,
                "handed to the clock services when the servo starts; no effect on Linux")
        .QV_KEY(clock_sync.advanced.linux_specific.hardware_timestamping,
                "use hardware timestamps: accepted; not available on Linux")
        .QV_KEY(clock_sync.advanced.linux_specific.external_software_timestamping,
                "accepted; not available on Linux")
        .QV_KEY(clock_sync.advanced.linux_specific.sync_nic_slaves,
                "synchronise network-card clocks: accepted; not available on Linux")
        .QV_KEY(clock_sync.advanced.linux_specific.disable_adjustment,
                "names of host clocks that are never adjusted; system names the system clock")
        .QV_KEY(clock_sync.advanced.linux_specific.phc_offset_strategy,
                "accepted; not available on Linux")
        .QV_KEY(clock_sync.advanced.linux_specific.phc_local_pref,
                "accepted; not available on Linux")
        .QV_KEY(clock_sync.advanced.linux_specific.phc_smoothing_strategy,
                "accepted; not available on Linux")
        .QV_KEY(clock_sync.advanced.linux_specific.phc_lp_filter_enabled,
                "accepted; not available on Linux")
        .QV_KEY(clock_sync.advanced.linux_specific.phc_ng_filter_enabled,
                "hardware-clock filter switch: accepted; not available on Linux")
        .QV_KEY(clock_sync.advanced.linux_specific.phc_hot_plug_enabled,
                "hardware-clock hot-plug listener: accepted; not available on Linux")
        .QV_KEY(clock_sync.advanced.linux_specific.phc_samples, "accepted; not available on Linux")
        .QV_KEY(clock_sync.advanced.linux_specific.phc_one_step, "accepted; not available on Linux")
        .QV_KEY(clock_sync.advanced.linux_specific.tai_offset,
                "how the TAI offset is obtained: auto, nmea, ptp or a fixed duration")
        .QV_KEY(clock_sync.advanced.linux_specific.phc_offsets,
                "fixed offsets of hardware clocks, \"name:duration\" each")
        .QV_KEY(clock_sync.advanced.linux_specific.pps_config, "accepted; not available on Linux")
        .QV_KEY(clock_sync.advanced.ptp_tuning.enable_ptp_global_sockets,
                "open the global PTP sockets (ports 319 and 320)")
        .QV_KEY(clock_sync.advanced.ptp_tuning.relax_delay_requests,
                "pause before each Delay_Req in the non-multicast modes too")
        .QV_KEY(clock_sync.advanced.ptp_tuning.auto_discover_enabled,
                "create secondary PTP sources for masters heard in new domains")
        .QV_KEY(clock_sync.advanced.ptp_tuning.multicast_ttl, "read by no component")
        .QV_KEY(clock_sync.advanced.ptp_tuning.dscp.general, "read by no component")
        .QV_KEY(clock_sync.advanced.ptp_tuning.dscp.event, "read by no component")
        .QV_KEY(clock_sync.advanced.ptp_tuning.transactions_per_second, "read by no component")
        .QV_KEY(clock_sync.advanced.ptp_tuning.multicast_interface, "read by no component")
        .QV_KEY(clock_sync.advanced.ptp_tuning.synchronise_tx, "server transmit synchronisation")
        .QV_KEY(clock_sync.advanced.ptp_tuning.ptp_standard,
                "PTP edition: 1588-2019 selects the 2019 edition, anything else 2008")
        .QV_KEY(clock_sync.advanced.ptp_tuning.clock_quality.auto_,
                "derive the advertised clock quality from the selected master source")
        .QV_KEY(clock_sync.advanced.ptp_tuning.clock_quality.class_, "configured clock class")
        .QV_KEY(clock_sync.advanced.ptp_tuning.clock_quality.accuracy,
                "configured clock-accuracy code")
        .QV_KEY(clock_sync.advanced.ptp_tuning.clock_quality.variance,
                "configured offset-scaled log variance")
        .QV_KEY(clock_sync.advanced.ptp_tuning.clock_quality.timesource,
                "configured time-source code")
        .QV_KEY(clock_sync.advanced.ptp_tuning.clock_quality.traceable, "configured traceability")
        .QV_KEY(clock_sync.advanced.stepandexit_enable, "step the clock once and exit")
        .QV_KEY(clock_sync.advanced.stepandexit_timeout,
                "time limit of step-and-exit mode (duration); an unparsable value stops the agent")
        .QV_KEY(clock_sync.advanced.synchronise_rtc.enable,
                "synchronise the real-time clock: accepted; not available on Linux")
        .QV_KEY(clock_sync.advanced.synchronise_rtc.clock_interval,
                "period of that synchronisation (duration, at least 1m)")
        .QV_KEY(clock_sync.advanced.cli.enable, "start the SSH command-line server")
        .QV_KEY(clock_sync.advanced.cli.bind_port, "its TCP port")
        .QV_KEY(clock_sync.advanced.cli.bind_host, "its listen address")
        .QV_KEY(clock_sync.advanced.cli.server_key,
                "path of the SSH host key (PEM); empty means a new key at every start")
        .QV_KEY(clock_sync.advanced.cli.authorised_keys,
                "path of the authorised-keys file (OpenSSH format); empty means no key logins")
        .QV_KEY(clock_sync.advanced.cli.username, "password-login user name")
        .QV_SECRET(clock_sync.advanced.cli.password,
                   "password-login password; empty means no password logins (masked when shown)")
        .QV_KEY(clock_sync.advanced.http.enable, "start the HTTP status server")
        .QV_KEY(clock_sync.advanced.http.bind_port, "its TCP port")
        .QV_KEY(clock_sync.advanced.http.bind_host, "its listen address")
        .QV_KEY(clock_sync.advanced.http.cli_show_enable,
                "serve /cli/show/ (no login: public to whoever reaches bind_host)")
        .QV_KEY(clock_sync.advanced.logging.stdout_.enable,
                "print the time-source and host-clock lines on standard output")
        .QV_KEY(clock_sync.advanced.logging.buffer_size, "capacity of the event queue")
        .QV_KEY(clock_sync.advanced.logging.syslog.enable,
                "remote syslog client: accepted; not available on Linux")
        .QV_KEY(clock_sync.advanced.logging.syslog.host,
                "remote syslog: accepted; not available on Linux")
        .QV_KEY(clock_sync.advanced.logging.syslog.port,
                "remote syslog: accepted; not available on Linux")
        .QV_KEY(clock_sync.advanced.logging.pruning.factor,
                "publish one event in this many per key; 2 or more enables pruning")
        .QV_KEY(clock_sync.advanced.logging.pruning.log_monitor_only_sources,
                "prune the events of monitor-only sources too; when off they are never published "
                "while pruning is on")
        .QV_KEY(uninteractive.cli.enabled,
                "local command-socket server: accepted; not available on Linux")
        .QV_KEY(uninteractive.cli.socket, "read by no component")
        .QV_KEY(modules, "framework configuration blocks; no reader in the agent")
        .QV_KEY(config.modules, "framework configuration block; no reader in the agent")
        .QV_KEY(max_start_delay, "duration; no reader in the agent")
        .QV_KEY(autodiscover, "framework autodiscovery block; no reader in the agent")
        .QV_KEY(clock_sync.ptpvelmesh.enable, "run the peer-to-peer mesh")
        .QV_KEY(clock_sync.ptpvelmesh.keypath, "path of the mesh node's private-key file")
        .QV_KEY(clock_sync.ptpvelmesh.discovery.mdns, "discover peers by mDNS")
        .QV_KEY(clock_sync.ptpvelmesh.discovery.dht, "discover peers through the DHT")
        .QV_KEY(clock_sync.ptpvelmesh.discovery.dht_seed_list, "DHT seed peers")
        .QV_KEY(clock_sync.ptpvelmesh.discovery.desired_connectedness,
                "desired connectedness of peer discovery; 0 or less keeps 20")
        .QV_KEY(clock_sync.ptpvelmesh.discovery.peer_timeout,
                "time to live of a discovered peer (duration); empty means no limit")
        .QV_KEY(clock_sync.ptpvelmesh.domains, "PTP domains of the mesh feeds")
        .QV_KEY(clock_sync.ptpvelmesh.interface, "network interface of the mesh")
        .QV_KEY(clock_sync.ptpvelmesh.seats_to_offer, "server seats this agent offers to peers")
        .QV_KEY(clock_sync.ptpvelmesh.seats_to_fill, "client seats this agent fills from peers")
        .QV_KEY(clock_sync.ptpvelmesh.concurrent_sources, "limit of concurrent mesh sources")
        .QV_KEY(clock_sync.ptpvelmesh.capabilities, "capabilities this host announces")
        .QV_KEY(clock_sync.ptpvelmesh.debug, "debug switch of the mesh controller")
        .QV_KEY(clock_sync.ptpvelmesh.active_sync_interval,
                "Sync interval of active feeds, log2 seconds")
        .QV_KEY(clock_sync.ptpvelmesh.active_delayrequest_interval,
                "Delay_Req interval of active feeds, log2 seconds")
        .QV_KEY(clock_sync.ptpvelmesh.monitor_sync_interval,
                "Sync interval of monitor-only feeds, log2 seconds")
        .QV_KEY(clock_sync.ptpvelmesh.monitor_delayrequest_interval,
                "Delay_Req interval of monitor-only feeds, log2 seconds")
        .QV_KEY(clock_sync.ptpvelmesh.preference_score, "this agent's preference score in the mesh")
        .QV_KEY(clock_sync.ptpvelmesh.reservations, "seat reservations")
        .QV_KEY(clock_sync.ptpvelmesh.advanced.is_better_factor,
                "factor of the mesh's server choice")
        .QV_KEY(clock_sync.ptpvelmesh.advanced.eos_weight,
                "weight of the error of source in root-distance scoring")
        .QV_KEY(clock_sync.ptpvelmesh.advanced.base_hop_cost,
                "base cost of one hop in that scoring")
        .QV_KEY(clock_sync.ptpvelmesh.advanced.swts_cost, "cost of a software-timestamped hop")
        .QV_KEY(clock_sync.ptpvelmesh.advanced.hwts_cost, "cost of a hardware-timestamped hop")
        .QV_KEY(clock_sync.ptpvelmesh.advanced.asymmetry_compensation, "read by no component")
        .QV_KEY(clock_sync.ptpvelmesh.advanced.latency_analysis_enable,
                "latency analysis of mesh feeds in the PTP client")
        .QV_KEY(clock_sync.taas.enable, "time as a service: starts the PTP controller")
        .QV_KEY(clock_sync.taas.clients, "read by no component")
        .QV_KEY(clock_sync.taas.templates, "read by no component")
        .QV_KEY(clock_sync.trust_bridge.osnma_enabled,
                "OSNMA trust bridge: accepted; not available on Linux (GNSS device not available)")
        .QV_KEY(
            clock_sync.trust_bridge.proxy_url,
            "base address of the trust-material proxy; empty keeps a local endpoint on port 8080")
        .QV_KEY(clock_sync.trust_bridge.retry_attempts,
                "fetch retries; 0 or less keeps the bridge's default")
        .QV_KEY(config_sync.enabled, "start the config-sync agent")
        .QV_KEY(config_sync.backend_url, "base address of the management backend")
        .QV_SECRET(
            config_sync.api_key,
            "the backend's API key, required when config sync is enabled (masked when shown)")
        .QV_KEY(config_sync.poll_interval,
                "configuration poll period (duration); empty, invalid or zero gives 5m")
        .QV_KEY(config_sync.config_path,
                "configuration file to manage; empty uses the file the agent started with")
        .QV_KEY(config_sync.backup_dir,
                "backup directory; empty gives backups beside the configuration file")
        .QV_KEY(config_sync.backup_retention, "backups kept; 0 or less gives 10")
        .QV_KEY(config_sync.state_path,
                "state file; empty gives .configsync-state.json beside the configuration file")
        .QV_KEY(config_sync.restart_command,
                "command that restarts the agent; empty gives systemctl restart quorvane")
        .QV_KEY(config_sync.drift_policy,
                "device or ui (empty gives device); anything else keeps config sync from starting")
        .QV_KEY(config_sync.command_poll_interval,
                "command poll period (duration); empty, invalid or zero gives 30s")
        .QV_KEY(hardware, "board hardware for the board-composition check; absent by default");
    // Two keys above are marked secret: clock_sync.advanced.cli.password and config_sync.api_key.
    // The entries cli.server_key, cli.authorised_keys and ptpvelmesh.keypath hold paths of files,
    // not the key material, so they are ordinary keys and are shown as written.
    return s;
  }();
  // The caller gets a reference to the one shared table and must not delete it. The table holds
  // accessors and no configured values; the record to work on is passed beside it, as DumpConfig
  // does with &config, so one table serves several Config objects.
  return *kSchema;
}

#undef QV_KEY
#undef QV_SECRET

}  // namespace quorvane::config
