// output.elasticsearch: batches go to the bulk API (POST <url>/_bulk) as "create" actions.
//
// Whole-request failures (transport errors, 429, 5xx) retry the batch with exponential back-off;
// item failures retry only the items that got 429/5xx and drop the rest with a warning. Every wait
// (the request itself and the back-off) ends as soon as the pipeline's stop signal fires: requests
// run on the shared HTTP client, which aborts a transfer under way when the signal fires.
// Replies are read up to a bound: a reply beyond it aborts the transfer and fails the batch, so
// a broken or hostile server cannot grow the agent or hold it in parsing at stop.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stop_token>

#include "common/base64.h"
#include "common/duration.h"
#include "common/http/client.h"
#include "common/json_writer.h"
#include "common/read_file.h"
#include "common/safe_text.h"
#include "zell/logp.h"
#include "zell/outputs.h"

namespace quorvane::zell {
namespace {

using nlohmann::json;
using std::chrono::nanoseconds;

constexpr std::string_view kLogSource = "elasticsearch";
constexpr int kDefaultPort = 9200;
// Replies are read up to this size. A bulk reply lists every item; with errors an item takes a
// few hundred bytes, so large batches get kReplyBytesPerItem each.
constexpr std::size_t kMaxReplyBytes = 4 * 1024 * 1024;
constexpr std::size_t kReplyBytesPerItem = 2048;

enum class Verification { kFull, kCertificate, kNone };

struct EsSettings {
  std::vector<std::string> urls;  // base URLs with the path prefix, no trailing slash
  std::string username;
  std::string password;
  std::string authorization;  // "ApiKey ..." when api_key is set
  std::string index;
  std::string ca_pem;  // concatenated certificate_authorities; empty: the system's store
  Verification verification = Verification::kFull;
  nanoseconds timeout = std::chrono::seconds(90);
  std::int64_t bulk_max_size = 1600;
  std::int64_t max_retries = 3;
  nanoseconds backoff_init = std::chrono::seconds(1);
  nanoseconds backoff_max = std::chrono::seconds(60);
};

Result<std::string> MakeURL(const std::string& host, const std::string& protocol,
                            const std::string& path) {
  std::string scheme = protocol;
  std::string rest = host;
  if (auto p = host.find("://"); p != std::string::npos) {
    scheme = host.substr(0, p);
    rest = host.substr(p + 3);
  }
  if (scheme != "http" && scheme != "https") {
    return MakeError("unsupported protocol \"{}\" in \"{}\"", scheme, host);
  }
  std::string url_path;
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    url_path = rest.substr(slash);
    rest.resize(slash);
  }
  if (rest.empty()) return MakeError("missing host in \"{}\"", host);
  // A port is present when a colon follows the host (after the bracket of an IPv6 literal).
  std::size_t bracket = rest.rfind(']');
  std::size_t colon = rest.rfind(':');
  bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  if (!has_port) rest += ":" + std::to_string(kDefaultPort);
  if (url_path.empty() || url_path == "/") url_path = path;
  if (!url_path.empty() && url_path.front() != '/') url_path.insert(0, "/");
  while (!url_path.empty() && url_path.back() == '/') url_path.pop_back();
  return scheme + "://" + rest + url_path;
}

Result<EsSettings> ReadEsSettings(const ConfigNode& section, const OutputContext& ctx) {
  Settings s(&section, "output.elasticsearch");
  EsSettings es;
  auto hosts = s.StringList("hosts", {"localhost:9200"});
  if (!hosts.ok()) return hosts.error();
  if (hosts->empty()) return s.KeyError("hosts", "at least one host is required");
  auto protocol = s.String("protocol", "http");
  if (!protocol.ok()) return protocol.error();
  if (protocol->empty()) *protocol = "http";
  auto path = s.String("path", "");
  if (!path.ok()) return path.error();
  for (const auto& h : *hosts) {
    auto url = MakeURL(h, *protocol, *path);
    if (!url.ok()) return s.KeyError("hosts", url.message());
    es.urls.push_back(std::move(*url));
  }

  auto user = s.String("username", "");
  auto pass = s.String("password", "");
  auto api_key = s.String("api_key", "");
  for (auto* r : {&user, &pass, &api_key}) {
    if (!r->ok()) return r->error();
  }
  es.username = *user;
  es.password = *pass;
  if (!api_key->empty()) {
    if (!es.username.empty()) return s.KeyError("api_key", "cannot be used together with username");
    // "id:key" is encoded as the server expects; anything else is taken as already encoded.
    es.authorization =
        "ApiKey " + (api_key->find(':') != std::string::npos ? Base64Encode(*api_key) : *api_key);
  }

  std::string default_index = ctx.info.name.empty() ? "quorvane" : ctx.info.name;
  if (!ctx.info.version.empty()) default_index += "-" + ctx.info.version;
  auto index = s.String("index", default_index);
  if (!index.ok()) return index.error();
  if (index->empty()) return s.KeyError("index", "must not be empty");
  es.index = *index;

  auto cas = s.StringList("ssl.certificate_authorities", {});
  if (!cas.ok()) return cas.error();
  for (const auto& file : *cas) {
    // Bounded and regular files only: a CA path naming /dev/zero must not grow the agent.
    Result<std::string> pem = ReadRegularFile(file, kMaxNamedFileBytes);
    if (!pem.ok()) {
      return s.KeyError("ssl.certificate_authorities",
                        fmt::format("failed to read CA file {}", pem.message()));
    }
    es.ca_pem += *pem;
    if (!es.ca_pem.empty() && es.ca_pem.back() != '\n') es.ca_pem += '\n';
  }
  auto mode = s.String("ssl.verification_mode", "full");
  if (!mode.ok()) return mode.error();
  if (*mode == "full" || *mode == "strict") {
    es.verification = Verification::kFull;
  } else if (*mode == "certificate") {
    es.verification = Verification::kCertificate;
  } else if (*mode == "none") {
    es.verification = Verification::kNone;
  } else {
    return s.KeyError("ssl.verification_mode",
                      fmt::format("unknown mode \"{}\" (full, strict, certificate, none)", *mode));
  }

  auto timeout = s.Duration("timeout", es.timeout);
  if (!timeout.ok()) return timeout.error();
  if (timeout->count() <= 0) return s.KeyError("timeout", "must be positive");
  es.timeout = *timeout;
  auto bulk = s.Int("bulk_max_size", es.bulk_max_size);
  if (!bulk.ok()) return bulk.error();
  if (*bulk < 1) return s.KeyError("bulk_max_size", "must be at least 1");
  es.bulk_max_size = *bulk;
  auto retries = s.Int("max_retries", es.max_retries);
  if (!retries.ok()) return retries.error();
  es.max_retries = *retries;
  auto binit = s.Duration("backoff.init", es.backoff_init);
  if (!binit.ok()) return binit.error();
  auto bmax = s.Duration("backoff.max", es.backoff_max);
  if (!bmax.ok()) return bmax.error();
  if (binit->count() <= 0 || *bmax < *binit) {
    return s.KeyError("backoff", "init must be positive and not above max");
  }
  es.backoff_init = *binit;
  es.backoff_max = *bmax;
  return es;
}

}  // namespace

Status CheckElasticsearchOutputSettings(const ConfigNode& section, const OutputContext& ctx) {
  auto settings = ReadEsSettings(section, ctx);
  if (!settings.ok()) return settings.error();
  return OkStatus();
}

namespace {

struct Reply {
  bool transport_ok = false;
  bool aborted = false;    // the stop signal fired
  bool too_large = false;  // the reply went past the limit; the transfer was aborted
  std::string error;       // transport error text
  long status = 0;
  std::string body;
};

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Credentials written into a host URL ("https://user:pass@host") move beside it: the HTTP client
// never sends a URL that carries them, so no error text can show them.
std::optional<http::BasicCredentials> TakeURLCredentials(std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  std::size_t begin = scheme_end + 3;
  std::size_t end = url.find('/', begin);
  if (end == std::string::npos) end = url.size();
  std::size_t at = url.rfind('@', end - 1);
  if (at == std::string::npos || at < begin) return std::nullopt;
  std::string_view info(url.data() + begin, at - begin);
  http::BasicCredentials c;
  auto colon = info.find(':');
  c.username = PercentDecode(info.substr(0, colon));
  if (colon != std::string_view::npos) c.password = PercentDecode(info.substr(colon + 1));
  url.erase(begin, at + 1 - begin);
  return c;
}

// One connection to one host, reused between requests.
class HostConnection {
 public:
  HostConnection(std::string url, const EsSettings& es)
      : url_(std::move(url)), shown_url_(MaskURLCredentials(url_)) {
    base_.headers.push_back("Accept: application/json");
    if (!es.authorization.empty()) base_.headers.push_back("Authorization: " + es.authorization);
    base_.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(es.timeout);
    base_.accept_compressed = true;
    auto in_url = TakeURLCredentials(url_);
    if (!es.username.empty()) {
      base_.basic_auth = http::BasicCredentials{es.username, es.password};
    } else if (in_url) {
      base_.basic_auth = std::move(in_url);
    }
    base_.ca_pem = es.ca_pem;
    base_.verification = es.verification == Verification::kNone ? http::Verification::kNone
                         : es.verification == Verification::kCertificate
                             ? http::Verification::kCertificateOnly
                             : http::Verification::kFull;
  }

  // The URL as logs and reports show it: a password in it masked.
  const std::string& shown_url() const { return shown_url_; }

  Reply Get(const std::string& path, const StopSignal& stop) {
    http::Request req = base_;
    req.method = "GET";
    req.url = url_ + path;
    return Perform(std::move(req), stop, kMaxReplyBytes);
  }

  // The largest reply accepted for a bulk request of `items` events.
  static std::size_t BulkReplyLimit(std::size_t items) {
    return std::max(kMaxReplyBytes, items * kReplyBytesPerItem);
  }

  Reply PostBulk(std::string_view body, std::size_t items, const StopSignal& stop) {
    http::Request req = base_;
    req.method = "POST";
    req.url = url_ + "/_bulk";
    req.headers.push_back("Content-Type: application/x-ndjson");
    req.body.assign(body);
    return Perform(std::move(req), stop, BulkReplyLimit(items));
  }

 private:
  Reply Perform(http::Request req, const StopSignal& stop, std::size_t limit) {
    req.stop = &stop;
    req.max_reply_bytes = limit;
    http::Reply got = client_.Perform(req);
    Reply r;
    switch (got.failure) {
      case http::Failure::kNone:
        r.transport_ok = true;
        r.status = got.status;
        r.body = std::move(got.body);
        break;
      case http::Failure::kAborted:
        r.aborted = true;
        break;
      case http::Failure::kTooLarge:
        r.too_large = true;
        r.error = std::move(got.error);
        break;
      default:
        r.error = std::move(got.error);
        break;
    }
    return r;
  }

  std::string url_;
  std::string shown_url_;
  http::Request base_;
  http::Client client_;
};

// The server's reason for a failed request or item, shortened for a log line.
std::string Reason(const json& error) {
  if (error.is_object()) {
    std::string type = error.value("type", "");
    std::string reason = error.value("reason", "");
    if (!type.empty() || !reason.empty()) return type + ": " + reason;
  }
  if (error.is_string()) return error.get<std::string>();
  return "unknown error";
}

std::string BodyReason(const std::string& body) {
  auto doc = json::parse(body, nullptr, false);
  if (doc.is_object() && doc.contains("error")) return Reason(doc["error"]);
  return body.size() > 200 ? body.substr(0, 200) + "..." : body;
}

bool Retryable(long status) { return status == 429 || status >= 500; }

class ElasticsearchOutput final : public Output {
 public:
  explicit ElasticsearchOutput(EsSettings es) : es_(std::move(es)) {
    for (const auto& url : es_.urls) hosts_.push_back(std::make_unique<HostConnection>(url, es_));
    backoff_ = es_.backoff_init;
    action_ = "{\"create\":{\"_index\":";
    AppendJSON(action_, json(es_.index));
    action_ += "}}\n";
  }

  std::string_view Name() const override { return "elasticsearch"; }
  std::size_t MaxBatch() const override { return static_cast<std::size_t>(es_.bulk_max_size); }

  PublishResult Publish(std::span<const Event> batch, const StopSignal& stop) override {
    // Each event is serialised once; retries resend the same bytes.
    docs_.clear();
    offsets_.clear();
    for (const Event& e : batch) {
      std::size_t begin = docs_.size();
      AppendEventJSON(docs_, e, StaticFieldsFor(e));
      offsets_.emplace_back(begin, docs_.size() - begin);
    }
    std::vector<std::size_t> pending(batch.size());
    for (std::size_t i = 0; i < pending.size(); ++i) pending[i] = i;

    PublishResult result;
    std::int64_t attempts = 0;
    while (!pending.empty()) {
      ++attempts;
      BuildBody(pending);
      HostConnection& host = *hosts_[host_index_];
      Reply reply = host.PostBulk(body_, pending.size(), stop);
      if (reply.aborted) break;
      if (reply.too_large) {
        // The same server would send the same reply again: no retry.
        Log(Level::kError, kLogSource,
            fmt::format("Bulk request to {} failed: {}; {} events dropped", host.shown_url(),
                        reply.error, pending.size()));
        result.failed += pending.size();
        pending.clear();
        break;
      }

      std::string failure;  // set when the attempt is to be retried
      std::vector<std::size_t> retry;
      if (!reply.transport_ok) {
        failure = fmt::format("{}: {}", host.shown_url(), reply.error);
        host_index_ = (host_index_ + 1) % hosts_.size();  // try the next host
        retry = std::move(pending);
      } else if (Retryable(reply.status)) {
        failure = fmt::format("{} answered {}: {}", host.shown_url(), reply.status,
                              BodyReason(reply.body));
        retry = std::move(pending);
      } else if (reply.status < 200 || reply.status > 299) {
        Log(Level::kError, kLogSource,
            fmt::format("Bulk request to {} refused with status {}: {}; {} events dropped",
                        host.shown_url(), reply.status, BodyReason(reply.body), pending.size()));
        result.failed += pending.size();
        backoff_ = es_.backoff_init;
        pending.clear();
        break;
      } else {
        backoff_ = es_.backoff_init;
        if (!SortItems(reply.body, pending, &retry, &result)) {
          failure = fmt::format("{}: unreadable bulk reply", host.shown_url());
          retry = std::move(pending);
        } else if (!retry.empty()) {
          failure = fmt::format("{} of {} events refused for now", retry.size(), pending.size());
        }
      }
      pending = std::move(retry);
      if (pending.empty()) break;

      if (es_.max_retries >= 0 && attempts > es_.max_retries) {
        Log(Level::kError, kLogSource,
            fmt::format("Dropping {} events after {} attempts: {}", pending.size(), attempts,
                        failure));
        result.failed += pending.size();
        pending.clear();
        break;
      }
      Log(Level::kWarn, kLogSource,
          fmt::format("Failed to publish {} events ({}); retrying in {}", pending.size(), failure,
                      FormatDuration(backoff_)));
      if (!stop.SleepFor(backoff_)) break;
      backoff_ = std::min(backoff_ * 2, es_.backoff_max);
    }
    result.failed += pending.size();  // left when stopped
    return result;
  }

 private:
  void BuildBody(const std::vector<std::size_t>& items) {
    body_.clear();
    for (std::size_t i : items) {
      body_ += action_;
      body_.append(docs_, offsets_[i].first, offsets_[i].second);
      body_ += '\n';
    }
  }

  // Splits the items of a 200 reply into written, retried and dropped. False when the reply is
  // not a bulk reply for these items.
  bool SortItems(const std::string& body, const std::vector<std::size_t>& sent,
                 std::vector<std::size_t>* retry, PublishResult* result) {
    auto doc = json::parse(body, nullptr, false);
    if (!doc.is_object()) return false;
    if (!doc.value("errors", false)) {
      result->written += sent.size();
      return true;
    }
    auto items = doc.find("items");
    if (items == doc.end() || !items->is_array() || items->size() != sent.size()) return false;
    for (std::size_t k = 0; k < sent.size(); ++k) {
      const json& item = (*items)[k];
      const json* op = nullptr;
      if (item.is_object() && !item.empty()) op = &item.begin().value();  // "create"
      long status = 0;
      if (op != nullptr && op->is_object()) status = op->value("status", 0L);
      if (status >= 200 && status <= 299) {
        ++result->written;
      } else if (Retryable(status)) {
        retry->push_back(sent[k]);
      } else {
        ++result->failed;
        std::string reason = (op != nullptr && op->is_object() && op->contains("error"))
                                 ? Reason((*op)["error"])
                                 : "no reason given";
        Log(Level::kWarn, kLogSource,
            fmt::format("Cannot index event (status={}): {}", status, reason));
      }
    }
    return true;
  }

  EsSettings es_;
  std::vector<std::unique_ptr<HostConnection>> hosts_;
  std::size_t host_index_ = 0;
  nanoseconds backoff_;
  std::string action_;
  std::string docs_;
  std::vector<std::pair<std::size_t, std::size_t>> offsets_;
  std::string body_;
};

}  // namespace

Result<std::unique_ptr<Output>> NewElasticsearchOutput(const ConfigNode& section,
                                                       const OutputContext& ctx) {
  auto es = ReadEsSettings(section, ctx);
  if (!es.ok()) return es.error();
  if (es->verification == Verification::kNone) {
    Log(Level::kWarn, kLogSource, "SSL/TLS verifications disabled.");
  }
  return std::unique_ptr<Output>(new ElasticsearchOutput(std::move(*es)));
}

Status TestElasticsearchOutput(const ConfigNode& section, const OutputContext& ctx,
                               std::ostream& out) {
  auto es = ReadEsSettings(section, ctx);
  if (!es.ok()) return es.error();
  StopSignal never;
  Status status;
  for (const auto& url : es->urls) {
    HostConnection conn(url, *es);
    const std::string& shown = conn.shown_url();
    out << "elasticsearch: " << shown << "\n";
    if (url.rfind("https://", 0) == 0 && es->verification == Verification::kNone) {
      out << "  TLS... WARN SSL/TLS verifications disabled.\n";
    }
    out << "  connection... ";
    Reply r = conn.Get("/", never);
    if (!r.transport_ok) {
      out << "ERROR " << r.error << "\n";
      if (status.ok()) status = MakeError("{}: {}", shown, r.error);
      continue;
    }
    if (r.status != 200) {
      // The server's text goes to a terminal: no control bytes from it.
      std::string why =
          fmt::format("status {}: {}", r.status, EscapeControlBytes(BodyReason(r.body)));
      out << "ERROR " << why << "\n";
      if (status.ok()) status = MakeError("{}: {}", shown, why);
      continue;
    }
    out << "OK\n";
    auto doc = json::parse(r.body, nullptr, false);
    std::string version = "unknown";
    if (doc.is_object() && doc.contains("version") && doc["version"].is_object()) {
      version = doc["version"].value("number", "unknown");
    }
    out << "  version: " << version << "\n";
  }
  return status;
}

}  // namespace quorvane::zell
