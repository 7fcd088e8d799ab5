#include "interactive/daemon/ssh_server.h"

#include <arpa/inet.h>
#include <libssh/callbacks.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <optional>

#include "common/duration.h"
#include "common/gofmt.h"
#include "config/access.h"
#include "config/config_loader.h"
#include "interactive/daemon/shell.h"

namespace quorvane::daemon {

namespace {
constexpr int kPollMillis = 100;

// The peer's address as text ("127.0.0.1", "::1"); an IPv4-mapped IPv6 address as IPv4.
std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "unknown";
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<sockaddr_in6&>(ss).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      ::inet_ntop(AF_INET, a.s6_addr + 12, buf, sizeof buf);
    } else {
      ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
    }
  } else {
    return "unknown";
  }
  return buf;
}

const char* RefusalText(LoginGuard::Admission a) {
  switch (a) {
    case LoginGuard::Admission::kPenalised:
      return "too many failed logins";
    case LoginGuard::Admission::kTooManyFromAddress:
      return "too many logins in progress from it";
    case LoginGuard::Admission::kTooMany:
      return "too many logins in progress";
    case LoginGuard::Admission::kAdmitted:
      break;
  }
  return "";
}
}  // namespace

struct SSHServer::Channel {
  Connection* conn = nullptr;
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  bool started = false;  // a shell or exec request was granted
  bool shell_pending = false;
  std::optional<std::string> exec_pending;
  std::string input;  // received bytes not yet fed to the shell
  std::unique_ptr<OneTerminal> shell;
  bool finish = false;  // end the channel: exit status, EOF, close
  bool close_sent = false;
  bool remote_closed = false;
};

struct SSHServer::Connection {
  SSHServer* server = nullptr;
  ssh_session session = nullptr;
  int fd = -1;
  ssh_server_callbacks_struct callbacks{};
  Clock::Mono accepted{};
  std::string address;  // the peer's, as text
  std::string user;     // the last user name offered
  // Counted by the login guard while kLoggingIn; whoever moves it away gives the place back
  // (the accept thread on eviction, the connection's thread otherwise).
  enum LoginState { kLoggingIn, kLoggedIn, kEnded, kEvicted };
  std::atomic<int> login_state{kLoggingIn};
  std::atomic<bool> kex_done{false};
  bool evicted() const { return login_state.load() == kEvicted; }
  // Moves kLoggingIn to `to`; false when the connection had left that state already.
  bool LeaveLoggingIn(LoginState to) {
    int expected = kLoggingIn;
    return login_state.compare_exchange_strong(expected, to);
  }
  int auth_failures = 0;
  bool authenticated = false;
  std::string fingerprint;  // of the key that logged in
  std::string failure;      // why the login ended, when it did
  std::list<std::unique_ptr<Channel>> channels;
  std::atomic<bool> done{false};
  std::jthread thread;
};

// libssh calls plain functions; these forward to the connection or channel in `userdata`.
struct CallbackTable {
  using Connection = SSHServer::Connection;
  using Channel = SSHServer::Channel;

  static constexpr std::string_view kTooManyFailures = "too many authentication failures";

  static void CountFailure(Connection& c) {
    if (++c.auth_failures >= c.server->options_.max_auth_failures) {
      c.failure = kTooManyFailures;
    }
  }

  // False when the connection was evicted first: the login is then refused.
  static bool LoggedIn(Connection& c) {
    if (!c.LeaveLoggingIn(Connection::kLoggedIn)) {
      c.failure = "evicted to make room for a newer connection";
      return false;
    }
    c.authenticated = true;
    c.server->guard_.LoggedIn(c.address);
    return true;
  }

  static int AuthPassword(ssh_session, const char* user, const char* password, void* userdata) {
    auto& c = *static_cast<Connection*>(userdata);
    SSHServer& server = *c.server;
    c.user = user ? user : "";
    const Clock::Mono now = server.deps_.clock->Now();
    // An address that earned its penalty on other connections gets no more guesses here: the
    // password is not compared, and the connection ends.
    if (server.guard_.Penalised(c.address, now)) {
      c.failure = kTooManyFailures;
      return SSH_AUTH_DENIED;
    }
    config::CliSection cli = server.deps_.live_cli();
    std::string refusal =
        CheckPassword(cli.username, cli.password, c.user, password ? password : "");
    if (refusal.empty()) return LoggedIn(c) ? SSH_AUTH_SUCCESS : SSH_AUTH_DENIED;
    server.logger_.Debug(std::string_view(refusal));
    if (auto penalty = server.guard_.Failed(c.address, now)) {
      server.logger_.Warn("refusing logins from {} for {} after repeated authentication failures",
                          c.address,
                          FormatDuration(std::chrono::ceil<std::chrono::seconds>(*penalty)));
    }
    CountFailure(c);
    return SSH_AUTH_DENIED;
  }

  // Called twice for a key the client can sign with: first as a query (state NONE), answered
  // so that only listed keys get PK_OK, then with the signature checked (state VALID). Only
  // VALID logs the client in; the user name plays no part for key logins.
  static int AuthPubkey(ssh_session, const char* user, ssh_key pubkey, char state, void* userdata) {
    auto& c = *static_cast<Connection*>(userdata);
    bool listed = c.server->authorised_keys_.contains(PublicKeyBase64(pubkey));
    if (listed && state == SSH_PUBLICKEY_STATE_NONE) return SSH_AUTH_SUCCESS;
    c.user = user ? user : "";
    if (listed && state == SSH_PUBLICKEY_STATE_VALID) {
      if (!LoggedIn(c)) return SSH_AUTH_DENIED;
      c.fingerprint = Fingerprint(pubkey);
      c.server->logger_.Debug("public key login with {}", c.fingerprint);
      return SSH_AUTH_SUCCESS;
    }
    if (!listed) c.server->logger_.Debug("unknown public key for {}", Quote(user ? user : ""));
    CountFailure(c);
    return SSH_AUTH_DENIED;
  }

  static ssh_channel OpenSession(ssh_session session, void* userdata) {
    auto& c = *static_cast<Connection*>(userdata);
    if (!c.authenticated) return nullptr;
    ssh_channel ch = ssh_channel_new(session);
    if (ch == nullptr) {
      c.server->logger_.Error("Could not accept channel: {}", ssh_get_error(session));
      return nullptr;
    }
    auto st = std::make_unique<Channel>();
    st->conn = &c;
    st->channel = ch;
    auto& cb = st->callbacks;
    cb.userdata = st.get();
    cb.channel_data_function = &Data;
    cb.channel_eof_function = &Eof;
    cb.channel_close_function = &Close;
    cb.channel_pty_request_function = &Pty;
    cb.channel_shell_request_function = &Shell;
    cb.channel_exec_request_function = &Exec;
    ssh_callbacks_init(&cb);
    ssh_set_channel_callbacks(ch, &cb);
    c.channels.push_back(std::move(st));
    return ch;
  }

  static int Pty(ssh_session, ssh_channel, const char*, int, int, int, int, void*) {
    return SSH_OK;  // the terminal is fixed at 80x24
  }

  static int Shell(ssh_session, ssh_channel, void* userdata) {
    auto& ch = *static_cast<Channel*>(userdata);
    if (ch.started) return SSH_ERROR;  // one shell or exec per channel
    ch.started = true;
    ch.shell_pending = true;
    return SSH_OK;
  }

  static int Exec(ssh_session, ssh_channel, const char* command, void* userdata) {
    auto& ch = *static_cast<Channel*>(userdata);
    if (ch.started) return SSH_ERROR;
    ch.started = true;
    ch.exec_pending = command ? command : "";
    return SSH_OK;
  }

  // Input is only buffered here: commands run (and write) from the connection loop, outside
  // libssh's packet handling.
  static int Data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                  void* userdata) {
    auto& ch = *static_cast<Channel*>(userdata);
    if (!is_stderr && ch.input.size() < (1u << 20)) {
      ch.input.append(static_cast<const char*>(data), len);
    }
    return static_cast<int>(len);
  }

  static void Eof(ssh_session, ssh_channel, void* userdata) {
    auto& ch = *static_cast<Channel*>(userdata);
    if (ch.shell || ch.shell_pending) ch.input.push_back('\x04');  // end of input ends the shell
  }

  static void Close(ssh_session, ssh_channel, void* userdata) {
    static_cast<Channel*>(userdata)->remote_closed = true;
  }
};

SSHServer::SSHServer(SSHServerOptions options, SSHServerDeps deps, logging::Logger logger)
    : options_(std::move(options)),
      deps_(std::move(deps)),
      logger_(std::move(logger)),
      guard_(options_.login_guard) {
  if (deps_.registry == nullptr) deps_.registry = &registry::GetRegistry();
  if (deps_.clock == nullptr) deps_.clock = &SystemClock();
  if (!deps_.live_cli) deps_.live_cli = [] { return config::CliSection{}; };
  if (!deps_.startup_config) deps_.startup_config = [] { return std::string("quorvane\n"); };
  if (deps_.generate_key == nullptr) deps_.generate_key = &GenerateRSAKeyPEM;
  authorised_keys_ = LoadAuthorisedKeys(options_.authorised_keys, logger_);
  if (std::string w = NoLoginWarning(authorised_keys_.size(), deps_.live_cli().password);
      !w.empty()) {
    logger_.Warn(w);
  }
  host_key_ = ConfigureServerKeys(options_.server_key, logger_, deps_.generate_key);
}

SSHServer::~SSHServer() { Stop(); }

Status SSHServer::Start() {
  ssh_init();
  if (!host_key_) return MakeError("no host key");
  bind_ = ssh_bind_new();
  int no = 0;
  ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
  ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDADDR, options_.bind_host.c_str());
  unsigned int port = options_.bind_port;
  ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDPORT, &port);
  // The bind takes the key over.
  if (ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, host_key_.get()) == SSH_OK) {
    (void)host_key_.release();
  }
  if (ssh_bind_listen(bind_) != SSH_OK) {
    std::string err = ssh_get_error(bind_);
    logger_.Error("failed to listen for connection: {}", err);
    return MakeError("failed to listen for connection: {}", err);
  }
  // libssh listens with a backlog of 10: in a burst of connections every few would wait out a
  // SYN retransmission. Listening again on the socket widens the queue.
  ::listen(ssh_bind_get_fd(bind_), SOMAXCONN);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(ssh_bind_get_fd(bind_), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    if (addr.ss_family == AF_INET) {
      port_ = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      port_ = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    }
  }
  accept_thread_ = std::jthread([this] { AcceptLoop(); });
  return OkStatus();
}

void SSHServer::Run(const StopSignal& stop) {
  if (!Start().ok()) return;
  {
    std::stop_callback on_stop(stop.token(), [this] { stop_.Stop(); });
    stop_.Wait();
  }
  Stop();
}

void SSHServer::Stop() {
  std::lock_guard stop_lk(stop_mu_);
  stop_.Stop();
  if (accept_thread_.joinable()) accept_thread_.join();
  // Close the listening socket now: a port left listening after stop would let the kernel accept
  // connections that nobody answers.
  if (bind_ != nullptr) {
    ssh_bind_free(bind_);
    bind_ = nullptr;
  }
  std::list<std::unique_ptr<Connection>> conns;
  {
    std::lock_guard lk(conns_mu_);
    conns.swap(conns_);
  }
  // Wake connections blocked in a write to a client that does not read.
  for (auto& c : conns) {
    if (!c->done.load()) ::shutdown(c->fd, SHUT_RDWR);
  }
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
}

void SSHServer::ReapFinished() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lk(conns_mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) c->thread.join();
}

void SSHServer::AcceptLoop() {
  const int fd = ssh_bind_get_fd(bind_);
  while (!stop_.stopped()) {
    ReapFinished();
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, kPollMillis);
    if (rc <= 0 || stop_.stopped()) continue;
    ssh_session session = ssh_new();
    if (session == nullptr) continue;
    if (ssh_bind_accept(bind_, session) != SSH_OK) {
      logger_.Error("failed to accept incoming connection: {}", ssh_get_error(bind_));
      ssh_free(session);
      stop_.SleepFor(std::chrono::milliseconds(kPollMillis));  // e.g. out of descriptors
      continue;
    }
    const int conn_fd = ssh_get_fd(session);
    std::string address = PeerAddress(conn_fd);
    const Clock::Mono now = deps_.clock->Now();
    // Refused before a byte is sent: no thread, no key exchange. A full table makes room
    // instead: the per-address caps keep one source from evicting everyone else's.
    auto admission = guard_.Admit(address, now);
    if (admission == LoginGuard::Admission::kTooMany && EvictOldestLoggingIn()) {
      admission = guard_.Admit(address, now);
    }
    if (admission != LoginGuard::Admission::kAdmitted) {
      logger_.Debug("connection from {} refused: {}", address, RefusalText(admission));
      ssh_free(session);
      continue;
    }
    auto conn = std::make_unique<Connection>();
    conn->server = this;
    conn->session = session;
    conn->fd = conn_fd;
    conn->accepted = now;
    conn->address = std::move(address);
    Connection* raw = conn.get();
    live_.fetch_add(1);
    {
      std::lock_guard lk(conns_mu_);
      conns_.push_back(std::move(conn));
    }
    raw->thread = std::jthread([this, raw] {
      ServeConnection(*raw);
      if (raw->LeaveLoggingIn(Connection::kEnded)) guard_.Abandoned(raw->address);
      live_.fetch_sub(1);
      raw->done.store(true);
    });
  }
}

bool SSHServer::EvictOldestLoggingIn() {
  std::string address;
  {
    std::lock_guard lk(conns_mu_);
    Connection* victim = nullptr;
    for (auto& c : conns_) {  // in accept order: the oldest first
      if (c->login_state.load() == Connection::kLoggingIn && !c->kex_done.load()) {
        victim = c.get();
        break;
      }
    }
    for (auto it = conns_.begin(); victim == nullptr && it != conns_.end(); ++it) {
      if ((*it)->login_state.load() == Connection::kLoggingIn) victim = it->get();
    }
    // Its thread notices at its next wake-up (within kPollMillis) and ends.
    if (victim == nullptr || !victim->LeaveLoggingIn(Connection::kEvicted)) return false;
    address = victim->address;
  }
  guard_.Abandoned(address);
  logger_.Debug("connection from {} closed to make room for a new one", address);
  return true;
}

void SSHServer::ServeConnection(Connection& c) {
  ssh_session s = c.session;
  auto& cb = c.callbacks;
  cb.userdata = &c;
  cb.auth_password_function = &CallbackTable::AuthPassword;
  cb.auth_pubkey_function = &CallbackTable::AuthPubkey;
  cb.channel_open_request_session_function = &CallbackTable::OpenSession;
  ssh_callbacks_init(&cb);
  ssh_set_server_callbacks(s, &cb);
  ssh_set_auth_methods(s, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY);

  auto login_expired = [&] {
    return !c.authenticated && deps_.clock->Now() - c.accepted >= options_.login_timeout;
  };
  auto kex_expired = [&] { return deps_.clock->Now() - c.accepted >= options_.kex_timeout; };
  auto timeout_text = [&] {
    return "login not completed within " +
           FormatDuration(
               std::chrono::duration_cast<std::chrono::nanoseconds>(options_.login_timeout));
  };

  // Key exchange without blocking, so the login limit and Stop are honoured.
  ssh_set_blocking(s, 0);
  for (;;) {
    int rc = ssh_handle_key_exchange(s);
    if (rc == SSH_OK) break;
    if (rc != SSH_AGAIN) {
      logger_.Error("failed to handshake: {}", ssh_get_error(s));
      ssh_disconnect(s);
      ssh_free(s);
      return;
    }
    if (stop_.stopped() || c.evicted() || login_expired() || kex_expired()) {
      if (stop_.stopped() || c.evicted()) {
        // Stopping, or made room for a newer connection (logged then): nothing to report.
      } else if (login_expired()) {
        logger_.Error("failed to handshake: {}", timeout_text());
      } else {
        logger_.Error("failed to handshake: key exchange not completed within {}",
                      FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                          options_.kex_timeout)));
      }
      ssh_silent_disconnect(s);
      ssh_free(s);
      return;
    }
    pollfd p{c.fd, POLLIN, 0};
    ::poll(&p, 1, kPollMillis);
  }
  c.kex_done.store(true);
  ssh_set_blocking(s, 1);

  ssh_event ev = ssh_event_new();
  ssh_event_add_session(ev, s);
  while (!stop_.stopped()) {
    int rc = ssh_event_dopoll(ev, kPollMillis);
    if (rc == SSH_ERROR || !ssh_is_connected(s)) {
      if (!c.authenticated) logger_.Error("failed to handshake: {}", ssh_get_error(s));
      break;
    }
    if (c.evicted()) break;  // logged at the eviction
    if (!c.failure.empty()) {
      if (c.failure == CallbackTable::kTooManyFailures) {
        logger_.Warn("too many authentication failures for {} from {}", Quote(c.user), c.address);
      }
      logger_.Error("failed to handshake: {}", c.failure);
      break;
    }
    if (login_expired()) {
      logger_.Error("failed to handshake: {}", timeout_text());
      break;
    }
    ServeChannels(c);
  }
  ssh_event_remove_session(ev, s);
  ssh_event_free(ev);
  for (auto& ch : c.channels) FreeChannel(*ch);
  c.channels.clear();
  ssh_disconnect(s);
  ssh_free(s);
}

// Frees the channel without its callbacks: libssh keeps a channel freed before the client's
// close arrived, and would otherwise hand that close to the Channel we are about to delete.
void SSHServer::FreeChannel(Channel& ch) {
  ssh_remove_channel_callbacks(ch.channel, &ch.callbacks);
  ssh_channel_free(ch.channel);
}

void SSHServer::ServeChannels(Connection& c) {
  for (auto it = c.channels.begin(); it != c.channels.end();) {
    Channel& ch = **it;
    ssh_channel channel = ch.channel;
    if (ch.shell_pending) {
      ch.shell_pending = false;
      ch.shell = std::make_unique<OneTerminal>(
          *deps_.registry, deps_.startup_config, [channel](std::string_view bytes) {
            if (!bytes.empty()) {
              ssh_channel_write(channel, bytes.data(), static_cast<uint32_t>(bytes.size()));
            }
          });
      ch.shell->Start();
    }
    if (ch.exec_pending) {
      // Written whether or not the request wanted a reply.
      std::string out = deps_.registry->ProcessCmd(*ch.exec_pending, nullptr) + "\n\r";
      ch.exec_pending.reset();
      ssh_channel_write(channel, out.data(), static_cast<uint32_t>(out.size()));
      ch.finish = true;
    }
    if (ch.shell && !ch.input.empty() && !ch.finish) {
      std::string input = std::move(ch.input);
      ch.input.clear();
      if (!ch.shell->Feed(input)) ch.finish = true;
    }
    if (ch.shell && !ch.finish) ch.shell->DrainBroadcast();
    if ((ch.finish || ch.remote_closed) && !ch.close_sent) {
      if (!ch.remote_closed) {
        ssh_channel_request_send_exit_status(channel, 0);
        ssh_channel_send_eof(channel);
      }
      ssh_channel_close(channel);
      ch.close_sent = true;
    }
    if (ch.close_sent && (ch.remote_closed || ssh_channel_is_closed(channel))) {
      FreeChannel(ch);
      it = c.channels.erase(it);
      continue;
    }
    ++it;
  }
}

SSHServerOptions OptionsFromConfig(const config::CliSection& cli) {
  SSHServerOptions o;
  o.bind_host = cli.bind_host;
  o.bind_port = cli.bind_port;
  o.server_key = cli.server_key;
  o.authorised_keys = cli.authorised_keys;
  return o;
}

std::unique_ptr<SSHServer> NewSSHServer(const config::Config& live) {
  SSHServerDeps deps;
  deps.live_cli = [&live] { return live.clock_sync.advanced.cli; };
  deps.startup_config = [] { return config::DumpConfig(config::GetStartupConfig()); };
  return std::make_unique<SSHServer>(OptionsFromConfig(live.clock_sync.advanced.cli),
                                     std::move(deps));
}

SSHServer& GetSSHServerInstance() {
  static SSHServer* server = [] {
    registry::CreateCommands();
    return NewSSHServer(config::GetAppConfig()).release();  // lives until the process ends
  }();
  return *server;
}

}  // namespace quorvane::daemon
