#include "common/http/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

namespace quorvane::http {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// What the callbacks of one transfer write into.
struct Transfer {
  Reply* reply;
  std::size_t limit;
  const StopSignal* stop;
  BodySink* sink = nullptr;
  bool following = false;  // redirects are followed: their bodies are skipped
  // The request has a body: a 301, 302 or 303 would be followed as a GET without it, and the
  // GET's answer taken for the request's. Such a redirect ends the exchange instead.
  bool keep_method = false;
  bool kept_redirect = false;  // ended on such a redirect; `status` is its code
  long status = 0;             // of the response whose headers came last
  std::size_t sunk = 0;        // body bytes handed to the sink
  bool started = false;        // the sink saw Start
  bool refused = false;
  bool too_large = false;
  bool stopped = false;
};

// Hands the status and headers of the final response to the sink, once.
bool StartSink(Transfer* t) {
  if (t->started) return !t->refused;
  t->started = true;
  t->reply->status = t->status;
  if (!t->sink->Start(t->status, t->reply->headers)) t->refused = true;
  return !t->refused;
}

std::size_t OnSinkBody(Transfer* t, char* data, std::size_t len) {
  // curl drops the body of a redirect it follows; this keeps one from reaching the sink in any
  // case, so the sink only ever sees the final response.
  if (t->following && t->status >= 300 && t->status < 400 && t->reply->headers.Get("Location")) {
    return len;
  }
  if (!StartSink(t)) return 0;
  if (len > t->limit - t->sunk) {
    t->too_large = true;
    return 0;
  }
  t->sunk += len;
  if (!t->sink->Write(std::string_view(data, len))) {
    t->refused = true;
    return 0;
  }
  return len;
}

// Returning less than was handed in makes curl abort the transfer.
std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t->stop != nullptr && t->stop->stopped()) {
    t->stopped = true;
    return 0;
  }
  if (t->sink != nullptr) return OnSinkBody(t, data, len);
  if (len > t->limit - t->reply->body.size()) {
    t->too_large = true;
    return 0;
  }
  t->reply->body.append(data, len);
  return len;
}

// Collects the header block of each response; a new status line starts a new block, so after
// 100-continue or a redirect only the final response's headers remain.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line = Trim(std::string_view(data, len));
  if (line.empty() && t->following && t->keep_method &&
      (t->status == 301 || t->status == 302 || t->status == 303) &&
      t->reply->headers.Get("Location")) {
    t->kept_redirect = true;
    return 0;  // not followed: the caller gets this status
  }
  if (line.rfind("HTTP/", 0) == 0) {
    t->reply->headers.Clear();
    t->reply->status_text.clear();
    t->status = 0;
    // "HTTP/1.1 401 Unauthorized" -> "401 Unauthorized"; the reason phrase may be missing.
    if (auto sp = line.find(' '); sp != std::string_view::npos) {
      t->reply->status_text = std::string(Trim(line.substr(sp + 1)));
      long code = 0;
      for (std::size_t i = 0; i < 3 && i < t->reply->status_text.size(); ++i) {
        const char c = t->reply->status_text[i];
        if (c < '0' || c > '9') break;
        code = code * 10 + (c - '0');
      }
      t->status = code;
    }
    return len;
  }
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->reply->headers.Add(std::string(Trim(line.substr(0, colon))),
                          std::string(Trim(line.substr(colon + 1))));
  }
  return len;
}

// Called by curl about once a second and whenever data moves; non-zero aborts the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop != nullptr && t->stop->stopped()) {
    t->stopped = true;
    return 1;
  }
  return 0;
}

Reply Fail(Failure f, std::string error) {
  Reply r;
  r.failure = f;
  r.error = std::move(error);
  return r;
}

// Refuses URLs curl cannot parse and URLs that carry credentials: those would end up in error
// texts and logs.
Status CheckURL(const std::string& url) {
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  Status st;
  if (rc != CURLUE_OK) {
    st = MakeError("invalid URL: {}", curl_url_strerror(rc));
  } else {
    char* user = nullptr;
    char* password = nullptr;
    if (curl_url_get(u, CURLUPART_USER, &user, 0) == CURLUE_OK ||
        curl_url_get(u, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK) {
      st = MakeError("invalid URL: credentials belong beside the URL, not in it");
    }
    curl_free(user);
    curl_free(password);
  }
  curl_url_cleanup(u);
  return st;
}

}  // namespace

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualsNoCase(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::GetAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (EqualsNoCase(n, name)) out.push_back(v);
  }
  return out;
}

// Each request runs on a fresh easy handle, so no option of one request carries over into the
// next; what should carry over (open connections, TLS sessions, resolved names, the cookie jar)
// lives in the share handle. Client is single-threaded, so the share needs no lock callbacks.
struct Client::Impl {
  ClientOptions options;
  CURLSH* share = nullptr;
  CURLM* multi = nullptr;

  explicit Impl(ClientOptions o) : options(o) {
    GlobalInit();
    share = curl_share_init();
    multi = curl_multi_init();
    if (share != nullptr) {
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }
  }
  ~Impl() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (share != nullptr) curl_share_cleanup(share);
  }

  Reply Perform(const Request& req);
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(options)) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Reply Client::Perform(const Request& request) { return impl_->Perform(request); }

Reply Client::Impl::Perform(const Request& req) {
  if (share == nullptr || multi == nullptr) {
    return Fail(Failure::kTransport, "cannot create an HTTP client");
  }
  if (req.timeout.count() <= 0) {
    return Fail(Failure::kInvalidRequest, "request has no time limit");
  }
  if (Status st = CheckURL(req.url); !st.ok()) return Fail(Failure::kInvalidRequest, st.message());
  if (req.stop != nullptr && req.stop->stopped()) return Fail(Failure::kAborted, "stopped");

  std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return Fail(Failure::kTransport, "cannot create an HTTP request");
  CURL* easy = handle.get();
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  Reply reply;
  Transfer t{&reply, req.max_reply_bytes, req.stop};
  t.sink = req.sink;
  t.following = req.max_redirects > 0;
  t.keep_method = req.method != "GET" && req.method != "HEAD";

  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  const char* protocols = req.protocols == Protocols::kHttpsOnly ? "https" : "http,https";
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // Kept alive until the transfer ends: curl keeps the pointer.
  std::string no_proxy;
  if (!req.no_proxy.empty()) {
    const char* env = std::getenv("no_proxy");
    if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
    no_proxy =
        env != nullptr && *env != '\0' ? std::string(env) + "," + req.no_proxy : req.no_proxy;
    curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());
  }
  if (req.max_redirects > 0) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, req.max_redirects);
  } else {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));

  // Method and body.
  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_slist* headers = nullptr;
  for (const auto& h : req.headers) headers = curl_slist_append(headers, h.c_str());
  // Large bodies would otherwise wait for a 100-continue the server may never send.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  if (!req.unix_socket_path.empty()) {
    curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, req.unix_socket_path.c_str());
  }
  if (req.basic_auth) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(easy, CURLOPT_USERNAME, req.basic_auth->username.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, req.basic_auth->password.c_str());
  }

  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, req.verification == Verification::kNone ? 0L : 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, req.verification == Verification::kFull ? 2L : 0L);
  if (!req.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, req.ca_file.c_str());
  if (!req.ca_pem.empty()) {
    curl_blob blob{const_cast<char*>(req.ca_pem.data()), req.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (req.accept_compressed) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  // Switches the engine on for the shared jar; "" names no file, so nothing is read or written.
  if (options.cookies) curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");

  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  // A declared length past the bound fails before the body is read.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_reply_bytes));

  CURLcode result = CURLE_OK;
  bool finished = false;
  curl_multi_add_handle(multi, easy);
  {
    // The multi handle lets a stop wake the wait below at once, mid-request.
    std::optional<std::stop_callback<std::function<void()>>> wake;
    if (req.stop != nullptr) {
      wake.emplace(req.stop->token(), std::function<void()>([this] { curl_multi_wakeup(multi); }));
    }
    int running = 1;
    while (running > 0) {
      if (req.stop != nullptr && req.stop->stopped()) {
        t.stopped = true;
        break;
      }
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      if (running == 0) break;
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
      result = msg->data.result;
      finished = true;
    }
  }
  curl_multi_remove_handle(multi, easy);
  curl_slist_free_all(headers);

  auto failed = [&reply](Failure f, std::string error) {
    reply.failure = f;
    reply.error = std::move(error);
    reply.body.clear();
    reply.body.shrink_to_fit();
    return std::move(reply);
  };
  if (t.stopped || (req.stop != nullptr && req.stop->stopped() && result != CURLE_OK)) {
    return failed(Failure::kAborted, "stopped");
  }
  if (t.refused) return failed(Failure::kRefused, "reply refused by its receiver");
  if (t.kept_redirect) {
    reply.status = t.status;
    if (reply.status_text.empty() || reply.status_text == std::to_string(reply.status)) {
      reply.status_text = StatusText(reply.status);
    }
    reply.body.clear();
    return reply;
  }
  if (t.too_large || result == CURLE_FILESIZE_EXCEEDED) {
    return failed(Failure::kTooLarge,
                  fmt::format("reply larger than {} bytes", req.max_reply_bytes));
  }
  if (!finished) return failed(Failure::kTransport, "request did not complete");
  if (result == CURLE_OPERATION_TIMEDOUT) {
    return failed(Failure::kTimedOut, fmt::format("no reply within {} ms",
                                                  static_cast<long long>(req.timeout.count())));
  }
  if (result != CURLE_OK) return failed(Failure::kTransport, curl_easy_strerror(result));

  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
  // HTTP/2 has no reason phrase: the code alone came through, or nothing.
  if (reply.status_text.empty() || reply.status_text == std::to_string(reply.status)) {
    reply.status_text = StatusText(reply.status);
  }
  if (t.sink != nullptr) {
    // A reply without a body still gets its Start.
    t.status = reply.status;
    if (!StartSink(&t)) return failed(Failure::kRefused, "reply refused by its receiver");
  }
  return reply;
}

std::string StatusText(long status) {
  const char* phrase = "";
  switch (status) {
    case 100:
      phrase = "Continue";
      break;
    case 101:
      phrase = "Switching Protocols";
      break;
    case 200:
      phrase = "OK";
      break;
    case 201:
      phrase = "Created";
      break;
    case 202:
      phrase = "Accepted";
      break;
    case 204:
      phrase = "No Content";
      break;
    case 206:
      phrase = "Partial Content";
      break;
    case 301:
      phrase = "Moved Permanently";
      break;
    case 302:
      phrase = "Found";
      break;
    case 303:
      phrase = "See Other";
      break;
    case 304:
      phrase = "Not Modified";
      break;
    case 307:
      phrase = "Temporary Redirect";
      break;
    case 308:
      phrase = "Permanent Redirect";
      break;
    case 400:
      phrase = "Bad Request";
      break;
    case 401:
      phrase = "Unauthorized";
      break;
    case 403:
      phrase = "Forbidden";
      break;
    case 404:
      phrase = "Not Found";
      break;
    case 405:
      phrase = "Method Not Allowed";
      break;
    case 408:
      phrase = "Request Timeout";
      break;
    case 409:
      phrase = "Conflict";
      break;
    case 413:
      phrase = "Request Entity Too Large";
      break;
    case 415:
      phrase = "Unsupported Media Type";
      break;
    case 429:
      phrase = "Too Many Requests";
      break;
    case 500:
      phrase = "Internal Server Error";
      break;
    case 501:
      phrase = "Not Implemented";
      break;
    case 502:
      phrase = "Bad Gateway";
      break;
    case 503:
      phrase = "Service Unavailable";
      break;
    case 504:
      phrase = "Gateway Timeout";
      break;
    default:
      break;
  }
  if (*phrase == '\0') return std::to_string(status);
  return fmt::format("{} {}", status, phrase);
}

std::string URLHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') return std::string(host);
  std::string addr(host);
  std::string zone;
  if (auto pct = addr.find('%'); pct != std::string::npos) {
    zone = addr.substr(pct + 1);
    addr.resize(pct);
  }
  // A zone is an interface name (at most 15 characters of letters, digits, '.', '_', '-'); any
  // other text after '%' makes no valid address, and the host is left to fail as it is.
  if (!zone.empty() || addr.size() != host.size()) {
    if (zone.empty() || zone.size() > 15) return std::string(host);
    for (unsigned char c : zone) {
      if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return std::string(host);
    }
  }
  in6_addr a6{};
  if (addr.find('\0') != std::string::npos || ::inet_pton(AF_INET6, addr.c_str(), &a6) != 1) {
    return std::string(host);
  }
  std::string out = "[" + addr;
  if (!zone.empty()) out += "%25" + zone;
  out += "]";
  return out;
}

std::string BuildURL(std::string_view scheme, std::string_view host, int port,
                     std::string_view path) {
  std::string url(scheme);
  url += "://";
  url += URLHost(host);
  if (port != 0) url += fmt::format(":{}", port);
  url += path;
  return url;
}

std::string EscapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "." and ".." would be taken as dot-segments and move the request to another path.
  if (segment == "." || segment == "..") return segment == "." ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace quorvane::http
