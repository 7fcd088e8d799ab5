// Starts the executable with the SSH command line on (clock adjustment off, loopback only, a free
// port) and asks for the configured sources with the OpenSSH client, logging in with a key.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/agent_process.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::test_support::AgentProcess;
using quorvane::test_support::Have;
using quorvane::test_support::Sh;
using quorvane::test_support::ShellRun;

// A loopback port that was free a moment ago.
int FreePort() {
  // Binding with port 0 lets the kernel choose, and getsockname reads the choice back. If either
  // call fails the result stays 0, which the caller checks. The socket is closed before returning
  // so that the agent can bind the port itself.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

TEST(CliSourcesE2E, SshExecListsTheConfiguredSourcesAfterProfileRules) {
  for (const char* bin : {"ssh", "ssh-keygen"}) {
    if (!Have(bin)) GTEST_SKIP() << bin << " not installed";
  }
  quorvane::test_support::TempDir tmp("qv-cli-sources-e2e");
  const fs::path& dir = tmp.path();
  // Two separate key pairs: this one identifies the daemon, the next one logs the client in.
  ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "hostkey").string()).status, 0);
  ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "id_ed25519").string()).status, 0);
  // A public key file is already one valid authorized_keys line, so a plain copy is enough.
  fs::copy_file(dir / "id_ed25519.pub", dir / "authorized_keys");
  int port = FreePort();
  ASSERT_NE(port, 0);

  // The interval of 2 is out of range for this profile on purpose, and no domain is given, so the
  // listing can show what the profile rules change. The raw string is interrupted to insert the
  // port and key paths. The temporary stream closes at the end of this statement, so the file is
  // complete before the agent starts.
  std::ofstream(dir / "quorvane.yml") << R"(quorvane:
  clock_sync:
    adjust_clock: false
    primary_clocks:
      - protocol: ptp
        profile: G.8275.2
        unicast_master_table: [127.0.0.1]
        sync_interval: 2
    secondary_clocks:
      - protocol: ntp
        ip: 127.0.0.1
    advanced:
      cli:
        enable: true
        bind_host: 127.0.0.1
        bind_port: )" << port << R"(
        server_key: )" << (dir / "hostkey").string()
                                      << R"(
        authorised_keys: )" << (dir / "authorized_keys").string()
                                      << R"(
output.file:
  path: ./events
  filename: quorvane
)";
  AgentProcess agent(dir, {"run", "-c", "quorvane.yml", "--path.home", dir.string(), "-e"});
  // Polls for up to 500 times 10 ms, about five seconds; the assertion after the loop tells a
  // timeout from success and prints the log.
  for (int i = 0; i < 500 && agent.Stderr().find("Started SSH CLI Daemon") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(agent.Stderr().find("Started SSH CLI Daemon"), std::string::npos) << agent.Stderr();

  // The host key is new on each run, so it is neither checked against nor saved to the user's
  // known hosts. BatchMode makes ssh fail instead of waiting for input, and IdentitiesOnly keeps
  // it from offering other keys held by an ssh agent.
  const std::string ssh = "ssh -p " + std::to_string(port) +
                          " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                          " -o LogLevel=ERROR -o ConnectTimeout=10 -o BatchMode=yes"
                          " -o IdentitiesOnly=yes -i " +
                          (dir / "id_ed25519").string() +
                          " operator@127.0.0.1 \"show configuration timesources\"";
  // The listener comes up on the server's own thread just after the start line.
  ShellRun r;
  // Retries up to 50 times with 100 ms between attempts. The last result stays in r, so a lasting
  // failure shows up in the checks below.
  for (int i = 0; i < 50; ++i) {
    r = Sh(ssh);
    if (r.status == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(r.status, 0) << agent.Stderr();
  // Compared byte for byte, including the closing "\n\r". The primary clock comes first as index
  // 1, with sync_interval lowered from 2 to 0 and domain 44 although the file sets none. The NTP
  // source lists its protocol alone.
  EXPECT_EQ(r.out,
            "Time source index: 1\n"
            "  protocol:               ptp\n"
            "  use_layer2:             false\n"
            "  domain:                 44\n"
            "  serve_unicast:          false\n"
            "  serve_multicast:        false\n"
            "  server_only:            false\n"
            "  announce_interval:      0\n"
            "  sync_interval:          0\n"
            "  delayrequest_interval:  0\n"
            "  profile:                G.8275.2\n"
            "  unicast_master_table:   127.0.0.1\n"
            "  priority1:              0\n"
            "  priority2:              0\n"
            "  delay_strategy:         \n"
            "  hybrid_e2e:             false\n"
            "  monitor_only:           false\n"
            "\n"
            "Time source index: 2\n"
            "  protocol:               ntp\n"
            "\n"
            "\n\r");

  // SIGTERM has to lead to an orderly exit with status 0, not to death by the signal.
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0) << agent.Stderr();
  // The listing above shows the corrected value; the correction itself was logged.
  EXPECT_THAT(agent.Stderr(), ::testing::HasSubstr("G.8275.2: sync interval must be less than 1. "
                                                   "Setting to 0."));
}

}  // namespace
