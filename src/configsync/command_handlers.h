// The commands the management backend queues for a host: upload the configuration file
// (pull_config), restart the agent (restart_quorvane) and install another agent executable
// (install_agent). Each handler takes one decoded command and gives back the result still to
// post, or nothing when there is nothing to post now: a restart that is under way is answered by
// the process that survives it, through the marker in the state file.
//
// The handlers own no state of their own. What they need of the agent (its client and token,
// the state file, the restart command runner, its clock and stop signal) comes in a
// CommandEnv, so they run the same inside the agent and in tests.
//
// Self-update safety: the new executable is only ever fetched from an https backend whose
// certificate is verified; it is staged beside the running one in a file created exclusively
// (a planted file or symlink is removed, never written through), hashed while it arrives, and
// swapped in only when its SHA-256 equals the one the backend announced. A wrong digest, a cut
// or oversized body, or a stop mid-way leaves the executable as it was and no staged file.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/stop_signal.h"
#include "configsync/backend_client.h"
#include "configsync/commands.h"
#include "configsync/restart.h"
#include "logging/logger.h"

namespace quorvane::configsync {

inline constexpr std::chrono::seconds kStillAliveConfirmDelay{10};
inline constexpr char kDefaultRestartCommand[] = "systemctl restart quorvane";

// The processor architecture this agent was built for, in the backend's names.
constexpr std::string_view AgentArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// The command types this agent runs.
inline constexpr std::string_view kPullConfigCommand = "pull_config";
inline constexpr std::string_view kRestartAgentCommand = "restart_quorvane";
inline constexpr std::string_view kInstallAgentCommand = "install_agent";

// What is posted for a command, and how a restart command ended: the agent's own types.
using CommandAnswer = CommandResult;
using RestartOutcome = RestartResult;

struct CommandEnv {
  HTTPClient* client = nullptr;
  std::string token;
  const logging::Logger* logger = nullptr;

  std::string config_path;      // the managed configuration file
  std::string restart_command;  // config_sync.restart_command as configured (may be blank)

  // The running executable, resolved once at start (ResolveExecutable); when that failed,
  // `executable` is empty and `executable_error` says why.
  std::string executable;
  std::string executable_error;
  std::string arch{AgentArch()};

  const StopSignal* stop = nullptr;  // the config-sync agent's own stop signal
  // Waits `d` on the agent's clock; false when the agent stopped first.
  std::function<bool(std::chrono::nanoseconds d)> wait;

  // The state file: set (non-empty id) or clear (empty id) pending_command_id and save. When
  // saving fails, pending_command_id in memory is left empty, so no later save writes a marker
  // for a restart that never ran.
  std::function<Status(std::string_view id)> save_pending_command;
  // The state file: set last_reported_drift to `checksum` and save.
  std::function<Status(std::string_view checksum)> save_reported_drift;
  // Runs a restart command line through "sh -c" with its bound and waits for it.
  std::function<RestartOutcome(const std::string& command_line)> run_restart;
  // Puts the staged executable in place; ::rename unless a test needs it to fail.
  std::function<int(const char* from, const char* to)> rename_file;
};

// The path of the running executable with every symbolic link resolved.
Result<std::string> ResolveExecutable();

// "failed" with the text for a command type this agent does not run (logged at warning level).
CommandAnswer RefuseUnknownCommand(const CommandEnv& env, const Command& cmd);

std::optional<CommandAnswer> ExecutePullConfigCommand(CommandEnv& env, const Command& cmd);
std::optional<CommandAnswer> ExecuteRestartCommand(CommandEnv& env, const Command& cmd);
std::optional<CommandAnswer> ExecuteInstallCommand(CommandEnv& env, const Command& cmd);
// Sets the marker, runs the restart command and answers as the outcome says; `installed_version`
// is empty for a plain restart.
std::optional<CommandAnswer> RestartForCommand(CommandEnv& env, const Command& cmd,
                                               std::string_view installed_version);

// The handler for the command's type, or the refusal of an unknown type.
std::optional<CommandAnswer> ExecuteCommand(CommandEnv& env, const Command& cmd);

// Posts a result; a failure is logged and not retried.
void ReportCommandAnswer(const CommandEnv& env, std::string_view id, std::string_view status,
                         std::string_view output);
// Answers "done" for a command whose restart happened (or was survived) and clears the marker.
void ConfirmCommandDone(CommandEnv& env, std::string_view id);

// Claims the queued commands and runs them one after the other, posting each result.
void PollCommands(CommandEnv& env);

// Stages a new executable beside `executable` and swaps it in: the download sink of a
// self-update. Begin creates "<executable>.new" exclusively (mode 0755); Write appends and
// hashes; Finish checks the digest against the announced one and, only when it matches, links
// the current executable to "<executable>.old" and renames the staged file over it. Anything
// short of a successful Finish removes the staged file (also on destruction).
class StagedBinary final : public BinarySink {
 public:
  explicit StagedBinary(std::string executable,
                        std::function<int(const char*, const char*)> rename_file = nullptr);
  ~StagedBinary() override;
  StagedBinary(const StagedBinary&) = delete;
  StagedBinary& operator=(const StagedBinary&) = delete;

  Status Begin(std::string_view checksum) override;
  Status Write(std::string_view piece) override;
  // After the whole body arrived.
  Status Finish();
  // Removes the staged file; for a download that failed part-way.
  void Discard();

  // Begin succeeded: the body was being staged.
  bool started() const { return started_; }
  const std::string& staged_path() const { return staged_; }

 private:
  struct Digest;

  std::string executable_;
  std::string staged_;
  std::function<int(const char*, const char*)> rename_file_;
  std::string want_;
  int fd_ = -1;
  bool begun_ = false;    // Begin was called
  bool started_ = false;  // and succeeded
  bool created_ = false;  // the staged file is ours to remove
  std::unique_ptr<Digest> digest_;
};

}  // namespace quorvane::configsync
