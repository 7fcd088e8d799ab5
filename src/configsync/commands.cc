#include "configsync/commands.h"

namespace quorvane::configsync {

// Every command kind is refused until its handler is registered here.
CommandHandlers BuiltinCommandHandlers() { return {}; }

}  // namespace quorvane::configsync
