// The seam between the config-sync agent and the commands a backend may queue for the host. The
// agent claims the commands, looks each kind up in its handler map and posts what the handler
// answers; a kind without a handler is refused. Handlers run one at a time on the agent's own
// thread and reach the agent only through CommandContext.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "configsync/backend_client.h"
#include "configsync/restart.h"
#include "configsync/state.h"
#include "logging/logger.h"

namespace quorvane::configsync {

// What is posted to "/agent/commands/<id>/result".
struct CommandResult {
  std::string status;  // "done" or "failed"
  std::string output;  // may be empty

  bool operator==(const CommandResult&) const = default;
};

class CommandContext {
 public:
  virtual ~CommandContext() = default;

  virtual HTTPClient& client() = 0;
  virtual const std::string& token() const = 0;
  virtual const logging::Logger& logger() const = 0;

  // The managed configuration file and the settings as configured.
  virtual const std::string& config_path() const = 0;
  virtual const std::string& restart_command() const = 0;

  // The persisted state; Save writes it whole.
  virtual State& state() = 0;
  virtual Status SaveState() = 0;

  // Runs a restart command with the agent's bound and stop signal.
  virtual RestartResult RunRestart(std::string_view command) = 0;
  // Waits `d` on the agent's clock; false when the agent stopped first.
  virtual bool Wait(std::chrono::nanoseconds d) = 0;
  virtual const StopSignal& stop() const = 0;

  // The next inventory report goes regardless of its spacing.
  virtual void ForceInventory() = 0;
};

// Runs one command. nullopt: nothing to post now (a restart is under way and the next process
// confirms the command through state().pending_command_id).
using CommandHandler =
    std::function<std::optional<CommandResult>(const Command& command, CommandContext& ctx)>;

using CommandHandlers = std::map<std::string, CommandHandler, std::less<>>;

// The handlers Bootstrap installs. Kinds not in the map are refused. `executable` is the running
// executable as resolved at start (ResolveExecutable): by the time a self-update arrives, the
// file behind /proc/self/exe may have been replaced or removed.
CommandHandlers BuiltinCommandHandlers(Result<std::string> executable);

// The path of the running executable with every symbolic link resolved (command_handlers.h).
Result<std::string> ResolveExecutable();

}  // namespace quorvane::configsync
