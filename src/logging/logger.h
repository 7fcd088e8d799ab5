// Named loggers. Every line goes two ways: to the framework's leveled log back end under the
// component's source name, and as a "log" event into the event queue (debug lines too, whatever
// the back end lets through).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "zell/event.h"
#include "zell/logp.h"

namespace quorvane::logging {

// One log line as an event: clock_sync -> host -> log -> {level, msg}. Never pruned.
struct ExternalLogEntry {
  std::string Level{};  // "critical", "error", "warning", "info" or "debug"
  std::string Msg{};

  zell::Event Event() const;
  void Log() const;
};

class FrameworkLogger;

class Logger {
 public:
  // Registers a framework logger under `source` unless one is registered already.
  explicit Logger(std::string source);

  [[noreturn]] void Critical(std::string_view msg) const;
  void Error(std::string_view msg) const { Emit(zell::Level::kError, "error", msg); }
  void Warn(std::string_view msg) const { Emit(zell::Level::kWarn, "warning", msg); }
  void Info(std::string_view msg) const { Emit(zell::Level::kInfo, "info", msg); }
  void Debug(std::string_view msg) const { Emit(zell::Level::kDebug, "debug", msg); }

  // fmt-style forms: logger.Info("offset {}", v). A plain literal picks the text form above, so
  // braces in it are kept as written.
  template <typename... Args>
  requires(sizeof...(Args) > 0)
      [[noreturn]] void Critical(fmt::format_string<Args...> f, Args&&... args) const {
    Critical(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
  }
  template <typename... Args>
  requires(sizeof...(Args) > 0) void Error(fmt::format_string<Args...> f, Args&&... args) const {
    Error(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
  }
  template <typename... Args>
  requires(sizeof...(Args) > 0) void Warn(fmt::format_string<Args...> f, Args&&... args) const {
    Warn(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
  }
  template <typename... Args>
  requires(sizeof...(Args) > 0) void Info(fmt::format_string<Args...> f, Args&&... args) const {
    Info(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
  }
  template <typename... Args>
  requires(sizeof...(Args) > 0) void Debug(fmt::format_string<Args...> f, Args&&... args) const {
    Debug(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
  }

  const std::string& GetLogSource() const { return log_source_; }

 private:
  void Emit(zell::Level level, std::string_view level_text, std::string_view msg) const;

  std::string log_source_;
  const FrameworkLogger* framework_;  // from the registry; lives for the process
};

Logger NewLogger(std::string source);

// Loggers with the empty source name, for code that has no logger of its own.
const Logger& PanicLogger();
const Logger& ErrorLogger();
const Logger& WarnLogger();
const Logger& InfoLogger();
const Logger& DebugLogger();

// How long Critical waits (so the publisher can still ship the critical event) before the process
// ends. 5 s; tests shorten it.
inline constexpr std::chrono::seconds kCriticalExitDelay{5};
void SetCriticalExitDelayForTest(std::chrono::nanoseconds delay);

}  // namespace quorvane::logging
