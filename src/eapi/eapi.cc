/*
 * Runs commands on a network device through its JSON-RPC command API. Connect has Connection
 * choose a class by transport and wraps the result in a Node, and GetHandle gives a handle that
 * queues commands for that node. Call sends the queue as one runCmds request through Execute;
 * DecodeResponse checks the shape of the reply, and each result is handed to the record queued
 * with its command. Results are matched to commands by position alone, so order and count must be
 * kept on the whole way.
 */
#include "eapi/eapi.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <iostream>
#include <sstream>

#include "common/ascii.h"
#include "common/json_writer.h"
#include "eapi/config.h"

namespace quorvane::eapi {
namespace {

// The one line the client writes itself, in the plain form of a process-wide standard logger.
void LogPlain(const std::string& text) {
  std::time_t now = std::time(nullptr);
  // localtime_r fills this local struct, whereas localtime would share one static buffer between
  // threads.
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::cerr << stamp << ' ' << text << '\n';
}

// Removes each '\n' wherever it stands, so a password of "abc\n" is sent as "abc". Other white
// space stays.
std::string StripNewlines(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\n'), s.end());
  return s;
}

// Requests over HTTP, HTTPS or the local socket.
class HttpConnectionBase : public EapiConnectionEntity {
 public:
  HttpConnectionBase(std::string transport, std::string host, int port,
                     const ConnectOptions& options)
      : EapiConnectionEntity(std::move(transport), std::move(host), port), options_(options) {}

  void Authentication(const std::string& username, const std::string& passwd) {
    auth_ = http::BasicCredentials{StripNewlines(username), StripNewlines(passwd)};
  }

  // Builds the request, sends it and decodes the reply. Failures go through Record, so the same
  // text is both returned and kept on the connection, where the ClearError of the next request
  // removes it.
  Result<JSONRPCResponse> Execute(const std::vector<Json>& commands,
                                  const std::string& encoding) override {
    ClearError();
    Json params = Json::object();
    params["version"] = 1;
    params["cmds"] = Json::array();
    // An element is either a plain string or an object such as the enable step made by Call, so it
    // is passed on untouched.
    for (const Json& c : commands) params["cmds"].push_back(c);
    params["format"] = encoding;
    Json req = Json::object();
    req["jsonrpc"] = "2.0";
    req["method"] = "runCmds";
    req["params"] = std::move(params);
    req["id"] = std::to_string(::getpid());
    auto body = ToJSON(req);
    if (!body.ok()) return Record(body.message());

    http::Request r;
    r.method = "POST";
    r.url = URL();
    r.headers = {"Content-Type: application/json"};
    r.body = std::move(*body);
    // A zero time limit would mean none at all: such a request gets the default one.
    r.timeout = std::chrono::seconds(timeout_ == 0 ? kDefaultTimeoutSeconds : timeout_);
    r.stop = options_.stop;
    r.max_reply_bytes = kMaxReplyBytes;
    // Called once the common fields are set, so that each transport can add its own, such as
    // credentials, a CA file or a socket path.
    Prepare(r);
    http::Reply reply = client_.Perform(r);
    if (!reply.ok()) return Record(fmt::format("Post \"{}\": {}", r.url, reply.error));
    // Only 200 is accepted; any other status fails before the body is looked at.
    if (reply.status != 200) return Record("Http error: " + reply.status_text);
    auto decoded = DecodeResponse(reply.body);
    if (!decoded.ok()) {
      LogPlain(decoded.message());
      return Record(decoded.message());
    }
    // An HTTP 200 can still carry a JSON-RPC error. It fails the whole request, and results
    // decoded beside it are dropped.
    if (decoded->error) {
      return Record(
          fmt::format("JSON Error({}): {}", decoded->error->code, decoded->error->message));
    }
    return decoded;
  }

 protected:
  virtual void Prepare(http::Request& r) const {
    if (auth_) r.basic_auth = auth_;
  }
  // The text is handed to SetError before it is moved into the returned error; the other order
  // would record an emptied string.
  quorvane::Error Record(std::string text) {
    SetError(text);
    return quorvane::Error{std::move(text)};
  }

  ConnectOptions options_;
  std::optional<http::BasicCredentials> auth_;
  http::Client client_;
};

class SocketEapiConnection final : public HttpConnectionBase {
 public:
  using HttpConnectionBase::HttpConnectionBase;
  // Every request dials the local socket, whatever the address.
  std::string URL() const override { return "http://localhost/command-api"; }

 private:
  // Does not call the base version, so no basic credentials go out over the socket.
  void Prepare(http::Request& r) const override { r.unix_socket_path = options_.socket_path; }
};

class HTTPEapiConnection final : public HttpConnectionBase {
 public:
  using HttpConnectionBase::HttpConnectionBase;
  // Host and port joined as they stand: the poller brackets IPv6 literals before it connects.
  std::string URL() const override {
    return fmt::format("{}://{}:{}/command-api", transport_, host_, port_);
  }
};

class HTTPSEapiConnection final : public HttpConnectionBase {
 public:
  using HttpConnectionBase::HttpConnectionBase;
  std::string URL() const override {
    return fmt::format("{}://{}:{}{}", transport_, host_, port_, path_);
  }

 private:
  // The base call adds the credentials; without it this override would send none. The request is
  // also limited to HTTPS and gets the CA file from the options.
  void Prepare(http::Request& r) const override {
    HttpConnectionBase::Prepare(r);
    r.protocols = http::Protocols::kHttpsOnly;
    r.ca_file = options_.ca_file;
  }
  std::string path_ = "/command-api";
};

class HTTPLocalEapiConnection final : public EapiConnectionEntity {
 public:
  HTTPLocalEapiConnection(std::string transport, std::string host, int port)
      : EapiConnectionEntity(std::move(transport), std::move(host), port) {}
  Result<JSONRPCResponse> Execute(const std::vector<Json>&, const std::string&) override {
    ClearError();
    SetError("Not Currently Implemented");
    return quorvane::Error{"Not Currently Implemented"};
  }
  std::string URL() const override { return fmt::format("http://{}:{}/command-api", host_, port_); }
};

// The default branch covers signed, unsigned and floating-point values, which JSON itself does not
// tell apart.
std::string_view JsonType(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// An "id" of 7 gives "json: cannot unmarshal number into field JSONRPCResponse.id of type string".
Error Mistyped(const Json& v, std::string_view field, std::string_view want) {
  return MakeError("json: cannot unmarshal {} into field JSONRPCResponse.{} of type {}",
                   JsonType(v), field, want);
}

// The member of `obj` named `name`, matched as the records are (exact first, then any case).
const Json* Member(const Json& obj, std::string_view name) {
  // Only the key is folded, so callers must pass the name in lower case. An exact match wins
  // wherever it stands; among keys that differ in case alone, the last one met is used. The
  // pointer leads into obj and must not outlive it.
  const Json* folded = nullptr;
  for (const auto& [k, v] : obj.items()) {
    if (k == name) return &v;
    if (ToLowerASCII(k) == name) folded = &v;
  }
  return folded;
}

}  // namespace

// Missing and null members leave their defaults. A member of the wrong type does not end the
// decoding, but its error is returned at the end in place of the response.
Result<JSONRPCResponse> DecodeResponse(std::string_view body) {
  Json doc;
  {
    // Like a stream decoder: the first value is read, anything after it is left unread.
    std::istringstream in{std::string(body)};
    try {
      in >> doc;
    } catch (const Json::exception&) {
      // A body that is empty or holds nothing but white space reports "EOF"; other unparsable text
      // gets the general message.
      return Error{body.find_first_not_of(" \t\r\n") == std::string_view::npos
                       ? "EOF"
                       : "invalid character in JSON-RPC reply"};
    }
  }
  if (!doc.is_object()) {
    if (doc.is_null()) return JSONRPCResponse{};
    return MakeError("json: cannot unmarshal {} into value of type JSONRPCResponse", JsonType(doc));
  }
  JSONRPCResponse out;
  std::optional<Error> first;
  auto note = [&first](Error e) {
    // Later errors are dropped: with both "jsonrpc" and "id" mistyped, the caller hears of
    // "jsonrpc", which is checked first.
    if (!first) first = std::move(e);
  };
  if (const Json* v = Member(doc, "jsonrpc"); v && !v->is_null()) {
    if (v->is_string()) {
      out.jsonrpc = v->get<std::string>();
    } else {
      note(Mistyped(*v, "jsonrpc", "string"));
    }
  }
  if (const Json* v = Member(doc, "id"); v && !v->is_null()) {
    if (v->is_string()) {
      out.id = v->get<std::string>();
    } else {
      note(Mistyped(*v, "id", "string"));
    }
  }
  if (const Json* v = Member(doc, "result"); v && !v->is_null()) {
    if (!v->is_array()) {
      note(Mistyped(*v, "result", "[]map[string]interface {}"));
    } else {
      for (const Json& item : *v) {
        // Null entries are kept, because Call compares the number of results with the number of
        // commands and pairs them by index.
        if (!item.is_object() && !item.is_null()) {
          note(Mistyped(item, "result", "map[string]interface {}"));
          continue;
        }
        out.result.push_back(item);
      }
    }
  }
  if (const Json* v = Member(doc, "error"); v && !v->is_null()) {
    if (!v->is_object()) {
      note(Mistyped(*v, "error", "RespError"));
    } else {
      RespError e;
      if (const Json* c = Member(*v, "code"); c && !c->is_null()) {
        // The parser stores non-negative integers as unsigned and negative ones as signed, hence
        // two branches. 1002 takes the second and -1 the first, while 9223372036854775808 is above
        // INT64_MAX and is reported as mistyped, as is 1.5.
        if (c->is_number_integer() && !c->is_number_unsigned()) {
          e.code = c->get<std::int64_t>();
        } else if (c->is_number_unsigned() &&
                   c->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
          e.code = static_cast<std::int64_t>(c->get<std::uint64_t>());
        } else {
          note(Mistyped(*c, "error.code", "int"));
        }
      }
      if (const Json* m = Member(*v, "message"); m && !m->is_null()) {
        if (m->is_string()) {
          e.message = m->get<std::string>();
        } else {
          note(Mistyped(*m, "error.message", "string"));
        }
      }
      // Taken as it is, whatever its type, and an explicit null is copied too.
      if (const Json* d = Member(*v, "data")) e.data = *d;
      out.error = std::move(e);
    }
  }
  if (first) return *first;
  return out;
}

// Empty arguments get their defaults before the transport is chosen, so an empty transport means
// HTTPS. kUseDefaultPortNum is replaced by the port of the chosen transport, and another port is
// used as given. An unknown transport is an error.
Result<std::unique_ptr<EapiConnectionEntity>> Connection(std::string transport, std::string host,
                                                         std::string username, std::string passwd,
                                                         int port, const ConnectOptions& options) {
  // The connection file is read once, before the first connection is made.
  (void)GlobalConfig();
  if (transport.empty()) transport = "https";
  if (host.empty()) host = "localhost";
  if (username.empty()) username = "admin";
  // User name and password are not passed on here, and the port keeps its value because the URL of
  // this class has none.
  if (transport == "socket") {
    return std::unique_ptr<EapiConnectionEntity>(
        std::make_unique<SocketEapiConnection>(transport, host, port, options));
  }
  if (transport == "http_local") {
    if (port == kUseDefaultPortNum) port = kDefaultHTTPLocalPort;
    return std::unique_ptr<EapiConnectionEntity>(
        std::make_unique<HTTPLocalEapiConnection>(transport, host, port));
  }
  if (transport == "http") {
    if (port == kUseDefaultPortNum) port = kDefaultHTTPPort;
    auto c = std::make_unique<HTTPEapiConnection>(transport, host, port, options);
    c->Authentication(username, passwd);
    return std::unique_ptr<EapiConnectionEntity>(std::move(c));
  }
  if (transport == "https") {
    if (port == kUseDefaultPortNum) port = kDefaultHTTPSPort;
    auto c = std::make_unique<HTTPSEapiConnection>(transport, host, port, options);
    c->Authentication(username, passwd);
    return std::unique_ptr<EapiConnectionEntity>(std::move(c));
  }
  return MakeError("Invalid transport specified: {}", transport);
}

Result<std::unique_ptr<Node>> Connect(std::string transport, std::string host, std::string username,
                                      std::string passwd, int port, const ConnectOptions& options) {
  auto conn = Connection(std::move(transport), std::move(host), std::move(username),
                         std::move(passwd), port, options);
  if (!conn.ok()) return conn.error();
  // The Node takes over the connection, which lives as long as the Node keeps it.
  return std::make_unique<Node>(std::move(*conn));
}

// The lower-case copy serves the check, so "JSON" passes as well as "json". The handle gets a
// plain pointer to the node, which must still exist when Call uses it.
Result<std::unique_ptr<EapiReqHandle>> GetHandle(Node* node, const std::string& encoding) {
  if (node == nullptr) return Error{"Invalid node"};
  std::string lowered = ToLowerASCII(encoding);
  if (lowered != "json" && lowered != "text") {
    return MakeError("Invalid encoding specified: {}", encoding);
  }
  return std::make_unique<EapiReqHandle>(node, encoding);
}

Status EapiReqHandle::CheckHandle() const {
  if (node_ == nullptr) return Error{"No connection"};
  return OkStatus();
}

Status EapiReqHandle::AddCommand(EapiCommand* v) {
  // A null record becomes an empty command, which AddCommandStr turns down with its own error
  // instead of this line dereferencing it.
  return AddCommandStr(v == nullptr ? std::string() : v->GetCmd(), v);
}

// A refused command is remembered in err_ as well as returned, so a caller that ignores the status
// still gets the error from Call, before anything is sent. The record may be null when the output
// is not wanted; otherwise it must stay alive until Call has filled it.
Status EapiReqHandle::AddCommandStr(const std::string& command, EapiCommand* v) {
  if (Status st = CheckHandle(); !st.ok()) return st;
  if (command.empty()) {
    err_ = Error{"Invalid null Command string"};
    return *err_;
  }
  if (commands_.size() >= kMaxCmdBuflen) {
    err_ = MakeError("Limit of {} commands reached for AddCommand", kMaxCmdBuflen);
    return *err_;
  }
  commands_.push_back(CommandBlock{command, v});
  return OkStatus();
}

Status EapiReqHandle::Call() {
  if (Status st = CheckHandle(); !st.ok()) return st;
  // Returns before the queue is touched, so nothing is sent when an earlier add was refused.
  if (err_) return *err_;
  std::vector<Json> cmds;
  // With an enable password set, the enable step must go first so that the commands after it run
  // in that mode. It takes the first place in the reply too.
  const bool enable = !node_->enable_passwd().empty();
  if (enable) {
    Json step = Json::object();
    step["cmd"] = "enable";
    step["input"] = node_->enable_passwd();
    cmds.push_back(std::move(step));
  }
  for (const auto& c : commands_) cmds.emplace_back(c.command);
  // Whatever happens from here on, the next call sends only what is added after this one.
  std::vector<CommandBlock> sent = std::move(commands_);
  commands_.clear();

  auto reply = node_->conn().Execute(cmds, encoding_);
  if (!reply.ok()) return reply.error();
  // Guards the indexing below. Two queued commands with an enable password need three results;
  // fewer would make the loop read past the end.
  if (reply->result.size() != cmds.size()) {
    return MakeError("Number of Result entries({}) does not matchcommands sent({})",
                     reply->result.size(), cmds.size());
  }
  // Skips the result of the enable step: with a password set, sent[0] belongs to result[1].
  const std::size_t offset = enable ? 1 : 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // The index still advances, so an unwanted output does not shift the results of the commands
    // after it.
    if (sent[i].record == nullptr) continue;
    std::string err = sent[i].record->Fill(reply->result[i + offset]);
    // The first record that cannot take its result ends the loop. Records before it stay filled,
    // and those after it are not touched.
    if (!err.empty()) return Error{std::move(err)};
  }
  return OkStatus();
}

}  // namespace quorvane::eapi
