/*
 * Fetches the Galileo trust anchor and trusted time records from the proxy as JSON, decodes and
 * checks them, and keeps the current pair in memory plus a copy of the anchor on disk. The
 * decoding half reproduces the error texts and leniencies of Go's hex and JSON packages. Fetching,
 * validating, the update decision, saving and making a record current are separate steps: a fetch
 * neither validates nor stores, so the caller chains them. The settings and the two current
 * records share mu_, which is held only to copy, compare or replace them, not during a request or
 * file access.
 */
#include "clocksync/clients/osnma/trust_material.h"

#include <fmt/format.h>
#include <strings.h>

#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/atomic_file.h"
#include "common/http/client.h"
#include "common/json_writer.h"

namespace quorvane::osnma {
namespace {

using Json = nlohmann::ordered_json;

// ---- Go's encoding/hex -------------------------------------------------------------------------

int HexValue(char c) {
  // Accepts both letter cases; -1 marks a character that is no hex digit, which DecodeHex turns
  // into an error.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's %#U of a byte taken as a rune: "U+0067 'g'", or "U+0000" when not printable.
std::string RuneU(unsigned char b) {
  std::string out = fmt::format("U+{:04X}", b);
  // Control characters, 0x7F to 0xA0 (which ends with the no-break space) and the soft hyphen 0xAD
  // get the code point alone, without a quoted character.
  const bool printable = !(b < 0x20 || (b >= 0x7F && b <= 0xA0) || b == 0xAD);
  if (printable) {
    out += " '";
    AppendRune(out, b);
    out += "'";
  }
  return out;
}

Error InvalidByte(char c) {
  return MakeError("encoding/hex: invalid byte: {}", RuneU(static_cast<unsigned char>(c)));
}

// ---- Go's encoding/json into the two records -------------------------------------------------

// What Go names a JSON value in "cannot unmarshal" texts.
std::string ValueKind(const Json& v) {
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
      // Only numbers get here, since the callers deal with null first. The value is part of the
      // text, so a version of 1.5 reads "number 1.5".
      return "number " + v.dump();
  }
}

// Decodes members into one record: type mismatches are remembered (the first is reported after
// the whole object was read, as Go does); a time that does not parse ends the decoding at once.
class RecordDecoder {
 public:
  // The record name serves only as the prefix of field names in mismatch texts.
  explicit RecordDecoder(std::string record) : record_(std::move(record)) {}

  // An empty first_ means no mismatch so far. Later ones are dropped, so Finish reports the
  // earliest in the order the members were applied.
  void Mismatch(std::string_view field, const Json& v, std::string_view type) {
    if (!first_.empty()) return;
    first_ = fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                         ValueKind(v), record_, field, type);
  }
  void String(std::string_view field, const Json& v, std::string* out) {
    // A null leaves the field at the value it had, unlike OptString, where null clears it.
    if (v.is_null()) return;
    if (!v.is_string()) return Mismatch(field, v, "string");
    *out = v.get<std::string>();
  }
  void OptString(std::string_view field, const Json& v, std::optional<std::string>* out) {
    if (v.is_null()) {
      out->reset();
      return;
    }
    if (!v.is_string()) return Mismatch(field, v, "string");
    *out = v.get<std::string>();
  }
  void Int(std::string_view field, const Json& v, int64_t* out) {
    if (v.is_null()) return;
    // The parser stores non-negative integers as unsigned and negative ones as signed, so both
    // forms are needed. Anything above 9223372036854775807 is a mismatch, as is a number written
    // with a fraction, even 1.0.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      *out = v.get<int64_t>();
    } else if (v.is_number_unsigned() &&
               v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *out = static_cast<int64_t>(v.get<uint64_t>());
    } else {
      Mismatch(field, v, "int");
    }
  }
  void OptInt(std::string_view field, const Json& v, std::optional<int64_t>* out) {
    if (v.is_null()) {
      out->reset();
      return;
    }
    int64_t n = 0;
    // Int reports failure only through first_, which tells nothing once an earlier mismatch has
    // filled it. In that case the value is stored regardless, which does no harm because Finish
    // then fails the whole record.
    const bool had_error = !first_.empty();
    Int(field, v, &n);
    if (had_error || first_.empty()) *out = n;
  }
  // A time: a JSON string in RFC 3339; null leaves it alone.
  Status Time(const Json& v, GoTime* out) {
    if (v.is_null()) return OkStatus();
    // Returned rather than passed to Mismatch, so it stops the decoding and wins over a mismatch
    // remembered earlier, which is then not reported.
    if (!v.is_string()) return Error{"Time.UnmarshalJSON: input is not a JSON string"};
    const auto& text = v.get_ref<const std::string&>();
    auto t = GoTime::ParseRFC3339(text);
    if (!t) {
      return MakeError("parsing time {} as \"2006-01-02T15:04:05Z07:00\": not an RFC 3339 time",
                       Quote(text));
    }
    *out = *t;
    return OkStatus();
  }
  Status Finish() const {
    // Must be called after the last member; without it, remembered mismatches would go unnoticed
    // and leave fields at their defaults.
    if (first_.empty()) return OkStatus();
    return Error{first_};
  }

 private:
  std::string record_;
  std::string first_;
};

// Go's quoteChar: 'x', with the escapes of a quoted string.
std::string QuoteChar(char c) {
  // The two quote characters are handled apart because their escaping is the reverse of that in a
  // double-quoted string: here the single quote needs the backslash and the double quote does not.
  if (c == '\'') return R"('\'')";
  if (c == '"') return "'\"'";
  std::string q = Quote(std::string_view(&c, 1));
  // Swaps the surrounding double quotes for single ones and keeps the escape between them, so a
  // newline comes out as '\n'.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// The first JSON value of `text`, as Go's json.Decoder reads it (trailing text is not looked at).
Result<Json> ParseFirstValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  // Nothing but whitespace is "EOF", as distinct from "unexpected EOF" for a value that breaks off
  // midway.
  if (i == text.size()) return Error{"EOF"};
  std::istringstream in{std::string(text.substr(i))};
  Json doc;
  try {
    in >> doc;
  } catch (const Json::parse_error& e) {
    // The error position counts from 1 and from the first non-blank character. For "{" the parser
    // fails at position 2 of a 1-character text, so the input was cut short. For "{x" it fails at
    // 2 of 2, which is index 1, the 'x'.
    if (e.byte > text.size() - i) return Error{"unexpected EOF"};
    const std::size_t at = e.byte == 0 ? 0 : e.byte - 1;
    const char c = at < text.size() - i ? text[i + at] : '?';
    return MakeError("invalid character {} looking for beginning of value", QuoteChar(c));
  } catch (const Json::exception& e) {
    // A number beyond the range of a double ("1E400"): the parser throws out_of_range.
    return MakeError("invalid number: {}", e.what());
  }
  return doc;
}

// The member of `key` among `fields`: an exact match, else one that differs only in case.
int FieldIndex(std::string_view key, std::initializer_list<std::string_view> fields) {
  int i = 0;
  int folded = -1;
  for (std::string_view f : fields) {
    // An exact match returns at once, even if an earlier name matched by case folding. The sizes
    // are compared first because string views need not end in a null character.
    if (f == key) return i;
    if (f.size() == key.size() && ::strncasecmp(f.data(), key.data(), f.size()) == 0) folded = i;
    ++i;
  }
  // Stays -1 for an unknown key, which falls to the default branch of the callers' switches and is
  // ignored.
  return folded;
}

// Shared by both record types: `apply` routes one member to the decoder, and a failed Status from
// it ends the loop. The two names differ because Go gives the package-qualified type for a wrong
// top-level value but the bare struct name for a wrong field.
template <typename Record, typename Apply>
Result<Record> DecodeRecord(std::string_view json, const char* go_type, const char* record,
                            Apply apply) {
  auto doc = ParseFirstValue(json);
  if (!doc.ok()) return doc.error();
  Record r;
  // A top-level null counts as success and yields a record with its default values, so success
  // here does not mean that any member was present.
  if (doc->is_null()) return r;
  if (!doc->is_object()) {
    std::string kind = ValueKind(*doc);
    // For a top-level value the text names only the kind, so "number 5" is cut to "number".
    if (kind.rfind("number", 0) == 0) kind = "number";
    return MakeError("json: cannot unmarshal {} into Go value of type {}", kind, go_type);
  }
  RecordDecoder d(record);
  // Json is the ordered variant, so members come in document order. That makes the reported
  // mismatch the first one in the text, and if both "ID" and "id" occur, the later one is applied
  // last.
  for (const auto& [key, value] : doc->items()) {
    Status s = apply(d, key, value, r);
    if (!s.ok()) return s.error();
  }
  Status s = d.Finish();
  if (!s.ok()) return s.error();
  return r;
}

}  // namespace

// Takes characters in pairs, j being the index of the second. Empty text gives an empty vector, so
// callers that need data must check the size.
Result<std::vector<uint8_t>> DecodeHex(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  std::size_t j = 1;
  for (; j < text.size(); j += 2) {
    const int a = HexValue(text[j - 1]);
    const int b = HexValue(text[j]);
    // The left character is reported first when both are bad, so the error names the earliest bad
    // character in the text.
    if (a < 0) return InvalidByte(text[j - 1]);
    if (b < 0) return InvalidByte(text[j]);
    out.push_back(static_cast<uint8_t>(a << 4 | b));
  }
  // With odd length, j - 1 is now the last, unpaired character. "abc" gives the odd length error,
  // while "abg" reports the 'g'.
  if (text.size() % 2 == 1) {
    // An invalid character is the earlier problem.
    if (HexValue(text[j - 1]) < 0) return InvalidByte(text[j - 1]);
    return Error{"encoding/hex: odd length hex string"};
  }
  return out;
}

Result<TrustAnchorData> DecodeTrustAnchor(std::string_view json) {
  return DecodeRecord<TrustAnchorData>(
      json, "osnma.TrustAnchorData", "TrustAnchorData",
      [](RecordDecoder& d, const std::string& key, const Json& v, TrustAnchorData& a) -> Status {
        // The case numbers below are positions in this list, so a name may be inserted or moved
        // only together with its case.
        switch (FieldIndex(
            key, {"id", "version", "merkle_root_data", "public_key_data", "public_key_point",
                  "pkid", "pk_type", "valid_from", "valid_until", "created_at", "updated_at"})) {
          case 0:
            d.String("id", v, &a.ID);
            break;
          case 1:
            d.Int("version", v, &a.Version);
            break;
          case 2:
            d.String("merkle_root_data", v, &a.MerkleRootData);
            break;
          case 3:
            d.String("public_key_data", v, &a.PublicKeyData);
            break;
          case 4:
            d.String("public_key_point", v, &a.PublicKeyPoint);
            break;
          case 5:
            d.OptInt("pkid", v, &a.PKID);
            break;
          case 6:
            d.OptString("pk_type", v, &a.PKType);
            break;
          case 7:
            // Times return their Status directly, so a bad one ends the decoding, while the cases
            // above only record a mismatch and go on.
            return d.Time(v, &a.ValidFrom);
          case 8:
            return d.Time(v, &a.ValidUntil);
          case 9:
            return d.Time(v, &a.CreatedAt);
          case 10:
            return d.Time(v, &a.UpdatedAt);
          default:
            break;
        }
        return OkStatus();
      });
}

Result<TrustedTimeData> DecodeTrustedTime(std::string_view json) {
  return DecodeRecord<TrustedTimeData>(
      json, "osnma.TrustedTimeData", "TrustedTimeData",
      [](RecordDecoder& d, const std::string& key, const Json& v, TrustedTimeData& t) -> Status {
        // As for the anchor, the order of the names fixes the case numbers.
        switch (FieldIndex(key, {"id", "version", "accuracy_seconds", "valid_from", "valid_until",
                                 "created_at", "updated_at"})) {
          case 0:
            d.String("id", v, &t.ID);
            break;
          case 1:
            d.Int("version", v, &t.Version);
            break;
          case 2:
            // Any 64-bit integer is taken here; ValidateTrustedTime applies the range.
            d.Int("accuracy_seconds", v, &t.AccuracySeconds);
            break;
          case 3:
            return d.Time(v, &t.ValidFrom);
          case 4:
            return d.Time(v, &t.ValidUntil);
          case 5:
            return d.Time(v, &t.CreatedAt);
          case 6:
            return d.Time(v, &t.UpdatedAt);
          default:
            break;
        }
        return OkStatus();
      });
}

// Writes the same member names that DecodeTrustAnchor reads, since LoadCachedTrustAnchor reads
// this text back.
std::string EncodeTrustAnchor(const TrustAnchorData& a) {
  Json doc = Json::object();
  doc["id"] = a.ID;
  doc["version"] = a.Version;
  doc["merkle_root_data"] = a.MerkleRootData;
  doc["public_key_data"] = a.PublicKeyData;
  // The optional members are left out when unset, and decoding leaves an absent member unset, so
  // their state survives the round trip through the cache.
  if (!a.PublicKeyPoint.empty()) doc["public_key_point"] = a.PublicKeyPoint;
  if (a.PKID) doc["pkid"] = *a.PKID;
  if (a.PKType) doc["pk_type"] = *a.PKType;
  doc["valid_from"] = a.ValidFrom.RFC3339();
  doc["valid_until"] = a.ValidUntil.RFC3339();
  doc["created_at"] = a.CreatedAt.RFC3339();
  doc["updated_at"] = a.UpdatedAt.RFC3339();
  // Only strings and integers: the encoding cannot fail.
  JsonStyle style;
  style.indent = "  ";
  return ToJSON(doc, style).value();
}

TrustMaterial::TrustMaterial(TrustSettings settings, Clock& clock, logging::Logger logger,
                             std::string cache_path)
    : clock_(clock),
      logger_(std::move(logger)),
      cache_path_(std::move(cache_path)),
      settings_(std::move(settings)) {}

Result<TrustMaterial::Fetched> TrustMaterial::Get(std::string_view path,
                                                  const StopSignal& stop) const {
  // Works on a copy, so mu_ is free during the request and a concurrent SetSettings affects only
  // later requests.
  TrustSettings s = Settings();
  http::Request req;
  req.url = s.proxy_url + std::string(path);  // no slash trimmed: the proxy sees what we were given
  // Every request has a time limit, also when the setting asks for none.
  req.timeout = s.http_timeout.count() > 0
                    ? s.http_timeout
                    : std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultHTTPTimeout);
  // Lets the caller's stop signal reach the running request. Only the address is passed, and
  // `stop` outlives the call because Perform is done before this function returns.
  req.stop = &stop;
  req.max_redirects = 10;
  req.ca_file = s.ca_file;
  http::Client client;  // a new client per request
  http::Reply reply = client.Perform(req);
  if (!reply.ok()) return Error{reply.error};
  // An HTTP error status is still a success here; only a failed exchange is an Error. The callers
  // interpret the status.
  return Fetched{reply.status, std::move(reply.body)};
}

Result<std::optional<TrustAnchorData>> TrustMaterial::FetchLatestTrustAnchor(
    const StopSignal& stop) const {
  auto r = Get(kTrustAnchorPath, stop);
  if (!r.ok()) return r.error();
  // The proxy having no anchor is an empty optional rather than an error, so callers can tell it
  // from a failure. Any other status but 200 is an error, 204 included.
  if (r->status == 404) return std::optional<TrustAnchorData>();
  if (r->status != 200) return MakeError("unexpected status {}: {}", r->status, r->body);
  auto a = DecodeTrustAnchor(r->body);
  if (!a.ok()) return MakeError("failed to decode response: {}", a.message());
  return std::optional<TrustAnchorData>(std::move(*a));
}

Result<std::optional<TrustedTimeData>> TrustMaterial::FetchLatestTrustedTime(
    const StopSignal& stop) const {
  auto r = Get(kTrustedTimePath, stop);
  if (!r.ok()) return r.error();
  // Same convention as for the anchor: 404 means there is no profile, not that the fetch failed.
  if (r->status == 404) return std::optional<TrustedTimeData>();
  if (r->status != 200) return MakeError("unexpected status {}: {}", r->status, r->body);
  auto t = DecodeTrustedTime(r->body);
  if (!t.ok()) return MakeError("failed to decode response: {}", t.message());
  return std::optional<TrustedTimeData>(std::move(*t));
}

Status TrustMaterial::ValidateTrustAnchor(const TrustAnchorData& a) const {
  auto root = DecodeHex(a.MerkleRootData);
  if (!root.ok()) return MakeError("invalid merkle_root_data hex: {}", root.message());
  // The root is mandatory: an empty string decodes without error but fails here with 0 bytes. The
  // expected text is 64 hex digits.
  if (root->size() != 32)
    return MakeError("merkle_root_data must be 32 bytes, got {}", root->size());
  if (!a.PublicKeyData.empty()) {
    auto key = DecodeHex(a.PublicKeyData);
    if (!key.ok()) return MakeError("invalid public_key_data hex: {}", key.message());
    // An uncompressed point is a prefix byte and two coordinates: 1 + 2 * 32 = 65 for P-256 and 1
    // + 2 * 66 = 133 for P-521.
    if (key->size() != 65 && key->size() != 133) {
      return MakeError("public_key_data must be 65 or 133 bytes (uncompressed ECDSA), got {}",
                       key->size());
    }
  }
  if (!a.PublicKeyPoint.empty()) {
    auto point = DecodeHex(a.PublicKeyPoint);
    if (!point.ok()) return MakeError("invalid public_key_point hex: {}", point.message());
    // A compressed point is a prefix byte and one coordinate, so 1 + 32 = 33 or 1 + 66 = 67. This
    // check also guarantees that index 0 exists below.
    if (point->size() != 33 && point->size() != 67) {
      return MakeError("public_key_point must be 33 or 67 bytes (compressed ECDSA), got {}",
                       point->size());
    }
    if ((*point)[0] != 0x02 && (*point)[0] != 0x03) {
      return MakeError("compressed public_key_point must start with 0x02 or 0x03, got 0x{:02x}",
                       (*point)[0]);
    }
  }
  const GoTime now = Now();
  // Strictly after, so an anchor is still accepted at the exact instant of valid_until.
  if (now.After(a.ValidUntil))
    return MakeError("trust anchor expired at {}", a.ValidUntil.String());
  // A start in the future is only logged; the anchor still passes.
  if (now.Before(a.ValidFrom)) {
    logger_.Debug("Trust anchor not yet valid (valid from {})", a.ValidFrom.String());
  }
  return OkStatus();
}

Status TrustMaterial::ValidateTrustedTime(const TrustedTimeData& t) const {
  // The bounds are those of an unsigned 16-bit value, the type in which the bridge's InjectTimeUTC
  // takes its accuracy, so a value that passes fits without truncation.
  if (t.AccuracySeconds < 0 || t.AccuracySeconds > 65535) {
    return MakeError("accuracy_seconds must be in range [0, 65535], got {}", t.AccuracySeconds);
  }
  const GoTime now = Now();
  if (now.After(t.ValidUntil))
    return MakeError("trusted time expired at {}", t.ValidUntil.String());
  if (now.Before(t.ValidFrom)) {
    logger_.Debug("Trusted time profile not yet valid (valid from {})", t.ValidFrom.String());
  }
  return OkStatus();
}

bool TrustMaterial::ShouldUpdate(const TrustAnchorData* anchor) const {
  if (anchor == nullptr) return false;
  std::shared_lock lk(mu_);
  // Reads settings_ directly because Settings() would lock mu_ a second time on the same thread,
  // which a shared mutex does not allow.
  if (settings_.force_update || !current_anchor_) return true;
  // Only a strictly higher version counts: with 5 current, a fetched 5 or 4 gives false and 6
  // gives true.
  return current_anchor_->Version < anchor->Version;
}

bool TrustMaterial::ShouldUpdateTrustedTime(const TrustedTimeData* profile) const {
  std::shared_lock lk(mu_);
  // Tested before the pointer, unlike in ShouldUpdate, so true can come with a null profile and
  // the caller must check the pointer before using it.
  if (settings_.force_update) return true;
  if (profile == nullptr) return false;
  if (!current_time_) return true;
  return current_time_->Version < profile->Version;
}

// Writes only the file; the anchor in memory changes through SetCurrentAnchor alone.
Status TrustMaterial::SaveTrustAnchor(const TrustAnchorData& anchor) const {
  // Replaced whole through a temporary file, so a crash or a concurrent reader never sees half
  // an anchor.
  return WriteFileAtomic(cache_path_, EncodeTrustAnchor(anchor), 0644);
}

// Checks expiry only and returns the anchor without making it current. The key and root fields are
// not examined here, and a file that cannot be read is passed on as an error.
Result<TrustAnchorData> TrustMaterial::LoadCachedTrustAnchor() const {
  auto text = ReadFile(cache_path_);
  if (!text.ok()) return text.error();
  auto anchor = DecodeTrustAnchor(*text);
  if (!anchor.ok()) return anchor.error();
  if (Now().After(anchor->ValidUntil)) {
    return MakeError("cached trust anchor expired at {}", anchor->ValidUntil.String());
  }
  return anchor;
}

// An empty optional clears the current anchor, after which ShouldUpdate accepts any anchor
// whatever its version.
void TrustMaterial::SetCurrentAnchor(std::optional<TrustAnchorData> anchor) {
  std::unique_lock lk(mu_);
  current_anchor_ = std::move(anchor);
}

void TrustMaterial::SetCurrentTrustedTime(std::optional<TrustedTimeData> profile) {
  std::unique_lock lk(mu_);
  current_time_ = std::move(profile);
}

// Returns a copy, so the caller can use it without the lock while another thread replaces the
// anchor.
std::optional<TrustAnchorData> TrustMaterial::CurrentAnchor() const {
  std::shared_lock lk(mu_);
  return current_anchor_;
}

std::optional<TrustedTimeData> TrustMaterial::CurrentTrustedTime() const {
  std::shared_lock lk(mu_);
  return current_time_;
}

// Replaces the settings as a whole, so a caller changing one value must start from a copy of the
// current ones.
void TrustMaterial::SetSettings(TrustSettings settings) {
  std::unique_lock lk(mu_);
  settings_ = std::move(settings);
}

TrustSettings TrustMaterial::Settings() const {
  std::shared_lock lk(mu_);
  return settings_;
}

}  // namespace quorvane::osnma
