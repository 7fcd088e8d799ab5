/*
 * Adapts what the gnss layer reports about receivers to the plain structs that the telemetry and
 * inventory collectors read. Each helper asks that layer for its current values and copies them
 * field by field, keeping absent values absent where the target type can express it.
 * AddReceiverSources only stores the helpers in the std::function slots of the source structs.
 * Nothing is read until CollectTelemetry or CollectInventory calls a slot, so every report sees
 * values from its own moment.
 */
#include "configsync/receiver_sources.h"

#include <chrono>

#include "clocksync/clients/gnss/reports.h"

namespace quorvane::configsync {
namespace {

// Missing counts stay absent rather than becoming 0 and 0, so the telemetry body omits both keys
// instead of claiming that no satellite is in view.
std::optional<SatCounts> ReceiverSatCounts() {
  std::optional<gnss::SatCount> c = gnss::GnssSatCounts();
  if (!c) return std::nullopt;
  return SatCounts{c->in_view, c->used};
}

// An absent map and an empty one come out alike here; CollectTelemetry leaves the key out for
// both.
std::map<std::string, int> ReceiverSatsByConstellation() {
  return gnss::GnssSatsByConstellation().value_or(std::map<std::string, int>{});
}

std::vector<TelemetryPPPReceiver> ReceiverPPPReports(const std::string& position_path) {
  std::vector<TelemetryPPPReceiver> out;
  for (const gnss::PPPReport& r : gnss::PPPReports(position_path)) {
    TelemetryPPPReceiver t;
    t.uri = r.Uri;
    t.device_id = r.DeviceID;
    t.source = r.Source;
    // `applied` and `last_check` are copied independently, since either may be set without the
    // other; PPPJson writes an object just for the ones set here.
    if (r.Applied) {
      t.applied = TelemetryPPPApplied{.day = r.Applied->Day,
                                      .tier = r.Applied->Tier,
                                      .verdict = r.Applied->Verdict,
                                      .applied_at = r.Applied->AppliedAt,
                                      .hp_honoured = r.Applied->HighPrecisionHonoured};
    }
    if (r.LastCheck) {
      t.last_check = TelemetryPPPCheck{.checked_at = r.LastCheck->CheckedAt,
                                       .outcome = r.LastCheck->Outcome,
                                       .day = r.LastCheck->Day,
                                       .tier = r.LastCheck->Tier};
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<TelemetryGNSSBands> ReceiverBandsReport(Clock& clock) {
  std::optional<gnss::GNSSBandsReport> r = gnss::GnssBandsReport(clock.WallNow());
  if (!r) return std::nullopt;
  TelemetryGNSSBands t;
  t.uri = r->Uri;
  t.device_id = r->DeviceID;
  t.source = r->Source;
  t.observed_at = r->ObservedAt;
  t.verdict = r->Verdict;
  for (const gnss::GNSSBandsSystem& s : r->Systems) {
    t.systems.push_back({.system = s.System, .bands = s.Bands, .dual_sats = s.DualSats});
  }
  return t;
}

// The optionals are copied unchanged, so AnyTrue can still tell "no value" from false. Because
// reading clears the latches, a second caller would take alarms away from the telemetry body.
std::vector<SecurityReport> ReceiverSecurityReports() {
  std::vector<SecurityReport> out;
  for (const gnss::SecurityReport& r : gnss::SecurityReports()) {
    out.push_back({.jamming = r.Jamming, .spoofing = r.Spoofing, .osnma_failed = r.OSNMAFailed});
  }
  return out;
}

std::vector<hostinventory::GNSSReceiver> ReceiverIdentities() {
  std::vector<hostinventory::GNSSReceiver> out;
  for (const gnss::ReceiverIdentity& id : gnss::ReceiverIdentities()) {
    out.push_back({.uri = id.Uri,
                   .protocol = id.Protocol,
                   .model = id.Model,
                   .device_id = id.DeviceID,
                   .sec_uniqid_hex = id.SecUniqIDHex});
  }
  return out;
}

}  // namespace

void AddReceiverSources(TelemetrySources& src, Clock& clock, std::string position_path) {
  src.sat_counts = ReceiverSatCounts;
  src.sats_by_constellation = ReceiverSatsByConstellation;
  // The closure owns its copy of the path, whereas the next one holds `clock` by reference.
  src.ppp_reports = [path = std::move(position_path)] { return ReceiverPPPReports(path); };
  src.bands_report = [&clock] { return ReceiverBandsReport(clock); };
  src.security_reports = ReceiverSecurityReports;
}

void AddReceiverSources(InventorySources& src) { src.receiver_identities = ReceiverIdentities; }

}  // namespace quorvane::configsync
