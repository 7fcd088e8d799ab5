#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/clock.h"
#include "config/config_loader.h"
#include "configsync/config_text.h"
#include "configsync/fake_backend.h"
#include "configsync/sync_agent.h"
#include "support/log_events.h"
#include "support/temp_dir.h"

namespace quorvane::configsync {
namespace {

namespace fs = std::filesystem;
using testing::FakeBackend;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Files in `dir` whose names start with `prefix` (temporary files left behind, backups).
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool Eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::vector<std::string> AgentLines() {
  std::vector<std::string> out;
  for (auto& m : test_support::TakeLogMessages()) {
    if (m.starts_with("[ConfigSync]: ")) out.push_back(m.substr(14));
  }
  return out;
}

// A host with a managed file, its own config_sync block and a backend.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::ClearLogEvents();
    WriteHostFile("  max_start_delay: 1s\n");
  }

  // The host file: its own config_sync block under quorvane, then `extra` settings.
  std::string HostFile(const std::string& extra) const {
    return "quorvane:\n  clock_sync:\n    adjust_clock: false\n" + extra +
           "  config_sync:\n    enabled: true\n    backend_url: \"" + backend.url() +
           "\"\n    api_key: SUB-1\noutput.console: {}\n";
  }
  void WriteHostFile(const std::string& extra) {
    host_text = HostFile(extra);
    Put(config_path(), host_text);
    ::chmod(config_path().c_str(), 0640);
  }
  // A delivered file: `extra` settings and a config_sync block pointing elsewhere, which the
  // host's own block must replace.
  std::string Delivered(const std::string& extra) const {
    return "quorvane:\n  clock_sync:\n    adjust_clock: false\n" + extra +
           "  config_sync:\n    enabled: true\n    backend_url: \"https://elsewhere.example\"\n"
           "    api_key: OTHER\noutput.console: {}\n";
  }

  std::string config_path() const { return (dir / "quorvane.yml").string(); }
  std::string state_path() const { return (dir / ".configsync-state.json").string(); }
  fs::path backups() const { return dir / "backups"; }

  AgentConfig Config() const {
    AgentConfig c;
    c.enabled = true;
    c.backend_url = backend.url();
    c.api_key = "SUB-1";
    c.config_path = config_path();
    c.poll_interval = std::chrono::minutes(1);
    c.command_poll_interval = std::chrono::seconds(10);
    c.restart_command = restart;
    return c;
  }
  AgentDeps Deps() {
    AgentDeps d;
    d.clock = &clock;
    d.agent_version = "2.4.8";
    d.probe.is_compute_module = [] { return false; };
    d.hostname = []() -> Result<std::string> { return std::string("h1"); };
    d.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    d.telemetry = [] { return std::optional<std::string>(R"({"steering":false})"); };
    d.inventory = [] { return std::optional<std::string>(R"({"interfaces":[]})"); };
    d.restart.bound = restart_bound;
    d.restart.path_env = path_env;
    return d;
  }
  std::unique_ptr<SyncAgent> NewAgent() {
    auto a = SyncAgent::New(Config(), Deps());
    EXPECT_TRUE(a.ok()) << a.message();
    return a.ok() ? std::move(*a) : nullptr;
  }
  // An agent that registered earlier and applied version 1, which is the file as it is.
  std::unique_ptr<SyncAgent> RegisteredAgent() {
    State s;
    s.host_id = "h-1";
    s.agent_token = "t-1";
    s.last_applied_version = 1;
    s.last_applied_checksum = Sha256Hex(Slurp(config_path()));
    EXPECT_TRUE(SaveState(s, state_path()).ok());
    auto a = NewAgent();
    EXPECT_TRUE(a->Prepare().ok());
    return a;
  }
  std::vector<nlohmann::json> Statuses() {
    std::vector<nlohmann::json> out;
    for (const auto& r : backend.Seen("/agent/status")) out.push_back(r.json());
    return out;
  }

  test_support::TempDir dir{"qv-cs-agent"};
  // Before the backend: a handler still waking from it when a test ends is joined by the
  // backend's destructor while the hang is still alive.
  test_support::Hang hang;
  FakeBackend backend;
  ManualClock clock;
  std::string host_text;
  std::string restart;
  std::string path_env;
  std::chrono::nanoseconds restart_bound = std::chrono::seconds(20);
};

// The whole cycle on the agent's own threads (two waiters on the clock: the configuration poll
// and the command poll): enrolment, reports on their timers, a new version backed up, written
// and "restarted" through a script, confirmed; then a local edit as drift.
TEST_F(AgentTest, EnrolsAppliesRestartsConfirmsAndReportsDrift) {
  const fs::path marker = dir / "restarted";
  // Redirected for good first, so the listing shows no descriptor the shell saved for itself.
  restart = "exec >'" + marker.string() + "'; ls /proc/$$/fd; true";
  auto agent = NewAgent();
  logging::Logger caller("AgentTestCaller");
  agent->Start(caller);

  ASSERT_TRUE(backend.WaitFor("/agent/inventory", 1));
  auto reg = backend.Seen("/agent/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_FALSE(reg[0].authorization) << "registration carries no credential";
  auto body = reg[0].json();
  EXPECT_EQ(body["subscription_key"], "SUB-1");
  EXPECT_EQ(body["hostname"], "h1");
  EXPECT_EQ(body["agent_version"], "2.4.8");
  EXPECT_EQ(body["os_info"], "linux/amd64");
  EXPECT_EQ(body["initial_config"], host_text);
  EXPECT_EQ(backend.Seen("/agent/config").at(0).authorization, "Bearer t-1");
  struct stat st;
  ASSERT_EQ(::stat(state_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Slurp(state_path()), "{\n  \"host_id\": \"h-1\",\n  \"agent_token\": \"t-1\"\n}");

  // Telemetry at most once in 29 s: with a 10 s command period, on every third tick.
  for (int tick = 1; tick <= 6; ++tick) {
    ASSERT_TRUE(Eventually([&] { return clock.waiters() == 2; }));
    clock.Advance(std::chrono::seconds(10));
    ASSERT_TRUE(backend.WaitFor("/agent/commands", 1 + tick));
  }
  // The sixth tick is also the first poll tick; its inventory report is within 6 h of the first.
  ASSERT_TRUE(backend.WaitFor("/agent/config", 2));
  ASSERT_TRUE(backend.WaitFor("/agent/telemetry", 3));
  ASSERT_TRUE(Eventually([&] { return clock.waiters() == 2; }));
  EXPECT_EQ(backend.Count("/agent/telemetry"), 3u);
  EXPECT_EQ(backend.Count("/agent/inventory"), 1u);

  // A new version: kept block, backup, replacement, restart, 10 s, confirmation.
  const std::string delivered = Delivered("  max_start_delay: 7s\n");
  const std::string want = HostFile("  max_start_delay: 7s\n");
  backend.OfferConfig(5, delivered, "pending");
  ASSERT_TRUE(Eventually([&] { return clock.waiters() == 2; }));
  clock.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(Eventually([&] { return fs::exists(marker) && clock.waiters() == 2; }));
  EXPECT_EQ(Slurp(config_path()), want);
  ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its permission bits";
  EXPECT_EQ(Slurp(marker), "0\n1\n2\n") << "the command inherits no descriptor";
  EXPECT_THAT(Slurp(state_path()), HasSubstr("\"pending_version\": 5"));
  EXPECT_EQ(backend.Count("/agent/status"), 0u) << "nothing is confirmed before 10 s";
  auto files = Listing(backups());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0], StartsWith("quorvane.yml."));
  EXPECT_EQ(Slurp(backups() / files[0]), host_text);

  clock.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(backend.WaitFor("/agent/status", 1));
  EXPECT_EQ(Statuses().at(0), (nlohmann::json{{"version", 5}, {"status", "applied"}}));
  ASSERT_TRUE(Eventually([&] { return clock.waiters() == 2; }));
  State s = *LoadState(state_path());
  EXPECT_EQ(s.last_applied_version, 5);
  EXPECT_EQ(s.pending_version, 0);
  EXPECT_EQ(s.last_applied_checksum, Sha256Hex(want));

  // A local edit is reported once, with the policy; the poll that reports it fetches nothing.
  const std::string edited = want + "# tuned by hand\n";
  Put(config_path(), edited);
  const std::size_t polls = backend.Count("/agent/config");
  clock.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(backend.WaitFor("/agent/drift", 1));
  EXPECT_EQ(backend.Seen("/agent/drift")[0].json(),
            (nlohmann::json{{"config_yaml", edited}, {"policy", "device"}}));
  ASSERT_TRUE(Eventually([&] { return clock.waiters() == 2; }));
  EXPECT_EQ(backend.Count("/agent/config"), polls);
  EXPECT_EQ(LoadState(state_path())->last_reported_drift, Sha256Hex(edited));
  clock.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(backend.WaitFor("/agent/config", polls + 1));
  ASSERT_TRUE(Eventually([&] { return clock.waiters() == 2; }));
  EXPECT_EQ(backend.Count("/agent/drift"), 1u) << "the same edit is not reported twice";
  EXPECT_EQ(Slurp(config_path()), edited) << "an unchanged version leaves the edit alone";

  test_support::ClearLogEvents();
  agent->Stop();
  agent->Stop();
  EXPECT_THAT(AgentLines(), ::testing::ElementsAre("Config sync agent stopped"));
}

// Whatever is wrong with a delivered file, it is refused, reported, and nothing on disk changes.
TEST_F(AgentTest, RejectedConfigurationsLeaveTheFileAlone) {
  struct Case {
    const char* name;
    std::string yaml;
    const char* message_prefix;
  };
  const Case cases[] = {
      {"duplicate key", Delivered("  max_start_delay: 2s\n  max_start_delay: 3s\n"),
       "invalid config: invalid YAML: duplicate key"},
      {"loader refuses a value", Delivered("  max_start_delay: [1]\n"),
       "invalid config: Error reading config file: "},
      {"board check", Delivered("  hardware:\n    strict: true\n    quick_config: nope\n"),
       "invalid config: hardware config: "},
      // What `run` would stop on after the loader: the time-source store ends the process.
      {"unknown time-source protocol", Delivered("    primary_clocks: [{protocol: bogus}]\n"),
       "invalid config: quorvane.clock_sync.primary_clocks.0: Unknown time source protocol: "
       "bogus"},
      {"servo duration", Delivered("    step_limit: soon\n"),
       "invalid config: step limits (quorvane.clock_sync.step_limit"},
      {"framework settings", Delivered("") + "logging.level: loud\n",
       "invalid config: logging.level: unknown level \"loud\""},
      {"config_sync extended through a dotted key",
       Delivered("") + "quorvane.config_sync.restart_command: \"touch pwned\"\n",
       "config_sync integrity check failed: "},
  };
  // A restart command that leaves a mark: a refused file must never reach it.
  restart = "touch " + (dir / "restarted").string();
  auto agent = RegisteredAgent();
  std::int64_t version = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend.OfferConfig(version, c.yaml);
    agent->PollOnce();
    auto statuses = Statuses();
    ASSERT_EQ(statuses.size(), static_cast<std::size_t>(version - 1));
    EXPECT_EQ(statuses.back()["version"], version);
    EXPECT_EQ(statuses.back()["status"], "failed");
    EXPECT_THAT(statuses.back()["message"].get<std::string>(), StartsWith(c.message_prefix));
    EXPECT_EQ(Slurp(config_path()), host_text);
    EXPECT_FALSE(fs::exists(backups()));
    EXPECT_FALSE(fs::exists(dir / "restarted"));
    EXPECT_EQ(agent->state_for_test().last_applied_version, 1);
    ++version;
  }
}

// Versions that are not newer, empty or already in the file change nothing on disk.
TEST_F(AgentTest, NothingNewMeansNothingWritten) {
  auto agent = RegisteredAgent();
  for (auto [version, text] : std::vector<std::pair<int, std::string>>{
           {0, Delivered("")}, {1, Delivered("")}, {4, "  \n"}}) {
    backend.OfferConfig(version, text, "pending");
    agent->PollOnce();
  }
  EXPECT_EQ(backend.Count("/agent/status"), 0u);
  // The host's own file delivered with another config_sync block is already applied.
  backend.OfferConfig(6, Delivered("  max_start_delay: 1s\n"), "pending");
  agent->PollOnce();
  EXPECT_EQ(Statuses(), (std::vector<nlohmann::json>{{{"version", 6}, {"status", "applied"}}}));
  EXPECT_EQ(Slurp(config_path()), host_text);
  EXPECT_FALSE(fs::exists(backups()));
}

// A host that spelled its settings as dotted keys has no block of its own: the block written
// into the new file is rendered from the running settings, and the next start reads the same
// settings back (the same state file, so the same host id).
TEST_F(AgentTest, RenderedBlockKeepsEveryHostSetting) {
  const std::string custom_state = (dir / "custom-state.json").string();
  host_text = "quorvane.config_sync.enabled: true\nquorvane.config_sync.backend_url: \"" +
              backend.url() +
              "\"\nquorvane.config_sync.api_key: SUB-1\nquorvane.config_sync.state_path: \"" +
              custom_state +
              "\"\nquorvane.config_sync.command_poll_interval: 10s\nquorvane:\n  clock_sync:\n"
              "    adjust_clock: false\noutput.console: {}\n";
  Put(config_path(), host_text);
  AgentConfig cfg = Config();
  cfg.state_path = cfg.raw_state_path = custom_state;
  cfg.command_poll_interval_set = true;
  auto made = SyncAgent::New(cfg, Deps());
  ASSERT_TRUE(made.ok()) << made.message();
  auto agent = std::move(*made);
  ASSERT_TRUE(agent->Prepare().ok());
  backend.OfferConfig(2, Delivered("  max_start_delay: 7s\n"));
  agent->PollOnce();
  ASSERT_EQ(Statuses().back(), (nlohmann::json{{"version", 2}, {"status", "applied"}}))
      << Slurp(config_path());

  auto doc = ParseTopMapping(Slurp(config_path()));
  ASSERT_TRUE(doc.ok()) << doc.message();
  zell::ConfigNode root = zell::NormalizeDotted(*doc);
  auto next = config::Unpack(*root.Find("quorvane"), nullptr);
  ASSERT_TRUE(next.ok()) << next.message();
  EXPECT_EQ(next->max_start_delay, "7s");
  EXPECT_TRUE(next->config_sync.enabled);
  EXPECT_EQ(next->config_sync.backend_url, backend.url());
  EXPECT_EQ(next->config_sync.api_key, "SUB-1");
  EXPECT_EQ(next->config_sync.state_path, custom_state);
  EXPECT_EQ(next->config_sync.command_poll_interval, "10s");
  EXPECT_EQ(LoadState(next->config_sync.state_path)->host_id, "h-1");
}

// A state file in a directory that does not exist yet: the directory is made, so the host
// keeps the identity it enrolled with across restarts instead of enrolling anew each time.
TEST_F(AgentTest, StateDirectoryIsCreated) {
  const std::string nested = (dir / "var" / "lib" / "state.json").string();
  for (int start = 0; start < 2; ++start) {
    AgentConfig cfg = Config();
    cfg.state_path = cfg.raw_state_path = nested;
    auto made = SyncAgent::New(cfg, Deps());
    ASSERT_TRUE(made.ok()) << made.message();
    ASSERT_TRUE((*made)->Prepare().ok()) << "start " << start;
  }
  EXPECT_EQ(backend.Count("/agent/register"), 1u);
  EXPECT_EQ(LoadState(nested)->host_id, "h-1");
}

// A key the host file gives as a ${VAR} reference stays a reference in the rendered block: the
// secret itself never lands in the managed file (which may be world-readable) nor in drift.
TEST_F(AgentTest, RenderedBlockKeepsTheKeyAsAReference) {
  host_text = "quorvane.config_sync.enabled: true\nquorvane.config_sync.backend_url: \"" +
              backend.url() +
              "\"\nquorvane.config_sync.api_key: ${QV_CS_KEY}\nquorvane:\n  clock_sync:\n"
              "    adjust_clock: false\noutput.console: {}\n";
  Put(config_path(), host_text);
  AgentDeps deps = Deps();
  deps.getenv = [](const std::string& name) -> std::optional<std::string> {
    if (name == "QV_CS_KEY") return std::string("SUB-1");
    return std::nullopt;
  };
  auto made = SyncAgent::New(Config(), std::move(deps));
  ASSERT_TRUE(made.ok()) << made.message();
  auto agent = std::move(*made);
  ASSERT_TRUE(agent->Prepare().ok());
  backend.OfferConfig(2, Delivered("  max_start_delay: 7s\n"));
  agent->PollOnce();
  ASSERT_EQ(Statuses().back(), (nlohmann::json{{"version", 2}, {"status", "applied"}}))
      << Slurp(config_path());
  const std::string written = Slurp(config_path());
  EXPECT_THAT(written, HasSubstr("api_key: \"${QV_CS_KEY}\""));
  EXPECT_THAT(written, Not(HasSubstr("SUB-1")));
  Put(config_path(), written + "# edited on the host\n");
  agent->PollOnce();
  ASSERT_EQ(backend.Count("/agent/drift"), 1u);
  EXPECT_THAT(backend.Seen("/agent/drift")[0].body, Not(HasSubstr("SUB-1")));
}

// The restart command's outcomes, and what the next process makes of a pending version.
TEST_F(AgentTest, RestartOutcomes) {
  const std::string want = HostFile("  max_start_delay: 7s\n");
  struct Case {
    const char* name;
    std::string command;
    std::string path_env;
    std::string failure;  // empty: no status now, pending stays
  };
  const Case cases[] = {
      {"exit status", "exit 3", "", "restart failed: exit status 3"},
      {"no shell", "true", (dir / "empty-path").string(),
       "restart failed: exec: \"sh\": executable file not found in $PATH"},
      {"ended by a signal", "kill -TERM $$", "", ""},
  };
  fs::create_directory(dir / "empty-path");
  std::int64_t version = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteHostFile("  max_start_delay: 1s\n");
    fs::remove(state_path());
    restart = c.command;
    path_env = c.path_env;
    auto agent = RegisteredAgent();
    const std::size_t before = backend.Count("/agent/status");
    backend.OfferConfig(version, Delivered("  max_start_delay: 7s\n"));
    agent->PollOnce();
    State s = *LoadState(state_path());
    if (!c.failure.empty()) {
      ASSERT_EQ(backend.Count("/agent/status"), before + 1);
      EXPECT_EQ(
          Statuses().back(),
          (nlohmann::json{{"version", version}, {"status", "failed"}, {"message", c.failure}}));
      EXPECT_EQ(Slurp(config_path()), host_text) << "the backup is put back";
      EXPECT_EQ(s.pending_version, 0);
      EXPECT_EQ(s.last_applied_version, 1);
    } else {
      EXPECT_EQ(backend.Count("/agent/status"), before);
      EXPECT_EQ(Slurp(config_path()), want);
      EXPECT_EQ(s.pending_version, version);
      // The process that comes back confirms before it polls.
      agent.reset();
      const std::size_t polls = backend.Count("/agent/config");
      auto next = NewAgent();
      ASSERT_TRUE(next->Prepare().ok());
      EXPECT_EQ(Statuses().back(), (nlohmann::json{{"version", version}, {"status", "applied"}}));
      EXPECT_EQ(backend.Count("/agent/config"), polls);
      EXPECT_EQ(LoadState(state_path())->last_applied_version, version);
    }
    ++version;
  }
}

// Stopping never waits for a running restart command; the next process confirms instead.
TEST_F(AgentTest, StopDoesNotWaitForTheRestartCommand) {
  const fs::path pid_file = dir / "pid";
  restart = "echo $$ > '" + pid_file.string() + "'; exec sleep 30";
  auto agent = RegisteredAgent();
  backend.OfferConfig(2, Delivered("  max_start_delay: 7s\n"));
  std::thread poll([&] { agent->PollOnce(); });
  ASSERT_TRUE(Eventually([&] { return !Slurp(pid_file).empty(); }));
  const auto t0 = std::chrono::steady_clock::now();
  agent->Stop();
  poll.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(LoadState(state_path())->pending_version, 2);
  EXPECT_EQ(backend.Count("/agent/status"), 0u);
  const pid_t child = std::stoi(Slurp(pid_file));
  EXPECT_EQ(::kill(child, 0), 0) << "the command is left running";
  ::kill(child, SIGKILL);
}

// A disk that fills while the backup or the new file is written leaves the old file whole.
TEST_F(AgentTest, FullDiskLeavesTheOldFileWhole) {
  const std::string padding = "  # " + std::string(4000, 'x') + "\n";
  struct Case {
    const char* name;
    rlim_t limit;
    const char* message_prefix;
    bool backup_made;
  };
  const Case cases[] = {
      {"during the backup", 64, "backup failed: ", false},
      {"during the replacement", 2048, "write failed: ", true},
  };
  auto agent = RegisteredAgent();
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old_action);
  std::int64_t version = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend.OfferConfig(version, Delivered("  max_start_delay: 7s\n" + padding));
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small{c.limit, old_limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    agent->PollOnce();
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    EXPECT_THAT(Statuses().back()["message"].get<std::string>(), StartsWith(c.message_prefix));
    EXPECT_EQ(Slurp(config_path()), host_text);
    EXPECT_EQ(Listing(dir),
              (std::vector<std::string>{".configsync-state.json", "backups", "quorvane.yml"}))
        << "no temporary file is left";
    EXPECT_EQ(Listing(backups()).size(), c.backup_made ? 1u : 0u);
    ++version;
  }
  ::sigaction(SIGXFSZ, &old_action, nullptr);
}

// Registration backs off 5s, 10s, 20s, ...; stopping during a wait ends the task with an error.
TEST_F(AgentTest, RegistrationBacksOffUntilStopped) {
  backend.Script("POST /agent/register", [](const testing::Request&) {
    return testing::Reply{503, "busy"};
  });
  auto agent = NewAgent();
  logging::Logger caller("AgentTestCaller");
  agent->Start(caller);
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(backend.WaitFor("/agent/register", i));
    ASSERT_TRUE(Eventually([&] { return clock.waiters() == 1; }));
    clock.Advance(std::chrono::seconds(5) * (1 << (i - 1)));
  }
  ASSERT_TRUE(backend.WaitFor("/agent/register", 5));
  ASSERT_TRUE(Eventually([&] { return clock.waiters() == 1; }));
  agent->Stop();
  std::vector<std::string> retries;
  bool task_error = false;
  for (const auto& m : test_support::TakeLogMessages()) {
    if (m.find("Registration failed, retrying in ") != std::string::npos) {
      retries.push_back(
          m.substr(m.find(" in ") + 4, m.find(':', m.find(" in ")) - m.find(" in ") - 4));
    }
    task_error = task_error || m == "[AgentTestCaller]: Config sync agent error: agent stopped "
                                    "before registration completed";
  }
  EXPECT_EQ(retries, (std::vector<std::string>{"5s", "10s", "20s", "40s", "1m0s"}))
      << "the delay doubles up to the poll period (1m here)";
  EXPECT_TRUE(task_error);
  EXPECT_EQ(backend.Count("/agent/config"), 0u);
}

// Queued commands go to their handlers in order; a kind without one is refused and answered.
TEST_F(AgentTest, CommandsDispatchAndUnknownKindsAreRefused) {
  std::vector<std::string> ran;
  auto deps = Deps();
  deps.commands["echo"] = [&](const Command& c, CommandContext& ctx) {
    ran.push_back(c.id + ":" + c.payload + ":" + ctx.token());
    return std::optional<CommandResult>(CommandResult{"done", "said " + c.payload});
  };
  deps.commands["hold"] = [&](const Command& c, CommandContext&) {
    ran.push_back(c.id);
    return std::optional<CommandResult>();
  };
  State st;
  st.host_id = "h-1";
  st.agent_token = "t-1";
  ASSERT_TRUE(SaveState(st, state_path()).ok());
  auto made = SyncAgent::New(Config(), std::move(deps));
  ASSERT_TRUE(made.ok()) << made.message();
  auto agent = std::move(*made);
  ASSERT_TRUE(agent->Prepare().ok());
  backend.Queue(nlohmann::json::parse(R"([
    {"id":"c1","command_type":"echo","payload":"hi"},
    {"id":"c/2","command_type":"Echo"},
    {"id":"c3","command_type":"hold"},
    {"id":"c4","command_type":"echo","payload":"late"}])"));
  agent->PollCommands();
  EXPECT_EQ(ran, (std::vector<std::string>{"c1:hi:t-1", "c3"}));
  std::vector<std::pair<std::string, nlohmann::json>> results;
  for (const auto& r : backend.Seen()) {
    if (r.path.starts_with("/agent/commands/")) results.emplace_back(r.path, r.json());
  }
  EXPECT_EQ(results, (std::vector<std::pair<std::string, nlohmann::json>>{
                         {"/agent/commands/c1/result", {{"status", "done"}, {"output", "said hi"}}},
                         {"/agent/commands/c%2F2/result",
                          {{"status", "failed"},
                           {"output", "command type \"Echo\" not allowed by this agent"}}}}));
}

// A configuration fetch that the backend answers slowly does not hold up the commands: they are
// claimed and answered while the fetch still waits.
TEST_F(AgentTest, SlowConfigurationFetchDoesNotHoldUpCommands) {
  backend.Script("GET /agent/config", [this](const testing::Request&) {
    hang.Wait(std::chrono::seconds(20));
    return testing::Reply{200, R"({"version":0})"};
  });
  backend.Queue(nlohmann::json::array({{{"id", "c1"}, {"command_type", "nope"}}}));
  RegisteredAgent();  // the state of an enrolled host
  auto agent = NewAgent();
  logging::Logger caller("AgentTestCaller");
  agent->Start(caller);
  ASSERT_TRUE(backend.WaitFor("/agent/config", 1));
  EXPECT_TRUE(backend.WaitFor("/agent/commands/c1/result", 1, std::chrono::seconds(5)))
      << "the command waited for the configuration fetch";
  EXPECT_EQ(backend.Count("/agent/config"), 1u);
  hang.Release();
  agent->Stop();
}

// The 29 s telemetry floor, the 6 h / 150 s inventory spacing, forcing, and a backend that lacks
// an endpoint.
TEST_F(AgentTest, ReportCadence) {
  auto agent = RegisteredAgent();
  agent->SendTelemetry();
  clock.Advance(std::chrono::seconds(28));
  agent->SendTelemetry();
  EXPECT_EQ(backend.Count("/agent/telemetry"), 1u);
  clock.Advance(std::chrono::seconds(1));
  agent->SendTelemetry();
  EXPECT_EQ(backend.Count("/agent/telemetry"), 2u);

  agent->SendInventory();
  clock.Advance(std::chrono::hours(5));
  agent->SendInventory();
  EXPECT_EQ(backend.Count("/agent/inventory"), 1u);
  agent->RequestInventoryReport();
  agent->SendInventory();
  EXPECT_EQ(backend.Count("/agent/inventory"), 2u);

  // A failed forced report is retried 150 s after the attempt, not 6 h after the last success.
  backend.Script("POST /agent/inventory", [](const testing::Request&) {
    return testing::Reply{500, "oops"};
  });
  agent->RequestInventoryReport();
  agent->SendInventory();
  clock.Advance(std::chrono::seconds(149));
  agent->SendInventory();
  EXPECT_EQ(backend.Count("/agent/inventory"), 3u);
  clock.Advance(std::chrono::seconds(1));
  agent->SendInventory();
  EXPECT_EQ(backend.Count("/agent/inventory"), 4u);

  backend.Script("POST /agent/telemetry", [](const testing::Request&) {
    return testing::Reply{501, "no"};
  });
  clock.Advance(std::chrono::seconds(30));
  agent->SendTelemetry();
  clock.Advance(std::chrono::minutes(5));
  agent->SendTelemetry();
  EXPECT_EQ(backend.Count("/agent/telemetry"), 3u) << "501 switches telemetry off for the run";
}

TEST(AgentSettings, Refusals) {
  AgentConfig base;
  base.enabled = true;
  base.backend_url = "http://127.0.0.1:1";
  base.api_key = "k";
  base.config_path = "/nonexistent/q.yml";
  struct Case {
    const char* name;
    std::function<void(AgentConfig&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"disabled", [](AgentConfig& c) { c.enabled = false; }, "config sync is disabled"},
      {"no path", [](AgentConfig& c) { c.config_path.clear(); }, "config path is required"},
      {"no key", [](AgentConfig& c) { c.api_key.clear(); },
       "API key (subscription key) is required"},
      {"no url", [](AgentConfig& c) { c.backend_url = "  "; }, "backend URL is required"},
      {"policy case", [](AgentConfig& c) { c.drift_policy = "Device"; },
       "invalid drift_policy \"Device\": must be \"device\" or \"ui\""},
  };
  for (const Case& c : cases) {
    AgentConfig cfg = base;
    c.change(cfg);
    auto a = SyncAgent::New(cfg, {});
    ASSERT_FALSE(a.ok()) << c.name;
    EXPECT_EQ(a.message(), c.error) << c.name;
  }
}

TEST(AgentSettings, PeriodsAndDefaults) {
  config::Config cfg;
  cfg.config_sync.enabled = true;
  logging::Logger caller("AgentTestCaller");
  for (auto [text, want] : std::vector<std::pair<std::string, std::chrono::nanoseconds>>{
           {"", std::chrono::minutes(5)},
           {"0s", std::chrono::minutes(5)},
           {"-1m", std::chrono::minutes(5)},
           {"5d", std::chrono::minutes(5)},
           {"90s", std::chrono::seconds(90)}}) {
    cfg.config_sync.poll_interval = text;
    EXPECT_EQ(AgentConfigFrom(cfg, "/etc/q.yml", caller).poll_interval, want) << text;
  }
  test_support::ClearLogEvents();
  AgentConfig ac = AgentConfigFrom(cfg, "/etc/q.yml", caller);
  EXPECT_EQ(ac.config_path, "/etc/q.yml");
  EXPECT_EQ(ac.command_poll_interval, std::chrono::seconds(30));
  EXPECT_THAT(test_support::TakeLogMessages(),
              ::testing::Contains("[AgentTestCaller]: config_sync.config_path not set, using the "
                                  "config file this zell was started with: /etc/q.yml"));
}

TEST(StateFile, RoundTripAndErrors) {
  test_support::TempDir dir("qv-cs-state");
  const std::string path = (dir / "s.json").string();
  EXPECT_EQ(*LoadState(path), State{}) << "a missing file is an empty state";
  State s{"h-1", "t-1", 4, std::string(64, 'a'), "", 0, "c-9"};
  ASSERT_TRUE(SaveState(s, path).ok());
  EXPECT_EQ(Slurp(path),
            "{\n  \"host_id\": \"h-1\",\n  \"agent_token\": \"t-1\",\n  "
            "\"last_applied_version\": 4,\n  \"last_applied_checksum\": \"" +
                std::string(64, 'a') + "\",\n  \"pending_command_id\": \"c-9\"\n}");
  EXPECT_EQ(*LoadState(path), s);
  EXPECT_EQ(*DecodeState(R"({"HOST_ID":"x","other":[1],"pending_version":null})"),
            (State{"x", "", 0, "", "", 0, ""}));
  Put(path, R"({"last_applied_version":"4"})");
  EXPECT_THAT(LoadState(path).message(), StartsWith("failed to parse state file " + path + ": "));
  EXPECT_FALSE(DecodeState(R"({"pending_version":1.5})").ok());
  EXPECT_THAT(LoadState(dir.string()).message(), StartsWith("failed to read state file: "));
}

TEST(Backups, PruneKeepsTheNewestOfOneFile) {
  test_support::TempDir dir("qv-cs-prune");
  auto touch = [&](const std::string& name, time_t secs) {
    Put(dir / name, "x");
    timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
  };
  for (int i = 0; i < 11; ++i) touch(fmt::format("q.yml.202401{:02}T000000Z.bak", i), 1000 + i);
  touch("other.yml.20240101T000000Z.bak", 1);
  touch("q.yml.notes", 1);
  fs::create_directory(dir / "q.yml.dir.bak");
  ASSERT_TRUE(PruneBackups(dir.string(), "q.yml", 10).ok());
  auto left = Listing(dir);
  EXPECT_EQ(left.size(), 14u - 1u);
  EXPECT_FALSE(fs::exists(dir / "q.yml.20240100T000000Z.bak")) << "the oldest goes";
  EXPECT_TRUE(fs::exists(dir / "other.yml.20240101T000000Z.bak"));
  EXPECT_FALSE(PruneBackups((dir / "none").string(), "q.yml", 10).ok());
}

}  // namespace
}  // namespace quorvane::configsync
