/*
 * Answers HTTP requests for time source status, the master table, group offsets and show commands
 * from collaborators it only holds by const reference. Start gives the Listener a callback into
 * Handle, which the listener's threads run for each parsed request. Handle splits and decodes the
 * target, redirects a path that is not in canonical form, then picks an Output method, whose Reply
 * the listener sends. These methods are const and take no lock of this class, so requests can run
 * in parallel. run_mu_ covers setting up and tearing down listener_, while stopped_ is what wakes
 * Run.
 */
#include "interactive/http_server/http_server.h"

#include <utility>
#include <vector>

#include "common/json_writer.h"
#include "config/access.h"
#include "interactive/http_server/jsend.h"
#include "interactive/registry/show.h"

namespace quorvane::http_server {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kJSON = "application/json";
// Both prefixes end in a slash. Handle matches subtrees with it and cuts it off to recognise the
// bare form that it redirects.
constexpr std::string_view kGroupOffsetPrefix = "/group/offset/";
constexpr std::string_view kCLIShowPrefix = "/cli/show/";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoding; a malformed escape stays as written. `plus_is_blank` for query components.
std::string Unescape(std::string_view s, bool plus_is_blank) {
  // One pass, so decoded text is not decoded again: "%2541" gives "%41", not "A". An escape cut
  // short by the end, as in "a%2", is copied unchanged.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%2f", hi is 2 and lo is 15, giving 47, which is '/'. The continue keeps a decoded
        // '+' ("%2B") from being turned into a blank below.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_blank && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

// Escapes a path for a Location header: unreserved characters and the path's own delimiters
// stay, everything else (controls, blanks, '?', '#', non-ASCII) becomes %XX.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned so that c >> 4 stays within 0 to 15 for non-ASCII input; a
  // negative value would index outside kHex.
  for (unsigned char c : path) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A raw query passed on into a header: never lets a control byte or non-ASCII through.
std::string EscapeQuery(std::string_view query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : query) {
    // '%' passes through, unlike in EscapePath, because the query is still in its encoded form and
    // escaping it again would turn "%20" into "%2520".
    if (c <= 0x20 || c >= 0x7f) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// First value of `key` in a raw query ("a=1&format=json").
std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A pair holding a raw ';' is skipped whole, so "a=1;format=json" yields no format.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string name = Unescape(pair.substr(0, eq), true);
    if (name != key) continue;
    // A key without '=' gives an empty string, which callers can tell from the nullopt of an
    // absent key.
    return eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

// Reply is filled by position: status, content type, location, body.
Reply Text(int status, std::string body) {
  return Reply{status, std::string(kTextPlain), {}, std::move(body)};
}

// Expects a decoded path, since EscapePath turns '%' into "%25"; the query must still be raw.
Reply Redirect(std::string_view path, std::string_view raw_query) {
  Reply r{301, std::string(kTextPlain), EscapePath(path), {}};
  if (!raw_query.empty()) r.location += "?" + EscapeQuery(raw_query);
  return r;
}

Reply NotFound() { return Text(404, "404 page not found\n"); }

const JsonStyle kTabs{.indent = "\t", .prefix = ""};
const JsonStyle kTwoBlanks{.indent = "  ", .prefix = ""};

}  // namespace

// ordered_json writes keys in insertion order, so the order of these assignments is the order
// clients see. "error" is present even when empty.
nlohmann::ordered_json ToJSONValue(const GroupOffset& g) {
  nlohmann::ordered_json j;
  j["group"] = g.Group;
  j["sources"] = g.NumberOfSources;
  j["min_offset"] = g.MinOffset;
  j["max_offset"] = g.MaxOffset;
  j["uptime"] = g.Uptime;
  j["error"] = g.Error;
  return j;
}

// "/cli/show/a//b/" becomes "show a b". Handle passes the decoded path, so an escaped slash also
// splits words and an escaped blank ends up inside the line.
std::string CommandFromPath(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string line;
  bool first = true;
  while (true) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (first) {
      first = false;  // the route's "cli"
    } else if (!part.empty()) {
      if (!line.empty()) line.push_back(' ');
      line.append(part);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return line;
}

// "/group/offset/A/b" gives "A" and "/group/offset/" gives an empty name, not nullopt. Percent
// escapes are left as they are.
std::optional<std::string> GroupNameFromTarget(std::string_view target) {
  // Parts: "", "group", "offset", NAME, ...
  for (int i = 0; i < 3; ++i) {
    auto slash = target.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    target.remove_prefix(slash + 1);
  }
  return std::string(target.substr(0, target.find('/')));
}

std::string CleanPath(std::string_view p) {
  std::string rooted = p.empty() || p.front() != '/' ? "/" + std::string(p) : std::string(p);
  // The segments are views into rooted, which must therefore stay unchanged until out is built.
  std::vector<std::string_view> segs;
  std::string_view rest(rooted);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." at the root is dropped, so "/../a" gives "/a" and the result cannot climb above
      // "/".
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  std::string out;
  for (auto s : segs) {
    out.push_back('/');
    out.append(s);
  }
  // When no segment is left, as for "/a/..", the root is returned here, before the trailing slash
  // step could double it. "/a/./b/../c/" takes the other way and gives "/a/c/".
  if (out.empty()) return "/";
  if (rooted.back() == '/') out.push_back('/');  // the subtree form stays
  return out;
}

HttpServerOptions OptionsFromConfig(const config::HttpSection& http) {
  HttpServerOptions o;
  // An empty host means every interface, as "host:port" listening addresses read.
  o.bind_host = http.bind_host.empty() ? "0.0.0.0" : http.bind_host;
  o.bind_port = http.bind_port;
  o.cli_show_enable = http.cli_show_enable;
  return o;
}

HttpServer::HttpServer(HttpServerOptions options, const StatusSnapshotSource& snapshots,
                       const GroupOffsetQuery& groups, const registry::Registry& commands,
                       logging::Logger logger)
    : options_(std::move(options)),
      snapshots_(snapshots),
      groups_(groups),
      commands_(commands),
      logger_(std::move(logger)) {}

HttpServer::~HttpServer() { Stop(); }

Reply HttpServer::Handle(std::string_view method, std::string_view target) const {
  auto q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  std::string_view raw_query =
      q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  // Absolute form ("http://host/path"): route on the path part.
  if (raw_path.empty() || raw_path.front() != '/') {
    auto scheme = raw_path.find("://");
    if (scheme == std::string_view::npos) return NotFound();
    auto slash = raw_path.find('/', scheme + 3);
    raw_path = slash == std::string_view::npos ? std::string_view("/") : raw_path.substr(slash);
  }
  // Decoding comes after the split at '?', so an escaped "%3F" stays part of the path. '+' is
  // kept, as it means a blank only in queries.
  std::string path = Unescape(raw_path, false);

  if (method != "CONNECT") {
    std::string clean = CleanPath(path);
    // Cleaning a clean path changes nothing, so the redirected request passes this check. Runs of
    // slashes collapse, so the Location starts with a single '/' and cannot be read as naming
    // another host.
    if (clean != path) return Redirect(clean, raw_query);
  }

  if (path == "/status") return OutputFormattedStatus();
  if (path == "/umt") return OutputMasterTable();
  // The raw target is passed on, not the decoded path, because the group name is taken as the
  // client sent it.
  if (path.starts_with(kGroupOffsetPrefix)) return OutputGroupOffset(target);
  if (path == kGroupOffsetPrefix.substr(0, kGroupOffsetPrefix.size() - 1)) {
    return Redirect(kGroupOffsetPrefix, raw_query);
  }
  if (options_.cli_show_enable) {
    if (path.starts_with(kCLIShowPrefix)) return OutputCLIShow(path, raw_query);
    if (path == kCLIShowPrefix.substr(0, kCLIShowPrefix.size() - 1)) {
      return Redirect(kCLIShowPrefix, raw_query);
    }
  }
  return NotFound();
}

Reply HttpServer::OutputFormattedStatus() const {
  auto value = TimeSourcesStatusJSON(snapshots_.GetHTTPTimeSourcesStatus());
  // An error in building the value is carried into text, so both failures share the branch below:
  // the client gets status 200 with a bare newline and the reason goes to the log.
  Result<std::string> text =
      value.ok() ? ToJSON(*value, kTabs) : Result<std::string>(value.error());
  if (!text.ok()) {
    logger_.Error("Unable to marshall output : {}", text.message());
    return Text(200, "\n");
  }
  return Text(200, std::move(*text) + "\n");
}

Reply HttpServer::OutputMasterTable() const {
  auto text = ToJSON(UnicastMasterTableJSON(snapshots_.GetHTTPUMT()), kTabs);
  if (!text.ok()) {
    logger_.Error("Unable to marshall output : {}", text.message());
    return Text(200, "\n");
  }
  return Text(200, std::move(*text) + "\n");
}

Reply HttpServer::OutputGroupOffset(std::string_view target) const {
  GroupOffset g;
  if (auto name = GroupNameFromTarget(target)) {
    // The query has to run before name is moved from on the next line.
    GroupMembers m = groups_.GetActiveSourceGroupMembers(*name);
    g.Group = std::move(*name);
    g.NumberOfSources = m.count;
    g.MinOffset = m.min_offset;
    g.MaxOffset = m.max_offset;
  } else {
    // Reached when the slashes were escaped: "/group%2Foffset%2FA" decodes to a matching path, but
    // its raw form has too few parts.
    g.Error = "no group specified";
  }
  auto text = ToJSON(ToJSONValue(g), kTwoBlanks);
  if (!text.ok()) {
    logger_.Warn("error encoding json: {}", text.message());
    return Reply{200, {}, {}, {}};
  }
  return Reply{200, std::string(kJSON), {}, std::move(*text)};
}

Reply HttpServer::OutputCLIShow(std::string_view path, std::string_view raw_query) const {
  std::string line = CommandFromPath(path);
  // Only the first "format" counts and it must be exactly "json"; anything else gets plain text
  // with status 200.
  if (QueryValue(raw_query, "format") == std::optional<std::string>("json")) {
    registry::ShowJSONResult result = registry::ProcessShowCommandJSON(commands_, line);
    jsend::Envelope env{.Status = std::string(registry::StatusText(result.Status)),
                        .Data = std::move(result.Data),
                        .Message = std::move(result.Message)};
    jsend::Encoded enc = jsend::Encode(jsend::HTTPStatusFor(env.Status), env);
    return Reply{enc.http_status, std::string(kJSON), {}, std::move(enc.body)};
  }
  return Text(200, registry::ProcessShowCommandText(commands_, line) + "\n");
}

Status HttpServer::Start() {
  std::lock_guard lk(run_mu_);
  if (listener_) return MakeError("http server already started");
  ListenerOptions wire = options_.wire;
  // The server's own address and port replace whatever options_.wire holds for them.
  wire.bind_host = options_.bind_host;
  wire.bind_port = options_.bind_port;
  auto listener = std::make_unique<Listener>(
      std::move(wire),
      [this](std::string_view method, std::string_view target) { return Handle(method, target); });
  if (auto st = listener->Start(); !st.ok()) return st;
  port_ = listener->port();
  // Stored only after a successful start, so a failed Start leaves listener_ null and may be tried
  // again. Requests can arrive before this line, which is fine as Handle does not read listener_.
  listener_ = std::move(listener);
  return OkStatus();
}

void HttpServer::Run(const StopSignal& stop) {
  bool listening = false;
  {
    // The lock is released before Start is called below, since Start takes the same non-recursive
    // mutex.
    std::lock_guard lk(run_mu_);
    listening = listener_ != nullptr;
  }
  // The start-up controller has it listen before it reports the server started.
  if (Status st = listening ? OkStatus() : Start(); !st.ok()) {
    logging::ErrorLogger().Error("Unable to start http server: {}", st.message());
    return;
  }
  {
    // If stop has already fired, the callback runs during construction and Wait need not block for
    // it. The scope unregisters the callback before the shutdown below.
    std::stop_callback on_stop(stop.token(), [this] { stopped_.Stop(); });
    stopped_.Wait();
  }
  Stop();
}

void HttpServer::Stop() {
  // Fired before taking the lock and even without a listener, so a waiting Run is released in
  // either case.
  stopped_.Stop();
  std::lock_guard lk(run_mu_);
  if (!listener_) return;
  // Joins the event loops while run_mu_ is held, so a request handler must not call Start or Stop:
  // it would wait for itself.
  listener_->Stop();
  listener_.reset();
}

HttpServer& GetHTTPServerInstance(const GroupOffsetQuery* groups) {
  // Both objects are never deleted, so no destructor runs at process exit and the reference the
  // server keeps to empty stays valid.
  static EmptyGroupOffsetQuery* empty = new EmptyGroupOffsetQuery;
  static HttpServer* server =
      new HttpServer(OptionsFromConfig(config::GetAppConfig().clock_sync.advanced.http),
                     GetStatusSnapshots(), groups != nullptr ? *groups : *empty,
                     registry::GetRegistry(), logging::NewLogger("HTTPServer"));
  return *server;
}

}  // namespace quorvane::http_server
