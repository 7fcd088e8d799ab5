/*
 * Holds the receiver configuration tables and converts the time-mode record between JSON and the
 * bytes the receiver is sent. TmodeConfigFromJSON reads a record, taking the mode as a name or a
 * number, and MakeSetCfgTmode writes it as little-endian key and value pairs, each value's width
 * coming from its key. The signal and constellation tables are built on first use and handed out
 * as shared read-only references. Several error texts follow the wording of Go's JSON and number
 * parsers.
 */
#include "clocksync/clients/gnss/ubx/conf.h"

#include <fmt/format.h>
#include <strings.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "common/gofmt.h"

namespace quorvane::gnss::ubx::conf {
namespace {

// Expands the same list that declares the key constants, so a key added there appears here too, in
// the same order and with its name as text.
constexpr KeyInfo kKeys[] = {
#define QV_UBX_KEY_INFO(name, id) {#name, id},
    QV_UBX_CONF_KEYS(QV_UBX_KEY_INFO)
#undef QV_UBX_KEY_INFO
};

// Lowest byte first, dropping bits above the requested width: 0x20030001 in 4 bytes becomes 01 00
// 03 20.
void PutLE(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The key itself fixes the value's width. CFG_TMODE_MODE has size field 2 and takes 4 + 1 bytes;
// CFG_TMODE_ECEF_X has size field 4 and takes 4 + 4.
void PutItem(std::vector<uint8_t>& out, uint32_t key, uint64_t value) {
  PutLE(out, key, 4);
  PutLE(out, value, KeyValueBytes(key));
}

// The result points into the caller's text and is valid only as long as that text is.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// strconv.ParseUint(s, 10, 8) with Go's error texts.
Result<uint8_t> ParseUint8(std::string_view s) {
  if (s.empty()) return MakeError("strconv.ParseUint: parsing {}: invalid syntax", Quote(s));
  unsigned n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return MakeError("strconv.ParseUint: parsing {}: invalid syntax", Quote(s));
    }
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps n at 2559 or less, so input of any length cannot overflow
    // it. "300" fails at its third digit, and "256x" is reported as out of range before the x is
    // seen.
    if (n > 255) return MakeError("strconv.ParseUint: parsing {}: value out of range", Quote(s));
  }
  return static_cast<uint8_t>(n);
}

}  // namespace

std::span<const KeyInfo> DeclaredKeys() { return kKeys; }

// The tokens are repeated in the band and policy sets below, so a renamed token has to change
// there as well.
const SignalTable& GNSSSignalsAll() {
  static const SignalTable table = {
      {"gps_l1ca", {CFG_SIGNAL_GPS_L1CA_ENA}},
      {"gps_l2c", {CFG_SIGNAL_GPS_L2C_ENA}},
      {"gps_l5", {CFG_SIGNAL_GPS_L5_ENA}},
      {"gps_l5_override_health", {CFG_SIGNAL_OVERRIDE_GPS_L5_HEALTH_WITH_GPS_L1_HEALTH}},
      {"sbas_l1ca", {CFG_SIGNAL_SBAS_L1CA_ENA}},
      {"galileo_e1", {CFG_SIGNAL_GAL_E1_ENA}},
      {"galileo_e5a", {CFG_SIGNAL_GAL_E5A_ENA}},
      {"galileo_e5b", {CFG_SIGNAL_GAL_E5B_ENA}},
      {"beidou_b1", {CFG_SIGNAL_BDS_B1_ENA}},
      {"beidou_b1c", {CFG_SIGNAL_BDS_B1C_ENA}},
      {"beidou_b2", {CFG_SIGNAL_BDS_B2_ENA}},
      {"beidou_b2a", {CFG_SIGNAL_BDS_B2A_ENA}},
      {"qzss_l1ca", {CFG_SIGNAL_QZSS_L1CA_ENA}},
      {"qzss_l2c", {CFG_SIGNAL_QZSS_L2C_ENA}},
      {"qzss_l5", {CFG_SIGNAL_QZSS_L5_ENA}},
      {"glonass_l1", {CFG_SIGNAL_GLO_L1_ENA}},
      {"glonass_l2", {CFG_SIGNAL_GLO_L2_ENA}},
      {"navic_l5", {CFG_SIGNAL_NAVIC_L5_ENA}},
  };
  return table;
}

// Derived from the full table, so a signal added there appears here too unless its token starts
// with "glonass_". Of the 18 entries, 16 remain.
const SignalTable& GNSSSignalsF9T11B() {
  static const SignalTable table = [] {
    SignalTable t;
    for (const auto& [token, keys] : GNSSSignalsAll()) {
      if (token.rfind("glonass_", 0) != 0) t.emplace(token, keys);
    }
    return t;
  }();
  return table;
}

// Grouped by frequency, not by name: Galileo E5b and BeiDou B2 lie near 1207 MHz, close to L2.
const std::set<std::string, std::less<>>& BandL2Signals() {
  static const std::set<std::string, std::less<>> s = {"gps_l2c", "galileo_e5b", "beidou_b2",
                                                       "qzss_l2c", "glonass_l2"};
  return s;
}

// These signals share the 1176.45 MHz carrier, which is why E5a and B2a sit with L5.
const std::set<std::string, std::less<>>& BandL5Signals() {
  static const std::set<std::string, std::less<>> s = {"gps_l5", "galileo_e5a", "beidou_b2a",
                                                       "qzss_l5", "navic_l5"};
  return s;
}

// This token also has a key in GNSSSignalsAll, so code that walks that table needs this set to
// tell the policy from real signals.
const std::set<std::string, std::less<>>& PolicySignals() {
  static const std::set<std::string, std::less<>> s = {"gps_l5_override_health"};
  return s;
}

namespace {
// Differs from WithGlonass in one entry, navic in place of glonass. A receiver's table therefore
// also tells which of the two systems can be enabled on it.
const ConstellationTable& WithNavic() {
  static const ConstellationTable t = {
      {"gps", CFG_SIGNAL_GPS_ENA},     {"sbas", CFG_SIGNAL_SBAS_ENA},
      {"galileo", CFG_SIGNAL_GAL_ENA}, {"beidou", CFG_SIGNAL_BDS_ENA},
      {"qzss", CFG_SIGNAL_QZSS_ENA},   {"navic", CFG_SIGNAL_NAVIC_ENA},
  };
  return t;
}
const ConstellationTable& WithGlonass() {
  static const ConstellationTable t = {
      {"gps", CFG_SIGNAL_GPS_ENA},     {"sbas", CFG_SIGNAL_SBAS_ENA},
      {"galileo", CFG_SIGNAL_GAL_ENA}, {"beidou", CFG_SIGNAL_BDS_ENA},
      {"qzss", CFG_SIGNAL_QZSS_ENA},   {"glonass", CFG_SIGNAL_GLO_ENA},
  };
  return t;
}
}  // namespace

// The accessors return one of two shared tables, so editing WithNavic changes three receiver
// families at once and WithGlonass two.
const ConstellationTable& GNSSConstellationsF9T11B() { return WithNavic(); }
const ConstellationTable& GNSSConstellationsNeoF10T() { return WithNavic(); }
const ConstellationTable& GNSSConstellationsMaxF10S() { return WithNavic(); }
const ConstellationTable& GNSSConstellationsNeoM9N() { return WithGlonass(); }
const ConstellationTable& GNSSConstellationsMaxM10S() { return WithGlonass(); }

// An empty list passes because it names no explicit choice to check. " Galileo_E1 " passes after
// trimming and lowering, while a list holding only "galileo_e5a" is refused.
Status RequireGalileoE1ForOSNMA(std::span<const std::string> configured_signals) {
  if (configured_signals.empty()) return OkStatus();
  for (const std::string& token : configured_signals) {
    std::string t(TrimSpace(token));
    // Lowers ASCII letters only, so the result does not depend on the locale.
    for (char& c : t) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (t == "galileo_e1" || t == "galileo") return OkStatus();
  }
  return Error{
      "osnma requires the galileo_e1 signal: OSNMA data is broadcast on Galileo E1-B only (E5a "
      "carries F/NAV, which has no OSNMA field, and the OSNMA field is absent from E5b), and "
      "enabling OSNMA restricts the navigation solution to signals with authenticated data"};
}

std::string TmodeModeString(TmodeMode m) {
  switch (m) {
    case TMODE_MODE_DISABLED:
      return "disabled";
    case TMODE_MODE_SURVEY_IN:
      return "survey_in";
    case TMODE_MODE_FIXED:
      return "fixed";
    default:
      // Reachable because a mode read as a number may be any 8-bit value: 7 becomes "unknown(7)".
      return fmt::format("unknown({})", m);
  }
}

std::string TmodeModeMarshalJSON(TmodeMode m) { return nlohmann::json(TmodeModeString(m)).dump(); }

// The first character picks the form: a quote means a mode name, anything else must be a plain
// decimal. Both "fixed" in quotes and a bare 2 give TMODE_MODE_FIXED; null is neither and is
// refused.
Result<TmodeMode> TmodeModeUnmarshalJSON(std::string_view data) {
  std::string_view s = TrimSpace(data);
  if (!s.empty() && s.front() == '"') {
    auto v = nlohmann::json::parse(s, nullptr, false);
    // An unterminated string, or text after the closing quote, ends up here.
    if (v.is_discarded() || !v.is_string()) {
      return Error{"unexpected end of JSON input"};
    }
    const auto& text = v.get_ref<const std::string&>();
    if (text == "disabled") return TMODE_MODE_DISABLED;
    if (text == "survey_in") return TMODE_MODE_SURVEY_IN;
    if (text == "fixed") return TMODE_MODE_FIXED;
    return MakeError("unknown TmodeMode value {}", Quote(text));
  }
  auto n = ParseUint8(s);
  if (!n.ok()) return MakeError("invalid TmodeMode {}: {}", Quote(s), n.message());
  return *n;
}

// Writes the mode first, then only what applies. Disabled with zero survey limits takes 5 bytes,
// survey-in with both limits 5 + 8 + 8 = 21, and fixed without limits 5 + 3 * 8 + 3 * 5 = 44.
std::vector<uint8_t> TmodeConfig::MakeSetCfgTmode() const {
  std::vector<uint8_t> out;
  PutItem(out, CFG_TMODE_MODE, Tmode);
  // Zero means not set, so the key is left out instead of being sent as a zero limit.
  if (SurveyMinDuration != 0) {
    PutItem(out, CFG_TMODE_SVIN_MIN_DUR, static_cast<uint32_t>(SurveyMinDuration));
  }
  if (SurveyMinAccuracy != 0) {
    PutItem(out, CFG_TMODE_SVIN_ACC_LIMIT, static_cast<uint32_t>(SurveyMinAccuracy));
  }
  // Here zeros are sent, since zero is a real coordinate. Each signed value passes through the
  // unsigned type of its own width, which keeps its two's complement form: -100 in EcefX goes out
  // as 9C FF FF FF, and -5 in EcefXHP as FB.
  if (Tmode == TMODE_MODE_FIXED) {
    PutItem(out, CFG_TMODE_ECEF_X, static_cast<uint32_t>(EcefX));
    PutItem(out, CFG_TMODE_ECEF_Y, static_cast<uint32_t>(EcefY));
    PutItem(out, CFG_TMODE_ECEF_Z, static_cast<uint32_t>(EcefZ));
    PutItem(out, CFG_TMODE_ECEF_X_HP, static_cast<uint8_t>(EcefXHP));
    PutItem(out, CFG_TMODE_ECEF_Y_HP, static_cast<uint8_t>(EcefYHP));
    PutItem(out, CFG_TMODE_ECEF_Z_HP, static_cast<uint8_t>(EcefZHP));
  }
  return out;
}

// The member names are the ones TmodeConfigFromJSON looks up, so the two have to change together.
std::string TmodeConfigToJSON(const TmodeConfig& c) {
  // Built as text so the mode keeps its own JSON form.
  return fmt::format(
      "{{\"Tmode\":{},\"SurveyMinDuration\":{},\"SurveyMinAccuracy\":{},\"EcefX\":{},\"EcefY\":{},"
      "\"EcefZ\":{},\"EcefXHP\":{},\"EcefYHP\":{},\"EcefZHP\":{}}}",
      TmodeModeMarshalJSON(c.Tmode), c.SurveyMinDuration, c.SurveyMinAccuracy, c.EcefX, c.EcefY,
      c.EcefZ, c.EcefXHP, c.EcefYHP, c.EcefZHP);
}

namespace {

using Json = nlohmann::ordered_json;

// An exact name wins wherever it stands; otherwise the last match that ignores case does. With
// "ecefx" 1 and "ECEFX" 2 the result is 2, and adding "EcefX" 3 makes it 3. The pointer refers
// into obj and must not outlive it.
const Json* FindMember(const Json& obj, std::string_view name) {
  const Json* folded = nullptr;
  for (const auto& [key, value] : obj.items()) {
    if (key == name) return &value;
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), key.size()) == 0) {
      folded = &value;
    }
  }
  return folded;
}

// Null would fall into the default branch, so both callers deal with it first.
std::string_view JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// A missing or null member leaves the target unchanged. The type argument only feeds the error
// text; the range comes from T, so 200 for an int8 member is refused as "number 200".
template <typename T>
Status IntMember(const Json& obj, std::string_view name, std::string_view type, T* out) {
  const Json* v = FindMember(obj, name);
  if (v == nullptr || v->is_null()) return OkStatus();
  auto mismatch = [&] {
    return MakeError("json: cannot unmarshal {} into Go struct field TmodeConfig.{} of type {}",
                     v->is_number() ? "number " + v->dump() : std::string(JsonTypeName(*v)), name,
                     type);
  };
  // Tested first because is_number_integer is also true for unsigned values, and one above the
  // int64 range could not be read correctly as signed. Numbers written as 1.5 or 1e2 are floating
  // point and fail both tests.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return mismatch();
    *out = static_cast<T>(u);
  } else if (v->is_number_integer()) {
    auto i = v->get<int64_t>();
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
      return mismatch();
    }
    *out = static_cast<T>(i);
  } else {
    return mismatch();
  }
  return OkStatus();
}

}  // namespace

Result<TmodeConfig> TmodeConfigFromJSON(std::string_view json) {
  Json doc = Json::parse(json, nullptr, false);
  if (doc.is_discarded()) return Error{"invalid JSON"};
  TmodeConfig c;
  // A JSON null counts as an empty record and gives the defaults.
  if (doc.is_null()) return c;
  if (!doc.is_object()) {
    return MakeError("json: cannot unmarshal {} into Go value of type conf.TmodeConfig",
                     JsonTypeName(doc));
  }
  if (const Json* mode = FindMember(doc, "Tmode")) {
    // Turned back into text so the mode parser sees the quotes that tell a name from a number. A
    // null mode is therefore an error, unlike a null in the integer members.
    auto m = TmodeModeUnmarshalJSON(mode->dump());
    if (!m.ok()) return m.error();
    c.Tmode = *m;
  }
  // All eight members are read before the loop starts, and the error returned is the first in this
  // order, not in the document's. The partly filled record is dropped on failure.
  for (Status s :
       {IntMember(doc, "SurveyMinDuration", "int", &c.SurveyMinDuration),
        IntMember(doc, "SurveyMinAccuracy", "int", &c.SurveyMinAccuracy),
        IntMember(doc, "EcefX", "int32", &c.EcefX), IntMember(doc, "EcefY", "int32", &c.EcefY),
        IntMember(doc, "EcefZ", "int32", &c.EcefZ), IntMember(doc, "EcefXHP", "int8", &c.EcefXHP),
        IntMember(doc, "EcefYHP", "int8", &c.EcefYHP),
        IntMember(doc, "EcefZHP", "int8", &c.EcefZHP)}) {
    if (!s.ok()) return s.error();
  }
  return c;
}

}  // namespace quorvane::gnss::ubx::conf
