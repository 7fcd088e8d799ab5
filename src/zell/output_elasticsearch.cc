// output.elasticsearch: batches go to the bulk API (POST <url>/_bulk) as "create" actions.
//
// Whole-request failures (transport errors, 429, 5xx) retry the batch with exponential back-off;
// item failures retry only the items that got 429/5xx and drop the rest with a warning. Every wait
// (the request itself and the back-off) ends as soon as the pipeline's stop signal fires: requests
// run on a curl multi handle that the stop signal wakes, and a transfer under way is aborted.
// Replies are read up to a bound: a reply beyond it aborts the transfer and fails the batch, so
// a broken or hostile server cannot grow the agent or hold it in parsing at stop.
#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stop_token>

#include "common/duration.h"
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

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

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
        "ApiKey " + (api_key->find(':') != std::string::npos ? Base64(*api_key) : *api_key);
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

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Reply {
  bool transport_ok = false;
  bool aborted = false;    // the stop signal fired
  bool too_large = false;  // the reply went past the limit; the transfer was aborted
  std::string error;       // transport error text
  long status = 0;
  std::string body;
};

// Where a transfer's reply goes while it runs.
struct BodySink {
  Reply* reply;
  std::size_t limit;
  const StopSignal* stop;
};

// Returning less than was handed in makes curl abort the transfer.
std::size_t CollectBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t len = size * n;
  if (sink->stop->stopped()) return 0;
  if (len > sink->limit - sink->reply->body.size()) {
    sink->reply->too_large = true;
    return 0;
  }
  sink->reply->body.append(data, len);
  return len;
}

// Called by curl about once a second and whenever data moves; non-zero aborts the transfer.
int TransferProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<BodySink*>(user)->stop->stopped() ? 1 : 0;
}

// One connection to one host, reused between requests.
class HostConnection {
 public:
  HostConnection(std::string url, const EsSettings& es)
      : url_(std::move(url)), shown_url_(MaskURLCredentials(url_)) {
    GlobalInit();
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    headers_ = curl_slist_append(headers_, "Accept: application/json");
    // Large bodies would otherwise wait for a 100-continue the server may never send.
    headers_ = curl_slist_append(headers_, "Expect:");
    if (!es.authorization.empty()) {
      headers_ = curl_slist_append(headers_, ("Authorization: " + es.authorization).c_str());
    }
    bulk_headers_ = curl_slist_append(nullptr, "Accept: application/json");
    bulk_headers_ = curl_slist_append(bulk_headers_, "Expect:");
    bulk_headers_ = curl_slist_append(bulk_headers_, "Content-Type: application/x-ndjson");
    if (!es.authorization.empty()) {
      bulk_headers_ =
          curl_slist_append(bulk_headers_, ("Authorization: " + es.authorization).c_str());
    }
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(es.timeout.count() / 1000000));
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CollectBody);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &TransferProgress);
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "");
    if (!es.username.empty()) {
      curl_easy_setopt(easy_, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(easy_, CURLOPT_USERNAME, es.username.c_str());
      curl_easy_setopt(easy_, CURLOPT_PASSWORD, es.password.c_str());
    }
    if (!es.ca_pem.empty()) {
      curl_blob blob{const_cast<char*>(es.ca_pem.data()), es.ca_pem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob);
    }
    long verify_peer = es.verification == Verification::kNone ? 0L : 1L;
    long verify_host = es.verification == Verification::kFull ? 2L : 0L;
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, verify_peer);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, verify_host);
  }

  ~HostConnection() {
    curl_multi_cleanup(multi_);
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
    curl_slist_free_all(bulk_headers_);
  }
  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;

  // The URL as logs and reports show it: a password in it masked.
  const std::string& shown_url() const { return shown_url_; }

  Reply Get(const std::string& path, const StopSignal& stop) {
    std::string url = url_ + path;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    return Perform(stop, kMaxReplyBytes);
  }

  // The largest reply accepted for a bulk request of `items` events.
  static std::size_t BulkReplyLimit(std::size_t items) {
    return std::max(kMaxReplyBytes, items * kReplyBytesPerItem);
  }

  Reply PostBulk(std::string_view body, std::size_t items, const StopSignal& stop) {
    std::string url = url_ + "/_bulk";
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, bulk_headers_);
    return Perform(stop, BulkReplyLimit(items));
  }

 private:
  Reply Perform(const StopSignal& stop, std::size_t limit) {
    Reply r;
    BodySink sink{&r, limit, &stop};
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, &sink);
    // A declared length past the limit fails before the body is read.
    curl_easy_setopt(easy_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
    if (stop.stopped()) {
      r.aborted = true;
      return r;
    }
    curl_multi_add_handle(multi_, easy_);
    {
      // Wakes the poll below the moment the pipeline stops, even mid-request.
      std::stop_callback wake(stop.token(), [this] { curl_multi_wakeup(multi_); });
      int running = 1;
      while (running > 0) {
        if (stop.stopped()) {
          r.aborted = true;
          break;
        }
        if (curl_multi_perform(multi_, &running) != CURLM_OK) break;
        if (running == 0) break;
        curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
      }
    }
    CURLcode result = CURLE_OK;
    bool finished = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        result = msg->data.result;
        finished = true;
      }
    }
    curl_multi_remove_handle(multi_, easy_);
    if (r.aborted || (result != CURLE_OK && stop.stopped())) {
      r.aborted = true;
      return r;
    }
    if (r.too_large || result == CURLE_FILESIZE_EXCEEDED) {
      r.too_large = true;
      r.body.clear();
      r.body.shrink_to_fit();
      r.error = fmt::format("reply larger than {} bytes", limit);
      return r;
    }
    if (!finished) {
      r.error = "request did not complete";
      return r;
    }
    if (result != CURLE_OK) {
      r.error = curl_easy_strerror(result);
      return r;
    }
    r.transport_ok = true;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &r.status);
    return r;
  }

  std::string url_;
  std::string shown_url_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_slist* bulk_headers_ = nullptr;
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
      AppendEventJSON(docs_, e, e.metadata_merged ? nullptr : static_fields_);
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
