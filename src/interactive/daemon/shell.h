// One interactive shell: its mode, prompt, command dispatch, TAB completion and the broadcast
// lines of the commands it runs. Transport-free: the SSH server feeds it bytes and hands it a
// writer; tests drive it directly.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/bounded_queue.h"
#include "interactive/daemon/line_editor.h"
#include "interactive/registry/registry.h"

namespace quorvane::daemon {

inline constexpr std::string_view kPrompt = "Quorvane# ";
inline constexpr std::string_view kConfigPrompt = "Quorvane# (config) ";

class OneTerminal {
 public:
  enum class Mode { EXEC = 0, CONFIG_GLOBAL = 1 };

  struct Dispatch {
    std::string output;
    bool end_session = false;
  };

  // `startup_config` produces the "show startup-config" text (masked).
  OneTerminal(const registry::Registry& registry, std::function<std::string()> startup_config,
              LineEditor::Writer writer);

  // Writes the banner and the first prompt.
  void Start();

  // Feeds received bytes. Returns false when the session has ended ("exit"/"logout" or end of
  // input); the caller then closes the channel.
  bool Feed(std::string_view bytes);

  // Prints the broadcast lines waiting in the queue above the prompt line.
  void DrainBroadcast();

  Dispatch DispatchCommand(const std::string& line);

  // TAB: lists the candidates and returns the completed line.
  std::optional<std::string> CmdLineCompletionCallback(const std::string& line);

  Mode mode() const { return mode_; }
  const std::string& prompt() const { return prompt_; }

 private:
  // Commands get this as their sink; lines are printed by DrainBroadcast on the same thread.
  class QueueSink final : public registry::BroadcastSink {
   public:
    explicit QueueSink(BoundedQueue<std::string>& q) : q_(q) {}
    void Push(std::string line) override { q_.TryPut(std::move(line)); }

   private:
    BoundedQueue<std::string>& q_;
  };

  const registry::Registry& registry_;
  std::function<std::string()> startup_config_;
  LineEditor editor_;
  Mode mode_ = Mode::EXEC;
  std::string prompt_{kPrompt};
  BoundedQueue<std::string> broadcast_{10};
  QueueSink sink_{broadcast_};
  bool ended_ = false;
};

}  // namespace quorvane::daemon
