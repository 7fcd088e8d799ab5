// The running config-sync agent: enrols the host once, then polls the backend for the
// configuration and for queued commands, applies new configurations, reports local edits as drift
// and posts telemetry and inventory reports. Nothing here runs on the timestamp path; the threads
// only wait on their own clock, stop signal and HTTP requests.
//
// Threads: after enrolment the configuration poll (and its inventory reports) runs on the agent's
// thread and the command poll (with telemetry) on a second one, each with its own backend client,
// so a slow configuration fetch never holds up the commands. Local work (the state, the managed
// file, backups, restart commands) happens under work_mu_, one piece at a time; the fetch and the
// claim of commands happen outside it. Inventory reports, sent from both threads, have their own
// lock. Lock order: work_mu_, then inventory_mu_ (never taken the other way round).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "clocksync/clients/vendors/hardware.h"
#include "common/clock.h"
#include "common/result.h"
#include "common/stop_signal.h"
#include "configsync/agent.h"
#include "configsync/backend_client.h"
#include "configsync/commands.h"
#include "configsync/config_block.h"
#include "configsync/restart.h"
#include "configsync/state.h"
#include "logging/logger.h"
#include "zell/yaml.h"

namespace quorvane::configsync {

inline constexpr std::chrono::seconds kTelemetryMinInterval{30};
inline constexpr std::chrono::seconds kTelemetryThrottleSlack{1};
inline constexpr std::chrono::hours kInventoryMinInterval{6};
inline constexpr std::chrono::seconds kInventoryRetryInterval{150};
inline constexpr std::chrono::seconds kStillAliveConfirmDelay{10};
inline constexpr std::chrono::seconds kFirstRegistrationDelay{5};
inline constexpr int kDefaultBackupRetention = 10;

// The settings the agent is made from (config_sync.*, with the periods parsed).
struct AgentConfig {
  bool enabled = false;
  std::string backend_url;
  std::string api_key;  // secret
  std::string config_path;
  std::chrono::nanoseconds poll_interval{0};
  std::string backup_dir;
  std::int64_t backup_retention = 0;
  std::string state_path;
  std::string restart_command;
  std::string drift_policy;
  std::chrono::nanoseconds command_poll_interval{0};
  // The host's own spellings of the settings a rendered fallback block carries when set.
  std::string raw_state_path;
  std::string raw_backup_dir;
  std::optional<std::int64_t> raw_backup_retention;
  bool command_poll_interval_set = false;
};

// A report body, or nullopt when there is nothing to send.
using ReportCollector = std::function<std::optional<std::string>()>;

// Collaborators; the defaults are the real ones.
struct AgentDeps {
  Clock* clock = nullptr;  // nullptr: the system clock
  std::string agent_version;
  ReportCollector telemetry;
  ReportCollector inventory;
  CommandHandlers commands;
  hardware::HostProbe probe;  // empty: this host's
  RestartOptions restart;
  std::chrono::nanoseconds confirm_delay = kStillAliveConfirmDelay;
  std::function<Result<std::string>()> hostname;  // empty: gethostname
  zell::EnvLookup getenv = zell::ProcessEnv;
  ClientSettings client;  // agent_version and stop are filled in by the agent
};

class SyncAgent final : public Agent, private CommandContext {
 public:
  // Checks the settings and builds the backend client; starts nothing.
  static Result<std::unique_ptr<SyncAgent>> New(const AgentConfig& cfg, AgentDeps deps);
  ~SyncAgent() override;

  // Starts the agent's thread; a registration that cannot complete is logged on `caller` as
  // "Config sync agent error: ...".
  void Start(const logging::Logger& caller);
  // The thread's body. An error only when registration could not complete.
  Status Run();
  // Idempotent; ends every wait of the agent (requests, restart command) and joins its thread.
  void Stop() override;
  // From any thread: the next command or poll tick sends an inventory report.
  void RequestInventoryReport() { inventory_changed_.store(true); }

  // Loads the state, registers when needed and confirms what a previous process left pending:
  // everything Run does before its first poll.
  Status Prepare();

  // One step of the cycle, exposed for tests. PollOnce runs on the configuration thread,
  // PollCommands and SendTelemetry on the command thread; SendInventory (the configuration
  // thread's client) may run beside the command thread's own inventory reports.
  void PollOnce();
  void PollCommands();
  void SendTelemetry();
  void SendInventory() { SendInventoryOn(*client_); }

  const State& state_for_test() const { return state_; }
  std::chrono::nanoseconds poll_interval() const { return poll_interval_; }

 private:
  SyncAgent(const AgentConfig& cfg, AgentDeps deps, std::unique_ptr<HTTPClient> client);

  Status EnsureRegistered();
  // The command thread's loop: commands and telemetry on their timer.
  void CommandLoop();
  void SendInventoryOn(HTTPClient& client);
  void ConfirmApplied(std::int64_t version);
  void ConfirmCommandDone(const std::string& id);
  void ReportStatus(std::int64_t version, std::string_view status, std::string_view message);
  void ReportCommandResult(const std::string& id, std::string_view status, std::string_view output);
  void Persist(std::string_view failure_prefix);
  std::string OwnConfigSyncBlock(std::string_view current) const;
  Status WriteConfig(const std::string& text, mode_t mode);
  Result<std::string> BackupCurrentConfig();

  // CommandContext
  HTTPClient& client() override { return *command_client_; }
  const std::string& token() const override { return token_; }
  const logging::Logger& logger() const override { return logger_; }
  const std::string& config_path() const override { return cfg_.config_path; }
  const std::string& restart_command() const override { return cfg_.restart_command; }
  State& state() override { return state_; }
  Status SaveState() override;
  RestartResult RunRestart(std::string_view command) override;
  bool Wait(std::chrono::nanoseconds d) override;
  const StopSignal& stop() const override { return done_; }
  void ForceInventory() override { force_inventory_.store(true); }

  AgentConfig cfg_;  // defaults applied
  AgentDeps deps_;
  Clock& clock_;
  StopSignal done_;
  std::unique_ptr<HTTPClient> client_;          // the configuration thread's
  std::unique_ptr<HTTPClient> command_client_;  // the command thread's
  logging::Logger logger_;
  std::chrono::nanoseconds poll_interval_;
  std::mutex work_mu_;  // state_, the managed file, backups, restart commands
  State state_;
  std::string token_;  // state_.agent_token once enrolled; read by both threads, never changed

  bool telemetry_unsupported_ = false;
  std::optional<Clock::Mono> last_telemetry_sent_;
  std::mutex inventory_mu_;  // the inventory fields below
  bool inventory_unsupported_ = false;
  std::optional<Clock::Mono> last_inventory_sent_;
  std::optional<Clock::Mono> last_inventory_attempt_;
  std::atomic<bool> force_inventory_{false};
  std::atomic<bool> inventory_changed_{false};

  std::atomic<bool> stopped_{false};
  std::jthread thread_;
  std::jthread command_thread_;  // started by Run, joined before Run returns
};

// config_sync.* as the agent reads it: periods parsed (an unparsable, zero or negative one gives
// the default) and the file the process started with when config_path is empty.
AgentConfig AgentConfigFrom(const config::Config& cfg, const std::string& startup_config_file,
                            const logging::Logger& caller);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// Keeps the newest `keep` backups of `base` in `dir` (by modification time); other files in the
// directory are never touched.
Status PruneBackups(const std::string& dir, const std::string& base, int keep);

}  // namespace quorvane::configsync
