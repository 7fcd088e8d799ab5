// The agent's channel to the management backend: one JSON-over-HTTP operation per endpoint, on
// the shared HTTP client. Guarantees on top of that client:
//   - only http and https; an https backend is never followed to plain http;
//   - the bearer token goes only to the backend's own host (a redirect elsewhere drops it);
//   - values placed in a URL path are percent-encoded as one segment;
//   - replies are decoded strictly: a value of the wrong type fails the call;
//   - every request has a time limit and ends at once when the agent stops.
// Nothing here retries; callers decide when to try again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/client.h"
#include "common/result.h"
#include "common/stop_signal.h"
#include "logging/logger.h"

namespace quorvane::configsync {

struct RegistrationRequest {
  std::string subscription_key;
  std::string hostname;
  std::string agent_version;
  std::string os_info;
  std::string initial_config;
};

struct RegistrationResponse {
  std::string host_id;
  std::string agent_token;
  std::string poll_interval;
  std::string expires_at;
};

struct ConfigResponse {
  std::string config_yaml;
  std::int64_t version = 0;
  std::string checksum;
  std::string status;
};

struct Command {
  std::string id;
  std::string command_type;
  std::string payload;
};

// Reply decoders, exposed for the fuzz targets and tests.
Result<RegistrationResponse> DecodeRegistrationResponse(std::string_view body);
Result<ConfigResponse> DecodeConfigResponse(std::string_view body);
Result<std::vector<Command>> DecodeCommandList(std::string_view body);

// Go's url.PathEscape and url.QueryEscape.
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::chrono::hours kDownloadTimeout{1};
// Far above any agent executable; a backend that sends more is refused, not stored.
inline constexpr std::size_t kMaxDownloadBytes = std::size_t{1} << 30;

// Takes a downloaded release as it arrives. Begin comes once the reply was found acceptable
// (status 200 and a checksum header) and before its first byte; an error of either call ends the
// download, which then fails with that error as it is.
class BinarySink {
 public:
  virtual ~BinarySink() = default;
  // `checksum`: the announced SHA-256, trimmed and in lower case.
  virtual Status Begin(std::string_view checksum) = 0;
  virtual Status Write(std::string_view piece) = 0;
};

struct ClientSettings {
  std::string agent_version;  // X-Quorvane-Agent-Version on authenticated requests
  const StopSignal* stop = nullptr;
  std::chrono::milliseconds timeout = kRequestTimeout;
  std::chrono::milliseconds download_timeout = kDownloadTimeout;
  std::size_t max_download_bytes = kMaxDownloadBytes;
  std::string ca_file;  // trust anchors other than the system's (tests)
};

class HTTPClient {
 public:
  // Trims the URL and cuts trailing "/"; refuses an empty or unparsable one. A plain-http URL is
  // accepted with one warning on `logger`.
  static Result<std::unique_ptr<HTTPClient>> New(std::string_view backend_url,
                                                 ClientSettings settings,
                                                 const logging::Logger* logger = nullptr);

  const std::string& base_url() const { return base_url_; }

  Result<RegistrationResponse> Register(const RegistrationRequest& req);
  Result<ConfigResponse> GetConfig(std::string_view token);
  Status ReportStatus(std::string_view token, std::int64_t version, std::string_view status,
                      std::string_view message);
  Result<ConfigResponse> ReportDrift(std::string_view token, std::string_view config_yaml,
                                     std::string_view policy);
  Result<std::vector<Command>> ClaimCommands(std::string_view token);
  Status ReportCommandResult(std::string_view token, std::string_view id, std::string_view status,
                             std::string_view output);
  // `body` is the JSON object built by the report collectors.
  Status ReportTelemetry(std::string_view token, std::string body);
  Status ReportInventory(std::string_view token, std::string body);

  // Streams the release of `version` for `arch` into `sink` and returns the announced checksum
  // once the whole body went there. Before the body began, failures read "binary download
  // failed: ...", "binary download failed: HTTP %d: %s" or "server sent no X-Checksum-SHA256;
  // refusing unverifiable download"; once it began (sink's Begin succeeded) the error is the
  // transfer's own ("stopped", a partial body, too large, or the sink's error).
  Result<std::string> DownloadAgentBinary(std::string_view token, std::string_view version,
                                          std::string_view arch, BinarySink& sink);

 private:
  HTTPClient(std::string base_url, ClientSettings settings)
      : base_url_(std::move(base_url)), settings_(std::move(settings)) {}

  struct Exchange {
    std::string method;
    std::string path;  // as sent, below the base URL
    std::string body;  // JSON; empty for GET
    bool has_body = false;
  };
  // Runs one exchange; the 2xx reply body, or the error of the call.
  Result<std::string> Do(const Exchange& ex, std::string_view token);
  // The request every exchange starts from: URL, limits, redirect and proxy rules, credentials.
  Result<http::Request> BaseRequest(std::string method, std::string url,
                                    std::string_view token) const;

  std::string base_url_;
  ClientSettings settings_;
  http::Client http_;
};

}  // namespace quorvane::configsync
