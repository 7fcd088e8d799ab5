/*
 * Collects what the registered receivers know and turns it into band, precise-position, security
 * and identity reports. Registration code fills three maps keyed by Uri; the list readers copy
 * from a map under its lock and, where devices are involved, query them only after letting go. The
 * band and satellite-count readers bypass the maps and ask whichever device GnssClient returns.
 * Saved-position JSON joins the device state only in the precise-position reports. A stored
 * identity that is new or changed also triggers a single process-wide listener.
 */
#include "clocksync/clients/gnss/reports.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "common/gofmt.h"
#include "common/read_file.h"

namespace quorvane::gnss {
namespace {

// The registries. Their locks are held only while a list is copied, never with a receiver's own
// locks, so readers never nest them.
struct Registries {
  std::mutex identities_mu;
  std::map<std::string, ReceiverIdentity> identities;
  // Held while the listener is replaced or runs (never with identities_mu): once a caller has
  // cleared it, no call into the old listener is still in flight, so its owner may go away.
  std::mutex listener_mu;
  // May be empty. It runs with listener_mu held, so it must not replace itself or store a changed
  // identity: either would lock the same non-recursive mutex again.
  std::function<void()> on_change;

  std::mutex ppp_mu;
  std::map<std::string, std::shared_ptr<UbloxGNSSDevice>> ppp;

  std::mutex security_mu;
  std::map<std::string, std::shared_ptr<UbloxGNSSDevice>> security;
};

// A function-local static is built on first use, so code that registers during static
// initialisation finds the maps ready.
Registries& Reg() {
  static Registries r;
  return r;
}

// Per system: the distinct u-blox signal IDs counted, and per RINEX band the satellites seen.
struct SystemObservation {
  std::vector<uint8_t> signal_ids;
  // Sets, so a satellite tracked on two signals of one band counts once for that band.
  std::map<char, std::set<uint8_t>> band_sats;
};
struct Observation {
  std::string source;
  TimePoint at{};
  std::map<uint8_t, SystemObservation> systems;  // by GnssID value
};

// Adds one measurement to its system. A signal with a RINEX code also records the satellite under
// the code's band; one without can at most add its signal ID.
void Count(Observation& o, ubx::GnssID gnss, uint8_t sv, uint8_t sig, bool coded_only) {
  const std::optional<ubx::RinexSignal> code = ubx::RinexCode(gnss, sig);
  // Must come before the lookup in systems, which creates the entry: a skipped signal would
  // otherwise leave an empty system in the report.
  if (coded_only && !code) return;
  SystemObservation& s = o.systems[static_cast<uint8_t>(gnss)];
  if (std::find(s.signal_ids.begin(), s.signal_ids.end(), sig) == s.signal_ids.end()) {
    s.signal_ids.push_back(sig);
  }
  if (code) s.band_sats[code->Band].insert(sv);
}

// Picks one source and never mixes the two. A fresh rawx wins even when it holds no measurements;
// the result then has no systems and ends as a "fail" verdict, not as a fall back to nav_sig.
std::optional<Observation> CurrentObservedSignals(const UbloxGNSSDevice& device, TimePoint now) {
  const UbloxGNSSDevice::RawxState rawx = device.Rawx();
  // The limit is exclusive: an age of 119 s passes and 120 s is stale. A timestamp later than now
  // gives a negative age and passes.
  if (rawx.at && now - *rawx.at < kBandsStaleAfter) {
    Observation o{"rawx", *rawx.at, {}};
    if (rawx.payload) {
      // Every measurement counts: a system with uncoded signals only is listed without bands.
      for (const ubx::UbxRawxMeas& m : rawx.payload->Meas) {
        Count(o, m.GnssId, m.SvId, m.SigId, /*coded_only=*/false);
      }
    }
    for (auto& [id, s] : o.systems) std::sort(s.signal_ids.begin(), s.signal_ids.end());
    return o;
  }
  const UbloxGNSSDevice::NavSigState sig = device.NavSig();
  if (sig.payload && sig.at && now - *sig.at < kBandsStaleAfter) {
    Observation o{"nav_sig", *sig.at, {}};
    for (const ubx::UbxNavSignal& s : sig.payload->Sigs) {
      // Weaker signals are dropped, so a band counts only for satellites whose signal reached this
      // quality level.
      if (s.QualityInd < ubx::QualityCodeCarrierLockedFive) continue;
      Count(o, s.GnssId, s.SvId, s.SigId, /*coded_only=*/true);
    }
    return o;
  }
  return std::nullopt;
}

// Folds two latches into three states. Yes wins when both were set since the last read, and
// nullopt means that neither was.
std::optional<bool> Latch(bool yes, bool no) {
  if (yes) return true;
  if (no) return false;
  return std::nullopt;
}

// Reads one optional member by the type of its target. A missing or null member leaves the
// target's default; types are not converted, so a 1 for a boolean is an error. The last branch
// serves the time field.
template <typename T>
Status Field(const nlohmann::json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return OkStatus();
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return MakeError("PPP.{}: not a boolean", key);
    out = it->get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return MakeError("PPP.{}: not a string", key);
    out = it->get<std::string>();
  } else {
    if (!it->is_string()) return MakeError("PPP.{}: not a time", key);
    const std::optional<GoTime> t = GoTime::ParseRFC3339(it->get_ref<const std::string&>());
    if (!t) return MakeError("PPP.{}: cannot parse {} as a time", key, it->dump());
    out = t->TimePoint();
  }
  return OkStatus();
}

}  // namespace

Result<SavedPosition> DecodeSavedPosition(std::string_view json) {
  // With exceptions off, bad text yields a discarded value, which has to be tested before any
  // other access.
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return MakeError("invalid position file: not JSON");
  if (!doc.is_object()) return MakeError("invalid position file: not an object");
  SavedPosition out;
  auto it = doc.find("PPP");
  // A file without this record is valid and gives an empty PPP, which is different from a decoding
  // error.
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_object()) return MakeError("invalid position file: PPP is not an object");
  SavedPPP ppp;
  // The braces run all six reads before the loop starts; the error returned is the first in this
  // order. Nothing half-decoded escapes, because ppp is moved into the result only afterwards.
  for (Status st :
       {Field(*it, "Device", ppp.Device), Field(*it, "Day", ppp.Day), Field(*it, "Tier", ppp.Tier),
        Field(*it, "Verdict", ppp.Verdict), Field(*it, "AppliedAt", ppp.AppliedAt),
        Field(*it, "HighPrecisionHonoured", ppp.HighPrecisionHonoured)}) {
    if (!st) return MakeError("invalid position file: {}", st.message());
  }
  out.PPP = std::move(ppp);
  return out;
}

Result<SavedPosition> LoadPosition(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text) return text.error();
  return DecodeSavedPosition(*text);
}

// Passes as soon as one system has a satellite on two bands. If GPS satellite 5 is seen on bands 1
// and 5 and satellite 7 on band 1 alone, DualSats is 1 and the verdict is "pass". No fresh
// observation gives nullopt instead of "fail".
std::optional<GNSSBandsReport> BandsReport(const UbloxGNSSDevice& device, TimePoint now) {
  std::optional<Observation> obs = CurrentObservedSignals(device, now);
  if (!obs) return std::nullopt;
  GNSSBandsReport r;
  r.Uri = device.Uri();
  r.DeviceID = device.PPPDeviceID().value_or("");
  r.Source = obs->source;
  r.ObservedAt = obs->at;
  r.Verdict = "fail";
  for (const auto& [gnss, sys] : obs->systems) {
    GNSSBandsSystem out;
    out.System = ubx::GnssIDString(ubx::GnssID{gnss});
    // Rebuilt for each system, since satellite numbers repeat between constellations and must not
    // be added together.
    std::map<uint8_t, int> bands_per_sat;
    for (const auto& [band, sats] : sys.band_sats) {
      out.Bands.emplace_back(1, band);  // std::map keeps the bands ascending
      for (uint8_t sv : sats) ++bands_per_sat[sv];
    }
    for (const auto& [sv, n] : bands_per_sat) {
      if (n >= 2) ++out.DualSats;
    }
    if (out.DualSats > 0) r.Verdict = "pass";
    r.Systems.push_back(std::move(out));
  }
  return r;
}

// A receiver without a device identity gets no report. A position fixed by configuration takes
// precedence over the saved record when the source is named.
std::optional<PPPReport> MakePPPReport(const UbloxGNSSDevice& device,
                                       const std::optional<SavedPosition>& saved) {
  std::optional<std::string> id = device.PPPDeviceID();
  if (!id) return std::nullopt;
  PPPReport r;
  r.Uri = device.Uri();
  r.DeviceID = *id;
  const bool has_ppp = saved && saved->PPP;
  if (device.FixedPositionFromConfig()) {
    r.Source = "config";
  } else {
    r.Source = has_ppp ? "ppp" : "survey-in";
  }
  // A record naming another device is not shown as applied here; one with an empty Device is
  // accepted for the receiver at hand.
  if (has_ppp && (saved->PPP->Device.empty() || saved->PPP->Device == *id)) {
    const SavedPPP& p = *saved->PPP;
    r.Applied = PPPAppliedReport{p.Day, p.Tier, p.Verdict, p.AppliedAt, p.HighPrecisionHonoured};
  }
  r.LastCheck = device.PPPLastCheck();
  return r;
}

SecurityReport MakeSecurityReport(UbloxGNSSDevice& device) {
  // Taken once into a local, because taking clears the latches: a second call for the next field
  // would lose what the first one removed.
  const UbloxGNSSDevice::SecurityLatches l = device.TakeSecurityLatches();
  return SecurityReport{device.Uri(), Latch(l.jam_yes, l.jam_no), Latch(l.spoof_yes, l.spoof_no),
                        Latch(l.osnma_fail_yes, l.osnma_fail_no)};
}

std::optional<GNSSBandsReport> GnssBandsReport(TimePoint now) {
  std::shared_ptr<UbloxGNSSDevice> dev = GnssClient();
  if (!dev) return std::nullopt;
  return BandsReport(*dev, now);
}

std::vector<PPPReport> PPPReports(const std::string& position_path) {
  std::vector<std::shared_ptr<UbloxGNSSDevice>> devices;
  {
    // The copied shared pointers keep the devices alive if RemoveReceiver runs while the reports
    // are being built.
    std::lock_guard lk(Reg().ppp_mu);
    for (const auto& [uri, d] : Reg().ppp) devices.push_back(d);
  }
  std::vector<PPPReport> out;
  if (devices.empty()) return out;
  std::optional<SavedPosition> saved;
  // A missing or unreadable file is not fatal: the reports still go out, without an applied
  // record. One read serves every device, so they all see the same record.
  if (Result<SavedPosition> p = LoadPosition(position_path)) saved = std::move(*p);
  for (const auto& d : devices) {
    if (std::optional<PPPReport> r = MakePPPReport(*d, saved)) out.push_back(std::move(*r));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Uri < b.Uri; });
  return out;
}

// Two independent callers would split the events between them, since each sees only what was
// latched after the other's read.
std::vector<SecurityReport> SecurityReports() {
  std::vector<std::shared_ptr<UbloxGNSSDevice>> devices;
  {
    std::lock_guard lk(Reg().security_mu);
    for (const auto& [uri, d] : Reg().security) devices.push_back(d);
  }
  std::vector<SecurityReport> out;
  for (const auto& d : devices) out.push_back(MakeSecurityReport(*d));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Uri < b.Uri; });
  return out;
}

std::optional<SatCount> GnssSatCounts() {
  std::shared_ptr<UbloxGNSSDevice> dev = GnssClient();
  if (!dev) return std::nullopt;
  return SatCount{dev->SatsInViewCount(), dev->SatsUsedCount()};
}

std::optional<std::map<std::string, int>> GnssSatsByConstellation() {
  std::shared_ptr<UbloxGNSSDevice> dev = GnssClient();
  if (!dev) return std::nullopt;
  return dev->SatsInViewByConstellation();
}

std::vector<ReceiverIdentity> ReceiverIdentities() {
  std::lock_guard lk(Reg().identities_mu);
  std::vector<ReceiverIdentity> out;
  for (const auto& [uri, id] : Reg().identities) {  // std::map: ascending by Uri bytes
    // An identity still waiting for its DeviceID stays stored but hidden until a later store fills
    // it in.
    if (!id.DeviceID.empty()) out.push_back(id);
  }
  return out;
}

// Blocks while the old listener runs, so the caller must not hold a lock which that listener
// needs.
void SetReceiverIdentityListener(std::function<void()> listener) {
  std::lock_guard lk(Reg().listener_mu);
  Reg().on_change = std::move(listener);
}

// Storing a Uri first without a DeviceID returns true, repeating it returns false, and storing it
// again with the ID returns true and notifies again.
bool StoreReceiverIdentity(const ReceiverIdentity& identity) {
  {
    std::lock_guard lk(Reg().identities_mu);
    auto [it, inserted] = Reg().identities.try_emplace(identity.Uri, identity);
    if (!inserted) {
      if (it->second == identity) return false;
      it->second = identity;
    }
  }
  // Outside the identities lock: the listener may read the identities itself.
  std::lock_guard lk(Reg().listener_mu);
  // The listener gets no arguments and has to read the identities afresh; by then another thread
  // may have stored more.
  if (Reg().on_change) Reg().on_change();
  return true;
}

void AddPPPReporter(const std::shared_ptr<UbloxGNSSDevice>& device) {
  std::lock_guard lk(Reg().ppp_mu);
  // A later device with the same Uri replaces the earlier one.
  Reg().ppp[device->Uri()] = device;
}

void AddSecurityReporter(const std::shared_ptr<UbloxGNSSDevice>& device) {
  std::lock_guard lk(Reg().security_mu);
  Reg().security[device->Uri()] = device;
}

// Takes the locks one after another, never two together, so there is no lock order to keep, but a
// reader in between may find the receiver in one map and not in another. An unknown Uri is
// ignored, and the listener is not called.
void RemoveReceiver(const std::string& uri) {
  {
    std::lock_guard lk(Reg().identities_mu);
    Reg().identities.erase(uri);
  }
  {
    std::lock_guard lk(Reg().ppp_mu);
    Reg().ppp.erase(uri);
  }
  std::lock_guard lk(Reg().security_mu);
  Reg().security.erase(uri);
}

}  // namespace quorvane::gnss
