// The executable's root command: the framework's standard subcommands plus the agent's own.
#pragma once

#include <memory>

#include "zell/root_command.h"

namespace quorvane::cmd {

std::unique_ptr<zell::RootCommand> NewRootCmd();

}  // namespace quorvane::cmd
