/*
 * Runs looked-up commands for callers without a terminal and turns the outcome into text or a
 * structured reply. Both entry points check the start of the line, look it up in the registry and
 * run the command with exceptions captured. Text functions get a private sink whose lines are put
 * ahead of their output. A captured exception goes through LogCommandPanic, which logs it with a
 * stack and returns the short description that the caller answers with.
 */
#include "interactive/registry/show.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "logging/logger.h"

namespace quorvane::registry {

namespace {

// Collects the lines a command pushes while it runs. Pushes come from the command's own thread
// or threads it starts, hence the lock.
class CollectingSink final : public BroadcastSink {
 public:
  void Push(std::string line) override {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::move(lines_);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Tests a prefix, not a word: "showing" passes here and is left to the registry lookup.
bool IsShowLine(std::string_view line) { return line.size() >= 4 && line.starts_with("show"); }

// The call stack at the point of capture (exceptions carry none of their own).
std::string CaptureStack() {
  void* frames[32];
  int n = ::backtrace(frames, 32);
  // The array and its strings are one malloc'ed block, so a single free releases both. A null
  // result gives an empty stack text, and the failure is still logged.
  char** symbols = ::backtrace_symbols(frames, n);
  if (symbols == nullptr) return {};
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols[i];
    out += '\n';
  }
  ::free(symbols);
  return out;
}

// Runs `fn`; on an exception returns false and fills `failure` with its text.
template <typename Fn>
bool Capture(Fn&& fn, std::string& failure) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    // Copied here because the exception object, and the text it owns, may be gone after the
    // handler.
    failure = e.what();
  } catch (...) {
    // Catches thrown values that do not derive from std::exception, which would otherwise leave
    // through the front end's thread.
    failure = "unknown exception";
  }
  return false;
}

}  // namespace

std::string_view StatusText(ShowJSONStatus status) {
  switch (status) {
    case ShowJSONStatus::kSuccess:
      return "success";
    case ShowJSONStatus::kFail:
      return "fail";
    case ShowJSONStatus::kError:
      return "error";
  }
  // Reached only by a value outside the enumerators.
  return "error";
}

nlohmann::ordered_json ToJSONValue(const TextOutput& t) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["format"] = t.format;
  j["command"] = t.command;
  j["output"] = t.output;
  return j;
}

std::string LogCommandPanic(const Command& command, std::string_view failure) {
  std::string desc =
      fmt::format("internal error running '{}': {}", JoinWords(command.Hierarchy), failure);
  // The stack goes to the log alone; the caller gets just the one-line description.
  logging::ErrorLogger().Error(std::string_view(desc + "\n" + CaptureStack()));
  return desc;
}

std::string RunShowfuncRecovering(const Command& command, const std::function<std::string()>& fn) {
  std::string out;
  std::string failure;
  // out is assigned only once fn has returned, so after an exception the answer is the error text
  // alone.
  if (Capture([&] { out = fn(); }, failure)) return out;
  return "error: " + LogCommandPanic(command, failure) + "\n";
}

std::string RunShowfuncCollecting(const Command& command, const std::vector<std::string>& args) {
  // The sink ends with this call, so a command must not push to it from a thread that outlives the
  // command's return.
  CollectingSink sink;
  // A failing command still leaves its collected lines behind; the caller's capture reports it.
  std::string out = command.Showfunc(args, &sink);
  std::vector<std::string> lines = sink.Take();
  if (lines.empty()) return out;
  // The output goes last: lines "a" and "b" with output "c" give "a\nb\nc". An empty output still
  // adds its separator, so "a" alone becomes "a\n".
  lines.push_back(std::move(out));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::string ProcessShowCommandText(const Registry& registry, std::string_view line) {
  if (!IsShowLine(line)) return "error: not a show command\n";
  auto found = registry.FindShowCommand(line);
  // ProcessCmd looks the line up again and, on a second miss, answers with suggestions or "Unknown
  // Command".
  if (!found) return registry.ProcessCmd(line, nullptr);
  const Command& cmd = *found->command;
  return RunShowfuncRecovering(cmd, [&] { return RunShowfuncCollecting(cmd, found->args); });
}

std::string ProcessShowCommandText(std::string_view line) {
  return ProcessShowCommandText(GetRegistry(), line);
}

ShowJSONResult ProcessShowCommandJSON(const Registry& registry, std::string_view line) {
  ShowJSONResult r;
  if (!IsShowLine(line)) {
    r.Status = ShowJSONStatus::kFail;
    r.Message = "not a show command";
    return r;
  }
  auto found = registry.FindShowCommand(line);
  if (!found) {
    r.Status = ShowJSONStatus::kFail;
    r.Message = "unknown command";
    return r;
  }
  const Command& cmd = *found->command;
  std::string failure;
  bool ok;
  // An error returned by the data function is a kFail that keeps its data; an exception is a
  // kError without data.
  if (cmd.JSONFunc) {
    JSONReply reply;
    ok = Capture([&] { reply = cmd.JSONFunc(found->args); }, failure);
    if (ok) {
      r.Data = std::move(reply.data);
      if (reply.error) {
        r.Status = ShowJSONStatus::kFail;
        r.Message = reply.error->message;
      }
    }
  } else {
    TextOutput t;
    t.command = JoinWords(cmd.Hierarchy);
    ok = Capture([&] { t.output = RunShowfuncCollecting(cmd, found->args); }, failure);
    if (ok) {
      // Some texts end lines with "\n\r", so dropping the carriage returns leaves plain newlines:
      // "a\n\rb" becomes "a\nb".
      std::erase(t.output, '\r');
      r.Data = ToJSONValue(t);
    }
  }
  if (!ok) {
    r = ShowJSONResult{};
    r.Status = ShowJSONStatus::kError;
    r.Message = LogCommandPanic(cmd, failure);
  }
  return r;
}

ShowJSONResult ProcessShowCommandJSON(std::string_view line) {
  return ProcessShowCommandJSON(GetRegistry(), line);
}

}  // namespace quorvane::registry
