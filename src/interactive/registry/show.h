// Running a found command for the front ends: failure capture, collection of broadcast lines for
// callers without a terminal, and the text and data entry points of the HTTP /cli/show/ path.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "interactive/registry/registry.h"

namespace quorvane::registry {

enum class ShowJSONStatus { kSuccess, kFail, kError };

// "success", "fail" or "error".
std::string_view StatusText(ShowJSONStatus status);

struct ShowJSONResult {
  ShowJSONStatus Status = ShowJSONStatus::kSuccess;
  nlohmann::ordered_json Data;  // null for "no data"
  std::string Message;          // empty when there is nothing to say
};

// The data of a show command without a JSON function.
struct TextOutput {
  std::string format = "text";
  std::string command;  // the command's words joined by single blanks
  std::string output;   // carriage returns removed
};

// {"format": ..., "command": ..., "output": ...} in that order.
nlohmann::ordered_json ToJSONValue(const TextOutput& t);

// Text form for "/cli/show/": only lines starting with "show".
std::string ProcessShowCommandText(const Registry& registry, std::string_view line);
std::string ProcessShowCommandText(std::string_view line);  // process-wide registry

// Data form for "/cli/show/?format=json": only lines starting with "show".
ShowJSONResult ProcessShowCommandJSON(const Registry& registry, std::string_view line);
ShowJSONResult ProcessShowCommandJSON(std::string_view line);  // process-wide registry

// Runs `fn` and returns its text; a failure (any exception) becomes
// "error: internal error running '<words>': <what>\n" plus an Error log line.
std::string RunShowfuncRecovering(const Command& command, const std::function<std::string()>& fn);

// Runs the text function with a private sink; collected lines come first, all joined by "\n".
std::string RunShowfuncCollecting(const Command& command, const std::vector<std::string>& args);

// Logs a command failure on the error logger and returns its one-line description
// "internal error running '<words>': <failure>".
std::string LogCommandPanic(const Command& command, std::string_view failure);

}  // namespace quorvane::registry
