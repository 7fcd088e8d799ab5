// `quorvane test config` run as the executable: it must refuse what would stop `run`, print what
// `run` would warn about, and still say "Config OK" when there are only warnings.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/agent_process.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Agent = quorvane::test_support::AgentProcess;

constexpr const char* kConsole = "output.console: {}\n";

class TestConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qv-testconfig-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs `test config` on `yaml`; returns the exit status.
  int Check(const std::string& yaml, std::string* out, std::string* err) {
    std::ofstream(dir_ / "quorvane.yml") << yaml;
    Agent agent(dir_, {"test", "config", "-c", "quorvane.yml", "--path.home", dir_.string()});
    int status = agent.Wait(10s);
    *out = agent.Stdout();
    *err = agent.Stderr();
    return status;
  }

  fs::path dir_;
};

// Each file would stop `run` (a panic or "Exiting: ..."); `test config` names the problem with
// the component's own text and exits 1.
TEST_F(TestConfig, RefusesWhatWouldStopRun) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string line;
  } cases[] = {
      {"unknown protocol",
       std::string("quorvane.clock_sync.primary_clocks:\n  - {protocol: ntpv4, ip: 127.0.0.1}\n") +
           kConsole,
       "Error: quorvane.clock_sync.primary_clocks.0: Unknown time source protocol: ntpv4"},
      {"protocol is case-sensitive, secondary list",
       std::string("quorvane.clock_sync.secondary_clocks:\n  - {protocol: PTP}\n") + kConsole,
       "Error: quorvane.clock_sync.secondary_clocks.0: Unknown time source protocol: PTP"},
      {"interface the system lacks",
       std::string(
           "quorvane.clock_sync.primary_clocks:\n  - {protocol: pps, interface: qvnone0}\n") +
           kConsole,
       "Unknown interface: qvnone0 - no such network interface"},
      {"interface name that leaves /sys/class/net",
       std::string(
           "quorvane.clock_sync.primary_clocks:\n  - {protocol: nmea, interface: ../..}\n") +
           kConsole,
       "Unknown interface: ../.. - no such network interface"},
      {"unicast-only profile without masters",
       std::string(
           "quorvane.clock_sync.primary_clocks:\n  - {protocol: ptp, profile: G.8265.1}\n") +
           kConsole,
       "G.8265.1: unicast only but unicast_master_table is empty. Heading for the exit."},
      {"step limit beyond int64 nanoseconds",
       std::string("quorvane.clock_sync.step_limit: 99999999999999999999s\n") + kConsole,
       "time string is not valid: 99999999999999999999s"},
      {"extended step boundary",
       std::string("quorvane.clock_sync.advanced.extended_step_limits.backward.boundary: 1.5d\n") +
           kConsole,
       "time string is not valid: 1.5d"},
      {"RTC interval under a minute",
       std::string("quorvane.clock_sync.advanced.synchronise_rtc.clock_interval: 30s\n") + kConsole,
       "Error: RTC clock sync interval must be at least 1 minute"},
      {"step-and-exit timeout",
       std::string("quorvane.clock_sync.advanced.stepandexit_timeout: soon\n") + kConsole,
       "Could not parse step-and-exit timeout value"},
      {"interference back-off",
       std::string("quorvane.clock_sync.advanced.interference_monitor.backoff_timer: 0s\n") +
           kConsole,
       "backoff_timer: time string is not valid: 0s"},
      {"wrong type", std::string("quorvane.clock_sync.adjust_clock: maybe\n") + kConsole,
       "Error: Error reading config file: "},
      {"unknown output type", "output.kafka: {}\n",
       "Error: output.kafka: unknown output type (known: console, file, elasticsearch)"},
      {"file permissions", "output.file:\n  permissions: \"0999\"\n",
       "output.file.permissions: invalid file mode \"0999\""},
      {"file name with a slash", "output.file:\n  filename: a/b\n",
       "output.file.filename: must be a plain, non-empty file name"},
      {"elasticsearch back-off", "output.elasticsearch:\n  backoff.init: 10s\n  backoff.max: 1s\n",
       "output.elasticsearch.backoff: init must be positive and not above max"},
      {"elasticsearch timeout", "output.elasticsearch:\n  timeout: 0\n",
       "output.elasticsearch.timeout: must be positive"},
      {"elasticsearch URL", "output.elasticsearch:\n  hosts: [\"ftp://x\"]\n",
       "output.elasticsearch.hosts: unsupported protocol \"ftp\""},
      {"queue size", std::string("queue.mem.events: 0\n") + kConsole,
       "queue.mem.events: must be at least 1"},
      {"log level", std::string("logging.level: loud\n") + kConsole,
       "logging.level: unknown level \"loud\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, err;
    EXPECT_EQ(Check(c.yaml, &out, &err), 1) << err;
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_EQ(out.find("Config OK"), std::string::npos) << out;
  }
}

// Every problem is reported, not only the first, so one round of edits fixes the file.
TEST_F(TestConfig, ReportsEveryError) {
  std::string out, err;
  EXPECT_EQ(Check(std::string("quorvane:\n"
                              "  clock_sync.primary_clocks: [{protocol: ntpv4}, {protocol: x}]\n"
                              "  clock_sync.step_limit: 1y\n") +
                      kConsole,
                  &out, &err),
            1);
  EXPECT_NE(err.find("primary_clocks.0: Unknown time source protocol: ntpv4"), std::string::npos);
  EXPECT_NE(err.find("primary_clocks.1: Unknown time source protocol: x"), std::string::npos);
  EXPECT_NE(err.find("time string is not valid: 1y"), std::string::npos);
  EXPECT_NE(err.find("3 error(s)"), std::string::npos) << err;
}

// Three values of the wrong type are three errors, each named with its key; a bad value never
// hides the rules checked after the record is read.
TEST_F(TestConfig, NamesEveryValueOfTheWrongType) {
  std::string out, err;
  EXPECT_EQ(Check(std::string("quorvane:\n"
                              "  clock_sync.adjust_clock: maybe\n"
                              "  clock_sync.primary_clocks: [{protocol: ptp, domain: [1]}]\n"
                              "  clock_sync.advanced.http.bind_port: 70000\n"
                              "  clock_sync.step_limit: 1y\n") +
                      kConsole,
                  &out, &err),
            1);
  for (const char* key :
       {"'quorvane.clock_sync.adjust_clock'", "'quorvane.clock_sync.primary_clocks.0.domain'",
        "'quorvane.clock_sync.advanced.http.bind_port'", "time string is not valid: 1y"}) {
    EXPECT_NE(err.find(key), std::string::npos) << key << "\n" << err;
  }
  EXPECT_NE(err.find("4 error(s)"), std::string::npos) << err;
}

// Files `run` would start with but that cannot work as written: each problem is named, and a
// file without an output still gets its other problems named.
TEST_F(TestConfig, NamesAddressesThatCannotWorkAndMissingOutput) {
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::string> errors;
  } cases[] = {
      {"NTP address out of range",
       std::string("quorvane.clock_sync.primary_clocks: [{protocol: ntp, ip: 10.77.0.999}]\n") +
           kConsole,
       {"Error: quorvane.clock_sync.primary_clocks.0.ip: \"10.77.0.999\" is not a valid IP "
        "address"}},
      {"blank in a unicast master",
       std::string("quorvane.clock_sync.secondary_clocks:\n"
                   "  - {protocol: ptp, unicast_master_table: [192.0.2.1, \"foo bar\"]}\n") +
           kConsole,
       {"Error: quorvane.clock_sync.secondary_clocks.0.unicast_master_table.1: \"foo bar\" is "
        "not a valid host name"}},
      {"listen address out of range",
       std::string("quorvane.clock_sync.advanced.http.bind_host: 127.0.0.300\n") + kConsole,
       {"Error: quorvane.clock_sync.advanced.http.bind_host: \"127.0.0.300\" is not a valid IP "
        "address"}},
      {"no output, and a bad value besides",
       "quorvane.clock_sync.primary_clocks: [{protocol: bogus}]\n",
       {"Error: no output is enabled", "Unknown time source protocol: bogus", "2 error(s)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, err;
    EXPECT_EQ(Check(c.yaml, &out, &err), 1) << err;
    for (const auto& line : c.errors) EXPECT_NE(err.find(line), std::string::npos) << err;
  }
}

// Sections nobody reads and sources whose name does not resolve are warnings: `run` starts, but
// the user meant something else or will hear nothing from that source. (This test runs in a
// network namespace of its own, so the lookups fail at once and leave the host.)
TEST_F(TestConfig, WarnsAboutUnreadSectionsAndNamesThatDoNotResolve) {
  std::string out, err;
  EXPECT_EQ(
      Check(std::string("quorvane.clock_sync.primary_clocks:\n"
                        "  - {protocol: ntp, ip: ntp.qv-nowhere.invalid}\n"
                        "  - {protocol: ptp, unicast_master_table: [ptp.qv-nowhere.invalid]}\n"
                        "config_sync:\n  enabled: true\n") +
                kConsole,
            &out, &err),
      0)
      << err;
  EXPECT_NE(out.find("Config OK"), std::string::npos) << out;
  for (const char* line : {
           "Warning: unknown top-level section config_sync ignored",
           "Warning: quorvane.clock_sync.primary_clocks.0.ip: lookup ntp.qv-nowhere.invalid: ",
           "Warning: quorvane.clock_sync.primary_clocks.1.unicast_master_table.0: lookup "
           "ptp.qv-nowhere.invalid: ",
       }) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
}

// Problems `run` survives are warnings: the file still passes. A disabled entry is skipped, as
// the store skips it.
TEST_F(TestConfig, WarningsStillPass) {
  std::string out, err;
  EXPECT_EQ(Check(std::string("quorvane:\n"
                              "  clock_sync.primary_clocks:\n"
                              "    - {protocol: ntp, ip: 127.0.0.1, pollinterval: \"1\"}\n"
                              "    - {protocol: ptp, interface: lo, use_layer2: true}\n"
                              "    - {protocol: nonsense, disable: true}\n"
                              "  clock_sync.primary_clock: []\n"
                              "  clock_sync.advanced.cli.enable: true\n"
                              "  clock_sync.advanced.cli.authorized_keys: /etc/hostname\n"
                              "  clock_sync.advanced.cli.authorised_keys: /etc/hostname\n") +
                      kConsole,
                  &out, &err),
            0)
      << err;
  EXPECT_NE(out.find("Config OK"), std::string::npos) << out;
  for (const char* line : {
           "Warning: unknown configuration key quorvane.clock_sync.primary_clock ignored (did you "
           "mean quorvane.clock_sync.primary_clocks?)",
           "Warning: unknown configuration key quorvane.clock_sync.advanced.cli.authorized_keys "
           "ignored (did you mean quorvane.clock_sync.advanced.cli.authorised_keys?)",
           "Warning: quorvane.clock_sync.primary_clocks.0: Poll interval 1 is invalid: ",
           "Warning: quorvane.clock_sync.primary_clocks.1: PTP-over-ethernet (L2) is not "
           "supported on Windows. Reverting to PTP over IP/UDP (L4)",
           "Warning: quorvane.clock_sync.primary_clocks.1: Specifying interface is not supported "
           "on Windows. Removing lo",
           // A readable file without a key lets nobody in.
           "Warning: the SSH command line is enabled but nobody can log in",
       }) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
  EXPECT_EQ(err.find("nonsense"), std::string::npos) << err;
  EXPECT_EQ(err.find("Error"), std::string::npos) << err;
}

// A config_sync block beside the agent's section (nested or dotted) is read by nobody: said so.
TEST_F(TestConfig, ConfigSyncOutsideTheAgentSectionIsNamed) {
  const std::string warning = "Warning: unknown top-level section config_sync";
  for (const std::string block :
       {"config_sync:\n  enabled: true\n  backend_url: https://b.example\n",
        "config_sync.enabled: true\n"}) {
    std::string out, err;
    EXPECT_EQ(Check("quorvane:\n  max_start_delay: 1s\n" + block + kConsole, &out, &err), 0) << err;
    EXPECT_NE(err.find(warning), std::string::npos) << block << err;
  }
  std::string out, err;
  EXPECT_EQ(
      Check("quorvane:\n  config_sync:\n    enabled: false\n" + std::string(kConsole), &out, &err),
      0);
  EXPECT_EQ(err.find("config_sync"), std::string::npos) << err;
}

// Typos far from every key get no suggestion; a key inside a list entry is compared with the
// keys of that entry; a password alone is enough to log in.
TEST_F(TestConfig, SuggestionsStayNearAndLoginByPasswordIsEnough) {
  std::string out, err;
  EXPECT_EQ(Check(std::string("quorvane:\n"
                              "  zzzzzzzz: 1\n"
                              "  clock_sync.primary_clocks: [{protocl: ntp, disable: true}]\n"
                              "  clock_sync.advanced.cli: {enable: true, password: pw}\n") +
                      kConsole,
                  &out, &err),
            0)
      << err;
  EXPECT_NE(err.find("unknown configuration key quorvane.zzzzzzzz ignored\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("quorvane.clock_sync.primary_clocks.0.protocl ignored (did you mean "
                     "quorvane.clock_sync.primary_clocks.0.protocol?)"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("nobody can log in"), std::string::npos) << err;
}

// `run` prints the same unknown-key warning, suggestion included.
TEST_F(TestConfig, RunWarnsWithTheSameSuggestion) {
  std::ofstream(dir_ / "quorvane.yml")
      << "quorvane:\n  clock_sync.adjust_clock: false\n  clock_sync.ajust_clock: true\n"
      << "output.file:\n  path: ./events\n";
  Agent agent(dir_, {"run", "-c", "quorvane.yml", "--path.home", dir_.string(), "-e"});
  EXPECT_TRUE(
      agent.AwaitLog("unknown configuration key quorvane.clock_sync.ajust_clock ignored "
                     "(did you mean quorvane.clock_sync.adjust_clock?)"))
      << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(5s), 0) << agent.Stderr();
}

// Checking a file that enables every server, a source and a remote output makes no socket and
// starts no thread: the system calls say so.
TEST_F(TestConfig, OpensNoSocketAndStartsNoThread) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "no strace";
  const char* bin = std::getenv("QUORVANE_BIN");
  ASSERT_NE(bin, nullptr) << "run through ctest, which sets QUORVANE_BIN";
  std::ofstream(dir_ / "quorvane.yml")
      << "quorvane:\n"
      << "  clock_sync.primary_clocks: [{protocol: ntp, ip: 127.0.0.1}, {protocol: ptp}]\n"
      << "  clock_sync.advanced.cli.enable: true\n"
      << "  clock_sync.advanced.cli.password: pw\n"
      << "  clock_sync.advanced.http.enable: true\n"
      << "  clock_sync.ptpvelmesh.enable: true\n"
      << "output.elasticsearch:\n  hosts: [\"http://127.0.0.1:9\"]\n";
  const fs::path trace = dir_ / "trace";
  const std::string cmd = "cd " + dir_.string() +
                          " && strace -f -qq -e trace=socket,connect,bind,clone,clone3,fork,vfork"
                          " -o " +
                          trace.string() +
                          // LeakSanitizer cannot work under ptrace; a sanitized build would fail.
                          " env ASAN_OPTIONS=detect_leaks=0 " + bin +
                          " test config -c quorvane.yml >out 2>err";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << quorvane::test_support::ReadAll(dir_ / "err");
  EXPECT_NE(quorvane::test_support::ReadAll(dir_ / "out").find("Config OK"), std::string::npos);
  EXPECT_EQ(quorvane::test_support::ReadAll(trace), "");
}

// The SSH server gives the same warning in `run`, once, as it is built.
TEST_F(TestConfig, RunWarnsThatNobodyCanLogIn) {
  const std::string key = (dir_ / "host_key").string();
  ASSERT_EQ(std::system(("ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f " + key).c_str()), 0);
  std::ofstream(dir_ / "quorvane.yml")
      << "quorvane:\n  clock_sync.advanced.cli:\n    enable: true\n    bind_port: 0\n"
      << "    server_key: " << key << "\n"
      << "output.file:\n  path: ./events\n";
  Agent agent(dir_, {"run", "-c", "quorvane.yml", "--path.home", dir_.string(), "-e"});
  EXPECT_TRUE(agent.AwaitLog("Started SSH CLI Daemon")) << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(5s), 0) << agent.Stderr();
  const std::string err = agent.Stderr();
  const std::string warning = "WARN\t[CLI/SSHServer]\tthe SSH command line is enabled but nobody";
  ASSERT_NE(err.find(warning), std::string::npos) << err;
  EXPECT_EQ(err.find(warning, err.find(warning) + 1), std::string::npos) << err;
}

// What the repository ships passes: the configuration scripts/run.sh runs, the README's first
// source and the reference file.
TEST_F(TestConfig, ShippedFilesPass) {
  const char* src_dir = std::getenv("QUORVANE_SOURCE_DIR");
  ASSERT_NE(src_dir, nullptr) << "run through ctest, which sets QUORVANE_SOURCE_DIR";
  const std::string src = src_dir;
  const std::string readme = quorvane::test_support::ReadAll(src + "/README.md");
  const size_t start = readme.find("```yaml\n");
  ASSERT_NE(start, std::string::npos);
  const size_t end = readme.find("```", start + 8);
  // Exactly as printed: the snippet is a whole file.
  std::ofstream(dir_ / "readme.yml") << readme.substr(start + 8, end - start - 8);
  std::ofstream(dir_ / "output.yml") << kConsole;
  for (const auto& files : std::vector<std::vector<std::string>>{
           {src + "/quorvane.yml"},
           {"readme.yml"},
           {src + "/docs/quorvane.reference.yml", "output.yml"},
       }) {
    SCOPED_TRACE(files.front());
    std::vector<std::string> args = {"test", "config", "--path.home", dir_.string()};
    for (const auto& f : files) {
      args.push_back("-c");
      args.push_back(f);
    }
    Agent agent(dir_, args);
    EXPECT_EQ(agent.Wait(10s), 0) << agent.Stderr();
    EXPECT_NE(agent.Stdout().find("Config OK"), std::string::npos) << agent.Stderr();
    EXPECT_EQ(agent.Stderr().find("unknown configuration key"), std::string::npos)
        << agent.Stderr();
  }
}

}  // namespace
