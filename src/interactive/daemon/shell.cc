/*
 * Turns received bytes into edited lines, runs each non-empty one as a command under the current
 * mode, and writes the result back through the line editor. Broadcast lines pushed by a command
 * wait in a queue and are printed after its output, or when the owner calls DrainBroadcast. Once
 * the session has ended, Feed ignores further bytes.
 */
#include "interactive/daemon/shell.h"

#include <fmt/format.h>

#include "build_info.h"

namespace quorvane::daemon {

OneTerminal::OneTerminal(const registry::Registry& registry,
                         std::function<std::string()> startup_config, LineEditor::Writer writer)
    : registry_(registry), startup_config_(std::move(startup_config)), editor_(std::move(writer)) {
  editor_.SetPrompt(prompt_);
  // The hook captures this, so the terminal must stay at one address while its editor is in use.
  editor_.SetTabHook([this](const std::string& line) { return CmdLineCompletionCallback(line); });
}

void OneTerminal::Start() {
  editor_.Write(fmt::format("\nWelcome to Quorvane {} CLI\n\n", build::kVersion));
  editor_.ShowPrompt();
}

OneTerminal::Dispatch OneTerminal::DispatchCommand(const std::string& line) {
  // In this mode exit only returns to EXEC, so ending the session takes a second one; other lines
  // give empty output.
  if (mode_ == Mode::CONFIG_GLOBAL) {
    if (line == "exit") {
      prompt_ = kPrompt;
      mode_ = Mode::EXEC;
      editor_.SetPrompt(prompt_);
    }
    return {};
  }
  if (line == "exit" || line == "logout") return {"", true};
  if (line == "configure") {
    prompt_ = kConfigPrompt;
    mode_ = Mode::CONFIG_GLOBAL;
    editor_.SetPrompt(prompt_);
    return {};
  }
  if (line == "show startup-config") return {startup_config_(), false};
  return {registry_.ProcessCmd(line, &sink_), false};
}

std::optional<std::string> OneTerminal::CmdLineCompletionCallback(const std::string& line) {
  auto comp = registry_.ProcessSSHTab(line);
  if (!comp.candidates.empty()) {
    std::string listing = "\n";
    for (const auto& c : comp.candidates) listing += fmt::format("\t{}\n", c);
    listing += "\n";
    editor_.WriteAsync(listing);
  }
  // Nothing to add, even if candidates were listed; otherwise "sh" with suffix "ow" becomes
  // "show".
  if (comp.suffix.empty()) return std::nullopt;
  return line + comp.suffix;
}

bool OneTerminal::Feed(std::string_view bytes) {
  if (ended_) return false;
  // Ending the session returns at once, dropping later events from the same bytes.
  for (auto& ev : editor_.Feed(bytes)) {
    if (ev.kind == LineEditor::Event::Kind::kEndOfInput) {
      ended_ = true;
      return false;
    }
    if (!ev.line.empty()) {
      Dispatch d = DispatchCommand(ev.line);
      if (d.end_session) {
        ended_ = true;
        return false;
      }
      editor_.Write(fmt::format("\n{}\n", d.output));
      DrainBroadcast();
    }
    editor_.ShowPrompt();
  }
  return true;
}

void OneTerminal::DrainBroadcast() {
  while (auto line = broadcast_.TryGet()) editor_.WriteAsync(fmt::format("\n{}\n", *line));
}

}  // namespace quorvane::daemon
