// The one HTTP client of the agent, on libcurl. Device pollers, the event outputs and the
// management client talk HTTP through it, so every request gets the same guarantees:
//   - a time limit on the whole exchange (a request without one is refused, never unbounded);
//   - an abort the moment the owner's stop signal fires, also in the middle of a silent transfer;
//   - reply bodies read up to a bound, so a broken or hostile server cannot grow the agent;
//   - only http and https, for the request and for any redirect;
//   - a request with a body is never turned into a GET: a 301, 302 or 303 answering it is not
//     followed but returned as the reply (307 and 308 keep method and body and are followed);
//   - TLS with full verification of chain and name unless a caller asks otherwise explicitly;
//   - Basic credentials passed beside the URL, never inside it, so no error text can show them
//     (a URL that carries a user part is refused);
//   - optionally a unix stream socket as the transport (the URL then names host and path only);
//   - optionally a body sink that takes the reply body as it arrives (a download to a file), with
//     the same bound, limits and redirect rules.
//
// A Client owns one curl handle and is used by one thread at a time. Consecutive requests on one
// Client reuse its connection where the server allows, and share its in-memory cookie store when
// cookies are enabled. Nothing is ever written to disk and nothing is printed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/stop_signal.h"

namespace quorvane::http {

// Initialises libcurl for the process. Call once from main before any thread starts; calling it
// again (or never, in tests) is harmless: the first Client initialises it too.
void GlobalInit();

// Header fields as received, in order. Lookup ignores letter case.
class Headers {
 public:
  void Add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
  }
  void Clear() { fields_.clear(); }
  // The first field of that name, or nullopt.
  std::optional<std::string> Get(std::string_view name) const;
  // Every field of that name, in order.
  std::vector<std::string> GetAll(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct BasicCredentials {
  std::string username;
  std::string password;
};

enum class Verification {
  kFull,             // chain and host name (the default)
  kCertificateOnly,  // chain only; for outputs whose configuration asks for it
  kNone,             // nothing; for outputs whose configuration asks for it
};

enum class Protocols { kHttpAndHttps, kHttpsOnly };

// Takes a reply body piece by piece instead of Reply::body, for bodies that belong in a file.
// Called on the thread running Perform. The bodies of redirects that are followed never reach it.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once for the final response, after its header block and before its first body byte
  // (or at its end when it has no body). False refuses the body: the transfer ends at once and
  // Perform fails with kRefused, keeping status and headers in the reply.
  virtual bool Start(long status, const Headers& headers) = 0;
  // The next piece of the body. False ends the transfer; Perform fails with kRefused.
  virtual bool Write(std::string_view piece) = 0;
};

struct Request {
  std::string method = "GET";        // GET, POST, PUT, DELETE, HEAD, ...
  std::string url;                   // http:// or https:// only; no user part
  std::vector<std::string> headers;  // "Name: value" lines, sent as they are
  std::string body;                  // sent when not empty (or when method is POST/PUT)

  // The limit of the whole exchange (connect, TLS, request and reply). Mandatory: zero or
  // negative fails the request with kInvalidRequest.
  std::chrono::milliseconds timeout{0};

  // Ends the transfer at once when stopped; a request whose signal is already stopped does no
  // I/O. May be null (the request then ends only at its time limit).
  const StopSignal* stop = nullptr;

  // Unix stream socket to connect to instead of the URL's host and port.
  std::string unix_socket_path;

  std::optional<BasicCredentials> basic_auth;

  // Hosts reached directly whatever the proxy variables say, added to the environment's own
  // no_proxy list ("localhost,127.0.0.0/8,::1").
  std::string no_proxy;

  Protocols protocols = Protocols::kHttpAndHttps;  // also the protocols a redirect may use
  long max_redirects = 0;                          // 0: redirects are not followed

  Verification verification = Verification::kFull;
  std::string ca_file;  // trust anchors in a PEM file instead of the system store
  std::string ca_pem;   // trust anchors as PEM text instead of the system store

  std::size_t max_reply_bytes = 4 * 1024 * 1024;  // reply bodies beyond it fail with kTooLarge

  // When set, the body goes here and Reply::body stays empty; max_reply_bytes bounds what the
  // sink is given. A failed Perform may have fed the sink a part of the body: the sink's owner
  // discards it.
  BodySink* sink = nullptr;
  bool accept_compressed = false;  // offer gzip/deflate and decode the reply
};

enum class Failure {
  kNone,
  kInvalidRequest,  // the request itself is unusable (no time limit, bad URL, user part in URL)
  kTransport,       // resolution, connection, TLS, protocol errors
  kTimedOut,        // the time limit passed
  kAborted,         // the stop signal fired
  kTooLarge,        // the reply body went past max_reply_bytes
  kRefused,         // the body sink refused the reply or a piece of it
};

struct Reply {
  Failure failure = Failure::kNone;
  std::string error;  // why the exchange failed; empty when failure is kNone

  long status = 0;          // HTTP status code (also set when a body sink refused the reply)
  std::string status_text;  // "401 Unauthorized": the code and the server's reason phrase
  Headers headers;          // of the final response
  std::string body;         // empty on failure

  // True when an HTTP response arrived (whatever its status).
  bool ok() const { return failure == Failure::kNone; }
};

struct ClientOptions {
  // Keeps the cookies servers set in memory and sends them back on later requests of this Client
  // (a login session). Cookies never go to a file.
  bool cookies = false;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Runs one request to its end: a reply, its time limit, its stop signal or a failure.
  Reply Perform(const Request& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The status text of a code when the server sent no reason phrase (HTTP/2): "404 Not Found".
std::string StatusText(long status);

// Host part for a URL: an IPv6 literal gets brackets, its zone written as "%25<zone>"
// ("fe80::1%eth0" -> "[fe80::1%25eth0]"); a host already in brackets, a name or an IPv4 address
// stays as it is.
std::string URLHost(std::string_view host);

// scheme://host[:port]path with the host through URLHost. Port 0 is left out so the scheme's
// default applies. `path` is used as given (start it with "/").
std::string BuildURL(std::string_view scheme, std::string_view host, int port,
                     std::string_view path);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~), so a value from
// outside can be one path segment and nothing else.
std::string EscapePathSegment(std::string_view segment);

}  // namespace quorvane::http
