// PTP profile rules, applied by the store to its own copy of each profiled PTP entry.
#include "clocksync/sources/profiles.h"

#include "clocksync/sources/store.h"

namespace quorvane::sources {

// Picks the rules by the profile text. GenerateList calls this after RemoveUnsupportedPTPSettings
// and before CreateSource, so the hash, the log line and the stored copy all see the adjusted
// values.
void TimeSourceStore::AdjustForProfile(config::ClockConfig& c) {
  // Refers to the field that some branches clear, so p must not be read after a clear().
  const std::string& p = c.profile;
  if (p == "hybrid" || p == "enterprise-draft") {
    AdjustFor_Enterprise_Draft(c);
  } else if (p == "G.8265.1") {
    AdjustFor_G_8265_1(c);
  } else if (p == "G.8275.2") {
    AdjustFor_G_8275_2(c);
  } else if (p == "G.8275.1") {
    logger_.Error(
        "G.8275.1: PTP-over-ethernet is not supported on Windows. Removing PTP profile setting.");
    c.profile.clear();
  } else if (p == "ieee-c37.238-2011" || p == "ieee-c37.238-2017") {
    logger_.Error(
        "IEEE C37.238: PTP-over-ethernet is not supported on Windows. Removing PTP profile "
        "setting.");
    c.profile.clear();
  } else if (p == "iec-ieee-61850-9-3") {
    logger_.Error(
        "IEC/IEEE 61850-9-3: PTP-over-ethernet is not supported on Windows. Removing PTP profile "
        "setting.");
    c.profile.clear();
  }
  // Any other text is left as written; the PTP engine treats it as no profile.
}

// Unlike the two telecom profiles below, this one assigns no domain and does not ask for a unicast
// master table.
void TimeSourceStore::AdjustFor_Enterprise_Draft(config::ClockConfig& c) {
  if (c.use_layer2) {
    logger_.Warn("enterprise-draft: layer 2 transport not allowed. Setting use_layer2 to false.");
    c.use_layer2 = false;
  }
  if (c.delay_strategy == "p2p") {
    logger_.Warn(
        "enterprise-draft: peer-to-peer delay strategy is not supported. Setting to end-to-end.");
    c.delay_strategy = "e2e";
  }
  if (!c.hybrid_e2e) {
    logger_.Warn(
        "enterprise-draft: Quorvane uses hybrid E2E  in this profile. Delay requests will be sent "
        "as unicast.");
    c.hybrid_e2e = true;
  }
  // Intervals are powers of two in seconds, so 0 is one Announce per second. Any other value is
  // replaced, a faster -2 as much as a slower 1.
  if (c.announce_interval != 0) {
    logger_.Warn("enterprise-draft: announce interval must be 0. Setting to 0.");
    c.announce_interval = 0;
  }
}

// Corrects one setting at a time and warns about each change. An empty master table has no usable
// substitute, so that alone is reported as critical.
void TimeSourceStore::AdjustFor_G_8275_2(config::ClockConfig& c) {
  if (c.use_layer2) {
    logger_.Warn("G.8275.2: layer 2 transport not allowed. Setting use_layer2 to false.");
    c.use_layer2 = false;
  }
  if (Status st = CheckUnicastMasters(c); !st.ok()) logger_.Critical(st.message());
  if (c.serve_multicast) {
    logger_.Warn(
        "G.8275.2: unicast only. We cannot serve multicast. Setting serve_multicast to false.");
    c.serve_multicast = false;
  }
  if (c.serve_unicast && !c.server_only) {
    logger_.Warn(
        "G.8275.2: gm OR slave_only allowed. serve_unicast is set to true, so setting server_only "
        "to true.");
    c.server_only = true;
  }
  // An interval of 1 means one message every two seconds. Only such slower rates are cut back to
  // 0; negative values, which are faster, pass.
  if (c.sync_interval > 0) {
    logger_.Warn("G.8275.2: sync interval must be less than 1. Setting to 0.");
    c.sync_interval = 0;
  }
  if (c.delayrequest_interval > 0) {
    logger_.Warn("G.8275.2: delay request interval must be less than 1. Setting to 0.");
    c.delayrequest_interval = 0;
  }
  // Same bound as Sync and Delay_Req: at least one Announce per second.
  if (c.announce_interval > 0) {
    logger_.Warn("G.8275.2: announce interval must be less than 1. Setting to 0.");
    c.announce_interval = 0;
  }
  // -3 is eight messages per second. Together with the check above, announce_interval ends up
  // within -3 to 0: 2 becomes 0 and -5 becomes -3.
  if (c.announce_interval < -3) {
    logger_.Warn("G.8275.2 announce interval must not be less than -3. Setting to -3.");
    c.announce_interval = -3;
  }
  if (c.hybrid_e2e) {
    logger_.Warn(
        "G.8275.2: hybrid E2E is meaningless in this profile. Delay requests are unicast "
        "already.");
    c.hybrid_e2e = false;
  }
  if (c.delay_strategy == "p2p") {
    logger_.Warn("G.8275.2: peer-to-peer delay strategy is not supported. Setting to end-to-end.");
    c.delay_strategy = "e2e";
  }
  // Has to come last: assigning a new domain puts a copy of c in ptp_domain_map_, and a correction
  // made after that would be missing from the copy.
  AssignProfileDomain(c, G_8275_2, "G.8275.2", kG8275_2Domains);
}

// Same pattern as G.8275.2 with looser caps, but server_only and hybrid_e2e stay as configured.
void TimeSourceStore::AdjustFor_G_8265_1(config::ClockConfig& c) {
  if (c.use_layer2) {
    logger_.Warn("G.8265.1: layer 2 ptp not allowed. Setting use_layer2 to false.");
    c.use_layer2 = false;
  }
  if (Status st = CheckUnicastMasters(c); !st.ok()) logger_.Critical(st.message());
  if (c.serve_multicast) {
    logger_.Warn(
        "G.8265.1: only unicast allow. Cannot serve multicast. Setting serve_multicast to false.");
    c.serve_multicast = false;
  }
  // The cap of 4 allows one message every 16 seconds.
  if (c.sync_interval > 4) {
    logger_.Warn("G.8265.1: sync interval must be less than 5. Setting to 4.");
    c.sync_interval = 4;
  }
  if (c.delayrequest_interval > 4) {
    logger_.Warn("G.8265.1: delay request interval must be less than 5. Setting to 4.");
    c.delayrequest_interval = 4;
  }
  if (c.announce_interval > 4) {
    logger_.Warn("G.8265.1: announce interval must be less than 5. Setting to 4.");
    c.announce_interval = 4;
  }
  if (c.announce_interval < -3) {
    logger_.Warn("G.8265.1: announce interval must not be less than -3. Setting to -3.");
    c.announce_interval = -3;
  }
  if (c.hybrid_e2e) {
    // Only a warning: the setting is harmless here and stays as configured.
    logger_.Warn(
        "G.8265.1: hybrid E2E is meaningless in this profile. Delay requests are unicast "
        "already.");
  }
  if (c.delay_strategy == "p2p") {
    logger_.Warn("G.8265.1: peer-to-peer delay strategy is not supported. Setting to end-to-end.");
    c.delay_strategy = "e2e";
  }
  AssignProfileDomain(c, G_8265_1, "G.8265.1", kG8265_1Domains);
}

// Moves c into the profile's domain range if it is outside, and records the new domain as taken. A
// domain already in range is kept; 0 lies outside both ranges passed in here, so an entry without
// a domain is given one if any is free.
void TimeSourceStore::AssignProfileDomain(config::ClockConfig& c, int profile,
                                          std::string_view name, DomainRange range) {
  if (c.domain >= range.first && c.domain <= range.last) return;
  AssertNotFrozen();
  std::optional<std::uint8_t> next = GetNextAvailablePTPAutoDomain(profile);
  if (!next) {
    // Taking a domain outside the range, or one another entry uses, would be worse than
    // running in the configured domain.
    logger_.Warn("{}: no free domain left in {}-{}. Keeping domain {}", name, range.first,
                 range.last, c.domain);
    return;
  }
  if (c.domain != 0) {
    logger_.Warn("{}: only domains {}-{} are supported. Assigning domain {}", name, range.first,
                 range.last, *next);
    // The number given up no longer counts as used. Domain 50 under G.8265.1, for instance, moves
    // to 4 if that is free, and 50 lies in the G.8275.2 range.
    ptp_domain_map_.erase(c.domain);
  } else {
    logger_.Info("{}: assigning domain {}", name, *next);
  }
  c.domain = *next;
  ptp_domain_map_[*next] = c;
}

// Scans upwards from the profile's counter to the first domain absent from ptp_domain_map_. With 4
// and 5 taken, G.8265.1 gets 6. The counter does not go back, so a domain released below it is not
// offered again.
std::optional<std::uint8_t> TimeSourceStore::GetNextAvailablePTPAutoDomain(int profile) {
  int* counter = nullptr;
  DomainRange range;
  switch (profile) {
    case G_8265_1:
      counter = &auto_domains_.g_8265_1;
      range = kG8265_1Domains;
      break;
    case G_8275_1:
      counter = &auto_domains_.g_8275_1;
      range = kG8275_1Domains;
      break;
    case G_8275_2:
      counter = &auto_domains_.g_8275_2;
      range = kG8275_2Domains;
      break;
    default:
      return std::nullopt;
  }
  // The counter stays at the domain it returns; the next search skips it because the caller
  // enters that domain in the map.
  while (*counter <= range.last && ptp_domain_map_.contains(static_cast<std::uint8_t>(*counter))) {
    ++*counter;
  }
  // Once past the end the counter stays there, and later calls for this profile fail too.
  if (*counter > range.last) return std::nullopt;
  return static_cast<std::uint8_t>(*counter);
}

}  // namespace quorvane::sources
