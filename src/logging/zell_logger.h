// The agent's single event queue and its publisher loop. Every event kind of the agent is offered
// here without blocking; one loop hands the events to the framework's publishing client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/bounded_queue.h"
#include "common/clock.h"
#include "common/stop_signal.h"
#include "logging/stdout_sink.h"
#include "zell/event.h"

namespace quorvane::logging {

// Time stamp for new events: the current UTC time. Tests may pin it; nullptr restores the real
// clock.
using EventClockFn = std::chrono::system_clock::time_point (*)();
std::chrono::system_clock::time_point EventNow();
void SetEventClockForTest(EventClockFn fn);

// Wraps a field tree into an event stamped now.
zell::Event MakeEvent(nlohmann::json fields);

class ZellLogger {
 public:
  // A full queue is reported on stdout at most once per this interval.
  static constexpr std::chrono::seconds kFullReportInterval{10};
  // At stop, what is still queued is published for at most this long.
  static constexpr std::chrono::seconds kDrainLimit{2};

  // `clock` drives the "queue is full" rate limit and the drain limit; an empty `out` writes the
  // drop report through WriteStdout.
  explicit ZellLogger(std::size_t capacity, Clock& clock = SystemClock(), StdoutSink out = {});
  ZellLogger(const ZellLogger&) = delete;
  ZellLogger& operator=(const ZellLogger&) = delete;

  // Offers the event to the queue; never waits. A full queue drops the event. Inside a Batch of
  // this logger on the calling thread, the event is held until the batch ends.
  void LogEvent(zell::Event event);

  // While one lives, the events its thread logs to `logger` are held and offered together when
  // it ends, so the publisher loop wakes once for a burst. Batches on one thread nest: the
  // outermost one offers.
  class Batch {
   public:
    explicit Batch(ZellLogger& logger);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    ZellLogger* logger_ = nullptr;  // null for a nested batch
    std::vector<zell::Event> events_;
    friend class ZellLogger;
  };

  // The publisher loop: hands every event to `client` until `done` fires, then publishes what is
  // still queued for at most `drain_limit`. A null client consumes and discards. Returns how
  // many events were still queued when the drain ran out of time (they are not published).
  std::size_t Run(const StopSignal& done, zell::Client* client,
                  std::chrono::nanoseconds drain_limit = kDrainLimit);

  // Consumer side for tests and tools that read the queue directly.
  std::optional<zell::Event> TryGet() { return events_.TryGet(); }

  std::size_t capacity() const { return events_.capacity(); }
  std::size_t size() const { return events_.size(); }
  std::uint64_t dropped() const { return events_.dropped(); }

 private:
  void ReportFull();

  BoundedQueue<zell::Event> events_;
  Clock& clock_;
  StdoutSink out_;
  // Monotonic time of the last "queue is full" line in ns; kNever until the first drop.
  static constexpr std::int64_t kNever = INT64_MIN;
  std::atomic<std::int64_t> last_full_ns_{kNever};
};

// The process-wide queue, made on first use with clock_sync.advanced.logging.buffer_size as its
// capacity.
ZellLogger& GetZellLogger();

// The publisher loop of the process-wide queue, publishing to the client stored in the config.
// Returns after `done` fired and the queue was drained (bounded), logging how many events the
// drain left behind; the caller closes the client afterwards.
void RunZellLogging(const StopSignal& done);

}  // namespace quorvane::logging
