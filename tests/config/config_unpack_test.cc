/*
 * Feeds YAML text through parsing, dotted-key expansion and Unpack, then checks the Config record
 * or the error message that comes out. One large sample text is paired with a record built by hand
 * for the round-trip test and is reused to check that secrets are masked in dumps. The remaining
 * tests cover the split between the running and the startup configuration, and how receiver
 * prefixes and signal tokens are read out of card_config lines.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/access.h"
#include "config/card_config.h"
#include "config/config.h"
#include "config/config_loader.h"
#include "config/schema.h"
#include "zell/yaml.h"

namespace quorvane::config {
namespace {

// The `quorvane` section as the loader hands it over: parsed, dotted keys expanded.
Result<Config> UnpackText(std::string_view yaml, std::vector<std::string>* unknown = nullptr) {
  // Text that does not parse returns here with the parser's own error. Expansion has to come
  // before Unpack, because the tests mix keys such as `a.b: 1` with nested blocks.
  Result<zell::ConfigNode> node = zell::ParseYaml(yaml);
  if (!node.ok()) return node.error();
  return Unpack(zell::NormalizeDotted(*node), unknown);
}

// The texts leave out the `quorvane` level, yet the expected paths start with it, so Unpack
// supplies that prefix. Positions are one-based and point at the value in the source text, even
// after a dotted key was expanded: in `clock_sync.adjust_clock: yes` the key takes 23 columns, the
// colon and space two more, and the value starts at column 26.
TEST(ConfigUnpackTest, WrongTypesFailWithKeyAndPosition) {
  // Several rows sit one past a limit: 128 for int8, 65536 for uint16, 4294967296 for uint32.
  // Others pin that nothing is converted quietly: 1.0 is refused for an integer though it is
  // whole, and `yes` and a quoted 'false' are strings, not booleans.
  struct Case {
    std::string yaml;
    // Compared as a whole, so wording, type names, key path and position are all fixed here. A
    // list element appears by its zero-based index: 300 in `[7, 300]` is reported as `domains.1`.
    std::string error;
  } cases[] = {
      {"clock_sync.ptpvelmesh.active_sync_interval: 128",
       "value 128 out of range for 'int8' accessing "
       "'quorvane.clock_sync.ptpvelmesh.active_sync_interval' (line 1, column 45)"},
      {"clock_sync:\n  ptpvelmesh:\n    active_sync_interval: 1.5",
       "can not convert 'float' into 'int8' accessing "
       "'quorvane.clock_sync.ptpvelmesh.active_sync_interval' (line 3, column 27)"},
      {"clock_sync.advanced.steering.outlier_filter_length: 1.0",
       "can not convert 'float' into 'int64' accessing "
       "'quorvane.clock_sync.advanced.steering.outlier_filter_length' (line 1, column 53)"},
      {"clock_sync.adjust_clock: yes",
       "can not convert 'string' into 'bool' accessing 'quorvane.clock_sync.adjust_clock' "
       "(line 1, column 26)"},
      {"clock_sync.adjust_clock: 'false'",
       "can not convert 'string' into 'bool' accessing 'quorvane.clock_sync.adjust_clock' "
       "(line 1, column 26)"},
      {"clock_sync.advanced.logging.pruning.factor: -1",
       "value -1 out of range for 'uint64' accessing "
       "'quorvane.clock_sync.advanced.logging.pruning.factor' (line 1, column 45)"},
      {"clock_sync.advanced.cli.bind_port: 65536",
       "value 65536 out of range for 'uint16' accessing "
       "'quorvane.clock_sync.advanced.cli.bind_port' (line 1, column 36)"},
      {"clock_sync.advanced.cli.bind_host: {a: 1}",
       "can not convert 'object' into 'string' accessing "
       "'quorvane.clock_sync.advanced.cli.bind_host' (line 1, column 36)"},
      {"clock_sync.ptpvelmesh.domains: 7",
       "can not convert 'int' into '[]uint8' accessing 'quorvane.clock_sync.ptpvelmesh.domains' "
       "(line 1, column 32)"},
      {"clock_sync.ptpvelmesh.domains: [7, 300]",
       "value 300 out of range for 'uint8' accessing "
       "'quorvane.clock_sync.ptpvelmesh.domains.1' (line 1, column 36)"},
      {"clock_sync:\n  primary_clocks:\n    - protocol: ptp\n    - domain: 256",
       "value 256 out of range for 'uint8' accessing "
       "'quorvane.clock_sync.primary_clocks.1.domain' (line 4, column 15)"},
      {"clock_sync.advanced.steering.master: [1]",
       "can not convert '[]interface {}' into 'object' accessing "
       "'quorvane.clock_sync.advanced.steering.master' (line 1, column 38)"},
      {"clock_sync.advanced.steering.master.p_coefficient: abc",
       "can not convert 'string' into 'float64' accessing "
       "'quorvane.clock_sync.advanced.steering.master.p_coefficient' (line 1, column 52)"},
      {"clock_sync: 5",
       "can not convert 'int' into 'object' accessing 'quorvane.clock_sync' (line 1, column 13)"},
      {"hardware: [a]",
       "can not convert '[]interface {}' into 'object' accessing 'quorvane.hardware' "
       "(line 1, column 11)"},
      {"clock_sync.external_devices: [{port: x}]",
       "can not convert 'string' into 'uint16' accessing "
       "'quorvane.clock_sync.external_devices.0.port' (line 1, column 38)"},
      {"clock_sync.primary_clocks: [{c37238: {total_time_inaccuracy_ns: 4294967296}}]",
       "value 4294967296 out of range for 'uint32' accessing "
       "'quorvane.clock_sync.primary_clocks.0.c37238.total_time_inaccuracy_ns' "
       "(line 1, column 65)"},
  };
  for (const Case& c : cases) {
    Result<Config> cfg = UnpackText(c.yaml);
    ASSERT_FALSE(cfg.ok()) << c.yaml;
    EXPECT_EQ(cfg.message(), c.error) << c.yaml;
  }
}

// A key given inside a section overrides only itself, while a list in the text takes the place of
// the whole default list. With domains at {115} by default, `[7]` gives {7} and not {115, 7}.
TEST(ConfigUnpackTest, RecordsMergeFieldwiseListsReplace) {
  Result<Config> cfg = UnpackText(R"(
clock_sync:
  advanced.steering.master.p_coefficient: 0.5
  ptpvelmesh: {enable: true, domains: [7]}
  primary_clocks:
    - protocol: ntp
      ip: 192.0.2.1
    - ~
)");
  ASSERT_TRUE(cfg.ok()) << cfg.message();
  const auto& master = cfg->clock_sync.advanced.steering.master;
  EXPECT_EQ(master.p_coefficient, 0.5);
  EXPECT_EQ(master.i_coefficient, -1);
  EXPECT_EQ(master.d_coefficient, -1);
  EXPECT_EQ(master.denominator, -1);
  EXPECT_EQ(cfg->clock_sync.advanced.steering.slave, kDefaultAlgoCoefficients);
  EXPECT_EQ(cfg->clock_sync.ptpvelmesh.domains, std::vector<std::uint8_t>{7});
  EXPECT_EQ(cfg->clock_sync.ptpvelmesh.seats_to_offer, 4);
  // The `~` item still takes up a slot: the list has two entries, and the second is a
  // default-built record rather than an error or a gap.
  ASSERT_EQ(cfg->clock_sync.primary_clocks.size(), 2u);
  ClockConfig want;
  want.protocol = "ntp";
  want.ip = "192.0.2.1";
  EXPECT_EQ(cfg->clock_sync.primary_clocks[0], want);
  EXPECT_EQ(cfg->clock_sync.primary_clocks[1], ClockConfig{});

  // Only switching the mesh on keeps the mesh's defaults.
  Result<Config> mesh = UnpackText("clock_sync.ptpvelmesh.enable: true");
  ASSERT_TRUE(mesh.ok());
  EXPECT_EQ(mesh->clock_sync.ptpvelmesh.domains, std::vector<std::uint8_t>{115});
  EXPECT_EQ(mesh->clock_sync.ptpvelmesh.seats_to_fill, 3);
}

// A key with no value or with `~` counts as not given, whether it names a scalar (`algo`), a
// section (`cli`) or a list (`domains`). The list keeps its default entries instead of becoming
// empty.
TEST(ConfigUnpackTest, NullKeepsDefaultsAndHardwareIsOptional) {
  Result<Config> cfg = UnpackText(R"(
clock_sync:
  advanced:
    steering:
      algo: ~
    cli:
  ptpvelmesh.domains:
hardware:
)");
  ASSERT_TRUE(cfg.ok()) << cfg.message();
  EXPECT_TRUE(*cfg == DefaultConfig());

  // `{}` differs from null: it is a value, so the optional hardware record comes into being with
  // its defaults, and has_value() is true although nothing was set in it.
  Result<Config> empty = UnpackText("hardware: {}");
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->hardware.has_value());
  EXPECT_EQ(*empty->hardware, HardwareConfig{});

  Result<Config> hw = UnpackText("hardware.halvecta.gnss_receivers: [{name: r0, baud: 9600}]");
  ASSERT_TRUE(hw.ok()) << hw.message();
  ASSERT_TRUE(hw->hardware.has_value());
  ASSERT_EQ(hw->hardware->halvecta.gnss_receivers.size(), 1u);
  EXPECT_EQ(hw->hardware->halvecta.gnss_receivers[0].baud, 9600);
}

// Unpack succeeds and hands back the names it does not know, so a caller can report them; the
// known keys beside them still take effect.
TEST(ConfigUnpackTest, UnknownKeysAreCollectedNotRefused) {
  std::vector<std::string> unknown;
  Result<Config> cfg = UnpackText(R"(
bogus: 1
clock_sync:
  adjust_clock: true
  advanced.steering.nope: x
  primary_clocks:
    - protocol: ptp
      pps.input.wrong: 1
  trust_bridge: {osnma_enabled: true}
modules: [{anything: goes}]
autodiscover: {providers: [{type: x}]}
)",
                                  &unknown);
  ASSERT_TRUE(cfg.ok()) << cfg.message();
  EXPECT_TRUE(cfg->clock_sync.adjust_clock);
  EXPECT_TRUE(cfg->clock_sync.trust_bridge.osnma_enabled.load());
  std::sort(unknown.begin(), unknown.end());
  // Names inside `modules` and `autodiscover` are absent because those blocks are kept raw and not
  // matched against the schema. The dotted `pps.input.wrong` inside a list item comes back with
  // the item's index, 0, in its path.
  EXPECT_EQ(unknown, (std::vector<std::string>{
                         "quorvane.bogus",
                         "quorvane.clock_sync.advanced.steering.nope",
                         "quorvane.clock_sync.primary_clocks.0.pps.input.wrong",
                     }));
}

// Every key set to a value other than its default, some spelled nested and some dotted (also
// inside list items), must arrive in the record.
constexpr std::string_view kEveryKey = R"(
config.peerids: /var/lib/quorvane/peers.json
config:
  modules: {reload: true}
clock_sync:
  adjust_clock: true
  adjust_clock_delay: 30s
  step_limit: 1h
  primary_clocks:
    - protocol: ptp
      use_layer2: true
      domain: 24
      ip: 10.0.0.1
      serve_unicast: true
      max_unicast_subscribers: 64
      serve_multicast: true
      server_only: true
      announce_interval: 1
      sync_interval: -4
      delayrequest_interval: -128
      unicast_master_table: [10.0.0.2, "10.0.0.3"]
      profile: G.8275.2
      c37238:
        grandmaster_id: 65535
        timezone_display_name: CET
        timezone_offset_seconds: -3600
      c37238.total_time_inaccuracy_ns: 4000000000
      pollinterval: 4s
      interface: eth0
      device: /dev/ptp0
      index: 2
      pin: 3
      cable_delay: 40
      edge_mode: rising
      channel: true
      baud: 115200
      priority1: 128
      priority2: 255
      delay_strategy: p2p
      hybrid_e2e: true
      monitor_only: true
      logsource: gm-a
      asymmetry_compensation: -9223372036854775808
      max_packets_per_second: 100
      offset: 12
      peer_id: peer-a
      linked_device: sw1
      ocp_device: 1
      card_config: ["gnss:signal:gps+gal", "ocp:x"]
      atomic: true
      disable: true
      serve_sptp: true
      group: g1
      active_on_group: g2
      active_on_threshold: 1ms
      active_on_min_sources: 2
      pps.input.index: 11
      pps:
        input: {interface: eth1, index: 1, pin: 4, cable_delay: 5, edge_mode: falling, channel: true}
        output.interface: eth2
        output: {index: 6, pin: 7, cable_delay: 8, edge_mode: both, channel: true}
      disable_ced_after: 10m
  secondary_clocks:
    - {protocol: ntp, ip: 192.0.2.1, pollinterval: 2s}
  external_devices:
    - vendor: arista_eos
      host: sw1
      port: 443
      transport: https
      username: admin
      password: pw1
      enable_password: pw2
      device: /dev/ttyS0
      baud: 9600
      interface: mgmt0
clock_sync.advanced:
  steering:
    algo: pid
    master: {p_coefficient: 9, i_coefficient: 0.25, d_coefficient: 0.125, denominator: 2}
    slave: {p_coefficient: 1, i_coefficient: 2, d_coefficient: 3, denominator: 4}
    algo_logging: true
    outlier_filter_enabled: false
    outlier_filter_type: loose
    outlier_filter_disabled_peer_ids: [p1, p2]
    outlier_filter_length: 50
    servo_offset_arrival_driven: false
  interference_monitor.backoff_timer: 1m
  extended_step_limits:
    forward: {boundary: 1s, limit: 1h}
    backward: {boundary: 2s, limit: 2h}
  windows_specific.disable_os_relax: false
  linux_specific:
    hardware_timestamping: false
    external_software_timestamping: false
    sync_nic_slaves: true
    disable_adjustment: [system]
    phc_offset_strategy: [a]
    phc_local_pref: [b]
    phc_smoothing_strategy: [c]
    phc_lp_filter_enabled: true
    phc_ng_filter_enabled: true
    phc_hot_plug_enabled: true
    phc_samples: [d]
    phc_one_step: [e]
    tai_offset: nmea
    phc_offsets: ["ptp0:37"]
    pps_config: [f]
  ptp_tuning:
    enable_ptp_global_sockets: true
    relax_delay_requests: true
    auto_discover_enabled: true
    multicast_ttl: 5
    dscp: {general: af11, event: ef}
    transactions_per_second: 10
    multicast_interface: eth3
    synchronise_tx: [eth0]
    ptp_standard: 1588-2019
    clock_quality:
      auto: false
      class: 6
      accuracy: 0x21
      variance: 0x4E5D
      timesource: 0x20
      traceable: true
  stepandexit_enable: true
  stepandexit_timeout: 5m
  synchronise_rtc: {enable: false, clock_interval: 1h}
  cli:
    enable: true
    bind_port: 2222
    bind_host: 0.0.0.0
    server_key: /etc/quorvane/host_key
    authorised_keys: /etc/quorvane/authorized_keys
    username: operator
    password: "s3cret: yes"
  http: {enable: true, bind_port: 9090, bind_host: "::1", cli_show_enable: true}
  logging:
    stdout.enable: false
    buffer_size: 500
    syslog: {enable: true, host: log.example, port: 1514}
    pruning: {factor: 18446744073709551615, log_monitor_only_sources: false}
uninteractive.cli: {enabled: true, socket: /run/quorvane.sock}
modules: [{module: system}, ~]
max_start_delay: 0s
autodiscover: {providers: [{type: x}]}
clock_sync.ptpvelmesh:
  enable: true
  keypath: /etc/quorvane/mesh.key
  discovery:
    mdns: false
    dht: true
    dht_seed_list: [seed1]
    desired_connectedness: 25
    peer_timeout: 1h
  domains: [0, 255]
  interface: eth4
  seats_to_offer: 8
  seats_to_fill: 6
  concurrent_sources: 2
  capabilities: [gnss, hqosc]
  debug: true
  active_sync_interval: -7
  active_delayrequest_interval: -6
  monitor_sync_interval: 2
  monitor_delayrequest_interval: 127
  preference_score: -5
  reservations: [r1]
  advanced:
    is_better_factor: 2.5
    eos_weight: 0.1
    base_hop_cost: 3
    swts_cost: 1e-3
    hwts_cost: -0.5
    asymmetry_compensation: 7
    latency_analysis_enable: true
clock_sync.taas:
  enable: true
  clients:
    - name: c1
      interface: eth5
      vlan: 100
      ips: [198.51.100.1]
      routes: [198.51.100.0/24]
      sources: [{protocol: ptp, domain: 44}]
  templates:
    - {name: t1, source: {protocol: ntp, ip: 192.0.2.9}}
clock_sync.trust_bridge: {osnma_enabled: true, proxy_url: "http://127.0.0.1:8181", retry_attempts: 0}
config_sync:
  enabled: true
  backend_url: https://backend.example
  api_key: key123
  poll_interval: 1m
  config_path: /etc/quorvane/quorvane.yml
  backup_dir: /var/backups
  backup_retention: 3
  state_path: /var/lib/state.json
  restart_command: "true"
  drift_policy: ui
  command_poll_interval: 10s
hardware:
  strict: true
  quick_config: board-a
  baseboard: {dipswitch: true, usbpd: true, battery_charger: true, power_button: true}
  halvecta:
    clock_gen: {clockmatrix_8a3400e2: true, clockmatrix_8a3400e1: true}
    gnss_receivers:
      - {name: r0, chip: f9t, device: /dev/ttyACM0, baud: 38400, monitor_only: true}
)";

// Spells out by hand what the sample text should unpack to, so a key mapped to the wrong field
// shows up as a difference. The raw blocks config.modules, modules and autodiscover stay unset;
// the caller copies them in before comparing. A key added to the sample needs its field set here
// too.
Config EveryKeyExpected() {
  Config c;
  c.config.peerids = "/var/lib/quorvane/peers.json";
  // The sample fills this section from one `clock_sync:` block and from separate top-level keys
  // such as `clock_sync.advanced` and `clock_sync.taas`; all of them must merge into this one
  // record.
  auto& cs = c.clock_sync;
  cs.adjust_clock = true;
  cs.adjust_clock_delay = "30s";
  cs.step_limit = "1h";
  ClockConfig p;
  p.protocol = "ptp";
  p.use_layer2 = true;
  p.domain = 24;
  p.ip = "10.0.0.1";
  p.serve_unicast = true;
  p.max_unicast_subscribers = 64;
  p.serve_multicast = true;
  p.server_only = true;
  p.announce_interval = 1;
  p.sync_interval = -4;
  p.delayrequest_interval = -128;
  p.unicast_master_table = {"10.0.0.2", "10.0.0.3"};
  p.profile = "G.8275.2";
  // Brace lists like this one follow the declaration order of the members, so reordering members
  // in the header changes what the values mean. The last value comes from a dotted key beside the
  // nested c37238 block, and 4000000000 is above the int32 limit of 2147483647.
  p.c37238 = {65535, "CET", -3600, 4000000000u};
  p.pollinterval = "4s";
  p.interface = "eth0";
  p.device = "/dev/ptp0";
  p.index = 2;
  p.pin = 3;
  p.cable_delay = 40;
  p.edge_mode = "rising";
  p.channel = true;
  p.baud = 115200;
  p.priority1 = 128;
  p.priority2 = 255;
  p.delay_strategy = "p2p";
  p.hybrid_e2e = true;
  p.monitor_only = true;
  p.logsource = "gm-a";
  // The magnitude of this number, 2^63, is one more than an int64 can hold as a positive value, so
  // a reader that parses the digits as int64 and negates afterwards would overflow.
  p.asymmetry_compensation = std::numeric_limits<std::int64_t>::min();
  p.max_packets_per_second = 100;
  p.offset = 12;
  p.peer_id = "peer-a";
  p.linked_device = "sw1";
  p.ocp_device = 1;
  p.card_config = {"gnss:signal:gps+gal", "ocp:x"};
  p.atomic = true;
  p.disable = true;
  p.serve_sptp = true;
  p.group = "g1";
  p.active_on_group = "g2";
  p.active_on_threshold = "1ms";
  p.active_on_min_sources = 2;
  // The sample gives the index twice, as `pps.input.index: 11` and as `index: 1` in the nested
  // block. The clash is settled rather than refused, and the other five values still come from the
  // block.
  p.pps.input = {"eth1", 11, 4, 5, "falling", true};  // the dotted index wins
  p.pps.output = {"eth2", 6, 7, 8, "both", true};
  p.disable_ced_after = "10m";
  cs.primary_clocks = {p};
  ClockConfig s;
  s.protocol = "ntp";
  s.ip = "192.0.2.1";
  s.pollinterval = "2s";
  cs.secondary_clocks = {s};
  cs.external_devices = {
      {"arista_eos", "sw1", 443, "https", "admin", "pw1", "pw2", "/dev/ttyS0", 9600, "mgmt0"}};

  auto& a = cs.advanced;
  a.steering.algo = "pid";
  // The sample writes 9 without a decimal point: an integer is accepted for a floating-point
  // field, while the error table refuses 1.0 for an integer field.
  a.steering.master = {9, 0.25, 0.125, 2};
  a.steering.slave = {1, 2, 3, 4};
  a.steering.algo_logging = true;
  a.steering.outlier_filter_enabled = false;
  a.steering.outlier_filter_type = "loose";
  a.steering.outlier_filter_disabled_peer_ids = {"p1", "p2"};
  a.steering.outlier_filter_length = 50;
  a.steering.servo_offset_arrival_driven = false;
  a.interference_monitor.backoff_timer = "1m";
  a.extended_step_limits.forward = {"1s", "1h"};
  a.extended_step_limits.backward = {"2s", "2h"};
  a.windows_specific.disable_os_relax = false;
  auto& lx = a.linux_specific;
  lx.hardware_timestamping = false;
  lx.external_software_timestamping = false;
  lx.sync_nic_slaves = true;
  lx.disable_adjustment = {"system"};
  lx.phc_offset_strategy = {"a"};
  lx.phc_local_pref = {"b"};
  lx.phc_smoothing_strategy = {"c"};
  lx.phc_lp_filter_enabled = true;
  lx.phc_ng_filter_enabled = true;
  lx.phc_hot_plug_enabled = true;
  lx.phc_samples = {"d"};
  lx.phc_one_step = {"e"};
  lx.tai_offset = "nmea";
  lx.phc_offsets = {"ptp0:37"};
  lx.pps_config = {"f"};
  auto& pt = a.ptp_tuning;
  pt.enable_ptp_global_sockets = true;
  pt.relax_delay_requests = true;
  pt.auto_discover_enabled = true;
  pt.multicast_ttl = 5;
  pt.dscp = {"af11", "ef"};
  pt.transactions_per_second = 10;
  pt.multicast_interface = "eth3";
  pt.synchronise_tx = {"eth0"};
  pt.ptp_standard = "1588-2019";
  pt.clock_quality = {false, 6, 0x21, 0x4E5D, 0x20, true};
  a.stepandexit_enable = true;
  a.stepandexit_timeout = "5m";
  a.synchronise_rtc = {false, "1h"};
  // The password contains a colon followed by a space, which YAML treats as a key separator
  // outside quotes. The quotes in the sample keep it one string and are not part of the value.
  a.cli = {true,
           2222,
           "0.0.0.0",
           "/etc/quorvane/host_key",
           "/etc/quorvane/authorized_keys",
           "operator",
           "s3cret: yes"};
  a.http = {true, 9090, "::1", true};
  // The key is `stdout` in the text and the member is `stdout_`; `stdout` itself is a macro in the
  // C library.
  a.logging.stdout_.enable = false;
  a.logging.buffer_size = 500;
  a.logging.syslog = {true, "log.example", 1514};
  // 2^64 - 1 lies beyond the int64 range, so the number has to stay unsigned all the way from the
  // parser. The error table covers the other end, where -1 is refused for this key.
  a.logging.pruning = {std::numeric_limits<std::uint64_t>::max(), false};

  c.uninteractive.cli = {true, "/run/quorvane.sock"};
  c.max_start_delay = "0s";

  auto& vm = cs.ptpvelmesh;
  vm.enable = true;
  vm.keypath = "/etc/quorvane/mesh.key";
  vm.discovery = {false, true, {"seed1"}, 25, "1h"};
  vm.domains = {0, 255};
  vm.interface = "eth4";
  vm.seats_to_offer = 8;
  vm.seats_to_fill = 6;
  vm.concurrent_sources = 2;
  vm.capabilities = {"gnss", "hqosc"};
  vm.debug = true;
  vm.active_sync_interval = -7;
  vm.active_delayrequest_interval = -6;
  vm.monitor_sync_interval = 2;
  vm.monitor_delayrequest_interval = 127;
  vm.preference_score = -5;
  vm.reservations = {"r1"};
  // The f suffixes matter: 0.1 rounded to float and 0.1 as a double are different values, so the
  // expected numbers must be rounded to float just as the unpacked ones are.
  vm.advanced = {2.5f, 0.1f, 3.0f, 1e-3f, -0.5f, 7, true};

  cs.taas.enable = true;
  ClockConfig taas_source;
  taas_source.protocol = "ptp";
  taas_source.domain = 44;
  cs.taas.clients = {{"c1", "eth5", 100, {"198.51.100.1"}, {"198.51.100.0/24"}, {taas_source}}};
  ClockConfig template_source;
  template_source.protocol = "ntp";
  template_source.ip = "192.0.2.9";
  cs.taas.templates = {{"t1", template_source}};
  cs.trust_bridge.osnma_enabled = true;
  cs.trust_bridge.proxy_url = "http://127.0.0.1:8181";
  cs.trust_bridge.retry_attempts = 0;

  // The restart command is the string "true"; the sample quotes it because a bare true is a YAML
  // boolean.
  c.config_sync = {true,
                   "https://backend.example",
                   "key123",
                   "1m",
                   "/etc/quorvane/quorvane.yml",
                   "/var/backups",
                   3,
                   "/var/lib/state.json",
                   "true",
                   "ui",
                   "10s"};
  HardwareConfig hw;
  hw.strict = true;
  hw.quick_config = "board-a";
  hw.baseboard = {true, true, true, true};
  hw.halvecta.clock_gen = {true, true};
  hw.halvecta.gnss_receivers = {{"r0", "f9t", "/dev/ttyACM0", 38400, true}};
  c.hardware = hw;
  return c;
}

// The checks build on each other: no key is unknown, the record equals the handwritten one, no
// compared field kept its default, and the record written back to YAML loads to the same record.
// The default check closes a gap in the equality check, where a key left out of both the sample
// and the handwritten record would compare equal.
TEST(ConfigUnpackTest, EveryKeyRoundTrips) {
  std::vector<std::string> unknown;
  Result<Config> cfg = UnpackText(kEveryKey, &unknown);
  ASSERT_TRUE(cfg.ok()) << cfg.message();
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(unknown.empty()) << unknown.front();

  // Raw framework blocks are kept as written.
  EXPECT_EQ(zell::RawText(cfg->config.modules), "{reload: true}");
  ASSERT_EQ(cfg->modules.size(), 2u);
  EXPECT_EQ(zell::RawText(cfg->modules[0]), "{module: system}");
  EXPECT_TRUE(cfg->modules[1].is_null());
  EXPECT_EQ(zell::RawText(cfg->autodiscover), "{providers: [{type: x}]}");

  Config want = EveryKeyExpected();
  // The raw nodes come from the result itself, so comparing them proves nothing; their content was
  // checked just above. Without these copies the whole-record comparison would fail on them.
  want.config.modules = cfg->config.modules;
  want.modules = cfg->modules;
  want.autodiscover = cfg->autodiscover;
  // Field-by-field comparison of every section first, for a readable failure.
  EXPECT_TRUE(cfg->clock_sync.primary_clocks == want.clock_sync.primary_clocks);
  EXPECT_TRUE(cfg->clock_sync.advanced == want.clock_sync.advanced);
  EXPECT_TRUE(cfg->clock_sync.ptpvelmesh == want.clock_sync.ptpvelmesh);
  EXPECT_TRUE(cfg->clock_sync.taas == want.clock_sync.taas);
  EXPECT_TRUE(cfg->config_sync == want.config_sync);
  EXPECT_TRUE(cfg->hardware == want.hardware);
  ASSERT_TRUE(*cfg == want);

  // Nothing was left at its default.
  zell::ForEachKey(
      ConfigSchema(), &*cfg, [&](const std::string& path, const zell::Field& f, const void* rec) {
        // Finds the same path in the default record by walking all of it again for each key. A
        // path the default record lacks, such as an element beyond the end of a default list, is
        // not compared.
        zell::ForEachKey(ConfigSchema(), &DefaultConfig(),
                         [&](const std::string& dpath, const zell::Field& df, const void* drec) {
                           if (dpath == path) {
                             EXPECT_NE(f.Text(rec), df.Text(drec)) << path;
                           }
                         });
      });

  // The record's own YAML form reloads to the same record.
  std::string yaml = zell::ToYaml(zell::ToNode(*cfg));
  Result<Config> again = UnpackText(yaml);
  ASSERT_TRUE(again.ok()) << again.message() << "\n" << yaml;
  EXPECT_TRUE(*again == *cfg) << yaml;
}

// The sample fills the secret keys with values that can be searched for. The dump is checked from
// both sides: the values are gone, and the lines for their keys are still there.
TEST(ConfigUnpackTest, SecretsAreMaskedInDumps) {
  Result<Config> cfg = UnpackText(kEveryKey);
  ASSERT_TRUE(cfg.ok()) << cfg.message();
  std::string dump = DumpConfig(*cfg);
  for (const char* secret : {"s3cret", "key123", "pw1", "pw2"}) {
    EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
  }
  // The mask is eight asterisks for values of different lengths, so it does not show how long a
  // value is. The newline in the search text pins the mask as the end of the line.
  EXPECT_NE(dump.find("        password: ********\n"), std::string::npos);
  EXPECT_NE(dump.find("        enable_password: ********\n"), std::string::npos);
  EXPECT_NE(dump.find("    api_key: ********\n"), std::string::npos);
  EXPECT_NE(dump.find("        username: admin\n"), std::string::npos);

  // These paths carry no `quorvane` prefix, unlike those in error messages. No record is passed
  // in, so index 12 is as good as 0: the answer depends on the path alone.
  for (const char* path : {"clock_sync.advanced.cli.password", "config_sync.api_key",
                           "clock_sync.external_devices.0.password",
                           "clock_sync.external_devices.12.enable_password"}) {
    EXPECT_TRUE(IsSecretKey(path)) << path;
  }
  // False for a plain sibling, for a list or section that merely contains secrets, and for an
  // unknown path, even one that ends in `password`.
  for (const char* path : {"clock_sync.advanced.cli.username", "clock_sync.external_devices.0.host",
                           "clock_sync.external_devices", "config_sync", "nope.password"}) {
    EXPECT_FALSE(IsSecretKey(path)) << path;
  }
}

// SetAppConfig fills both views, after which writes through GetAppConfig reach the running
// configuration only. If both getters returned the same object, the last two checks would fail.
TEST(ConfigUnpackTest, StartupCopyStaysAsSet) {
  Config cfg = DefaultConfig();
  cfg.clock_sync.adjust_clock = true;
  SetAppConfig(cfg);
  GetAppConfig().clock_sync.advanced.ptp_tuning.enable_ptp_global_sockets = true;
  GetAppConfig().clock_sync.trust_bridge.osnma_enabled.store(true);
  EXPECT_TRUE(GetStartupConfig().clock_sync.adjust_clock);
  EXPECT_FALSE(GetStartupConfig().clock_sync.advanced.ptp_tuning.enable_ptp_global_sockets);
  EXPECT_FALSE(GetStartupConfig().clock_sync.trust_bridge.osnma_enabled.load());
}

// A line gives a prefix, no prefix because it does not concern a receiver, or an error. A missing
// number means 0, so `gnss:` gives gnss0. `gns:x` is passed over quietly, while `GNSS:x` and
// `gnss01:x` are errors: they start with gnss in some letter case but are not valid prefixes.
TEST(ReceiverPrefixTest, ParsesCardConfigLines) {
  struct Case {
    std::string line;
    std::optional<std::string> prefix;
    std::string error;
  } cases[] = {
      {"gnss:signal:gps", "gnss0", ""},
      {"gnss2:foo", "gnss2", ""},
      {"gnss12:a:b", "gnss12", ""},
      {"gnss0:", "gnss0", ""},
      {"ocp:x", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"gns:x", std::nullopt, ""},
      {"gnss", std::nullopt, "card_config line \"gnss\" has no ':'"},
      {"gnss01:x", std::nullopt,
       "invalid receiver prefix \"gnss01\" in card_config line \"gnss01:x\""},
      {"GNSS:x", std::nullopt, "invalid receiver prefix \"GNSS\" in card_config line \"GNSS:x\""},
      {"gnssx:\t\"q\"", std::nullopt,
       "invalid receiver prefix \"gnssx\" in card_config line \"gnssx:\\t\\\"q\\\"\""},
  };
  for (const Case& c : cases) {
    Result<std::optional<std::string>> r = ParseReceiverPrefix(c.line);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.line;
      EXPECT_EQ(r.message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.message();
    EXPECT_EQ(*r, c.prefix) << c.line;
  }
}

TEST(ReceiverPrefixTest, SignalTokensInFirstSeenOrder) {
  Config cfg;
  EXPECT_TRUE(GNSSSignalTokens(cfg).empty());
  ClockConfig a;
  // Only the first line yields tokens: `GPS + Gal` is split at the plus, trimmed and lower-cased.
  // The others drop out in turn: not a receiver, an invalid prefix (skipped here without an
  // error), no signal part, and nothing but separators.
  a.card_config = {"gnss0:signal:GPS + Gal", "ocp:signal:glo", "gnss01:signal:qzss",
                   "gnss:antenna:5", "gnss3:signal:++ "};
  ClockConfig b;
  // gal is already known from the other clock, so only bds is new. `GNSS` is not a valid prefix,
  // and `Signal` must be lower case, although the tokens after it need not be.
  b.card_config = {"gnss1:signal:gal+bds", "GNSS:signal:navic", "gnss2:Signal:sbas"};
  // Primary clocks are read first, whatever the order of these assignments; reading the secondary
  // ones first would give gal, bds, gps.
  cfg.clock_sync.secondary_clocks = {b};
  cfg.clock_sync.primary_clocks = {a};
  EXPECT_EQ(GNSSSignalTokens(cfg), (std::vector<std::string>{"gps", "gal", "bds"}));
}

}  // namespace
}  // namespace quorvane::config
