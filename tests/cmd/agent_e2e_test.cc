// Runs the built executable the way an operator does and checks what comes out of it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Agent = quorvane::test_support::AgentProcess;

class AgentE2E : public ::testing::Test {
 protected:
  void WriteConfig(const std::string& text) { std::ofstream(dir_ / "quorvane.yml") << text; }

  std::vector<std::pair<std::string, std::string>> LogEvents() {
    return quorvane::test_support::ReadLogEvents(dir_ / "events");
  }

  static constexpr const char* kFileOutput =
      "output.file:\n  path: ./events\n  filename: quorvane\n";

  quorvane::test_support::TempDir dir_{"qv-e2e"};
};

bool Contains(const std::vector<std::pair<std::string, std::string>>& events,
              const std::string& msg) {
  for (const auto& e : events) {
    if (e.second == msg) return true;
  }
  return false;
}

TEST_F(AgentE2E, LogsBannerAndStopsCleanlyOnSigterm) {
  WriteConfig(std::string("quorvane:\n  clock_sync.adjust_clock: false\n") + kFileOutput);
  Agent agent(dir_, {"run", "-c", "quorvane.yml", "--path.home", dir_.string(), "-e"});
  ASSERT_TRUE(agent.AwaitLog("System architecture is: amd64")) << agent.Stderr();
  auto start = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(5s), 0) << agent.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  auto events = LogEvents();
  EXPECT_TRUE(Contains(events, "[Quorvane]: Quorvane version 2.4.8 started!"));
  EXPECT_TRUE(Contains(events, "[Quorvane]: Operating System: linux"));
  EXPECT_TRUE(Contains(events, "[Quorvane]: System architecture is: amd64"));
  // The persistent agent id lives under the data path.
  EXPECT_TRUE(fs::exists(dir_ / "data" / "meta.json"));
}

// The hot-plug listener is absent here, but its stop line comes from the agent's real stop path,
// and only when the setting asks for the listener.
TEST_F(AgentE2E, StopLogsHotPlugListenerOnlyWhenEnabled) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    // The previous run's log must not answer the next run's start-up wait.
    for (const char* f : {"events", "stdout", "stderr"}) fs::remove_all(dir_ / f);
    WriteConfig(std::string("quorvane:\n  clock_sync.adjust_clock: false\n"
                            "  clock_sync.advanced.linux_specific.phc_hot_plug_enabled: ") +
                (enabled ? "true" : "false") + "\n" + kFileOutput);
    Agent agent(dir_, {"run", "-c", "quorvane.yml", "--path.home", dir_.string(), "-e"});
    // The stop line needs the host-clock controller, which the servo makes after the banner.
    ASSERT_TRUE(agent.AwaitLog("Electing system clock as new master")) << agent.Stderr();
    agent.Signal(SIGTERM);
    ASSERT_EQ(agent.Wait(5s), 0) << agent.Stderr();
    bool logged = agent.Stderr().find("PHC hot-plug netlink listener stopped") != std::string::npos;
    EXPECT_EQ(logged, enabled) << agent.Stderr();
  }
}

// A hang-up (the terminal or the session going away) stops the agent the way SIGTERM and Ctrl-C
// do: the queued events are written and the publishing pipeline says it stopped.
TEST_F(AgentE2E, EveryTerminationSignalStopsCleanly) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    for (const char* f : {"events", "stdout", "stderr"}) fs::remove_all(dir_ / f);
    WriteConfig(kFileOutput);
    Agent agent(dir_, {"run", "-c", "quorvane.yml", "--path.home", dir_.string(), "-e"});
    ASSERT_TRUE(agent.AwaitLog("System architecture is: amd64")) << agent.Stderr();
    agent.Signal(sig);
    ASSERT_EQ(agent.Wait(5s), 0) << agent.Stderr();
    EXPECT_NE(agent.Stderr().find("Publishing stopped: "), std::string::npos) << agent.Stderr();
    EXPECT_TRUE(Contains(LogEvents(), "[Quorvane]: System architecture is: amd64"));
  }
}

// The status server's port is taken (on loopback, by the test): the agent says so, never claims
// the server started, and runs on without HTTP.
TEST_F(AgentE2E, HttpServerThatCannotListenSaysSo) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  WriteConfig("quorvane.clock_sync.advanced.http:\n  enable: true\n  bind_port: " +
              std::to_string(ntohs(a.sin_port)) + "\n" + kFileOutput);
  Agent agent(dir_, {"run", "-c", "quorvane.yml", "--path.home", dir_.string(), "-e"});
  EXPECT_TRUE(agent.AwaitLog("Unable to start http server: ")) << agent.Stderr();
  EXPECT_TRUE(agent.AwaitLog("Electing system clock as new master")) << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(5s), 0) << agent.Stderr();
  ::close(holder);
  EXPECT_EQ(agent.Stderr().find("Started HTTP Server"), std::string::npos) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("address already in use"), std::string::npos) << agent.Stderr();
}

TEST_F(AgentE2E, DoubleSigintIsHarmless) {
  WriteConfig(kFileOutput);
  Agent agent(dir_, {"-c", "quorvane.yml", "--path.home", dir_.string(), "-e"});
  ASSERT_TRUE(agent.AwaitLog("System architecture is: amd64")) << agent.Stderr();
  agent.Signal(SIGINT);
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(5s), 0) << agent.Stderr();
}

TEST_F(AgentE2E, ConfigurationErrorsExitWithStatusOne) {
  struct Case {
    std::string name;
    std::string config;  // empty: no file at all
    std::string expected;
  };
  std::vector<Case> cases = {
      {"wrong type",
       std::string("quorvane:\n  clock_sync:\n    adjust_clock: maybe\n") + kFileOutput,
       "Error reading config file: "},
      {"wrong type names the key",
       std::string("quorvane:\n  clock_sync.advanced.cli.bind_port: 70000\n") + kFileOutput,
       "quorvane.clock_sync.advanced.cli.bind_port"},
      {"duplicate key", std::string("quorvane:\n  a: 1\n  a: 2\n") + kFileOutput, "a"},
      {"yaml syntax", "quorvane:\n  a: [1, 2\n", "line"},
      {"two outputs", std::string(kFileOutput) + "output.console:\n  enabled: true\n", "output"},
      {"missing file", "", "quorvane.yml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "quorvane.yml");
    fs::remove_all(dir_ / "events");
    if (!c.config.empty()) WriteConfig(c.config);
    Agent agent(dir_, {"-c", "quorvane.yml", "--path.home", dir_.string(), "-e"});
    EXPECT_EQ(agent.Wait(5s), 1);
    EXPECT_NE(agent.Stderr().find(c.expected), std::string::npos) << agent.Stderr();
    EXPECT_FALSE(fs::exists(dir_ / "events")) << "nothing may start on a bad configuration";
  }
}

// Configuration input an operator (or an attacker with write access to one file) can get wrong:
// each is refused with exit status 1 and a line naming the problem, never a crash or a hang.
TEST_F(AgentE2E, HostileConfigFilesAreRefused) {
  std::string deep = "? a";
  for (int i = 0; i < 40000; ++i) deep += ".a";
  deep += "\n: 1\n";
  std::ofstream(dir_ / "deep.yml") << deep << kFileOutput;
  std::ofstream(dir_ / "multi.yml") << kFileOutput << "---\nquorvane: {}\n";
  std::ofstream(dir_ / "ok.yml") << kFileOutput;
  fs::create_directories(dir_ / "confdir");
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"-c", "deep.yml"}, "nested deeper than 256 levels once dotted keys are split"},
      {{"-c", "multi.yml"}, "yaml stream holds more than one document"},
      {{"-c", "/dev/zero"}, "config file \"/dev/zero\" is not a regular file"},
      {{"-c", "confdir"}, "config file \"confdir\" is a directory"},
      {{"-c", "ok.yml", "-E", deep.substr(2, deep.find('\n') - 2) + "=1"},
       "nested deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    for (std::string cmd : {"test", "export"}) {
      std::vector<std::string> args = {cmd, "config"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      Agent agent(dir_, args);
      EXPECT_EQ(agent.Wait(10s), 1) << cmd;
      EXPECT_NE(agent.Stderr().find(c.expected), std::string::npos) << cmd << agent.Stderr();
    }
  }
}

// What `export config` writes must load again, whatever the keys and bytes of the input.
TEST_F(AgentE2E, ExportedConfigReloads) {
  WriteConfig(std::string("quorvane:\n  \"~\": tilde\n  odd: \"\\xfe\\xff\"\n") + kFileOutput);
  Agent exporter(dir_, {"export", "config", "-c", "quorvane.yml", "-E",
                        "quorvane." + std::string(1100, 'k') + "=1"});
  ASSERT_EQ(exporter.Wait(10s), 0) << exporter.Stderr();
  std::ofstream(dir_ / "exported.yml") << exporter.Stdout();
  Agent tester(dir_, {"test", "config", "-c", "exported.yml"});
  EXPECT_EQ(tester.Wait(10s), 0) << tester.Stderr() << exporter.Stdout();
  EXPECT_NE(tester.Stdout().find("Config OK"), std::string::npos);
}

TEST_F(AgentE2E, ExportConfigMasksSecrets) {
  WriteConfig(std::string("quorvane:\n  clock_sync.advanced.cli.password: hunter2\n"
                          "  config_sync:\n    api_key: k3y\n") +
              kFileOutput);
  Agent agent(dir_, {"export", "config", "-c", "quorvane.yml", "--path.home", dir_.string()});
  ASSERT_EQ(agent.Wait(5s), 0) << agent.Stderr();
  std::string out = agent.Stdout();
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  EXPECT_EQ(out.find("k3y"), std::string::npos) << out;
  EXPECT_NE(out.find("password"), std::string::npos) << out;
}

// A port nothing listens on (bound, then closed again).
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST_F(AgentE2E, PasswordsInsideURLsAreMaskedWhereverTheURLIsShown) {
  const std::string host = "http://urluser:PASS@127.0.0.1:" + std::to_string(ClosedPort());
  WriteConfig(
      "quorvane:\n  clock_sync.adjust_clock: false\n"
      "  config_sync.backend_url: 'https://syncuser:PASS@backend.invalid/api'\n"
      "output.elasticsearch:\n  hosts: ['" +
      host +
      "']\n"
      "  backoff.init: 50ms\n  backoff.max: 50ms\n");
  const std::vector<std::string> common = {"-c", "quorvane.yml", "--path.home", dir_.string()};
  struct Case {
    std::vector<std::string> args;
    std::string shows;
  } cases[] = {
      {{"export", "config"}, "https://syncuser:xxxxx@backend.invalid/api"},
      {{"test", "output"}, "elasticsearch: http://urluser:xxxxx@127.0.0.1:"},
      {{"run", "-e"}, "Failed to publish"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    c.args.insert(c.args.end(), common.begin(), common.end());
    Agent agent(dir_, c.args);
    if (c.args.front() == "run") {
      ASSERT_TRUE(agent.AwaitLog("Failed to publish")) << agent.Stderr();
      agent.Signal(SIGTERM);
    }
    agent.Wait(10s);
    const std::string out = agent.Stdout() + agent.Stderr();
    EXPECT_NE(out.find(c.shows), std::string::npos) << out;
    EXPECT_EQ(out.find("PASS"), std::string::npos) << out;
  }
}

TEST_F(AgentE2E, EventsLeftUnpublishedAtStopAreCountedInTheLog) {
  // A cluster that accepts connections and never answers: every event stays unpublished.
  int hung = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(hung, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(listen(hung, 16), 0);
  getsockname(hung, reinterpret_cast<sockaddr*>(&a), &len);
  WriteConfig(
      "quorvane:\n  clock_sync.adjust_clock: false\n"
      "output.elasticsearch.hosts: ['127.0.0.1:" +
      std::to_string(ntohs(a.sin_port)) + "']\nqueue.mem.flush.timeout: 0s\n");
  Agent agent(dir_, {"run", "-c", "quorvane.yml", "--path.home", dir_.string(), "-e"});
  ASSERT_TRUE(agent.AwaitLog("System architecture is: amd64")) << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0) << agent.Stderr();
  close(hung);
  const std::string err = agent.Stderr();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      err, m,
      std::regex(R"(\[publisher\]\t(\d+) events not published at stop \((\d+) still )"
                 R"(queued, (\d+) being written to elasticsearch\))")))
      << err;
  EXPECT_GE(std::stoi(m[1]), 3);  // at least the three start-up lines
  EXPECT_EQ(std::stoi(m[1]), std::stoi(m[2]) + std::stoi(m[3]));
}

TEST_F(AgentE2E, VersionAndTestConfig) {
  WriteConfig(kFileOutput);
  {
    Agent agent(dir_, {"version"});
    ASSERT_EQ(agent.Wait(5s), 0);
    EXPECT_NE(agent.Stdout().find("2.4.8"), std::string::npos) << agent.Stdout();
  }
  {
    Agent agent(dir_, {"test", "config", "-c", "quorvane.yml", "--path.home", dir_.string()});
    ASSERT_EQ(agent.Wait(5s), 0) << agent.Stderr();
    EXPECT_NE(agent.Stdout().find("Config OK"), std::string::npos);
  }
}

}  // namespace
