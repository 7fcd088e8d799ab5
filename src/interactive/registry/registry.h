// The process-wide command registry: every subsystem registers its operator commands here on the
// start-up path, and the front ends (SSH shell, SSH exec, HTTP /cli/show/) look typed lines up,
// complete them and run them.
//
// This library sits below every producer of commands and below the servers that run them, so it
// depends only on common, config and logging.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/stop_signal.h"

namespace quorvane::registry {

// Where a running command may push extra lines (none of ours does today). The SSH shell prints
// them asynchronously; callers without a terminal collect them ahead of the output.
class BroadcastSink {
 public:
  virtual ~BroadcastSink() = default;
  // Never blocks: the receiver may be the thread that runs the command.
  virtual void Push(std::string line) = 0;
};

// Text form of a command: the argument words (typed words after the command's own, possibly
// none) and a sink that may be null. Answers bad arguments with a usage text of its own.
using ShowFunction =
    std::function<std::string(const std::vector<std::string>& args, BroadcastSink* sink)>;

// Data form: a value (records as ordered objects, so keys keep their order) and an optional
// error. With an error the value is still handed on as the reply's data.
struct JSONReply {
  nlohmann::ordered_json data;  // null for "no data"
  std::optional<Error> error;
};
using JSONFunction = std::function<JSONReply(const std::vector<std::string>& args)>;

struct Command {
  std::vector<std::string> Hierarchy;  // the command's words; never contain blanks
  ShowFunction Showfunc;
  JSONFunction JSONFunc;  // empty for text-only commands
};

// Splits at every single blank, without trimming: "a  b" is {"a", "", "b"}, "" is {""}.
std::vector<std::string> SplitWords(std::string_view line);

// Words joined by single blanks.
std::string JoinWords(const std::vector<std::string>& words);

// An ordered, append-only list of commands. Registration happens on the start-up path; readers
// (any number of front-end threads) take a shared lock only for the scan, never while a command
// runs, so a slow command does not hold up lookups.
class Registry {
 public:
  struct Found {
    std::shared_ptr<const Command> command;
    std::vector<std::string> args;
  };
  struct Completion {
    std::vector<std::string> candidates;  // ascending byte order; empty for zero or one match
    std::string suffix;
  };

  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void RegisterCommand(Command command);

  // Longest exact-word match; among equally long matches the first registered wins.
  std::optional<Found> FindShowCommand(std::string_view line) const;

  // TAB completion of the whole line.
  Completion ProcessSSHTab(std::string_view line) const;

  // Looks the line up and runs it under failure capture; otherwise answers "Unknown Command" or
  // the "Possible command(s)" suggestions.
  std::string ProcessCmd(std::string_view line, BroadcastSink* sink) const;

  // A snapshot of the registered commands in registration order.
  std::vector<std::shared_ptr<const Command>> Commands() const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const Command>> commands_;
};

// The process-wide registry.
Registry& GetRegistry();

// Appends to the process-wide registry.
void RegisterCommand(Command command);

// Registers "show version", "show help" and "show all-commands" into `registry`.
void RegisterBaseCommands(Registry& registry);

// Registers the base commands into the process-wide registry, once per process.
void CreateCommands();

// Base command texts (arguments and sink are ignored).
std::string ShowVersion();
std::string ShowHelp();
std::string ShowAllCommands(const Registry& registry);

// A command server (SSH command line, HTTP status server), started as a background task once
// every component has registered its commands. Run blocks until `stop` fires (or Stop is
// called); Stop may be called from any thread and more than once.
class CLIServer {
 public:
  virtual ~CLIServer() = default;
  virtual void Run(const StopSignal& stop) = 0;
  virtual void Stop() = 0;
};

}  // namespace quorvane::registry
