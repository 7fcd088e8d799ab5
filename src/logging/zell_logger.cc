#include "logging/zell_logger.h"

#include <fmt/format.h>

#include <utility>

#include "common/duration.h"
#include "common/gofmt.h"
#include "config/access.h"
#include "zell/logp.h"

namespace quorvane::logging {
namespace {

std::atomic<EventClockFn> g_event_clock{nullptr};

// The outermost open batch of this thread, if any.
thread_local ZellLogger::Batch* t_batch = nullptr;

std::int64_t MonoNanos(Clock::Mono t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::chrono::system_clock::time_point EventNow() {
  EventClockFn fn = g_event_clock.load(std::memory_order_relaxed);
  return fn != nullptr ? fn() : std::chrono::system_clock::now();
}

void SetEventClockForTest(EventClockFn fn) { g_event_clock.store(fn, std::memory_order_relaxed); }

zell::Event MakeEvent(nlohmann::json fields) { return zell::Event{EventNow(), std::move(fields)}; }

ZellLogger::ZellLogger(std::size_t capacity, Clock& clock, StdoutSink out)
    : events_(capacity), clock_(clock), out_(std::move(out)) {}

void ZellLogger::LogEvent(zell::Event event) {
  if (t_batch != nullptr && t_batch->logger_ == this) {
    t_batch->events_.push_back(std::move(event));
    return;
  }
  if (events_.TryPut(std::move(event))) return;
  ReportFull();
}

ZellLogger::Batch::Batch(ZellLogger& logger) {
  if (t_batch != nullptr) return;
  logger_ = &logger;
  t_batch = this;
}

ZellLogger::Batch::~Batch() {
  if (logger_ == nullptr) return;
  t_batch = nullptr;
  if (events_.empty()) return;
  if (logger_->events_.TryPutAll(events_) > 0) logger_->ReportFull();
}

void ZellLogger::ReportFull() {
  const std::int64_t now = MonoNanos(clock_.Now());
  std::int64_t last = last_full_ns_.load(std::memory_order_relaxed);
  constexpr std::int64_t kInterval =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kFullReportInterval).count();
  // The compare-exchange elects one reporter among producers that drop at the same moment.
  if (last != kNever && now <= last + kInterval) return;
  if (!last_full_ns_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  std::string line = fmt::format("logerr,{}{},logging  queue is full\n",
                                 GoTimeString(clock_.WallNow()), GoMonotonicSuffix());
  if (out_) {
    out_(line);
  } else {
    WriteStdout(line);
  }
}

std::size_t ZellLogger::Run(const StopSignal& done, zell::Client* client,
                            std::chrono::nanoseconds drain_limit) {
  while (!done.stopped()) {
    auto event = events_.Get(done);
    if (!event) break;
    if (client != nullptr) client->Publish(std::move(*event));
  }
  // Events offered just before the stop would otherwise be lost; the client is still open here
  // and publishes without blocking, so the bound only matters for a pathological client.
  const auto deadline = clock_.Now() + drain_limit;
  while (clock_.Now() < deadline) {
    auto event = events_.TryGet();
    if (!event) break;
    if (client != nullptr) client->Publish(std::move(*event));
  }
  return events_.size();
}

ZellLogger& GetZellLogger() {
  // Never destroyed: producers on other threads may still log while the process exits.
  static ZellLogger* const instance = [] {
    const std::int64_t size = config::GetAppConfig().clock_sync.advanced.logging.buffer_size;
    auto* logger = new ZellLogger(size < 0 ? 0 : static_cast<std::size_t>(size));
    if (size < 0) {
      // Only to the log back end: a queue of capacity 0 would drop the event anyway, and a
      // Logger would call back into this accessor while it is being made.
      zell::Log(
          zell::Level::kWarn, "Logging",
          fmt::format("clock_sync.advanced.logging.buffer_size is negative ({}), using 0", size));
    }
    return logger;
  }();
  return *instance;
}

void RunZellLogging(const StopSignal& done) {
  ZellLogger& logger = GetZellLogger();
  std::shared_ptr<zell::Client> client = config::GetZellClient();
  if (!client) {
    zell::Log(zell::Level::kError, "Logging", "no publishing client: events are discarded");
  }
  const std::size_t left = logger.Run(done, client.get());
  // Lost data is reported, never silent.
  if (left > 0) {
    zell::Log(zell::Level::kWarn, "Logging",
              fmt::format("{} events still queued at stop were not published (drain limit {})",
                          left, FormatDuration(ZellLogger::kDrainLimit)));
  }
}

}  // namespace quorvane::logging
