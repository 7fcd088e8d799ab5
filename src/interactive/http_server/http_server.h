// The HTTP status server: read-only views of the agent for monitoring tools.
//
//   /status              latest status of every time source (tab-indented JSON + "\n")
//   /umt                 unicast master table of the PTP engine (tab-indented JSON + "\n")
//   /group/offset/NAME   offset spread of a source group (two-blank-indented JSON)
//   /cli/show/WORDS...   a "show" command as text, or a JSend envelope with ?format=json
//                        (only with cli_show_enable)
//
// Every method is accepted. Routing is ours: one catch-all handler per method, exact paths and
// subtree prefixes, 301 to the clean path or to the subtree's slash form, 404 otherwise.
//
// Threads: the event loops of the wire (listener.h), which also run the handlers. Handlers only
// copy snapshot pointers under the snapshot lock, call the group query (which takes the offset
// store's lock) and run show commands (which lock what they read).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.h"
#include "common/stop_signal.h"
#include "config/config.h"
#include "interactive/http_server/listener.h"
#include "interactive/http_server/snapshots/group_offsets.h"
#include "interactive/http_server/snapshots/snapshots.h"
#include "interactive/registry/registry.h"
#include "logging/logger.h"

namespace quorvane::http_server {

// The "/group/offset/" answer.
struct GroupOffset {
  std::string Group;
  int NumberOfSources = 0;
  std::int64_t MinOffset = 0;
  std::int64_t MaxOffset = 0;
  std::int64_t Uptime = 0;
  std::string Error;
};
nlohmann::ordered_json ToJSONValue(const GroupOffset& g);

// The command line of a decoded "/cli/show/..." path: outer slashes removed, split at "/", the
// first part ("cli") and empty parts dropped, joined by single blanks.
std::string CommandFromPath(std::string_view path);

// The group name of a raw request target: its fourth "/"-separated part, query included; none
// when the target has three parts or fewer.
std::optional<std::string> GroupNameFromTarget(std::string_view target);

// The canonical form of a URL path: rooted, no empty, "." or ".." segments, the final slash kept.
std::string CleanPath(std::string_view path);

struct HttpServerOptions {
  std::string bind_host = "127.0.0.1";
  std::uint16_t bind_port = 8088;  // 0: any free port (tests)
  bool cli_show_enable = false;
  // The wire's threads, deadlines and caps; its bind address and port are the two above.
  ListenerOptions wire;
};
HttpServerOptions OptionsFromConfig(const config::HttpSection& http);

class HttpServer : public registry::CLIServer {
 public:
  // The collaborators must outlive the server.
  HttpServer(HttpServerOptions options, const StatusSnapshotSource& snapshots,
             const GroupOffsetQuery& groups, const registry::Registry& commands,
             logging::Logger logger);
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts serving on a thread of its own. Fails when the address cannot be bound.
  Status Start();
  // Start (unless Start already succeeded), then serve until `stop` fires or Stop is called. A
  // failure to start is logged as "Unable to start http server: ..." and Run returns; the agent
  // goes on without HTTP.
  void Run(const StopSignal& stop) override;
  // Stops serving and joins every thread. Safe to call more than once and from any thread.
  void Stop() override;

  // The bound port after Start (the configured one, or the kernel's choice for 0).
  int port() const { return port_.load(); }
  // The wire, while started (tests look at its counters).
  const Listener* listener() const { return listener_.get(); }

  // Routes one request given its method and raw target ("/path?query" as sent).
  Reply Handle(std::string_view method, std::string_view target) const;

 private:
  Reply OutputFormattedStatus() const;
  Reply OutputMasterTable() const;
  Reply OutputGroupOffset(std::string_view target) const;
  Reply OutputCLIShow(std::string_view path, std::string_view raw_query) const;

  HttpServerOptions options_;
  const StatusSnapshotSource& snapshots_;
  const GroupOffsetQuery& groups_;
  const registry::Registry& commands_;
  logging::Logger logger_;

  std::mutex run_mu_;  // Start/Stop
  std::unique_ptr<Listener> listener_;
  std::atomic<int> port_{0};
  StopSignal stopped_;
};

// The process-wide server over the live configuration, the process-wide snapshots and command
// registry. Built on the first call; `groups` (the offset store's query) is taken from that call,
// an empty-answering stand-in when null.
HttpServer& GetHTTPServerInstance(const GroupOffsetQuery* groups = nullptr);

}  // namespace quorvane::http_server
