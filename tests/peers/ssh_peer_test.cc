// The SSH command line against real clients: the OpenSSH client (with sshpass and tmux) and
// paramiko, all on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/atomic_file.h"
#include "interactive/daemon/ssh_server.h"
#include "interactive/daemon/test_keys.h"
#include "interactive/http_server/raw_http.h"
#include "interactive/registry/registry.h"
#include "support/files.h"
#include "support/shell.h"
#include "support/temp_dir.h"
#include "zell/logp.h"

namespace quorvane::daemon {
namespace {

namespace fs = std::filesystem;
using test_support::Have;
using test_support::ReadAll;
using test_support::Sh;
using test_support::ShellRun;
using ::testing::HasSubstr;

constexpr char kSshOpts[] =
    " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
    " -o ConnectTimeout=10 ";

class SSHPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* bin : {"ssh", "ssh-keygen"}) {
      if (!Have(bin)) GTEST_SKIP() << bin << " not installed";
    }
    ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "id_ed25519").string()).status, 0);
    ASSERT_EQ(Sh("ssh-keygen -q -t ecdsa -N '' -f " + (dir_ / "id_ecdsa").string()).status, 0);
    ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "stranger").string()).status, 0);
    // Both listed keys, then a trailing blank line.
    std::string keys = ReadAll(dir_ / "id_ed25519.pub") + "# ops\n" +
                       "command=\"echo a b\",no-pty " + ReadAll(dir_ / "id_ecdsa.pub") + "\n";
    ASSERT_TRUE(WriteFileAtomic((dir_ / "authorized_keys").string(), keys, 0600).ok());
    auto pem = testing::FastKeyPEM();
    ASSERT_TRUE(pem.ok());
    ASSERT_TRUE(WriteFileAtomic((dir_ / "hostkey.pem").string(), *pem, 0600).ok());

    registry::RegisterBaseCommands(registry_);
    registry_.RegisterCommand(
        {{"show", "ptp", "peers"},
         [](const auto& args, registry::BroadcastSink*) { return std::string("peers: none"); },
         {}});
    registry_.RegisterCommand(
        {{"set", "ptp", "peer", "monitoronly"},
         [](const auto& args, registry::BroadcastSink*) { return std::string("usage"); },
         {}});
    cli_.username = "ops";
    cli_.password = "s3cret pass";
  }

  void TearDown() override { server_.reset(); }

  void StartServer(std::chrono::nanoseconds login_timeout = std::chrono::seconds(60),
                   LoginGuardOptions guard = {},
                   std::chrono::nanoseconds kex_timeout = SSHServerOptions{}.kex_timeout) {
    SSHServerOptions o;
    o.kex_timeout = kex_timeout;
    o.login_guard = guard;
    o.bind_port = 0;
    o.server_key = (dir_ / "hostkey.pem").string();
    o.authorised_keys = (dir_ / "authorized_keys").string();
    o.login_timeout = login_timeout;
    SSHServerDeps d;
    d.registry = &registry_;
    d.live_cli = [this] {
      std::lock_guard lk(cli_mu_);
      return cli_;
    };
    d.startup_config = [] { return std::string("quorvane\n  clock_sync\n    password: ********"); };
    d.generate_key = &testing::FastKeyPEM;
    server_ = std::make_unique<SSHServer>(o, d);
    ASSERT_TRUE(server_->Start().ok());
    port_ = std::to_string(server_->port());
  }

  std::string Ssh(const std::string& key) {
    return "ssh -p " + port_ + kSshOpts + "-o BatchMode=yes -o IdentitiesOnly=yes -i " +
           (dir_ / key).string() + " ";
  }

  // Runs one case of the paramiko script against the server; its output ("OK" when it passed).
  std::string Paramiko(const std::string& c) {
    const char* root = std::getenv("QUORVANE_SOURCE_DIR");
    if (root == nullptr) return "QUORVANE_SOURCE_DIR unset";
    const std::string script = std::string(root) + "/tests/peers/ssh_paramiko_check.py";
    return Sh("timeout 120 /usr/bin/python3 " + script + " " + c + " " + port_ + " " +
              (dir_ / "id_ed25519").string() + " ops 's3cret pass' 2>&1")
        .out;
  }
  static bool HaveParamiko() {
    return Sh("/usr/bin/python3 -c 'import paramiko' 2>/dev/null").status == 0;
  }

  // Waits until every connection thread has ended.
  bool WaitIdle() {
    for (int i = 0; i < 100; ++i) {
      if (server_->live_connections() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  test_support::TempDir dir_{"qv-ssh"};
  registry::Registry registry_;
  std::mutex cli_mu_;  // connection threads read cli_ while a test may change it
  config::CliSection cli_;
  std::unique_ptr<SSHServer> server_;
  std::string port_;
};

TEST_F(SSHPeerTest, KeyLoginsAndExec) {
  zell::StartLogCapture();
  StartServer();
  EXPECT_EQ(server_->authorised_key_count(), 2u);

  // Any user name works with a listed key; exec output is raw and ends "\n\r".
  ShellRun r = Sh(Ssh("id_ed25519") + "anyone@127.0.0.1 'show version'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "-- Quorvane version 2.4.8 running --\n\rOperating System: linux\n\r"
            "System architecture is: amd64\n\r\n\r");
  r = Sh(Ssh("id_ecdsa") + "x@127.0.0.1 'show ptp peers extra'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "peers: none\n\r");
  // Exec goes straight to the registry: set commands run, shell-only words are unknown.
  EXPECT_EQ(Sh(Ssh("id_ed25519") + "x@127.0.0.1 'set ptp peer monitoronly'").out, "usage\n\r");
  for (std::string cmd : {"show startup-config", "exit", "configure", "show  version", "xyz"}) {
    r = Sh(Ssh("id_ed25519") + "x@127.0.0.1 '" + cmd + "'");
    EXPECT_EQ(r.out, "Unknown Command\n\r") << cmd;
    EXPECT_EQ(r.status, 0) << cmd;
  }
  EXPECT_EQ(Sh(Ssh("id_ed25519") + "x@127.0.0.1 'show ptp'").out,
            "Possible command:\n\n\tshow ptp \n\n\r");

  // An unlisted key, and a listed public key without its private half (the client can only
  // ask whether the key would do, never sign): both refused.
  EXPECT_NE(Sh(Ssh("stranger") + "x@127.0.0.1 'show version'").status, 0);
  fs::copy_file(dir_ / "id_ed25519.pub", dir_ / "pubonly.pub");
  fs::permissions(dir_ / "pubonly.pub", fs::perms::owner_read | fs::perms::owner_write);
  ShellRun query = Sh(Ssh("pubonly.pub") + "-v x@127.0.0.1 'show version' 2>&1 </dev/null");
  EXPECT_NE(query.status, 0);
  EXPECT_THAT(query.out, HasSubstr("Server accepts key"));  // PK_OK for the query
  EXPECT_THAT(query.out, ::testing::Not(HasSubstr("Authenticated to")));
  EXPECT_TRUE(WaitIdle());

  auto logs = zell::TakeCapturedLogs();
  std::string all;
  for (auto& l : logs) all += l + "\n";
  EXPECT_THAT(all, HasSubstr("Adding authorised ssh-ed25519 key"));
  EXPECT_THAT(all, HasSubstr("Adding authorised ecdsa-sha2-nistp256 key"));
  EXPECT_THAT(all, HasSubstr("failed to parse authorised_keys: no key found"));
}

TEST_F(SSHPeerTest, PasswordLogins) {
  if (!Have("sshpass")) GTEST_SKIP() << "sshpass not installed";
  StartServer();
  auto pw = [&](const std::string& user, const std::string& pass) {
    return Sh("sshpass -p '" + pass + "' ssh -p " + port_ + kSshOpts +
              "-o PubkeyAuthentication=no -o PreferredAuthentications=password " + user +
              "@127.0.0.1 'show help'");
  };
  ShellRun r = pw("ops", "s3cret pass");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "-- Quorvane Help --\n\rexit: Exits the CLI\n\r");
  EXPECT_NE(pw("ops", "wrong").status, 0);
  EXPECT_NE(pw("root", "s3cret pass").status, 0);
  EXPECT_NE(pw("ops", "s3cret pas").status, 0);
  // The configured credentials are read at every attempt.
  {
    std::lock_guard lk(cli_mu_);
    cli_.password.clear();
  }
  EXPECT_NE(pw("ops", "").status, 0);
  EXPECT_TRUE(WaitIdle());
}

TEST_F(SSHPeerTest, ServesTheHostKeyFromItsFile) {
  if (!Have("ssh-keyscan")) GTEST_SKIP() << "ssh-keyscan not installed";
  StartServer();
  ShellRun scan = Sh("ssh-keyscan -p " + port_ + " -t ecdsa 127.0.0.1 2>/dev/null");
  ShellRun want = Sh("ssh-keygen -y -f " + (dir_ / "hostkey.pem").string());
  ASSERT_EQ(want.status, 0);
  std::string want_key = want.out.substr(0, want.out.find_first_of(" \n", want.out.find(' ') + 1));
  EXPECT_THAT(scan.out, HasSubstr(want_key));
}

TEST_F(SSHPeerTest, RefusesForwardingChannels) {
  StartServer();
  ShellRun r = Sh(Ssh("id_ed25519") + "-W 127.0.0.1:1 x@127.0.0.1 2>&1 </dev/null");
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("forwarding failed"));
  EXPECT_TRUE(WaitIdle());
}

// The interactive shell under tmux: banner, prompt, configuration mode, TAB completion.
TEST_F(SSHPeerTest, InteractiveShell) {
  if (!Have("tmux")) GTEST_SKIP() << "tmux not installed";
  StartServer();
  const std::string sock = (dir_ / "tmux.sock").string();
  const std::string tmux = "tmux -S " + sock + " ";
  ASSERT_EQ(
      Sh(tmux + "new-session -d -x 120 -y 40 \"" + Ssh("id_ed25519") + "-tt x@127.0.0.1\"").status,
      0);
  auto screen = [&] { return Sh(tmux + "capture-pane -p").out; };
  auto wait_for = [&](const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "screen never showed " << text << ":\n" << screen();
    return false;
  };
  auto keys = [&](const std::string& k) { Sh(tmux + "send-keys " + k); };

  ASSERT_TRUE(wait_for("Welcome to Quorvane 2.4.8 CLI"));
  // tmux drops trailing blanks of a screen line.
  ASSERT_TRUE(wait_for("Quorvane#"));
  keys("Tab");
  ASSERT_TRUE(wait_for("show\n"));
  EXPECT_TRUE(wait_for("Quorvane# s"));
  keys("h Tab");  // "sh" -> "show "
  EXPECT_TRUE(wait_for("Quorvane# show"));
  keys("'ptp peers' Enter");
  EXPECT_TRUE(wait_for("peers: none"));
  keys("configure Enter");
  EXPECT_TRUE(wait_for("Quorvane# (config)"));
  keys("logout Enter exit Enter");
  keys("'show startup-config' Enter");
  EXPECT_TRUE(wait_for("password: ********"));
  // History, newest first: startup-config, exit, logout, configure, show ptp peers.
  keys("Up Up Up Up Up Enter");
  for (int i = 0; i < 100; ++i) {
    std::string sc = screen();
    if (sc.find("peers: none") != sc.rfind("peers: none")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string sc = screen();
  EXPECT_NE(sc.find("peers: none"), sc.rfind("peers: none")) << sc;
  keys("'show help' Enter");
  EXPECT_TRUE(wait_for("exit: Exits the CLI"));
  // Closing the client window without typing exit ends the connection.
  Sh(tmux + "kill-server");
  EXPECT_TRUE(WaitIdle());
}

TEST_F(SSHPeerTest, StopEndsOpenConnections) {
  StartServer();
  FILE* p = ::popen((Ssh("id_ed25519") + "-tt x@127.0.0.1 >/dev/null 2>&1").c_str(), "w");
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100 && server_->live_connections() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(server_->live_connections(), 1);
  server_->Stop();
  EXPECT_EQ(server_->live_connections(), 0);
  ::pclose(p);
  // The listener is closed too: a new connection is refused, not left unanswered.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port_)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// Protocol details the OpenSSH client cannot show: byte-exact output, exec without a reply,
// unserved and repeated requests, the cap on failed logins and the login time limit.
TEST_F(SSHPeerTest, ProtocolDetailsWithParamiko) {
  if (!HaveParamiko()) GTEST_SKIP() << "python3-paramiko not installed";
  zell::StartLogCapture();
  StartServer(std::chrono::seconds(1));
  for (std::string c : {"exec", "exec-no-reply", "unserved", "auth-failures", "login-timeout"}) {
    EXPECT_EQ(Paramiko(c), "OK\n") << c;
  }
  EXPECT_TRUE(WaitIdle());
  std::string all;
  for (auto& l : zell::TakeCapturedLogs()) all += l + "\n";
  EXPECT_THAT(all, HasSubstr("failed to handshake: too many authentication failures"));
  EXPECT_THAT(all, HasSubstr("failed to handshake: login not completed within 1s"));
  EXPECT_THAT(all, ::testing::Not(HasSubstr("s3cret")));
}

// Guessing across connections: 30 wrong passwords from one address are cut short and the
// address refused (even with the right password); another address logs in meanwhile, and the
// refused one again once its penalty has run down.
TEST_F(SSHPeerTest, PasswordGuessingIsPenalisedPerAddress) {
  if (!HaveParamiko()) GTEST_SKIP() << "python3-paramiko not installed";
  zell::StartLogCapture();
  StartServer();
  EXPECT_EQ(Paramiko("guessing"), "OK\n");
  EXPECT_TRUE(WaitIdle());
  auto logs = zell::TakeCapturedLogs();
  auto line_with = [&logs](std::string_view text) {
    for (auto& l : logs) {
      if (l.find(text) != std::string::npos) return l;
    }
    return std::string("(none)");
  };
  EXPECT_THAT(line_with("too many authentication failures for \"ops\" from 127.0.0.1"),
              HasSubstr("WARN"));
  EXPECT_THAT(line_with("refusing logins from 127.0.0.1 for "), HasSubstr("WARN"));
  for (auto& l : logs) EXPECT_THAT(l, ::testing::Not(HasSubstr("s3cret")));
  server_.reset();

  LoginGuardOptions quick;
  quick.penalty_per_failure = std::chrono::milliseconds(500);
  quick.penalty_threshold = std::chrono::seconds(2);
  quick.penalty_max = std::chrono::seconds(4);
  StartServer(std::chrono::seconds(60), quick);
  EXPECT_EQ(Paramiko("penalty-ends"), "OK\n");
}

// Connections that have not logged in are capped per address and in all: the one over a cap is
// closed before the server says a word, and no thread is started for it. The listen backlog is
// wide.
TEST_F(SSHPeerTest, LoginsInProgressAreCapped) {
  LoginGuardOptions caps;
  caps.max_unauthenticated = 6;
  caps.max_unauthenticated_per_address = 4;
  StartServer(std::chrono::seconds(60), caps);
  const int port = std::stoi(port_);
  if (Have("ss")) {
    ShellRun ss = Sh("ss -Hltn 'sport = :" + port_ + "'");
    std::istringstream fields(ss.out);
    std::string state, recv_q;
    int backlog = 0;
    fields >> state >> recv_q >> backlog;
    EXPECT_GE(backlog, 128) << ss.out;
  }
  using http_server::testing::Connect;
  using http_server::testing::RawSocket;
  auto banner = [](RawSocket& s) {
    bool closed = false;
    std::string got = s.ReadUntilClosed(std::chrono::milliseconds(300), &closed);
    return closed && got.empty() ? std::string("refused") : got.substr(0, 8);
  };
  std::vector<RawSocket> held;
  for (const char* from : {"127.0.0.3", "127.0.0.3", "127.0.0.3", "127.0.0.3"}) {
    held.push_back(Connect(port, from));
  }
  for (auto& s : held) EXPECT_EQ(banner(s), "SSH-2.0-");
  RawSocket fifth = Connect(port, "127.0.0.3");
  EXPECT_EQ(banner(fifth), "refused");
  held.push_back(Connect(port, "127.0.0.4"));
  held.push_back(Connect(port, "127.0.0.4"));
  EXPECT_EQ(banner(held[4]), "SSH-2.0-");
  EXPECT_EQ(banner(held[5]), "SSH-2.0-");
  // The table is full: a newcomer from another address makes room by ending the oldest
  // connection still logging in, instead of being refused.
  RawSocket seventh = Connect(port, "127.0.0.5");
  EXPECT_EQ(banner(seventh), "SSH-2.0-");
  bool closed = false;
  held[0].ReadUntilClosed(std::chrono::seconds(3), &closed);
  EXPECT_TRUE(closed) << "the oldest stalled connection is evicted";
  EXPECT_EQ(server_->unauthenticated_connections(), 6);

  held.clear();
  seventh.Close();
  EXPECT_TRUE(WaitIdle());
  EXPECT_EQ(server_->unauthenticated_connections(), 0);
  EXPECT_EQ(Sh(Ssh("id_ed25519") + "x@127.0.0.1 'show ptp peers'").out, "peers: none\n\r");
}

// With the stock caps, 64 connections that never start their key exchange, from four addresses,
// fill the table; a real client still logs in at once, and keeps doing so while they reconnect.
TEST_F(SSHPeerTest, StalledConnectionsDoNotLockLoginsOut) {
  StartServer();
  const int port = std::stoi(port_);
  using http_server::testing::Connect;
  using http_server::testing::RawSocket;
  std::vector<RawSocket> stalled;
  auto fill = [&](std::vector<const char*> from) {
    for (const char* address : from) {
      for (int i = 0; i < 16; ++i) stalled.push_back(Connect(port, address));
    }
    // Each was accepted: it has the server's banner.
    for (auto& s : stalled) {
      char c = 0;
      ASSERT_EQ(::recv(s.fd(), &c, 1, MSG_PEEK), 1);
    }
  };
  fill({"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"});
  EXPECT_EQ(server_->unauthenticated_connections(), 64);
  for (int round = 0; round < 2; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Sh(Ssh("id_ed25519") + "x@127.0.0.1 'show ptp peers'").out, "peers: none\n\r")
        << "round " << round;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    // The attacker opens a fresh batch, as reopening after an eviction would.
    if (round == 0) fill({"127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"});
  }
}

// A client that never completes its key exchange is dropped at the key-exchange deadline, long
// before the login limit.
TEST_F(SSHPeerTest, KeyExchangeHasItsOwnDeadline) {
  StartServer(std::chrono::seconds(60), {}, std::chrono::milliseconds(500));
  using http_server::testing::Connect;
  http_server::testing::RawSocket s = Connect(std::stoi(port_), "127.0.0.2");
  const auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  s.ReadUntilClosed(std::chrono::seconds(5), &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_TRUE(WaitIdle());
  EXPECT_EQ(server_->unauthenticated_connections(), 0);
}

}  // namespace
}  // namespace quorvane::daemon
