// The SSH command line: an interactive shell and one-shot "exec" requests on "session" channels,
// password and public-key logins.
//
// Threads: one accept thread, and one thread per connection that owns its libssh session for its
// whole life (libssh sessions must never be used from two threads). That thread runs the key
// exchange, the login, every channel's requests, the line editing of its shells and the commands
// they run. Connections still logging in are capped (login_guard.h), so stalled handshakes cannot
// pile up threads, and addresses that fail passwords are refused for a while. When the cap is
// reached, the oldest connection still logging in (one still in its key exchange first) makes
// room for the new one, so connections that merely stall cannot lock every login out.
//
// Locks: conns_mu_ and the login guard's own lock are never held together.
#pragma once

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/result.h"
#include "common/stop_signal.h"
#include "config/config.h"
#include "interactive/daemon/keys.h"
#include "interactive/daemon/login_guard.h"
#include "interactive/registry/registry.h"
#include "logging/logger.h"

namespace quorvane::daemon {

struct SSHServerOptions {
  std::string bind_host = "127.0.0.1";
  std::uint16_t bind_port = 65129;  // 0: any free port (tests)
  std::string server_key;           // host-key file; empty: a fresh key at every start
  std::string authorised_keys;      // empty: no key logins
  std::chrono::nanoseconds login_timeout = std::chrono::seconds(60);
  // A client that has not finished the key exchange by then is dropped: it holds a login slot
  // and has proved nothing. Long enough for a person to confirm a new host key.
  std::chrono::nanoseconds kex_timeout = std::chrono::seconds(20);
  int max_auth_failures = 6;
  // Connections logging in at once, and the penalty for failed passwords per source address.
  LoginGuardOptions login_guard;
};

struct SSHServerDeps {
  const registry::Registry* registry = nullptr;  // null: the process-wide registry
  // The credentials for password logins, read at every attempt.
  std::function<config::CliSection()> live_cli;
  // The "show startup-config" text.
  std::function<std::string()> startup_config;
  PrivateKeyGenerator generate_key = &GenerateRSAKeyPEM;
  Clock* clock = nullptr;  // null: the system clock; measures the login limit
};

class SSHServer final : public registry::CLIServer {
 public:
  // Loads the authorised keys and the host key (generating one when needed); problems are logged.
  SSHServer(SSHServerOptions options, SSHServerDeps deps,
            logging::Logger logger = logging::NewLogger("CLI/SSHServer"));
  ~SSHServer() override;

  // Listens and starts accepting. A listen failure is logged and returned; the agent goes on
  // without the SSH command line.
  Status Start();

  // Start, then serve until `stop` fires or Stop is called.
  void Run(const StopSignal& stop) override;

  // Closes the listener and every connection and joins their threads.
  void Stop() override;

  // The bound port (after Start).
  std::uint16_t port() const { return port_.load(); }
  // Connection threads that have not finished yet.
  int live_connections() const { return live_.load(); }
  // Connections accepted and not yet logged in.
  int unauthenticated_connections() const { return guard_.unauthenticated(); }
  std::size_t authorised_key_count() const { return authorised_keys_.size(); }

 private:
  struct Connection;
  struct Channel;
  friend struct CallbackTable;

  void AcceptLoop();
  void ServeConnection(Connection& conn);
  void ServeChannels(Connection& conn);
  static void FreeChannel(Channel& ch);
  void ReapFinished();
  // Ends the oldest connection still logging in, preferring one still in its key exchange, and
  // gives its place in the login guard back. False when there is none.
  bool EvictOldestLoggingIn();

  SSHServerOptions options_;
  SSHServerDeps deps_;
  logging::Logger logger_;
  AuthorisedKeys authorised_keys_;
  SSHKey host_key_;
  LoginGuard guard_;

  ssh_bind bind_ = nullptr;
  std::atomic<std::uint16_t> port_{0};
  std::atomic<int> live_{0};
  StopSignal stop_;
  std::mutex stop_mu_;  // serialises Stop
  std::jthread accept_thread_;
  std::mutex conns_mu_;  // guards conns_
  std::list<std::unique_ptr<Connection>> conns_;
};

// Options and collaborators from the configuration record: `live` for the listener, the key files
// and the password check, the start-up copy for "show startup-config".
SSHServerOptions OptionsFromConfig(const config::CliSection& cli);
std::unique_ptr<SSHServer> NewSSHServer(const config::Config& live);

// The process-wide server: the first call registers the base commands and builds the server from
// the live configuration; later calls return the same server.
SSHServer& GetSSHServerInstance();

}  // namespace quorvane::daemon
