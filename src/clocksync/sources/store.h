// The time-source store: the configured primary and secondary clocks turned into stored
// time-source configurations, keyed by a hash of their identifying keys, numbered, classified by
// protocol and device variant, and checked against what this platform supports.
//
// The store is filled once on the start-up task before any protocol controller starts; after
// Freeze() the source and multicast-interface maps are read without locks. The enabled sets are
// atomic bit masks because auto-discovery may still mark PTP while others read them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "clocksync/sources/codes.h"
#include "clocksync/sources/profiles.h"
#include "common/result.h"
#include "config/config.h"
#include "logging/logger.h"

namespace quorvane::sources {

// SHA-1 digest of a source's identifying keys.
using ConfigHash = std::array<std::uint8_t, 20>;

std::string HexHash(const ConfigHash& hash);

// The identifying keys of a clock entry: protocol, ip, the unicast master table, domain, device,
// interface, pin and the entry's own index key. Each field enters the digest length-prefixed, so
// no two different key sets can produce the same input bytes.
ConfigHash HashClockConfig(const config::ClockConfig& c);

struct TimeSourceConfiguration {
  config::ClockConfig external_clock_config;  // the entry as adjusted by the store
  ConfigHash config_hash{};
  int index = 0;
  int clock_type = 0;  // PRIMARY or SECONDARY
  std::string uri;     // board variants 4 to 8 only
  int device_variant = DV_GENERIC;

  const std::string& GetURI() const { return uri; }
  const TimeSourceConfiguration& GetTimeSourceConfiguration() const { return *this; }
};

// An operating-system network interface as the PTP engine needs it.
struct NetInterface {
  std::string name;
  unsigned index = 0;
  bool up = false;
  std::string hardware_addr;  // raw bytes of the MAC address; empty when the interface has none
};

struct MulticastIface {
  NetInterface iface;
  bool peer_delay = false;
};

// Looks an interface up by name (if_nametoindex, then getifaddrs for flags and MAC).
using InterfaceLookup = std::function<Result<NetInterface>(const std::string& name)>;
Result<NetInterface> LookupInterface(const std::string& name);

// The protocol code and board variant that a `protocol` text names.
struct SourceKind {
  int protocol = UNKNOWN;
  int variant = DV_GENERIC;
};
// Fails with "Unknown time source protocol: <text>", the text the store ends the process with.
Result<SourceKind> ClassifyProtocol(std::string_view protocol);

// Clears the settings of a "ptp" entry that this platform cannot honour (layer 2, a bound
// interface), reporting each through `report`.
void RemoveUnsupportedPTPSettings(config::ClockConfig& c,
                                  const std::function<void(std::string_view)>& report);

// The unicast-only profiles cannot run without a master table; the error is the text the store
// ends the process with.
Status CheckUnicastMasters(const config::ClockConfig& c);

// What the store would do with the configured sources, worked out without making a store: the
// texts it would end the process with (`fatal`) and the corrections it would log (`corrected`),
// each with the entry's dotted key. `interface_known` tells whether the system has an interface
// of that name (an error gives the reason). Generation runs the same rules, one entry at a time.
struct SourceFinding {
  std::string key;  // e.g. quorvane.clock_sync.primary_clocks.0
  std::string text;
};
struct SourceFindings {
  std::vector<SourceFinding> fatal;
  std::vector<SourceFinding> corrected;
};
SourceFindings CheckTimeSources(const config::Config& cfg,
                                const std::function<Status(const std::string&)>& interface_known);

class TimeSourceStore {
 public:
  // Auto-discovery refuses to number a source at or beyond this index.
  static constexpr int kMaxAutoIndex = 10;

  // `config` is read by GenerateTimeSourcesFromConfig and must outlive the store.
  explicit TimeSourceStore(const config::Config& config,
                           logging::Logger logger = logging::NewLogger("Sources/Store"),
                           InterfaceLookup lookup = LookupInterface);
  TimeSourceStore(const TimeSourceStore&) = delete;
  TimeSourceStore& operator=(const TimeSourceStore&) = delete;

  // Builds every configured source; called once on the start-up task. Ends the process through
  // Critical on an unknown protocol or an interface the system does not know.
  void GenerateTimeSourcesFromConfig();

  // Classifies one entry and records its protocol, variant and interface facts; does not store
  // the result.
  TimeSourceConfiguration CreateSource(int index, int clock_type, const config::ClockConfig& c);

  // A new secondary PTP source for a domain heard by auto-discovery, or nullopt when the store
  // is full (the index still advances).
  std::optional<TimeSourceConfiguration> AutoCreatePTPSource(std::uint8_t domain);

  int GetNewIndex();

  bool IsClockProtocolEnabled(int protocol) const;
  bool IsDeviceVariantEnabled(int variant) const;
  bool IsPTPPeerDelayMulticastEnabled() const {
    return peer_delay_multicast_.load(std::memory_order_acquire);
  }

  // Read-only once the store is frozen (the start-up controller freezes it after generation).
  const std::map<ConfigHash, TimeSourceConfiguration>& GetSources() const { return sources_; }
  const std::map<std::string, MulticastIface>& MulticastIfnames() const {
    return multicast_ifnames_;
  }
  // The PTP entry that claims each non-zero domain (a later entry wins).
  const std::map<std::uint8_t, config::ClockConfig>& PTPDomainMap() const {
    return ptp_domain_map_;
  }

  // Marks the end of generation: the maps above must not change afterwards.
  void Freeze() { frozen_.store(true, std::memory_order_release); }

  // PTP profile rules (profiles.cc), run during generation on the store's own copy of a "ptp"
  // entry with a non-empty `profile`. Forbidden settings are corrected with a warning, profiles
  // this platform cannot run are removed with an error, and the telecom profiles get a domain
  // from their range. An empty master table under a unicast-only profile ends the process.
  void AdjustForProfile(config::ClockConfig& c);
  void AdjustFor_Enterprise_Draft(config::ClockConfig& c);
  void AdjustFor_G_8275_2(config::ClockConfig& c);
  void AdjustFor_G_8265_1(config::ClockConfig& c);

  // The next domain of the profile's range that no PTP entry uses, starting at the profile's
  // counter; none when the range is used up.
  std::optional<std::uint8_t> GetNextAvailablePTPAutoDomain(int profile);

  // The text of "show configuration timesources" (cli.cc): one block per stored source, in
  // index order.
  std::string GetSourcesForCLI() const;

 private:
  void GenerateList(const std::vector<config::ClockConfig>& list, int clock_type);
  void EnableClockProtocol(int protocol);
  void EnableDeviceVariant(int variant);
  void AddMulticastInterface(const config::ClockConfig& c, bool peer_delay);
  void AssertNotFrozen() const;
  void AssignProfileDomain(config::ClockConfig& c, int profile, std::string_view name,
                           DomainRange range);

  const config::Config& config_;
  logging::Logger logger_;
  InterfaceLookup lookup_;

  std::atomic<std::uint32_t> enabled_protocols_{0};
  std::atomic<std::uint32_t> enabled_device_variants_{0};
  std::atomic<bool> peer_delay_multicast_{false};
  std::atomic<bool> frozen_{false};

  std::mutex index_mu_;  // guards index_
  int index_ = 0;

  std::map<ConfigHash, TimeSourceConfiguration> sources_;
  std::map<std::string, MulticastIface> multicast_ifnames_;
  std::map<std::uint8_t, config::ClockConfig> ptp_domain_map_;
  AutoDomains auto_domains_;  // written only during generation
};

// The process-wide store over the live configuration, made on first call. When auto-discovery is
// on, PTP is marked enabled at once. Making it registers "show configuration timesources" in the
// process-wide command registry.
TimeSourceStore& GetStore();

}  // namespace quorvane::sources
