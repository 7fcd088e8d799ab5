/*
 * Builds the JSON bodies of the telemetry and inventory reports from the source callbacks.
 * CollectTelemetry takes the servo snapshot first, because its validity decides which other values
 * are asked for, then adds receiver, holdover, security and temperature data and serialises the
 * result. CollectInventory merges receiver identities into the host report before converting it.
 * An unset callback counts as a source with nothing to report. Most optional values are expressed
 * by leaving their key out, so a reader must treat a missing key as "not known" or "empty", not as
 * false.
 */
#include "configsync/reports.h"

#include <nlohmann/json.hpp>

#include "common/gofmt.h"
#include "common/json_writer.h"
#include "hostinfo/temperature/temperature.h"

namespace quorvane::configsync {
namespace {

using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::json;

std::string Time(TimePoint t) { return FormatRFC3339Nano(t); }

OrderedJson PPPJson(const TelemetryPPPReceiver& r) {
  OrderedJson o;
  o["uri"] = r.uri;
  o["device_id"] = r.device_id;
  o["source"] = r.source;
  if (r.applied) {
    OrderedJson a;
    a["day"] = r.applied->day;
    a["product_tier"] = r.applied->tier;
    a["verdict"] = r.applied->verdict;
    a["applied_at"] = Time(r.applied->applied_at);
    a["hp_honoured"] = r.applied->hp_honoured;
    o["applied"] = std::move(a);
  }
  if (r.last_check) {
    OrderedJson c;
    c["checked_at"] = Time(r.last_check->checked_at);
    c["outcome"] = r.last_check->outcome;
    // A check may end without naming a product, so empty values are left out here, while the
    // `applied` object above writes its day and tier unconditionally.
    if (!r.last_check->day.empty()) c["day"] = r.last_check->day;
    if (!r.last_check->tier.empty()) c["product_tier"] = r.last_check->tier;
    o["last_check"] = std::move(c);
  }
  return o;
}

OrderedJson BandsJson(const TelemetryGNSSBands& b) {
  OrderedJson o;
  o["uri"] = b.uri;
  if (!b.device_id.empty()) o["device_id"] = b.device_id;
  o["source"] = b.source;
  o["observed_at"] = Time(b.observed_at);
  o["verdict"] = b.verdict;
  // Starting from an explicit array makes a report without systems carry [] rather than null,
  // which a default-constructed value would give.
  OrderedJson systems = OrderedJson::array();
  for (const auto& s : b.systems) {
    OrderedJson e;
    e["system"] = s.system;
    e["bands"] = s.bands;
    e["dual_sats"] = s.dual_sats;
    systems.push_back(std::move(e));
  }
  o["systems"] = std::move(systems);
  return o;
}

OrderedJson HoldoverJson(const HoldoverReport& h) {
  OrderedJson o;
  o["uri"] = h.uri;
  o["dpll"] = h.dpll;
  o["state"] = h.state;
  o["stale"] = h.stale;
  // A zero `since` marks a DPLL that was never read. Both times are then omitted, as they would
  // otherwise be printed as dates in 1970.
  if (h.since != TimePoint{}) {
    o["since"] = Time(h.since);
    o["last_read_at"] = Time(h.last_read_at);
  }
  o["since_observed"] = h.since_observed;
  return o;
}

// True when any value is true, false when some are set and none true, absent when none is set.
std::optional<bool> AnyTrue(const std::vector<SecurityReport>& reports,
                            std::optional<bool> SecurityReport::*field) {
  // The first set value turns the result from absent into a bool, and a true is kept from then on.
  // Absent, false, true gives true; absent, false gives false; absent alone stays absent.
  std::optional<bool> out;
  for (const auto& r : reports) {
    if (!(r.*field).has_value()) continue;
    out = out.value_or(false) || *(r.*field);
  }
  return out;
}

}  // namespace

// Stale and unknown entries have no vote. A fresh "locked" beside a stale "holdover" gives false,
// and if only stale entries exist the result is absent, so the telemetry body has no `holdover`
// key even though it lists the DPLLs.
std::optional<bool> HoldoverFrom(const std::vector<HoldoverReport>& reports) {
  std::optional<bool> out;
  for (const auto& r : reports) {
    if (r.stale || r.state == "unknown") continue;
    out = out.value_or(false) || r.state == "holdover";
  }
  return out;
}

std::string CollectTelemetry(const TelemetrySources& in) {
  servo::offsets::TelemetrySnapshot snap;
  if (in.snapshot) snap = in.snapshot();
  const TimePoint now = in.now ? in.now() : std::chrono::system_clock::now();

  std::optional<SatCounts> sats;
  std::map<std::string, int> by_constellation;
  // Satellite numbers accompany an offset measurement, so they are not even asked for without a
  // valid snapshot. The precise-position, band, holdover, security and temperature sources further
  // down are read either way.
  if (snap.Valid) {
    if (in.sat_counts) sats = in.sat_counts();
    if (in.sats_by_constellation) by_constellation = in.sats_by_constellation();
  }

  OrderedJson o;
  if (snap.Valid) {
    o["offset_ns"] = snap.MedianOffsetNs;
    if (!snap.SourceProtocol.empty()) o["source_protocol"] = snap.SourceProtocol;
    if (snap.SourcesActive != 0) o["sources_active"] = snap.SourcesActive;
  }
  // These two flags are written in every body. Without a valid snapshot `using_secondary` is false
  // and `steering` falls back to the configured setting.
  o["using_secondary"] = snap.Valid && snap.UsingSecondary;
  o["steering"] = snap.Valid ? snap.Steering : in.adjust_clock;
  if (sats) {
    o["sats_in_view"] = sats->in_view;
    o["sats_used"] = sats->used;
  }
  if (!by_constellation.empty()) {
    OrderedJson m;
    for (const auto& [k, v] : by_constellation) m[k] = v;  // std::map: ascending keys
    o["sats_by_constellation"] = std::move(m);
  }
  if (snap.Valid && !snap.Sources.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& s : snap.Sources) list.push_back(servo::offsets::SourceTelemetryJSON(s));
    o["sources"] = std::move(list);
  }
  if (in.ppp_reports) {
    OrderedJson list = OrderedJson::array();
    for (const auto& r : in.ppp_reports()) list.push_back(PPPJson(r));
    if (!list.empty()) o["ppp_receivers"] = std::move(list);
  }
  if (in.bands_report) {
    if (std::optional<TelemetryGNSSBands> b = in.bands_report()) {
      // The key holds an array although the source yields at most one report.
      o["gnss_bands"] = OrderedJson::array({BandsJson(*b)});
    }
  }
  std::optional<bool> holdover;
  if (in.holdover_reports) {
    // The list and the roll-up come from this one read; calling the source twice could make them
    // disagree.
    std::vector<HoldoverReport> reports = in.holdover_reports();
    OrderedJson list = OrderedJson::array();
    for (const auto& r : reports) list.push_back(HoldoverJson(r));
    if (!list.empty()) o["dpll_holdover"] = std::move(list);
    holdover = HoldoverFrom(reports);
  }
  if (holdover) o["holdover"] = *holdover;
  if (in.security_reports) {
    // Read once into a local vector: the read clears the latches, so a separate read for each flag
    // could lose the other two. A flag that no receiver has a value for is left out.
    std::vector<SecurityReport> reports = in.security_reports();
    if (auto v = AnyTrue(reports, &SecurityReport::jamming)) o["gnss_jamming"] = *v;
    if (auto v = AnyTrue(reports, &SecurityReport::spoofing)) o["gnss_spoofing"] = *v;
    if (auto v = AnyTrue(reports, &SecurityReport::osnma_failed)) o["gnss_osnma_failed"] = *v;
  }
  temperature::Reading temps = temperature::Read(in.temperature_root);
  if (temps.cpu) o["cpu_temp_c"] = *temps.cpu;
  if (!temps.sensors.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& s : temps.sensors) {
      OrderedJson e;
      e["name"] = s.name;
      e["temp_c"] = s.temp_c;
      list.push_back(std::move(e));
    }
    o["temp_sensors"] = std::move(list);
  }
  o["sampled_at"] = Time(now);
  Result<std::string> text = ToJSON(o);
  // Only NaN or infinite numbers fail, and temperatures are range-checked before they get here.
  return text.ok() ? *text : std::string("{}");
}

// Identities from the callback are appended to the receivers already in the host report, without
// removing duplicates. A failed conversion is returned to the caller, whereas CollectTelemetry
// substitutes "{}".
Result<std::string> CollectInventory(const InventorySources& in) {
  hostinventory::Report r = in.collect ? in.collect() : hostinventory::Report{};
  if (in.receiver_identities) {
    for (auto& id : in.receiver_identities()) r.gnss_receivers.push_back(std::move(id));
  }
  // Interface and receiver objects travel with their keys in ascending order (nlohmann::json
  // sorts them), like maps.
  Json interfaces = Json::array();
  for (const auto& i : r.interfaces) {
    Json o;
    o["name"] = i.name;
    if (!i.mac.empty()) o["mac"] = i.mac;
    o["hw_timestamping"] = i.hw_timestamping;
    // Presence is tested, not the value, so PHC index 0 is written; a `pps_pins` of 0, by
    // contrast, is left out.
    if (i.phc_index) o["phc_index"] = *i.phc_index;
    if (i.pps_pins != 0) o["pps_pins"] = i.pps_pins;
    if (!i.pps_device.empty()) o["pps_device"] = i.pps_device;
    o["up"] = i.up;
    if (!i.addresses.empty()) o["addresses"] = i.addresses;
    interfaces.push_back(std::move(o));
  }
  Json receivers = Json::array();
  for (const auto& g : r.gnss_receivers) {
    Json o;
    o["uri"] = g.uri;
    if (!g.protocol.empty()) o["protocol"] = g.protocol;
    if (!g.model.empty()) o["model"] = g.model;
    // Unlike protocol and model, these two keys are written even when their values are empty.
    o["device_id"] = g.device_id;
    o["sec_uniqid_hex"] = g.sec_uniqid_hex;
    receivers.push_back(std::move(o));
  }
  const TimePoint now = in.now ? in.now() : std::chrono::system_clock::now();
  // The top level keeps the order of the assignments below, unlike the sorted objects nested in
  // it, so moving a line changes the text that is sent.
  OrderedJson o;
  o["interfaces"] = std::move(interfaces);
  o["serial_ports"] = r.serial_ports;
  o["phc_devices"] = r.phc_devices;
  if (!r.product.empty()) o["product"] = r.product;
  if (!r.gnss_receiver_model.empty()) o["gnss_receiver_model"] = r.gnss_receiver_model;
  if (!r.ocp_timecards.empty()) o["ocp_timecards"] = r.ocp_timecards;
  o["sampled_at"] = Time(now);
  if (!r.primary_address.empty()) o["primary_address"] = r.primary_address;
  if (!receivers.empty()) o["gnss_receivers"] = std::move(receivers);
  if (!r.serial_number.empty()) o["serial_number"] = r.serial_number;
  return ToJSON(o);
}

}  // namespace quorvane::configsync
