#include "configsync/commands.h"

#include <chrono>
#include <string>
#include <string_view>

#include "configsync/command_handlers.h"

namespace quorvane::configsync {
namespace {

// The command handlers' view of the agent, made for each command.
CommandEnv EnvFor(CommandContext& ctx) {
  // The running executable, resolved once: a self-update replaces the file behind this path.
  static const Result<std::string> executable = ResolveExecutable();
  CommandEnv env;
  env.client = &ctx.client();
  env.token = ctx.token();
  env.logger = &ctx.logger();
  env.config_path = ctx.config_path();
  env.restart_command = ctx.restart_command();
  if (executable.ok()) {
    env.executable = *executable;
  } else {
    env.executable_error = executable.error().message;
  }
  env.stop = &ctx.stop();
  env.wait = [&ctx](std::chrono::nanoseconds d) { return ctx.Wait(d); };
  env.save_pending_command = [&ctx](std::string_view id) -> Status {
    ctx.state().pending_command_id = std::string(id);
    Status saved = ctx.SaveState();
    // A marker that did not reach the disk must not be written by a later save either.
    if (!saved.ok()) ctx.state().pending_command_id.clear();
    return saved;
  };
  env.save_reported_drift = [&ctx](std::string_view checksum) -> Status {
    ctx.state().last_reported_drift = std::string(checksum);
    return ctx.SaveState();
  };
  env.run_restart = [&ctx](const std::string& line) { return ctx.RunRestart(line); };
  return env;
}

CommandHandler Handler(std::optional<CommandAnswer> (*run)(CommandEnv&, const Command&)) {
  return [run](const Command& command, CommandContext& ctx) {
    CommandEnv env = EnvFor(ctx);
    return run(env, command);
  };
}

}  // namespace

CommandHandlers BuiltinCommandHandlers() {
  CommandHandlers handlers;
  handlers.emplace(kPullConfigCommand, Handler(ExecutePullConfigCommand));
  handlers.emplace(kRestartAgentCommand, Handler(ExecuteRestartCommand));
  handlers.emplace(kInstallAgentCommand, Handler(ExecuteInstallCommand));
  return handlers;
}

}  // namespace quorvane::configsync
