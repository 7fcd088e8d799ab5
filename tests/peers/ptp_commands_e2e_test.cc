// The agent in one namespace of a veth pair following a measure-only ptp4l master in the other,
// with the SSH command line on (clock adjustment off): "show ptp ..." over the OpenSSH client
// shows the master the engine follows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/ptp_peers.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::test_support::Have;
using quorvane::test_support::NsProcess;
using quorvane::test_support::Ptp4l;
using quorvane::test_support::Sh;
using quorvane::test_support::ShellRun;
using quorvane::test_support::VethPair;
using ::testing::HasSubstr;

// A file that can't be opened yields an empty string, so failure messages can call this before the
// agent has written its log.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PtpCommandsE2E, SshShowPtpPeersNamesTheMaster) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
  for (const char* bin : {"ssh", "ssh-keygen"}) {
    if (!Have(bin)) GTEST_SKIP() << bin << " not installed";
  }
  if (!Ptp4l::Available()) GTEST_SKIP() << "ptp4l not installed";
  const char* bin = std::getenv("QUORVANE_BIN");
  // Checked after the skips, so a host without the tools skips instead of failing. A null pointer
  // must not reach the argument list below, which builds a std::string from it.
  ASSERT_NE(bin, nullptr);
  // The link and the directory are declared before the processes that use them, so they are
  // destroyed after them, even when an ASSERT returns early.
  VethPair link("qvcmd");
  if (!link.ok()) GTEST_SKIP() << "cannot make namespaces";

  quorvane::test_support::TempDir tmp("qv-ptp-cmds-e2e");
  const fs::path& dir = tmp.path();
  ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "hostkey").string()).status, 0);
  ASSERT_EQ(Sh("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "id_ed25519").string()).status, 0);
  // A one-line .pub file is already a valid authorized_keys entry, so a plain copy admits the
  // client key.
  fs::copy_file(dir / "id_ed25519.pub", dir / "authorized_keys");
  constexpr int kPort = 65129;  // the namespace is ours alone

  Ptp4l master(link.a(), {.interface = link.dev_a(), .domain = 0, .master_only = true});
  // Waiting here keeps the master's own start-up out of the 30 s the agent gets below.
  ASSERT_TRUE(master.WaitForLog("assuming the grand master role", 30s)) << master.Log();

  // Line breaks and indentation inside the raw strings are part of the YAML. The temporary stream
  // closes at the end of the statement, so the file is complete before the agent starts.
  std::ofstream(dir / "quorvane.yml") << R"(quorvane:
  clock_sync:
    adjust_clock: false
    primary_clocks:
      - protocol: ptp
        domain: 0
        peer_id: gm-e2e
    advanced:
      cli:
        enable: true
        bind_host: 127.0.0.1
        bind_port: )" << kPort << R"(
        server_key: )" << (dir / "hostkey").string()
                                      << R"(
        authorised_keys: )" << (dir / "authorized_keys").string()
                                      << R"(
output.file:
  path: )" << (dir / "events").string()
                                      << R"(
  filename: quorvane
)";
  NsProcess agent(
      link.b(),
      {bin, "run", "-c", (dir / "quorvane.yml").string(), "--path.home", dir.string(), "-e"},
      dir / "agent.log");

  // The server listens on the namespace's own loopback, so the client has to run in there too. The
  // host key is new in each run, hence no known-hosts check, and BatchMode makes ssh fail instead
  // of prompting. The command sits inside double quotes in a shell line, so it must not contain
  // any itself.
  const auto ssh = [&](const std::string& command) {
    return Sh("ip netns exec " + link.b().name() + " ssh -p " + std::to_string(kPort) +
              " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
              " -o ConnectTimeout=5 -o BatchMode=yes -o IdentitiesOnly=yes -i " +
              (dir / "id_ed25519").string() + " operator@127.0.0.1 \"" + command + "\"");
  };
  // The port follows the master once its Announce has been selected.
  ShellRun peers;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Failed connections while the agent starts just lead to another try. On timeout, the last
  // result is left for the checks below.
  while (std::chrono::steady_clock::now() < deadline) {
    peers = ssh("show ptp peers");
    if (peers.status == 0 && peers.out.find("10.77.0.1") != std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(peers.status, 0) << ReadAll(dir / "agent.log");
  EXPECT_THAT(peers.out, HasSubstr("Peer id\tRemote IP\tDomain\tErrorOfSource\t"));
  // The match stops before the error column, whose value depends on the measurement.
  EXPECT_THAT(peers.out, HasSubstr("gm-e2e\t10.77.0.1\t0\t"));

  const ShellRun sockets = ssh("show ptp sockets");
  EXPECT_EQ(sockets.out,
            "Type\t\tSocket\t\tInterface\t\tPort\r\n"
            "L4 (udp)\tGlobal\t\t   *  \t\t\t319\r\n"
            "L4 (udp)\tGlobal\t\t   *  \t\t\t320\r\n"
            "\n\r");  // the SSH exec's own line end
  const ShellRun foreign = ssh("show ptp foreign clocks");
  EXPECT_THAT(foreign.out, HasSubstr("10.77.0.1"));
  EXPECT_THAT(foreign.out, HasSubstr("+---> Class"));
  // Each call is a separate SSH connection, so the data must outlive the session that set it, and
  // its space must survive.
  EXPECT_EQ(ssh("set ptp peer info data gm-e2e rack 7").out, "peer data set ok\n\r");
  EXPECT_EQ(ssh("show ptp peer info data gm-e2e").out, "rack 7\n\r");
  agent.Stop();
  master.Stop();
}

}  // namespace
