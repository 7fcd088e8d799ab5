// Running the operator's restart command: "sh -c <command>" in its own process group, with
// /dev/null as standard streams, no inherited descriptors, default signal handling, and a time
// bound after which the whole group is terminated. Stopping the agent ends the wait at once and
// leaves the child running, since it may be the very command that is stopping the agent; it keeps
// its bound all the same, and a watcher of this process reaps it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/stop_signal.h"

namespace quorvane::configsync {

inline constexpr std::chrono::minutes kRestartCommandBound{5};

struct RestartOptions {
  std::chrono::nanoseconds bound = kRestartCommandBound;
  // The search path for "sh"; empty: the process's PATH (or the system default).
  std::string path_env;
  // Between SIGTERM and SIGKILL to the group after the bound.
  std::chrono::milliseconds kill_grace{2000};
};

struct RestartResult {
  enum class Kind {
    kSucceeded,  // exit status 0
    kSignaled,   // ended by a signal: a restart is under way
    kFailed,     // did not start, non-zero exit, or timed out; `error` says which
    kStopped,    // the agent stopped while the command ran
  };
  Kind kind = Kind::kFailed;
  std::string error;  // "exit status 3", `exec: "sh": executable file not found in $PATH`, ...
};

RestartResult RunRestartCommand(std::string_view command, const StopSignal& stop,
                                const RestartOptions& options = {});

}  // namespace quorvane::configsync
