// "cli exec": one-shot client of a running agent's local command socket. Also the transport of
// the "vantorise" commands.
#pragma once

#include <CLI/CLI.hpp>
#include <chrono>
#include <ostream>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvane::cmd {

// Sends `line` and a line break to the stream socket at `socket_path` and copies everything the
// peer sends to `out` (as it arrives) until the peer closes. `timeout` bounds the connect and,
// as one deadline, all reading and writing after it.
Status ExecDaemon(const std::string& socket_path, std::chrono::nanoseconds timeout,
                  std::string_view line, std::ostream& out);

// Adds "cli exec <command> [--socket PATH] [--timeout DURATION]" to `root`.
void AddCLICommand(CLI::App& root);

// Runs a subcommand's action from its CLI11 callback: on failure the root command reports the
// error and exits with status 1; on success the process ends with status 0 here, so the
// root's default action (running the agent) does not follow.
void RunAndExit(const std::function<Status()>& action);

}  // namespace quorvane::cmd
