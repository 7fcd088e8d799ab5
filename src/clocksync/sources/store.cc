/*
 * Turns the clock_sync part of the configuration into time sources, each with an index, a hash, a
 * role and a device variant. GenerateTimeSourcesFromConfig first reserves the PTP domains in use,
 * then passes each enabled entry through corrections, profile rules and CreateSource, and files
 * the result under its hash. CreateSource also notes which protocols and device variants are
 * needed, in atomic bit masks that other threads can query. The maps must be complete before the
 * store is frozen. CheckTimeSources walks the same configuration without a store and collects
 * problems instead of stopping at the first.
 */
#include "clocksync/sources/store.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <openssl/evp.h>

#include <cassert>
#include <memory>
#include <utility>

#include "clocksync/sources/cli.h"
#include "config/access.h"
#include "interactive/registry/registry.h"
#include "logging/stdout_sink.h"

namespace quorvane::sources {
namespace {

// The length prefix keeps neighbouring fields apart: "ab", "c" gives 2:ab1:c while "a", "bc" gives
// 1:a2:bc, so the hashed input differs.
void AddField(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out.append(field);
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Accepts one alias besides the table names. The search starts at 1, so "generic" is not a valid
// protocol name, and -1 means no match.
int VariantByName(std::string_view name) {
  if (name == "quorvane_halvecta_mini") return DV_QUORVANE_OPEN_HALVECTA_MINI;
  for (int v = DV_MINIQRX_HALVECTA; v < kDeviceVariantCount; ++v) {
    if (DeviceVariantName[v] == name) return v;
  }
  return -1;
}

}  // namespace

// Splits a protocol name into a protocol code and a board variant. Boards count as NMEA, so
// "ocp_timecard" gives {NMEA, 2}; "fallback" becomes an oscillator; "unknown" and "ptp+velmesh"
// are errors although they stand in the name table.
Result<SourceKind> ClassifyProtocol(std::string_view p) {
  for (int code : {PTP, NTP, PPS, NMEA, PHC, OSCILLATOR}) {
    if (p == ProtocolName[code]) return SourceKind{code, DV_GENERIC};
  }
  if (p == ProtocolName[FALLBACK]) return SourceKind{OSCILLATOR, DV_GENERIC};
  if (int v = VariantByName(p); v > 0) return SourceKind{NMEA, v};
  return MakeError("Unknown time source protocol: {}", p);
}

// Shared by the store, which logs each report, and CheckTimeSources, which collects them.
void RemoveUnsupportedPTPSettings(config::ClockConfig& c,
                                  const std::function<void(std::string_view)>& report) {
  if (c.use_layer2) {
    report("PTP-over-ethernet (L2) is not supported on Windows. Reverting to PTP over IP/UDP (L4)");
    c.use_layer2 = false;
  }
  if (!c.interface.empty()) {
    // Must run before the clear, since the text quotes the interface.
    report(
        fmt::format("Specifying interface is not supported on Windows. Removing {}", c.interface));
    c.interface.clear();
  }
}

// An empty table is an error only for the two unicast-only profiles, which have no other way to
// find a master.
Status CheckUnicastMasters(const config::ClockConfig& c) {
  if (!c.unicast_master_table.empty()) return OkStatus();
  if (c.profile == "G.8275.2") {
    return MakeError(
        "G.8275.2: unicast only but unicast_master_table is empty. Heading for the exit...");
  }
  if (c.profile == "G.8265.1") {
    return MakeError(
        "G.8265.1: unicast only but unicast_master_table is empty. Heading for the exit.");
  }
  return OkStatus();
}

SourceFindings CheckTimeSources(const config::Config& cfg,
                                const std::function<Status(const std::string&)>& interface_known) {
  SourceFindings out;
  const auto& cs = cfg.clock_sync;
  for (const auto& [name, list] : {std::pair{"primary_clocks", &cs.primary_clocks},
                                   std::pair{"secondary_clocks", &cs.secondary_clocks}}) {
    for (size_t i = 0; i < list->size(); ++i) {
      const config::ClockConfig& entry = (*list)[i];
      if (entry.disable) continue;
      // i also counts disabled entries, so the key names the entry's real position in its list,
      // starting at 0.
      const std::string key = fmt::format("quorvane.clock_sync.{}.{}", name, i);
      auto fatal = [&](std::string text) { out.fatal.push_back({key, std::move(text)}); };
      // The same steps as GenerateList and CreateSource, in their order.
      config::ClockConfig c = entry;
      if (c.protocol == ProtocolName[PTP]) {
        RemoveUnsupportedPTPSettings(c, [&](std::string_view text) {
          // The view may point at a temporary string of the caller, so the text is copied.
          out.corrected.push_back({key, std::string(text)});
        });
        if (Status st = CheckUnicastMasters(c); !st.ok()) fatal(st.message());
      }
      if (auto kind = ClassifyProtocol(c.protocol); !kind.ok()) fatal(kind.message());
      if (!c.interface.empty()) {
        if (Status st = interface_known(c.interface); !st.ok()) {
          fatal(fmt::format("Unknown interface: {} - {}", c.interface, st.message()));
        }
      }
    }
  }
  return out;
}

std::string HexHash(const ConfigHash& hash) {
  std::string out;
  for (std::uint8_t b : hash) out += fmt::format("{:02x}", b);
  return out;
}

// Settings left out here, such as the intervals, the profile and the baud rate, do not tell
// sources apart: of two entries that differ only there, the later replaces the earlier in
// sources_. The field order is part of the input, so reordering the calls changes the hashes.
ConfigHash HashClockConfig(const config::ClockConfig& c) {
  std::string input;
  AddField(input, c.protocol);
  AddField(input, c.ip);
  AddField(input, Join(c.unicast_master_table, ":"));
  AddField(input, std::to_string(c.domain));
  AddField(input, c.device);
  AddField(input, c.interface);
  AddField(input, std::to_string(c.pin));
  // The index setting of the entry, not the number from GetNewIndex, which would make equal
  // entries hash differently.
  AddField(input, std::to_string(c.index));

  ConfigHash out{};
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), input.data(), input.size()) == 1 &&
            EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == out.size();
  // SHA-1 is always present in the default provider; a failure here is a broken installation,
  // and keying every source by the same zero hash would silently merge them.
  if (!ok) logging::PanicLogger().Critical("SHA-1 is not available");
  return out;
}

// The name having an index is what decides success. If getifaddrs fails, the result is still
// returned, but without the up flag and hardware address filled in.
Result<NetInterface> LookupInterface(const std::string& name) {
  unsigned index = if_nametoindex(name.c_str());
  if (index == 0) return MakeError("no such network interface");
  NetInterface info;
  info.name = name;
  info.index = index;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    // An interface can appear several times, once per address, so the loop goes on after a match;
    // the hardware address comes only with the AF_PACKET record.
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_name == nullptr || name != a->ifa_name) continue;
      if (a->ifa_flags & IFF_UP) info.up = true;
      if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_PACKET) {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        info.hardware_addr.assign(reinterpret_cast<const char*>(ll->sll_addr), ll->sll_halen);
      }
    }
    freeifaddrs(list);
  }
  return info;
}

TimeSourceStore::TimeSourceStore(const config::Config& config, logging::Logger logger,
                                 InterfaceLookup lookup)
    : config_(config), logger_(std::move(logger)), lookup_(std::move(lookup)) {
  // Auto-discovery needs the PTP controller even when no PTP source is configured.
  if (config_.clock_sync.advanced.ptp_tuning.auto_discover_enabled) EnableClockProtocol(PTP);
}

int TimeSourceStore::GetNewIndex() {
  std::lock_guard lk(index_mu_);
  return ++index_;
}

// One bit per code: PTP (1) sets the mask value 2, NTP (2) the value 4. fetch_or keeps bits that
// other threads set at the same time.
void TimeSourceStore::EnableClockProtocol(int protocol) {
  enabled_protocols_.fetch_or(1u << protocol, std::memory_order_acq_rel);
}

void TimeSourceStore::EnableDeviceVariant(int variant) {
  enabled_device_variants_.fetch_or(1u << variant, std::memory_order_acq_rel);
}

bool TimeSourceStore::IsClockProtocolEnabled(int protocol) const {
  // Shifting a 32-bit value by 32 or more, or by a negative amount, is undefined.
  if (protocol < 0 || protocol >= 32) return false;
  return (enabled_protocols_.load(std::memory_order_acquire) >> protocol) & 1u;
}

bool TimeSourceStore::IsDeviceVariantEnabled(int variant) const {
  if (variant < 0 || variant >= 32) return false;
  return (enabled_device_variants_.load(std::memory_order_acquire) >> variant) & 1u;
}

// With NDEBUG defined the assert compiles to nothing, so writers must keep to the order
// themselves.
void TimeSourceStore::AssertNotFrozen() const {
  // The maps are read without locks once the controllers run; a write after that is a bug.
  assert(!frozen_.load(std::memory_order_acquire) && "time-source store written after freeze");
}

void TimeSourceStore::GenerateTimeSourcesFromConfig() {
  AssertNotFrozen();
  const auto& cs = config_.clock_sync;
  // Reserves the configured domains of both lists before any profile assigns one. If a secondary
  // asks for 44, a G.8275.2 primary without a domain gets 45, provided that is free. Domain 0
  // counts as not set.
  for (const auto* list : {&cs.primary_clocks, &cs.secondary_clocks}) {
    for (const config::ClockConfig& c : *list) {
      if (c.protocol == ProtocolName[PTP] && c.domain != 0) ptp_domain_map_[c.domain] = c;
    }
  }
  GenerateList(cs.primary_clocks, PRIMARY);
  GenerateList(cs.secondary_clocks, SECONDARY);
}

void TimeSourceStore::GenerateList(const std::vector<config::ClockConfig>& list, int clock_type) {
  for (const config::ClockConfig& entry : list) {
    if (entry.disable) continue;
    config::ClockConfig c = entry;
    if (c.protocol == ProtocolName[PTP]) {
      RemoveUnsupportedPTPSettings(c, [this](std::string_view text) { logger_.Error(text); });
      if (!c.profile.empty()) AdjustForProfile(c);
    }
    TimeSourceConfiguration ts = CreateSource(GetNewIndex(), clock_type, c);
    // The key is read before the assignment moves ts, so config_hash is still intact.
    sources_[ts.config_hash] = std::move(ts);
  }
}

// Builds one source, logs it and switches on what it needs, but leaves entering it in sources_ to
// GenerateList. An entry without an interface writes to none of the maps, so AutoCreatePTPSource
// does not run into the freeze check here.
TimeSourceConfiguration TimeSourceStore::CreateSource(int index, int clock_type,
                                                      const config::ClockConfig& c) {
  TimeSourceConfiguration ts;
  ts.external_clock_config = c;
  ts.config_hash = HashClockConfig(c);
  ts.index = index;
  ts.clock_type = clock_type;

  const std::string& p = c.protocol;
  Result<SourceKind> kind = ClassifyProtocol(p);
  // kind is dereferenced right below, so this relies on Critical not returning.
  if (!kind.ok()) logger_.Critical(kind.message());
  const int protocol = kind->protocol;
  const int variant = kind->variant;

  std::string desc;
  if (protocol == PTP) {
    if (c.use_layer2) {
      desc = fmt::format("Index {}. Protocol: {}. Domain: {}. Using layer 2", index, p, c.domain);
    } else {
      desc = fmt::format("Index {}. Protocol: {}. Domain: {}.", index, p, c.domain);
      if (!c.unicast_master_table.empty()) {
        desc += " Unicast master table: " + Join(c.unicast_master_table, ", ");
      }
    }
  } else if (protocol == NTP) {
    desc = fmt::format("Index {}. Protocol: {}. Host(s): {}", index, p, c.ip);
  } else if (protocol == PPS) {
    desc = fmt::format("Index {}. Protocol: {}. Interface: {}/{}/{}", index, p, c.interface, c.pin,
                       c.index);
  } else if (protocol == NMEA && variant == DV_GENERIC) {
    desc =
        fmt::format("Index {}. Protocol: {}. DeviceName: {}. Baud {}", index, p, c.device, c.baud);
  } else if (protocol == PHC) {
    desc = fmt::format("Index {}. Protocol: {}. DeviceName: {}", index, p, c.device);
  } else if (protocol == OSCILLATOR) {
    const auto& in = c.pps.input;
    const auto& out = c.pps.output;
    desc = fmt::format("Index {}. Protocol: {}. Config: in/{}/{}/{}-out/{}/{}/{}", index,
                       ProtocolName[OSCILLATOR], in.interface, in.pin, in.index, out.interface,
                       out.pin, out.index);
  } else {
    const int v = variant;
    std::string_view name = DeviceVariantName[v];
    std::string_view nmea = ProtocolName[NMEA];
    switch (v) {
      case DV_MINIQRX_HALVECTA:
      case DV_QUORVANE_OPEN_HALVECTA_MINI:
        desc = fmt::format("Index {}. Protocol: {} ({}). DeviceName: {}. Baud {}", index, nmea,
                           name, c.device, c.baud);
        break;
      case DV_OCP_TIMECARD:
        desc =
            fmt::format("Index {}. Protocol: {} ({}). Device Directory: /sys/class/timecard/ocp{}.",
                        index, nmea, name, c.ocp_device);
        break;
      // Variants 4 to 8 arrive here, the ones with a non-empty entry in kDeviceVariantURI.
      default:
        desc = fmt::format("Index {}. Protocol: {} ({})", index, nmea, name);
        if (v == DV_QUORVANE_OPEN_HALVECTA_MINI_PT || v == DV_QUORVANE_OPEN_CORVEX_MINI_PT_V3) {
          if (!c.device.empty()) desc += fmt::format(". DeviceName: {}", c.device);
          if (c.baud != 0) desc += fmt::format(". Baud {}", c.baud);
        }
        ts.uri = std::string(kDeviceVariantURI[v]);
        break;
    }
  }
  ts.device_variant = variant;

  logger_.Info("Time source created: {}", desc);

  EnableClockProtocol(protocol);
  // An oscillator source carries pps.input and pps.output, so PPS is enabled even when no entry
  // names it.
  if (protocol == OSCILLATOR) EnableClockProtocol(PPS);
  if (variant > DV_GENERIC) EnableDeviceVariant(variant);

  bool peer_delay = c.delay_strategy == "p2p";
  if (peer_delay) peer_delay_multicast_.store(true, std::memory_order_release);
  if (!c.interface.empty()) {
    Result<NetInterface> iface = lookup_(c.interface);
    if (!iface.ok()) {
      logger_.Error("Couldn't find interface {}: {}", c.interface, iface.message());
      std::string text = fmt::format("Unknown interface: {} - {}", c.interface, iface.message());
      logging::WriteStdout(text + "\n");
      logger_.Critical(text);
    }
    // The first source on an interface adds it; later ones find it there and skip the write, and
    // with it the freeze check.
    if (!multicast_ifnames_.contains(c.interface)) {
      AssertNotFrozen();
      multicast_ifnames_.emplace(c.interface, MulticastIface{std::move(*iface), peer_delay});
    }
  }
  return ts;
}

std::optional<TimeSourceConfiguration> TimeSourceStore::AutoCreatePTPSource(std::uint8_t domain) {
  int index = GetNewIndex();
  // Indexes are shared with the configured sources, and the one drawn is not given back on
  // refusal, so once the limit is reached later calls are refused too.
  if (index >= kMaxAutoIndex) {
    logger_.Warn("Unable to auto discover new timesource in domain {}. Too many timesources exist",
                 domain);
    return std::nullopt;
  }
  config::ClockConfig c;
  c.protocol = std::string(ProtocolName[PTP]);
  c.domain = domain;
  // One Announce every 2 seconds; Sync and Delay_Req at -4 run 16 times per second.
  c.announce_interval = 1;
  c.sync_interval = -4;
  c.delayrequest_interval = -4;
  return CreateSource(index, SECONDARY, c);
}

TimeSourceStore& GetStore() {
  // A function-local static is initialised once even with concurrent callers, so the command is
  // registered once. Nothing called from the initialiser may call GetStore itself. The command
  // keeps a reference to the store, which therefore must not be deleted.
  static TimeSourceStore* const store = [] {
    auto* s = new TimeSourceStore(config::GetAppConfig());  // lives until the process ends
    RegisterConfigurationCommands(registry::GetRegistry(), *s);
    return s;
  }();
  return *store;
}

}  // namespace quorvane::sources
