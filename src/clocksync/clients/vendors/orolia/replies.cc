/*
 * Turns the JSON replies of the device into typed records, and builds the login body and the
 * status paths sent to it. Each decoder parses the body, checks it against a table of declared
 * fields through Members, and then picks values by their position in that table. Absent and null
 * members read as zero values, while a declared member of the wrong type fails the whole reply;
 * undeclared members are ignored. Members hands out pointers into the parsed document, so each
 * decoder keeps that document alive until it has copied the values out.
 */
#include "clocksync/clients/vendors/orolia/replies.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "common/http/client.h"

namespace quorvane::vendors::orolia {
namespace {

// Document order matters for the feature list.
using Json = nlohmann::ordered_json;

// The kinds a field can be declared as. kInt is narrower than kNumber: 1.5 satisfies only the
// latter.
enum class Type { kString, kInt, kBool, kNumber, kArray, kObject };

// One declared member. Its position in the table is also the index by which decoders fetch the
// value, so reordering a table means changing the indices that read it.
struct Field {
  std::string_view name;
  Type type;
};

// These words appear in the decoding errors, which the poller logs.
std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kString:
      return "string";
    case Type::kInt:
      return "int";
    case Type::kBool:
      return "bool";
    case Type::kNumber:
      return "float64";
    case Type::kArray:
      return "list";
    case Type::kObject:
      return "object";
  }
  return "?";
}

std::string_view JsonTypeName(const Json& j) {
  if (j.is_number()) return "number";
  return j.type_name();
}

// Folds ASCII letters only, by adding the distance of 32 between 'A' and 'a'; other bytes must
// match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool Fits(const Json& v, Type t) {
  if (v.is_null()) return true;  // leaves the zero value
  switch (t) {
    case Type::kString:
      return v.is_string();
    case Type::kInt:
      // Integers only, within int64; 1.0 or 1e3 are not integers here.
      if (v.is_number_unsigned()) {
        // The parser stores non-negative integers as unsigned, so the upper bound needs its own
        // test: 9223372036854775807 fits, 9223372036854775808 does not. Negative integers take the
        // signed path below.
        return v.get<std::uint64_t>() <=
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      }
      return v.is_number_integer();
    case Type::kBool:
      return v.is_boolean();
    case Type::kNumber:
      return v.is_number();
    case Type::kArray:
      return v.is_array();
    case Type::kObject:
      return v.is_object();
  }
  return false;
}

// The members of `j` that `fields` declares, by field index (nullptr when absent or null). Every
// member whose name matches a field (any letter case) must have the field's type; the last match
// wins, as later members overwrite earlier ones.
Result<std::vector<const Json*>> Members(const Json& j, std::string_view record,
                                         std::span<const Field> fields) {
  std::vector<const Json*> out(fields.size(), nullptr);
  // A null record counts as one with no members. DecodeStatus and DecodeEthernetHostname rely on
  // this by passing null for a missing object.
  if (j.is_null()) return out;
  if (!j.is_object()) {
    return MakeError("cannot decode {} into value of type {}", JsonTypeName(j), record);
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!EqualFold(it.key(), fields[i].name)) continue;
      if (!Fits(it.value(), fields[i].type)) {
        // A number is quoted with its value, as in "number 1.5", because the type name alone would
        // not show why an integer field refused it.
        const std::string what = it.value().is_number() ? "number " + it.value().dump()
                                                        : std::string(JsonTypeName(it.value()));
        return MakeError("cannot decode {} into field {}.{} of type {}", what, record,
                         fields[i].name, TypeName(fields[i].type));
      }
      // With {"Error":"a","error":"b"} both names match the same field and "b" is kept. A later
      // null puts the field back to absent. The pointer refers into the document, which must
      // therefore outlive the returned vector.
      out[i] = it.value().is_null() ? nullptr : &it.value();
      break;
    }
  }
  return out;
}

// The library reports malformed text by throwing; the exception is turned into an error result
// here, so the decoders return errors for bad input.
Result<Json> Parse(std::string_view body) {
  try {
    return Json::parse(body.begin(), body.end());
  } catch (const Json::exception& e) {
    return MakeError("{}", e.what());
  }
}

// These three expect pointers from Members, which has already checked the type; get would throw on
// a mismatch. Null becomes the empty string, 0 or false.
std::string Str(const Json* v) { return v ? v->get<std::string>() : std::string(); }
std::int64_t Int(const Json* v) { return v ? v->get<std::int64_t>() : 0; }
bool Bool(const Json* v) { return v ? v->get<bool>() : false; }

// A status reply: {"status": [{<inner>: {...}}], <other declared members>}. Returns the inner
// record's members of the first element, or nothing when the list is empty.
Result<std::optional<std::vector<const Json*>>> DecodeStatus(const Json& j, std::string_view record,
                                                             std::span<const Field> top,
                                                             std::string_view inner,
                                                             std::string_view inner_record,
                                                             std::span<const Field> inner_fields) {
  // The top table must put "status" first, since the list is fetched by index 0. Its other entries
  // are only checked for type.
  auto members = Members(j, record, top);
  if (!members.ok()) return members.error();
  const Json* status = (*members)[0];  // "status" comes first in every table
  std::optional<std::vector<const Json*>> first;
  // A missing or null list gives the same result as an empty one: no record and no error.
  if (status == nullptr) return first;
  const Field wrapper[] = {{inner, Type::kObject}};
  for (size_t i = 0; i < status->size(); ++i) {
    // Every element is decoded, so a wrong type anywhere in the list fails the reply.
    auto w = Members((*status)[i], fmt::format("{}.status", record), wrapper);
    if (!w.ok()) return w.error();
    // An element without the inner object is decoded as null, so a first element of {} still
    // yields a record, with all its fields at zero values.
    static const Json kNull;
    auto m = Members((*w)[0] ? *(*w)[0] : kNull, inner_record, inner_fields);
    if (!m.ok()) return m.error();
    // Later elements are checked but not kept. The pointers lead into the caller's document, not
    // into anything local.
    if (i == 0) first = std::move(*m);
  }
  return first;
}

std::string_view LoginRecord() { return "AuthResponse"; }

}  // namespace

// Any JSON object whose "banner" and "error" are strings, null or absent counts as a refusal:
// {"error":"bad"} returns "bad", and {} returns an empty text, which is still a refusal. An HTML
// page or a JSON array returns nothing, which DoLogin takes as success.
std::optional<std::string> DecodeLoginRefusal(std::string_view body) {
  auto j = Parse(body);
  // The object test is needed besides Members, which accepts null and would turn a bare null body
  // into a refusal.
  if (!j.ok() || !j->is_object()) return std::nullopt;
  static constexpr Field kFields[] = {{"banner", Type::kString}, {"error", Type::kString}};
  auto m = Members(*j, LoginRecord(), kFields);
  if (!m.ok()) return std::nullopt;
  return Str((*m)[1]);
}

// Both credentials sit in an object under the single outer key "Username". The output is one line
// without indentation, and quotes or backslashes in a credential are escaped by the JSON writer.
std::string LoginBody(std::string_view username, std::string_view password) {
  Json inner = Json::object();
  inner["password"] = password;
  inner["username"] = username;
  Json outer = Json::object();
  outer["Username"] = std::move(inner);
  // Invalid UTF-8 in a credential is replaced rather than thrown; the text is never logged.
  return outer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Finds the ids of the two cards by the fid of each feature. The id is the member's key, not its
// "id" property. A card that is not listed leaves its id as FeatureIds initialises it, and that is
// not an error.
Result<FeatureIds> DecodeFeatures(std::string_view body) {
  auto j = Parse(body);
  if (!j.ok()) return j.error();
  static constexpr Field kTop[] = {{"features", Type::kObject}, {"title", Type::kString}};
  // Only fid, at index 1, is used. The rest are declared so that a wrong type in one of them fails
  // the reply.
  static constexpr Field kProps[] = {
      {"bi", Type::kInt},         {"fid", Type::kInt},          {"version", Type::kInt},
      {"slot_id", Type::kInt},    {"card_id", Type::kInt},      {"card_version", Type::kInt},
      {"instance", Type::kInt},   {"sys_instance", Type::kInt}, {"kts_ref", Type::kString},
      {"sys_ref", Type::kString}, {"id", Type::kString},        {"description", Type::kString},
  };
  auto top = Members(*j, "FeaturesResponse", kTop);
  if (!top.ok()) return top.error();
  FeatureIds ids;
  bool have_ptp = false, have_gnss = false;
  if (const Json* features = (*top)[0]) {
    for (auto it = features->begin(); it != features->end(); ++it) {
      auto props = Members(it.value(), "FeatureProperties", kProps);
      if (!props.ok()) return props.error();
      const std::int64_t fid = Int((*props)[1]);
      // The first match in document order wins, which is why the ordered JSON type is needed:
      // {"a":{"fid":69},"b":{"fid":69}} under "features" gives "a". The loop goes on after both
      // are found, so the remaining features are still checked.
      if (fid == 69 && !have_ptp) {
        ids.ptp_gb = it.key();
        have_ptp = true;
      } else if (fid == 41 && !have_gnss) {
        ids.gnss = it.key();
        have_gnss = true;
      }
    }
  }
  return ids;
}

// A reply without the general section or the hostname is no error; it gives an empty name.
Result<std::string> DecodeEthernetHostname(std::string_view body) {
  auto j = Parse(body);
  if (!j.ok()) return j.error();
  static constexpr Field kTop[] = {{"EthernetGeneral", Type::kObject}};
  static constexpr Field kGeneral[] = {{"id", Type::kInt},
                                       {"hostname", Type::kString},
                                       {"port", Type::kInt},
                                       {"v6port", Type::kInt}};
  auto top = Members(*j, "EthernetService", kTop);
  if (!top.ok()) return top.error();
  static const Json kNull;
  auto general = Members((*top)[0] ? *(*top)[0] : kNull, "EthernetGeneral", kGeneral);
  if (!general.ok()) return general.error();
  return Str((*general)[1]);
}

Result<std::optional<logging::Oscillator>> DecodeOscillator(std::string_view body) {
  auto j = Parse(body);
  if (!j.ok()) return j.error();
  static constexpr Field kTop[] = {{"status", Type::kArray},
                                   {"supervisor", Type::kArray},
                                   {"temperature", Type::kString},
                                   {"sys_temp", Type::kNumber},
                                   {"cpu_temp", Type::kNumber}};
  // The order fixes the indices used below: 0 state, 1 mfrmdl, 2 phase_error, 3
  // state_ldescription, 4 type_ldescription.
  static constexpr Field kInner[] = {{"state", Type::kString},
                                     {"mfrmdl", Type::kString},
                                     {"phase_error", Type::kString},
                                     {"state_ldescription", Type::kString},
                                     {"type_ldescription", Type::kString}};
  auto m = DecodeStatus(*j, "Oscillator", kTop, "FidOscillator", "FidOscillator", kInner);
  if (!m.ok()) return m.error();
  std::optional<logging::Oscillator> out;
  // An empty status list is passed on as "no oscillator", which differs from a record full of zero
  // values.
  if (!*m) return out;
  const auto& f = **m;
  out.emplace();
  out->State = Str(f[3]);
  // The numbers arrive as JSON strings, so they go through AtoiOrZero; text that is not a number
  // becomes 0 and does not fail the reply.
  out->StateID = AtoiOrZero(Str(f[0]));
  // The separator is written even when a part is missing, so two absent parts give " - ".
  out->Description = fmt::format("{} - {}", Str(f[1]), Str(f[4]));
  out->PhaseError = AtoiOrZero(Str(f[2]));
  return out;
}

Result<std::optional<logging::PTP_GM>> DecodePtpGb(std::string_view body) {
  auto j = Parse(body);
  if (!j.ok()) return j.error();
  static constexpr Field kTop[] = {{"status", Type::kArray}};
  static constexpr Field kInner[] = {
      {"mac_addr", Type::kString},      {"ptp_enable", Type::kBool},
      {"connected_slaves", Type::kInt}, {"multicast_state", Type::kString},
      {"unicast_state", Type::kString}, {"clock_class_description", Type::kString}};
  auto m = DecodeStatus(*j, "Fid1GbeptpFeature", kTop, "Fid1GbEPtp", "Fid1GbEPtp", kInner);
  if (!m.ok()) return m.error();
  std::optional<logging::PTP_GM> out;
  if (!*m) return out;
  const auto& f = **m;
  out.emplace();
  const bool enabled = Bool(f[1]);
  // The clock class text is reported only while PTP is enabled. A missing ptp_enable reads as
  // false and so gives "Disabled" with StateID 0.
  out->State = enabled ? Str(f[5]) : "Disabled";
  out->StateID = enabled ? 1 : 0;
  out->ClockID = TransformClockId(Str(f[0]));
  // The comparison is exact: "ON" or an absent member counts as not serving.
  out->ServingMulticast = Str(f[3]) == "on";
  out->ServingUnicast = Str(f[4]) == "on";
  out->UnicastClients = Int(f[2]);
  return out;
}

// Follows the same path as DecodePtpGb; the satellite count is a JSON integer here, so a count
// sent as a string fails the reply.
Result<std::optional<logging::GNSS>> DecodeGnss(std::string_view body) {
  auto j = Parse(body);
  if (!j.ok()) return j.error();
  static constexpr Field kTop[] = {{"status", Type::kArray}};
  static constexpr Field kInner[] = {
      {"nSats", Type::kInt}, {"manufacturer", Type::kString}, {"cnst_ldescription", Type::kString}};
  auto m = DecodeStatus(*j, "GNSSFeature", kTop, "FidGpsReference", "FidGpsReference", kInner);
  if (!m.ok()) return m.error();
  std::optional<logging::GNSS> out;
  if (!*m) return out;
  const auto& f = **m;
  out.emplace();
  out->Description = Str(f[1]);
  out->Mode = Str(f[2]);
  out->SatsInView = Int(f[0]);
  return out;
}

// Accepts one optional sign and decimal digits over the whole text: "+5" gives 5 and "-3" gives
// -3, while "+-3", "12a", "" and values outside int64 give 0. A caller cannot tell a real 0 from
// text that was refused.
std::int64_t AtoiOrZero(std::string_view s) {
  const bool had_plus = !s.empty() && s.front() == '+';
  if (had_plus) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || (had_plus && s.front() == '-')) return 0;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// Strips a lower-case "0x" prefix and the colons and lowers the letters: "0x00:0C:EC" becomes
// "000cec". Length and digits are not checked, so other text passes through with only these
// changes.
std::string TransformClockId(std::string_view mac) {
  if (mac.size() > 1 && mac.starts_with("0x")) mac.remove_prefix(2);
  std::string out;
  out.reserve(mac.size());
  for (char c : mac) {
    if (c == ':') continue;
    out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
  }
  return out;
}

// The id is a key taken from the device's own reply, so it is escaped before it goes into the
// path. An id of "12" gives "/Features/status/12/status.json", and ".." becomes "%2E%2E".
std::string FeatureStatusPath(std::string_view id) {
  // A dot segment would be folded away by the URL parser; keep it one literal segment.
  const std::string seg =
      (id == "." || id == "..") ? (id == "." ? "%2E" : "%2E%2E") : http::EscapePathSegment(id);
  return "/Features/status/" + seg + "/status.json";
}

}  // namespace quorvane::vendors::orolia
