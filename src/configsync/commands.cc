/*
 * Builds the table from command kind to handler and adapts the Execute functions to the handler
 * signature. Each call makes a fresh CommandEnv from the agent's context, runs the function with
 * it and drops it afterwards. The executable lookup is done once by the caller, and its result,
 * path or error, is shared by the handlers.
 */
#include "configsync/commands.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "configsync/command_handlers.h"

namespace quorvane::configsync {
namespace {

// The command handlers' view of the agent, made for each command.
CommandEnv EnvFor(CommandContext& ctx, const Result<std::string>& executable) {
  // The pointers and lambdas below borrow `ctx`, so the env must not outlive the handler call it
  // was made for.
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
    // Set before the save, because SaveState takes the marker from the state itself.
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

CommandHandler Handler(std::optional<CommandAnswer> (*run)(CommandEnv&, const Command&),
                       std::shared_ptr<const Result<std::string>> executable) {
  // Captured by value: copies of the std::function share one lookup result through the pointer.
  return [run, executable](const Command& command, CommandContext& ctx) {
    CommandEnv env = EnvFor(ctx, *executable);
    return run(env, command);
  };
}

}  // namespace

CommandHandlers BuiltinCommandHandlers(Result<std::string> executable) {
  auto exe = std::make_shared<const Result<std::string>>(std::move(executable));
  CommandHandlers handlers;
  handlers.emplace(kPullConfigCommand, Handler(ExecutePullConfigCommand, exe));
  handlers.emplace(kRestartAgentCommand, Handler(ExecuteRestartCommand, exe));
  handlers.emplace(kInstallAgentCommand, Handler(ExecuteInstallCommand, exe));
  return handlers;
}

}  // namespace quorvane::configsync
