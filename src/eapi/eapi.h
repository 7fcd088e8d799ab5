// Client of the switch's JSON-RPC command API: a batch of CLI commands goes out as one "runCmds"
// request, and each command's result is mapped onto its typed record.
//
// A Node, its connection and a request handle belong to one thread at a time. Every request runs
// through the shared HTTP client, so it has a time limit (the connection's, 60 s unless set) and,
// when the owner hands in its stop signal, ends as soon as that fires.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/client.h"
#include "common/result.h"
#include "common/stop_signal.h"

namespace quorvane::eapi {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kMaxCmdBuflen = 64;
inline constexpr int kUseDefaultPortNum = -1;
inline constexpr int kDefaultHTTPPort = 80;
inline constexpr int kDefaultHTTPSPort = 443;
inline constexpr int kDefaultHTTPLocalPort = 8080;
inline constexpr std::uint32_t kDefaultTimeoutSeconds = 60;
inline constexpr std::string_view kDefaultSocketPath = "/var/run/command-api.sock";
// Replies are read up to this size; "show ptp" of a large switch stays far below it.
inline constexpr std::size_t kMaxReplyBytes = 8 * 1024 * 1024;

// A typed command record: the command text and how its result fills the record.
class EapiCommand {
 public:
  virtual ~EapiCommand() = default;
  virtual std::string GetCmd() const = 0;
  // Fills the record from one result object; returns the first mismatch or "".
  virtual std::string Fill(const Json& result) = 0;
};

struct RespError {
  std::int64_t code = 0;
  std::string message;
  Json data;
};

struct JSONRPCResponse {
  std::string jsonrpc;
  std::vector<Json> result;  // objects (null entries stay null)
  std::string id;
  std::optional<RespError> error;
};

// Decodes one reply body as the client does (the first JSON value; text after it is not read).
// On failure returns the decoding error.
Result<JSONRPCResponse> DecodeResponse(std::string_view body);

// Settings beside the ones the switch's library takes, for tests and for the agent's stop.
struct ConnectOptions {
  std::string socket_path = std::string(kDefaultSocketPath);  // the "socket" transport
  std::string ca_file;               // trust anchors for "https"; empty: the system store
  const StopSignal* stop = nullptr;  // aborts a request under way
};

class EapiConnectionEntity {
 public:
  virtual ~EapiConnectionEntity() = default;

  // The last error recorded on this connection, "" when none.
  const std::string& Error() const { return err_; }
  // One request with these "cmds" elements.
  virtual Result<JSONRPCResponse> Execute(const std::vector<Json>& commands,
                                          const std::string& encoding) = 0;
  // Seconds; above 65535 means 60. Zero is kept as it is but still bounds a request at 60 s:
  // no request here goes without a time limit.
  void SetTimeout(std::uint64_t seconds) {
    timeout_ = seconds > 65535 ? kDefaultTimeoutSeconds : static_cast<std::uint32_t>(seconds);
  }
  std::uint32_t timeout() const { return timeout_; }
  // Where requests go, without credentials.
  virtual std::string URL() const = 0;
  const std::string& transport() const { return transport_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }

 protected:
  EapiConnectionEntity(std::string transport, std::string host, int port)
      : transport_(std::move(transport)), host_(std::move(host)), port_(port) {}
  void SetError(std::string e) { err_ = std::move(e); }
  void ClearError() { err_.clear(); }

  std::string transport_;
  std::string err_;
  std::string host_;
  int port_;
  std::uint32_t timeout_ = kDefaultTimeoutSeconds;
};

class Node {
 public:
  explicit Node(std::unique_ptr<EapiConnectionEntity> conn) : conn_(std::move(conn)) {}
  EapiConnectionEntity& conn() { return *conn_; }
  const std::string& enable_passwd() const { return enable_passwd_; }
  void EnableAuthentication(std::string passwd) { enable_passwd_ = std::move(passwd); }

 private:
  std::unique_ptr<EapiConnectionEntity> conn_;
  std::string enable_passwd_;
};

// A connection of `transport` ("" means "https") to `host` ("" means "localhost") as `username`
// ("" means "admin"). Port kUseDefaultPortNum takes the transport's default; any other port,
// 0 included, is used as given. Fails with "Invalid transport specified: %s" for an unknown
// transport.
Result<std::unique_ptr<EapiConnectionEntity>> Connection(std::string transport, std::string host,
                                                         std::string username, std::string passwd,
                                                         int port,
                                                         const ConnectOptions& options = {});
Result<std::unique_ptr<Node>> Connect(std::string transport, std::string host, std::string username,
                                      std::string passwd, int port,
                                      const ConnectOptions& options = {});

class EapiReqHandle {
 public:
  EapiReqHandle(Node* node, std::string encoding) : node_(node), encoding_(std::move(encoding)) {}

  // Appends v's command; v receives the result and must outlive the next Call.
  Status AddCommand(EapiCommand* v);
  Status AddCommandStr(const std::string& command, EapiCommand* v);
  // Sends the pending commands as one request and fills their records.
  Status Call();

  const std::string& encoding() const { return encoding_; }
  std::size_t pending() const { return commands_.size(); }

 private:
  struct CommandBlock {
    std::string command;
    EapiCommand* record;
  };
  Status CheckHandle() const;

  Node* node_;
  std::string encoding_;
  std::vector<CommandBlock> commands_;
  std::optional<quorvane::Error> err_;  // a refused add; never cleared
};

// Fails with "Invalid node" without a node and "Invalid encoding specified: %s" unless the
// encoding is "json" or "text" in any letter case (kept as given).
Result<std::unique_ptr<EapiReqHandle>> GetHandle(Node* node, const std::string& encoding);

}  // namespace quorvane::eapi
