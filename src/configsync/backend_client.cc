/*
 * Talks to the config-sync backend over HTTP with JSON bodies. Most calls encode a body if they
 * need one, pass through Do, which adds the token and turns any status outside 2xx into an error,
 * and then decode the reply. The binary download bypasses Do: it streams through DownloadGate,
 * which decides from status and headers whether bytes reach the caller's sink. Decoding tolerates
 * unknown and missing keys but not wrong types. Nothing here retries; a failure goes back to the
 * caller as an error.
 */
#include "configsync/backend_client.h"

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>

#include "common/ascii.h"
#include "common/gofmt.h"
#include "common/json_writer.h"
#include "common/trim.h"

namespace quorvane::configsync {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// True for bytes below 0x20 and for 0x7f, so tab, CR and LF count but a space does not. The
// unsigned loop variable keeps UTF-8 bytes from 0x80 up from comparing as negative.
bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string_view JsonTypeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// A blank body gets its own message. The parser runs without exceptions and marks bad input as
// discarded, which is turned into an error here.
Result<Json> ParseBody(std::string_view body) {
  if (TrimSpace(body).empty()) return MakeError("unexpected end of JSON input");
  Json v = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return MakeError("invalid JSON in reply");
  return v;
}

// One field of a reply record; keys match without regard to letter case, the last match wins.
struct Field {
  // Set one of the two pointers; it selects both the expected JSON type and the destination. If
  // both are null, a matching key is accepted and ignored.
  std::string_view key;
  std::string* text = nullptr;
  std::int64_t* integer = nullptr;
};

// Copies the listed fields out of a reply object. Keys not in the list are skipped, and a field
// whose key is missing keeps the value it had. On an error, fields decoded earlier have already
// been written, so the callers discard the whole record.
Status DecodeFields(const Json& obj, std::string_view record, std::initializer_list<Field> fields) {
  if (!obj.is_object()) {
    return MakeError("json: cannot unmarshal {} into value of type {}", JsonTypeName(obj), record);
  }
  for (const auto& [key, value] : obj.items()) {
    for (const Field& f : fields) {
      if (!EqualFoldASCII(key, f.key)) continue;
      if (value.is_null()) break;  // null leaves the field as it is
      if (f.text != nullptr) {
        if (!value.is_string()) {
          return MakeError("json: cannot unmarshal {} into field {}.{} of type string",
                           JsonTypeName(value), record, f.key);
        }
        *f.text = value.get<std::string>();
      } else if (f.integer != nullptr) {
        // Fractions fail, and so does 1.0, which the parser holds as a float. The parser stores
        // non-negative integers as unsigned, so 9223372036854775808, one above INT64_MAX, must be
        // caught here before the conversion could wrap it to a negative number.
        if (!value.is_number_integer() ||
            (value.is_number_unsigned() &&
             value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
          std::string shown = value.is_number() ? value.dump() : std::string(JsonTypeName(value));
          return MakeError("json: cannot unmarshal {} into field {}.{} of type int64",
                           value.is_number() ? "number " + shown : shown, record, f.key);
        }
        *f.integer = value.get<std::int64_t>();
      }
      // The key has found its field, so the rest of the list need not be tried.
      break;
    }
  }
  return OkStatus();
}

// Go's shouldEscape for path segments (`segment`) and query components.
bool ShouldEscape(unsigned char c, bool segment) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    // These may stand in a path segment as they are, but are escaped in a query, where "&" and "="
    // separate parameters and "+" stands for a space.
    case '$':
    case '&':
    case '+':
    case '=':
    case ':':
    case '@':
      return !segment;
    // Takes in "/", "?", "%" and all non-ASCII bytes, so escaped text cannot add a path segment or
    // start a query.
    default:
      return true;
  }
}

// Works byte by byte, so a UTF-8 character becomes several escapes. "a b&c" gives "a%20b&c" as a
// segment and "a+b%26c" as a query value.
std::string Escape(std::string_view s, bool segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!segment && c == ' ') {
      out += '+';
    } else if (ShouldEscape(c, segment)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Text that cannot be encoded turns into an empty object, so the request still carries valid JSON.
std::string Encode(const OrderedJson& v) {
  Result<std::string> text = ToJSON(v);
  return text.ok() ? *text : std::string("{}");
}

}  // namespace

std::string PathEscape(std::string_view s) { return Escape(s, true); }
std::string QueryEscape(std::string_view s) { return Escape(s, false); }

// Checks types only. Whether the host id and token are present is left to Register.
Result<RegistrationResponse> DecodeRegistrationResponse(std::string_view body) {
  Result<Json> v = ParseBody(body);
  if (!v.ok()) return v.error();
  RegistrationResponse r;
  if (Status s = DecodeFields(*v, "RegistrationResponse",
                              {{"host_id", &r.host_id},
                               {"agent_token", &r.agent_token},
                               {"poll_interval", &r.poll_interval},
                               {"expires_at", &r.expires_at}});
      !s.ok()) {
    return s.error();
  }
  return r;
}

// A missing version stays at the default of ConfigResponse; PollOnce treats version 0 as nothing
// to apply.
Result<ConfigResponse> DecodeConfigResponse(std::string_view body) {
  Result<Json> v = ParseBody(body);
  if (!v.ok()) return v.error();
  ConfigResponse r;
  if (Status s = DecodeFields(*v, "ConfigResponse",
                              {{"config_yaml", &r.config_yaml},
                               {"version", nullptr, &r.version},
                               {"checksum", &r.checksum},
                               {"status", &r.status}});
      !s.ok()) {
    return s.error();
  }
  return r;
}

// Reads the array under "data". A reply without that key, or with null there, gives an empty list
// and no error.
Result<std::vector<Command>> DecodeCommandList(std::string_view body) {
  Result<Json> v = ParseBody(body);
  if (!v.ok()) return v.error();
  if (!v->is_object()) {
    return MakeError("json: cannot unmarshal {} into value of type commandListResponse",
                     JsonTypeName(*v));
  }
  std::vector<Command> out;
  for (const auto& [key, value] : v->items()) {
    if (!EqualFoldASCII(key, "data")) continue;
    // Should the key occur more than once, for example as "data" and "Data", the last one replaces
    // what the earlier one gave.
    out.clear();
    if (value.is_null()) continue;
    if (!value.is_array()) {
      return MakeError(
          "json: cannot unmarshal {} into field commandListResponse.data of type "
          "[]Command",
          JsonTypeName(value));
    }
    for (const Json& item : value) {
      Command c;
      // A null item still yields a Command with its default fields, so the list keeps the length
      // of the array.
      if (!item.is_null()) {
        if (Status s = DecodeFields(
                item, "Command",
                {{"id", &c.id}, {"command_type", &c.command_type}, {"payload", &c.payload}});
            !s.ok()) {
          return s.error();
        }
      }
      out.push_back(std::move(c));
    }
  }
  return out;
}

// Checks the base URL once, so the requests can simply append paths to it. Trailing slashes are
// dropped because those paths begin with one: a base ending in "/api//" ends in "/api" afterwards.
Result<std::unique_ptr<HTTPClient>> HTTPClient::New(std::string_view backend_url,
                                                    ClientSettings settings,
                                                    const logging::Logger* logger) {
  std::string_view url = TrimSpace(backend_url);
  if (url.empty()) return MakeError("backend URL is required");
  if (HasControl(url)) {
    return MakeError("invalid backend URL: parse {}: net/url: invalid control character in URL",
                     Quote(url));
  }
  for (std::size_t i = 0; i < url.size(); ++i) {
    // A percent sign needs two hex digits after it: "%41" passes, while "%4" at the end and "%zz"
    // are refused. The length test comes first and keeps the two index reads inside the text.
    if (url[i] == '%' && (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2]))) {
      return MakeError("invalid backend URL: invalid URL escape {}", Quote(url.substr(i, 3)));
    }
  }
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // Plain http is allowed and only warned about; the scheme is matched in any letter case.
  if (logger != nullptr && url.size() >= 7 && EqualFoldASCII(url.substr(0, 7), "http://")) {
    logger->Warn(
        "config_sync.backend_url uses plain http: the agent token, configurations and reports "
        "travel unencrypted and unauthenticated; use https");
  }
  return std::unique_ptr<HTTPClient>(new HTTPClient(std::string(url), std::move(settings)));
}

// Sets up what all requests share: timeout, stop signal, redirect limit, CA file and permitted
// protocols. An empty token gives a request without credentials, and then without the version
// header too.
Result<http::Request> HTTPClient::BaseRequest(std::string method, std::string url,
                                              std::string_view token) const {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.timeout = settings_.timeout;
  req.stop = settings_.stop;
  req.max_redirects = 10;
  req.no_proxy = "localhost,127.0.0.0/8,::1";
  req.ca_file = settings_.ca_file;
  // An https backend is never left for plain http, not even through a redirect.
  const bool https =
      base_url_.size() >= 8 && EqualFoldASCII(std::string_view(base_url_).substr(0, 8), "https://");
  req.protocols = https ? http::Protocols::kHttpsOnly : http::Protocols::kHttpAndHttps;
  if (!token.empty()) {
    // A token that could end the header line would let the backend's reply write our headers.
    if (HasControl(token)) return MakeError("agent token holds a control character");
    req.headers.push_back(fmt::format("Authorization: Bearer {}", token));
    std::string_view version = TrimSpace(settings_.agent_version);
    // An unusable version only costs its header, whereas an unusable token fails the whole
    // request.
    if (!version.empty() && !HasControl(version)) {
      req.headers.push_back(fmt::format("X-Quorvane-Agent-Version: {}", version));
    }
  }
  return req;
}

// Sends one exchange and returns the reply body. Errors name the method and path but never the
// token.
Result<std::string> HTTPClient::Do(const Exchange& ex, std::string_view token) {
  Result<http::Request> req = BaseRequest(ex.method, base_url_ + ex.path, token);
  if (!req.ok()) return req.error();
  if (ex.has_body) {
    req->body = ex.body;
    req->headers.push_back("Content-Type: application/json");
  }
  http::Reply reply = http_.Perform(*req);
  if (!reply.ok()) return MakeError("{} {}: {}", ex.method, ex.path, reply.error);
  // The reply's text goes into the error, so the backend's own explanation reaches the log.
  if (reply.status < 200 || reply.status > 299) {
    return MakeError("{} {} failed: status={} body={}", ex.method, ex.path, reply.status,
                     TrimSpace(reply.body));
  }
  return std::move(reply.body);
}

namespace {

// Between the HTTP client and a BinarySink: lets only a 200 with a checksum through to the sink
// and keeps the start of any other reply's body for the error text.
class DownloadGate final : public http::BodySink {
 public:
  static constexpr std::size_t kErrorBodyBytes = 4096;

  explicit DownloadGate(BinarySink& sink) : sink_(sink) {}

  // Returning false ends the transfer. A 200 is refused if it has no checksum or if the sink's
  // Begin fails, and error_ then holds the reason.
  bool Start(long status, const http::Headers& headers) override {
    status_ = status;
    if (status != 200) return true;  // the body is kept for the error text
    std::string sum(TrimSpace(headers.Get("X-Checksum-SHA256").value_or("")));
    // Folds the digits to lower case, the form Sha256Hex produces: "AB12" is handed on as "ab12".
    for (char& c : sum) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (sum.empty()) {
      error_ = "server sent no X-Checksum-SHA256; refusing unverifiable download";
      return false;
    }
    if (Status st = sink_.Begin(sum); !st.ok()) {
      error_ = st.message();
      return false;
    }
    checksum_ = std::move(sum);
    // Set only after Begin has succeeded. From here on Write feeds the sink, and
    // DownloadAgentBinary reads the flag to tell a started download from a refused one.
    begun_ = true;
    return true;
  }

  bool Write(std::string_view piece) override {
    // Reached for non-200 replies, since Start ends a 200 that did not begin. The kept text never
    // exceeds the limit, so the subtraction cannot wrap: with 4000 bytes held, a 200-byte piece
    // adds 96, and the false result stops the transfer.
    if (!begun_) {
      error_body_.append(piece.substr(0, kErrorBodyBytes - error_body_.size()));
      return error_body_.size() < kErrorBodyBytes;  // enough for the error text
    }
    if (Status st = sink_.Write(piece); !st.ok()) {
      error_ = st.message();
      return false;
    }
    return true;
  }

  long status() const { return status_; }
  bool begun() const { return begun_; }
  const std::string& checksum() const { return checksum_; }
  const std::string& error() const { return error_; }
  const std::string& error_body() const { return error_body_; }

 private:
  BinarySink& sink_;
  long status_ = 0;
  bool begun_ = false;
  std::string checksum_;
  std::string error_;
  std::string error_body_;
};

}  // namespace

// Streams a release into `sink` and returns the checksum the server announced, in lower case. The
// bytes are not hashed here, so comparing them with that checksum is left to the sink or the
// caller.
Result<std::string> HTTPClient::DownloadAgentBinary(std::string_view token,
                                                    std::string_view version, std::string_view arch,
                                                    BinarySink& sink) {
  // Escaping leaves "." and ".." as they are, and as path segments they would move the request
  // to another resource ("/agent/releases/binary", "/agent/binary").
  if (version == "." || version == "..") return MakeError("invalid version {}", Quote(version));
  // The version is escaped as a path segment and the architecture as a query value: a version
  // "1/2" stays one segment, "1%2F2".
  std::string url = fmt::format("{}/agent/releases/{}/binary?arch={}", base_url_,
                                PathEscape(version), QueryEscape(arch));
  Result<http::Request> req = BaseRequest("GET", std::move(url), token);
  if (!req.ok()) return req.error();
  // A binary takes longer and is larger than a JSON reply, so it has its own time and size limits
  // in place of those from BaseRequest.
  req->timeout = settings_.download_timeout;
  req->max_reply_bytes = settings_.max_download_bytes;
  DownloadGate gate(sink);
  // The request only points to the gate, so the gate must live until Perform returns.
  req->sink = &gate;
  http::Reply reply = http_.Perform(*req);
  if (gate.begun()) {
    // Once the sink has begun, any failure voids the download. The sink's own message is
    // preferred, because the transport would only report that its receiver refused the data.
    if (!reply.ok()) return MakeError("{}", gate.error().empty() ? reply.error : gate.error());
    return gate.checksum();
  }
  // The gate turned down a 200 before any byte reached the sink.
  if (!gate.error().empty()) return MakeError("{}", gate.error());
  // A non-200 reply: its text, whether the transfer ended after the kept bytes or by itself.
  if (gate.status() != 0 && gate.status() != 200 &&
      (reply.ok() || reply.failure == http::Failure::kRefused)) {
    return MakeError("binary download failed: HTTP {}: {}", gate.status(),
                     TrimSpace(gate.error_body()));
  }
  // No usable reply arrived, for example when the connection failed, so only the transport's text
  // is left to show.
  return MakeError("binary download failed: {}", reply.error);
}

// Sent without a token, since the reply is what supplies one; the subscription key in the body
// identifies the caller. Empty optional values are left out rather than sent as empty strings.
Result<RegistrationResponse> HTTPClient::Register(const RegistrationRequest& r) {
  OrderedJson body;
  body["subscription_key"] = r.subscription_key;
  body["hostname"] = r.hostname;
  if (!r.agent_version.empty()) body["agent_version"] = r.agent_version;
  if (!r.os_info.empty()) body["os_info"] = r.os_info;
  if (!r.initial_config.empty()) body["initial_config"] = r.initial_config;
  Result<std::string> reply = Do({"POST", "/agent/register", Encode(body), true}, "");
  if (!reply.ok()) return reply.error();
  Result<RegistrationResponse> decoded = DecodeRegistrationResponse(*reply);
  if (!decoded.ok()) return decoded.error();
  // Without both values the agent could not make later calls, so a well-formed reply that lacks
  // either counts as a failure.
  if (decoded->host_id.empty() || decoded->agent_token.empty()) {
    return MakeError("registration response missing host_id/agent_token");
  }
  return decoded;
}

Result<ConfigResponse> HTTPClient::GetConfig(std::string_view token) {
  Result<std::string> reply = Do({"GET", "/agent/config", "", false}, token);
  if (!reply.ok()) return reply.error();
  return DecodeConfigResponse(*reply);
}

// Success means that the backend answered with a 2xx status; the reply's body is not looked at.
Status HTTPClient::ReportStatus(std::string_view token, std::int64_t version,
                                std::string_view status, std::string_view message) {
  OrderedJson body;
  body["version"] = version;
  body["status"] = status;
  if (!message.empty()) body["message"] = message;
  Result<std::string> reply = Do({"POST", "/agent/status", Encode(body), true}, token);
  if (!reply.ok()) return reply.error();
  return OkStatus();
}

// Uploads the text found on the device. The reply is decoded like a delivered configuration, and
// its version is the number under which the server stored the upload.
Result<ConfigResponse> HTTPClient::ReportDrift(std::string_view token, std::string_view config_yaml,
                                               std::string_view policy) {
  OrderedJson body;
  body["config_yaml"] = config_yaml;
  if (!policy.empty()) body["policy"] = policy;
  Result<std::string> reply = Do({"POST", "/agent/drift", Encode(body), true}, token);
  if (!reply.ok()) return reply.error();
  return DecodeConfigResponse(*reply);
}

Result<std::vector<Command>> HTTPClient::ClaimCommands(std::string_view token) {
  Result<std::string> reply = Do({"GET", "/agent/commands", "", false}, token);
  if (!reply.ok()) return reply.error();
  return DecodeCommandList(*reply);
}

Status HTTPClient::ReportCommandResult(std::string_view token, std::string_view id,
                                       std::string_view status, std::string_view output) {
  OrderedJson body;
  body["status"] = status;
  if (!output.empty()) body["output"] = output;
  // The id comes from the backend's reply and is escaped, so a slash in it cannot change which
  // resource is addressed.
  std::string path = "/agent/commands/" + PathEscape(id) + "/result";
  Result<std::string> reply = Do({"POST", path, Encode(body), true}, token);
  if (!reply.ok()) return reply.error();
  return OkStatus();
}

// The body must already be JSON text: it is moved into the request unchanged and labelled as
// application/json.
Status HTTPClient::ReportTelemetry(std::string_view token, std::string body) {
  Result<std::string> reply = Do({"POST", "/agent/telemetry", std::move(body), true}, token);
  if (!reply.ok()) return reply.error();
  return OkStatus();
}

Status HTTPClient::ReportInventory(std::string_view token, std::string body) {
  Result<std::string> reply = Do({"POST", "/agent/inventory", std::move(body), true}, token);
  if (!reply.ok()) return reply.error();
  return OkStatus();
}

}  // namespace quorvane::configsync
