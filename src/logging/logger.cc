/*
 * Routes log lines of every level through Emit, which writes to the framework back end first and
 * then queues an event. Loggers with the same source share one FrameworkLogger from a process-long
 * registry, so copies of a Logger stay valid. Critical also prints the message, waits for the
 * publisher and ends the process.
 */
#include "logging/logger.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "logging/stdout_sink.h"
#include "logging/zell_logger.h"

namespace quorvane::logging {

// The framework side of a named logger: the back end takes the source name with every line.
class FrameworkLogger {
 public:
  explicit FrameworkLogger(std::string source) : source_(std::move(source)) {}
  void Log(zell::Level level, std::string_view msg) const { zell::Log(level, source_, msg); }

 private:
  std::string source_;
};

namespace {

// Source name -> framework logger. Entries are never removed, so loggers keep raw pointers.
const FrameworkLogger* RegisterFrameworkLogger(const std::string& source) {
  static std::mutex mu;
  // Allocated and never deleted, so threads still logging during process exit keep valid pointers.
  static auto* registry = new std::map<std::string, std::unique_ptr<FrameworkLogger>, std::less<>>;
  std::lock_guard lk(mu);
  // A new entry starts out null; the lock is held until it is filled, so no other caller sees the
  // null.
  auto [it, inserted] = registry->try_emplace(source);
  if (inserted) it->second = std::make_unique<FrameworkLogger>(source);
  return it->second.get();
}

std::atomic<std::int64_t> g_critical_delay_ns{
    std::chrono::duration_cast<std::chrono::nanoseconds>(kCriticalExitDelay).count()};

}  // namespace

zell::Event ExternalLogEntry::Event() const {
  return MakeEvent({{"clock_sync", {{"host", {{"log", {{"level", Level}, {"msg", Msg}}}}}}}});
}

void ExternalLogEntry::Log() const { GetZellLogger().LogEvent(Event()); }

Logger::Logger(std::string source)
    : log_source_(std::move(source)), framework_(RegisterFrameworkLogger(log_source_)) {}

Logger NewLogger(std::string source) { return Logger(std::move(source)); }

void Logger::Emit(zell::Level level, std::string_view level_text, std::string_view msg) const {
  framework_->Log(level, msg);
  // The source is put into the event text: "ptp" and "clock lost" give "[ptp]: clock lost". The
  // back end gets them separately.
  ExternalLogEntry{std::string(level_text), fmt::format("[{}]: {}", log_source_, msg)}.Log();
}

void Logger::Critical(std::string_view msg) const {
  // Queued before the sleep below, which gives the publisher loop time to send it; nothing
  // confirms that it was sent.
  Emit(zell::Level::kError, "critical", msg);
  WriteStdout(fmt::format("Panic: Exiting on: \"{}\"\n", msg));
  std::fflush(stdout);
  zell::FlushLogs();
  std::this_thread::sleep_for(
      std::chrono::nanoseconds(g_critical_delay_ns.load(std::memory_order_relaxed)));
  // _exit, not exit: static destructors must not run under the agent's still-running threads.
  _exit(255);
}

void SetCriticalExitDelayForTest(std::chrono::nanoseconds delay) {
  g_critical_delay_ns.store(delay.count(), std::memory_order_relaxed);
}

// These five accessors differ only in name: the level comes from the method called on the result,
// and all share the framework logger registered under "".
const Logger& PanicLogger() {
  static const Logger* const logger = new Logger("");
  return *logger;
}
const Logger& ErrorLogger() {
  static const Logger* const logger = new Logger("");
  return *logger;
}
const Logger& WarnLogger() {
  static const Logger* const logger = new Logger("");
  return *logger;
}
const Logger& InfoLogger() {
  static const Logger* const logger = new Logger("");
  return *logger;
}
const Logger& DebugLogger() {
  static const Logger* const logger = new Logger("");
  return *logger;
}

}  // namespace quorvane::logging
